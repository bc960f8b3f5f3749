// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/bitmap.h"
#include "platform/large_buffer.h"
#include "platform/status.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quadrel {

// Sample types of the pictures microscopes write. One-bit and 8-bit samples are held as UInt8.
enum class SampleType : uint8_t { UInt8, Int8, UInt16, Int16, UInt32, Float32, Int32 };

const char* sampleTypeName(SampleType t); // "uint8", "int16", "float32", ...
int sampleBytes(SampleType t);
bool isFloat(SampleType t);

// One channel of one page at the sample type of the file. The 32-bit picture the views draw is a display
// mapping of it; thresholds, histograms and the intensity features read the plane itself.
class NativePlane {
public:
    // Null when the size is not positive or the memory cannot be had.
    static std::shared_ptr<NativePlane> create(int width, int height, SampleType type, Status* status = nullptr);
    // A plane over samples held elsewhere (an array of the Python package), rows `rowStride` bytes apart,
    // taken without a copy. Nothing writes into a plane once it is filled, so they are only read; `owner`
    // keeps them alive as long as the plane.
    static std::shared_ptr<NativePlane> borrow(const void* samples, int width, int height, SampleType type,
                                               size_t rowStride, std::shared_ptr<const void> owner);
    bool borrowed() const { return m_owner != nullptr; }

    int width() const { return m_width; }
    int height() const { return m_height; }
    SampleType type() const { return m_type; }
    // The bits per sample the file declared (1, 8, 12, 16, 32, ...): informative only.
    int fileBits() const { return m_fileBits; }
    void setFileBits(int bits) { m_fileBits = bits; }

    size_t rowBytes() const { return static_cast<size_t>(m_width) * static_cast<size_t>(sampleBytes(m_type)); }
    uint8_t* rowBytesAt(int y) { return m_rows + static_cast<size_t>(y) * m_stride; }
    const uint8_t* rowBytesAt(int y) const { return m_rows + static_cast<size_t>(y) * m_stride; }
    template <typename T>
    T* row(int y) {
        return reinterpret_cast<T*>(rowBytesAt(y));
    }
    template <typename T>
    const T* row(int y) const {
        return reinterpret_cast<const T*>(rowBytesAt(y));
    }

    // One sample as a double (exact for every type held).
    double value(int x, int y) const;

    // The smallest and largest finite sample; NaN samples are counted apart. Computed once, after the
    // plane is filled.
    void computeRange();
    double minimum() const { return m_min; }
    double maximum() const { return m_max; }
    uint64_t nanCount() const { return m_nanCount; }

    std::shared_ptr<NativePlane> clone() const;

private:
    NativePlane(int width, int height, SampleType type);
    NativePlane(const NativePlane& other);

    int m_width;
    int m_height;
    SampleType m_type;
    int m_fileBits = 0;
    LargeBuffer<uint8_t> m_data;
    // The first row and the distance between rows: in m_data, or in the borrowed samples.
    uint8_t* m_rows = nullptr;
    size_t m_stride = 0;
    std::shared_ptr<const void> m_owner;
    double m_min = 0, m_max = 0;
    uint64_t m_nanCount = 0;
};

using NativePlanePtr = std::shared_ptr<NativePlane>;

// Counts of the samples of a plane. Integer samples of up to 16 bits get one bin per value of the whole
// type range (exact); 32-bit integers and floats get kBinnedHistogramBins bins spread over the data range
// of the plane. NaN samples are never counted.
class NativeHistogram {
public:
    static constexpr int kBinnedHistogramBins = 4096;

    NativeHistogram() = default;
    // A histogram of the layout that suits the plane, all counts zero.
    explicit NativeHistogram(const NativePlane& plane);

    bool exact() const { return m_exact; }
    size_t size() const { return m_counts.size(); }
    double lowerEdge() const { return m_origin; }
    double binWidth() const { return m_width; }

    // The bin of a sample (clamped into the range; never called with NaN).
    size_t binOf(double v) const;
    // The value a bin stands for: the sample value for exact bins, the lower edge otherwise.
    double valueOf(size_t bin) const { return m_origin + static_cast<double>(bin) * m_width; }
    // Whether the first and last bins are the limits of the sample type (saturated pixels), which the
    // automatic threshold leaves out as it does for 8-bit pictures.
    bool endBinsAreTypeLimits() const { return m_exact; }

    std::vector<double>& counts() { return m_counts; }
    const std::vector<double>& counts() const { return m_counts; }
    double total() const;

    // Adds the samples of row y from column x0 to x1 (exclusive).
    void addRow(const NativePlane& plane, int y, int x0, int x1);
    // Adds every sample of the plane.
    void addPlane(const NativePlane& plane);

    // The sample value below which the given fraction (0 to 1) of the counted samples lie.
    double percentile(double fraction) const;

private:
    bool m_exact = true;
    double m_origin = 0;
    double m_width = 1;
    std::vector<double> m_counts;
};

// The display mapping of a plane: `low` shows black, `high` white, linearly between.
struct DisplayRange {
    double low = 0;
    double high = 255;
};

// The default display range: the 0.1 and 99.9 percentiles of the samples (the range users know as auto
// contrast); a plane of one value shows that value mid-grey.
DisplayRange defaultDisplayRange(const NativePlane& plane);

// The 8-bit picture the views draw: the grey table and every sample mapped through the range. Null when
// memory runs out.
BitmapPtr displayPicture(const NativePlane& plane, const DisplayRange& range, Status* status = nullptr);

} // namespace quadrel
