// SPDX-License-Identifier: BSD-3-Clause
#include "core/feret.h"
#include "core/labelling.h"
#include "core/measurement.h"
#include "tools/synthetic.h"

#include <gtest/gtest.h>
#include <map>
#include <random>

using namespace quadrel;

namespace {

// Every pixel is written with `fill`, so a test never depends on what a freshly created bitmap
// holds. The default 0 is the background value that naiveSums skips.
BitmapPtr argbImage(int w, int h, uint32_t fill = 0) {
    BitmapPtr b = Bitmap::create(w, h, PixelFormat::Argb32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b->row32(y)[x] = fill;
    return b;
}

// Fills the half-open rectangle [x0, x0 + w) by [y0, y0 + h) with v. Nothing is clipped, so
// callers must keep the rectangle inside the bitmap.
void paint(Bitmap& b, int x0, int y0, int w, int h, uint32_t v) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            b.row32(y)[x] = v;
}

// The sums of one label, pixel by pixel, in the plainest form.
struct Naive {
    // Counts and colour sums are unsigned; coordinate sums are signed 64-bit, the same widths the
    // record fields are compared against.
    uint64_t n = 0, density = 0, red = 0, green = 0, blue = 0;
    int64_t sx = 0, sy = 0, sxy = 0, sx2 = 0, sy2 = 0, sx2y = 0, sxy2 = 0, sx3 = 0, sy3 = 0, sx4 = 0, sy4 = 0;
    int64_t sxl = 0, syl = 0;
    // The minima start at the largest uint32 and the maxima at 0, so the first pixel of a label
    // sets all four.
    uint32_t xmin = 0xFFFFFFFF, ymin = 0xFFFFFFFF, xmax = 0, ymax = 0;
};

// Walks the whole picture in row order and groups pixels by label value. std::map iterates in
// increasing key order, which the caller relies on to pair entries with records. Only the value 0
// is skipped, so a label with a zero alpha byte still counts.
std::map<uint32_t, Naive> naiveSums(const Bitmap& labels, const Bitmap& src) {
    std::map<uint32_t, Naive> m;
    for (int y = 0; y < labels.height(); ++y)
        for (int x = 0; x < labels.width(); ++x) {
            const uint32_t v = labels.row32(y)[x];
            if (!v) continue;
            const uint32_t p = src.row32(y)[x];
            // Red, green and blue come from bits 16..23, 8..15 and 0..7; the alpha byte is
            // ignored.
            const int64_t r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
            // Grey level is the mean of the largest and smallest colour byte, rounded down. For
            // example r = 200, g = 50, b = 10 gives (200 + 10) >> 1 = 105.
            const int64_t l = (std::max({r, g, b}) + std::min({r, g, b})) >> 1;
            Naive& s = m[v];
            // Coordinates are widened before any product, so the cubes, fourth powers and running
            // sums are formed in 64 bits.
            const int64_t X = x, Y = y;
            s.n++;
            s.density += l;
            s.red += r;
            s.green += g;
            s.blue += b;
            s.sx += X, s.sy += Y, s.sxy += X * Y, s.sx2 += X * X, s.sy2 += Y * Y;
            s.sx2y += X * X * Y, s.sxy2 += X * Y * Y, s.sx3 += X * X * X, s.sy3 += Y * Y * Y;
            s.sx4 += X * X * X * X, s.sy4 += Y * Y * Y * Y;
            s.sxl += X * l, s.syl += Y * l;
            s.xmin = std::min<uint32_t>(s.xmin, x), s.xmax = std::max<uint32_t>(s.xmax, x);
            s.ymin = std::min<uint32_t>(s.ymin, y), s.ymax = std::max<uint32_t>(s.ymax, y);
        }
    return m;
}

} // namespace

