// SPDX-License-Identifier: BSD-3-Clause
#include "core/boundary.h"

#include "core/cells.h"
#include "core/union_find.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quadrel {

namespace {

// Whether a pixel belongs to the cell, looked up in its normalised runs.
class RunMask {
public:
    explicit RunMask(const std::vector<PixelRun>& runs) : m_runs(runs) {
        if (runs.empty()) return;
        m_y0 = runs.front().y;
        const size_t rows = runs.back().y - m_y0 + 1;
        m_rowStart.assign(rows + 1, runs.size());
        size_t i = 0;
        for (size_t r = 0; r < rows; ++r) {
            while (i < runs.size() && runs[i].y < m_y0 + r)
                ++i;
            m_rowStart[r] = i;
        }
    }

    bool contains(int64_t x, int64_t y) const {
        if (m_rowStart.empty() || y < static_cast<int64_t>(m_y0)) return false;
        const auto r = static_cast<uint64_t>(y - static_cast<int64_t>(m_y0));
        if (r + 1 >= m_rowStart.size()) return false;
        const auto b = m_runs.begin() + static_cast<ptrdiff_t>(m_rowStart[r]);
        const auto e = m_runs.begin() + static_cast<ptrdiff_t>(m_rowStart[r + 1]);
        auto it = std::upper_bound(b, e, x, [](int64_t v, const PixelRun& run) { return v < run.x0; });
        if (it == b) return false;
        --it;
        return x < static_cast<int64_t>(it->x1);
    }

private:
    const std::vector<PixelRun>& m_runs;
    uint64_t m_y0 = 0;
    std::vector<size_t> m_rowStart; // first run of each row from the top one, and runs.size() at the end
};

// Follows the boundary from a boundary pixel, keeping the background component that the direction
// `search` points into on the same side: at every pixel the neighbours are searched counter-clockwise from
// just past the pixel it came from, and the walk ends when it is about to repeat its first step.
std::vector<uint8_t> follow(const RunMask& mask, int64_t x0, int64_t y0, int search, uint64_t limit) {
    std::vector<uint8_t> steps;
    int64_t x = x0, y = y0;
    int first = -1;
    for (;;) {
        int d = -1;
        for (int k = 0; k < 8; ++k) {
            const int nd = (search + k) & 7;
            if (mask.contains(x + kChainDx[nd], y + kChainDy[nd])) {
                d = nd;
                break;
            }
        }
        if (d < 0) return steps; // a lone pixel
        if (first < 0)
            first = d;
        else if (x == x0 && y == y0 && d == first)
            return steps;
        steps.push_back(static_cast<uint8_t>(d));
        if (steps.size() > limit) return steps; // a closed walk never gets this long
        x += kChainDx[d];
        y += kChainDy[d];
        search = (d + 5) & 7;
    }
}

// Background columns x0 to x1 - 1 of a row, between two runs.
struct Gap {
    int64_t y = 0, x0 = 0, x1 = 0;
    uint32_t node = 0;
};

bool straightCodes(const uint8_t* s, size_t n) {
    if (n <= 2) return n < 2 || s[0] == s[1] || ((s[0] - s[1]) & 7) == 1 || ((s[1] - s[0]) & 7) == 1;
    const uint8_t a = s[0];
    uint8_t b = a;
    for (size_t i = 1; i < n; ++i) {
        if (s[i] == a || s[i] == b) continue;
        if (b != a) return false; // a third direction
        b = s[i];
    }
    if (b == a) return true;
    const int diff = (a - b) & 7;
    if (diff != 1 && diff != 7) return false;
    size_t longestA = 0, longestB = 0;
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && s[j] == s[i])
            ++j;
        size_t& longest = s[i] == a ? longestA : longestB;
        longest = std::max(longest, j - i);
        i = j;
    }
    if (longestA > 1 && longestB > 1) return false;
    if (longestA == 1 && longestB == 1) return true;
    const uint8_t major = longestA > 1 ? a : b;
    std::vector<size_t> lengths; // runs of the major direction
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && s[j] == s[i])
            ++j;
        if (s[i] == major) lengths.push_back(j - i);
        i = j;
    }
    if (lengths.size() <= 2) return true;
    const auto inner = std::minmax_element(lengths.begin() + 1, lengths.end() - 1);
    const size_t lo = *inner.first, hi = *inner.second;
    if (hi - lo > 1) return false;
    if (lengths.front() > lo + 1 || lengths.back() > lo + 1) return false;
    if (lo == hi) return true;
    // The long and short runs alternate as the steps of a straight line do.
    std::vector<uint8_t> symbols;
    symbols.reserve(lengths.size() - 2);
    for (size_t i = 1; i + 1 < lengths.size(); ++i)
        symbols.push_back(lengths[i] == hi ? 1 : 0);
    return straightCodes(symbols.data(), symbols.size());
}

} // namespace

