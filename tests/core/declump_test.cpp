// SPDX-License-Identifier: BSD-3-Clause
#include "core/analysis_settings.h"
#include "core/declump.h"
#include "core/labelling.h"
#include "core/measurement.h"
#include "core/parallel.h"
#include "tools/declump_reference.h"
#include "tools/synthetic.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <string>

namespace quadrel {
namespace {

struct Disc {
    double x, y, r;
};

// Discs drawn into a mask and labelled as a threshold would: discs that overlap become one cell.
BitmapPtr labelledDiscs(int w, int h, const std::vector<Disc>& discs) {
    BitmapPtr m = Bitmap::create(w, h, PixelFormat::Argb32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (const Disc& d : discs)
                if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) <= d.r * d.r) m->row32(y)[x] = 0xFFFFFFFFu;
    EXPECT_EQ(labelMask(*m).status, LabelStatus::Ok);
    return m;
}

// A chain of n discs of radius r whose neighbours overlap by `overlap` radii, along the direction `angle`.
std::vector<Disc> chain(double cx, double cy, int n, double r, double overlap, double angle) {
    std::vector<Disc> out;
    const double step = 2.0 * r - overlap * r;
    for (int i = 0; i < n; ++i)
        out.push_back({cx + i * step * std::cos(angle), cy + i * step * std::sin(angle), r});
    return out;
}

std::map<uint32_t, size_t> areas(const Bitmap& labels) {
    std::map<uint32_t, size_t> a;
    for (int y = 0; y < labels.height(); ++y)
        for (int x = 0; x < labels.width(); ++x)
            if (uint32_t v = labels.row32(y)[x]) ++a[v];
    return a;
}

uint32_t at(const Bitmap& b, double x, double y) {
    return b.row32(static_cast<int>(std::lround(y)))[static_cast<int>(std::lround(x))];
}

// No two different cells touch, not even at a corner, and every pixel the split took away lies between two
// of the parts of its cell.
void expectSeparateAndThinLines(const Bitmap& before, const Bitmap& after) {
    const int w = after.width(), h = after.height();
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            const uint32_t v = after.row32(y)[x];
            std::set<uint32_t> around;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (uint32_t u = after.row32(y + dy)[x + dx]; u != 0 && (dx || dy)) around.insert(u);
            if (v != 0) {
                for (uint32_t u : around)
                    ASSERT_EQ(u, v) << "cells touch at " << x << "," << y;
            } else if (before.row32(y)[x] != 0) {
                EXPECT_GE(around.size(), 2u) << "a line pixel that separates nothing at " << x << "," << y;
            }
        }
}

BitmapPtr rotate90(const Bitmap& b) { // (x, y) -> (h - 1 - y, x)
    BitmapPtr r = Bitmap::create(b.height(), b.width(), PixelFormat::Argb32);
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x)
            r->row32(x)[b.height() - 1 - y] = b.row32(y)[x];
    return r;
}

BitmapPtr mirror(const Bitmap& b) {
    BitmapPtr r = Bitmap::create(b.width(), b.height(), PixelFormat::Argb32);
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x)
            r->row32(y)[b.width() - 1 - x] = b.row32(y)[x];
    return r;
}