TEST(MeasureLabels, SumsMatchAPixelByPixelCount) {
    // Random labels in random runs (long and short), random colours, label values out of scan order.
    std::mt19937 rng(99);
    const int w = 97, h = 61;
    BitmapPtr labels = argbImage(w, h), src = argbImage(w, h);
    // Zero appears twice, so about a third of the runs are background. 0x00000005 has a zero alpha
    // byte, and the test expects measureLabels to treat it as a label like the others.
    const uint32_t values[] = {0, 0, 0xFF000009u, 0xFF000002u, 0xFF000100u, 0x00000005u};
    for (int y = 0; y < h; ++y) {
        int x = 0;
        while (x < w) {
            // Runs are 1 to 20 pixels long; the last run of a row is cut at the right edge by the
            // loop bound below.
            const int run = 1 + static_cast<int>(rng() % 20);
            const uint32_t v = values[rng() % 6];
            for (int k = x; k < std::min(w, x + run); ++k)
                labels->row32(y)[k] = v;
            x += run;
        }
        // Source pixels are full random 32-bit values, alpha included, which exercises the masking
        // of the colour bytes.
        for (int k = 0; k < w; ++k)
            src->row32(y)[k] = rng();
    }
    const MeasureResult res = measureLabels(*labels, *src);
    ASSERT_EQ(res.status, MeasureStatus::Ok);
    const auto want = naiveSums(*labels, *src);
    // One record per distinct non-zero label value, and no more.
    ASSERT_EQ(res.records.size(), want.size());
    auto it = want.begin();
    for (const TCellBaseFeature& r : res.records) {
        const Naive& s = it->second;
        SCOPED_TRACE(r.label);
        // Records are matched to map entries in sequence, so this also checks that records come
        // out sorted by label.
        EXPECT_EQ(r.label, it->first); // increasing label order
        EXPECT_EQ(r.area, s.n);
        EXPECT_EQ(r.density, s.density);
        EXPECT_EQ(r.red, s.red);
        EXPECT_EQ(r.green, s.green);
        EXPECT_EQ(r.blue, s.blue);
        EXPECT_EQ(r.sumX, s.sx);
        EXPECT_EQ(r.sumY, s.sy);
        EXPECT_EQ(r.sumXY, s.sxy);
        EXPECT_EQ(r.sumX2, s.sx2);
        EXPECT_EQ(r.sumY2, s.sy2);
        EXPECT_EQ(r.sumX2Y, s.sx2y);
        EXPECT_EQ(r.sumXY2, s.sxy2);
        EXPECT_EQ(r.sumX3, s.sx3);
        EXPECT_EQ(r.sumY3, s.sy3);
        EXPECT_EQ(r.sumX4, s.sx4);
        EXPECT_EQ(r.sumY4, s.sy4);
        EXPECT_EQ(r.sumXL, s.sxl);
        EXPECT_EQ(r.sumYL, s.syl);
        EXPECT_EQ(r.xMin, s.xmin);
        EXPECT_EQ(r.xMax, s.xmax);
        EXPECT_EQ(r.yMin, s.ymin);
        EXPECT_EQ(r.yMax, s.ymax);
        // Each record carries the size of the picture it was measured in, here 97 x 61.
        EXPECT_EQ(r.imageWidth, w);
        EXPECT_EQ(r.imageHeight, h);
        EXPECT_TRUE(r.exact.valid);
        EXPECT_EQ(r.exact.density, s.density);
        // The stored sums alone give the moments the pass gave.
        TCellBaseFeature stored = r;
        stored.exact = TCellExactValues{};
        const CentralMoments a = centralMoments(r), b = centralMoments(stored);
        EXPECT_DOUBLE_EQ(a.mu20, b.mu20);
        EXPECT_DOUBLE_EQ(a.mu21, b.mu21);
        EXPECT_DOUBLE_EQ(a.mu04, b.mu04);
        ++it;
    }
}

