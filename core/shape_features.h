// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/features.h"

#include <cstdint>
#include <vector>

namespace quadrel {

// A run of a cell's pixels: row y, columns x0 to x1 - 1.
struct PixelRun {
    uint32_t y = 0, x0 = 0, x1 = 0;
};

// Sorts the runs by row and column and joins runs of a row that overlap or touch, so that every row holds
// separate runs in order.
void normaliseRuns(std::vector<PixelRun>& runs);

// A point with whole coordinates: a corner of a pixel square. Pixel (x, y) covers x to x + 1 and y to y + 1.
struct CornerPoint {
    int64_t x = 0, y = 0;
    friend bool operator==(const CornerPoint&, const CornerPoint&) = default;
};

// The convex hull of the pixel squares of normalised runs, counter-clockwise as the coordinates run (x
// right, y down), without collinear vertices.
std::vector<CornerPoint> cornerHull(const std::vector<PixelRun>& runs);
// The convex hull of the centres of the pixels of normalised runs, in the same form.
std::vector<CornerPoint> centreHull(const std::vector<PixelRun>& runs);
// The convex hull of points, counter-clockwise as the coordinates run, without collinear vertices.
std::vector<CornerPoint> convexHull(std::vector<CornerPoint> points);

// Fills the shape part of `out` (hull, calipers, Crofton perimeter, pieces and Euler number) from
// normalised runs.
void shapeValues(const std::vector<PixelRun>& runs, TCellPixelValues& out);

// Fills the intensity part of `out` from a cell's samples, in any order. Grey levels are counted in a
// histogram; other samples are reordered in place to find the median, and NaN samples are left out.
void intensityValues(const std::vector<uint8_t>& grey, TCellPixelValues& out);
void intensityValues(std::vector<float>& samples, TCellPixelValues& out);
void intensityValues(std::vector<double>& samples, TCellPixelValues& out);
void intensityValues(std::vector<uint16_t>& samples, TCellPixelValues& out);

} // namespace quadrel
