// SPDX-License-Identifier: BSD-3-Clause
#include "core/background.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace quadrel {
namespace {

// Holds windowExtreme to a brute-force min or max over the window centred on x with half-width
// k/2, clipped to the line; k of 201 is wider than every line, so the whole line is then one
// window.
TEST(Background, WindowExtremesAreThoseOfEveryWindow) {
    // A fixed seed keeps the random lines the same on every run.
    std::mt19937 rng(7);
    std::vector<double> scratch;
    for (size_t n : {1u, 2u, 5u, 17u, 64u})
        for (size_t k : {1u, 3u, 5u, 9u, 31u, 201u}) {
            std::vector<double> line(n), out(n);
            for (double& v : line)
                v = static_cast<double>(rng() % 100);
            for (bool maximum : {false, true}) {
                // The same scratch vector is passed to every call, so results must not depend on
                // what an earlier call left in it.
                windowExtreme(line.data(), out.data(), n, k, maximum, scratch);
                for (size_t x = 0; x < n; ++x) {
                    // E.g. n 5, k 3, x 0 gives lo 0 and hi 2: the samples at 0 and 1.
                    const size_t lo = x >= k / 2 ? x - k / 2 : 0, hi = std::min(n, x + k / 2 + 1);
                    const auto [mn, mx] = std::minmax_element(line.begin() + static_cast<ptrdiff_t>(lo),
                                                              line.begin() + static_cast<ptrdiff_t>(hi));
                    ASSERT_EQ(out[x], maximum ? *mx : *mn) << "n " << n << " k " << k << " x " << x;
                }
            }
        }
}

// The top-hat by its definition: the extreme over the square cut by the picture's edge, twice.
std::vector<double> referenceTopHat(const std::vector<double>& v, int w, int h, int r, bool bright) {
    // Each output sample is the extreme over the (2r+1)-square around it, cut at the picture's
    // edges.
    auto pass = [&](const std::vector<double>& in, bool maximum) {
        std::vector<double> out(in.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double e = maximum ? -INFINITY : INFINITY;
                for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
                    for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx)
                        e = maximum ? std::max(e, in[static_cast<size_t>(yy * w + xx)])
                                    : std::min(e, in[static_cast<size_t>(yy * w + xx)]);
                out[static_cast<size_t>(y * w + x)] = e;
            }
        return out;
    };
    // For bright objects, a minimum and then a maximum pass; for dark objects, a maximum and then
    // a minimum pass.
    const std::vector<double> background = pass(pass(v, !bright), bright);
    const double top = *std::max_element(background.begin(), background.end());
    std::vector<double> out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = bright ? v[i] - background[i] : v[i] - background[i] + top;
    return out;
}

TEST(Background, TopHatOfEverySampleTypeIsItsDefinition) {
    // Radius 40 is larger than both 37 and 23, so at that radius each window covers the whole
    // picture.
    const int w = 37, h = 23;
    std::mt19937 rng(3);
    for (SampleType type : {SampleType::UInt8, SampleType::UInt16, SampleType::Int16, SampleType::Float32})
        for (int radius : {1, 3, 40})
            for (bool bright : {false, true}) {
                NativePlanePtr plane = NativePlane::create(w, h, type);
                std::vector<double> v(static_cast<size_t>(w * h));
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        // Noise from 0 to 199 on a slope of 10 per column, up to 559 at column 36.
                        const double a = static_cast<double>(rng() % 200) + 10.0 * x; // a slope and noise
                        // Int16 samples are shifted down by 300 so that some are negative, from
                        // -300 up to 259.
                        v[static_cast<size_t>(y * w + x)] = type == SampleType::Int16 ? a - 300.0 : a;
                        const double s = v[static_cast<size_t>(y * w + x)];
                        switch (type) {
                        case SampleType::UInt8:
                            plane->row<uint8_t>(y)[x] = static_cast<uint8_t>(std::min(s, 255.0));
                            break;
                        case SampleType::UInt16:
                            // Scaled by 100 to reach past the 8-bit range: the largest sample is
                            // 55900, which still fits in 16 bits.
                            plane->row<uint16_t>(y)[x] = static_cast<uint16_t>(s * 100);
                            break;
                        case SampleType::Int16:
                            plane->row<int16_t>(y)[x] = static_cast<int16_t>(s);
                            break;
                        default:
                            // The 0.25 gives float samples a fraction.
                            plane->row<float>(y)[x] = static_cast<float>(s) + 0.25f;
                            break;
                        }
                        // The reference reads back what the plane stores, so clipping, scaling and
                        // conversion to the sample type do not enter the comparison.
                        v[static_cast<size_t>(y * w + x)] = plane->value(x, y);
                    }
                plane->computeRange();
                NativePlanePtr out = subtractBackgroundPlane(*plane, radius, bright);
                ASSERT_TRUE(out);
                // The corrected plane keeps the input's sample type.
                ASSERT_EQ(out->type(), type);
                const std::vector<double> want = referenceTopHat(v, w, h, radius, bright);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        ASSERT_EQ(out->value(x, y), want[static_cast<size_t>(y * w + x)])
                            << sampleTypeName(type) << " radius " << radius << " bright " << bright << " at " << x
                            << "," << y;
            }
}