std::vector<size_t> sortedAreas(const Bitmap& b) {
    std::vector<size_t> out;
    for (auto [label, n] : areas(b))
        out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Declump, PairsAndChainsOfOverlappingDiscsComeApartIntoTheirDiscs) {
    struct Case {
        int discs;
        double radius, overlap, angle;
    };
    const Case cases[] = {
        {2, 12, 0.1, 0.0}, {2, 12, 0.4, 0.0},   {2, 15, 0.25, 0.5}, {2, 20, 0.4, 0.785}, {2, 16, 0.1, 1.2},
        {3, 14, 0.3, 0.3}, {3, 12, 0.4, 1.571}, {4, 10, 0.2, 0.0},  {4, 13, 0.35, 2.4},  {3, 18, 0.1, 0.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.discs << " discs r " << c.radius << " overlap " << c.overlap << " angle "
                                        << c.angle);
        std::vector<Disc> discs = chain(0, 0, c.discs, c.radius, c.overlap, c.angle);
        double x0 = 0, y0 = 0;
        for (const Disc& d : discs) {
            x0 = std::min(x0, d.x);
            y0 = std::min(y0, d.y);
        }
        int w = 0, h = 0;
        for (Disc& d : discs) {
            d.x += 0.37 + c.radius + 5 - x0; // off the grid, so that nothing is symmetric by accident
            d.y += 0.21 + c.radius + 5 - y0;
            w = std::max(w, static_cast<int>(d.x + d.r) + 6);
            h = std::max(h, static_cast<int>(d.y + d.r) + 30);
        }
        // An isolated disc beside the chain stays as it is.
        std::vector<Disc> all = discs;
        all.push_back({12, static_cast<double>(h) - 12, 8});
        BitmapPtr labels = labelledDiscs(w, h, all);
        ASSERT_EQ(areas(*labels).size(), 2u);
        const uint32_t alone = at(*labels, 12, h - 12);

        const DeclumpResult r = declumpLabels(*labels, DeclumpSettings{});
        ASSERT_EQ(r.status, DeclumpStatus::Ok);
        EXPECT_EQ(r.splitCells, 1u);
        EXPECT_EQ(r.newCells, static_cast<size_t>(c.discs));
        const std::map<uint32_t, size_t> after = areas(*r.labels);
        ASSERT_EQ(after.size(), static_cast<size_t>(c.discs) + 1);
        // Every disc's centre in a cell of its own, holding most of the disc.
        std::set<uint32_t> centres;
        for (const Disc& d : discs) {
            const uint32_t v = at(*r.labels, d.x, d.y);
            ASSERT_NE(v, 0u);
            centres.insert(v);
            const double share = static_cast<double>(after.at(v)) / (std::numbers::pi * d.r * d.r);
            EXPECT_GT(share, 1.0 - c.overlap * 0.75) << share;
            EXPECT_LT(share, 1.05) << share;
        }
        EXPECT_EQ(centres.size(), discs.size());
        // The isolated disc keeps its label and its pixels.
        EXPECT_EQ(at(*r.labels, 12, h - 12), alone);
        EXPECT_EQ(after.at(alone), areas(*labels).at(alone));
        expectSeparateAndThinLines(*labels, *r.labels);
        // Relabelled by 8-connectivity, the parts stay apart.
        BitmapPtr again = r.labels->clone();
        ASSERT_EQ(labelMask(*again).status, LabelStatus::Ok);
        EXPECT_EQ(areas(*again).size(), after.size());
    }
}

TEST(Declump, StableUnderQuarterTurnsAndMirroring) {
    const std::vector<Disc> discs = {{30, 30, 13}, {50.5, 36, 12}, {40, 56, 11}, {75, 70, 10}};
    BitmapPtr labels = labelledDiscs(100, 95, discs);
    const std::vector<size_t> reference = sortedAreas(*declumpLabels(*labels, DeclumpSettings{}).labels);
    ASSERT_EQ(reference.size(), 4u);
    BitmapPtr turned = labels;
    for (int quarter = 1; quarter <= 4; ++quarter) {
        turned = rotate90(*turned);
        for (bool flip : {false, true}) {
            SCOPED_TRACE(testing::Message() << quarter << " quarter turns" << (flip ? ", mirrored" : ""));
            const DeclumpResult r = declumpLabels(flip ? *mirror(*turned) : *turned, DeclumpSettings{});
            // The markers depend on the distances only, not on the scan, and so do the cells here, pixel for
            // pixel (where two floods meet on a tie a line could fall a pixel to either side).
            EXPECT_EQ(sortedAreas(*r.labels), reference);
        }
    }
}

