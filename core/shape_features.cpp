// SPDX-License-Identifier: BSD-3-Clause
#include "core/shape_features.h"

#include "core/boundary.h"
#include "core/union_find.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

namespace quadrel {

namespace {

using i128 = __int128_t;

i128 cross(const CornerPoint& o, const CornerPoint& a, const CornerPoint& b) {
    return static_cast<i128>(a.x - o.x) * (b.y - o.y) - static_cast<i128>(a.y - o.y) * (b.x - o.x);
}

// The direction of a vector as an undirected line, in degrees counter-clockwise from the x axis as the
// picture is seen (y grows downward), in [0, 180).
double lineAngle(int64_t dx, int64_t dy) {
    double a = std::atan2(-static_cast<double>(dy), static_cast<double>(dx)) * 180.0 / std::numbers::pi;
    if (a < 0.0) a += 180.0;
    if (a >= 180.0) a -= 180.0;
    return a;
}

// Pixels of two sorted run lists of consecutive rows that lie one above the other after shifting the upper
// row by `shift` columns.
uint64_t overlap(const PixelRun* a, size_t na, const PixelRun* b, size_t nb, int64_t shift) {
    uint64_t total = 0;
    size_t i = 0, j = 0;
    while (i < na && j < nb) {
        const int64_t a0 = static_cast<int64_t>(a[i].x0) + shift, a1 = static_cast<int64_t>(a[i].x1) + shift;
        const int64_t b0 = b[j].x0, b1 = b[j].x1;
        const int64_t lo = std::max(a0, b0), hi = std::min(a1, b1);
        if (hi > lo) total += static_cast<uint64_t>(hi - lo);
        if (a1 < b1)
            ++i;
        else
            ++j;
    }
    return total;
}

} // namespace

void normaliseRuns(std::vector<PixelRun>& runs) {
    const auto before = [](const PixelRun& a, const PixelRun& b) { return a.y != b.y ? a.y < b.y : a.x0 < b.x0; };
    if (!std::is_sorted(runs.begin(), runs.end(), before)) std::sort(runs.begin(), runs.end(), before);
    size_t k = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].x1 <= runs[i].x0) continue;
        if (k > 0 && runs[k - 1].y == runs[i].y && runs[i].x0 <= runs[k - 1].x1)
            runs[k - 1].x1 = std::max(runs[k - 1].x1, runs[i].x1);
        else
            runs[k++] = runs[i];
    }
    runs.resize(k);
}

