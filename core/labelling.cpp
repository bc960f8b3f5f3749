// SPDX-License-Identifier: BSD-3-Clause
#include "core/labelling.h"

#include "core/parallel.h"
#include "core/progress.h"
#include "core/union_find.h"
#include "platform/large_buffer.h"

#include <algorithm>
#include <set>
#include <type_traits>
#include <unordered_map>

namespace quadrel {

namespace {

constexpr uint32_t kNoStarter = 0xFFFFFFFFu;

// One horizontal strip of the mask, labelled on its own. A pixel that no earlier neighbour (NE, N, NW, W)
// of the whole mask touches is a starter: the one-thread scan hands it the next provisional label, so an
// object's final label is that of its first starter in raster order. The strip numbers its starters, and
// the merge across strips gives every object the smallest starter number it holds: the labels of one scan.
struct Strip {
    int y0 = 0, y1 = 0;               // rows y0 to y1 - 1
    std::vector<uint8_t> aboveFg;     // foreground of row y0 - 1 before any strip wrote it
    std::vector<uint32_t> rep;        // local label -> its local representative, then -> final label
    std::vector<uint32_t> rank;       // local label -> its starter number in the strip (kNoStarter)
    uint32_t starters = 0;
};

void labelStrip(Bitmap& mask, Strip& s) {
    const int w = mask.width();
    Equivalences eq;
    std::vector<uint32_t> rank{kNoStarter};
    for (int y = s.y0; y < s.y1; ++y) {
        uint32_t* row = mask.row32(y);
        // The row above the strip belongs to another strip: it is read only through aboveFg.
        const uint32_t* above = y > s.y0 ? mask.row32(y - 1) : nullptr;
        for (int x = 1; x < w - 1; ++x) {
            if (row[x] == 0) continue;
            uint32_t mine;
            bool starter;
            if (above) {
                const uint32_t nb[4] = {above[x + 1], above[x], above[x - 1], row[x - 1]};
                mine = firstLabelled(nb);
                starter = mine == 0;
                if (!starter)
                    for (uint32_t v : nb)
                        if (v != 0 && v != mine) eq.unite(mine, v);
            } else {
                mine = row[x - 1];
                const uint8_t* a = s.aboveFg.data();
                starter = mine == 0 && !a[x - 1] && !a[x] && !a[x + 1];
            }
            if (mine == 0) {
                mine = eq.add();
                rank.push_back(starter ? s.starters++ : kNoStarter);
            }
            row[x] = mine;
        }
    }
    s.rep = eq.takeFlattened();
    // The smallest starter number of each local object sits at its representative (the smallest label).
    for (size_t i = 1; i < rank.size(); ++i)
        rank[s.rep[i]] = std::min(rank[s.rep[i]], rank[i]);
    s.rank = std::move(rank);
}

// Union-find over the local objects of all strips whose root keeps the smallest starter number of its set.
class StripMerge {
public:
    explicit StripMerge(size_t n) : m_parent(n), m_key(n, kNoStarter) {
        for (size_t i = 0; i < n; ++i)
            m_parent[i] = static_cast<uint32_t>(i);
    }
    void setKey(size_t i, uint32_t key) { m_key[i] = key; }
    uint32_t find(uint32_t a) { return findRoot(m_parent, a); }
    void unite(uint32_t a, uint32_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (m_key[b] < m_key[a]) std::swap(a, b);
        m_parent[b] = a;
    }
    uint32_t key(uint32_t a) { return m_key[find(a)]; }

private:
    std::vector<uint32_t> m_parent;
    std::vector<uint32_t> m_key;
};

LabelResult labelMaskInStrips(Bitmap& mask, uint32_t maxLabels, unsigned threads) {
    LabelResult result;
    const int w = mask.width(), h = mask.height();
    const int rows = h - 2;
    const int count = std::min(rows, static_cast<int>(threads) * 4);
    std::vector<Strip> strips(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Strip& s = strips[static_cast<size_t>(i)];
        s.y0 = 1 + static_cast<int>(static_cast<int64_t>(rows) * i / count);
        s.y1 = 1 + static_cast<int>(static_cast<int64_t>(rows) * (i + 1) / count);
        const uint32_t* above = mask.row32(s.y0 - 1);
        s.aboveFg.resize(static_cast<size_t>(w));
        for (int x = 0; x < w; ++x)
            s.aboveFg[static_cast<size_t>(x)] = above[x] != 0;
    }
    {
        ProgressStage stage(0.0, 0.6);
        parallelForWithProgress(strips.size(), [&](size_t i) { labelStrip(mask, strips[i]); });
    }

    // The numbering of one scan: each strip's starters follow those of the strips above it.
    uint64_t total = 0;
    std::vector<uint32_t> base(strips.size()); // first index of a strip's local labels in the merge
    size_t nodes = 0;
    for (size_t i = 0; i < strips.size(); ++i) {
        Strip& s = strips[i];
        for (uint32_t& r : s.rank)
            if (r != kNoStarter) r += static_cast<uint32_t>(std::min<uint64_t>(total, kNoStarter - 1));
        total += s.starters;
        base[i] = static_cast<uint32_t>(nodes);
        nodes += s.rep.size();
        s.aboveFg = {};
    }
    if (total > maxLabels) {
        result.status = LabelStatus::TooManyLabels;
        result.provisionalCount = maxLabels;
        return result;
    }
    StripMerge merge(nodes);
    for (size_t i = 0; i < strips.size(); ++i)
        for (size_t l = 1; l < strips[i].rep.size(); ++l)
            if (strips[i].rep[l] == l) merge.setKey(base[i] + l, strips[i].rank[l]);
    // Objects that meet across a strip boundary (8-connected) are one.
    for (size_t i = 1; i < strips.size(); ++i) {
        const Strip& up = strips[i - 1];
        const Strip& down = strips[i];
        const uint32_t* a = mask.row32(down.y0 - 1);
        const uint32_t* b = mask.row32(down.y0);
        for (int x = 1; x < w - 1; ++x) {
            if (b[x] == 0) continue;
            const uint32_t mine = base[i] + down.rep[b[x]];
            for (int dx = -1; dx <= 1; ++dx)
                if (a[x + dx] != 0) merge.unite(mine, base[i - 1] + up.rep[a[x + dx]]);
        }
    }
    for (size_t i = 0; i < strips.size(); ++i) {
        Strip& s = strips[i];
        for (size_t l = 1; l < s.rep.size(); ++l) {
            if (s.rep[l] != l) continue;
            // Every object holds a starter (its first pixel), so every key is set by now.
            s.rank[l] = merge.key(base[i] + static_cast<uint32_t>(l));
        }
        s.rank[0] = kNoStarter;
    }
    progressCheckpoint(0.7);
    {
        ProgressStage stage(0.7, 1.0);
        parallelForWithProgress(strips.size(), [&](size_t i) {
            Strip& s = strips[i];
            for (size_t l = 1; l < s.rep.size(); ++l)
                s.rep[l] = kLabelBase + 1 + s.rank[s.rep[l]];
            for (int y = s.y0; y < s.y1; ++y) {
                uint32_t* row = mask.row32(y);
                for (int x = 1; x < w - 1; ++x)
                    if (row[x] != 0) row[x] = s.rep[row[x]];
            }
        });
    }
    result.provisionalCount = static_cast<uint32_t>(total);
    result.lastLabel = kLabelBase + static_cast<uint32_t>(total);
    return result;
}

} // namespace

LabelResult labelMask(Bitmap& mask, uint32_t maxLabels) {
    LabelResult result;
    if (mask.pixelFormat() != PixelFormat::Argb32) {
        result.status = LabelStatus::NotA32BitMask;
        return result;
    }
    const int w = mask.width(), h = mask.height();
    clearBorder(mask, 0);
    if (w < 3 || h < 3) return result;
    maxLabels = std::min(maxLabels, kMaxLabelNumber);
    // Strips of rows, labelled apart and joined at their boundaries, also on one thread: that scan is
    // the faster one, and its numbering is that of one scan of the whole image.
    return labelMaskInStrips(mask, maxLabels, std::max(1u, analysisThreads()));
}

LabelResult relabelWithBackground(Bitmap& labels, const std::vector<uint32_t>& background, uint32_t maxLabels) {
    LabelResult result;
    if (labels.pixelFormat() != PixelFormat::Argb32) {
        result.status = LabelStatus::NotA32BitMask;
        return result;
    }
    const int w = labels.width(), h = labels.height();
    clearBorder(labels, 0);
    if (w < 3 || h < 3) return result;
    std::vector<uint32_t> bg(background);
    bg.push_back(0);
    std::sort(bg.begin(), bg.end());
    auto isBackground = [&](uint32_t v) { return std::binary_search(bg.begin(), bg.end(), v); };

    // Provisional numbers live in a side buffer: the new label values may equal old values of pixels
    // not yet visited.
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    LargeBuffer<uint32_t> index(n);
    Equivalences eq;
    std::vector<uint32_t> value{0}; // label value of each provisional number
    uint32_t counter = kLabelBase;
    for (int y = 1; y < h - 1; ++y) {
        const uint32_t* row = labels.row32(y);
        uint32_t* idx = index.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        const uint32_t* above = idx - w;
        for (int x = 1; x < w - 1; ++x) {
            if (isBackground(row[x])) continue;
            const uint32_t nb[4] = {above[x + 1], above[x], above[x - 1], idx[x - 1]};
            uint32_t mine = firstLabelled(nb);
            if (mine == 0) {
                do {
                    if (counter == 0xFFFFFFFFu || eq.count() >= maxLabels) {
                        result.status = LabelStatus::TooManyLabels;
                        return result;
                    }
                    ++counter;
                } while (isBackground(counter));
                mine = eq.add();
                value.push_back(counter);
            } else {
                for (uint32_t v : nb)
                    if (v != 0 && v != mine) eq.unite(mine, v);
            }
            idx[x] = mine;
        }
    }
    const std::vector<uint32_t>& rep = eq.flatten();
    for (int y = 1; y < h - 1; ++y) {
        uint32_t* row = labels.row32(y);
        const uint32_t* idx = index.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int x = 1; x < w - 1; ++x)
            if (idx[x] != 0) row[x] = value[rep[idx[x]]];
    }
    result.provisionalCount = eq.count();
    result.lastLabel = counter;
    return result;
}

