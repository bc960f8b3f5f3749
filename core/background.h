// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/bitmap.h"
#include "platform/native_plane.h"
#include "platform/status.h"

#include <cstdint>
#include <vector>

namespace quadrel {

// The smallest (or largest) of every window of `window` samples of `line`, centred on each sample (window odd);
// beyond the ends the window is cut short. Three comparisons per sample whatever the window (van Herk,
// Gil-Werman: running extremes of blocks from the left and from the right). `out` may be `line`.
void windowExtreme(const double* line, double* out, size_t count, size_t window, bool maximum,
                   std::vector<double>& scratch);

// Background subtraction by the morphological top-hat of a square of side 2 * radius + 1: the background is
// the opening (bright objects: the largest of the smallest samples of the square) or the closing (dark objects),
// so a structure narrower than the square is taken out of it. Bright objects keep what rises above the
// background (sample - opening, from 0: the white top-hat); dark objects what sinks below it, lifted to the
// brightest background (sample - closing + its largest value). Samples keep their type; a NaN sample stays
// NaN and counts as absent for its neighbours.
NativePlanePtr subtractBackgroundPlane(const NativePlane& plane, int radius, bool brightObjects);

// The same on a picture: an 8-bit grey picture stays one; any other picture is corrected channel by channel
// into a 32-bit colour picture. Null when the format is not handled (status InvalidParameter) or memory runs
// out.
BitmapPtr subtractBackground(const Bitmap& picture, int radius, bool brightObjects, Status* status = nullptr);

// The local threshold rules: the level of every pixel comes from the mean m and standard deviation s of the
// samples of the square window around it (side `window`, odd; the picture mirrored beyond its edge, the edge
// sample not repeated). Niblack: m - k s. Sauvola: m (1 + k (s / R - 1)), R the dynamic range, half the sample
// range (of 0 to 255 for a picture, of the plane's smallest to largest sample for a plane). Both were made for
// dark objects (ink on a page), which are the samples below their level; bright objects are found the same way
// on the picture turned over within that range (lowest + highest - sample).
enum class LocalThreshold : int32_t { None = 0, Niblack = 1, Sauvola = 2 };

struct LocalThresholdSettings {
    LocalThreshold rule = LocalThreshold::Sauvola;
    int window = 31;
    double k = 0.2;
    bool brightObjects = true; // objects above their level (else below it)
    double range = 0.0;        // Sauvola's R; 0: half of the picture's sample range
};

// A 32-bit mask of the picture's size: 0xFFFFFFFF on the objects' pixels, 0 elsewhere (NaN samples never).
// The window sums are kept per column and moved one row at a time, so the time does not depend on the window.
// Null when the settings do not fit (window even or < 3, k not finite) or memory runs out.
BitmapPtr localThresholdPlane(const NativePlane& plane, const LocalThresholdSettings& settings,
                              Status* status = nullptr);
// The same on the grey levels of a picture.
BitmapPtr localThresholdPicture(const Bitmap& picture, const LocalThresholdSettings& settings,
                                Status* status = nullptr);

} // namespace quadrel