TEST(Declump, NewCellsAreNumberedPastTheLabelsThatStay) {
    // Cell 1 (a pair) is split; the isolated disc keeps 0xFF000002, so the parts get 0xFF000001 and
    // 0xFF000003, in the order of their first pixels.
    std::vector<Disc> discs = chain(25, 20, 2, 10, 0.3, 0.0);
    discs.push_back({15, 50, 6});
    BitmapPtr labels = labelledDiscs(70, 65, discs);
    const uint32_t pair = 0xFF000001u, alone = 0xFF000002u;
    for (int y = 0; y < 65; ++y)
        for (int x = 0; x < 70; ++x)
            if (uint32_t& v = labels->row32(y)[x]; v != 0) v = y < 40 ? pair : alone;
    const DeclumpResult r = declumpLabels(*labels, DeclumpSettings{});
    ASSERT_EQ(r.status, DeclumpStatus::Ok);
    EXPECT_EQ(at(*r.labels, 25, 20), 0xFF000001u);
    EXPECT_EQ(at(*r.labels, discs[1].x, 20), 0xFF000003u);
    EXPECT_EQ(at(*r.labels, 15, 50), 0xFF000002u);
    // The input is not touched.
    EXPECT_EQ(at(*labels, discs[1].x, 20), pair);
}

TEST(Declump, DepthDecidesWhichPeaksSeedCells) {
    // Overlap 0.4 of radius 12 leaves a saddle about 4.8 pixels below the centres.
    BitmapPtr labels = labelledDiscs(80, 50, chain(22, 25, 2, 12, 0.4, 0.0));
    for (auto [depth, cells] : {std::pair{0.0, 2u}, std::pair{2.0, 2u}, std::pair{3.5, 2u}, std::pair{6.0, 1u}}) {
        DeclumpSettings s;
        s.depth = depth;
        const DeclumpResult r = declumpLabels(*labels, s);
        ASSERT_EQ(r.status, DeclumpStatus::Ok);
        EXPECT_EQ(areas(*r.labels).size(), cells) << depth;
    }
    // A square has one peak; an ellipse a ridge whose bumps stay below the default depth.
    BitmapPtr square = Bitmap::create(40, 40, PixelFormat::Argb32);
    for (int y = 5; y < 35; ++y)
        for (int x = 5; x < 35; ++x)
            square->row32(y)[x] = 0xFF000001u;
    EXPECT_EQ(declumpLabels(*square, DeclumpSettings{}).splitCells, 0u);
    BitmapPtr ellipse = Bitmap::create(90, 50, PixelFormat::Argb32);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 90; ++x) {
            const double u = (x - 45.3) / 38.0, v = (y - 24.6) / 12.0;
            if (u * u + v * v <= 1.0) ellipse->row32(y)[x] = 0xFF000001u;
        }
    EXPECT_EQ(declumpLabels(*ellipse, DeclumpSettings{}).splitCells, 0u);

    DeclumpSettings bad;
    for (double d : {-1.0, std::nan("")}) {
        bad.depth = d;
        EXPECT_EQ(declumpLabels(*labels, bad).status, DeclumpStatus::BadDepth);
    }
    EXPECT_EQ(declumpLabels(*Bitmap::create(5, 5, PixelFormat::Indexed8), DeclumpSettings{}).status,
              DeclumpStatus::NotALabelImage);
}

