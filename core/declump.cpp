// SPDX-License-Identifier: BSD-3-Clause
#include "core/declump.h"

#include "core/cells.h"
#include "core/distance_transform.h"
#include "core/measurement.h"
#include "core/parallel.h"
#include "core/progress.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <queue>
#include <unordered_map>
#include <utility>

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

struct CellRuns {
    uint32_t label = 0;
    int32_t xMin = std::numeric_limits<int32_t>::max(), xMax = -1, yMin = std::numeric_limits<int32_t>::max(),
            yMax = -1;
    std::vector<Run> runs;
};

constexpr int32_t kLine = -1;

// A split cell: its box and the part every pixel of the box went to (0 outside the cell, kLine on a line).
struct SplitCell {
    size_t cell;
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
        // Box indices are 32-bit and a squared distance of up to 65535^2 fits one.
        if (n > std::numeric_limits<uint32_t>::max() || std::min(m_w, m_h) > 131070) throw std::bad_alloc();
        m_mask.assign(n, 0);
        for (const Run& r : cell.runs)
            std::fill_n(m_mask.begin() + static_cast<ptrdiff_t>(index(r.x0, r.y)), r.x1 - r.x0, uint8_t{1});
        for (int k = 0; k < 8; ++k)
            m_offset[k] = static_cast<ptrdiff_t>(kDy[k]) * m_w + kDx[k];

        const bool byDistance = st.by == DeclumpBy::Shape;
        m_relative = st.by == DeclumpBy::Both && st.relativeDepth < 0 ? kDefaultRelativeDepth : st.relativeDepth;
        m_base = 0.0;
        int markers;
        if (byDistance) {
            m_d2.assign(n, 0);
            m_top = squaredDistances(cell.runs, m_x0, m_y0, static_cast<size_t>(m_w), m_d2.data(), m_envelope);
            roots(m_top);
            const uint32_t* d2 = m_d2.data();
            const double* root = m_levelValue.data();
            m_depth = st.depth;
            markers = st.markers == DeclumpMarkers::FromLevelSets ? -1 : peakMarkers(
                cell, st.markers == DeclumpMarkers::Auto, [&](uint32_t p) { return root[d2[p]]; }, [&](uint32_t q, uint32_t p) { return d2[q] > d2[p]; },
                [&](double level) {
                    // The least squared distance whose root reaches the level, found with the same roots.
                    uint32_t t = 1;
                    if (level > 1.0) {
                        t = static_cast<uint32_t>(std::min(std::ceil(level * level), static_cast<double>(m_top) + 1));
                        while (t > 1 && std::sqrt(static_cast<double>(t - 1)) >= level)
                            --t;
                        while (std::sqrt(static_cast<double>(t)) < level)
                            ++t;
                    }
                    return [d2, t](uint32_t q) { return d2[q] >= t; };
                });
            if (markers < 0) markers = distanceMarkers(cell, st.depth);
        } else {
            if (st.by == DeclumpBy::Both)
                landscapeBoth(cell, st, source, plane);
            else
                landscape(cell, st, source, plane);
            const double* f = m_f.data();
            m_depth = st.depth;
            markers = st.markers == DeclumpMarkers::FromLevelSets ? -1 : peakMarkers(
                cell, st.markers == DeclumpMarkers::Auto, [&](uint32_t p) { return f[p]; }, [&](uint32_t q, uint32_t p) { return f[q] > f[p]; },
                [&](double level) { return [f, level](uint32_t q) { return f[q] >= level; }; });
            if (markers < 0)
                markers = intensityMarkers(cell, st.depth, st.brightObjects,
                                           plane == nullptr && st.by == DeclumpBy::Intensity);
        }
        if (markers <= 1) return 1;
        paintMarkers(byDistance);
        flood(cell, byDistance);
        thinLines(cell);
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

