// SPDX-License-Identifier: BSD-3-Clause
#include "core/measurement.h"

#include "core/feret.h"
#include "core/labelling.h"
#include "core/parallel.h"
#include "core/progress.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <new>
#include <unordered_map>

namespace quadrel {

namespace {

using u128 = __uint128_t;

// Sums of x^k for x = 1 .. n.
u128 powerSum1(u128 n) {
    return n * (n + 1) / 2;
}
u128 powerSum2(u128 n) {
    return n * (n + 1) * (2 * n + 1) / 6;
}
u128 powerSum3(u128 n) {
    const u128 s = powerSum1(n);
    return s * s;
}
u128 powerSum4(u128 n) {
    return n * (n + 1) * (2 * n + 1) * (3 * n * n + 3 * n - 1) / 30;
}

} // namespace

void CellAccumulator::addRun(uint32_t y, uint32_t x0, uint32_t count, const uint32_t* source) {
    if (count == 0) return;
    const uint32_t x1 = x0 + (count - 1);

    // Grey and colour sums need every pixel.
    uint64_t dl = 0, r = 0, g = 0, b = 0, xl = 0;
    // A cell on a native plane takes its intensity distribution from the plane: no grey copy for it.
    const bool keepGrey = !m_native && !m_source;
    const size_t greyAt = m_grey.size();
    if (keepGrey) m_grey.resize(greyAt + count);
    uint8_t* grey = keepGrey ? m_grey.data() + greyAt : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t p = source[i];
        const uint32_t l = greyLevel(p);
        if (grey) grey[i] = static_cast<uint8_t>(l);
        dl += l;
        xl += static_cast<uint64_t>(x0 + i) * l;
        r += (p >> 16) & 0xFF;
        g += (p >> 8) & 0xFF;
        b += p & 0xFF;
    }
    m_density += dl;
    m_red += r;
    m_green += g;
    m_blue += b;
    m_sumXL += xl;
    m_sumYL += static_cast<uint64_t>(y) * dl;

    // Power sums of x over the run: closed forms for long runs, well inside 128 bits for any column a
    // 65 535-pixel image has; single pixels one by one.
    u128 p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    if (count >= 8 && x1 < (1u << 24)) {
        const u128 hi = x1, lo = x0;
        p1 = powerSum1(hi);
        p2 = powerSum2(hi);
        p3 = powerSum3(hi);
        p4 = powerSum4(hi);
        if (lo > 0) {
            p1 -= powerSum1(lo - 1);
            p2 -= powerSum2(lo - 1);
            p3 -= powerSum3(lo - 1);
            p4 -= powerSum4(lo - 1);
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const u128 x = x0 + i;
            const u128 x2 = x * x;
            p1 += x;
            p2 += x2;
            p3 += x2 * x;
            p4 += x2 * x2;
        }
    }
    const u128 n = count, yy = y, y2 = yy * yy;
    m_s.n += n;
    m_s.sx += p1;
    m_s.sx2 += p2;
    m_s.sx3 += p3;
    m_s.sx4 += p4;
    m_s.sxy += yy * p1;
    m_s.sxy2 += y2 * p1;
    m_s.sx2y += yy * p2;
    m_s.sy += n * yy;
    m_s.sy2 += n * y2;
    m_s.sy3 += n * y2 * yy;
    m_s.sy4 += n * y2 * y2;

    m_runs.push_back({y, x0, x0 + count});

    m_xMin = std::min(m_xMin, x0);
    m_xMax = std::max(m_xMax, x1);
    m_yMin = std::min(m_yMin, y);
    m_yMax = std::max(m_yMax, y);
}

