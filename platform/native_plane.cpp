// SPDX-License-Identifier: BSD-3-Clause
#include "platform/native_plane.h"

#include "platform/decode_paths.h"
#include "platform/thread_count.h"
#include "platform/thread_team.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace quadrel {

const char* sampleTypeName(SampleType t) {
    switch (t) {
    case SampleType::UInt8: return "uint8";
    case SampleType::Int8: return "int8";
    case SampleType::UInt16: return "uint16";
    case SampleType::Int16: return "int16";
    case SampleType::UInt32: return "uint32";
    case SampleType::Int32: return "int32";
    case SampleType::Float32: return "float32";
    }
    // An enum value outside the listed ones gets an empty name.
    return "";
}

int sampleBytes(SampleType t) {
    switch (t) {
    case SampleType::UInt8:
    case SampleType::Int8: return 1;
    case SampleType::UInt16:
    case SampleType::Int16: return 2;
    case SampleType::UInt32:
    case SampleType::Int32:
    case SampleType::Float32: return 4;
    }
    return 1;
}

bool isFloat(SampleType t) { return t == SampleType::Float32; }

namespace {

// Calls f with a typed null pointer of the plane's sample type, so that loops are written once.
template <typename F>
decltype(auto) withSampleType(SampleType t, F&& f) {
    // Float32 breaks out to the final return, so every path returns f's result, and each
    // instantiation of f must return one common type (the callers return 0).
    switch (t) {
    case SampleType::UInt8: return f(static_cast<uint8_t*>(nullptr));
    case SampleType::Int8: return f(static_cast<int8_t*>(nullptr));
    case SampleType::UInt16: return f(static_cast<uint16_t*>(nullptr));
    case SampleType::Int16: return f(static_cast<int16_t*>(nullptr));
    case SampleType::UInt32: return f(static_cast<uint32_t*>(nullptr));
    case SampleType::Int32: return f(static_cast<int32_t*>(nullptr));
    case SampleType::Float32: break;
    }
    return f(static_cast<float*>(nullptr));
}

// Bands of rows for the threads a decoder may use: one for planes small enough that threads cost more than
// they bring.
unsigned bandsFor(int width, int height) {
    // A plane under 2^20 pixels is done on one band. For example, 1000×1000 stays on one thread
    // while 1024×1024 is split.
    if (!fastDecoding() || static_cast<uint64_t>(width) * static_cast<uint64_t>(height) < (uint64_t{1} << 20)) return 1;
    // The band count is capped at the height, so no band is left without a row when the plane is
    // taller than zero.
    return std::clamp<unsigned>(analysisThreads(), 1, static_cast<unsigned>(std::max(height, 1)));
}

// Calls f(y0, y1, band) for each band of rows, on a thread of its own.
template <typename F>
void forBands(int height, unsigned bands, const F& f) {
    if (bands <= 1) {
        f(0, height, 0u);
        return;
    }
    runOnThreads(bands, bands, [&](size_t i, unsigned) {
        const auto band = static_cast<unsigned>(i);
        // Band edges come from 64-bit integer division, so the bands cover every row exactly once.
        // For example, height 10 in 3 bands gives [0,3), [3,6) and [6,10).
        const auto y0 = static_cast<int>(static_cast<int64_t>(height) * band / bands);
        const auto y1 = static_cast<int>(static_cast<int64_t>(height) * (band + 1) / bands);
        f(y0, y1, band);
    });
}

} // namespace

// Rows are packed with no padding, so the stride equals rowBytes. At size 0×0, allocateLarge
// returns null and no memory is taken, which is how borrow starts.
NativePlane::NativePlane(int width, int height, SampleType type)
    : m_width(width), m_height(height), m_type(type), m_fileBits(sampleBytes(type) * 8),
      m_data(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(sampleBytes(type))),
      m_rows(m_data.data()), m_stride(rowBytes()) {}

