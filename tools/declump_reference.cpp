// SPDX-License-Identifier: BSD-3-Clause
// The first declumping, kept as it was written: every step on the whole box of a cell in doubles, the
// h-maxima by Vincent's hybrid reconstruction, one cell after another. The tests hold the fast version
// in declump.cpp to it label for label.
#include "tools/declump_reference.h"

#include "core/cells.h"
#include "core/measurement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <queue>
#include <unordered_map>

namespace quadrel {

namespace {

// The squared distance transform into `out`, with scratch buffers kept between cells. Column by column the
// distance to the nearest outside pixel is a count (two sweeps); row by row the squared distance is then the
// lower envelope of the parabolas (x - v)^2 + g(v)^2 (Felzenszwalb and Huttenlocher), with one outside site
// just beyond each end of the row, so that the grid's edge counts as outside.
struct DistanceScratch {
    std::vector<int64_t> row, f;
    std::vector<int32_t> v;
    std::vector<int64_t> zNum, zDen; // where the parabolas of the envelope take over, as fractions
};

void distanceTransform(const uint8_t* mask, int w, int h, std::vector<int64_t>& out, DistanceScratch& s) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    out.resize(n);
    // Rows above and below the grid are outside: a count starts at 0 there.
    for (int x = 0; x < w; ++x)
        out[static_cast<size_t>(x)] = mask[x] ? 1 : 0;
    for (int y = 1; y < h; ++y) {
        const uint8_t* m = mask + static_cast<size_t>(y) * w;
        const int64_t* up = out.data() + static_cast<size_t>(y - 1) * w;
        int64_t* o = out.data() + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x)
            o[x] = m[x] ? up[x] + 1 : 0;
    }
    for (int x = 0; x < w; ++x) {
        int64_t& last = out[static_cast<size_t>(h - 1) * w + x];
        last = std::min<int64_t>(last, mask[static_cast<size_t>(h - 1) * w + x] ? 1 : 0);
    }
    for (int y = h - 2; y >= 0; --y) {
        const int64_t* down = out.data() + static_cast<size_t>(y + 1) * w;
        int64_t* o = out.data() + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x)
            o[x] = std::min(o[x], down[x] + 1);
    }

    // Sites -1 .. w with f(-1) = f(w) = 0; f of a site is its squared column distance.
    s.f.resize(static_cast<size_t>(w) + 2);
    s.v.resize(static_cast<size_t>(w) + 2);
    s.zNum.resize(static_cast<size_t>(w) + 3);
    s.zDen.resize(static_cast<size_t>(w) + 3);
    s.row.resize(static_cast<size_t>(w));
    int64_t* f = s.f.data() + 1; // f[-1] and f[w] are the outside sites
    int32_t* v = s.v.data();
    int64_t* zn = s.zNum.data();
    int64_t* zd = s.zDen.data();
    for (int y = 0; y < h; ++y) {
        int64_t* o = out.data() + static_cast<size_t>(y) * w;
        bool inside = false;
        for (int x = 0; x < w; ++x) {
            f[x] = o[x] * o[x];
            inside |= o[x] != 0;
        }
        if (!inside) continue;
        f[-1] = 0;
        f[w] = 0;
        // The intersections are kept as fractions num / den (den > 0) and compared by cross-multiplying,
        // exactly in whole numbers: |num| stays below 2^35 and den below 2^18. The first parabola holds from
        // minus infinity, the last to plus infinity (den 0).
        int k = 0;
        v[0] = -1;
        zd[1] = 0;
        for (int q = 0; q <= w; ++q) {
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
        for (int q = 0; q < w; ++q) {
            // Move on while the next parabola takes over before q: zn / zd < q.
            while (zd[k + 1] != 0 && zn[k + 1] < static_cast<int64_t>(q) * zd[k + 1])
                ++k;
            const int64_t dq = q - v[k];
            s.row[static_cast<size_t>(q)] = dq * dq + f[v[k]];
        }
        std::copy(s.row.begin(), s.row.end(), o);
    }
}