// The whole 6 x 5 picture is one label, so the cell touches all four edges.
TEST(MeasureLabels, CellsReachThePictureEdgeAndGreySourcesWork) {
    // A label image the user gives may have cells up to the edge: every pixel of them counts.
    BitmapPtr labels = argbImage(6, 5, 0xFF000001u);
    // The grey level of an 8-bit source is its byte, so 30 pixels of 200 give a density of 6000.
    BitmapPtr grey = createGrey8(6, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            grey->row(y)[x] = 200;
    const MeasureResult res = measureLabels(*labels, *grey);
    ASSERT_EQ(res.status, MeasureStatus::Ok);
    ASSERT_EQ(res.records.size(), 1u);
    EXPECT_EQ(res.records[0].area, 30u);
    EXPECT_EQ(res.records[0].density, 30u * 200u);
    EXPECT_EQ(res.records[0].xMin, 0u);
    EXPECT_EQ(res.records[0].xMax, 5u);
    // Its perimeter is its own rectangle's: 2 (5 + 4) + pi.
    EXPECT_NEAR(featureValue(FeatureId::Perimeter, res.records[0]), 18.0 + 3.14159265358979, 1e-5);

    // A 2 x 2 picture full of one cell is a cell of 4 pixels.
    const MeasureResult tiny = measureLabels(*argbImage(2, 2, 0xFF000001u), *argbImage(2, 2));
    ASSERT_EQ(tiny.records.size(), 1u);
    EXPECT_EQ(tiny.records[0].area, 4u);
}

// Each call changes one thing: a label image that is not Argb32, then a source one row taller,
// then a source one column wider.
TEST(MeasureLabels, RefusesUnusableImages) {
    BitmapPtr labels = argbImage(8, 8, 0xFF000001u);
    EXPECT_EQ(measureLabels(*createGrey8(8, 8), *argbImage(8, 8)).status, MeasureStatus::LabelImageNotArgb32);
    EXPECT_EQ(measureLabels(*labels, *argbImage(8, 9)).status, MeasureStatus::SizeMismatch);
    // A refused measureCells call returns nothing alongside the status: no records and no bounds.
    const MeasurementResult m = measureCells(*labels, *argbImage(9, 8), CleaningSettings{});
    EXPECT_EQ(m.status, MeasureStatus::SizeMismatch);
    EXPECT_TRUE(m.records.empty());
    EXPECT_TRUE(m.bounds.empty());
    EXPECT_STRNE(measureStatusText(MeasureStatus::SizeMismatch), "Ok");
}

// Five separate white blocks are labelled in place by labelMask, so `mask` becomes the label image
// from here on.
TEST(MeasureCells, KeepsCellsByBorderAndSizeAndMeasuresTheirOutlines) {
    const int w = 40, h = 30;
    BitmapPtr mask = argbImage(w, h);
    paint(*mask, 1, 10, 4, 4, 0xFFFFFFFFu);  // touches the border ring of width 2
    paint(*mask, 10, 5, 2, 2, 0xFFFFFFFFu);  // 4 pixels: below the minimum size 5
    paint(*mask, 20, 5, 5, 1, 0xFFFFFFFFu);  // exactly 5 pixels: kept
    paint(*mask, 10, 15, 3, 3, 0xFFFFFFFFu); // a 3 x 3 square
    paint(*mask, 25, 20, 8, 6, 0xFFFFFFFFu); // a block
    ASSERT_EQ(labelMask(*mask).status, LabelStatus::Ok);
    const Bitmap& labels = *mask;
    BitmapPtr src = argbImage(w, h, 0xFF404040u);

    // Going by the comments on the painted blocks, these settings are a border ring two pixels
    // wide and a minimum size of 5. They keep the 5 x 1 bar, the 3 x 3 square and the 8 x 6 block.
    const MeasurementResult m = measureCells(labels, *src, {true, 2, 5.0});
    ASSERT_EQ(m.status, MeasureStatus::Ok);
    ASSERT_EQ(m.records.size(), 3u);
    // The background value 0 is listed among the removed labels alongside the two rejected cells.
    EXPECT_EQ(m.removed.size(), 3u); // the border cell, the small cell and 0
    EXPECT_TRUE(m.removed.count(0));
    for (size_t i = 1; i < m.records.size(); ++i)
        EXPECT_LT(m.records[i - 1].label, m.records[i].label);
    ASSERT_EQ(m.bounds.size(), 3u);
    // Sums of PhasePercent and of kept area, used for the check after the loop.
    double phase = 0;
    uint64_t kept = 0;
    for (size_t i = 0; i < m.records.size(); ++i) {
        const TCellBaseFeature& r = m.records[i];
        EXPECT_EQ(m.bounds[i].label, r.label);
        EXPECT_FALSE(m.removed.count(r.label));
        EXPECT_GE(r.area, 5u);
        EXPECT_GE(r.perimeter, 1u);
        phase += featureValue(FeatureId::PhasePercent, r);
        kept += r.area;
    }
    // The 3 x 3 square: area 9, perimeter 8 + pi (stored rounded).
    const TCellBaseFeature& square = m.records[1];
    EXPECT_EQ(square.area, 9u);
    // The stored perimeter is 8 + pi, about 11.14, rounded to 11. Compactness is P^2 / (4 pi A),
    // which with A = 9 becomes P^2 / (36 pi).
    EXPECT_EQ(square.perimeter, 11u);
    const double P = 8.0 + 3.14159265358979;
    EXPECT_NEAR(featureValue(FeatureId::Compactness, square), P * P / (36.0 * 3.14159265358979), 1e-6);
    // The 5 x 1 bar: the search meets its left end first.
    const TCellBaseFeature& bar = m.records[0];
    // The bar's Feret ends sit at its first and last columns. Its maximum, sqrt(26), is the
    // diagonal of the 5 x 1 box its pixel squares cover.
    EXPECT_EQ(bar.feret.x1, 20);
    EXPECT_EQ(bar.feret.x2, 24);
    EXPECT_NEAR(featureValue(FeatureId::FeretMax, bar), std::sqrt(26.0), 1e-5);
    // PhasePercent adds up to the share of the image the kept cells cover.
    EXPECT_NEAR(phase, 100.0 * kept / (w * h), 1e-4);

    ASSERT_NE(findRecord(m.records, square.label), nullptr);
    EXPECT_EQ(findRecord(m.records, square.label)->area, 9u);
    // The largest removed label belongs to a rejected cell, so it has no record.
    EXPECT_EQ(findRecord(m.records, *m.removed.rbegin()), nullptr);

    // The kept-cell mask of the removal set has exactly the kept pixels; its outline image only marks kept
    // cells, and tracing it gives the chains measureCells traced band by band.
    BitmapPtr keptMask = keptCellMask(labels, m.removed);
    BitmapPtr outline = outlineImage(*keptMask);
    uint64_t maskPixels = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t k = keptMask->row(y)[x];
            maskPixels += k == 255;
            if (outline->row(y)[x]) {
                EXPECT_EQ(k, 255) << x << "," << y;
            }
        }
    EXPECT_EQ(maskPixels, kept);
    TSetOfCellBounds traced;
    // Tracing the outline image afresh must give, cell by cell and chain by chain, the same step
    // sequences that measureCells stored.
    traceOutlines(labels, *outline, traced);
    ASSERT_EQ(traced.size(), m.bounds.size());
    for (size_t i = 0; i < traced.size(); ++i) {
        EXPECT_EQ(traced[i].label, m.bounds[i].label);
        ASSERT_EQ(traced[i].chains.size(), m.bounds[i].chains.size());
        for (size_t c = 0; c < traced[i].chains.size(); ++c)
            EXPECT_EQ(traced[i].chains[c].steps, m.bounds[i].chains[c].steps);
    }

    // Without the removals every cell is back.
    EXPECT_EQ(measureCells(labels, *src, CleaningSettings{}).records.size(), 5u);
}

