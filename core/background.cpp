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

template <typename W> W extremeOf(W a, W b, bool maximum) { return maximum ? std::max(a, b) : std::min(a, b); }

// windowExtreme for any arithmetic type.
template <typename W>
void windowExtremeOf(const W* line, W* out, size_t n, size_t k, bool maximum, std::vector<W>& s) {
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

// The erosion (maximum false) or dilation of a w x h image of W by a square of side k, in place: rows, then
// columns taken whole rows at a time (so the comparisons run along memory), each pass shared out to the pool.
template <typename W> void squareExtreme(std::vector<W>& img, int w, int h, size_t k, bool maximum) {
    const size_t width = static_cast<size_t>(w), height = static_cast<size_t>(h);
    constexpr size_t kRows = 64;
    parallelFor((height + kRows - 1) / kRows, [&](size_t chunk) {
        std::vector<W> scratch;
        std::vector<W> line(width);
        for (size_t y = chunk * kRows; y < std::min(height, (chunk + 1) * kRows); ++y) {
            W* row = img.data() + y * width;
            std::copy(row, row + width, line.begin());
            windowExtremeOf(line.data(), row, width, k, maximum, scratch);
        }
    });
    if (k <= 1) return;
    // Along the columns: blocks of k rows, the running extremes from the block's top (g) and bottom (hh).
    const size_t r = k / 2;
    const size_t len = (height + 2 * r + k - 1) / k * k;
    const W id = maximum ? std::numeric_limits<W>::lowest() : std::numeric_limits<W>::max();
    constexpr size_t kColumns = 256;
    parallelFor((width + kColumns - 1) / kColumns, [&](size_t chunk) {
        const size_t x0 = chunk * kColumns, cols = std::min(width, x0 + kColumns) - x0;
        std::vector<W> g(len * cols), hh(len * cols);
        auto padded = [&](size_t i) -> const W* { // row i of the padded column strip, or null beyond the image
            return i >= r && i < r + height ? img.data() + (i - r) * width + x0 : nullptr;
        };
        for (size_t b = 0; b < len; b += k) {
            for (size_t i = 0; i < k; ++i) {
                const W* p = padded(b + i);
                W* gi = g.data() + (b + i) * cols;
                const W* prev = i ? gi - cols : nullptr;
                for (size_t c = 0; c < cols; ++c) {
                    const W v = p ? p[c] : id;
                    gi[c] = prev ? extremeOf(prev[c], v, maximum) : v;
                }
            }
            for (size_t i = k; i-- > 0;) {
                const W* p = padded(b + i);
                W* hi = hh.data() + (b + i) * cols;
                const W* next = i + 1 < k ? hi + cols : nullptr;
                for (size_t c = 0; c < cols; ++c) {
                    const W v = p ? p[c] : id;
                    hi[c] = next ? extremeOf(next[c], v, maximum) : v;
                }
            }
        }
        for (size_t y = 0; y < height; ++y) {
            const W* a = hh.data() + y * cols;
            const W* b = g.data() + (y + k - 1) * cols;
            W* out = img.data() + y * width + x0;
            for (size_t c = 0; c < cols; ++c)
                out[c] = extremeOf(a[c], b[c], maximum);
        }
    });
}

// The top-hat of samples already in `work` (NaN replaced): the corrected samples back into `work`.
template <typename W> void topHat(std::vector<W>& work, int w, int h, int radius, bool bright) {
    const size_t k = 2 * static_cast<size_t>(radius) + 1;
    std::vector<W> background(work);
    squareExtreme(background, w, h, k, !bright);
    squareExtreme(background, w, h, k, bright);
    if (bright) {
        for (size_t i = 0; i < work.size(); ++i)
            work[i] = work[i] - background[i];
    } else {
        const W top = background.empty() ? W{} : *std::max_element(background.begin(), background.end());
        for (size_t i = 0; i < work.size(); ++i)
            work[i] = work[i] - background[i] + top;
    }
}

template <typename T, typename W> void subtractTyped(const NativePlane& in, NativePlane& out, int radius, bool bright) {
    const int w = in.width(), h = in.height();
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
            // Exact: the result lies between the type's limits (see subtractBackgroundPlane).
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
        // Integer samples of up to 16 bits are exact in float, the others in double; sample - opening lies in
        // [0, sample] and sample - closing + top in [sample, top], so nothing leaves the type.
        switch (plane.type()) {
        case SampleType::UInt8: subtractTyped<uint8_t, float>(plane, *out, radius, brightObjects); break;
        case SampleType::Int8: subtractTyped<int8_t, float>(plane, *out, radius, brightObjects); break;
        case SampleType::UInt16: subtractTyped<uint16_t, float>(plane, *out, radius, brightObjects); break;
        case SampleType::Int16: subtractTyped<int16_t, float>(plane, *out, radius, brightObjects); break;
        case SampleType::UInt32: subtractTyped<uint32_t, double>(plane, *out, radius, brightObjects); break;
        case SampleType::Int32: subtractTyped<int32_t, double>(plane, *out, radius, brightObjects); break;
        case SampleType::Float32: subtractTyped<float, double>(plane, *out, radius, brightObjects); break;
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
        std::vector<float> work(n);
        if (fmt == PixelFormat::Indexed8 && isGreyRamp(picture.palette(), picture.paletteCount())) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    work[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = picture.row(y)[x];
            topHat(work, w, h, radius, brightObjects);
            BitmapPtr out = picture.clone();
            if (!out) return fail(Status::OutOfMemory);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    out->row(y)[x] =
                        static_cast<uint8_t>(work[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]);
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
                        static_cast<float>((colourAt(x, y) >> shift) & 0xFFu);
            topHat(work, w, h, radius, brightObjects);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    out->row32(y)[x] |=
                        static_cast<uint32_t>(work[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)])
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
        const size_t width = static_cast<size_t>(w);
        // The samples' rows (NaN as 0 in the sums), their sums along the window in x, and those sums added
        // down the window in y; the rows are read once each into a ring of the window's height.
        // Both rules take the objects for the dark side (as the ink of a page): bright objects are found on the
        // picture turned over within its range, lo + hi - sample.
        std::vector<double> samples(width * static_cast<size_t>(h));
        for (int y = 0; y < h; ++y) {
            double* row = samples.data() + static_cast<size_t>(y) * width;
            read(y, row);
            if (st.brightObjects)
                for (size_t x = 0; x < width; ++x)
                    row[x] = lo + hi - row[x];
        }
        auto rowSums = [&](int y, double* sum, double* sq) {
            const double* v = samples.data() + static_cast<size_t>(mirrored(y, h)) * width;
            auto at = [&](int x) {
                const double a = v[mirrored(x, w)];
                return std::isnan(a) ? 0.0 : a;
            };
            double s1 = 0.0, s2 = 0.0;
            for (int x = -r; x <= r; ++x) {
                const double a = at(x);
                s1 += a;
                s2 += a * a;
            }
            for (int x = 0; x < w; ++x) {
                sum[x] = s1;
                sq[x] = s2;
                const double out = at(x - r), in = at(x + r + 1);
                s1 += in - out;
                s2 += in * in - out * out;
            }
        };
        std::vector<double> colSum(width, 0.0), colSq(width, 0.0), rs(width), rq(width), os(width), oq(width);
        for (int y = -r; y <= r; ++y) {
            rowSums(y, rs.data(), rq.data());
            for (size_t x = 0; x < width; ++x) {
                colSum[x] += rs[x];
                colSq[x] += rq[x];
            }
        }
        for (int y = 0; y < h; ++y) {
            const double* v = samples.data() + static_cast<size_t>(y) * width;
            uint32_t* m = mask->row32(y);
            for (size_t x = 0; x < width; ++x) {
                const double mean = colSum[x] / area;
                const double sd = std::sqrt(std::max(0.0, colSq[x] / area - mean * mean));
                const double level = st.rule == LocalThreshold::Niblack ? mean - st.k * sd
                                                                        : mean * (1.0 + st.k * (sd / range - 1.0));
                const double a = v[x];
                m[x] = !std::isnan(a) && a < level ? 0xFFFFFFFFu : 0u;
            }
            if (y + 1 == h) break;
            // The window moves down a row: the row y - r leaves it, y + r + 1 comes in. Sums of whole
            // samples are exact, so the moving sums do not drift (float samples may, by their rounding).
            rowSums(y - r, os.data(), oq.data());
            rowSums(y + r + 1, rs.data(), rq.data());
            for (size_t x = 0; x < width; ++x) {
                colSum[x] += rs[x] - os[x];
                colSq[x] += rq[x] - oq[x];
            }
        }
    } catch (const std::bad_alloc&) {
        return fail(Status::OutOfMemory);
    }
    if (status) *status = Status::Ok;
    return mask;
}

} // namespace

BitmapPtr localThresholdPlane(const NativePlane& plane, const LocalThresholdSettings& settings, Status* status) {
    return localMask(plane.width(), plane.height(), plane.minimum(), plane.maximum(), settings,
                     [&](int y, double* out) {
                         for (int x = 0; x < plane.width(); ++x)
                             out[x] = plane.value(x, y);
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
    return localMask(picture.width(), picture.height(), 0.0, 255.0, settings,
                     [&](int y, double* out) {
                         for (int x = 0; x < picture.width(); ++x)
                             out[x] = greyLevel(fmt == PixelFormat::Indexed8 ? picture.palette()[picture.row(y)[x]]
                                                                             : picture.row32(y)[x]);
                     },
                     status);
}

} // namespace quadrel