void CellAccumulator::addNativeRun(uint32_t y, uint32_t x0, uint32_t count, const NativePlane& plane) {
    m_native = true;
    auto integerRun = [&](const auto* v) {
        int64_t s = 0, sx = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const int64_t value = static_cast<int64_t>(v[x0 + i]);
            s += value;
            sx += value * static_cast<int64_t>(x0 + i);
        }
        m_nativeSum += s;
        m_nativeSumX += sx;
        m_nativeSumY += static_cast<__int128_t>(s) * y;
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(v)>>;
        // Unsigned 8 and 16-bit samples are kept at two bytes, the signed ones in single precision.
        if (m_plane) return;
        if constexpr (std::is_unsigned_v<T>)
            for (uint32_t i = 0; i < count; ++i) m_native16.push_back(static_cast<uint16_t>(v[x0 + i]));
        else
            for (uint32_t i = 0; i < count; ++i) m_nativeFloat.push_back(static_cast<float>(v[x0 + i]));
    };
    // Sums of a run of 32-bit samples times columns can pass 64 bits: 128-bit per pixel.
    auto wideRun = [&](const auto* v) {
        for (uint32_t i = 0; i < count; ++i) {
            m_nativeSum += v[x0 + i];
            m_nativeSumX += static_cast<__int128_t>(v[x0 + i]) * (x0 + i);
            m_nativeSumY += static_cast<__int128_t>(v[x0 + i]) * y;
            if (!m_plane) m_nativeDouble.push_back(v[x0 + i]);
        }
    };
    const int row = static_cast<int>(y);
    switch (plane.type()) {
    case SampleType::UInt8: integerRun(plane.row<uint8_t>(row)); break;
    case SampleType::Int8: integerRun(plane.row<int8_t>(row)); break;
    case SampleType::UInt16: integerRun(plane.row<uint16_t>(row)); break;
    case SampleType::Int16: integerRun(plane.row<int16_t>(row)); break;
    case SampleType::UInt32: wideRun(plane.row<uint32_t>(row)); break;
    case SampleType::Int32: wideRun(plane.row<int32_t>(row)); break;
    case SampleType::Float32: {
        const float* v = plane.row<float>(row);
        double s = 0, sx = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const double value = v[x0 + i];
            if (std::isnan(value)) continue; // a missing sample adds nothing
            if (!m_plane) m_nativeFloat.push_back(v[x0 + i]);
            s += value;
            sx += value * (x0 + i);
        }
        m_floatRuns.push_back({s, sx, s * y});
        break;
    }
    }
}

void CellAccumulator::merge(CellAccumulator&& o) {
    m_s.n += o.m_s.n;
    m_s.sx += o.m_s.sx;
    m_s.sy += o.m_s.sy;
    m_s.sxy += o.m_s.sxy;
    m_s.sx2 += o.m_s.sx2;
    m_s.sy2 += o.m_s.sy2;
    m_s.sx2y += o.m_s.sx2y;
    m_s.sxy2 += o.m_s.sxy2;
    m_s.sx3 += o.m_s.sx3;
    m_s.sy3 += o.m_s.sy3;
    m_s.sx4 += o.m_s.sx4;
    m_s.sy4 += o.m_s.sy4;
    m_native = m_native || o.m_native;
    m_nativeSum += o.m_nativeSum;
    m_nativeSumX += o.m_nativeSumX;
    m_nativeSumY += o.m_nativeSumY;
    m_floatRuns.insert(m_floatRuns.end(), o.m_floatRuns.begin(), o.m_floatRuns.end());
    // Unsigned sums wrap alike whichever way they are grouped.
    m_density += o.m_density;
    m_red += o.m_red;
    m_green += o.m_green;
    m_blue += o.m_blue;
    m_sumXL += o.m_sumXL;
    m_sumYL += o.m_sumYL;
    m_xMin = std::min(m_xMin, o.m_xMin);
    m_yMin = std::min(m_yMin, o.m_yMin);
    m_xMax = std::max(m_xMax, o.m_xMax);
    m_yMax = std::max(m_yMax, o.m_yMax);
    m_runs.insert(m_runs.end(), o.m_runs.begin(), o.m_runs.end());
    m_grey.insert(m_grey.end(), o.m_grey.begin(), o.m_grey.end());
    m_nativeFloat.insert(m_nativeFloat.end(), o.m_nativeFloat.begin(), o.m_nativeFloat.end());
    m_native16.insert(m_native16.end(), o.m_native16.begin(), o.m_native16.end());
    m_nativeDouble.insert(m_nativeDouble.end(), o.m_nativeDouble.begin(), o.m_nativeDouble.end());
    o = CellAccumulator{};
}

