// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The exact Euclidean distance transform of the declumping: from every pixel of a cell's runs to the nearest
// pixel outside them, in linear time (lower envelopes of parabolas, row by row after counts column by column).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quadrel {

// A run of pixels of row y, columns x0 to x1 - 1.
struct Run {
    int32_t y, x0, x1; // x1 exclusive
};

// Reused buffers of the row envelopes; one per thread.
struct EnvelopeScratch {
    std::vector<int64_t> f;
    std::vector<int32_t> v;
    std::vector<int64_t> zNum, zDen; // where the parabolas of the envelope take over, as fractions
};

// The exact squared distance of every pixel of the runs to the nearest pixel outside them, into the zeroed grid
// d of the given width whose (0, 0) is the pixel (x0, y0); the grid has a frame of at least one outside pixel
// around the runs. Returns the largest squared distance.
uint32_t squaredDistances(const std::vector<Run>& runs, int32_t x0, int32_t y0, size_t width, uint32_t* d,
                          EnvelopeScratch& s);

} // namespace quadrel
