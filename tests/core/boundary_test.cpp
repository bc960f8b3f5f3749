// SPDX-License-Identifier: BSD-3-Clause
// The closed boundaries of a cell and the perimeter measured on them: the boundaries of small shapes step
// by step, straightness of step sequences, and the perimeter of shapes of known geometry.
#include "core/boundary.h"
#include "core/feature_catalog.h"
#include "core/features.h"
#include "core/measurement.h"
#include "measure_fixtures.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <string>

using namespace quadrel;
using namespace quadrel::fixture;

namespace {

constexpr double kPi = std::numbers::pi;

// Runs of a picture drawn as text: '#' is the cell.
std::vector<PixelRun> runsOf(const std::vector<std::string>& rows) {
    std::vector<PixelRun> runs;
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            if (rows[y][x] == '#') runs.push_back({static_cast<uint32_t>(y + 5), static_cast<uint32_t>(x + 5),
                                                   static_cast<uint32_t>(x + 6)});
    normaliseRuns(runs);
    return runs;
}

std::vector<PixelRun> runsOf(const std::vector<Pixel>& pixels) {
    std::vector<PixelRun> runs;
    for (const Pixel& p : pixels)
        runs.push_back({static_cast<uint32_t>(p.y), static_cast<uint32_t>(p.x), static_cast<uint32_t>(p.x + 1)});
    normaliseRuns(runs);
    return runs;
}

double perimeterOf(const std::vector<Pixel>& pixels, double sx = 1, double sy = 1) {
    const std::vector<PixelRun> runs = runsOf(pixels);
    return boundaryPerimeter(cellBoundaries(runs), pixels.size(), sx, sy);
}

std::vector<Pixel> disc(double r) {
    std::vector<Pixel> p;
    const int n = static_cast<int>(r) + 2;
    for (int y = -n; y <= n; ++y)
        for (int x = -n; x <= n; ++x)
            if (std::hypot(x - 0.3, y - 0.17) <= r) p.push_back({x + n + 3, y + n + 3});
    return p;
}

TEST(Boundary, ClosedChainsOfSmallShapes) {
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        size_t outer, holes, steps; // steps of all boundaries together
    };
    const Case cases[] = {
        {"lone pixel", {"#"}, 1, 0, 0},
        {"pair: there and back", {"##"}, 1, 0, 2},
        {"diagonal pair", {"#.", ".#"}, 1, 0, 2},
        {"3 x 3 square", {"###", "###", "###"}, 1, 0, 8},
        {"plus", {".#.", "###", ".#."}, 1, 0, 4},
        {"ring around one pixel", {"###", "#.#", "###"}, 1, 1, 8 + 4},
        {"two pieces", {"##..#", "##..#"}, 2, 0, 4 + 2},
        {"open on one side: no hole", {"###", "#..", "###"}, 1, 0, 10},
        {"background meeting the outside only at a corner is a hole",
         {".###", "#..#", "#..#", "###."},
         1,
         1,
         0},
        {"two holes", {"#####", "#.#.#", "#####"}, 1, 2, 12 + 4 + 4},
    };
    for (const Case& c : cases) {
        const std::vector<ClosedChain> chains = closedChains(runsOf(c.rows));
        size_t outer = 0, holes = 0, steps = 0;
        for (const ClosedChain& k : chains) {
            (k.hole ? holes : outer) += 1;
            steps += k.steps.size();
            // Every boundary closes.
            int64_t x = 0, y = 0;
            for (uint8_t d : k.steps) {
                x += kChainDx[d];
                y += kChainDy[d];
            }
            EXPECT_EQ(x, 0) << c.what;
            EXPECT_EQ(y, 0) << c.what;
        }
        EXPECT_EQ(outer, c.outer) << c.what;
        EXPECT_EQ(holes, c.holes) << c.what;
        if (c.steps != 0) {
            EXPECT_EQ(steps, c.steps) << c.what;
        }
    }
}

TEST(Boundary, DigitalStraightness) {
    struct Case {
        std::string steps; // directions as digits
        bool straight;
    };
    const Case cases[] = {
        {"", true},
        {"0000", true},
        {"01", true},
        {"07", true},
        {"02", false},               // 90 degrees apart
        {"012", false},              // three directions
        {"0011", false},             // neither direction alone
        {"0001000100010", true},     // slope 1/4
        {"0001001000100", true},     // runs 3, 2, 3 and the ends
        {"0100010000010", false},    // inner runs of 3 and 5
        {"0100010000100010", true},  // runs 3, 4, 3 inside
        {"1011011011", true},        // the diagonal in runs
        {"0010001000100010001", true},
        {"01000100010010010001000100010001", false}, // long and short runs in blocks: not a line
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> s;
        for (char ch : c.steps)
            s.push_back(static_cast<uint8_t>(ch - '0'));
        EXPECT_EQ(isDigitalStraight(s.data(), s.size()), c.straight) << c.steps;
    }
}

TEST(Boundary, DiscsWithinTheirCircumference) {
    for (double r : {3.0, 4.0, 5.0, 7.0, 10.0, 15.0, 20.0, 30.0, 50.0, 100.0, 200.0}) {
        const double p = perimeterOf(disc(r));
        EXPECT_NEAR(p / (2 * kPi * r), 1.0, r >= 7 ? 0.01 : 0.03) << "radius " << r;
    }
}