struct Run {
    int32_t y, x0, x1; // x1 exclusive
};

struct CellRuns {
    uint32_t label = 0;
    int32_t xMin = std::numeric_limits<int32_t>::max(), xMax = -1, yMin = std::numeric_limits<int32_t>::max(),
            yMax = -1;
    std::vector<Run> runs;
};

constexpr int32_t kLine = -1;

// A split cell: its box and the part every pixel of the box went to (0 outside the cell, kLine on a line).
struct SplitCell {
    int32_t x0, y0, w, h;
    std::vector<int32_t> part;
    std::vector<uint32_t> newLabel; // by part number - 1
};

struct PartStart {
    int32_t y, x;
    size_t cell;
    int32_t part;
};

constexpr int kDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr int kDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

// The watershed of one cell in its box. Returns the number of parts (1 when the cell stays whole).
class CellSplitter {
public:
    int split(const CellRuns& cell, const DeclumpSettings& st, const Bitmap* source, const NativePlane* plane,
              SplitCell& out) {
        // The box has a margin of one outside pixel, so that neighbour look-ups need no bounds test.
        m_x0 = cell.xMin - 1;
        m_y0 = cell.yMin - 1;
        m_w = cell.xMax - cell.xMin + 3;
        m_h = cell.yMax - cell.yMin + 3;
        const size_t n = static_cast<size_t>(m_w) * static_cast<size_t>(m_h);
        m_mask.assign(n, 0);
        for (const Run& r : cell.runs)
            std::fill_n(m_mask.begin() + static_cast<ptrdiff_t>(index(r.x0, r.y)), r.x1 - r.x0, uint8_t{1});
        for (int k = 0; k < 8; ++k)
            m_offset[k] = static_cast<ptrdiff_t>(kDy[k]) * m_w + kDx[k];

        landscape(cell, st, source, plane);
        // Suppressing low peaks only ever joins maxima: a cell with one maximum to begin with stays whole.
        if (regionalMaxima(m_f) <= 1) return 1;
        reconstruct(st.depth);
        const int markers = regionalMaxima(m_g);
        if (markers <= 1) return 1;
        flood(st.by == DeclumpBy::Shape);
        thinLines();
        out.x0 = m_x0;
        out.y0 = m_y0;
        out.w = m_w;
        out.h = m_h;
        out.part = m_part;
        return markers;
    }

private:
    size_t index(int32_t x, int32_t y) const {
        return static_cast<size_t>(y - m_y0) * static_cast<size_t>(m_w) + static_cast<size_t>(x - m_x0);
    }

    void landscape(const CellRuns& cell, const DeclumpSettings& st, const Bitmap* source, const NativePlane* plane) {
        const size_t n = m_mask.size();
        m_f.assign(n, -std::numeric_limits<double>::infinity());
        if (st.by == DeclumpBy::Shape) {
            distanceTransform(m_mask.data(), m_w, m_h, m_d2, m_scratch);
            for (size_t i = 0; i < n; ++i)
                if (m_mask[i]) m_f[i] = std::sqrt(static_cast<double>(m_d2[i]));
            return;
        }
        const double sign = st.brightObjects ? 1.0 : -1.0;
        for (const Run& r : cell.runs) {
            double* f = m_f.data() + index(r.x0, r.y);
            if (plane) {
                for (int32_t x = r.x0; x < r.x1; ++x) {
                    const double v = plane->value(x, r.y);
                    f[x - r.x0] = std::isnan(v) ? -std::numeric_limits<double>::infinity() : sign * v;
                }
            } else if (source->pixelFormat() == PixelFormat::Indexed8) {
                const uint8_t* s = source->row(r.y);
                const Palette& pal = source->palette();
                for (int32_t x = r.x0; x < r.x1; ++x)
                    f[x - r.x0] = sign * greyLevel(pal[s[x]]);
            } else {
                const uint32_t* s = source->row32(r.y);
                for (int32_t x = r.x0; x < r.x1; ++x)
                    f[x - r.x0] = sign * greyLevel(s[x]);
            }
        }
    }