TEST(Declump, ByIntensityFollowsTheDarkCentres) {
    // Two cells side by side whose union is a rectangle: the shape has one peak, the grey levels two dark
    // centres with a brighter seam between them.
    const int w = 70, h = 30;
    BitmapPtr labels = Bitmap::create(w, h, PixelFormat::Argb32);
    BitmapPtr grey = Bitmap::create(w, h, PixelFormat::Argb32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool inside = x >= 5 && x < 65 && y >= 5 && y < 25;
            if (inside) labels->row32(y)[x] = 0xFF000001u;
            const double d = std::min(std::hypot(x - 20.0, y - 15.0), std::hypot(x - 50.0, y - 15.0));
            const uint32_t g = static_cast<uint32_t>(std::min(250.0, 40.0 + 6.0 * d));
            grey->row32(y)[x] = 0xFF000000u | g << 16 | g << 8 | g;
        }
    EXPECT_EQ(declumpLabels(*labels, DeclumpSettings{}).splitCells, 0u);
    DeclumpSettings s;
    s.by = DeclumpBy::Intensity;
    s.depth = 10; // grey levels
    DeclumpResult r = declumpLabels(*labels, s, grey.get());
    ASSERT_EQ(r.status, DeclumpStatus::Ok);
    ASSERT_EQ(areas(*r.labels).size(), 2u);
    EXPECT_NE(at(*r.labels, 20, 15), at(*r.labels, 50, 15));
    EXPECT_EQ(at(*r.labels, 35, 15), 0u); // the seam
    expectSeparateAndThinLines(*labels, *r.labels);

    // Bright cells read the samples the other way round: the negative picture splits the same way.
    BitmapPtr negative = Bitmap::create(w, h, PixelFormat::Argb32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            negative->row32(y)[x] = grey->row32(y)[x] ^ 0x00FFFFFFu;
    s.brightObjects = true;
    const DeclumpResult bright = declumpLabels(*labels, s, negative.get());
    ASSERT_EQ(bright.status, DeclumpStatus::Ok);
    EXPECT_EQ(sortedAreas(*bright.labels), sortedAreas(*r.labels));

    // A native plane is read instead of the picture: the same centres in 16-bit samples.
    s.brightObjects = false;
    s.depth = 2560;
    NativePlanePtr plane = NativePlane::create(w, h, SampleType::UInt16);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            plane->row<uint16_t>(y)[x] = static_cast<uint16_t>((grey->row32(y)[x] & 0xFF) * 256);
    BitmapPtr flat = Bitmap::create(w, h, PixelFormat::Argb32); // the picture alone would show nothing
    r = declumpLabels(*labels, s, flat.get(), plane.get());
    ASSERT_EQ(r.status, DeclumpStatus::Ok);
    EXPECT_EQ(areas(*r.labels).size(), 2u);
    EXPECT_EQ(declumpLabels(*labels, s, nullptr, nullptr).status, DeclumpStatus::NoIntensity);
    EXPECT_EQ(declumpLabels(*labels, s, Bitmap::create(9, 9, PixelFormat::Argb32).get()).status,
              DeclumpStatus::SizeMismatch);
}

// Bright nuclei as a fluorescence picture shows them: each brighter towards its middle, as a thicker layer of
// a rounded body gives more light, on a dark background.
BitmapPtr brightNuclei(int w, int h, const std::vector<Disc>& discs, double seam = 1.0) {
    BitmapPtr g = Bitmap::create(w, h, PixelFormat::Argb32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = 20.0;
            for (const Disc& d : discs) {
                const double rho2 = ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y)) / (d.r * d.r);
                if (rho2 <= 1.0) v = std::max(v, 60.0 + 160.0 * std::sqrt(1.0 - rho2) * seam);
            }
            const auto b = static_cast<uint32_t>(v);
            g->row32(y)[x] = 0xFF000000u | b << 16 | b << 8 | b;
        }
    return g;
}

