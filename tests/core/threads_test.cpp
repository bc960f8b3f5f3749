// SPDX-License-Identifier: BSD-3-Clause
// Results do not depend on the number of threads: labels, outline chains, records and feature tables of
// one thread against two and three (an odd count splits strips and bands unevenly), on fixtures where
// strips and bands meet objects in awkward places.
#include "core/feature_catalog.h"
#include "core/labelling.h"
#include "core/measurement.h"
#include "core/parallel.h"
#include "core/progress.h"
#include "core/statistics.h"
#include "tools/synthetic.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>

namespace quadrel {
namespace {

// Each count is compared against a one-thread run; 7 gives more strips than several fixtures below
// have rows.
constexpr unsigned kThreadCounts[] = {2, 3, 7};

// The mask is fixed by its seed, so every thread count sees the same one; a density of 1.0 makes
// every pixel foreground.
BitmapPtr randomMask(int w, int h, double density, uint32_t seed) {
    BitmapPtr m = Bitmap::create(w, h, PixelFormat::Argb32);
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(density);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m->row32(y)[x] = on(rng) ? 0xFFFFFFFFu : 0;
    return m;
}

// labelMask overwrites its bitmap with labels, so each run works on a copy and the shared mask
// stays intact for the next thread count. Each row copies width times 4 bytes for Argb32, or width
// bytes otherwise.
BitmapPtr copyOf(const Bitmap& b) {
    BitmapPtr c = Bitmap::create(b.width(), b.height(), b.pixelFormat());
    for (int y = 0; y < b.height(); ++y)
        std::memcpy(c->row(y), b.row(y), static_cast<size_t>(b.width()) * (b.pixelFormat() == PixelFormat::Argb32 ? 4 : 1));
    return c;
}

// Flattens the 32-bit rows in raster order, leaving out any row padding, so two label images
// compare with one ==.
std::vector<uint32_t> pixels(const Bitmap& b) {
    std::vector<uint32_t> out;
    for (int y = 0; y < b.height(); ++y)
        out.insert(out.end(), b.row32(y), b.row32(y) + b.width());
    return out;
}

struct Labelled {
    LabelResult result;
    std::vector<uint32_t> labels;
};

Labelled labelWith(unsigned threads, const Bitmap& mask, uint32_t maxLabels = kMaxLabelNumber) {
    // The override holds only until use is destroyed when this call returns.
    ThreadCountOverride use(threads);
    BitmapPtr m = copyOf(mask);
    Labelled out;
    out.result = labelMask(*m, maxLabels);
    // After labelMask, m holds the label image that pixels reads here.
    out.labels = pixels(*m);
    return out;
}

// A picture of the synthetic generator (bright cells on a dark ground) and its mask.
struct Scene {
    BitmapPtr source, mask;
};
Scene synthetic(int w, int h, uint32_t seed) {
    // One cell per 1200 pixels: 55 for 300 by 220.
    const auto px = synth::makeCells({.width = w, .height = h, .seed = seed, .cells = w * h / 1200});
    Scene s{Bitmap::create(w, h, PixelFormat::Argb32), Bitmap::create(w, h, PixelFormat::Argb32)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t p = px[static_cast<size_t>(y) * w + x];
            s.source->row32(y)[x] = p;
            // Pixels with grey level below 128 become foreground.
            s.mask->row32(y)[x] = greyLevel(p) < 128 ? 0xFFFFFFFFu : 0;
        }
    return s;
}

struct MaskCase {
    const char* name;
    BitmapPtr mask;
};

std::vector<MaskCase> maskCases() {
    std::vector<MaskCase> cases;
    for (double d : {0.05, 0.3, 0.5, 0.62, 0.9})
        cases.push_back({"random", randomMask(97, 61, d, static_cast<uint32_t>(d * 1000))});
    cases.push_back({"synthetic", synthetic(300, 220, 11).mask});
    cases.push_back({"all foreground", randomMask(40, 33, 1.0, 1)});
    cases.push_back({"one interior column", randomMask(3, 80, 0.7, 2)});
    cases.push_back({"one interior row", randomMask(80, 3, 0.7, 3)});
    cases.push_back({"one pixel wide", randomMask(1, 50, 1.0, 4)});
    cases.push_back({"one pixel high", randomMask(50, 1, 1.0, 5)});
    // More strips than interior rows for every thread count above.
    cases.push_back({"fewer rows than strips", randomMask(30, 5, 0.5, 6)});
    BitmapPtr chess = Bitmap::create(33, 27, PixelFormat::Argb32);
    for (int y = 0; y < 27; ++y)
        for (int x = 0; x < 33; ++x)
            chess->row32(y)[x] = (x + y) % 2 ? 0xFFFFFFFFu : 0;
    // Foreground pixels are those where x + y is odd; no two share an edge, so every link between
    // them is diagonal.
    cases.push_back({"chessboard (diagonal links across every strip boundary)", chess});
    // A U open at the top whose arms meet only in the last row: the smallest label comes from the left arm.
    BitmapPtr u = Bitmap::create(12, 40, PixelFormat::Argb32);
    // Columns 2 and 9 are foreground from row 1 to row 38, and row 38 also fills x 2 to 9, while
    // rows 0 and 39 stay background. A strip that ends above row 38 holds the arms as two pieces,
    // which must join when the strips are merged.
    for (int y = 1; y < 39; ++y) {
        u->row32(y)[2] = u->row32(y)[9] = 0xFFFFFFFFu;
        if (y == 38)
            for (int x = 2; x < 10; ++x)
                u->row32(y)[x] = 0xFFFFFFFFu;
    }
    cases.push_back({"U joined in its last row", u});
    return cases;
}

TEST(Threads, LabelsAreThoseOfOneThread) {
    for (const MaskCase& c : maskCases()) {
        const Labelled one = labelWith(1, *c.mask);
        for (unsigned n : kThreadCounts) {
            const Labelled many = labelWith(n, *c.mask);
            // The status, the last label and the provisional count must match as well as the label
            // image, so the thread count changes neither the numbering nor the counts.
            EXPECT_EQ(many.result.status, one.result.status) << c.name << ", " << n << " threads";
            EXPECT_EQ(many.result.lastLabel, one.result.lastLabel) << c.name << ", " << n << " threads";
            EXPECT_EQ(many.result.provisionalCount, one.result.provisionalCount) << c.name << ", " << n << " threads";
            EXPECT_TRUE(many.labels == one.labels) << c.name << ", " << n << " threads";
        }
    }
}

TEST(Threads, LabelLimitIsReachedAlike) {
    // Isolated pixels: every one is a provisional label, wherever the strips run.
    BitmapPtr dots = Bitmap::create(41, 41, PixelFormat::Argb32);
    // Odd coordinates 1 to 39 give 20 by 20 = 400 pixels, none touching, so a limit of 399 must
    // fail while 400 and 401 succeed.
    for (int y = 1; y < 40; y += 2)
        for (int x = 1; x < 40; x += 2)
            dots->row32(y)[x] = 0xFFFFFFFFu;
    for (uint32_t limit : {399u, 400u, 401u}) {
        const Labelled one = labelWith(1, *dots, limit);
        EXPECT_EQ(one.result.status, limit < 400 ? LabelStatus::TooManyLabels : LabelStatus::Ok);
        for (unsigned n : kThreadCounts) {
            const Labelled many = labelWith(n, *dots, limit);
            EXPECT_EQ(many.result.status, one.result.status) << limit << ", " << n;
            EXPECT_EQ(many.result.provisionalCount, one.result.provisionalCount) << limit << ", " << n;
            // Label images are compared only when labelling succeeded.
            if (one.result.status == LabelStatus::Ok) EXPECT_TRUE(many.labels == one.labels);
        }
    }
}

// Everything measureCells gives, in a form compared bit for bit: every feature of every kept cell, the
// removal set and the outline chains.
struct Measured {
    std::vector<uint32_t> labels;
    // Values are kept as raw bits, so NaN results match each other and any rounding difference
    // between thread counts fails.
    std::vector<std::vector<uint64_t>> features; // per feature, the bits of each cell's value
    std::vector<uint32_t> removed;
    std::vector<std::vector<uint8_t>> chains;
    std::vector<std::pair<int32_t, int32_t>> starts;
};

// Computes every feature from kFirstFeature to featureCount() inclusive over the kept records, in
// record order, with a fixed calibration.
Measured measureWith(unsigned threads, const Bitmap& labels, const Bitmap& source, const CleaningSettings& settings,
                     const NativePlane* plane = nullptr) {
    ThreadCountOverride use(threads);
    const MeasurementResult m = measureCells(labels, source, settings, plane);
    // A failed measurement is reported here, yet a Measured is still returned.
    EXPECT_EQ(m.status, MeasureStatus::Ok);
    Measured out;
    std::vector<const TCellBaseFeature*> cells;
    for (const TCellBaseFeature& r : m.records) {
        out.labels.push_back(r.label);
        cells.push_back(&r);
    }
    TSetOfFeatures features;
    for (int32_t id = kFirstFeature; id <= featureCount(); ++id)
        features.add(TFeature(id));
    const FeatureValueTable table = computeFeatureValues(features, cells, {0.5, 0.25});
    for (const auto& [f, values] : table) {
        std::vector<uint64_t> bits(values->size());
        std::memcpy(bits.data(), values->data(), bits.size() * sizeof(double));
        out.features.push_back(std::move(bits));
    }
    out.removed.assign(m.removed.begin(), m.removed.end());
    for (const TCellBounds& b : m.bounds)
        for (const TChainCode& c : b.chains) {
            out.chains.push_back(c.steps);
            out.starts.emplace_back(c.x, c.y);
        }
    return out;
}

void expectSame(const Measured& a, const Measured& b, const std::string& what) {
    EXPECT_EQ(a.labels, b.labels) << what;
    // ASSERT, not EXPECT, because the loop below indexes b.features by a's size; the message
    // numbers features from 1.
    ASSERT_EQ(a.features.size(), b.features.size()) << what;
    for (size_t k = 0; k < a.features.size(); ++k)
        EXPECT_TRUE(a.features[k] == b.features[k]) << what << ": feature " << k + 1;
    EXPECT_EQ(a.removed, b.removed) << what;
    EXPECT_EQ(a.chains, b.chains) << what;
    EXPECT_EQ(a.starts, b.starts) << what;
}

TEST(Threads, MeasurementsAreThoseOfOneThread) {
    const Scene scene = synthetic(300, 220, 11);
    // labelMask relabels scene.mask in place, so from here on it serves as the label image for
    // measureCells.
    ASSERT_EQ(labelMask(*scene.mask).status, LabelStatus::Ok);
    // An 8-bit copy of the source, holding greyLevel of each pixel, so that both source formats
    // are checked.
    BitmapPtr grey = createGrey8(scene.source->width(), scene.source->height());
    for (int y = 0; y < grey->height(); ++y)
        for (int x = 0; x < grey->width(); ++x)
            grey->row(y)[x] = static_cast<uint8_t>(greyLevel(scene.source->row32(y)[x]));
    // Border cells removed and small ones dropped, so the outline pass sees removed neighbours.
    const CleaningSettings settings[] = {{}, {true, 3, 40.0}};
    for (const CleaningSettings& s : settings) {
        const Measured colour = measureWith(1, *scene.mask, *scene.source, s);
        const Measured indexed = measureWith(1, *scene.mask, *grey, s);
        // Requires more than 10 kept cells, so the comparison is not over a nearly empty result.
        ASSERT_GT(colour.labels.size(), 10u);
        for (unsigned n : kThreadCounts) {
            expectSame(colour, measureWith(n, *scene.mask, *scene.source, s), std::to_string(n) + " threads, colour");
            expectSame(indexed, measureWith(n, *scene.mask, *grey, s), std::to_string(n) + " threads, 8-bit");
        }
    }
    // Cells cut by every band: long vertical bars, and a picture fewer rows high than there are bands.
    for (const auto& [w, h] : {std::pair{9, 300}, std::pair{120, 6}}) {
        // The mask is labelled in place and measured against a second random picture as its
        // source.
        BitmapPtr bars = randomMask(w, h, 0.6, 42);
        ASSERT_EQ(labelMask(*bars).status, LabelStatus::Ok);
        BitmapPtr src = randomMask(w, h, 0.5, 43);
        const Measured one = measureWith(1, *bars, *src, {});
        for (unsigned n : kThreadCounts) expectSame(one, measureWith(n, *bars, *src, {}), std::to_string(n) + " threads");
    }
}

TEST(Threads, NativeMeasurementsAreThoseOfOneThread) {
    // Float sums are added in row order whatever the bands; NaN samples are left out alike.
    const Scene scene = synthetic(260, 200, 5);
    ASSERT_EQ(labelMask(*scene.mask).status, LabelStatus::Ok);
    const int w = 260, h = 200;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> value(-3.0f, 1.0e5f);
    // Samples lie in [-3, 1e5): UInt16 gets |v|/2, at most 50000; Int16 gets v/4 - 8000, about
    // -8001 to 17000; UInt32 gets truncated |v| times 40000, below 4e9. Float32 gets v/7, with NaN
    // wherever 7x + y is a multiple of 97.
    for (SampleType type : {SampleType::UInt16, SampleType::Int16, SampleType::UInt32, SampleType::Float32}) {
        NativePlanePtr plane = NativePlane::create(w, h, type);
        // A null plane stops this test here.
        ASSERT_TRUE(plane);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float v = value(rng);
                switch (type) {
                case SampleType::UInt16: plane->row<uint16_t>(y)[x] = static_cast<uint16_t>(std::fabs(v) / 2); break;
                case SampleType::Int16: plane->row<int16_t>(y)[x] = static_cast<int16_t>(v / 4 - 8000); break;
                case SampleType::UInt32: plane->row<uint32_t>(y)[x] = static_cast<uint32_t>(std::fabs(v)) * 40000u; break;
                default: plane->row<float>(y)[x] = (x * 7 + y) % 97 == 0 ? NAN : v / 7.0f; break;
                }
            }
        const Measured one = measureWith(1, *scene.mask, *scene.source, {}, plane.get());
        for (unsigned n : kThreadCounts)
            expectSame(one, measureWith(n, *scene.mask, *scene.source, {}, plane.get()),
                       std::to_string(n) + " threads, sample type " + std::to_string(static_cast<int>(type)));
    }
}

TEST(Threads, ParallelForRunsEveryIndexOnceAndRethrows) {
    for (unsigned n : {1u, 2u, 3u}) {
        ThreadCountOverride use(n);
        for (size_t count : {0u, 1u, 5u, 1000u}) {
            // One atomic counter per index; a count of 0 checks that the body is never called.
            std::vector<std::atomic<int>> hits(count);
            parallelFor(count, [&](size_t i) {
                // A loop started inside a body runs there, without waiting for busy workers.
                parallelFor(3, [&](size_t) {});
                ++hits[i];
            });
            for (size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << n << " threads, " << i;
        }
        std::atomic<int> running{0};
        // The body for index 17 throws; parallelFor must pass the exception on, and the running
        // counter checks that every started body has left by the time it does.
        EXPECT_THROW(parallelFor(200,
                                 [&](size_t i) {
                                     ++running;
                                     if (i == 17) {
                                         --running;
                                         throw std::runtime_error("body failed");
                                     }
                                     --running;
                                 }),
                     std::runtime_error);
        EXPECT_EQ(running.load(), 0) << "a body still ran after the loop returned";
    }
}

TEST(Threads, CancellingStopsBetweenBatchesWithNoBodyRunning) {
    for (unsigned n : {1u, 2u, 3u}) {
        ThreadCountOverride use(n);
        StepProgress progress;
        ProgressScope scope(&progress);
        std::atomic<int> running{0}, started{0};
        bool cancelled = false;
        try {
            // The first body to start requests cancellation; the loop must then throw
            // StepCancelled instead of running all 10000 bodies, with no body still running when
            // it throws.
            parallelForWithProgress(10000, [&](size_t) {
                ++running;
                if (++started == 1) progress.requestCancel();
                --running;
            });
        } catch (const StepCancelled&) {
            cancelled = true;
        }
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(running.load(), 0);
        EXPECT_LT(started.load(), 10000) << "the batches after the request still ran";

        // The steps themselves give up at their checkpoints and leave the pool usable.
        Scene scene = synthetic(120, 90, 3);
        // The request stays on progress, whose scope is still open, so labelMask must stop with
        // StepCancelled.
        EXPECT_THROW(labelMask(*scene.mask), StepCancelled);
    }
    // Once the scopes are gone, labelMask on two threads must still run to Ok after the cancelled
    // runs.
    ThreadCountOverride use(2);
    Scene scene = synthetic(120, 90, 3);
    EXPECT_EQ(labelMask(*scene.mask).status, LabelStatus::Ok);
}

} // namespace
} // namespace quadrel