    // The h-maxima transform: the reconstruction by dilation of f - depth under f, inside the cell (two
    // raster sweeps, then a queue for what they left; Vincent's hybrid algorithm).
    void reconstruct(double depth) {
        const size_t n = m_mask.size();
        m_g.resize(n);
        for (size_t i = 0; i < n; ++i)
            m_g[i] = m_mask[i] ? m_f[i] - depth : m_f[i];
        if (depth == 0.0) return;
        const size_t w = static_cast<size_t>(m_w);
        const size_t first = w + 1, last = n - w - 1;
        for (size_t i = first; i < last; ++i) {
            if (!m_mask[i]) continue;
            double m = m_g[i];
            for (int k = 0; k < 4; ++k) { // NW, N, NE, W: the neighbours this sweep has passed
                const size_t q = static_cast<size_t>(static_cast<ptrdiff_t>(i) + m_offset[k]);
                if (m_mask[q]) m = std::max(m, m_g[q]);
            }
            m_g[i] = std::min(m, m_f[i]);
        }
        m_fifo.clear();
        for (size_t i = last; i-- > first;) {
            if (!m_mask[i]) continue;
            double m = m_g[i];
            for (int k = 4; k < 8; ++k) {
                const size_t q = static_cast<size_t>(static_cast<ptrdiff_t>(i) + m_offset[k]);
                if (m_mask[q]) m = std::max(m, m_g[q]);
            }
            m_g[i] = std::min(m, m_f[i]);
            for (int k = 4; k < 8; ++k) {
                const size_t q = static_cast<size_t>(static_cast<ptrdiff_t>(i) + m_offset[k]);
                if (m_mask[q] && m_g[q] < m_g[i] && m_g[q] < m_f[q]) {
                    m_fifo.push_back(static_cast<uint32_t>(i));
                    break;
                }
            }
        }
        for (size_t head = 0; head < m_fifo.size(); ++head) {
            const size_t p = m_fifo[head];
            for (int k = 0; k < 8; ++k) {
                const size_t q = static_cast<size_t>(static_cast<ptrdiff_t>(p) + m_offset[k]);
                if (m_mask[q] && m_g[q] < m_g[p] && m_g[q] != m_f[q]) {
                    m_g[q] = std::min(m_g[p], m_f[q]);
                    m_fifo.push_back(static_cast<uint32_t>(q));
                }
            }
        }
    }

