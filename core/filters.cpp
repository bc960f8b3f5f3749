// SPDX-License-Identifier: BSD-3-Clause
#include "core/filters.h"

#include "core/progress.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quadrel {

// The kernel's row count is not stored: rows() is the coefficient count divided by the column
// count, so 7 coefficients in 1 column give 7 rows, while 7 in 7 columns give 1.
TConvolKernel::TConvolKernel(uint32_t columns, std::vector<double> coefficients, double offset, double divisor)
    : m_columns(columns), m_offset(offset), m_divisor(divisor), m_coefficients(std::move(coefficients)) {}

// m_output starts as a copy of the input, and run writes only inside the region shrunk by the
// kernel's half sizes. Every pixel outside that region therefore keeps its input value.
TFilter::TFilter(const TDib& input) : m_output(input) {
    // The value is at least 1, so a format with fewer than 8 bits per pixel still advances one
    // byte per pixel.
    m_bytesPerPixel = std::max<int32_t>(1, input.bitsPerPixel() / 8);
    const int type = input.pixelType();
    // Pixel types 11 and 12 hold three interleaved channels; run hands each channel to the row
    // routines separately with a step of 3.
    m_channelStep = (type == 11 || type == 12) ? 3 : 1;
    m_right = input.width();
    m_bottom = input.height();
    m_rowBytes = input.rowBytes();
}

// For example, dx = 2 and dy = -1 with 100 row bytes and 3 bytes per pixel give -100 + 6 = -94.
ptrdiff_t TFilter::pixelOffset(int dx, int dy) const {
    return static_cast<ptrdiff_t>(dy) * static_cast<ptrdiff_t>(m_rowBytes) +
           static_cast<ptrdiff_t>(dx) * m_bytesPerPixel;
}

// Each processed row goes to the row routine of the input's pixel type, which reads the input and
// writes the same span of m_output.
TDib TFilter::run(const TDib& input) {
    if (!input.isValid()) return std::move(m_output);
    const int type = input.pixelType();
    const int32_t w = input.width(), h = input.height();
    // Rows r0..r1 and columns c0..c1 are the pixels whose whole kernel window lies inside the
    // buffer; for example, h = 10 and m_halfRows = 3 give rows 3 to 6.
    const int32_t r0 = m_halfRows, r1 = h - m_halfRows - 1;
    const int32_t c0 = m_halfColumns, c1 = w - m_halfColumns - 1;
    // A buffer smaller than the kernel has no such pixel, so the unchanged copy is returned.
    if (r1 < r0 || c1 < c0) return std::move(m_output);
    const int count = c1 - c0 + 1;
    for (int32_t r = r0; r <= r1; ++r) {
        // Reports the share of processed rows done so far, from 0 up to just below 1.
        progressCheckpoint(static_cast<double>(r - r0) / (r1 - r0 + 1));
        const uint8_t* in = input.memoryRow(r) + static_cast<size_t>(c0) * static_cast<size_t>(m_bytesPerPixel);
        uint8_t* out = m_output.memoryRow(r) + static_cast<size_t>(c0) * static_cast<size_t>(m_bytesPerPixel);
        switch (type) {
        case 1: rowInt8(reinterpret_cast<const int8_t*>(in), reinterpret_cast<int8_t*>(out), count, 1); break;
        case 2: rowUInt8(in, out, count, 1); break;
        case 3: rowInt16(reinterpret_cast<const int16_t*>(in), reinterpret_cast<int16_t*>(out), count, 1); break;
        case 4: rowUInt16(reinterpret_cast<const uint16_t*>(in), reinterpret_cast<uint16_t*>(out), count, 1); break;
        case 5: rowInt32(reinterpret_cast<const int32_t*>(in), reinterpret_cast<int32_t*>(out), count, 1); break;
        case 6: rowUInt32(reinterpret_cast<const uint32_t*>(in), reinterpret_cast<uint32_t*>(out), count, 1); break;
        case 7: rowFloat(reinterpret_cast<const float*>(in), reinterpret_cast<float*>(out), count, 1); break;
        case 11:
            // in + c selects the channel's first byte; with a step of 3 each routine sees only
            // that channel.
            for (int c = 0; c < 3; ++c) rowUInt8(in + c, out + c, count, 3);
            break;
        case 12:
            for (int c = 0; c < 3; ++c)
                rowUInt16(reinterpret_cast<const uint16_t*>(in + 2 * c), reinterpret_cast<uint16_t*>(out + 2 * c),
                          count, 3);
            break;
        default: break; // no routine for this pixel type: the copy stays as it is
        }
    }
    return std::move(m_output);
}