namespace {

// The samples of a cell's runs in row order, as the pixel pass met them.
template <typename Out, typename Read>
void gatherRuns(const std::vector<PixelRun>& runs, std::vector<Out>& out, Read read) {
    for (const PixelRun& r : runs)
        for (uint32_t x = r.x0; x < r.x1; ++x)
            read(static_cast<int>(r.y), x, out);
}

// The intensity distribution of a cell from the images themselves: the values the accumulator would
// have copied, in the same order.
void intensityFromImages(const std::vector<PixelRun>& runs, const Bitmap& source, const NativePlane* plane,
                         TCellPixelValues& out) {
    if (!plane) {
        std::vector<uint8_t> grey;
        if (source.pixelFormat() == PixelFormat::Indexed8) {
            const Palette& pal = source.palette();
            gatherRuns(runs, grey, [&](int y, uint32_t x, std::vector<uint8_t>& o) {
                o.push_back(static_cast<uint8_t>(greyLevel(pal[source.row(y)[x]])));
            });
        } else {
            gatherRuns(runs, grey, [&](int y, uint32_t x, std::vector<uint8_t>& o) {
                o.push_back(static_cast<uint8_t>(greyLevel(source.row32(y)[x])));
            });
        }
        intensityValues(grey, out);
        return;
    }
    auto samples = [&]<typename T, typename Out>(std::vector<Out>& o) {
        gatherRuns(runs, o, [&](int y, uint32_t x, std::vector<Out>& v) {
            const T s = plane->row<T>(y)[x];
            if constexpr (std::is_floating_point_v<T>)
                if (std::isnan(s)) return;
            v.push_back(static_cast<Out>(s));
        });
        intensityValues(o, out);
    };
    std::vector<uint16_t> u16;
    std::vector<float> f;
    std::vector<double> d;
    switch (plane->type()) {
    case SampleType::UInt8: samples.template operator()<uint8_t>(u16); break;
    case SampleType::UInt16: samples.template operator()<uint16_t>(u16); break;
    case SampleType::Int8: samples.template operator()<int8_t>(f); break;
    case SampleType::Int16: samples.template operator()<int16_t>(f); break;
    case SampleType::UInt32: samples.template operator()<uint32_t>(d); break;
    case SampleType::Int32: samples.template operator()<int32_t>(d); break;
    case SampleType::Float32: samples.template operator()<float>(f); break;
    }
}

} // namespace

TCellBaseFeature CellAccumulator::finish(uint32_t label, int32_t imageWidth, int32_t imageHeight) {
    TCellBaseFeature r(label);
    // The stored fields keep their widths; what does not fit is in `exact`.
    auto low64 = [](u128 v) { return static_cast<int64_t>(static_cast<uint64_t>(v)); };
    r.area = static_cast<uint32_t>(m_s.n);
    r.density = static_cast<uint32_t>(m_density);
    r.red = static_cast<uint32_t>(m_red);
    r.green = static_cast<uint32_t>(m_green);
    r.blue = static_cast<uint32_t>(m_blue);
    r.sumYL = static_cast<int64_t>(m_sumYL);
    r.sumXL = static_cast<int64_t>(m_sumXL);
    r.sumY = low64(m_s.sy);
    r.sumX = low64(m_s.sx);
    r.sumXY = low64(m_s.sxy);
    r.sumY2 = low64(m_s.sy2);
    r.sumXY2 = low64(m_s.sxy2);
    r.sumX2 = low64(m_s.sx2);
    r.sumX2Y = low64(m_s.sx2y);
    r.sumY3 = low64(m_s.sy3);
    r.sumX3 = low64(m_s.sx3);
    r.sumY4 = low64(m_s.sy4);
    r.sumX4 = low64(m_s.sx4);
    r.xMin = m_xMin;
    r.yMin = m_yMin;
    r.xMax = m_xMax;
    r.yMax = m_yMax;
    r.imageWidth = imageWidth;
    r.imageHeight = imageHeight;
    r.exact.valid = true;
    r.exact.density = m_density;
    r.exact.red = m_red;
    r.exact.green = m_green;
    r.exact.blue = m_blue;
    r.exact.moments = centralMomentsFromSums(m_s, false);
    if (m_native) {
        double floatSum = 0, floatSumX = 0, floatSumY = 0;
        for (const FloatRun& f : m_floatRuns) {
            floatSum += f.s;
            floatSumX += f.sx;
            floatSumY += f.sy;
        }
        r.exact.native = true;
        r.exact.nativeDensity = static_cast<double>(m_nativeSum) + floatSum;
        r.exact.nativeSumXL = static_cast<double>(m_nativeSumX) + floatSumX;
        r.exact.nativeSumYL = static_cast<double>(m_nativeSumY) + floatSumY;
    }
    // The pass feeds runs in row order, each row's from left to right: reading the samples back along the
    // runs meets them in the order they would have been copied.
    if (m_source) intensityFromImages(m_runs, *m_source, m_plane, r.exact.pixels);
    normaliseRuns(m_runs);
    shapeValues(m_runs, r.exact.pixels);
    applyBoundary(r, m_runs);
    if (m_source) {
        // read back above
    } else if (!m_native) {
        intensityValues(m_grey, r.exact.pixels);
    } else if (!m_nativeDouble.empty()) {
        intensityValues(m_nativeDouble, r.exact.pixels);
    } else if (!m_native16.empty()) {
        intensityValues(m_native16, r.exact.pixels);
    } else {
        intensityValues(m_nativeFloat, r.exact.pixels);
    }
    r.exact.pixelValues = true;
    return r;
}

