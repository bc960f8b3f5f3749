// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/cells.h"
#include "core/features.h"
#include "core/shape_features.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quadrel {

struct OutlinePoint {
    int32_t x = 0;
    int32_t y = 0;
    friend bool operator==(const OutlinePoint&, const OutlinePoint&) = default;
};

// The outline points of a cell in outline order: for every chain its start point, then the point after
// each step.
std::vector<OutlinePoint> outlinePoints(const TSetOfChainCode& chains);

// Even steps count 1, odd (diagonal) steps 1.414214; the total is truncated, and 0 becomes 1.
uint32_t chainPerimeter(const TSetOfChainCode& chains);

// Extent of the points across the directions 0, -45, -90 and -135 degrees (at least 1; 1 for no points).
std::array<float, 4> feretWidths(const std::vector<OutlinePoint>& points);

// The farthest pair of points: among all ordered pairs (i, j) with the largest squared distance, the one
// with the smallest i, then the smallest j. `found` is false only for no points; a single point (or
// points all in one place) pairs with itself.
struct FarthestPair {
    bool found = false;
    size_t first = 0;
    size_t second = 0;
    __uint128_t squaredDistance = 0;
};

// O(n log n): the farthest pair lies on the convex hull, where rotating calipers meet every antipodal
// pair; the tie rule is then applied among the pairs at the largest distance.
FarthestPair farthestPair(const std::vector<OutlinePoint>& points);
// The plain search over all ordered pairs, for checking the fast one.
FarthestPair farthestPairQuadratic(const std::vector<OutlinePoint>& points);

// The ends of every run of normalised runs, row by row from the top, each row's from the left: the cell's
// pixels that can be extreme in some direction, in the order the farthest pair's tie rule reads them.
std::vector<OutlinePoint> runEnds(const std::vector<PixelRun>& runs);

// Fills the Feret widths and the farthest pair of a record from its pixels, and the stored perimeter from
// the one measured on its boundaries (rounded, at least 1).
void applyBoundary(TCellBaseFeature& record, const std::vector<PixelRun>& runs);

// The perimeter a record stores: rounded to a whole number, at least 1.
uint32_t storedPerimeter(double perimeter);

// Fills perimeter, Feret widths and the farthest pair of a record from outline chains, as the first
// version measured them.
void applyOutline(TCellBaseFeature& record, const TSetOfChainCode& chains);

// The same for every record (sorted by label) that has cell bounds (one entry per label); records without
// bounds keep their outline fields.
void applyOutlines(std::vector<TCellBaseFeature>& records, const TSetOfCellBounds& bounds);

} // namespace quadrel