// A null kernel gives zero half sizes, and convolve then writes nothing, so run returns the
// unchanged copy of the whole buffer.
void TConvolutionFilter::setKernel(const TConvolKernel* kernel) {
    m_kernel = kernel;
    m_halfRows = kernel ? static_cast<int32_t>(kernel->rows() / 2) : 0;
    m_halfColumns = kernel ? static_cast<int32_t>(kernel->columns() / 2) : 0;
}

namespace {

// Converts a filtered double into a pixel value: float types take it as it is, and integer types
// are truncated and wrapped.
template <typename T>
T storeValue(double v) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else {
        // Truncated toward zero through a 64-bit integer and then wrapped into the pixel type, as the
        // routines have always stored out-of-range sums; values beyond 64 bits are pinned first.
        constexpr double lim = 9.2e18;
        // A NaN fails both tests, so it takes the first branch and becomes -lim.
        if (!(v > -lim)) v = -lim;
        if (!(v < lim)) v = lim;
        // For example, 300.7 becomes 300 and is stored in a uint8_t as 44, while -1.5 becomes -1
        // and is stored as 255.
        return static_cast<T>(static_cast<int64_t>(v));
    }
}

} // namespace

// Each output pixel is the weighted sum of its window, divided by the kernel's divisor and then
// shifted by its offset.
template <typename T>
void TConvolutionFilter::convolve(const T* in, T* out, int count, int step) {
    if (!m_kernel) return;
    const std::vector<double>& k = m_kernel->coefficients();
    const double divisor = m_kernel->divisor(), offset = m_kernel->offset();
    // Element offsets of the window, first kernel row = the row above in memory (rows are bottom-up).
    const ptrdiff_t rowElems = static_cast<ptrdiff_t>(m_rowBytes) / static_cast<ptrdiff_t>(sizeof(T));
    std::vector<ptrdiff_t> offsets;
    offsets.reserve(k.size());
    // The offsets follow the coefficient order, row by row and left to right within a row; a 3 x 3
    // kernel starts at rowElems - step.
    for (int r = m_halfRows; r >= -m_halfRows; --r)
        for (int c = -m_halfColumns; c <= m_halfColumns; ++c)
            offsets.push_back(static_cast<ptrdiff_t>(r) * rowElems + static_cast<ptrdiff_t>(c) * step);
    // Taps beyond the shorter of the two lists are ignored.
    const size_t taps = std::min(offsets.size(), k.size());
    for (int i = 0; i < count; ++i) {
        const T* p = in + static_cast<ptrdiff_t>(i) * step;
        double sum = 0.0;
        for (size_t j = 0; j < taps; ++j) sum += static_cast<double>(p[offsets[j]]) * k[j];
        out[static_cast<ptrdiff_t>(i) * step] = storeValue<T>(sum / divisor + offset);
    }
}

void TConvolutionFilter::rowInt8(const int8_t* in, int8_t* out, int n, int s) { convolve(in, out, n, s); }
void TConvolutionFilter::rowUInt8(const uint8_t* in, uint8_t* out, int n, int s) { convolve(in, out, n, s); }
void TConvolutionFilter::rowInt16(const int16_t* in, int16_t* out, int n, int s) { convolve(in, out, n, s); }
void TConvolutionFilter::rowUInt16(const uint16_t* in, uint16_t* out, int n, int s) { convolve(in, out, n, s); }
void TConvolutionFilter::rowInt32(const int32_t* in, int32_t* out, int n, int s) { convolve(in, out, n, s); }
void TConvolutionFilter::rowUInt32(const uint32_t* in, uint32_t* out, int n, int s) { convolve(in, out, n, s); }
void TConvolutionFilter::rowFloat(const float* in, float* out, int n, int s) { convolve(in, out, n, s); }

// The weights are sampled from exp(-d^2 / (2 sigma^2)) around the middle tap and then scaled by
// their single-precision sum.
std::vector<double> gaussianWeights(int size) {
    // Setting the two low bits makes n odd and at least 3: size 0 gives 3, and sizes 4 and 5 both
    // give 7.
    const int n = std::max(size, 0) | 3;
    const int b = (n - 1) / 2;
    // Rounding through float keeps sigma at the single-precision value; n = 7 gives b = 3 and
    // sigma = 1.5.
    const auto sigma = static_cast<double>(static_cast<float>((n - 1) * 0.25));
    std::vector<double> w(static_cast<size_t>(n));
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        const int d2 = (i - b) * (i - b);
        w[static_cast<size_t>(i)] = std::exp(-(d2 * 0.5 / sigma / sigma));
        // A single-precision sum that takes each weight at full precision before rounding the total, as
        // `float sum; sum += w[i];` does with a double weight: rounding every weight to float first can
        // leave the sum one step away, and then a uniform area one level lower after filtering.
        sum = static_cast<float>(static_cast<double>(sum) + w[static_cast<size_t>(i)]);
    }
    // After this division the weights sum to about 1, so a uniform area keeps its level.
    for (double& v : w) v /= sum;
    return w;
}

