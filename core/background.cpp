// SPDX-License-Identifier: BSD-3-Clause
// Background subtraction (the morphological top-hat) and local thresholds, on the native samples.
#include "core/background.h"

#include "core/measurement.h"
#include "core/parallel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

namespace quadrel {

namespace {

template <typename W> W extremeOf(W a, W b, bool maximum) {
    return maximum ? std::max(a, b) : std::min(a, b);
}

// windowExtreme for any arithmetic type.
template <typename W> void windowExtremeOf(const W* line, W* out, size_t n, size_t k, bool maximum, std::vector<W>& s) {
    if (k <= 1 || n == 0) {
        std::copy(line, line + n, out);
        return;
    }
    const size_t r = k / 2;
    const W id = maximum ? std::numeric_limits<W>::lowest() : std::numeric_limits<W>::max();
    const size_t len = (n + 2 * r + k - 1) / k * k;
    s.resize(3 * len);
    W* p = s.data();
    W* g = p + len;
    W* h = g + len;
    std::fill(p, p + len, id);
    std::copy(line, line + n, p + r);
    for (size_t b = 0; b < len; b += k) {
        g[b] = p[b];
        for (size_t i = 1; i < k; ++i)
            g[b + i] = extremeOf(g[b + i - 1], p[b + i], maximum);
        h[b + k - 1] = p[b + k - 1];
        for (size_t i = k - 1; i-- > 0;)
            h[b + i] = extremeOf(h[b + i + 1], p[b + i], maximum);
    }
    for (size_t x = 0; x < n; ++x)
        out[x] = extremeOf(h[x], g[x + k - 1], maximum);
}

template <bool Maximum, typename W> W extremeOf2(W a, W b) {
    return Maximum ? std::max(a, b) : std::min(a, b);
}

// The extreme of every window of k rows (cut at the top and bottom), column by column, of a width x height
// image, in place. Strips of columns go to the pool; within a strip, blocks of k rows get their running
// extremes from the block's top (g) and from its bottom (hh) (van Herk, Gil-Werman), all of it whole rows at
// a time, so that the comparisons run along memory.
template <bool Maximum, typename W> void columnExtreme(W* img, size_t width, size_t height, size_t k) {
    if (k <= 1 || height == 0) return;
    const size_t r = k / 2;
    const size_t len = (height + 2 * r + k - 1) / k * k;
    const W id = Maximum ? std::numeric_limits<W>::lowest() : std::numeric_limits<W>::max();
    constexpr size_t kColumns = 64;
    parallelFor((width + kColumns - 1) / kColumns, [&](size_t chunk) {
        const size_t x0 = chunk * kColumns, cols = std::min(width, x0 + kColumns) - x0;
        // The strips' buffers stay with the thread from call to call: allocating them afresh costs more than
        // the comparisons.
        thread_local std::vector<W> g, hh;
        if (g.size() < len * cols) {
            g.resize(len * cols);
            hh.resize(len * cols);
        }
        std::vector<W> none(cols, id);
        auto padded = [&](size_t i) -> const W* {
            return i >= r && i < r + height ? img + (i - r) * width + x0 : none.data();
        };
        for (size_t b = 0; b < len; b += k) {
            std::copy_n(padded(b), cols, g.data() + b * cols);
            for (size_t i = 1; i < k; ++i) {
                const W* p = padded(b + i);
                const W* prev = g.data() + (b + i - 1) * cols;
                W* gi = g.data() + (b + i) * cols;
                for (size_t c = 0; c < cols; ++c)
                    gi[c] = extremeOf2<Maximum>(prev[c], p[c]);
            }
            std::copy_n(padded(b + k - 1), cols, hh.data() + (b + k - 1) * cols);
            for (size_t i = k - 1; i-- > 0;) {
                const W* p = padded(b + i);
                const W* next = hh.data() + (b + i + 1) * cols;
                W* hi = hh.data() + (b + i) * cols;
                for (size_t c = 0; c < cols; ++c)
                    hi[c] = extremeOf2<Maximum>(next[c], p[c]);
            }
        }
        for (size_t y = 0; y < height; ++y) {
            const W* a = hh.data() + y * cols;
            const W* b = g.data() + (y + k - 1) * cols;
            W* out = img + y * width + x0;
            for (size_t c = 0; c < cols; ++c)
                out[c] = extremeOf2<Maximum>(a[c], b[c]);
        }
    });
}

// The extreme of every window of k samples along each row (cut at the row's ends), in place; rows go to the
// pool in bands.
template <bool Maximum, typename W> void rowExtreme(W* img, size_t width, size_t height, size_t k) {
    if (k <= 1) return;
    constexpr size_t kRows = 32;
    parallelFor((height + kRows - 1) / kRows, [&](size_t band) {
        thread_local std::vector<W> scratch;
        for (size_t y = band * kRows; y < std::min(height, (band + 1) * kRows); ++y) {
            W* row = img + y * width;
            windowExtremeOf(row, row, width, k, Maximum, scratch);
        }
    });
}

// The opening (bright objects) or closing of a w x h image by a square of side k, in place: the square's
// extremes are those of its rows' extremes, so the erosion then dilation is min along x, min along y, max
// along y, max along x.
template <typename W> void squareBackground(W* a, size_t w, size_t h, size_t k, bool bright) {
    if (bright) {
        rowExtreme<false>(a, w, h, k);
        columnExtreme<false>(a, w, h, k);
        columnExtreme<true>(a, w, h, k);
        rowExtreme<true>(a, w, h, k);
    } else {
        rowExtreme<true>(a, w, h, k);
        columnExtreme<true>(a, w, h, k);
        columnExtreme<false>(a, w, h, k);
        rowExtreme<false>(a, w, h, k);
    }
}

// The top-hat of samples already in `work` (NaN replaced): the corrected samples back into `work`. Integer
// samples are worked on in their own type: sample - opening lies in [0, sample], sample - closing + the
// closing's largest value in [sample, that value].
template <typename W> void topHat(std::vector<W>& work, int w, int h, int radius, bool bright) {
    const size_t k = 2 * static_cast<size_t>(radius) + 1;
    std::vector<W> background(work);
    squareBackground(background.data(), static_cast<size_t>(w), static_cast<size_t>(h), k, bright);
    if (bright) {
        for (size_t i = 0; i < work.size(); ++i)
            work[i] = static_cast<W>(work[i] - background[i]);
    } else {
        const W top = background.empty() ? W{} : *std::max_element(background.begin(), background.end());
        for (size_t i = 0; i < work.size(); ++i)
            work[i] = static_cast<W>(work[i] - background[i] + top);
    }
}

template <typename T, typename W> void subtractTyped(const NativePlane& in, NativePlane& out, int radius, bool bright) {
    const int w = in.width(), h = in.height();
    if constexpr (std::is_same_v<T, W>) {
        // Samples worked on in their type: the background is made in the new plane itself, from a copy of
        // the samples, and then taken from them; no other picture-sized buffer is needed.
        if (h > 0 && (h == 1 || out.rowBytesAt(1) - out.rowBytesAt(0) == static_cast<ptrdiff_t>(out.rowBytes()))) {
            const size_t width = static_cast<size_t>(w), height = static_cast<size_t>(h);
            for (int y = 0; y < h; ++y)
                std::copy_n(in.row<T>(y), width, out.row<T>(y));
            T* b = out.row<T>(0);
            squareBackground(b, width, height, 2 * static_cast<size_t>(radius) + 1, bright);
            const T top = bright ? T{} : *std::max_element(b, b + width * height);
            parallelFor(height, [&](size_t y) {
                const T* s = in.row<T>(static_cast<int>(y));
                T* d = b + y * width;
                if (bright)
                    for (size_t x = 0; x < width; ++x)
                        d[x] = static_cast<T>(s[x] - d[x]);
                else
                    for (size_t x = 0; x < width; ++x)
                        d[x] = static_cast<T>(s[x] - d[x] + top);
            });
            return;
        }
    }
    std::vector<W> work(static_cast<size_t>(w) * static_cast<size_t>(h));
    std::vector<uint8_t> nan;
    const double lowest = in.minimum();
    for (int y = 0; y < h; ++y) {
        const T* s = in.row<T>(y);
        W* d = work.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int x = 0; x < w; ++x) {
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(s[x])) {
                    // A missing sample is the picture's lowest for its neighbours, and stays missing.
                    if (nan.empty()) nan.assign(work.size(), 0);
                    nan[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = 1;
                    d[x] = static_cast<W>(lowest);
                    continue;
                }
            }
            d[x] = static_cast<W>(s[x]);
        }
    }
    topHat(work, w, h, radius, bright);
    for (int y = 0; y < h; ++y) {
        T* d = out.row<T>(y);
        const W* s = work.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int x = 0; x < w; ++x) {
            if constexpr (std::is_floating_point_v<T>) {
                if (!nan.empty() && nan[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]) {
                    d[x] = std::numeric_limits<T>::quiet_NaN();
                    continue;
                }
            }
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, W>)
                d[x] = static_cast<T>(std::clamp(s[x], static_cast<W>(std::numeric_limits<T>::lowest()),
                                                 static_cast<W>(std::numeric_limits<T>::max())));
            else
                d[x] = static_cast<T>(s[x]);
        }
    }
}

} // namespace