bool isDigitalStraight(const uint8_t* steps, size_t n) {
    return straightCodes(steps, n);
}

std::vector<ClosedChain> closedChains(const std::vector<PixelRun>& runs) {
    std::vector<ClosedChain> chains;
    if (runs.empty()) return chains;
    const RunMask mask(runs);
    uint64_t area = 0;
    for (const PixelRun& r : runs)
        area += r.x1 - r.x0;
    const uint64_t limit = 8 * area + 8;

    // Rows: the first run of each row, and runs.size() at the end.
    std::vector<size_t> rowStart;
    for (size_t i = 0; i < runs.size(); ++i)
        if (i == 0 || runs[i].y != runs[i - 1].y) rowStart.push_back(i);
    rowStart.push_back(runs.size());

    // 8-connected pieces: one outer boundary from each piece's first pixel, where the row above and the
    // pixel to the left are background.
    Equivalences pieces;
    for (size_t i = 0; i < runs.size(); ++i)
        pieces.add();
    for (size_t r = 0; r + 2 < rowStart.size(); ++r) {
        const size_t a = rowStart[r], b = rowStart[r + 1], c = rowStart[r + 2];
        if (runs[b].y != runs[a].y + 1) continue;
        size_t j0 = b;
        for (size_t i = a; i < b; ++i) {
            while (j0 < c && runs[j0].x1 < runs[i].x0)
                ++j0;
            for (size_t j = j0; j < c && runs[j].x0 <= runs[i].x1; ++j)
                pieces.unite(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(j + 1));
        }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        if (pieces.find(static_cast<uint32_t>(i + 1)) != i + 1) continue;
        ClosedChain c;
        c.x = runs[i].x0;
        c.y = runs[i].y;
        c.steps = follow(mask, c.x, c.y, 3, limit);
        chains.push_back(std::move(c));
    }

    // Holes: the background between the runs of a row, joined 4-connectedly to that of the rows above and
    // below; what reaches past the outermost runs of a row, or a row without runs, is outside.
    std::vector<Gap> gaps;
    Equivalences background;
    const uint32_t outside = background.add();
    std::vector<size_t> gapStart; // per row of rowStart, the first gap
    for (size_t r = 0; r + 1 < rowStart.size(); ++r) {
        gapStart.push_back(gaps.size());
        for (size_t i = rowStart[r]; i + 1 < rowStart[r + 1]; ++i)
            gaps.push_back({runs[i].y, runs[i].x1, runs[i + 1].x0, background.add()});
    }
    gapStart.push_back(gaps.size());
    const size_t rows = rowStart.size() - 1;
    for (size_t r = 0; r < rows; ++r) {
        const bool aboveRow = r > 0 && runs[rowStart[r - 1]].y + 1 == runs[rowStart[r]].y;
        const bool belowRow = r + 1 < rows && runs[rowStart[r + 1]].y == runs[rowStart[r]].y + 1;
        for (size_t g = gapStart[r]; g < gapStart[r + 1]; ++g) {
            // Outside through a neighbouring row that is missing or ends before this gap does.
            for (int side = 0; side < 2; ++side) {
                const bool present = side == 0 ? aboveRow : belowRow;
                if (!present) {
                    background.unite(gaps[g].node, outside);
                    continue;
                }
                const size_t nr = side == 0 ? r - 1 : r + 1;
                const int64_t first = runs[rowStart[nr]].x0, last = runs[rowStart[nr + 1] - 1].x1;
                if (gaps[g].x0 < first || gaps[g].x1 > last) background.unite(gaps[g].node, outside);
            }
        }
        if (!belowRow) continue;
        size_t i = gapStart[r], j = gapStart[r + 1];
        while (i < gapStart[r + 1] && j < gapStart[r + 2]) {
            if (std::max(gaps[i].x0, gaps[j].x0) < std::min(gaps[i].x1, gaps[j].x1))
                background.unite(gaps[i].node, gaps[j].node);
            if (gaps[i].x1 < gaps[j].x1)
                ++i;
            else
                ++j;
        }
    }
    // Each hole from its first pixel: the pixel above it is the cell's, and the walk starts there with the
    // hole below.
    std::vector<bool> seen(gaps.size() + 2, false);
    const uint32_t outsideRoot = background.find(outside);
    for (const Gap& g : gaps) {
        const uint32_t root = background.find(g.node);
        if (root == outsideRoot || seen[root]) continue;
        seen[root] = true;
        ClosedChain c;
        c.x = g.x0;
        c.y = g.y - 1;
        c.hole = true;
        c.steps = follow(mask, c.x, c.y, 6, limit);
        chains.push_back(std::move(c));
    }
    return chains;
}