TEST(Declump, BothSplitsSmallNucleiAtAWaistAndKeepsOneNucleusWhole) {
    // Small nuclei (radius 5) overlapping by 0.7 radii: the waist is too shallow for the shape at its default
    // depth of 2 pixels, but both (shape times brightness, 4 % deep) finds the two middles.
    const std::vector<Disc> pair = chain(15, 15, 2, 5, 0.7, 0.3);
    BitmapPtr labels = labelledDiscs(40, 32, pair);
    BitmapPtr picture = brightNuclei(40, 32, pair);
    ASSERT_EQ(areas(*labels).size(), 1u);
    EXPECT_EQ(declumpLabels(*labels, DeclumpSettings{}, picture.get()).splitCells, 0u);
    DeclumpSettings both = AnalysisSettings{}.declump;
    both.brightObjects = true;
    ASSERT_EQ(both.by, DeclumpBy::Both);
    DeclumpResult r = declumpLabels(*labels, both, picture.get());
    ASSERT_EQ(r.status, DeclumpStatus::Ok);
    ASSERT_EQ(areas(*r.labels).size(), 2u);
    EXPECT_NE(at(*r.labels, pair[0].x, pair[0].y), at(*r.labels, pair[1].x, pair[1].y));
    expectSeparateAndThinLines(*labels, *r.labels);
    // Without a picture both is the smoothed distance alone: a clear waist still splits, the shallow one not.
    BitmapPtr clear = labelledDiscs(80, 50, chain(22, 25, 2, 12, 0.4, 0.0));
    EXPECT_EQ(areas(*declumpLabels(*clear, both).labels).size(), 2u);

    // One nucleus stays one: a long ellipse (whose distance ridge has digitisation bumps), and a large round
    // nucleus whose holes (dark spots of the threshold) would give the distance map peaks around them.
    BitmapPtr ellipse = Bitmap::create(90, 50, PixelFormat::Argb32);
    BitmapPtr ellipseLight = Bitmap::create(90, 50, PixelFormat::Argb32);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 90; ++x) {
            const double u = (x - 45.3) / 38.0, v = (y - 24.6) / 9.0;
            const double rho2 = u * u + v * v;
            if (rho2 <= 1.0) ellipse->row32(y)[x] = 0xFF000001u;
            const auto b = static_cast<uint32_t>(rho2 <= 1.0 ? 60.0 + 160.0 * std::sqrt(1.0 - rho2) : 20.0);
            ellipseLight->row32(y)[x] = 0xFF000000u | b << 16 | b << 8 | b;
        }
    EXPECT_EQ(declumpLabels(*ellipse, both, ellipseLight.get()).splitCells, 0u);
    EXPECT_EQ(declumpLabels(*ellipse, both).splitCells, 0u);
    const std::vector<Disc> big = {{30, 30, 20}};
    BitmapPtr holed = labelledDiscs(60, 60, big);
    for (auto [hx, hy] : {std::pair{22, 25}, std::pair{37, 33}, std::pair{28, 40}})
        for (int y = hy - 1; y <= hy + 1; ++y)
            for (int x = hx - 1; x <= hx + 1; ++x)
                holed->row32(y)[x] = 0;
    EXPECT_EQ(declumpLabels(*holed, both, brightNuclei(60, 60, big).get()).splitCells, 0u);
    DeclumpSettings shape;
    shape.depth = 1.0;
    EXPECT_GT(declumpLabels(*holed, shape).splitCells, 0u) << "the holes no longer make peaks: change the test";

    // The relative depth is a part (0 to 1) of the peak's height.
    DeclumpSettings bad = both;
    for (double d : {1.5, std::nan("")}) {
        bad.relativeDepth = d;
        EXPECT_EQ(declumpLabels(*labels, bad, picture.get()).status, DeclumpStatus::BadDepth);
    }
    bad.relativeDepth = 1.0; // only the highest peak's marker: no split
    EXPECT_EQ(declumpLabels(*labels, bad, picture.get()).splitCells, 0u);
    EXPECT_EQ(declumpLabels(*labels, both, Bitmap::create(9, 9, PixelFormat::Argb32).get()).status,
              DeclumpStatus::SizeMismatch);
}

