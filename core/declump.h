// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/bitmap.h"
#include "platform/native_plane.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quadrel {

// What the watershed floods: the distance of every pixel to the outside of its cell (the shape), the
// picture's samples turned so that the middles of the cells are the peaks (the intensity), or both: the
// distance to the outside of the cell with its holes filled, smoothed over a pixel, times the rise of the
// smoothed samples above the cell's lowest (smoothed over 0.3 of the cell's largest distance, from half a pixel
// up to 8), so that two round parts meeting at a waist or along a dimmer seam come apart while the small bumps
// of the edge and the texture of one nucleus do not. Without a picture, both is the smoothed distance alone.
enum class DeclumpBy : int32_t { Shape = 0, Intensity = 1, Both = 2 };

// Two pixels: the Euclidean distance map of a digitised disc has ridges and bumps of about one pixel, and two
// discs overlapping by 40 % of a radius of 5 pixels still leave a saddle of 2 pixels below each centre.
constexpr double kDefaultDeclumpDepth = 2.0;

// How the markers of a cell are found: from its peaks, handing cells where those searches grow long to a
// union-find of its level sets (Auto), or always one way. The markers are the same; the tests compare.
enum class DeclumpMarkers : int32_t { Auto = 0, FromPeaks = 1, FromLevelSets = 2 };

// Both: a peak seeds a cell of its own when it rises 4 % of its height above the saddle towards a higher peak
// (measured on the nuclei of the segmentation benchmark, bench/segmentation.py).
constexpr double kDefaultRelativeDepth = 0.04;

struct DeclumpSettings {
    // How far a peak must rise above the saddle towards a higher peak to seed a cell of its own: pixels of
    // distance for the shape, sample units (grey levels of an 8-bit picture) for the intensity.
    double depth = kDefaultDeclumpDepth;
    // When 0 or more, the depth is instead this part (0 to 1) of the peak's own height: its distance for the
    // shape, its rise above the cell's lowest sample for the intensity, its value for both. Negative: the
    // absolute depth above, or kDefaultRelativeDepth for both, which takes a relative depth only.
    double relativeDepth = -1.0;
    DeclumpBy by = DeclumpBy::Shape;
    // For the intensity: the cells are brighter than their surroundings (else darker, the inverted
    // intensity is flooded).
    bool brightObjects = false;
    // At most this many threads of the analysis pool split cells side by side; 0 lets the pool decide
    // (QUADREL_THREADS or the cores). The result never depends on it.
    unsigned workers = 0;
    DeclumpMarkers markers = DeclumpMarkers::Auto;
    friend bool operator==(const DeclumpSettings&, const DeclumpSettings&) = default;
};

enum class DeclumpStatus {
    Ok,
    NotALabelImage, // the label image must hold 32-bit labels
    SizeMismatch,   // the intensity source differs in size from the label image
    NoIntensity,    // declumping by intensity without a picture
    BadDepth,       // the depth is negative or not a number, or the relative depth above 1
    TooManyLabels,  // the new cells cannot all be numbered
    OutOfMemory,
};

const char* declumpStatusText(DeclumpStatus s);

struct DeclumpResult {
    DeclumpStatus status = DeclumpStatus::Ok;
    BitmapPtr labels;      // the new label image; null on failure
    size_t splitCells = 0; // cells that came apart
    size_t newCells = 0;   // the cells they became
};

// Splits touching cells of a label image with a marker-controlled watershed, cell by cell. Markers are the
// regional maxima left after suppressing every peak less than `depth` high (the h-maxima transform); a cell
// with one marker keeps its pixels and its label. A cell with several is flooded from them and cut by lines
// one pixel wide, so that no pixel of one part touches a pixel of another, not even diagonally; the parts get
// new labels in the order of their first pixel, counting from 0xFF000001 past every label that stays, as the
// relabelling of "Split Cell" numbers them. The intensity comes from `plane` when there is one, else from the
// grey level of `source`. The outermost ring of the result is background.
DeclumpResult declumpLabels(const Bitmap& labels, const DeclumpSettings& settings, const Bitmap* source = nullptr,
                            const NativePlane* plane = nullptr);

// The exact squared Euclidean distance from every pixel of a width x height mask (non-zero inside) to the
// nearest pixel outside it, in linear time (lower envelopes of parabolas, row by row after column by column).
// Pixels beyond the grid count as outside; outside pixels get 0.
std::vector<int64_t> squaredDistanceTransform(const std::vector<uint8_t>& mask, int width, int height);

} // namespace quadrel