TEST(Boundary, TurnedRectanglesAndRodsKeepTheirPerimeter) {
    struct Case {
        double w, h, truth, tolerance;
    };
    // Thin rods change their pixel count with the angle (a 2 x 30 rod has 60 pixels at 0 degrees, 43 at 45),
    // which their perimeter follows.
    for (const Case& c : {Case{60, 20, 160, 0.015}, Case{2, 30, 64, 0.035}, Case{4, 40, 88, 0.035}}) {
        double lo = 1e9, hi = 0;
        for (int deg = 0; deg <= 180; deg += 15) {
            const double p = perimeterOf(turnedRectangle(c.w, c.h, deg, 100.3, 100.17));
            EXPECT_NEAR(p / c.truth, 1.0, c.tolerance) << c.w << " x " << c.h << " at " << deg;
            lo = std::min(lo, p);
            hi = std::max(hi, p);
        }
        EXPECT_LT(hi / lo - 1.0, 2 * c.tolerance) << c.w << " x " << c.h;
    }
}

TEST(Boundary, ThinDiagonalBandAndRingsAndSmallCells) {
    // Two pixels wide, 20 rows: a parallelogram of sides 19 sqrt 2 and 2 (the first version gave 1).
    std::vector<Pixel> band;
    for (int i = 0; i < 20; ++i) {
        band.push_back({10 + i, 10 + i});
        band.push_back({11 + i, 10 + i});
    }
    EXPECT_NEAR(perimeterOf(band), 2 * 19 * std::numbers::sqrt2 + 2 * 2, 2.5);

    // A ring of radii 20 and 10 has both circles for its perimeter.
    std::vector<Pixel> ring;
    for (int y = -25; y <= 25; ++y)
        for (int x = -25; x <= 25; ++x) {
            const double d = std::hypot(x - 0.3, y - 0.1);
            if (d <= 20 && d > 10) ring.push_back({x + 30, y + 30});
        }
    EXPECT_NEAR(perimeterOf(ring) / (2 * kPi * 30), 1.0, 0.02);

    // No cell, however small, measures shorter than the disc of its area: a lone pixel is 2 sqrt(pi).
    EXPECT_NEAR(perimeterOf({{5, 5}}), 2 * std::sqrt(kPi), 1e-12);
    for (unsigned mask = 1; mask < 512; ++mask) {
        std::vector<Pixel> p;
        for (int k = 0; k < 9; ++k)
            if (mask & (1u << k)) p.push_back({5 + k % 3, 5 + k / 3});
        EXPECT_GE(perimeterOf(p), 2 * std::sqrt(kPi * static_cast<double>(p.size())) - 1e-9) << mask;
    }
}

TEST(Boundary, NonSquarePixelsMeasureInUnits) {
    // A bar 2 pixels wide and 20 high with pixels 1 x 2 units is a 2 x 40 bar.
    std::vector<Pixel> bar = rectanglePixels(10, 10, 2, 20);
    EXPECT_NEAR(perimeterOf(bar, 1.0, 2.0) / 84.0, 1.0, 0.02);
    // Square pixels scale the perimeter.
    EXPECT_NEAR(perimeterOf(bar, 3.0, 3.0), 3.0 * perimeterOf(bar), 1e-9);
}

TEST(Boundary, NonSquarePixelsMeasureEveryLengthInUnits) {
    // 2 x 20 pixels of 1 x 2 units and 2 x 40 square pixels are the same 2 x 40 bar.
    const TCellBaseFeature tall = recordOf(rectanglePixels(10, 10, 2, 20));
    const TCellBaseFeature square = recordOf(rectanglePixels(10, 10, 2, 40));
    const FeatureScale uneven{1.0, 2.0};
    struct Case {
        FeatureId id;
        double tolerance; // relative
    };
    for (const Case& c : {Case{FeatureId::Area, 1e-12}, Case{FeatureId::CaliperMax, 1e-6}, Case{FeatureId::CaliperMin, 1e-6},
                          Case{FeatureId::FeretMax, 1e-6}, Case{FeatureId::FeretMin, 1e-6}, Case{FeatureId::MajorAxis, 1e-6},
                          Case{FeatureId::MinorAxis, 1e-6}, Case{FeatureId::EquivalentDiameter, 1e-6},
                          Case{FeatureId::ConvexPerimeter, 1e-6}, Case{FeatureId::Perimeter, 0.02},
                          // Four directions of lines see a lattice of oblong pixels less evenly.
                          Case{FeatureId::PerimeterCrofton, 0.06}, Case{FeatureId::FeretMean, 0.03}}) {
        const double want = featureValue(TFeature(c.id), square);
        EXPECT_NEAR(featureValue(TFeature(c.id), tall, uneven) / want, 1.0, c.tolerance) << featureName(TFeature(c.id));
    }
    // The first version used the pixel width for every length: the bar's extent was 20.1.
    EXPECT_NEAR(featureValue(FeatureId::CaliperMax, tall, uneven), std::hypot(2.0, 40.0), 1e-5);
    // Square pixels keep the values they had, scaled.
    for (FeatureId id : {FeatureId::CaliperMax, FeatureId::MajorAxis, FeatureId::PerimeterCrofton, FeatureId::FeretMean})
        EXPECT_FLOAT_EQ(featureValue(TFeature(id), tall, {3.0, 3.0}), static_cast<float>(3.0 * featureValue(TFeature(id), tall)));
}

} // namespace