TEST(MeasureCells, SyntheticImage) {
    const int w = 400, h = 300;
    const auto pixels = synth::makeCells({.width = w, .height = h, .seed = 3});
    BitmapPtr src = argbImage(w, h), mask = argbImage(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // makeCells returns pixels row-major, width first.
            const uint32_t p = pixels[static_cast<size_t>(y) * w + x];
            src->row32(y)[x] = p;
            // Dark pixels, with grey level below 128, become foreground; labelMask then numbers
            // them in place.
            mask->row32(y)[x] = greyLevel(p) < 128 ? 0xFFFFFFFFu : 0;
        }
    ASSERT_EQ(labelMask(*mask).status, LabelStatus::Ok);
    // These settings use a border ring of one pixel and a minimum size of 20; the loop checks the
    // area bound and that every kept cell stays clear of the picture edge.
    const MeasurementResult m = measureCells(*mask, *src, {true, 1, 20.0});
    ASSERT_EQ(m.status, MeasureStatus::Ok);
    ASSERT_GT(m.records.size(), 5u);
    for (const TCellBaseFeature& r : m.records) {
        EXPECT_GE(r.area, 20u);
        EXPECT_GT(r.xMin, 1u);
        EXPECT_LT(r.xMax, static_cast<uint32_t>(w - 2));
        EXPECT_GE(r.perimeter, 1u);
        // Every one of the 62 classic features must give a finite value for every kept cell.
        for (int32_t id = 1; id <= 62; ++id)
            EXPECT_TRUE(std::isfinite(featureValue(TFeature(id), r))) << id;
        // Feret length at least the widest width, the minor axis at most the major.
        EXPECT_GE(r.feret.length() + 1e-3, *std::max_element(r.feret.widths.begin(), r.feret.widths.end()));
        EXPECT_LE(featureValue(FeatureId::AxisMinor, r), featureValue(FeatureId::AxisMajor, r));
    }
}

// The disc's centre is off the pixel grid. In `crowded`, label 2 fills the left half and label 3
// the upper right, both touching the disc.
TEST(MeasureLabels, ATouchingNeighbourLeavesACellsOutlineAlone) {
    // Hand-made labels: a disc alone, then with two neighbours pressed against it. Its own boundary gives
    // its perimeter and Feret data, whoever touches it.
    const int w = 60, h = 40;
    BitmapPtr alone = argbImage(w, h), crowded = argbImage(w, h), src = argbImage(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool disc = std::hypot(x - 30.2, y - 20.1) <= 9;
            alone->row32(y)[x] = disc ? 0xFF000001u : 0u;
            crowded->row32(y)[x] = disc ? 0xFF000001u : (x < 30 ? 0xFF000002u : (y < 20 ? 0xFF000003u : 0u));
        }
    // Label 1 is the smallest value in both images, so it is records[0] in each.
    const MeasureResult a = measureLabels(*alone, *src), b = measureLabels(*crowded, *src);
    ASSERT_EQ(a.records.size(), 1u);
    ASSERT_EQ(b.records.size(), 3u);
    // Exact equality is required: the neighbours may not move the outline-based values at all.
    for (FeatureId id : {FeatureId::Perimeter, FeatureId::FeretMax, FeatureId::FeretMin, FeatureId::FeretMean,
                         FeatureId::ShapeFactor, FeatureId::CaliperMax, FeatureId::PerimeterCrofton})
        EXPECT_EQ(featureValue(TFeature(id), a.records[0]), featureValue(TFeature(id), b.records[0]))
            << featureName(TFeature(id));
}