void windowExtreme(const double* line, double* out, size_t count, size_t window, bool maximum,
                   std::vector<double>& scratch) {
    windowExtremeOf(line, out, count, window, maximum, scratch);
}

NativePlanePtr subtractBackgroundPlane(const NativePlane& plane, int radius, bool brightObjects) {
    if (radius < 0) return nullptr;
    NativePlanePtr out = NativePlane::create(plane.width(), plane.height(), plane.type());
    if (!out) return nullptr;
    out->setFileBits(plane.fileBits());
    try {
        // Unsigned samples of up to 16 bits are worked on in their type (see topHat), the others in double: the
        // white top-hat of signed samples can leave their type (100 above an opening of -100), and is clamped.
        switch (plane.type()) {
        case SampleType::UInt8:
            subtractTyped<uint8_t, uint8_t>(plane, *out, radius, brightObjects);
            break;
        case SampleType::Int8:
            subtractTyped<int8_t, double>(plane, *out, radius, brightObjects);
            break;
        case SampleType::UInt16:
            subtractTyped<uint16_t, uint16_t>(plane, *out, radius, brightObjects);
            break;
        case SampleType::Int16:
            subtractTyped<int16_t, double>(plane, *out, radius, brightObjects);
            break;
        case SampleType::UInt32:
            subtractTyped<uint32_t, double>(plane, *out, radius, brightObjects);
            break;
        case SampleType::Int32:
            subtractTyped<int32_t, double>(plane, *out, radius, brightObjects);
            break;
        case SampleType::Float32:
            subtractTyped<float, double>(plane, *out, radius, brightObjects);
            break;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    out->computeRange();
    return out;
}

BitmapPtr subtractBackground(const Bitmap& picture, int radius, bool brightObjects, Status* status) {
    auto fail = [&](Status s) -> BitmapPtr {
        if (status) *status = s;
        return nullptr;
    };
    const int w = picture.width(), h = picture.height();
    const PixelFormat fmt = picture.pixelFormat();
    if (radius < 0 || (fmt != PixelFormat::Indexed8 && fmt != PixelFormat::Argb32 && fmt != PixelFormat::Rgb32))
        return fail(Status::InvalidParameter);
    try {
        const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
        std::vector<uint8_t> work(n);
        if (fmt == PixelFormat::Indexed8 && isGreyRamp(picture.palette(), picture.paletteCount())) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    work[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = picture.row(y)[x];
            topHat(work, w, h, radius, brightObjects);
            BitmapPtr out = picture.clone();
            if (!out) return fail(Status::OutOfMemory);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    out->row(y)[x] = static_cast<uint8_t>(
                        work[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]);
            if (status) *status = Status::Ok;
            return out;
        }
        Status st = Status::Ok;
        BitmapPtr out = Bitmap::create(w, h, PixelFormat::Argb32, &st);
        if (!out) return fail(st);
        if (picture.hasResolution()) out->setResolution(picture.horizontalResolution(), picture.verticalResolution());
        auto colourAt = [&](int x, int y) -> uint32_t {
            if (fmt == PixelFormat::Indexed8) return picture.palette()[picture.row(y)[x]];
            return fmt == PixelFormat::Rgb32 ? picture.row32(y)[x] | 0xFF000000u : picture.row32(y)[x];
        };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out->row32(y)[x] = colourAt(x, y) & 0xFF000000u;
        for (int shift : {16, 8, 0}) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    work[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                        static_cast<uint8_t>((colourAt(x, y) >> shift) & 0xFFu);
            topHat(work, w, h, radius, brightObjects);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    out->row32(y)[x] |=
                        static_cast<uint32_t>(
                            work[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)])
                        << shift;
        }
        if (status) *status = Status::Ok;
        return out;
    } catch (const std::bad_alloc&) {
        return fail(Status::OutOfMemory);
    }
}

namespace {

// numpy's "reflect": -1 is 1, n is n - 2 (the edge sample not repeated).
int mirrored(int i, int n) {
    if (n == 1) return 0;
    const int period = 2 * (n - 1);
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - i;
}

// The mask of the local rule over samples read row by row by `read(y, out)` (NaN: never an object).
template <typename Read>
BitmapPtr localMask(int w, int h, double lo, double hi, const LocalThresholdSettings& st, const Read& read,
                    Status* status) {
    auto fail = [&](Status s) -> BitmapPtr {
        if (status) *status = s;
        return nullptr;
    };
    if (st.window < 3 || st.window % 2 == 0 || !std::isfinite(st.k) || !(st.range >= 0.0) ||
        (st.rule != LocalThreshold::Niblack && st.rule != LocalThreshold::Sauvola))
        return fail(Status::InvalidParameter);
    Status s = Status::Ok;
    BitmapPtr mask = Bitmap::create(w, h, PixelFormat::Argb32, &s);
    if (!mask) return fail(s);
    try {
        const int r = st.window / 2;
        const double area = static_cast<double>(st.window) * st.window;
        const double range = st.range > 0.0 ? st.range : 0.5 * (hi - lo);
        const size_t width = static_cast<size_t>(w), span = width + 2 * static_cast<size_t>(r);
        // Both rules take the objects for the dark side (as the ink of a page): bright objects are found on the
        // picture turned over within its range, lo + hi - sample. NaN counts 0 in the sums.
        auto samplesOf = [&](int y, double* row) {
            read(y, row);
            if (st.brightObjects)
                for (size_t x = 0; x < width; ++x)
                    row[x] = lo + hi - row[x];
        };
        // Bands of rows go to the pool. Each keeps the sums along x of the window's rows in a ring and their
        // totals per column, which move down a row at a time: the row y - r leaves, y + r + 1 comes in. Sums of
        // whole samples are exact, so the moving totals do not drift (float samples may, by their rounding).
        constexpr int kBand = 256;
        parallelFor(static_cast<size_t>((h + kBand - 1) / kBand), [&](size_t band) {
            const int y0 = static_cast<int>(band) * kBand, y1 = std::min(h, y0 + kBand);
            const size_t ringRows = static_cast<size_t>(2 * r + 1);
            std::vector<double> ring1(ringRows * width), ring2(ringRows * width), colSum(width, 0.0), colSq(width, 0.0),
                padded(span), row(width);
            auto rowSums = [&](int y, double* sum, double* sq) {
                samplesOf(mirrored(y, h), row.data());
                for (int x = -r; x < w + r; ++x) {
                    const double a = row[static_cast<size_t>(x >= 0 && x < w ? x : mirrored(x, w))];
                    padded[static_cast<size_t>(x + r)] = a == a ? a : 0.0; // NaN: 0
                }
                double s1 = 0.0, s2 = 0.0;
                for (size_t x = 0; x < ringRows; ++x) {
                    s1 += padded[x];
                    s2 += padded[x] * padded[x];
                }
                for (size_t x = 0;; ++x) {
                    sum[x] = s1;
                    sq[x] = s2;
                    if (x + 1 == width) break;
                    const double out = padded[x], in = padded[x + ringRows];
                    s1 += in - out;
                    s2 += in * in - out * out;
                }
            };
            auto slot = [&](int y) {
                return static_cast<size_t>(((y % static_cast<int>(ringRows)) + static_cast<int>(ringRows)) %
                                           static_cast<int>(ringRows)) *
                       width;
            };
            for (int y = y0 - r; y <= y0 + r; ++y) {
                double* s1 = ring1.data() + slot(y);
                double* s2 = ring2.data() + slot(y);
                rowSums(y, s1, s2);
                for (size_t x = 0; x < width; ++x) {
                    colSum[x] += s1[x];
                    colSq[x] += s2[x];
                }
            }
            for (int y = y0; y < y1; ++y) {
                samplesOf(y, row.data());
                uint32_t* m = mask->row32(y);
                const double inverseArea = 1.0 / area, k = st.k, kOverRange = st.k / range;
                if (st.rule == LocalThreshold::Niblack) {
                    for (size_t x = 0; x < width; ++x) {
                        const double mean = colSum[x] * inverseArea;
                        const double sd = std::sqrt(std::max(0.0, colSq[x] * inverseArea - mean * mean));
                        m[x] = row[x] < mean - k * sd ? 0xFFFFFFFFu : 0u; // NaN compares false
                    }
                } else {
                    for (size_t x = 0; x < width; ++x) {
                        const double mean = colSum[x] * inverseArea;
                        const double sd = std::sqrt(std::max(0.0, colSq[x] * inverseArea - mean * mean));
                        m[x] = row[x] < mean * (1.0 - k + kOverRange * sd) ? 0xFFFFFFFFu : 0u;
                    }
                }
                if (y + 1 == y1) break;
                double* s1 = ring1.data() + slot(y - r); // the leaving row's slot takes the coming row
                double* s2 = ring2.data() + slot(y - r);
                for (size_t x = 0; x < width; ++x) {
                    colSum[x] -= s1[x];
                    colSq[x] -= s2[x];
                }
                rowSums(y + r + 1, s1, s2);
                for (size_t x = 0; x < width; ++x) {
                    colSum[x] += s1[x];
                    colSq[x] += s2[x];
                }
            }
        });
    } catch (const std::bad_alloc&) {
        return fail(Status::OutOfMemory);
    }
    if (status) *status = Status::Ok;
    return mask;
}

} // namespace

BitmapPtr localThresholdPlane(const NativePlane& plane, const LocalThresholdSettings& settings, Status* status) {
    return localMask(
        plane.width(), plane.height(), plane.minimum(), plane.maximum(), settings,
        [&](int y, double* out) {
            auto copy = [&](const auto* row) { std::copy_n(row, plane.width(), out); };
            switch (plane.type()) {
            case SampleType::UInt8:
                copy(plane.row<uint8_t>(y));
                break;
            case SampleType::Int8:
                copy(plane.row<int8_t>(y));
                break;
            case SampleType::UInt16:
                copy(plane.row<uint16_t>(y));
                break;
            case SampleType::Int16:
                copy(plane.row<int16_t>(y));
                break;
            case SampleType::UInt32:
                copy(plane.row<uint32_t>(y));
                break;
            case SampleType::Int32:
                copy(plane.row<int32_t>(y));
                break;
            case SampleType::Float32:
                copy(plane.row<float>(y));
                break;
            }
        },
        status);
}

BitmapPtr localThresholdPicture(const Bitmap& picture, const LocalThresholdSettings& settings, Status* status) {
    const PixelFormat fmt = picture.pixelFormat();
    if (fmt != PixelFormat::Indexed8 && fmt != PixelFormat::Argb32 && fmt != PixelFormat::Rgb32) {
        if (status) *status = Status::InvalidParameter;
        return nullptr;
    }
    // Sauvola's range of an 8-bit picture: half of 0 to 255, whatever the picture holds.
    return localMask(
        picture.width(), picture.height(), 0.0, 255.0, settings,
        [&](int y, double* out) {
            for (int x = 0; x < picture.width(); ++x)
                out[x] = greyLevel(fmt == PixelFormat::Indexed8 ? picture.palette()[picture.row(y)[x]]
                                                                : picture.row32(y)[x]);
        },
        status);
}

} // namespace quadrel