TEST(Declump, ARelativeDepthOfTheIntensityDoesNotDependOnTheSampleUnits) {
    // Two bright nuclei whose seam is 15 % below their middles: a relative depth of 10 % splits them in grey
    // levels and in 16-bit samples alike, 20 % in neither.
    const std::vector<Disc> pair = chain(20, 16, 2, 9, 0.5, 0.0);
    BitmapPtr labels = labelledDiscs(50, 32, pair);
    BitmapPtr grey = brightNuclei(50, 32, pair);
    NativePlanePtr plane = NativePlane::create(50, 32, SampleType::UInt16);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 50; ++x)
            plane->row<uint16_t>(y)[x] = static_cast<uint16_t>((grey->row32(y)[x] & 0xFF) * 257);
    DeclumpSettings s;
    s.by = DeclumpBy::Intensity;
    s.brightObjects = true;
    for (auto [relative, cells] : {std::pair{0.1, 2u}, std::pair{0.9, 1u}}) {
        s.relativeDepth = relative;
        const DeclumpResult byGrey = declumpLabels(*labels, s, grey.get());
        const DeclumpResult byPlane = declumpLabels(*labels, s, nullptr, plane.get());
        ASSERT_EQ(byGrey.status, DeclumpStatus::Ok);
        EXPECT_EQ(areas(*byGrey.labels).size(), cells) << relative;
        EXPECT_EQ(sortedAreas(*byPlane.labels), sortedAreas(*byGrey.labels)) << relative;
    }
}

TEST(Declump, TinyImagesAndEmptyLabels) {
    for (int size : {1, 2, 3}) {
        BitmapPtr b = Bitmap::create(size, size, PixelFormat::Argb32);
        b->row32(size / 2)[size / 2] = 0xFF000001u;
        const DeclumpResult r = declumpLabels(*b, DeclumpSettings{});
        ASSERT_EQ(r.status, DeclumpStatus::Ok) << size;
        EXPECT_EQ(r.splitCells, 0u);
    }
    BitmapPtr empty = Bitmap::create(20, 20, PixelFormat::Argb32);
    EXPECT_EQ(areas(*declumpLabels(*empty, DeclumpSettings{}).labels).size(), 0u);
}

// The fast declumping against the plain one it replaced: the same label in every pixel, the same counts,
// on pictures that reach each of its paths.
BitmapPtr syntheticLabels(int size, uint32_t seed, BitmapPtr* picture) {
    synth::Options o;
    o.width = o.height = size;
    o.seed = seed;
    const std::vector<uint32_t> px = synth::makeCells(o);
    *picture = Bitmap::create(size, size, PixelFormat::Argb32);
    BitmapPtr m = Bitmap::create(size, size, PixelFormat::Argb32);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const uint32_t v = px[static_cast<size_t>(y) * size + x];
            (*picture)->row32(y)[x] = v;
            if (greyLevel(v) < 110) m->row32(y)[x] = 0xFFFFFFFFu;
        }
    EXPECT_EQ(labelMask(*m).status, LabelStatus::Ok);
    return m;
}

// Discs and ellipses at random, many overlapping, some cut by the image's edge. Overlaps are one cell; a
// few cells get labels far from the labelling's numbers, a few two labels side by side, and one label
// is given to two blobs apart from each other, as a label image read from a file may have them.
BitmapPtr randomBlobs(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    BitmapPtr m = Bitmap::create(w, h, PixelFormat::Argb32);
    for (int i = 0; i < w * h / 500; ++i) {
        const double cx = u(rng) * w, cy = u(rng) * h, a = 2 + u(rng) * 14, b = a * (0.4 + 0.6 * u(rng));
        const double t = u(rng) * std::numbers::pi, c = std::cos(t), s = std::sin(t);
        for (int y = std::max(0, static_cast<int>(cy - a) - 1); y < std::min(h, static_cast<int>(cy + a) + 2); ++y)
            for (int x = std::max(0, static_cast<int>(cx - a) - 1); x < std::min(w, static_cast<int>(cx + a) + 2); ++x) {
                const double p = ((x - cx) * c + (y - cy) * s) / a, q = (-(x - cx) * s + (y - cy) * c) / b;
                if (p * p + q * q <= 1.0) m->row32(y)[x] = 0xFFFFFFFFu;
            }
    }
    EXPECT_EQ(labelMask(*m).status, LabelStatus::Ok);
    uint32_t far = 0xFFFFFF00u, shared = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t& v = m->row32(y)[x];
            if (v == 0) continue;
            if (v % 7 == 3) v = far - v % 97; // far from the labelling's numbers
            if (v % 11 == 5 && x % 9 < 4) v ^= 0x00800000u; // two labels in one blob
            if (shared == 0 && v % 13 == 2) shared = v;
            if (v % 13 == 4 && shared) v = shared; // one label on blobs apart
        }
    return m;
}