// The two passes share one set of weights, and each pass leaves its border rows or columns as they
// came in.
TDib gaussianSmooth(const TDib& buffer, int size) {
    const std::vector<double> w = gaussianWeights(size);
    // The vertical kernel has 1 column and n rows, which gives half rows (n - 1) / 2 and half
    // columns 0; the horizontal kernel has the reverse.
    const TConvolKernel vertical(1, w), horizontal(static_cast<uint32_t>(w.size()), w);
    TConvolutionFilter first(buffer);
    first.setKernel(&vertical);
    TDib once;
    {
        ProgressStage stage(0.0, 0.5);
        once = first.run(buffer);
    }
    // The second filter copies the vertically smoothed buffer, so its left and right border
    // columns keep their vertical-only values.
    TConvolutionFilter second(once);
    second.setKernel(&horizontal);
    ProgressStage stage(0.5, 1.0);
    return second.run(once);
}

BitmapPtr gaussianFilter(const Bitmap& source, int size, Status* status) {
    auto fail = [&](Status s) -> BitmapPtr {
        if (status) *status = s;
        return nullptr;
    };
    const int w = source.width(), h = source.height();
    const PixelFormat fmt = source.pixelFormat();
    // Only these three formats can be read by colourAt.
    if (fmt != PixelFormat::Indexed8 && fmt != PixelFormat::Argb32 && fmt != PixelFormat::Rgb32)
        return fail(Status::InvalidParameter);

    TDibExt brightness(w, h, "UINT8");
    if (!brightness.isValid()) return fail(Status::OutOfMemory);
    auto colourAt = [&](int x, int y) -> uint32_t {
        if (fmt == PixelFormat::Indexed8) return source.palette()[source.row(y)[x]];
        return source.row32(y)[x];
    };
    for (int y = 0; y < h; ++y) {
        progressCheckpoint(0.1 * y / h);
        uint8_t* b = brightness.pictureRow(y);
        for (int x = 0; x < w; ++x) {
            const uint32_t p = colourAt(x, y);
            const float r = static_cast<float>((p >> 16) & 0xFF), g = static_cast<float>((p >> 8) & 0xFF),
                        bl = static_cast<float>(p & 0xFF);
            // The brightness is truncated toward zero, so 254.9 is stored as 254.
            b[x] = static_cast<uint8_t>(static_cast<int>(r * 0.299f + g * 0.587f + bl * 0.114f));
        }
    }
    TDib smoothed;
    {
        ProgressStage stage(0.1, 0.9);
        smoothed = gaussianSmooth(brightness, size);
    }
    const TDib& smooth = smoothed;
    // gaussianSmooth gets an "UINT8" buffer, so this check expects 8-bit output before rows are
    // copied as bytes.
    if (smooth.bitsPerPixel() != 8) return fail(Status::InvalidParameter);

    // With a grey table an index is its own brightness, so the smoothed levels can be written
    // straight into a clone of the source.
    if (fmt == PixelFormat::Indexed8 && isGreyRamp(source.palette(), source.paletteCount())) {
        BitmapPtr out = source.clone();
        if (!out) return fail(Status::OutOfMemory);
        // Each row copies w bytes, one index per pixel.
        for (int y = 0; y < h; ++y) std::memcpy(out->row(y), smooth.pictureRow(y), static_cast<size_t>(w));
        if (status) *status = Status::Ok;
        return out;
    }

    // Colour path: keep each pixel's chroma (I and Q), replace its brightness.
    Status st = Status::Ok;
    BitmapPtr out = Bitmap::create(w, h, PixelFormat::Argb32, &st);
    if (!out) return fail(st);
    if (source.hasResolution()) out->setResolution(source.horizontalResolution(), source.verticalResolution());
    auto clampByte = [](float v) { return static_cast<uint32_t>(static_cast<int>(std::clamp(v, 0.0f, 255.0f))); };
    for (int y = 0; y < h; ++y) {
        progressCheckpoint(0.9 + 0.1 * y / h);
        const uint8_t* s = smooth.pictureRow(y);
        uint32_t* o = out->row32(y);
        for (int x = 0; x < w; ++x) {
            uint32_t p = colourAt(x, y);
            // Rgb32 carries no alpha, so every such output pixel is made opaque.
            if (fmt == PixelFormat::Rgb32) p |= 0xFF000000u;
            const float R = static_cast<float>((p >> 16) & 0xFF), G = static_cast<float>((p >> 8) & 0xFF),
                        B = static_cast<float>(p & 0xFF);
            const float Y = static_cast<float>(s[x]);
            const float I = 0.596f * R - 0.274f * G - 0.322f * B;
            const float Q = 0.211f * R - 0.523f * G + 0.312f * B;
            const uint32_t nr = clampByte(Y + 0.956f * I + 0.621f * Q);
            const uint32_t ng = clampByte(Y - 0.272f * I - 0.647f * Q);
            const uint32_t nb = clampByte(Y - 1.106f * I + 1.703f * Q);
            // The alpha byte comes from the source pixel or from its palette entry.
            o[x] = (p & 0xFF000000u) | nr << 16 | ng << 8 | nb;
        }
    }
    if (status) *status = Status::Ok;
    return out;
}