    // Numbers the 8-connected plateaus of g that no higher pixel of the cell touches; m_part holds the
    // marker numbers (1, 2, ...) and 0 elsewhere.
    int regionalMaxima(const std::vector<double>& g) {
        constexpr uint8_t kCandidate = 0, kBelowAnother = 1, kVisited = 2;
        const size_t n = m_mask.size();
        m_part.assign(n, 0);
        // Most pixels have a higher neighbour and are no maximum; only the others start a plateau search.
        m_seen.assign(n, kBelowAnother);
        const size_t w = static_cast<size_t>(m_w);
        for (size_t i = w + 1; i + w + 1 < n; ++i) {
            if (!m_mask[i]) continue;
            bool higher = false;
            for (int k = 0; k < 8 && !higher; ++k) {
                const size_t q = static_cast<size_t>(static_cast<ptrdiff_t>(i) + m_offset[k]);
                higher = m_mask[q] && g[q] > g[i];
            }
            if (!higher) m_seen[i] = kCandidate;
        }
        int markers = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!m_mask[i] || m_seen[i] != kCandidate) continue;
            const double level = g[i];
            bool isMaximum = true;
            m_fifo.clear();
            m_fifo.push_back(static_cast<uint32_t>(i));
            m_seen[i] = kVisited;
            for (size_t head = 0; head < m_fifo.size(); ++head) {
                const size_t p = m_fifo[head];
                for (int k = 0; k < 8; ++k) {
                    const size_t q = static_cast<size_t>(static_cast<ptrdiff_t>(p) + m_offset[k]);
                    if (!m_mask[q] || g[q] != level || m_seen[q] == kVisited) continue;
                    // A plateau pixel below another pixel makes the plateau no maximum.
                    if (m_seen[q] == kBelowAnother) isMaximum = false;
                    m_seen[q] = kVisited;
                    m_fifo.push_back(static_cast<uint32_t>(q));
                }
            }
            if (!isMaximum) continue;
            ++markers;
            for (uint32_t p : m_fifo)
                m_part[p] = markers;
        }
        return markers;
    }

    struct Entry {
        double key;
        uint64_t order;
        uint32_t index;
        // The highest key first; among equal keys, the first queued.
        friend bool operator<(const Entry& a, const Entry& b) {
            return a.key < b.key || (a.key == b.key && a.order > b.order);
        }
    };

    // Floods down from the markers. A pixel joins a part only when every labelled pixel around it belongs to
    // that part; where two parts meet it stays on the line. So parts never touch, not even diagonally.
    void flood(bool byDistance) {
        const size_t n = m_mask.size();
        m_seen.assign(n, 0); // queued
        for (size_t i = 0; i < n; ++i)
            if (m_part[i] > 0) m_seen[i] = 1;
        // The squared distances are whole numbers in the order of the distances: a bucket for each, when
        // they are not too spread out for the cell, else a heap.
        int64_t top = 0;
        if (byDistance)
            for (size_t i = 0; i < n; ++i)
                if (m_mask[i]) top = std::max(top, m_d2[i]);
        if (byDistance && static_cast<uint64_t>(top) <= 4 * static_cast<uint64_t>(n) + 1024)
            floodBuckets(static_cast<size_t>(top));
        else
            floodHeap();
    }

    template <typename Push> void pushNeighbours(size_t p, Push&& push) {
        for (int k = 0; k < 8; ++k) {
            const size_t q = static_cast<size_t>(static_cast<ptrdiff_t>(p) + m_offset[k]);
            if (m_mask[q] && m_part[q] == 0 && !m_seen[q]) {
                m_seen[q] = 1;
                push(q);
            }
        }
    }

    void floodHeap() {
        const size_t n = m_mask.size();
        std::priority_queue<Entry> queue;
        uint64_t order = 0;
        auto push = [&](size_t q) { queue.push({m_f[q], order++, static_cast<uint32_t>(q)}); };
        for (size_t i = 0; i < n; ++i)
            if (m_part[i] > 0) pushNeighbours(i, push);
        while (!queue.empty()) {
            const size_t p = queue.top().index;
            queue.pop();
            const int32_t label = commonNeighbour(p);
            m_part[p] = label;
            if (label > 0) pushNeighbours(p, push);
        }
    }

    // The same flooding with a first-in first-out list per squared distance. A pixel higher than the level
    // being flooded (a peak too low to be a marker) is flooded at that level, next, as the heap would.
    void floodBuckets(size_t top) {
        const size_t n = m_mask.size();
        m_head.assign(top + 1, -1);
        m_tail.assign(top + 1, -1);
        m_next.resize(n);
        size_t level = top;
        auto push = [&](size_t q) {
            const size_t k = std::min(static_cast<size_t>(m_d2[q]), level);
            m_next[q] = -1;
            if (m_tail[k] < 0)
                m_head[k] = static_cast<int32_t>(q);
            else
                m_next[static_cast<size_t>(m_tail[k])] = static_cast<int32_t>(q);
            m_tail[k] = static_cast<int32_t>(q);
        };
        for (size_t i = 0; i < n; ++i)
            if (m_part[i] > 0) pushNeighbours(i, push);
        for (;;) {
            while (m_head[level] >= 0) {
                const size_t p = static_cast<size_t>(m_head[level]);
                m_head[level] = m_next[p];
                if (m_head[level] < 0) m_tail[level] = -1;
                const int32_t label = commonNeighbour(p);
                m_part[p] = label;
                if (label > 0) pushNeighbours(p, push);
            }
            if (level == 0) break;
            --level;
        }
    }

    // The one part the labelled neighbours of p belong to; kLine when they belong to several, 0 when none.
    int32_t commonNeighbour(size_t p) const {
        int32_t found = 0;
        for (int k = 0; k < 8; ++k) {
            const int32_t v = m_part[static_cast<size_t>(static_cast<ptrdiff_t>(p) + m_offset[k])];
            if (v <= 0) continue;
            if (found == 0)
                found = v;
            else if (v != found)
                return kLine;
        }
        return found;
    }

    // A line pixel that touches one part only is not needed to keep parts apart: it joins that part. What is
    // left touches two parts or more, so the lines come out one pixel wide.
    void thinLines() {
        const size_t n = m_mask.size();
        std::vector<uint32_t> open;
        for (size_t i = 0; i < n; ++i)
            if (m_mask[i] && m_part[i] <= 0) open.push_back(static_cast<uint32_t>(i));
        for (bool changed = true; changed;) {
            changed = false;
            size_t keep = 0;
            for (uint32_t p : open) {
                const int32_t v = commonNeighbour(p);
                if (v > 0) {
                    m_part[p] = v;
                    changed = true;
                } else {
                    open[keep++] = p;
                }
            }
            open.resize(keep);
        }
        for (uint32_t p : open)
            m_part[p] = kLine;
    }

    int32_t m_x0 = 0, m_y0 = 0, m_w = 0, m_h = 0;
    ptrdiff_t m_offset[8]{};
    std::vector<uint8_t> m_mask, m_seen;
    std::vector<int64_t> m_d2;
    std::vector<double> m_f, m_g;
    std::vector<int32_t> m_part;
    std::vector<int32_t> m_head, m_tail, m_next; // the buckets of the flooding
    std::vector<uint32_t> m_fifo;
    DistanceScratch m_scratch;
};

} // namespace