void expectSameAsReference(const Bitmap& labels, const DeclumpSettings& s, const Bitmap* source,
                           const NativePlane* plane, const std::string& what) {
    SCOPED_TRACE(what);
    const DeclumpResult ref = declumpLabelsReference(labels, s, source, plane);
    ASSERT_EQ(ref.status, DeclumpStatus::Ok);
    for (auto [threads, markers] : {std::pair{1u, DeclumpMarkers::Auto}, std::pair{3u, DeclumpMarkers::Auto},
                                    std::pair{1u, DeclumpMarkers::FromPeaks}, std::pair{1u, DeclumpMarkers::FromLevelSets}}) {
        const ThreadCountOverride use(threads);
        DeclumpSettings settings = s;
        settings.markers = markers;
        const DeclumpResult fast = declumpLabels(labels, settings, source, plane);
        ASSERT_EQ(fast.status, ref.status);
        EXPECT_EQ(fast.splitCells, ref.splitCells);
        EXPECT_EQ(fast.newCells, ref.newCells);
        ASSERT_TRUE(fast.labels && ref.labels);
        EXPECT_EQ(fast.labels->horizontalResolution(), ref.labels->horizontalResolution());
        EXPECT_EQ(fast.labels->hasResolution(), ref.labels->hasResolution());
        size_t differ = 0;
        for (int y = 0; y < labels.height(); ++y)
            for (int x = 0; x < labels.width(); ++x)
                if (fast.labels->row32(y)[x] != ref.labels->row32(y)[x] && differ++ < 5)
                    ADD_FAILURE() << threads << " threads, markers " << static_cast<int>(markers) << ": " << std::hex << fast.labels->row32(y)[x] << " for "
                                  << ref.labels->row32(y)[x] << std::dec << " at " << x << "," << y;
        EXPECT_EQ(differ, 0u) << threads << " threads, markers " << static_cast<int>(markers);
    }
}