namespace {

template <typename T>
void smoothPlane(const NativePlane& in, NativePlane& out, const std::vector<double>& w) {
    const int width = in.width(), height = in.height();
    const int b = static_cast<int>(w.size() / 2);
    std::vector<double> column(static_cast<size_t>(width));
    std::vector<double> mid(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        progressCheckpoint(0.5 * y / height);
        std::fill(column.begin(), column.end(), 0.0);
        for (int k = 0; k < static_cast<int>(w.size()); ++k) {
            // Clamping the row index repeats the top or bottom row; for example, y = 0 with b = 3
            // reads row 0 for the first four taps.
            const T* src = in.row<T>(std::clamp(y + k - b, 0, height - 1));
            for (int x = 0; x < width; ++x) column[static_cast<size_t>(x)] += w[static_cast<size_t>(k)] * src[x];
        }
        std::copy(column.begin(), column.end(), mid.begin() + static_cast<ptrdiff_t>(y) * width);
    }
    for (int y = 0; y < height; ++y) {
        progressCheckpoint(0.5 + 0.5 * y / height);
        const double* row = mid.data() + static_cast<ptrdiff_t>(y) * width;
        T* dst = out.row<T>(y);
        for (int x = 0; x < width; ++x) {
            double v = 0;
            for (int k = 0; k < static_cast<int>(w.size()); ++k)
                v += w[static_cast<size_t>(k)] * row[std::clamp(x + k - b, 0, width - 1)];
            if constexpr (std::is_floating_point_v<T>) {
                dst[x] = static_cast<T>(v);
            } else {
                // nearbyint uses the current rounding mode, and the clamp pins results to the
                // type's range, so 255.6 becomes 256 and then 255 in a uint8_t.
                const double r = std::nearbyint(v);
                dst[x] = static_cast<T>(std::clamp(r, static_cast<double>(std::numeric_limits<T>::min()),
                                                   static_cast<double>(std::numeric_limits<T>::max())));
            }
        }
    }
}

} // namespace

NativePlanePtr gaussianFilterPlane(const NativePlane& plane, int size) {
    NativePlanePtr out = NativePlane::create(plane.width(), plane.height(), plane.type());
    if (!out) return nullptr;
    out->setFileBits(plane.fileBits());
    const std::vector<double> w = gaussianWeights(size);
    // The vectors inside smoothPlane can throw bad_alloc for large planes; that case returns null.
    try {
        switch (plane.type()) {
        case SampleType::UInt8: smoothPlane<uint8_t>(plane, *out, w); break;
        case SampleType::Int8: smoothPlane<int8_t>(plane, *out, w); break;
        case SampleType::UInt16: smoothPlane<uint16_t>(plane, *out, w); break;
        case SampleType::Int16: smoothPlane<int16_t>(plane, *out, w); break;
        case SampleType::UInt32: smoothPlane<uint32_t>(plane, *out, w); break;
        case SampleType::Int32: smoothPlane<int32_t>(plane, *out, w); break;
        case SampleType::Float32: smoothPlane<float>(plane, *out, w); break;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The value range is recomputed from the smoothed samples, because smoothing changes it.
    out->computeRange();
    return out;
}

} // namespace quadrel