// A copy owns its samples, whoever held the original's.
NativePlane::NativePlane(const NativePlane& other) : NativePlane(other.m_width, other.m_height, other.m_type) {
    // The range and NaN count are copied rather than recomputed. Rows are copied one by one
    // because the source may be borrowed with a stride wider than its rows, while the copy is
    // packed.
    m_fileBits = other.m_fileBits;
    m_min = other.m_min;
    m_max = other.m_max;
    m_nanCount = other.m_nanCount;
    for (int y = 0; y < m_height; ++y) std::memcpy(rowBytesAt(y), other.rowBytesAt(y), rowBytes());
}

std::shared_ptr<NativePlane> NativePlane::borrow(const void* samples, int width, int height, SampleType type,
                                                 size_t rowStride, std::shared_ptr<const void> owner) {
    if (width <= 0 || height <= 0 || !samples || !owner) return nullptr;
    // The plane is built at zero size so that no buffer is allocated. Its size and row pointer are
    // then aimed at the borrowed samples.
    auto p = std::shared_ptr<NativePlane>(new NativePlane(0, 0, type));
    p->m_width = width;
    p->m_height = height;
    p->m_fileBits = sampleBytes(type) * 8;
    p->m_rows = static_cast<uint8_t*>(const_cast<void*>(samples));
    p->m_stride = rowStride;
    p->m_owner = std::move(owner);
    return p;
}

std::shared_ptr<NativePlane> NativePlane::create(int width, int height, SampleType type, Status* status) {
    if (width <= 0 || height <= 0) {
        if (status) *status = Status::InvalidParameter;
        return nullptr;
    }
    // A bad_alloc thrown while the sample buffer is allocated becomes OutOfMemory. On success,
    // status is left untouched.
    try {
        return std::shared_ptr<NativePlane>(new NativePlane(width, height, type));
    } catch (const std::bad_alloc&) {
        if (status) *status = Status::OutOfMemory;
        return nullptr;
    }
}

// Nothing checks x and y; they must lie inside the plane.
double NativePlane::value(int x, int y) const {
    return withSampleType(m_type, [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        return static_cast<double>(row<T>(y)[x]);
    });
}

void NativePlane::computeRange() {
    // Bands of rows on the decoders' threads; the least and greatest of the bands' are the plane's.
    const unsigned bands = bandsFor(m_width, m_height);
    // One slot per band, so each thread writes only its own entries and no lock is needed.
    std::vector<double> lows(bands), highs(bands);
    std::vector<uint64_t> nanCounts(bands);
    forBands(m_height, bands, [&](int y0, int y1, unsigned band) {
        withSampleType(m_type, [&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            uint64_t nans = 0;
            for (int y = y0; y < y1; ++y) {
                const T* r = row<T>(y);
                if constexpr (std::is_floating_point_v<T>) {
                    // Infinities are left out of both the range and the NaN count.
                    for (int x = 0; x < m_width; ++x) {
                        const T v = r[x];
                        if (std::isnan(v)) {
                            ++nans;
                        } else if (std::isfinite(v)) {
                            lo = std::min(lo, static_cast<double>(v));
                            hi = std::max(hi, static_cast<double>(v));
                        }
                    }
                } else {
                    // Integer rows are seeded with their first sample, which relies on the width
                    // being at least 1, as create and borrow require.
                    T a = r[0], b = r[0];
                    for (int x = 1; x < m_width; ++x) {
                        a = std::min(a, r[x]);
                        b = std::max(b, r[x]);
                    }
                    lo = std::min(lo, static_cast<double>(a));
                    hi = std::max(hi, static_cast<double>(b));
                }
            }
            lows[band] = lo;
            highs[band] = hi;
            nanCounts[band] = nans;
            // The 0 gives every instantiation the same return type that withSampleType needs.
            return 0;
        });
    });
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    uint64_t nans = 0;
    for (unsigned b = 0; b < bands; ++b) {
        lo = std::min(lo, lows[b]);
        hi = std::max(hi, highs[b]);
        nans += nanCounts[b];
    }
    // For example, an all-NaN plane leaves lo at +inf and hi at -inf, and both then become 0.
    if (lo > hi) lo = hi = 0; // nothing finite
    m_min = lo;
    m_max = hi;
    m_nanCount = nans;
}