namespace {

// Whether the kept pixel at x of `mid` is an outline pixel, from the kept flags (non-zero) of its row
// and the rows above and below.
inline bool isOutlinePixel(const uint8_t* up, const uint8_t* mid, const uint8_t* down, int x) {
    const bool N = up[x], S = down[x], W = mid[x - 1], E = mid[x + 1];
    const bool NW = up[x - 1], NE = up[x + 1], SW = down[x - 1], SE = down[x + 1];
    if (N && S && W && E && NW && NE && SW && SE) return false;
    // A corner pixel whose two arms already carry the outline adds nothing to it.
    const bool redundant = (N && E && !W && !SW && !S) || (W && N && !E && !SE && !S) ||
                           (W && S && !E && !NE && !N) || (E && S && !W && !N && !NW);
    return !redundant;
}

} // namespace

BitmapPtr outlineImage(const Bitmap& kept) {
    const int w = kept.width(), h = kept.height();
    BitmapPtr out = createGrey8(w, h);
    if (!out || kept.pixelFormat() != PixelFormat::Indexed8) return out;
    for (int y = 1; y < h - 1; ++y) {
        const uint8_t* up = kept.row(y - 1);
        const uint8_t* mid = kept.row(y);
        const uint8_t* down = kept.row(y + 1);
        uint8_t* o = out->row(y);
        for (int x = 1; x < w - 1; ++x)
            if (mid[x] != 0 && isOutlinePixel(up, mid, down, x)) o[x] = 255;
    }
    return out;
}