std::vector<BoundaryPiece> straightPieces(const std::vector<uint8_t>& closedSteps) {
    std::vector<BoundaryPiece> pieces;
    const size_t n = closedSteps.size();
    if (n == 0) return pieces;
    // Start at the sharpest turn, so that no straight side is cut at an arbitrary place.
    size_t start = 0;
    int sharpest = -1;
    for (size_t i = 0; i < n; ++i) {
        const int d = (closedSteps[i] - closedSteps[(i + n - 1) % n]) & 7;
        const int turn = std::min(d, 8 - d);
        if (turn > sharpest) {
            sharpest = turn;
            start = i;
        }
    }
    std::vector<uint8_t> s(closedSteps.begin() + static_cast<ptrdiff_t>(start), closedSteps.end());
    s.insert(s.end(), closedSteps.begin(), closedSteps.begin() + static_cast<ptrdiff_t>(start));

    for (size_t i = 0; i < n;) {
        // The longest straight piece from i: doubling, then halving the interval.
        size_t good = 1, len = 2;
        while (i + len <= n && straightCodes(s.data() + i, len)) {
            good = len;
            len *= 2;
        }
        size_t bad = std::min(len, n - i + 1);
        while (bad - good > 1) {
            const size_t mid = good + (bad - good) / 2;
            if (straightCodes(s.data() + i, mid))
                good = mid;
            else
                bad = mid;
        }
        BoundaryPiece p;
        for (size_t k = i; k < i + good; ++k) {
            p.dx += kChainDx[s[k]];
            p.dy += kChainDy[s[k]];
        }
        pieces.push_back(p);
        i += good;
    }
    return pieces;
}

CellBoundaries cellBoundaries(const std::vector<PixelRun>& runs) {
    CellBoundaries out;
    for (const ClosedChain& c : closedChains(runs)) {
        (c.hole ? out.holes : out.outer) += 1;
        const std::vector<BoundaryPiece> p = straightPieces(c.steps);
        out.pieces.insert(out.pieces.end(), p.begin(), p.end());
    }
    return out;
}

double boundaryPerimeter(const CellBoundaries& b, uint64_t area, double sx, double sy) {
    double length = 0;
    for (const BoundaryPiece& p : b.pieces)
        length += std::hypot(static_cast<double>(p.dx) * sx, static_cast<double>(p.dy) * sy);
    // The perimeter of the ellipse inscribed in one pixel (Ramanujan's second formula; pi s for a square).
    double margin = std::numbers::pi * sx;
    if (sx != sy) {
        const double a = sx / 2, c = sy / 2;
        const double h = (a - c) * (a - c) / ((a + c) * (a + c));
        margin = std::numbers::pi * (a + c) * (1 + 3 * h / (10 + std::sqrt(4 - 3 * h)));
    }
    const double p = length + static_cast<double>(b.outer - b.holes) * margin;
    const double disc = 2.0 * std::sqrt(std::numbers::pi * static_cast<double>(area) * sx * sy);
    return std::max(p, disc);
}

