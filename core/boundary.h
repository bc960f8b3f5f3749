// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/shape_features.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quadrel {

// The closed boundaries of one cell, traced on its own pixels (whatever touches it), and the perimeter
// measured on them.
//
// A boundary is the closed 8-connected chain of the centres of the cell's boundary pixels: one around
// every 8-connected piece (outer) and one inside every 4-connected hole. The perimeter is the length of
// these chains cut into digital straight pieces, each counted by the distance between its ends, plus the
// half pixel the centres lie inside the cell's edge: pushing a closed curve half a pixel outward adds the
// perimeter of a disc of diameter one pixel around a piece and takes it away around a hole. No estimate
// falls below the perimeter of the disc of the cell's area, which no shape of that area can undercut.
//
// Measured (tests/core/boundary_test.cpp): digital discs of radius 3 to 200 within 2.5 % of 2 pi r and
// within 0.7 % from radius 7 on; 60 x 20 rectangles rotated every 15 degrees within 1 %, 2 x 30 rods within
// 3.5 % (the rods themselves differ in pixel count with the angle).

// One straight piece of a boundary, as the step between its ends in pixels.
struct BoundaryPiece {
    int32_t dx = 0;
    int32_t dy = 0;
    friend bool operator==(const BoundaryPiece&, const BoundaryPiece&) = default;
};

struct CellBoundaries {
    std::vector<BoundaryPiece> pieces; // the straight pieces of every boundary
    int64_t outer = 0;                 // boundaries around 8-connected pieces of the cell
    int64_t holes = 0;                 // boundaries inside 4-connected holes
    // What the other length features are measured again from when pixels are not square: the convex hulls of
    // the pixel squares and of the pixel centres, and the Crofton transition counts along rows, columns and
    // the two diagonals.
    std::vector<CornerPoint> cornerHull;
    std::vector<CornerPoint> centreHull;
    double rowTransitions = 0, columnTransitions = 0, diagonalTransitions = 0, antiDiagonalTransitions = 0;
};

// One closed boundary: its start (a boundary pixel), its steps (chain directions) and whether it lies
// inside a hole. A lone pixel has a boundary without steps.
struct ClosedChain {
    int64_t x = 0, y = 0;
    bool hole = false;
    std::vector<uint8_t> steps;
};

// The closed boundaries of the cell made of normalised runs, outer ones first (in the order of their
// pieces' first pixels), then those of the holes.
std::vector<ClosedChain> closedChains(const std::vector<PixelRun>& runs);

// Whether the steps form a digital straight segment: at most two directions 45 degrees apart, one of them
// never twice in a row, the runs of the other of two lengths one apart (the runs at both ends may be
// shorter), and the sequence of those runs straight in the same sense.
bool isDigitalStraight(const uint8_t* steps, size_t n);

// A closed chain cut into straight pieces: from its sharpest turn on, each piece as long as it can be.
std::vector<BoundaryPiece> straightPieces(const std::vector<uint8_t>& closedSteps);

CellBoundaries cellBoundaries(const std::vector<PixelRun>& runs);

// The perimeter of a cell of `area` pixels with pixels sx wide and sy high. With non-square pixels the
// pieces are measured in those units and the half-pixel margin is the ellipse inscribed in a pixel.
double boundaryPerimeter(const CellBoundaries& b, uint64_t area, double sx = 1.0, double sy = 1.0);

// Lengths measured in units when a pixel is sx wide and sy high (for square pixels they are the pixel values
// times sx).
double scaledHullPerimeter(const std::vector<CornerPoint>& hull, double sx, double sy);
// The narrowest width and the largest extent of a convex polygon.
std::array<double, 2> scaledCalipers(const std::vector<CornerPoint>& hull, double sx, double sy);
// Widths of pixel centres across 0, 45, 90 and 135 degrees (at least one pixel), and the farthest pair
// measured across the outer edges of its two pixels.
std::array<double, 4> scaledFeretWidths(const std::vector<CornerPoint>& centres, double sx, double sy);
double scaledFeretLength(const std::vector<CornerPoint>& centres, double sx, double sy);
// The Crofton perimeter with lines along rows (sy apart), columns (sx apart) and both pixel diagonals, each
// direction weighted by the angle it stands for.
double scaledCrofton(const CellBoundaries& b, double sx, double sy);

} // namespace quadrel