namespace {

constexpr uint8_t kInitialOrder[8] = {0, 2, 6, 4, 1, 7, 3, 5};
constexpr uint8_t kSearchOrder[8][8] = {
    {0, 2, 6, 1, 7, 3, 5, 4}, {2, 0, 1, 3, 7, 4, 6, 5}, {2, 4, 0, 3, 1, 5, 7, 6}, {4, 2, 3, 5, 1, 6, 0, 7},
    {4, 6, 2, 5, 3, 7, 1, 0}, {6, 4, 5, 7, 3, 0, 2, 1}, {6, 0, 4, 7, 5, 1, 3, 2}, {0, 6, 7, 1, 5, 2, 4, 3},
};

// Outline points: two 16-bit coordinates where the image allows (half the memory of the gathered
// outlines), 32-bit ones otherwise. The tracing is the same for both.
struct Point {
    int32_t x, y;
};
struct SmallPoint {
    uint16_t x, y;
};

// The outline points of one cell, with a membership grid over their bounding box (one ring of margin so
// neighbour look-ups need no bounds test).
template <typename Point>
class PointSet {
public:
    explicit PointSet(std::vector<Point>& pts) : m_points(pts) {
        std::sort(m_points.begin(), m_points.end(),
                  [](const Point& a, const Point& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
        int32_t x0 = m_points.front().x, x1 = x0, y0 = m_points.front().y, y1 = y0;
        for (const Point& p : m_points) {
            x0 = std::min<int32_t>(x0, p.x);
            x1 = std::max<int32_t>(x1, p.x);
            y0 = std::min<int32_t>(y0, p.y);
            y1 = std::max<int32_t>(y1, p.y);
        }
        m_x0 = x0 - 1;
        m_y0 = y0 - 1;
        m_w = static_cast<size_t>(x1 - x0 + 3);
        m_grid.assign(m_w * static_cast<size_t>(y1 - y0 + 3), 0);
        for (const Point& p : m_points) m_grid[index(p.x, p.y)] = 1;
        m_left = m_points.size();
    }
    bool has(int32_t x, int32_t y) const { return m_grid[index(x, y)] != 0; }
    void remove(int32_t x, int32_t y) {
        uint8_t& g = m_grid[index(x, y)];
        if (g) {
            g = 0;
            --m_left;
        }
    }
    bool empty() const { return m_left == 0; }
    // The remaining point with the smallest x, then the smallest y.
    Point first() {
        while (!has(m_points[m_next].x, m_points[m_next].y)) ++m_next;
        return m_points[m_next];
    }

private:
    size_t index(int32_t x, int32_t y) const {
        return static_cast<size_t>(y - m_y0) * m_w + static_cast<size_t>(x - m_x0);
    }
    std::vector<Point>& m_points;
    std::vector<uint8_t> m_grid;
    int32_t m_x0 = 0, m_y0 = 0;
    size_t m_w = 0;
    size_t m_left = 0;
    size_t m_next = 0;
};

template <typename Point>
void traceCell(std::vector<Point>& points, TSetOfChainCode& chains) {
    PointSet<Point> set(points);
    while (!set.empty()) {
        const Point start = set.first();
        int order = -1;
        for (int i = 0; i < 8; ++i) {
            const uint8_t d = kInitialOrder[i];
            if (set.has(start.x + kChainDx[d], start.y + kChainDy[d])) {
                order = i;
                break;
            }
        }
        if (order < 0) {
            set.remove(start.x, start.y);
            continue;
        }
        TChainCode chain(start.x, start.y);
        int32_t curX = start.x, curY = start.y;
        for (;;) {
            set.remove(curX, curY);
            int taken = -1;
            for (uint8_t d : kSearchOrder[order]) {
                if (set.has(curX + kChainDx[d], curY + kChainDy[d])) {
                    taken = d;
                    break;
                }
            }
            if (taken < 0) break;
            chain.steps.push_back(static_cast<uint8_t>(taken));
            curX += kChainDx[taken];
            curY += kChainDy[taken];
            order = taken;
        }
        if (!chain.steps.empty()) chains.push_back(std::move(chain));
    }
}

} // namespace

namespace {

// Outline points of each label, gathered by bands of rows.
template <typename Point>
using PointsByLabel = std::unordered_map<uint32_t, std::vector<Point>>;

template <typename Point>
void addPoint(PointsByLabel<Point>& points, uint32_t label, int x, int y, uint32_t& lastLabel,
              std::vector<Point>*& lastPoints) {
    if (label != lastLabel || !lastPoints) {
        lastLabel = label;
        lastPoints = &points[label];
    }
    lastPoints->push_back(Point{static_cast<decltype(Point::x)>(x), static_cast<decltype(Point::y)>(y)});
}

// Joins the points of the bands and traces every label's outline, labels in parallel. The tracing sorts a
// cell's points first, so the order the bands add them in does not matter.
template <typename Point>
void traceGathered(std::vector<PointsByLabel<Point>>& bands, TSetOfCellBounds& bounds) {
    PointsByLabel<Point> points = std::move(bands.front());
    for (size_t b = 1; b < bands.size(); ++b) {
        for (auto& [label, pts] : bands[b]) {
            std::vector<Point>& to = points[label];
            to.insert(to.end(), pts.begin(), pts.end());
        }
        bands[b] = {};
    }
    std::vector<uint32_t> labels;
    labels.reserve(points.size());
    for (const auto& kv : points) labels.push_back(kv.first);
    std::sort(labels.begin(), labels.end());

    std::unordered_map<uint32_t, size_t> existing;
    for (size_t i = 0; i < bounds.size(); ++i) existing.emplace(bounds[i].label, i);
    std::vector<size_t> slot(labels.size());
    std::vector<std::vector<Point>*> cellPoints(labels.size());
    for (size_t k = 0; k < labels.size(); ++k) {
        const uint32_t label = labels[k];
        auto it = existing.find(label);
        if (it == existing.end()) {
            slot[k] = bounds.size();
            bounds.emplace_back(label);
            existing.emplace(label, slot[k]);
        } else {
            slot[k] = it->second;
        }
        cellPoints[k] = &points[label];
    }
    constexpr size_t kBatch = 32;
    parallelForWithProgress((labels.size() + kBatch - 1) / kBatch, [&](size_t batch) {
        const size_t end = std::min(labels.size(), (batch + 1) * kBatch);
        for (size_t k = batch * kBatch; k < end; ++k) {
            traceCell(*cellPoints[k], bounds[slot[k]].chains);
            *cellPoints[k] = {};
        }
    });
}

// Bands of rows for the passes over a whole image: one on one thread, a few per thread otherwise.
std::vector<std::pair<int, int>> rowBands(int y0, int y1) {
    const int rows = std::max(0, y1 - y0);
    const unsigned threads = analysisThreads();
    const int count = threads > 1 ? std::min(rows, static_cast<int>(threads) * 8) : std::min(rows, 1);
    std::vector<std::pair<int, int>> bands;
    for (int b = 0; b < count; ++b)
        bands.emplace_back(y0 + static_cast<int>(int64_t{rows} * b / count),
                           y0 + static_cast<int>(int64_t{rows} * (b + 1) / count));
    return bands;
}

// Gathers the outline points of every band with gather(band, points) on the analysis threads, as 16-bit
// points where the picture allows, then traces them.
template <typename Gather>
void gatherAndTrace(int w, int h, size_t bandCount, TSetOfCellBounds& bounds, const Gather& gather) {
    auto run = [&](auto pointType) {
        std::vector<PointsByLabel<decltype(pointType)>> bands(bandCount);
        {
            ProgressStage stage(0.0, 0.3);
            parallelForWithProgress(bandCount, [&](size_t b) { gather(b, bands[b]); });
        }
        ProgressStage stage(0.3, 1.0);
        traceGathered(bands, bounds);
    };
    if (w <= 65536 && h <= 65536)
        run(SmallPoint{});
    else
        run(Point{});
}

} // namespace

void traceOutlines(const Bitmap& labelImage, const Bitmap& outline, TSetOfCellBounds& bounds) {
    const int w = std::min(labelImage.width(), outline.width());
    const int h = std::min(labelImage.height(), outline.height());
    if (labelImage.pixelFormat() != PixelFormat::Argb32 || outline.pixelFormat() != PixelFormat::Indexed8) return;
    const auto ranges = rowBands(1, h - 1);
    if (ranges.empty()) return;
    gatherAndTrace(w, h, ranges.size(), bounds, [&](size_t b, auto& points) {
        uint32_t lastLabel = 0;
        typename std::remove_reference_t<decltype(points)>::mapped_type* lastPoints = nullptr;
        for (int y = ranges[b].first; y < ranges[b].second; ++y) {
            const uint8_t* o = outline.row(y);
            const uint32_t* l = labelImage.row32(y);
            for (int x = 1; x < w - 1; ++x)
                if (o[x] != 0 && l[x] != 0) addPoint(points, l[x], x, y, lastLabel, lastPoints);
        }
    });
}

TSetOfCellBounds traceKeptOutlines(const Bitmap& labelImage, const std::set<uint32_t>& removed) {
    TSetOfCellBounds bounds;
    const int w = labelImage.width(), h = labelImage.height();
    if (labelImage.pixelFormat() != PixelFormat::Argb32 || w < 3 || h < 3) return bounds;
    const auto ranges = rowBands(1, h - 1);
    gatherAndTrace(w, h, ranges.size(), bounds, [&](size_t b, auto& points) {
        // Three rows of kept flags roll down the band: the outline image is never made whole.
        std::vector<uint8_t> flags(static_cast<size_t>(w) * 3);
        uint32_t cachedLabel = 0;
        bool cachedKept = false;
        auto keptRow = [&](int y, uint8_t* k) {
            std::fill(k, k + w, uint8_t{0});
            if (y < 1 || y > h - 2) return; // the outer ring is never kept
            const uint32_t* l = labelImage.row32(y);
            for (int x = 1; x < w - 1; ++x) {
                if (l[x] != cachedLabel) {
                    cachedLabel = l[x];
                    cachedKept = cachedLabel != 0 && removed.find(cachedLabel) == removed.end();
                }
                k[x] = cachedKept;
            }
        };
        uint8_t* up = flags.data();
        uint8_t* mid = up + w;
        uint8_t* down = mid + w;
        keptRow(ranges[b].first - 1, up);
        keptRow(ranges[b].first, mid);
        uint32_t lastLabel = 0;
        typename std::remove_reference_t<decltype(points)>::mapped_type* lastPoints = nullptr;
        for (int y = ranges[b].first; y < ranges[b].second; ++y) {
            keptRow(y + 1, down);
            const uint32_t* l = labelImage.row32(y);
            for (int x = 1; x < w - 1; ++x)
                if (mid[x] != 0 && l[x] != 0 && isOutlinePixel(up, mid, down, x))
                    addPoint(points, l[x], x, y, lastLabel, lastPoints);
            std::swap(up, mid);
            std::swap(mid, down);
        }
    });
    return bounds;
}

std::vector<LabelCount> countLabels(const Bitmap& labelImage) {
    std::unordered_map<uint32_t, uint64_t> counts;
    const int w = labelImage.width(), h = labelImage.height();
    if (labelImage.pixelFormat() != PixelFormat::Argb32) return {};
    for (int y = 1; y < h - 1; ++y) {
        const uint32_t* l = labelImage.row32(y);
        int x = 1;
        while (x < w - 1) {
            const uint32_t v = l[x];
            int run = x + 1;
            while (run < w - 1 && l[run] == v) ++run;
            if (v != 0) counts[v] += static_cast<uint64_t>(run - x);
            x = run;
        }
    }
    std::vector<LabelCount> out;
    out.reserve(counts.size());
    for (const auto& kv : counts) out.push_back({kv.first, kv.second});
    std::sort(out.begin(), out.end(), [](const LabelCount& a, const LabelCount& b) { return a.label < b.label; });
    return out;
}

} // namespace quadrel