    // The samples of the cell, turned so that its middles are peaks; NaN outside the cell, so that no
    // comparison takes an outside pixel for a neighbour.
    void landscape(const CellRuns& cell, const DeclumpSettings& st, const Bitmap* source, const NativePlane* plane) {
        m_f.assign(m_mask.size(), std::numeric_limits<double>::quiet_NaN());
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
        // A relative depth is a part of the rise above the cell's lowest sample.
        m_base = std::numeric_limits<double>::infinity();
        for (const Run& r : cell.runs)
            for (size_t p = index(r.x0, r.y), e = p + static_cast<size_t>(r.x1 - r.x0); p < e; ++p)
                if (std::isfinite(m_f[p])) m_base = std::min(m_base, m_f[p]);
        if (!std::isfinite(m_base)) m_base = 0.0;
    }

    // The landscape of DeclumpBy::Both (see there): NaN outside the cell.
    void landscapeBoth(const CellRuns& cell, const DeclumpSettings& st, const Bitmap* source, const NativePlane* plane) {
        const size_t n = m_mask.size();
        // The cell with its holes filled: what the box's margin cannot reach through outside pixels (4-connected,
        // as the cell is 8-connected) is a hole.
        std::vector<uint8_t>& outside = m_outside;
        outside.assign(n, 0);
        m_fifo.clear();
        for (int32_t y = 0; y < m_h; ++y)
            for (int32_t x = 0; x < m_w; ++x)
                if (x == 0 || y == 0 || x == m_w - 1 || y == m_h - 1) {
                    const auto p = static_cast<uint32_t>(y * m_w + x);
                    outside[p] = 1;
                    m_fifo.push_back(p);
                }
        for (size_t head = 0; head < m_fifo.size(); ++head) {
            const uint32_t p = m_fifo[head];
            const int32_t x = static_cast<int32_t>(p % static_cast<uint32_t>(m_w)), y = static_cast<int32_t>(p / static_cast<uint32_t>(m_w));
            const int32_t nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
            for (int k = 0; k < 4; ++k) {
                if (nx[k] < 0 || ny[k] < 0 || nx[k] >= m_w || ny[k] >= m_h) continue;
                const auto q = static_cast<uint32_t>(ny[k] * m_w + nx[k]);
                if (outside[q] || (m_mask[q] & kInside)) continue;
                outside[q] = 1;
                m_fifo.push_back(q);
            }
        }
        for (uint8_t& o : outside)
            o = o ? 0 : 1; // now: inside the filled cell
        const std::vector<int64_t> d2 = squaredDistanceTransform(outside, m_w, m_h);
        std::vector<double>& d = m_smooth;
        d.assign(n, 0.0);
        int64_t top = 0;
        for (size_t p = 0; p < n; ++p) {
            d[p] = std::sqrt(static_cast<double>(d2[p]));
            top = std::max(top, d2[p]);
        }
        gaussianSmooth(d, m_w, m_h, 1.0);
        m_f.assign(n, std::numeric_limits<double>::quiet_NaN());
        const bool picture = plane || source;
        if (!picture) {
            for (const Run& r : cell.runs)
                for (size_t p = index(r.x0, r.y), e = p + static_cast<size_t>(r.x1 - r.x0); p < e; ++p)
                    m_f[p] = d[p];
            return;
        }
        // The samples around the box, far enough for the smoothing, the picture's edge repeated beyond it.
        // At most 8 pixels: a cell of hundreds of pixels across (a wrong polarity makes one of the background)
        // would otherwise be smoothed with a kernel as wide.
        const double sigma = std::clamp(0.3 * std::sqrt(static_cast<double>(top)), 0.5, 8.0);
        const int32_t k = static_cast<int32_t>(std::ceil(3.0 * sigma));
        const int32_t ww = m_w + 2 * k, wh = m_h + 2 * k;
        const int32_t width = plane ? plane->width() : source->width(), height = plane ? plane->height() : source->height();
        const double sign = st.brightObjects ? 1.0 : -1.0;
        std::vector<double>& win = m_window;
        win.assign(static_cast<size_t>(ww) * static_cast<size_t>(wh), 0.0);
        for (int32_t wy = 0; wy < wh; ++wy) {
            const int32_t y = std::clamp(m_y0 - k + wy, 0, height - 1);
            double* row = win.data() + static_cast<size_t>(wy) * static_cast<size_t>(ww);
            for (int32_t wx = 0; wx < ww; ++wx) {
                const int32_t x = std::clamp(m_x0 - k + wx, 0, width - 1);
                double v;
                if (plane) {
                    v = plane->value(x, y);
                    if (std::isnan(v)) v = 0.0;
                } else if (source->pixelFormat() == PixelFormat::Indexed8) {
                    v = greyLevel(source->palette()[source->row(y)[x]]);
                } else {
                    v = greyLevel(source->row32(y)[x]);
                }
                row[wx] = sign * v;
            }
        }
        gaussianSmooth(win, ww, wh, sigma);
        auto smoothed = [&](size_t p) {
            const size_t x = p % static_cast<size_t>(m_w), y = p / static_cast<size_t>(m_w);
            return win[(y + static_cast<size_t>(k)) * static_cast<size_t>(ww) + x + static_cast<size_t>(k)];
        };
        double base = std::numeric_limits<double>::infinity();
        for (const Run& r : cell.runs)
            for (size_t p = index(r.x0, r.y), e = p + static_cast<size_t>(r.x1 - r.x0); p < e; ++p)
                base = std::min(base, smoothed(p));
        for (const Run& r : cell.runs)
            for (size_t p = index(r.x0, r.y), e = p + static_cast<size_t>(r.x1 - r.x0); p < e; ++p)
                m_f[p] = d[p] * std::max(smoothed(p) - base, 0.0);
    }