// A float plane of 5 + x with one NaN at (4,3).
TEST(Background, MissingSamplesStayMissingAndBadSettingsAreRefused) {
    NativePlanePtr plane = NativePlane::create(9, 7, SampleType::Float32);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x)
            plane->row<float>(y)[x] = x == 4 && y == 3 ? std::numeric_limits<float>::quiet_NaN() : 5.0f + x;
    plane->computeRange();
    NativePlanePtr out = subtractBackgroundPlane(*plane, 2, true);
    ASSERT_TRUE(out);
    // The NaN stays in its own place, and its neighbour (3,3) comes out as a number.
    EXPECT_TRUE(std::isnan(out->value(4, 3)));
    EXPECT_FALSE(std::isnan(out->value(3, 3)));
    // A negative radius is refused with nullptr.
    EXPECT_EQ(subtractBackgroundPlane(*plane, -1, true), nullptr);

    LocalThresholdSettings s;
    Status st = Status::Ok;
    BitmapPtr mask = localThresholdPlane(*plane, s, &st);
    ASSERT_TRUE(mask);
    // The mask is read through row32, and the pixel of the missing sample is 0.
    EXPECT_EQ(mask->row32(3)[4], 0u); // a missing sample is never an object
    // The windows 2, 4 and 1 are each refused with InvalidParameter.
    for (int window : {2, 4, 1}) {
        s.window = window;
        EXPECT_EQ(localThresholdPlane(*plane, s, &st), nullptr) << window;
        EXPECT_EQ(st, Status::InvalidParameter);
    }
    s.window = 3;
    // A NaN k is refused, and so is the rule None below it.
    s.k = std::nan("");
    EXPECT_EQ(localThresholdPlane(*plane, s, &st), nullptr);
    s.k = 0.2;
    s.rule = LocalThreshold::None;
    EXPECT_EQ(localThresholdPlane(*plane, s, &st), nullptr);
    // A colour picture with a negative radius is refused too.
    EXPECT_EQ(subtractBackground(*Bitmap::create(4, 4, PixelFormat::Argb32), -2, true, &st), nullptr);
}

TEST(Background, ColourPicturesAreCorrectedChannelByChannel) {
    // A red slope with a green spot: the slope goes, the spot stays.
    BitmapPtr picture = Bitmap::create(30, 20, PixelFormat::Argb32);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) {
            // Green is 200 on the disc of radius 2 around (15,10) and 20 elsewhere; red rises by 5
            // per column and blue stays at 7.
            const uint32_t g = (x - 15) * (x - 15) + (y - 10) * (y - 10) <= 4 ? 200u : 20u;
            picture->row32(y)[x] = 0xFF000000u | static_cast<uint32_t>(5 * x) << 16 | g << 8 | 7u;
        }
    Status st = Status::Ok;
    BitmapPtr out = subtractBackground(*picture, 4, true, &st);
    ASSERT_TRUE(out);
    // At the disc's centre red and blue drop to 0, green is 200 - 20 = 180 because the 9-wide
    // window of radius 4 is wider than the disc, and alpha stays 0xFF.
    EXPECT_EQ(out->row32(10)[15], 0xFF000000u | 180u << 8);
    // Away from the disc, at column 3, red, green and blue all come out 0.
    EXPECT_EQ(out->row32(2)[3], 0xFF000000u);
}

} // namespace
} // namespace quadrel
