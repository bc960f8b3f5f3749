// SPDX-License-Identifier: BSD-3-Clause
// The distance transform of the declumping, exact in whole numbers.
#include "core/distance_transform.h"

#include "core/declump.h"

#include <algorithm>

namespace quadrel {

namespace {

// Runs this short are faster by looking at every site that can still beat the nearer end or the
// pixel's own column: |x - v| < b, b the smaller of the three distances; its square bounds the answer.
constexpr int kShortRun = 48;

uint32_t shortRunDistances(uint32_t* d, int len, EnvelopeScratch& s) {
    if (s.f.size() < kShortRun) s.f.resize(kShortRun);
    int64_t* f = s.f.data();
    for (int q = 0; q < len; ++q)
        f[q] = static_cast<int64_t>(d[q]) * d[q];
    uint32_t top = 0;
    for (int x = 0; x < len; ++x) {
        const int64_t b = std::min<int64_t>({x + 1, len - x, static_cast<int64_t>(d[x])});
        int64_t best = b * b;
        for (int64_t v = x - b + 1; v < x + b; ++v)
            best = std::min(best, (x - v) * (x - v) + f[v]);
        d[x] = static_cast<uint32_t>(best);
        top = std::max(top, d[x]);
    }
    return top;
}

// The squared distances along one run, from the column counts of its pixels in d[0, len): the lower
// envelope of the parabolas (x - v)^2 + g(v)^2 (Felzenszwalb and Huttenlocher) over the run and the
// outside pixel just beyond either end. A site farther out lies beyond one of those two, which is closer
// and at height 0, so the run alone decides. Returns the largest squared distance written.
uint32_t runEnvelope(uint32_t* d, int len, EnvelopeScratch& s) {
    // A run whose every column count is 1 is a strip one pixel high: the rows above and below are outside.
    bool flat = true;
    for (int q = 0; q < len && flat; ++q)
        flat = d[q] == 1;
    if (flat) return 1;
    if (len <= kShortRun) return shortRunDistances(d, len, s);
    if (s.f.size() < static_cast<size_t>(len) + 3) { // grown only: runs of every length follow each other
        s.f.resize(static_cast<size_t>(len) + 3);
        s.v.resize(static_cast<size_t>(len) + 3);
        s.zNum.resize(static_cast<size_t>(len) + 3);
        s.zDen.resize(static_cast<size_t>(len) + 3);
    }
    int64_t* f = s.f.data() + 1; // f[-1] and f[len] are the outside sites
    int32_t* v = s.v.data();
    int64_t* zn = s.zNum.data();
    int64_t* zd = s.zDen.data();
    for (int q = 0; q < len; ++q)
        f[q] = static_cast<int64_t>(d[q]) * d[q];
    f[-1] = 0;
    f[len] = 0;
    // The intersections are fractions num / den (den > 0) compared by cross-multiplying, exactly in whole
    // numbers. The first parabola holds from minus infinity, the last to plus infinity (den 0).
    int k = 0;
    v[0] = -1;
    zd[1] = 0;
    for (int q = 0; q <= len; ++q) {
        const int64_t hq = f[q] + static_cast<int64_t>(q) * q;
        int64_t num, den;
        for (;;) {
            const int64_t p = v[k];
            num = hq - (f[p] + p * p);
            den = 2 * (q - p);
            // Still covered from the left by the previous parabola: num / den <= zn[k] / zd[k].
            if (k > 0 && num * zd[k] <= zn[k] * den) {
                --k;
                continue;
            }
            break;
        }
        ++k;
        v[k] = q;
        zn[k] = num;
        zd[k] = den;
        zd[k + 1] = 0;
    }
    k = 0;
    uint32_t top = 0;
    for (int q = 0; q < len; ++q) {
        // Move on while the next parabola takes over before q: zn / zd < q.
        while (zd[k + 1] != 0 && zn[k + 1] < static_cast<int64_t>(q) * zd[k + 1])
            ++k;
        const int64_t dq = q - v[k];
        const auto d2 = static_cast<uint32_t>(dq * dq + f[v[k]]);
        d[q] = d2;
        top = std::max(top, d2);
    }
    return top;
}

} // namespace

// The exact squared distance of every pixel of the runs to the nearest pixel outside them, into the
// zeroed grid d of the given width whose (0, 0) is the pixel (x0, y0); the grid has a frame of at least
// one outside pixel around the runs. Column by column the distance is a count (down, then up, over the
// runs alone), then row by row the envelope of each run. Returns the largest squared distance.
uint32_t squaredDistances(const std::vector<Run>& runs, int32_t x0, int32_t y0, size_t width, uint32_t* d,
                          EnvelopeScratch& s) {
    auto at = [&](const Run& r) {
        return d + static_cast<size_t>(r.y - y0) * width + static_cast<size_t>(r.x0 - x0);
    };
    for (const Run& r : runs) {
        uint32_t* o = at(r);
        const uint32_t* up = o - width;
        for (int32_t i = 0; i < r.x1 - r.x0; ++i)
            o[i] = up[i] + 1;
    }
    for (size_t j = runs.size(); j-- > 0;) {
        const Run& r = runs[j];
        uint32_t* o = at(r);
        const uint32_t* down = o + width;
        for (int32_t i = 0; i < r.x1 - r.x0; ++i)
            o[i] = std::min(o[i], down[i] + 1);
    }
    uint32_t top = 0;
    for (const Run& r : runs)
        top = std::max(top, runEnvelope(at(r), r.x1 - r.x0, s));
    return top;
}

std::vector<int64_t> squaredDistanceTransform(const std::vector<uint8_t>& mask, int width, int height) {
    std::vector<int64_t> out;
    if (width <= 0 || height <= 0 || mask.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) return out;
    // The mask in a grid with a frame of outside pixels, as runs.
    const size_t gw = static_cast<size_t>(width) + 2;
    std::vector<uint32_t> grid(gw * (static_cast<size_t>(height) + 2), 0);
    std::vector<Run> runs;
    for (int y = 0; y < height; ++y) {
        const uint8_t* m = mask.data() + static_cast<size_t>(y) * width;
        for (int x = 0; x < width;) {
            if (!m[x]) {
                ++x;
                continue;
            }
            int e = x + 1;
            while (e < width && m[e])
                ++e;
            runs.push_back({y, x, e});
            x = e;
        }
    }
    EnvelopeScratch s;
    squaredDistances(runs, -1, -1, gw, grid.data(), s);
    out.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[static_cast<size_t>(y) * width + x] = grid[static_cast<size_t>(y + 1) * gw + static_cast<size_t>(x) + 1];
    return out;
}

} // namespace quadrel