TEST(Declump, SameLabelsAsThePlainImplementation) {
    DeclumpSettings shape;
    BitmapPtr picture;
    const BitmapPtr cells = syntheticLabels(700, 3, &picture);
    cells->setResolution(300.0f, 300.0f);
    for (double depth : {0.0, 0.5, 2.0, 3.5, 9.0}) {
        shape.depth = depth;
        expectSameAsReference(*cells, shape, nullptr, nullptr, "synthetic cells, depth " + std::to_string(depth));
    }
    DeclumpSettings grey;
    grey.by = DeclumpBy::Intensity;
    for (double depth : {0.0, 6.0, 20.0}) {
        grey.depth = depth;
        grey.brightObjects = depth == 6.0;
        expectSameAsReference(*cells, grey, picture.get(), nullptr, "grey levels, depth " + std::to_string(depth));
    }
    // The picture as 8-bit grey.
    BitmapPtr grey8 = createGrey8(picture->width(), picture->height());
    for (int y = 0; y < picture->height(); ++y)
        for (int x = 0; x < picture->width(); ++x)
            grey8->row(y)[x] = static_cast<uint8_t>(greyLevel(picture->row32(y)[x]));
    grey.depth = 15;
    expectSameAsReference(*cells, grey, grey8.get(), nullptr, "8-bit grey picture");

    for (uint32_t seed : {1u, 2u}) {
        const BitmapPtr blobs = randomBlobs(260, 190, seed);
        for (double depth : {0.0, 1.0, 2.0, 4.0}) {
            shape.depth = depth;
            expectSameAsReference(*blobs, shape, nullptr, nullptr,
                                  "blobs " + std::to_string(seed) + ", depth " + std::to_string(depth));
        }
    }

    // Chains of discs touching the image's edge, where the frame cuts them.
    BitmapPtr border = labelledDiscs(90, 70, {{3, 10, 9}, {18, 12, 10}, {80, 66, 11}, {88, 50, 8}, {45, 1, 12}});
    for (double depth : {0.0, 2.0}) {
        shape.depth = depth;
        expectSameAsReference(*border, shape, nullptr, nullptr, "border cells, depth " + std::to_string(depth));
    }

    // Native 16-bit samples: two bright dome-shaped cells and noise, read by intensity; and a float plane
    // with missing samples (NaN) and infinities in it.
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 300.0);
    const BitmapPtr pair = labelledDiscs(120, 80, chain(35, 40, 3, 16, 0.35, 0.2));
    NativePlanePtr deep = NativePlane::create(120, 80, SampleType::UInt16);
    NativePlanePtr floats = NativePlane::create(120, 80, SampleType::Float32);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 120; ++x) {
            double v = 2000;
            for (const Disc& d : chain(35, 40, 3, 16, 0.35, 0.2))
                v = std::max(v, 40000 - 120 * ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y)) / 16.0);
            v = std::clamp(v + noise(rng), 0.0, 65535.0);
            deep->row<uint16_t>(y)[x] = static_cast<uint16_t>(v);
            float f = static_cast<float>(v / 65535.0);
            if ((x * 7 + y * 3) % 41 == 0) f = std::nanf("");
            if ((x * 5 + y) % 97 == 0) f = (x & 1) ? INFINITY : -INFINITY;
            floats->row<float>(y)[x] = f;
        }
    grey.brightObjects = true;
    for (double depth : {0.0, 500.0, 3000.0}) {
        grey.depth = depth;
        expectSameAsReference(*pair, grey, picture.get(), deep.get(), "16-bit plane, depth " + std::to_string(depth));
    }
    grey.depth = 0.02;
    expectSameAsReference(*pair, grey, nullptr, floats.get(), "float plane with NaN and infinities");
}

TEST(DistanceTransform, ExactAgainstTheNearestOutsidePixel) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        const int w = 1 + static_cast<int>(rng() % 23), h = 1 + static_cast<int>(rng() % 19);
        std::vector<uint8_t> mask(static_cast<size_t>(w * h));
        const unsigned density = rng() % 10;
        for (uint8_t& m : mask)
            m = (rng() % 10) >= density / 3 ? 1 : 0;
        const std::vector<int64_t> d = squaredDistanceTransform(mask, w, h);
        ASSERT_EQ(d.size(), mask.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The nearest outside pixel, the frame beyond the grid included.
                int64_t best = std::numeric_limits<int64_t>::max();
                for (int v = -1; v <= h; ++v)
                    for (int u = -1; u <= w; ++u) {
                        const bool outside =
                            u < 0 || v < 0 || u >= w || v >= h || mask[static_cast<size_t>(v * w + u)] == 0;
                        if (outside) best = std::min<int64_t>(best, (u - x) * (u - x) + (v - y) * (v - y));
                    }
                ASSERT_EQ(d[static_cast<size_t>(y * w + x)], best) << trial << " at " << x << "," << y;
            }
    }
}

} // namespace
} // namespace quadrel