    // A Gaussian filter of a w x h array, in place, the edge values repeated beyond it.
    void gaussianSmooth(std::vector<double>& a, int32_t w, int32_t h, double sigma) {
        const int32_t r = static_cast<int32_t>(std::ceil(3.0 * sigma));
        m_kernel.assign(static_cast<size_t>(2 * r + 1), 0.0);
        double sum = 0.0;
        for (int32_t i = -r; i <= r; ++i)
            sum += m_kernel[static_cast<size_t>(i + r)] = std::exp(-0.5 * i * i / (sigma * sigma));
        for (double& c : m_kernel)
            c /= sum;
        std::vector<double>& line = m_line;
        for (int32_t y = 0; y < h; ++y) {
            double* row = a.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
            line.assign(row, row + w);
            for (int32_t x = 0; x < w; ++x) {
                double v = 0.0;
                for (int32_t i = -r; i <= r; ++i)
                    v += m_kernel[static_cast<size_t>(i + r)] * line[static_cast<size_t>(std::clamp(x + i, 0, w - 1))];
                row[x] = v;
            }
        }
        line.resize(static_cast<size_t>(h));
        for (int32_t x = 0; x < w; ++x) {
            for (int32_t y = 0; y < h; ++y)
                line[static_cast<size_t>(y)] = a[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
            for (int32_t y = 0; y < h; ++y) {
                double v = 0.0;
                for (int32_t i = -r; i <= r; ++i)
                    v += m_kernel[static_cast<size_t>(i + r)] * line[static_cast<size_t>(std::clamp(y + i, 0, h - 1))];
                a[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = v;
            }
        }
    }

    // How far below a peak of value v its marker reaches: the absolute depth, or the relative depth's part of
    // the peak's rise above the base. v - depthOf(v) grows with v, as the markers' search needs.
    double depthOf(double v) const { return m_relative >= 0.0 ? m_relative * (v - m_base) : m_depth; }

    // m_levelValue[t] = sqrt(t) for every squared distance t of the cell: f where it is needed.
    void roots(uint32_t top) {
        if (m_levelValue.size() > top) return;
        const size_t from = m_levelValue.size();
        m_levelValue.resize(static_cast<size_t>(top) + 1);
        for (size_t t = from; t <= top; ++t)
            m_levelValue[t] = std::sqrt(static_cast<double>(t));
    }

    static constexpr uint8_t kInside = 1, kPassed = 2, kMarker = 4, kQueued = 8; // bits of m_mask

    // The markers (see below) found from the peaks, mostly without touching the rest of the cell: a pixel
    // with no higher neighbour, of value M, seeds a search of the part of {f >= M - depth} around it.
    // Meeting a higher pixel ends the search; else the part is a marker. A pixel such a search passed lies
    // in a part that holds that higher pixel at every lower level too, so it seeds no marker itself. Returns
    // -1 when the searches went over the cell too often (many low bumps), for the union-find to take over.
    // `higher(q, p)`: q is in the cell and above p; `reach(level)` gives the test for q in the cell at
    // `level` or above.
    template <typename Value, typename Higher, typename Reach>
    int peakMarkers(const CellRuns& cell, bool bounded, const Value& value, const Higher& higher, const Reach& reach) {
        m_seeds.clear();
        m_peaks.clear();
        size_t pixels = 0;
        for (const Run& r : cell.runs) {
            const auto first = static_cast<uint32_t>(index(r.x0, r.y));
            for (uint32_t p = first; p < first + static_cast<uint32_t>(r.x1 - r.x0); ++p) {
                bool top = true;
                for (int k = 0; k < 8; ++k)
                    top &= !higher(static_cast<uint32_t>(static_cast<ptrdiff_t>(p) + m_offset[k]), p);
                if (top) m_peaks.push_back(p);
            }
            pixels += static_cast<size_t>(r.x1 - r.x0);
        }
        if (m_peaks.size() == 1) {
            m_seeds.push_back({m_peaks[0], value(m_peaks[0]) - depthOf(value(m_peaks[0]))});
            return 1;
        }
        m_visit.resize(m_mask.size());
        size_t budget = bounded ? 4 * pixels + 1024 : std::numeric_limits<size_t>::max();
        for (const uint32_t c : m_peaks) {
            if (m_mask[c] & (kPassed | kMarker)) continue;
            if (++m_epoch == 0) {
                std::fill(m_visit.begin(), m_visit.end(), 0u);
                m_epoch = 1;
            }
            const double level = value(c) - depthOf(value(c));
            const auto in = reach(level);
            m_fifo.clear();
            m_fifo.push_back(c);
            m_visit[c] = m_epoch;
            bool marker = true;
            for (size_t head = 0; head < m_fifo.size() && marker; ++head) {
                const uint32_t p = m_fifo[head];
                for (int k = 0; k < 8; ++k) {
                    const auto q = static_cast<uint32_t>(static_cast<ptrdiff_t>(p) + m_offset[k]);
                    if (m_visit[q] == m_epoch) continue;
                    if (higher(q, c)) {
                        marker = false;
                        break;
                    }
                    if (in(q)) {
                        m_visit[q] = m_epoch;
                        m_fifo.push_back(q);
                    }
                }
            }
            const uint8_t mark = marker ? kMarker : kPassed;
            for (const uint32_t p : m_fifo)
                m_mask[p] |= mark;
            if (marker) m_seeds.push_back({c, level});
            if (m_fifo.size() > budget) return -1;
            budget -= m_fifo.size();
        }
        return static_cast<int>(m_seeds.size());
    }

    // The markers are the regional maxima of the h-maxima transform: the reconstruction by dilation of
    // f - depth under f. Its maxima are exactly the connected parts C of an upper level set {f >= v} whose
    // own highest value M gives v = M - depth (as the subtraction rounds). So no reconstruction is needed:
    // the level sets are built from the top down with a union-find, and a part is a marker unless it merges
    // with a higher part at a level of its v or above. A merge below the lower part's v means that both
    // parts had become markers before. The root of a part is a pixel at its highest value.
    uint32_t find(uint32_t p) {
        while (m_parent[p] != p) {
            m_parent[p] = m_parent[m_parent[p]];
            p = m_parent[p];
        }
        return p;
    }

    template <typename Value> void fire(uint32_t root, const Value& value) {
        if (m_fired[root]) return;
        m_fired[root] = 1;
        m_seeds.push_back({root, value(root) - depthOf(value(root))});
    }

    // Adds the pixels of one level (all of value `level`, below every pixel added before) and joins them to
    // their neighbours that are in already. `value(p)` is f at p; `in(q)` says whether q is a pixel of the
    // cell at `level` or above.
    template <typename Value, typename In>
    void joinLevel(const uint32_t* pixels, size_t count, double level, const Value& value, const In& in) {
        for (size_t j = 0; j < count; ++j) {
            m_parent[pixels[j]] = pixels[j];
            m_fired[pixels[j]] = 0;
        }
        for (size_t j = 0; j < count; ++j) {
            const uint32_t p = pixels[j];
            uint32_t root = find(p);
            for (int k = 0; k < 8; ++k) {
                const auto q = static_cast<uint32_t>(static_cast<ptrdiff_t>(p) + m_offset[k]);
                if (!in(q) || m_parent[q] == root) continue;
                uint32_t other = find(q);
                if (other == root) continue;
                uint32_t hi = root, lo = other;
                if (value(hi) < value(lo)) std::swap(hi, lo);
                if (level < value(lo) - depthOf(value(lo))) {
                    fire(hi, value);
                    fire(lo, value);
                }
                m_parent[lo] = hi;
                m_fired[hi] |= m_fired[lo];
                root = hi;
            }
        }
    }

    // Every part left that did not become a marker on the way down becomes one at the bottom.
    template <typename Value> int finishMarkers(const CellRuns& cell, const Value& value) {
        for (const Run& r : cell.runs)
            for (auto p = static_cast<uint32_t>(index(r.x0, r.y)), e = p + static_cast<uint32_t>(r.x1 - r.x0); p < e;
                 ++p)
                if (m_parent[p] == p) fire(p, value);
        return static_cast<int>(m_seeds.size());
    }

    void prepareMarkers(double depth) {
        const size_t n = m_mask.size();
        m_parent.resize(n);
        m_fired.resize(n);
        m_seeds.clear();
        m_depth = depth;
    }

    // The pixels into m_order by a key from 0 to `keys` - 1, the key in the order they are to be taken;
    // m_count[key] ends up as the end of that key's block.
    template <typename Key> void sortByKey(const CellRuns& cell, size_t keys, const Key& key) {
        m_count.assign(keys, 0);
        size_t pixels = 0;
        for (const Run& r : cell.runs) {
            const auto first = static_cast<uint32_t>(index(r.x0, r.y));
            for (uint32_t i = 0; i < static_cast<uint32_t>(r.x1 - r.x0); ++i)
                ++m_count[key(first + i)];
            pixels += static_cast<size_t>(r.x1 - r.x0);
        }
        m_order.resize(pixels);
        uint32_t start = 0;
        for (uint32_t& c : m_count)
            start += std::exchange(c, start);
        for (const Run& r : cell.runs) {
            const auto first = static_cast<uint32_t>(index(r.x0, r.y));
            for (uint32_t i = 0; i < static_cast<uint32_t>(r.x1 - r.x0); ++i)
                m_order[m_count[key(first + i)]++] = first + i;
        }
    }

    int distanceMarkers(const CellRuns& cell, double depth) {
        const uint32_t top = m_top;
        const uint32_t* d2 = m_d2.data();
        // From the largest squared distance down.
        sortByKey(cell, top, [&](uint32_t p) { return top - d2[p]; });
        prepareMarkers(depth);
        roots(top);
        const double* levelValue = m_levelValue.data();
        auto value = [&](uint32_t p) { return levelValue[d2[p]]; };
        uint32_t begin = 0;
        for (uint32_t key = 0; key < top; ++key) {
            const uint32_t end = m_count[key];
            if (end == begin) continue;
            const uint32_t t = top - key;
            joinLevel(m_order.data() + begin, end - begin, levelValue[t], value,
                      [&](uint32_t q) { return d2[q] >= t; });
            begin = end;
        }
        return finishMarkers(cell, value);
    }

    int intensityMarkers(const CellRuns& cell, double depth, bool bright, bool greyLevels) {
        const double* f = m_f.data();
        if (greyLevels) {
            // 256 levels: f is the grey level, or its negative for dark cells.
            sortByKey(cell, 256, [&](uint32_t p) {
                return bright ? 255u - static_cast<uint32_t>(f[p]) : static_cast<uint32_t>(-f[p]);
            });
        } else {
            m_byValue.clear();
            for (const Run& r : cell.runs) {
                const auto first = static_cast<uint32_t>(index(r.x0, r.y));
                for (uint32_t i = 0; i < static_cast<uint32_t>(r.x1 - r.x0); ++i)
                    m_byValue.push_back({f[first + i], first + i});
            }
            std::sort(m_byValue.begin(), m_byValue.end(),
                      [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
                          return a.first > b.first || (a.first == b.first && a.second < b.second);
                      });
            m_order.resize(m_byValue.size());
            for (size_t j = 0; j < m_byValue.size(); ++j)
                m_order[j] = m_byValue[j].second;
        }
        prepareMarkers(depth);
        auto value = [&](uint32_t p) { return f[p]; };
        for (size_t begin = 0; begin < m_order.size();) {
            const double level = f[m_order[begin]];
            size_t end = begin + 1;
            while (end < m_order.size() && f[m_order[end]] == level)
                ++end;
            // NaN outside the cell compares false.
            joinLevel(m_order.data() + begin, end - begin, level, value, [&](uint32_t q) { return f[q] >= level; });
            begin = end;
        }
        return finishMarkers(cell, value);
    }

    // Each marker is the part of {f >= v} around its seed; markers never overlap.
    void paintMarkers(bool byDistance) {
        const size_t n = m_mask.size();
        m_part.assign(n, 0);
        int32_t number = 0;
        for (const Seed& s : m_seeds) {
            ++number;
            auto atLeast = [&](size_t q) {
                if (!m_mask[q]) return false;
                return (byDistance ? std::sqrt(static_cast<double>(m_d2[q])) : m_f[q]) >= s.level;
            };
            m_fifo.clear();
            m_fifo.push_back(s.pixel);
            m_part[s.pixel] = number;
            for (size_t head = 0; head < m_fifo.size(); ++head) {
                const size_t p = m_fifo[head];
                for (int k = 0; k < 8; ++k) {
                    const size_t q = static_cast<size_t>(static_cast<ptrdiff_t>(p) + m_offset[k]);
                    if (m_part[q] == 0 && atLeast(q)) {
                        m_part[q] = number;
                        m_fifo.push_back(static_cast<uint32_t>(q));
                    }
                }
            }
        }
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
    void flood(const CellRuns& cell, bool byDistance) {
        // The squared distances are whole numbers in the order of the distances: a bucket for each.
        if (byDistance)
            floodBuckets(cell, m_top);
        else
            floodHeap(cell);
    }

    template <typename Push> void pushNeighbours(size_t p, Push&& push) {
        for (int k = 0; k < 8; ++k) {
            const size_t q = static_cast<size_t>(static_cast<ptrdiff_t>(p) + m_offset[k]);
            if ((m_mask[q] & (kInside | kQueued)) == kInside && m_part[q] == 0) {
                m_mask[q] |= kQueued;
                push(q);
            }
        }
    }

    // The flooding starts from the marker pixels in scan order.
    template <typename Push> void pushAroundMarkers(const CellRuns& cell, Push&& push) {
        for (const Run& r : cell.runs)
            for (size_t p = index(r.x0, r.y), e = p + static_cast<size_t>(r.x1 - r.x0); p < e; ++p)
                if (m_part[p] > 0) pushNeighbours(p, push);
    }

    void floodHeap(const CellRuns& cell) {
        std::priority_queue<Entry> queue;
        uint64_t order = 0;
        auto push = [&](size_t q) { queue.push({m_f[q], order++, static_cast<uint32_t>(q)}); };
        pushAroundMarkers(cell, push);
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
    void floodBuckets(const CellRuns& cell, size_t top) {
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
        pushAroundMarkers(cell, push);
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
    void thinLines(const CellRuns& cell) {
        std::vector<uint32_t>& open = m_fifo;
        open.clear();
        for (const Run& r : cell.runs)
            for (auto p = static_cast<uint32_t>(index(r.x0, r.y)), e = p + static_cast<uint32_t>(r.x1 - r.x0); p < e; ++p)
                if (m_part[p] <= 0) open.push_back(p);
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

    struct Seed {
        uint32_t pixel;
        double level;
    };

    int32_t m_x0 = 0, m_y0 = 0, m_w = 0, m_h = 0;
    ptrdiff_t m_offset[8]{};
    uint32_t m_top = 0; // the largest squared distance of the cell
    std::vector<uint8_t> m_mask;
    std::vector<uint32_t> m_d2;
    std::vector<double> m_f;
    std::vector<int32_t> m_part;
    // The union-find of the level sets: parent, and by root whether it became a marker.
    std::vector<uint32_t> m_parent, m_order, m_count;
    std::vector<double> m_levelValue; // the square root of every squared distance up to m_top
    double m_depth = 0.0;
    double m_relative = -1.0, m_base = 0.0; // the relative depth (negative: none) and the height it is a part of
    std::vector<uint8_t> m_outside;
    std::vector<double> m_smooth, m_window, m_kernel, m_line;
    std::vector<uint8_t> m_fired;
    std::vector<std::pair<double, uint32_t>> m_byValue;
    std::vector<Seed> m_seeds;
    std::vector<uint32_t> m_peaks, m_visit; // pixels with no higher neighbour; the search that reached a pixel
    uint32_t m_epoch = 0;
    std::vector<int32_t> m_head, m_tail, m_next; // the buckets of the flooding
    std::vector<uint32_t> m_fifo;
    EnvelopeScratch m_envelope;
};

} // namespace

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
    if (std::isnan(settings.relativeDepth) || settings.relativeDepth > 1.0) return fail(DeclumpStatus::BadDepth);
    const int w = labels.width(), h = labels.height();
    if (settings.by == DeclumpBy::Both) {
        // Both takes the samples when there are any, else the shape alone.
        if (plane && (plane->width() != w || plane->height() != h)) return fail(DeclumpStatus::SizeMismatch);
        if (source && !plane) {
            const PixelFormat f = source->pixelFormat();
            if (f != PixelFormat::Argb32 && f != PixelFormat::Rgb32 && f != PixelFormat::Indexed8)
                source = nullptr;
            else if (source->width() != w || source->height() != h)
                return fail(DeclumpStatus::SizeMismatch);
        }
    } else if (settings.by == DeclumpBy::Intensity) {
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
        // The result starts empty (its frame stays background) and takes the cells that stay as the runs are
        // read, so the label image is gone through once and not copied first.
        BitmapPtr out = Bitmap::create(w, h, PixelFormat::Argb32);
        if (!out) return fail(DeclumpStatus::OutOfMemory);
        if (labels.hasResolution()) out->setResolution(labels.horizontalResolution(), labels.verticalResolution());
        if (labels.paletteCount() > 0) out->setPalette(labels.palette(), labels.paletteCount(), labels.paletteFlags());
        result.labels = out;
        if (w < 3 || h < 3) return result;

        // The runs of every cell, in scan order. Labels numbered from kLabelBase, as the labelling numbers
        // them, find their cell in a table; others in a hash map.
        std::vector<CellRuns> cells;
        std::unordered_map<uint32_t, uint32_t> index;
        constexpr uint32_t kNoCell = std::numeric_limits<uint32_t>::max();
        std::vector<uint32_t> byNumber;
        const size_t numbers = static_cast<size_t>(w - 2) * static_cast<size_t>(h - 2) / 4 + 1;
        auto cellOf = [&](uint32_t v) -> CellRuns& {
            const size_t k = static_cast<size_t>(v - kLabelBase);
            if (v > kLabelBase && k < numbers) {
                if (k >= byNumber.size()) byNumber.resize(std::min(numbers, std::max(k + 1, 2 * byNumber.size())), kNoCell);
                uint32_t& c = byNumber[k];
                if (c == kNoCell) {
                    c = static_cast<uint32_t>(cells.size());
                    cells.emplace_back().label = v;
                }
                return cells[c];
            }
            auto [it, added] = index.try_emplace(v, static_cast<uint32_t>(cells.size()));
            if (added) cells.emplace_back().label = v;
            return cells[it->second];
        };
        for (int y = 1; y < h - 1; ++y) {
            progressCheckpoint(0.1 * y / h);
            const uint32_t* row = labels.row32(y);
            uint32_t* target = out->row32(y);
            int x = 1;
            uint32_t lastLabel = 0;
            CellRuns* last = nullptr;
            while (x < w - 1) {
                // Background comes in long stretches: eight pixels at a time.
                while (x + 8 <= w - 1 &&
                       (row[x] | row[x + 1] | row[x + 2] | row[x + 3] | row[x + 4] | row[x + 5] | row[x + 6] |
                        row[x + 7]) == 0)
                    x += 8;
                while (x < w - 1 && row[x] == 0)
                    ++x;
                if (x == w - 1) break;
                const uint32_t v = row[x];
                int e = x + 1;
                while (e < w - 1 && row[e] == v)
                    ++e;
                if (!last || v != lastLabel) {
                    last = &cellOf(v);
                    lastLabel = v;
                }
                last->runs.push_back({y, x, e});
                last->xMin = std::min(last->xMin, x);
                last->xMax = std::max(last->xMax, e - 1);
                last->yMin = std::min(last->yMin, y);
                last->yMax = std::max(last->yMax, y);
                std::fill(target + x, target + e, v);
                x = e;
            }
        }

        // Cells are independent: a few workers of the pool take them in turn, and what each cell gives is
        // kept by its position, so the result does not depend on how many there are.
        std::vector<SplitCell> outcome(cells.size());
        std::vector<int> parts(cells.size(), 1);
        std::atomic<size_t> next{0};
        const unsigned threads = settings.workers ? std::min(settings.workers, analysisThreads()) : analysisThreads();
        parallelFor(cells.size() > 64 ? threads : 1, [&](size_t) {
            try {
                CellSplitter splitter;
                for (size_t c = next++; c < cells.size(); c = next++)
                    parts[c] = splitter.split(cells[c], settings, source, plane, outcome[c]);
            } catch (...) {
                next = cells.size(); // the others stop too
                throw;
            }
        });
        // Only here, with every worker done: a stop thrown while they run would leave them running.
        progressCheckpoint(0.9);

        std::vector<SplitCell> split;
        std::vector<uint32_t> staying;
        for (size_t c = 0; c < cells.size(); ++c) {
            if (parts[c] <= 1) {
                staying.push_back(cells[c].label);
                continue;
            }
            outcome[c].newLabel.assign(static_cast<size_t>(parts[c]), 0);
            outcome[c].cell = c;
            split.push_back(std::move(outcome[c]));
        }
        if (split.empty()) return result;

        // New labels in the order of the parts' first pixels, past every label that stays. The runs of a
        // cell are in scan order, and a split cell's pixels are all in them.
        auto partsAlong = [](const SplitCell& sc, const Run& r) {
            return sc.part.data() + static_cast<size_t>(r.y - sc.y0) * static_cast<size_t>(sc.w) +
                   static_cast<size_t>(r.x0 - sc.x0);
        };
        std::vector<PartStart> starts;
        for (size_t s = 0; s < split.size(); ++s) {
            const SplitCell& sc = split[s];
            std::vector<bool> seen(sc.newLabel.size(), false);
            for (const Run& r : cells[sc.cell].runs) {
                const int32_t* part = partsAlong(sc, r);
                for (int32_t x = r.x0; x < r.x1; ++x) {
                    const int32_t p = part[x - r.x0];
                    if (p <= 0 || seen[static_cast<size_t>(p - 1)]) continue;
                    seen[static_cast<size_t>(p - 1)] = true;
                    starts.push_back({r.y, x, s, p});
                }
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

        for (const SplitCell& sc : split) {
            for (const Run& r : cells[sc.cell].runs) {
                const int32_t* part = partsAlong(sc, r);
                uint32_t* row = out->row32(r.y);
                for (int32_t x = r.x0; x < r.x1; ++x) {
                    const int32_t p = part[x - r.x0];
                    row[x] = p > 0 ? sc.newLabel[static_cast<size_t>(p - 1)] : 0u;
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
