// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/cells.h"
#include "core/cleaning.h"
#include "core/features.h"
#include "core/shape_features.h"
#include "platform/bitmap.h"
#include "platform/native_plane.h"

#include <cstdint>
#include <set>
#include <vector>

namespace quadrel {

// Gathers the sums of one cell from its pixels. The pixel pass feeds it runs of a row; tests feed it
// coordinates directly, which lets them place a cell anywhere in a 65 535 x 65 535 image without
// building one. Coordinates are those of the image, counted from 0 at its top-left corner.
class CellAccumulator {
public:
    // A run of `count` pixels of row y starting at column x0, with their source pixels as 0xAARRGGBB.
    void addRun(uint32_t y, uint32_t x0, uint32_t count, const uint32_t* source);
    void addPixel(uint32_t x, uint32_t y, uint32_t argb) { addRun(y, x, 1, &argb); }
    // The samples of the same run in the native plane; called beside addRun when there is one.
    void addNativeRun(uint32_t y, uint32_t x0, uint32_t count, const NativePlane& plane);
    // Says before the first run that native runs follow, so that no grey copy is kept.
    void setNative() { m_native = true; }
    // Says before the first run that finish() reads the cell's samples back from these images through
    // its runs, so that none are copied while the pass runs (both must outlive finish()).
    void readSamplesFrom(const Bitmap* source, const NativePlane* plane) {
        m_source = source;
        m_plane = plane;
    }
    // Adds the runs of a later band of rows: the result is that of feeding them all to one accumulator.
    void merge(CellAccumulator&& later);

    uint64_t pixelCount() const { return static_cast<uint64_t>(m_s.n); }

    // The finished record: the stored fields (64-bit sums as their low 64 bits, 32-bit sums as their low
    // 32 bits) and the exact values, with the pixel values of the features beyond the 62. Sorts what it kept
    // of the pixels, so it is called once.
    TCellBaseFeature finish(uint32_t label, int32_t imageWidth, int32_t imageHeight);

private:
    PowerSums m_s;
    bool m_native = false;
    __int128_t m_nativeSum = 0, m_nativeSumX = 0, m_nativeSumY = 0; // integer samples
    // Float samples: the sums of each run, added up in row order at the end, so that bands of rows
    // measured apart give the sums of one pass bit for bit.
    struct FloatRun {
        double s, sx, sy;
    };
    std::vector<FloatRun> m_floatRuns;
    const Bitmap* m_source = nullptr;
    const NativePlane* m_plane = nullptr;
    uint64_t m_density = 0, m_red = 0, m_green = 0, m_blue = 0;
    uint64_t m_sumXL = 0, m_sumYL = 0;
    uint32_t m_xMin = 0xFFFFFFFFu, m_yMin = 0xFFFFFFFFu, m_xMax = 0, m_yMax = 0;
    // The pixels themselves, for the hull, the topology and the intensity distribution: the runs, and
    // unless the samples are read back from the images, the grey levels or the samples of a native plane
    // (single precision holds every type but 32-bit integers).
    std::vector<PixelRun> m_runs;
    std::vector<uint8_t> m_grey;
    std::vector<float> m_nativeFloat;
    std::vector<uint16_t> m_native16;
    std::vector<double> m_nativeDouble;
};

// The grey level the features use: the mean of the largest and the smallest colour byte, rounded down.
inline uint32_t greyLevel(uint32_t argb) {
    const uint32_t r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    const uint32_t hi = r > g ? (r > b ? r : b) : (g > b ? g : b);
    const uint32_t lo = r < g ? (r < b ? r : b) : (g < b ? g : b);
    return (hi + lo) >> 1;
}

enum class MeasureStatus {
    Ok,
    LabelImageNotArgb32, // the label image must hold 32-bit label values
    SourceFormat,        // the source image has a pixel format that cannot be read as colour
    SizeMismatch,        // label image and source image differ in size
    OutOfMemory,
};

const char* measureStatusText(MeasureStatus s);

// One pass over the interior of the label image (rows and columns 1 to size - 2) and the source image:
// a record for every label found, in increasing label order.
struct MeasureResult {
    MeasureStatus status = MeasureStatus::Ok;
    std::vector<TCellBaseFeature> records;
};
// With a plane (of the source's size) the intensity features come from its samples.
MeasureResult measureLabels(const Bitmap& labelImage, const Bitmap& source, const NativePlane* plane = nullptr);

// Everything the recomputation of the measurements produces.
struct MeasurementResult {
    MeasureStatus status = MeasureStatus::Ok;
    std::vector<TCellBaseFeature> records; // the kept cells, in increasing label order, with outline data
    std::set<uint32_t> removed;            // labels of removed cells, and 0
    TSetOfCellBounds bounds;               // outline chains of the kept cells, in increasing label order
};

// Measures all cells, removes the border cells (when asked) and the cells below the minimum size, and
// traces the outlines of the kept cells (their perimeter and Feret data come from their own pixels). On
// failure the status says why and nothing else is filled.
MeasurementResult measureCells(const Bitmap& labelImage, const Bitmap& source, const CleaningSettings& settings,
                               const NativePlane* plane = nullptr);

// The record of a label in records sorted by label, or null.
const TCellBaseFeature* findRecord(const std::vector<TCellBaseFeature>& records, uint32_t label);

} // namespace quadrel