std::vector<CornerPoint> convexHull(std::vector<CornerPoint> pts) {
    std::sort(pts.begin(), pts.end(),
              [](const CornerPoint& a, const CornerPoint& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    if (pts.size() < 3) return pts;
    // Monotone chain. With y downward, a positive cross product turns clockwise on screen, counter-clockwise
    // in the coordinates.
    std::vector<CornerPoint> h(2 * pts.size());
    size_t k = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        while (k >= 2 && cross(h[k - 2], h[k - 1], pts[i]) <= 0)
            --k;
        h[k++] = pts[i];
    }
    for (size_t i = pts.size() - 1, t = k + 1; i-- > 0;) {
        while (k >= t && cross(h[k - 2], h[k - 1], pts[i]) <= 0)
            --k;
        h[k++] = pts[i];
    }
    h.resize(k - 1);
    return h;
}

std::vector<CornerPoint> cornerHull(const std::vector<PixelRun>& runs) {
    // Only the outer corners of the first and last run of each row can be hull vertices.
    std::vector<CornerPoint> pts;
    for (size_t i = 0; i < runs.size();) {
        size_t e = i;
        while (e + 1 < runs.size() && runs[e + 1].y == runs[i].y)
            ++e;
        const int64_t y = runs[i].y, left = runs[i].x0, right = runs[e].x1;
        pts.push_back({left, y});
        pts.push_back({left, y + 1});
        pts.push_back({right, y});
        pts.push_back({right, y + 1});
        i = e + 1;
    }
    return convexHull(std::move(pts));
}

std::vector<CornerPoint> centreHull(const std::vector<PixelRun>& runs) {
    std::vector<CornerPoint> pts;
    for (size_t i = 0; i < runs.size();) {
        size_t e = i;
        while (e + 1 < runs.size() && runs[e + 1].y == runs[i].y)
            ++e;
        pts.push_back({static_cast<int64_t>(runs[i].x0), static_cast<int64_t>(runs[i].y)});
        pts.push_back({static_cast<int64_t>(runs[e].x1) - 1, static_cast<int64_t>(runs[i].y)});
        i = e + 1;
    }
    return convexHull(std::move(pts));
}

void shapeValues(const std::vector<PixelRun>& runs, TCellPixelValues& out) {
    if (runs.empty()) return;

    // Crofton: the transitions between the cell and the rest along rows, columns and both diagonals; each
    // pixel pair inside the cell removes two of the 2 A transitions a direction would have.
    uint64_t area = 0;
    for (const PixelRun& r : runs)
        area += r.x1 - r.x0;
    uint64_t vertical = 0, diagonalRight = 0, diagonalLeft = 0, adjacent = 0;
    std::vector<size_t> rowStart; // the first run of each row, and runs.size() at the end
    for (size_t i = 0; i < runs.size(); ++i)
        if (i == 0 || runs[i].y != runs[i - 1].y) rowStart.push_back(i);
    rowStart.push_back(runs.size());

    Equivalences pieces; // runs are numbered from 1
    for (size_t i = 0; i < runs.size(); ++i)
        pieces.add();
    for (size_t r = 0; r + 2 < rowStart.size(); ++r) {
        const size_t a = rowStart[r], b = rowStart[r + 1], c = rowStart[r + 2];
        if (runs[b].y != runs[a].y + 1) continue;
        vertical += overlap(&runs[a], b - a, &runs[b], c - b, 0);
        diagonalRight += overlap(&runs[a], b - a, &runs[b], c - b, 1);
        diagonalLeft += overlap(&runs[a], b - a, &runs[b], c - b, -1);
        // 8-adjacent runs of the two rows: the lower run starts at most one column past the upper's end.
        size_t j0 = b;
        for (size_t i = a; i < b; ++i) {
            while (j0 < c && runs[j0].x1 < runs[i].x0)
                ++j0;
            for (size_t j = j0; j < c && runs[j].x0 <= runs[i].x1; ++j) {
                ++adjacent;
                pieces.unite(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(j + 1));
            }
        }
    }
    const double n0 = 2.0 * static_cast<double>(runs.size());
    const double n90 = 2.0 * static_cast<double>(area - vertical);
    const double n45 = 2.0 * static_cast<double>(area - diagonalRight);
    const double n135 = 2.0 * static_cast<double>(area - diagonalLeft);
    out.perimeterCrofton = std::numbers::pi / 8.0 * (n0 + n90 + (n45 + n135) / std::numbers::sqrt2);
    auto boundaries = std::make_shared<CellBoundaries>(cellBoundaries(runs));
    out.perimeter = boundaryPerimeter(*boundaries, area);
    boundaries->rowTransitions = n0;
    boundaries->columnTransitions = n90;
    boundaries->diagonalTransitions = n45;
    boundaries->antiDiagonalTransitions = n135;
    boundaries->centreHull = centreHull(runs);

    // The union of the runs has the topology of the graph of runs and their adjacencies.
    int64_t components = 0;
    for (size_t i = 0; i < runs.size(); ++i)
        if (pieces.find(static_cast<uint32_t>(i + 1)) == i + 1) ++components;
    out.components = components;
    out.eulerNumber = static_cast<int64_t>(runs.size()) - static_cast<int64_t>(adjacent);

    boundaries->cornerHull = cornerHull(runs);
    out.boundaries = boundaries;
    const std::vector<CornerPoint>& h = boundaries->cornerHull;
    const size_t m = h.size();
    i128 twiceArea = 0;
    double perimeter = 0;
    for (size_t i = 0; i < m; ++i) {
        const CornerPoint& p = h[i];
        const CornerPoint& q = h[(i + 1) % m];
        twiceArea += static_cast<i128>(p.x) * q.y - static_cast<i128>(q.x) * p.y;
        perimeter += std::hypot(static_cast<double>(q.x - p.x), static_cast<double>(q.y - p.y));
    }
    out.convexArea = std::abs(static_cast<double>(twiceArea)) / 2.0;
    out.convexPerimeter = perimeter;

    // Rotating calipers. For every edge the vertex farthest from its line gives the width across that edge
    // (the narrowest width lies across an edge) and, with the edge's ends, the antipodal pairs among which
    // the diameter is. Widths and distances compare exactly in integers; ties go to the smaller angle.
    auto edgeHeight = [&](size_t i, size_t j) { return cross(h[i], h[(i + 1) % m], h[j]); };
    auto edgeLength2 = [&](size_t i) {
        const int64_t dx = h[(i + 1) % m].x - h[i].x, dy = h[(i + 1) % m].y - h[i].y;
        return static_cast<i128>(dx) * dx + static_cast<i128>(dy) * dy;
    };
    i128 bestH = -1, bestL = 1, bestD = -1;
    double minAngle = 0, maxAngle = 0;
    auto considerPair = [&](size_t a, size_t b) {
        const int64_t dx = h[b].x - h[a].x, dy = h[b].y - h[a].y;
        const i128 d = static_cast<i128>(dx) * dx + static_cast<i128>(dy) * dy;
        const double angle = lineAngle(dx, dy);
        if (d > bestD || (d == bestD && angle < maxAngle)) {
            bestD = d;
            maxAngle = angle;
        }
    };
    size_t j = 1;
    for (size_t i = 0; i < m; ++i) {
        const size_t ni = (i + 1) % m;
        if (j == i) j = ni;
        while (edgeHeight(i, (j + 1) % m) > edgeHeight(i, j))
            j = (j + 1) % m;
        const i128 hgt = edgeHeight(i, j), len = edgeLength2(i);
        // height / sqrt(len) against bestH / sqrt(bestL): squares cross-multiplied.
        const int64_t ex = h[ni].x - h[i].x, ey = h[ni].y - h[i].y;
        const double angle = lineAngle(-ey, ex);
        const i128 lhs = hgt * hgt * bestL, rhs = bestH * bestH * len;
        if (bestH < 0 || lhs < rhs || (lhs == rhs && angle < minAngle)) {
            bestH = hgt;
            bestL = len;
            minAngle = angle;
        }
        considerPair(i, j);
        considerPair(ni, j);
        if (edgeHeight(i, (j + 1) % m) == hgt) {
            considerPair(i, (j + 1) % m);
            considerPair(ni, (j + 1) % m);
        }
    }
    out.caliperMin = static_cast<double>(bestH) / std::sqrt(static_cast<double>(bestL));
    out.caliperMinAngle = minAngle;
    out.caliperMax = std::sqrt(static_cast<double>(bestD));
    out.caliperMaxAngle = maxAngle;
}

void intensityValues(const std::vector<uint8_t>& grey, TCellPixelValues& out) {
    std::array<uint64_t, 256> count{};
    for (uint8_t v : grey)
        ++count[v];
    const uint64_t n = grey.size();
    out.samples = n;
    if (n == 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        out.minIntensity = out.maxIntensity = out.meanIntensity = out.medianIntensity = out.stdIntensity = nan;
        return;
    }
    uint64_t sum = 0;
    int lo = 256, hi = -1;
    for (int v = 0; v < 256; ++v) {
        if (count[static_cast<size_t>(v)] == 0) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += count[static_cast<size_t>(v)] * static_cast<uint64_t>(v);
    }
    out.minIntensity = lo;
    out.maxIntensity = hi;
    const double mean = static_cast<double>(sum) / static_cast<double>(n);
    out.meanIntensity = mean;
    double m2 = 0;
    for (int v = lo; v <= hi; ++v) {
        const double d = v - mean;
        m2 += static_cast<double>(count[static_cast<size_t>(v)]) * d * d;
    }
    out.stdIntensity = std::sqrt(m2 / static_cast<double>(n));
    // The middle sample, or the mean of the two middle ones.
    auto nth = [&](uint64_t k) {
        uint64_t seen = 0;
        for (int v = lo; v <= hi; ++v) {
            seen += count[static_cast<size_t>(v)];
            if (seen > k) return static_cast<double>(v);
        }
        return static_cast<double>(hi);
    };
    out.medianIntensity = n % 2 ? nth(n / 2) : (nth(n / 2 - 1) + nth(n / 2)) / 2.0;
}

namespace {

template <typename T> void intensityOf(std::vector<T>& s, TCellPixelValues& out) {
    if constexpr (std::is_floating_point_v<T>)
        s.erase(std::remove_if(s.begin(), s.end(), [](T v) { return std::isnan(v); }), s.end());
    const size_t n = s.size();
    out.samples = n;
    if (n == 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        out.minIntensity = out.maxIntensity = out.meanIntensity = out.medianIntensity = out.stdIntensity = nan;
        return;
    }
    double sum = 0;
    double lo = s[0], hi = s[0];
    for (T v : s) {
        sum += static_cast<double>(v);
        lo = std::min(lo, static_cast<double>(v));
        hi = std::max(hi, static_cast<double>(v));
    }
    const double mean = sum / static_cast<double>(n);
    double m2 = 0;
    for (T v : s) {
        const double d = static_cast<double>(v) - mean;
        m2 += d * d;
    }
    out.minIntensity = lo;
    out.maxIntensity = hi;
    out.meanIntensity = mean;
    out.stdIntensity = std::sqrt(m2 / static_cast<double>(n));
    auto mid = s.begin() + static_cast<ptrdiff_t>(n / 2);
    std::nth_element(s.begin(), mid, s.end());
    const double upper = static_cast<double>(*mid);
    if (n % 2) {
        out.medianIntensity = upper;
    } else {
        const double lower = static_cast<double>(*std::max_element(s.begin(), mid));
        out.medianIntensity = (lower + upper) / 2.0;
    }
}

} // namespace

void intensityValues(std::vector<float>& samples, TCellPixelValues& out) {
    intensityOf(samples, out);
}

void intensityValues(std::vector<double>& samples, TCellPixelValues& out) {
    intensityOf(samples, out);
}

void intensityValues(std::vector<uint16_t>& samples, TCellPixelValues& out) {
    intensityOf(samples, out);
}

} // namespace quadrel