const char* measureStatusText(MeasureStatus s) {
    switch (s) {
    case MeasureStatus::Ok:
        return "Ok";
    case MeasureStatus::LabelImageNotArgb32:
        return "The label image is not a 32-bit image";
    case MeasureStatus::SourceFormat:
        return "The source image cannot be read as colour";
    case MeasureStatus::SizeMismatch:
        return "The label image and the source image differ in size";
    case MeasureStatus::OutOfMemory:
        return "out of memory";
    }
    return "Unknown";
}

namespace {

// The cells met in one band of rows, in the order met.
struct Band {
    // A deque: the accumulators are large and a band's count is not known before its pass, so a vector's
    // spare room would be a good part of the measurement's memory.
    std::deque<CellAccumulator> cells;
    std::vector<uint32_t> labels;
};

void measureBand(Band& band, const Bitmap& labelImage, const Bitmap& source, const NativePlane* plane, int y0,
                 int y1) {
    const int w = labelImage.width();
    const PixelFormat sf = source.pixelFormat();
    std::unordered_map<uint32_t, uint32_t> index; // label -> position in band.cells
    std::vector<uint32_t> greyRow;                // an 8-bit source row read through its colour table
    if (sf == PixelFormat::Indexed8) greyRow.resize(static_cast<size_t>(w));

    uint32_t lastLabel = 0;
    size_t last = 0;
    bool haveLast = false;
    for (int y = y0; y < y1; ++y) {
        const uint32_t* lab = labelImage.row32(y);
        const uint32_t* src;
        if (sf == PixelFormat::Indexed8) {
            const uint8_t* s8 = source.row(y);
            const Palette& pal = source.palette();
            for (int x = 0; x < w; ++x)
                greyRow[static_cast<size_t>(x)] = pal[s8[x]];
            src = greyRow.data();
        } else {
            src = source.row32(y); // for 32-bit RGB the unused alpha byte does not enter any sum
        }
        int x = 0;
        while (x < w) {
            const uint32_t v = lab[x];
            if (v == 0) {
                ++x;
                continue;
            }
            int e = x + 1;
            while (e < w && lab[e] == v)
                ++e;
            if (v != lastLabel || !haveLast) {
                // Runs of one label need no search.
                auto [it, added] = index.try_emplace(v, static_cast<uint32_t>(band.cells.size()));
                if (added) {
                    band.cells.emplace_back();
                    if (plane) band.cells.back().setNative();
                    band.cells.back().readSamplesFrom(&source, plane);
                    band.labels.push_back(v);
                }
                last = it->second;
                lastLabel = v;
                haveLast = true;
            }
            band.cells[last].addRun(static_cast<uint32_t>(y), static_cast<uint32_t>(x), static_cast<uint32_t>(e - x),
                                    src + x);
            if (plane)
                band.cells[last].addNativeRun(static_cast<uint32_t>(y), static_cast<uint32_t>(x),
                                              static_cast<uint32_t>(e - x), *plane);
            x = e;
        }
    }
}

} // namespace