double scaledHullPerimeter(const std::vector<CornerPoint>& hull, double sx, double sy) {
    double p = 0;
    for (size_t i = 0; i < hull.size(); ++i) {
        const CornerPoint& a = hull[i];
        const CornerPoint& b = hull[(i + 1) % hull.size()];
        p += std::hypot(static_cast<double>(b.x - a.x) * sx, static_cast<double>(b.y - a.y) * sy);
    }
    return p;
}

std::array<double, 2> scaledCalipers(const std::vector<CornerPoint>& hull, double sx, double sy) {
    // Hulls have few vertices: every edge against every vertex, every pair of vertices.
    const size_t m = hull.size();
    double narrowest = 0, widest = 0;
    bool first = true;
    for (size_t i = 0; i < m; ++i) {
        const double ax = static_cast<double>(hull[i].x) * sx, ay = static_cast<double>(hull[i].y) * sy;
        for (size_t j = 0; j < m; ++j)
            widest = std::max(widest, std::hypot(static_cast<double>(hull[j].x) * sx - ax,
                                                 static_cast<double>(hull[j].y) * sy - ay));
        if (m < 3) continue;
        const CornerPoint& n = hull[(i + 1) % m];
        const double ex = static_cast<double>(n.x) * sx - ax, ey = static_cast<double>(n.y) * sy - ay;
        const double len = std::hypot(ex, ey);
        if (len == 0) continue;
        double height = 0;
        for (size_t j = 0; j < m; ++j) {
            const double px = static_cast<double>(hull[j].x) * sx - ax, py = static_cast<double>(hull[j].y) * sy - ay;
            height = std::max(height, std::abs(ex * py - ey * px) / len);
        }
        if (first || height < narrowest) narrowest = height;
        first = false;
    }
    return {narrowest, widest};
}

std::array<double, 4> scaledFeretWidths(const std::vector<CornerPoint>& centres, double sx, double sy) {
    const double d = std::numbers::sqrt2 / 2;
    std::array<double, 4> lo{}, hi{};
    for (size_t k = 0; k < centres.size(); ++k) {
        const double x = static_cast<double>(centres[k].x) * sx, y = static_cast<double>(centres[k].y) * sy;
        const double proj[4] = {y, (x + y) * d, x, (x - y) * d};
        for (size_t i = 0; i < 4; ++i) {
            lo[i] = k == 0 ? proj[i] : std::min(lo[i], proj[i]);
            hi[i] = k == 0 ? proj[i] : std::max(hi[i], proj[i]);
        }
    }
    const double least[4] = {sy, std::hypot(sx, sy) * d, sx, std::hypot(sx, sy) * d};
    std::array<double, 4> w{};
    for (size_t i = 0; i < 4; ++i)
        w[i] = std::max(hi[i] - lo[i], least[i]);
    return w;
}

double scaledFeretLength(const std::vector<CornerPoint>& centres, double sx, double sy) {
    double best = 0;
    for (const CornerPoint& a : centres)
        for (const CornerPoint& b : centres)
            best = std::max(best, std::hypot((static_cast<double>(std::abs(a.x - b.x)) + 1) * sx,
                                             (static_cast<double>(std::abs(a.y - b.y)) + 1) * sy));
    return best;
}

double scaledCrofton(const CellBoundaries& b, double sx, double sy) {
    const double alpha = std::atan2(sy, sx);               // the angle of the pixel diagonal
    const double diagonalSpacing = sx * sy / std::hypot(sx, sy); // between neighbouring diagonal lines
    return 0.5 * (alpha * b.rowTransitions * sy + (std::numbers::pi / 2 - alpha) * b.columnTransitions * sx +
                  std::numbers::pi / 4 * (b.diagonalTransitions + b.antiDiagonalTransitions) * diagonalSpacing);
}

} // namespace quadrel
