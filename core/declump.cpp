#include "core/declump.h"

#include "core/cells.h"
#include "core/measurement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <queue>
#include <unordered_map>

namespace quadrel {

const char* declumpStatusText(DeclumpStatus s) {
    switch (s) {
    case DeclumpStatus::Ok:
        return "Ok";
    case DeclumpStatus::NotALabelImage:
        return "The label image is not a 32-bit image";
    case DeclumpStatus::SizeMismatch:
        return "The picture and the label image differ in size";
    case DeclumpStatus::NoIntensity:
        return "There is no picture to take the intensity from";
    case DeclumpStatus::BadDepth:
        return "The declump depth must be a number of 0 or more";
    case DeclumpStatus::TooManyLabels:
        return "The new cells cannot all be numbered";
    case DeclumpStatus::OutOfMemory:
        return "Out of memory";
    }
    return "Unknown";
}

namespace {

// One parabola sweep: d[q] = min over sites v of (q - v)^2 + f[v], f read with a stride and d written in a
// row. Sites are the finite entries of f plus two outside sites just beyond both ends, so that the grid's edge
// counts as outside.
void envelope1d(const int64_t* f, size_t stride, int n, int64_t* d, std::vector<int>& v, std::vector<double>& z) {
    constexpr int64_t kInf = std::numeric_limits<int64_t>::max();
    v.resize(static_cast<size_t>(n) + 2);
    z.resize(static_cast<size_t>(n) + 3);
    auto value = [&](int q) -> int64_t { return (q < 0 || q >= n) ? 0 : f[static_cast<size_t>(q) * stride]; };
    int k = 0;
    v[0] = -1;
    z[0] = -std::numeric_limits<double>::infinity();
    z[1] = std::numeric_limits<double>::infinity();
    for (int q = 0; q <= n; ++q) {
        const int64_t fq = value(q);
        if (fq == kInf) continue;
        const double hq = static_cast<double>(fq) + static_cast<double>(q) * q;
        double s;
        for (;;) {
            const int p = v[static_cast<size_t>(k)];
            const double hp = static_cast<double>(value(p)) + static_cast<double>(p) * p;
            // Integers below 2^53 on both sides: the division is correctly rounded, and two different
            // intersections lie further apart than its rounding, so every comparison below is exact.
            s = (hq - hp) / (2.0 * (q - p));
            if (s <= z[static_cast<size_t>(k)] && k > 0) {
                --k;
                continue;
            }
            break;
        }
        ++k;
        v[static_cast<size_t>(k)] = q;
        z[static_cast<size_t>(k)] = s;
        z[static_cast<size_t>(k) + 1] = std::numeric_limits<double>::infinity();
    }
    k = 0;
    for (int q = 0; q < n; ++q) {
        while (z[static_cast<size_t>(k) + 1] < q)
            ++k;
        const int p = v[static_cast<size_t>(k)];
        const int64_t dq = static_cast<int64_t>(q - p);
        d[q] = dq * dq + value(p);
    }
}

// The squared distance transform into `out`, with scratch buffers kept between cells.
struct DistanceScratch {
    std::vector<int64_t> column;
    std::vector<int> v;
    std::vector<double> z;
};

void distanceTransform(const uint8_t* mask, int w, int h, std::vector<int64_t>& out, DistanceScratch& s) {
    constexpr int64_t kInf = std::numeric_limits<int64_t>::max();
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    out.resize(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = mask[i] ? kInf : 0;
    s.column.resize(static_cast<size_t>(std::max(w, h)));
    for (int x = 0; x < w; ++x) {
        envelope1d(out.data() + x, static_cast<size_t>(w), h, s.column.data(), s.v, s.z);
        for (int y = 0; y < h; ++y)
            out[static_cast<size_t>(y) * w + x] = s.column[static_cast<size_t>(y)];
    }
    for (int y = 0; y < h; ++y) {
        int64_t* row = out.data() + static_cast<size_t>(y) * w;
        envelope1d(row, 1, w, s.column.data(), s.v, s.z);
        std::copy(s.column.begin(), s.column.begin() + w, row);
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
        reconstruct(st.depth);
        const int markers = regionalMaxima();
        if (markers <= 1) return 1;
        flood();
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
    int regionalMaxima() {
        const size_t n = m_mask.size();
        m_part.assign(n, 0);
        m_seen.assign(n, 0);
        int markers = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!m_mask[i] || m_seen[i]) continue;
            const double level = m_g[i];
            bool isMaximum = true;
            m_fifo.clear();
            m_fifo.push_back(static_cast<uint32_t>(i));
            m_seen[i] = 1;
            for (size_t head = 0; head < m_fifo.size(); ++head) {
                const size_t p = m_fifo[head];
                for (int k = 0; k < 8; ++k) {
                    const size_t q = static_cast<size_t>(static_cast<ptrdiff_t>(p) + m_offset[k]);
                    if (!m_mask[q]) continue;
                    if (m_g[q] > level) {
                        isMaximum = false;
                    } else if (m_g[q] == level && !m_seen[q]) {
                        m_seen[q] = 1;
                        m_fifo.push_back(static_cast<uint32_t>(q));
                    }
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
    void flood() {
        const size_t n = m_mask.size();
        std::priority_queue<Entry> queue;
        m_seen.assign(n, 0); // queued
        uint64_t order = 0;
        auto pushNeighbours = [&](size_t p) {
            for (int k = 0; k < 8; ++k) {
                const size_t q = static_cast<size_t>(static_cast<ptrdiff_t>(p) + m_offset[k]);
                if (m_mask[q] && m_part[q] == 0 && !m_seen[q]) {
                    m_seen[q] = 1;
                    queue.push({m_f[q], order++, static_cast<uint32_t>(q)});
                }
            }
        };
        for (size_t i = 0; i < n; ++i)
            if (m_part[i] > 0) m_seen[i] = 1;
        for (size_t i = 0; i < n; ++i)
            if (m_part[i] > 0) pushNeighbours(i);
        while (!queue.empty()) {
            const size_t p = queue.top().index;
            queue.pop();
            const int32_t label = commonNeighbour(p);
            m_part[p] = label;
            if (label > 0) pushNeighbours(p);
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
    std::vector<uint32_t> m_fifo;
    DistanceScratch m_scratch;
};

} // namespace

std::vector<int64_t> squaredDistanceTransform(const std::vector<uint8_t>& mask, int width, int height) {
    std::vector<int64_t> out;
    if (width <= 0 || height <= 0 || mask.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) return out;
    DistanceScratch s;
    distanceTransform(mask.data(), width, height, out, s);
    return out;
}

DeclumpResult declumpLabels(const Bitmap& labels, const DeclumpSettings& settings, const Bitmap* source,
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

        CellSplitter splitter;
        std::vector<SplitCell> split;
        std::vector<uint32_t> staying;
        for (size_t c = 0; c < cells.size(); ++c) {
            SplitCell s;
            const int parts = splitter.split(cells[c], settings, source, plane, s);
            if (parts <= 1) {
                staying.push_back(cells[c].label);
                continue;
            }
            s.newLabel.assign(static_cast<size_t>(parts), 0);
            split.push_back(std::move(s));
            cells[c].runs = std::vector<Run>{}; // the runs of a split cell are no longer needed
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