MeasureResult measureLabels(const Bitmap& labelImage, const Bitmap& source, const NativePlane* plane) {
    MeasureResult out;
    if (labelImage.pixelFormat() != PixelFormat::Argb32) {
        out.status = MeasureStatus::LabelImageNotArgb32;
        return out;
    }
    const PixelFormat sf = source.pixelFormat();
    if (sf != PixelFormat::Argb32 && sf != PixelFormat::Rgb32 && sf != PixelFormat::Indexed8) {
        out.status = MeasureStatus::SourceFormat;
        return out;
    }
    if (labelImage.width() != source.width() || labelImage.height() != source.height() ||
        (plane && (plane->width() != source.width() || plane->height() != source.height()))) {
        out.status = MeasureStatus::SizeMismatch;
        return out;
    }
    const int h = labelImage.height();
    try {
        // Bands of rows are measured apart, each with accumulators of its own, and merged in band order:
        // every sum is exact or replayed in row order, so the records do not depend on the bands.
        // Every row and column: a label image made by thresholding has an empty outer ring anyway, and one
        // the user gives has cells up to the picture's edge.
        const int rows = h;
        const unsigned threads = analysisThreads();
        const int bandCount = threads > 1 ? std::min(rows, static_cast<int>(threads) * 8) : std::min(rows, 1);
        std::vector<Band> bands(static_cast<size_t>(bandCount));
        {
            ProgressStage stage(0.0, 0.5);
            parallelForWithProgress(bands.size(), [&](size_t i) {
                const int b = static_cast<int>(i);
                measureBand(bands[i], labelImage, source, plane, static_cast<int>(int64_t{rows} * b / bandCount),
                            static_cast<int>(int64_t{rows} * (b + 1) / bandCount));
            });
        }
        // The pieces of a cell stay where their bands put them: sorted by label, band order kept within a
        // label, each cell's later pieces are merged into its first.
        struct Piece {
            uint32_t label, band, index;
        };
        std::vector<Piece> pieces;
        for (uint32_t b = 0; b < bands.size(); ++b)
            for (uint32_t k = 0; k < bands[b].labels.size(); ++k)
                pieces.push_back({bands[b].labels[k], b, k});
        std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.label < b.label; });
        std::vector<CellAccumulator*> cells;
        out.records.reserve(pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            CellAccumulator& piece = bands[pieces[i].band].cells[pieces[i].index];
            if (i > 0 && pieces[i].label == pieces[i - 1].label) {
                cells.back()->merge(std::move(piece));
            } else {
                cells.push_back(&piece);
                out.records.emplace_back(pieces[i].label);
            }
        }
        pieces = {};
        // The per-cell work (hull, calipers, topology, intensity distribution) in batches of cells.
        constexpr size_t kBatch = 64;
        ProgressStage stage(0.5, 1.0);
        parallelForWithProgress((cells.size() + kBatch - 1) / kBatch, [&](size_t batch) {
            const size_t end = std::min(cells.size(), (batch + 1) * kBatch);
            for (size_t k = batch * kBatch; k < end; ++k) {
                out.records[k] = cells[k]->finish(out.records[k].label, source.width(), source.height());
                *cells[k] = CellAccumulator{};
            }
        });
    } catch (const std::bad_alloc&) {
        out.records.clear();
        out.status = MeasureStatus::OutOfMemory;
    }
    return out;
}

const TCellBaseFeature* findRecord(const std::vector<TCellBaseFeature>& records, uint32_t label) {
    auto it = std::lower_bound(records.begin(), records.end(), label,
                               [](const TCellBaseFeature& r, uint32_t l) { return r.label < l; });
    return it != records.end() && it->label == label ? &*it : nullptr;
}

MeasurementResult measureCells(const Bitmap& labelImage, const Bitmap& source, const CleaningSettings& settings,
                               const NativePlane* plane) {
    MeasurementResult out;
    MeasureResult measured;
    {
        ProgressStage stage(0.0, 0.6);
        measured = measureLabels(labelImage, source, plane);
    }
    if (measured.status != MeasureStatus::Ok) {
        out.status = measured.status;
        return out;
    }
    try {
        // Small cells are judged on the pixel counts just measured, uncalibrated.
        std::vector<LabelCount> counts;
        counts.reserve(measured.records.size());
        for (const TCellBaseFeature& r : measured.records)
            counts.push_back({r.label, r.area});
        std::set<uint32_t> removed = removalSet(labelImage, counts, settings);

        // Kept records are moved up in place: no second array of records.
        std::vector<TCellBaseFeature>& kept = measured.records;
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [&](const TCellBaseFeature& r) { return removed.find(r.label) != removed.end(); }),
                   kept.end());

        removed.insert(0);
        TSetOfCellBounds bounds;
        {
            ProgressStage stage(0.6, 1.0);
            bounds = traceKeptOutlines(labelImage, removed);
        }

        out.records = std::move(kept);
        out.removed = std::move(removed);
        out.bounds = std::move(bounds);
    } catch (const std::bad_alloc&) {
        out = MeasurementResult{};
        out.status = MeasureStatus::OutOfMemory;
    }
    return out;
}

} // namespace quadrel