std::shared_ptr<NativePlane> NativePlane::clone() const {
    try {
        auto p = std::shared_ptr<NativePlane>(new NativePlane(*this));
        return p;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

NativeHistogram::NativeHistogram(const NativePlane& plane) {
    switch (plane.type()) {
    case SampleType::UInt8:
        m_counts.assign(256, 0.0);
        break;
    case SampleType::Int8:
        // In exact layouts the origin is the type's lowest value, so a sample's bin is its value
        // minus the origin.
        m_origin = -128;
        m_counts.assign(256, 0.0);
        break;
    case SampleType::UInt16:
        m_counts.assign(65536, 0.0);
        break;
    case SampleType::Int16:
        m_origin = -32768;
        m_counts.assign(65536, 0.0);
        break;
    case SampleType::UInt32:
    case SampleType::Int32:
    case SampleType::Float32:
        m_exact = false;
        m_origin = plane.minimum();
        // This reads the plane's minimum and maximum, so computeRange must have run first.
        // Otherwise both are 0 and the width falls back to 1. For example, a range of 0 to 8192
        // gives bins 2 wide.
        m_width = (plane.maximum() - plane.minimum()) / kBinnedHistogramBins;
        // A plane of one value gives a width of 0, and an infinite width is also possible. Both
        // fall back to 1.
        if (!(m_width > 0) || !std::isfinite(m_width)) m_width = 1;
        m_counts.assign(kBinnedHistogramBins, 0.0);
        break;
    }
}

size_t NativeHistogram::binOf(double v) const {
    // For example, with origin 0 and width 0.5, the value 1.3 gives floor(2.6), which is bin 2.
    // The maximum itself lands at index 4096 and is clamped into the last bin.
    const double b = std::floor((v - m_origin) / m_width);
    // A negative, zero or NaN quotient maps to bin 0.
    if (!(b > 0)) return 0; // also -inf
    if (b >= static_cast<double>(m_counts.size())) return m_counts.size() - 1;
    return static_cast<size_t>(b);
}

double NativeHistogram::total() const {
    double t = 0;
    for (double c : m_counts) t += c;
    return t;
}

void NativeHistogram::addRow(const NativePlane& plane, int y, int x0, int x1) {
    withSampleType(plane.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* r = plane.row<T>(y);
        // Binned layouts go through binOf. For 8- and 16-bit types the value is the index
        // directly: for Int16, -5 plus 32768 gives 32763.
        if constexpr (std::is_floating_point_v<T> || sizeof(T) == 4) {
            for (int x = x0; x < x1; ++x) {
                const double v = static_cast<double>(r[x]);
                if (!std::isnan(v)) m_counts[binOf(v)] += 1.0;
            }
        } else {
            const auto offset = static_cast<int32_t>(-m_origin);
            for (int x = x0; x < x1; ++x) m_counts[static_cast<size_t>(static_cast<int32_t>(r[x]) + offset)] += 1.0;
        }
        return 0;
    });
}

void NativeHistogram::addPlane(const NativePlane& plane) {
    for (int y = 0; y < plane.height(); ++y) addRow(plane, y, 0, plane.width());
}

double NativeHistogram::percentile(double fraction) const {
    const double n = total();
    // With no samples counted (for example, all NaN), the origin is returned.
    if (n <= 0) return m_origin;
    const double target = fraction * n;
    double seen = 0;
    for (size_t i = 0; i < m_counts.size(); ++i) {
        seen += m_counts[i];
        // The result is the first bin whose running count passes the target, and binned bins
        // answer with their midpoint. For fraction 1 the count can only reach n, never pass it, so
        // the second test stops there.
        if (seen > target || (seen >= target && seen == n)) return valueOf(i) + (m_exact ? 0.0 : m_width / 2);
    }
    // This is reached only when no bin meets the test, for example with a fraction above 1.
    return valueOf(m_counts.size() - 1);
}

DisplayRange defaultDisplayRange(const NativePlane& plane) {
    NativeHistogram h(plane);
    // Counted in bands of rows on the decoders' threads and added up: the counts are whole numbers, so the
    // sum is exact whatever the bands.
    const unsigned bands = bandsFor(plane.width(), plane.height());
    if (bands <= 1) {
        h.addPlane(plane);
    } else {
        // Each part copies h's layout with zero counts, so bands can count into their own parts
        // and be summed in any order.
        std::vector<NativeHistogram> parts(bands, h);
        forBands(plane.height(), bands, [&](int y0, int y1, unsigned band) {
            for (int y = y0; y < y1; ++y) parts[band].addRow(plane, y, 0, plane.width());
        });
        for (const NativeHistogram& part : parts)
            for (size_t i = 0; i < h.counts().size(); ++i) h.counts()[i] += part.counts()[i];
    }
    // These give the 0.1 and 99.9 percentiles. For 1000 samples the low end is the first value
    // with more than one sample below or at it.
    DisplayRange r{h.percentile(0.001), h.percentile(0.999)};
    if (!h.exact()) {
        // Binned midpoints can lie up to half a bin outside the data, so the range is clamped to
        // the plane's extremes.
        r.low = std::max(r.low, plane.minimum());
        r.high = std::min(r.high, plane.maximum());
    }
    if (!(r.high > r.low)) {
        // One value: show it mid-grey.
        r.low -= 1;
        r.high += 1;
    }
    return r;
}

BitmapPtr displayPicture(const NativePlane& plane, const DisplayRange& range, Status* status) {
    BitmapPtr bmp = createGrey8(plane.width(), plane.height(), status);
    if (!bmp) return nullptr;
    // When the range is empty or reversed, the scale is 0, so every finite sample maps to 0.
    const double scale = range.high > range.low ? 255.0 / (range.high - range.low) : 0.0;
    const auto level = [&](double sample) -> uint8_t {
        const double v = (sample - range.low) * scale;
        // NaN shows black.
        return v >= 255.0 ? 255 : (v > 0.0 ? static_cast<uint8_t>(v + 0.5) : 0);
    };
    const unsigned bands = bandsFor(plane.width(), plane.height());
    withSampleType(plane.type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
            // Without fast decoding, each pixel is mapped directly on the calling thread.
            if (!fastDecoding()) {
                for (int y = 0; y < plane.height(); ++y) {
                    const T* src = plane.row<T>(y);
                    uint8_t* dst = bmp->row(y);
                    for (int x = 0; x < plane.width(); ++x) dst[x] = level(static_cast<double>(src[x]));
                }
                return 0;
            }
            // Every value of the type looked up once: the same levels as computing them pixel by pixel.
            constexpr int64_t lowest = std::numeric_limits<T>::min(), values = int64_t{1} << (8 * sizeof(T));
            std::vector<uint8_t> table(static_cast<size_t>(values));
            for (int64_t i = 0; i < values; ++i) table[static_cast<size_t>(i)] = level(static_cast<double>(lowest + i));
            forBands(plane.height(), bands, [&](int y0, int y1, unsigned) {
                for (int y = y0; y < y1; ++y) {
                    const T* src = plane.row<T>(y);
                    uint8_t* dst = bmp->row(y);
                    for (int x = 0; x < plane.width(); ++x)
                        dst[x] = table[static_cast<size_t>(static_cast<int64_t>(src[x]) - lowest)];
                }
            });
        } else {
            // 32-bit integer and float samples have too many possible values for a table, so they
            // are mapped per pixel, band by band.
            forBands(plane.height(), bands, [&](int y0, int y1, unsigned) {
                for (int y = y0; y < y1; ++y) {
                    const T* src = plane.row<T>(y);
                    uint8_t* dst = bmp->row(y);
                    for (int x = 0; x < plane.width(); ++x) dst[x] = level(static_cast<double>(src[x]));
                }
            });
        }
        return 0;
    });
    return bmp;
}

} // namespace quadrel