DeclumpResult declumpLabelsReference(const Bitmap& labels, const DeclumpSettings& settings, const Bitmap* source,
                                     const NativePlane* plane) {
    DeclumpResult result;
    auto fail = [&](DeclumpStatus s) {
        result = DeclumpResult{};
        result.status = s;
        return result;
    };
    if (labels.pixelFormat() != PixelFormat::Argb32) return fail(DeclumpStatus::NotALabelImage);
    if (!(settings.depth >= 0.0) || !std::isfinite(settings.depth)) return fail(DeclumpStatus::BadDepth);
    const int w = labels.width(), h = labels.height();
    if (settings.by == DeclumpBy::Intensity) {
        if (plane) {
            if (plane->width() != w || plane->height() != h) return fail(DeclumpStatus::SizeMismatch);
        } else {
            if (!source) return fail(DeclumpStatus::NoIntensity);
            const PixelFormat f = source->pixelFormat();
            if (f != PixelFormat::Argb32 && f != PixelFormat::Rgb32 && f != PixelFormat::Indexed8)
                return fail(DeclumpStatus::NoIntensity);
            if (source->width() != w || source->height() != h) return fail(DeclumpStatus::SizeMismatch);
        }
    }
    try {
        BitmapPtr out = labels.clone();
        if (!out) return fail(DeclumpStatus::OutOfMemory);
        clearBorder(*out, 0);
        result.labels = out;
        if (w < 3 || h < 3) return result;

        // The runs of every cell, in scan order.
        std::vector<CellRuns> cells;
        std::unordered_map<uint32_t, uint32_t> index;
        for (int y = 1; y < h - 1; ++y) {
            const uint32_t* row = labels.row32(y);
            int x = 1;
            uint32_t lastLabel = 0;
            CellRuns* last = nullptr;
            while (x < w - 1) {
                const uint32_t v = row[x];
                int e = x + 1;
                while (e < w - 1 && row[e] == v)
                    ++e;
                if (v != 0) {
                    if (!last || v != lastLabel) {
                        auto [it, added] = index.try_emplace(v, static_cast<uint32_t>(cells.size()));
                        if (added) {
                            cells.emplace_back();
                            cells.back().label = v;
                        }
                        last = &cells[it->second];
                        lastLabel = v;
                    }
                    last->runs.push_back({y, x, e});
                    last->xMin = std::min(last->xMin, x);
                    last->xMax = std::max(last->xMax, e - 1);
                    last->yMin = std::min(last->yMin, y);
                    last->yMax = std::max(last->yMax, y);
                }
                x = e;
            }
        }

        std::vector<SplitCell> outcome(cells.size());
        std::vector<int> parts(cells.size(), 1);
        CellSplitter splitter;
        for (size_t c = 0; c < cells.size(); ++c)
            parts[c] = splitter.split(cells[c], settings, source, plane, outcome[c]);

        std::vector<SplitCell> split;
        std::vector<uint32_t> staying;
        for (size_t c = 0; c < cells.size(); ++c) {
            if (parts[c] <= 1) {
                staying.push_back(cells[c].label);
                continue;
            }
            outcome[c].newLabel.assign(static_cast<size_t>(parts[c]), 0);
            split.push_back(std::move(outcome[c]));
        }
        if (split.empty()) return result;

        // New labels in the order of the parts' first pixels, past every label that stays.
        std::vector<PartStart> starts;
        for (size_t s = 0; s < split.size(); ++s) {
            const SplitCell& sc = split[s];
            std::vector<bool> seen(sc.newLabel.size(), false);
            for (int32_t y = 0; y < sc.h; ++y)
                for (int32_t x = 0; x < sc.w; ++x) {
                    const int32_t p = sc.part[static_cast<size_t>(y) * sc.w + x];
                    if (p <= 0 || seen[static_cast<size_t>(p - 1)]) continue;
                    seen[static_cast<size_t>(p - 1)] = true;
                    starts.push_back({sc.y0 + y, sc.x0 + x, s, p});
                }
        }
        std::sort(starts.begin(), starts.end(),
                  [](const PartStart& a, const PartStart& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
        std::sort(staying.begin(), staying.end());
        uint32_t counter = kLabelBase;
        for (const PartStart& ps : starts) {
            do {
                if (counter == 0xFFFFFFFFu) return fail(DeclumpStatus::TooManyLabels);
                ++counter;
            } while (std::binary_search(staying.begin(), staying.end(), counter));
            split[ps.cell].newLabel[static_cast<size_t>(ps.part - 1)] = counter;
        }

        for (size_t s = 0; s < split.size(); ++s) {
            const SplitCell& sc = split[s];
            for (int32_t y = 0; y < sc.h; ++y) {
                const int32_t iy = sc.y0 + y;
                if (iy < 1 || iy >= h - 1) continue;
                uint32_t* row = out->row32(iy);
                for (int32_t x = 0; x < sc.w; ++x) {
                    const int32_t ix = sc.x0 + x;
                    const int32_t p = sc.part[static_cast<size_t>(y) * sc.w + x];
                    if (p == 0 || ix < 1 || ix >= w - 1) continue;
                    row[ix] = p > 0 ? sc.newLabel[static_cast<size_t>(p - 1)] : 0u;
                }
            }
            result.newCells += sc.newLabel.size();
        }
        result.splitCells = split.size();
        return result;
    } catch (const std::bad_alloc&) {
        return fail(DeclumpStatus::OutOfMemory);
    }
}

} // namespace quadrel
