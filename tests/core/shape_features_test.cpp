// SPDX-License-Identifier: BSD-3-Clause
// The features beyond the 62: analytic values of discs, rectangles, ellipses and rings at several angles, and
// every value against a plain computation over the pixels written out here.
#include "core/feature_catalog.h"
#include "core/features.h"
#include "core/measurement.h"
#include "core/shape_features.h"
#include "measure_fixtures.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <random>
#include <set>

using namespace quadrel;
using namespace quadrel::fixture;

namespace {

// The constant from <numbers>, used in both the expected values and the plain computations.
constexpr double kPi = std::numbers::pi;

// An empty FeatureScale gives values in pixel units. The calibration test compares scaled values
// against this default.
double val(const TCellBaseFeature& r, FeatureId id, FeatureScale s = {}) {
    return featureValue(TFeature(id), r, s);
}

// The offset of 100 keeps every coordinate non-negative for the unsigned casts in recordOf, as
// long as the semi-axes stay below about 99.
std::vector<Pixel> ellipse(double a, double b, double degrees) {
    // The fixture turns by radians with y downward: clockwise as seen. Turn the other way round.
    return ellipsePixels(a, b, -degrees * kPi / 180.0, 100, 100);
}

// An annulus centred off the grid at (0.3, 0.1): the outer circle is included and the inner one
// excluded. The ±40 scan only covers an outer radius below 40, and the shift of 50 keeps
// coordinates positive.
std::vector<Pixel> ring(double outer, double inner) {
    std::vector<Pixel> p;
    for (int y = -40; y <= 40; ++y)
        for (int x = -40; x <= 40; ++x) {
            const double d = std::hypot(x - 0.3, y - 0.1);
            if (d <= outer && d > inner) p.push_back({x + 50, y + 50});
        }
    return p;
}

// The difference of two angles of lines (modulo 180 degrees).
double lineAngleGap(double a, double b) {
    // The absolute difference is taken first, so the remainder lies in [0, 180). For example a =
    // 179, b = 1 gives d = 178, and the gap is min(178, 2) = 2.
    const double d = std::fmod(std::abs(a - b), 180.0);
    return std::min(d, 180.0 - d);
}

// ---- plain computations over the pixels ----

struct Plain {
    // Brute-force reference values for one blob; pieces and holes also give the Euler number
    // checked against the record.
    double caliperMin = 0, caliperMax = 0, convexArea = 0, crofton = 0, major = 0, minor = 0;
    int holes = 0, pieces = 0;
};

// Every reference value comes from the pixel list alone, with no use of the accumulator, so
// agreement checks the record's algorithms independently.
Plain plain(const std::vector<Pixel>& pixels) {
    Plain out;
    // A set of occupied pixels for lookups, plus the bounding box of the blob.
    std::set<std::pair<int, int>> in;
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (const Pixel& p : pixels) {
        in.insert({p.x, p.y});
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    auto has = [&](int x, int y) { return in.count({x, y}) != 0; };

    // Crofton: transitions counted pair by pair over the box and one pixel around it.
    double n[4] = {0, 0, 0, 0};
    const int dx[4] = {1, 0, 1, -1}, dy[4] = {0, 1, 1, 1};
    for (int y = y0 - 1; y <= y1 + 1; ++y)
        for (int x = x0 - 2; x <= x1 + 2; ++x)
            for (int k = 0; k < 4; ++k)
                if (has(x, y) != has(x + dx[k], y + dy[k])) n[k] += 1;
    // The four counts are weighted by pi/8, with the diagonal counts divided by sqrt(2) for their
    // longer spacing.
    out.crofton = kPi / 8.0 * (n[0] + n[1] + (n[2] + n[3]) / std::sqrt(2.0));

    // Calipers over every corner of every pixel square: the widest pair, and the narrowest extent over
    // directions a hundredth of a degree apart.
    std::vector<std::pair<double, double>> corners;
    for (const Pixel& p : pixels)
        for (int cy = 0; cy <= 1; ++cy)
            for (int cx = 0; cx <= 1; ++cx)
                corners.push_back({p.x + cx, p.y + cy});
    // Maximum caliper is the largest distance between any two corners, checked pairwise.
    for (size_t i = 0; i < corners.size(); ++i)
        for (size_t j = i + 1; j < corners.size(); ++j)
            out.caliperMax = std::max(
                out.caliperMax, std::hypot(corners[i].first - corners[j].first, corners[i].second - corners[j].second));
    out.caliperMin = std::numeric_limits<double>::max();
    // The directions are 0.01 degrees apart over a half turn, 18000 in all. Because only these
    // directions are tried, the result can only be at or above the true minimum width, which the
    // random-blob test relies on.
    for (int t = 0; t < 18000; ++t) {
        const double a = t * kPi / 18000.0, c = std::cos(a), s = std::sin(a);
        double lo = std::numeric_limits<double>::max(), hi = -lo;
        for (auto [x, y] : corners) {
            const double p = x * c + y * s;
            lo = std::min(lo, p);
            hi = std::max(hi, p);
        }
        out.caliperMin = std::min(out.caliperMin, hi - lo);
    }

    // The hull area: pixels squares of the box whose four corners... measured instead by the shoelace over
    // the hull found by gift wrapping the corners.
    std::vector<std::pair<double, double>> hull;
    size_t start = 0;
    for (size_t i = 1; i < corners.size(); ++i)
        if (corners[i] < corners[start]) start = i;
    size_t cur = start;
    do {
        hull.push_back(corners[cur]);
        size_t cand = (cur + 1) % corners.size();
        // A point with a negative cross product lies on the wrong side of the current edge and
        // becomes the new candidate. On ties, the farther collinear point wins, which also skips
        // duplicate corners shared by neighbouring pixels.
        for (size_t i = 0; i < corners.size(); ++i) {
            const double cr = (corners[cand].first - corners[cur].first) * (corners[i].second - corners[cur].second) -
                              (corners[cand].second - corners[cur].second) * (corners[i].first - corners[cur].first);
            const double di =
                             std::hypot(corners[i].first - corners[cur].first, corners[i].second - corners[cur].second),
                         dc = std::hypot(corners[cand].first - corners[cur].first,
                                         corners[cand].second - corners[cur].second);
            if (cr < 0 || (cr == 0 && di > dc)) cand = i;
        }
        cur = cand;
    } while (cur != start && hull.size() <= corners.size());
    // The shoelace sum gives twice the signed area; the absolute value makes the result
    // independent of the walk's direction.
    double twice = 0;
    for (size_t i = 0; i < hull.size(); ++i) {
        const auto& a = hull[i];
        const auto& b = hull[(i + 1) % hull.size()];
        twice += a.first * b.second - b.first * a.second;
    }
    out.convexArea = std::abs(twice) / 2.0;

    // Pieces by 8-connectivity, holes as the 4-connected background components that do not reach the frame.
    std::set<std::pair<int, int>> seen;
    // Floods stay inside the box plus its one-pixel frame. reachesFrame becomes true when a
    // visited pixel lies on that frame.
    auto flood = [&](std::pair<int, int> s, bool fg, bool eight, bool& reachesFrame) {
        std::vector<std::pair<int, int>> stack{s};
        seen.insert(s);
        while (!stack.empty()) {
            auto [x, y] = stack.back();
            stack.pop_back();
            if (x <= x0 - 1 || x >= x1 + 1 || y <= y0 - 1 || y >= y1 + 1) reachesFrame = true;
            for (int ddy = -1; ddy <= 1; ++ddy)
                for (int ddx = -1; ddx <= 1; ++ddx) {
                    if ((!ddx && !ddy) || (!eight && ddx && ddy)) continue;
                    const std::pair<int, int> q{x + ddx, y + ddy};
                    if (q.first < x0 - 1 || q.first > x1 + 1 || q.second < y0 - 1 || q.second > y1 + 1) continue;
                    if (has(q.first, q.second) == fg && !seen.count(q)) {
                        seen.insert(q);
                        stack.push_back(q);
                    }
                }
        }
    };
    for (int y = y0 - 1; y <= y1 + 1; ++y)
        for (int x = x0 - 1; x <= x1 + 1; ++x) {
            if (seen.count({x, y})) continue;
            bool frame = false;
            const bool fg = has(x, y);
            // Passing fg as `eight` joins foreground by 8-connectivity and background by
            // 4-connectivity. A background region enclosed by pixels that touch only at corners
            // therefore still counts as a hole.
            flood({x, y}, fg, fg, frame);
            if (fg)
                ++out.pieces;
            else if (!frame)
                ++out.holes;
        }

    // The ellipse of the pixel squares' second moments.
    double sx = 0, sy = 0;
    for (const Pixel& p : pixels) {
        sx += p.x;
        sy += p.y;
    }
    const double m = static_cast<double>(pixels.size()), mx = sx / m, my = sy / m;
    double cxx = 1.0 / 12, cyy = 1.0 / 12, cxy = 0;
    for (const Pixel& p : pixels) {
        cxx += (p.x - mx) * (p.x - mx) / m;
        cyy += (p.y - my) * (p.y - my) / m;
        cxy += (p.x - mx) * (p.y - my) / m;
    }
    // mid ± r are the eigenvalues of the covariance matrix.
    const double mid = (cxx + cyy) / 2, r = std::sqrt((cxx - cyy) * (cxx - cyy) / 4 + cxy * cxy);
    // Axes are four times the square root of each eigenvalue. For a disc of radius R the variance
    // is R^2 / 4, giving 4 R / 2 = 2 R.
    out.major = 4 * std::sqrt(mid + r);
    out.minor = 4 * std::sqrt(mid - r);
    return out;
}

} // namespace

TEST(ShapeFeatures, AxisParallelRectangleExactly) {
    // An 80 x 20 block whose top-left pixel is at (10, 20).
    const TCellBaseFeature r = recordOf(rectanglePixels(10, 20, 80, 20));
    EXPECT_DOUBLE_EQ(val(r, FeatureId::ConvexArea), 1600.0);
    // The hull of an axis-parallel block is the block itself, so the convex perimeter is 2 (80 +
    // 20) = 200.
    EXPECT_DOUBLE_EQ(val(r, FeatureId::ConvexPerimeter), 200.0);
    EXPECT_DOUBLE_EQ(val(r, FeatureId::Solidity), 1.0);
    EXPECT_DOUBLE_EQ(val(r, FeatureId::CaliperMin), 20.0);
    EXPECT_DOUBLE_EQ(val(r, FeatureId::CaliperMinAngle), 90.0); // measured across, up the picture
    EXPECT_FLOAT_EQ(val(r, FeatureId::CaliperMax), static_cast<float>(std::hypot(80.0, 20.0)));
    // The two diagonals tie; the smaller angle is given.
    EXPECT_FLOAT_EQ(val(r, FeatureId::CaliperMaxAngle), static_cast<float>(std::atan2(20.0, 80.0) * 180 / kPi));
    // A w-wide rectangle of pixel squares has the variance w^2 / 12 along it: axes 2 w / sqrt(3).
    EXPECT_FLOAT_EQ(val(r, FeatureId::MajorAxis), static_cast<float>(160.0 / std::sqrt(3.0)));
    EXPECT_FLOAT_EQ(val(r, FeatureId::MinorAxis), static_cast<float>(40.0 / std::sqrt(3.0)));
    EXPECT_FLOAT_EQ(val(r, FeatureId::AxisRatio), 0.25f);
    EXPECT_EQ(val(r, FeatureId::OrientationDeg), 0.0);
    // The same block stood on end reports 90 degrees.
    EXPECT_EQ(val(recordOf(rectanglePixels(10, 20, 20, 80)), FeatureId::OrientationDeg), 90.0);
    // Equivalent diameter is that of a disc of equal area: 2 sqrt(1600 / pi).
    EXPECT_FLOAT_EQ(val(r, FeatureId::EquivalentDiameter), static_cast<float>(2 * std::sqrt(1600 / kPi)));
    EXPECT_EQ(val(r, FeatureId::Holes), 0.0);
    EXPECT_EQ(val(r, FeatureId::EulerNumber), 1.0);
    EXPECT_EQ(val(r, FeatureId::BoundingBoxX), 10.0);
    EXPECT_EQ(val(r, FeatureId::BoundingBoxY), 20.0);
    EXPECT_EQ(val(r, FeatureId::BoundingBoxWidth), 80.0);
    EXPECT_EQ(val(r, FeatureId::BoundingBoxHeight), 20.0);
    // Crofton: 2 * 20 row ends, 2 * 80 column ends, 2 * 1600 - 2 * 79 * 19 on each diagonal.
    const double diag = 2.0 * (1600 - 79 * 19);
    EXPECT_FLOAT_EQ(val(r, FeatureId::PerimeterCrofton),
                    static_cast<float>(kPi / 8 * (40 + 160 + 2 * diag / std::sqrt(2.0))));
}

TEST(ShapeFeatures, TurnedRectangleKeepsItsCalipersAndAxes) {
    // The 80 x 20 rectangle at 30 degrees gave FeretMin 38.2 over four directions.
    for (double angle : {0.0, 15.0, 30.0, 45.0, 60.0, 90.0, 120.0, 150.0}) {
        SCOPED_TRACE(angle);
        const std::vector<Pixel> px = turnedRectangle(80, 20, angle);
        const TCellBaseFeature r = recordOf(px);
        EXPECT_NEAR(val(r, FeatureId::CaliperMin), 20.0, 1.5);
        // The minimum caliper is measured across the rectangle, at right angles to its length.
        EXPECT_LT(lineAngleGap(val(r, FeatureId::CaliperMinAngle), angle + 90), 3.0);
        EXPECT_NEAR(val(r, FeatureId::CaliperMax), std::hypot(80.0, 20.0), 1.5);
        EXPECT_LT(lineAngleGap(val(r, FeatureId::OrientationDeg), angle), 0.5);
        EXPECT_GT(val(r, FeatureId::OrientationDeg), -90.0);
        EXPECT_LE(val(r, FeatureId::OrientationDeg), 90.0);
        EXPECT_NEAR(val(r, FeatureId::MajorAxis), 160 / std::sqrt(3.0), 1.5);
        EXPECT_NEAR(val(r, FeatureId::MinorAxis), 40 / std::sqrt(3.0), 1.0);
        EXPECT_NEAR(val(r, FeatureId::AxisRatio), 0.25, 0.015);
        // The squares of a staircase edge reach past the rectangle by up to a pixel's diagonal.
        EXPECT_GT(val(r, FeatureId::Solidity), 0.9);
        EXPECT_LE(val(r, FeatureId::Solidity), 1.0);
    }
}

TEST(ShapeFeatures, DiscsAreRoundWhateverTheirSize) {
    // Three radii spanning small to large; the Crofton tolerance is 3 % of the true circumference.
    for (double radius : {8.0, 20.0, 35.0}) {
        SCOPED_TRACE(radius);
        const TCellBaseFeature r = recordOf(ellipse(radius, radius, 0));
        EXPECT_NEAR(val(r, FeatureId::PerimeterCrofton), 2 * kPi * radius, 0.03 * 2 * kPi * radius);
        EXPECT_GT(val(r, FeatureId::Circularity), 0.95);
        EXPECT_LE(val(r, FeatureId::Circularity), 1.0);
        // Pixel squares reach half a pixel past the centres on the rim.
        EXPECT_NEAR(val(r, FeatureId::CaliperMax), 2 * radius + 0.5, 1.0);
        EXPECT_NEAR(val(r, FeatureId::CaliperMin), 2 * radius + 0.5, 1.0);
        EXPECT_NEAR(val(r, FeatureId::EquivalentDiameter), 2 * radius, 0.5);
        EXPECT_GT(val(r, FeatureId::AxisRatio), 0.97);
        EXPECT_NEAR(val(r, FeatureId::MajorAxis), 2 * radius, 0.6);
    }
    // The ellipse-based Eccentricity of the 62 is not what AxisRatio measures.
    const TCellBaseFeature e = recordOf(ellipse(30, 10, 45));
    EXPECT_NEAR(val(e, FeatureId::AxisRatio), 1.0 / 3.0, 0.02);
}

TEST(ShapeFeatures, EllipsesTurnedAndMirroredKeepTheirAxes) {
    const double a = 40, b = 15;
    double ratio0 = 0;
    // The first angle is 0, so ratio0 is set before any comparison and the later ratios are held
    // to it.
    for (double angle : {0.0, 10.0, 30.0, 45.0, 70.0, 90.0, 135.0, 170.0}) {
        SCOPED_TRACE(angle);
        const std::vector<Pixel> px = ellipse(a, b, angle);
        const TCellBaseFeature r = recordOf(px);
        EXPECT_NEAR(val(r, FeatureId::MajorAxis), 2 * a, 0.02 * 2 * a);
        EXPECT_NEAR(val(r, FeatureId::MinorAxis), 2 * b, 0.03 * 2 * b);
        EXPECT_LT(lineAngleGap(val(r, FeatureId::OrientationDeg), angle), 0.5);
        const double ratio = val(r, FeatureId::AxisRatio);
        if (angle == 0.0) ratio0 = ratio;
        EXPECT_NEAR(ratio, ratio0, 0.01);
        EXPECT_NEAR(val(r, FeatureId::CaliperMax), 2 * a + 0.5, 1.5);
        EXPECT_NEAR(val(r, FeatureId::CaliperMin), 2 * b + 0.5, 1.5);
        // Mirrored left to right: the same lengths, the angle the other way round.
        std::vector<Pixel> m = px;
        for (Pixel& p : m)
            p.x = 300 - p.x;
        const TCellBaseFeature rm = recordOf(m);
        for (FeatureId id : {FeatureId::MajorAxis, FeatureId::MinorAxis, FeatureId::CaliperMin, FeatureId::CaliperMax,
                             FeatureId::ConvexArea, FeatureId::PerimeterCrofton, FeatureId::AxisRatio})
            EXPECT_EQ(val(rm, id), val(r, id)) << featureName(TFeature(id));
        EXPECT_LT(lineAngleGap(val(rm, FeatureId::OrientationDeg), -val(r, FeatureId::OrientationDeg)), 1e-4);
    }
}

// The ring has outer radius 20 and inner radius 10.
TEST(ShapeFeatures, RingsCountTheirHoles) {
    const TCellBaseFeature r = recordOf(ring(20, 10));
    EXPECT_EQ(val(r, FeatureId::Holes), 1.0);
    EXPECT_EQ(val(r, FeatureId::EulerNumber), 0.0);
    // Holes included: the Crofton perimeter is the outer circle and the inner one.
    EXPECT_NEAR(val(r, FeatureId::PerimeterCrofton), 2 * kPi * 30, 0.04 * 2 * kPi * 30);
    // Solidity is close to (pi 400 - pi 100) / (pi 400) = 0.75.
    EXPECT_NEAR(val(r, FeatureId::Solidity), (400.0 - 100.0) / 400.0, 0.05);
    // Two holes, and pixels touching only at a corner close a hole as well (4-connected holes).
    std::vector<Pixel> two = rectanglePixels(0, 0, 9, 5);
    // Removing (2, 2) and (6, 2) from the 9 x 5 block leaves two enclosed single-pixel holes: the
    // Euler number is 1 - 2 = -1.
    two.erase(std::remove_if(two.begin(), two.end(), [](const Pixel& p) { return p.y == 2 && (p.x == 2 || p.x == 6); }),
              two.end());
    EXPECT_EQ(val(recordOf(two), FeatureId::Holes), 2.0);
    EXPECT_EQ(val(recordOf(two), FeatureId::EulerNumber), -1.0);
    // Four pixels around (1, 1) touch only at corners. They form one 8-connected piece around a
    // 4-connected hole, so the Euler number is 1 - 1 = 0.
    const std::vector<Pixel> diamond = {{1, 0}, {0, 1}, {2, 1}, {1, 2}};
    EXPECT_EQ(val(recordOf(diamond), FeatureId::Holes), 1.0);
    EXPECT_EQ(val(recordOf(diamond), FeatureId::EulerNumber), 0.0);
}

TEST(ShapeFeatures, SinglePixel) {
    // One unit square: hull area 1, hull perimeter 4, calipers 1 across and sqrt(2) corner to
    // corner.
    const TCellBaseFeature r = recordOf({{7, 9}});
    EXPECT_EQ(val(r, FeatureId::ConvexArea), 1.0);
    EXPECT_EQ(val(r, FeatureId::ConvexPerimeter), 4.0);
    EXPECT_EQ(val(r, FeatureId::CaliperMin), 1.0);
    EXPECT_FLOAT_EQ(val(r, FeatureId::CaliperMax), std::sqrt(2.0f));
    EXPECT_EQ(val(r, FeatureId::CaliperMaxAngle), 45.0);
    EXPECT_EQ(val(r, FeatureId::Holes), 0.0);
    // The variance is 1/12 on each axis, so both axes are 4 sqrt(1/12) and the ratio is 1.
    EXPECT_FLOAT_EQ(val(r, FeatureId::MajorAxis), static_cast<float>(4 / std::sqrt(12.0)));
    EXPECT_EQ(val(r, FeatureId::AxisRatio), 1.0);
    EXPECT_EQ(val(r, FeatureId::OrientationDeg), 0.0);
    EXPECT_EQ(val(r, FeatureId::Circularity), 1.0); // capped
}

TEST(ShapeFeatures, AgreeWithPlainComputationsOnRandomBlobs) {
    std::mt19937 rng(29);
    // Twenty-five random blobs are compared against the brute-force values from plain.
    for (int trial = 0; trial < 25; ++trial) {
        // A random walk of squares, sometimes enclosing holes; pixels fed in a shuffled order.
        std::set<std::pair<int, int>> cells;
        // At most 69 steps of at most 2 pixels keep the walk far from 0, so coordinates stay
        // positive.
        int x = 300, y = 300;
        const int steps = 10 + static_cast<int>(rng() % 60);
        for (int s = 0; s < steps; ++s) {
            const int size = 1 + static_cast<int>(rng() % 3);
            for (int dy = 0; dy < size; ++dy)
                for (int dx = 0; dx < size; ++dx)
                    cells.insert({x + dx, y + dy});
            x += static_cast<int>(rng() % 5) - 2;
            y += static_cast<int>(rng() % 5) - 2;
        }
        std::vector<Pixel> px;
        for (auto [cx, cy] : cells)
            px.push_back({cx, cy});
        // Shuffling checks that the accumulator's results do not depend on the order pixels arrive
        // in.
        std::shuffle(px.begin(), px.end(), rng);
        const TCellBaseFeature r = recordOf(px);
        const Plain p = plain(px);
        SCOPED_TRACE(trial);
        EXPECT_NEAR(val(r, FeatureId::PerimeterCrofton), p.crofton, 1e-4 * p.crofton);
        EXPECT_NEAR(val(r, FeatureId::CaliperMax), p.caliperMax, 1e-5 * p.caliperMax);
        EXPECT_LE(val(r, FeatureId::CaliperMin), p.caliperMin + 1e-4);
        // The sampled reference can miss the true minimum width by an amount that grows with the
        // blob's size, so the tolerance scales with caliperMax.
        EXPECT_NEAR(val(r, FeatureId::CaliperMin), p.caliperMin, 2e-3 * p.caliperMax);
        EXPECT_NEAR(val(r, FeatureId::ConvexArea), p.convexArea, 1e-6 * p.convexArea);
        EXPECT_EQ(val(r, FeatureId::Holes), p.holes);
        EXPECT_EQ(val(r, FeatureId::EulerNumber), p.pieces - p.holes);
        EXPECT_NEAR(val(r, FeatureId::MajorAxis), p.major, 1e-5 * p.major);
        EXPECT_NEAR(val(r, FeatureId::MinorAxis), p.minor, 1e-5 * p.major);
    }
}

TEST(IntensityFeatures, GreyLevelsOfAnEightBitPicture) {
    CellAccumulator acc;
    // Grey pixels with r = g = b, so each grey level equals its byte.
    const uint32_t levels[] = {40, 10, 30, 20};
    for (uint32_t i = 0; i < 4; ++i)
        acc.addPixel(5 + i, 5, 0xFF000000u | levels[i] << 16 | levels[i] << 8 | levels[i]);
    const TCellBaseFeature r = acc.finish(0xFF000001u, 100, 100);
    EXPECT_EQ(val(r, FeatureId::MinIntensity), 10.0);
    EXPECT_EQ(val(r, FeatureId::MaxIntensity), 40.0);
    EXPECT_EQ(val(r, FeatureId::MeanIntensity), 25.0);
    EXPECT_EQ(val(r, FeatureId::MedianIntensity), 25.0); // the mean of the two middle ones
    // Deviations from 25 are ±15 and ±5, so (225 + 225 + 25 + 25) / 4 = 125.
    EXPECT_FLOAT_EQ(val(r, FeatureId::StdIntensity), static_cast<float>(std::sqrt(125.0))); // divided by n
    // The grey level is the one Density sums: the mean of the largest and smallest colour byte.
    CellAccumulator colour;
    // Grey level is (30 + 10) >> 1 = 20.
    colour.addPixel(1, 1, 0xFF0A141Eu);
    // Grey level is (100 + 0) >> 1 = 50.
    colour.addPixel(2, 1, 0xFF643200u);
    colour.addPixel(3, 1, 0xFF000000u);
    const TCellBaseFeature c = colour.finish(0xFF000001u, 100, 100);
    // Sorted levels 0, 20, 50 give a median of 20. Density sums to 70, so the mean is 70 / 3.
    EXPECT_EQ(val(c, FeatureId::MedianIntensity), 20.0);
    EXPECT_FLOAT_EQ(val(c, FeatureId::MeanIntensity), static_cast<float>(val(c, FeatureId::Density) / 3));
}

TEST(IntensityFeatures, NativeSamplesAndMissingOnes) {
    // A 16-bit plane: the values in sample units, not the 8-bit picture shown.
    const int w = 8, h = 4;
    BitmapPtr labels = Bitmap::create(w, h, PixelFormat::Argb32);
    BitmapPtr shown = Bitmap::create(w, h, PixelFormat::Argb32);
    // The native plane is passed as a third argument; intensities then come from its samples, not
    // from the picture in `shown`.
    NativePlanePtr plane = NativePlane::create(w, h, SampleType::UInt16);
    const uint16_t samples[5] = {1000, 65000, 3000, 2000, 1000};
    // Label 1 covers x = 1 to 5 on row 1.
    for (int x = 1; x <= 5; ++x) {
        labels->row32(1)[x] = 0xFF000001u;
        plane->row<uint16_t>(1)[x] = samples[x - 1];
    }
    const MeasureResult m = measureLabels(*labels, *shown, plane.get());
    ASSERT_EQ(m.records.size(), 1u);
    const TCellBaseFeature& r = m.records[0];
    EXPECT_EQ(val(r, FeatureId::MinIntensity), 1000.0);
    EXPECT_EQ(val(r, FeatureId::MaxIntensity), 65000.0);
    // Sorted samples are 1000, 1000, 2000, 3000, 65000, so the median is 2000 and the sum is
    // 72000.
    EXPECT_EQ(val(r, FeatureId::MedianIntensity), 2000.0);
    EXPECT_EQ(val(r, FeatureId::MeanIntensity), 72000.0 / 5);
    // Density is the sum of the native samples here too.
    EXPECT_FLOAT_EQ(val(r, FeatureId::MeanIntensity), static_cast<float>(val(r, FeatureId::Density) / 5));

    // Float samples: NaN is left out; a cell of NaN only has no intensity at all.
    NativePlanePtr f = NativePlane::create(w, h, SampleType::Float32);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Only 0.5, -1.5 and 2.0 count: median 0.5, minimum -1.5, mean 1 / 3.
    const float fs[5] = {0.5f, nan, -1.5f, 2.0f, nan};
    for (int x = 1; x <= 5; ++x)
        f->row<float>(1)[x] = fs[x - 1];
    // Label 2 gets two pixels on row 2, both NaN.
    for (int x = 1; x <= 2; ++x) {
        labels->row32(2)[x] = 0xFF000002u;
        f->row<float>(2)[x] = nan;
    }
    const MeasureResult mf = measureLabels(*labels, *shown, f.get());
    // Label 1 keeps its row-1 pixels from the 16-bit case and comes first.
    ASSERT_EQ(mf.records.size(), 2u);
    EXPECT_EQ(val(mf.records[0], FeatureId::MedianIntensity), 0.5);
    EXPECT_EQ(val(mf.records[0], FeatureId::MinIntensity), -1.5);
    EXPECT_FLOAT_EQ(val(mf.records[0], FeatureId::MeanIntensity), 1.0f / 3.0f);
    for (FeatureId id : {FeatureId::MinIntensity, FeatureId::MaxIntensity, FeatureId::MeanIntensity,
                         FeatureId::MedianIntensity, FeatureId::StdIntensity})
        EXPECT_TRUE(std::isnan(val(mf.records[1], id))) << featureName(TFeature(id));
}

TEST(NewFeatures, CalibrationScalesLengthsAndAreasOnly) {
    const TCellBaseFeature r = recordOf(ellipse(20, 9, 30));
    // Lengths are multiplied by 0.25 and areas by 1 / 16.
    const FeatureScale s = calibrationScale(4, 4, 0); // a quarter unit per pixel
    for (int32_t id = kLastClassicFeature + 1; id <= featureCount(); ++id) {
        const FeatureId f = static_cast<FeatureId>(id);
        // Only these sizes scale. Positions such as BoundingBoxX, angles, ratios and counts must
        // come back unchanged.
        const bool length =
            f == FeatureId::CaliperMin || f == FeatureId::CaliperMax || f == FeatureId::ConvexPerimeter ||
            f == FeatureId::PerimeterCrofton || f == FeatureId::EquivalentDiameter || f == FeatureId::MajorAxis ||
            f == FeatureId::MinorAxis || f == FeatureId::BoundingBoxWidth || f == FeatureId::BoundingBoxHeight;
        const double factor = length ? 0.25 : (f == FeatureId::ConvexArea ? 1.0 / 16 : 1.0);
        EXPECT_FLOAT_EQ(val(r, f, s), static_cast<float>(val(r, f) * factor)) << featureName(TFeature(id));
    }
}

TEST(NewFeatures, RecordsWithoutPixelsGiveWhatTheStoredSumsAllow) {
    // A record read from a stored cell dictionary keeps its sums but not its pixels.
    TCellBaseFeature r = recordOf(ellipse(20, 9, 30));
    // The values are taken while the exact data are still present.
    const double major = val(r, FeatureId::MajorAxis), width = val(r, FeatureId::BoundingBoxWidth);
    r.exact = TCellExactValues{};
    // MajorAxis comes from the stored moment sums and the box width from the stored extremes, so
    // both survive. Features that need the pixels become NaN.
    EXPECT_FLOAT_EQ(val(r, FeatureId::MajorAxis), static_cast<float>(major));
    EXPECT_EQ(val(r, FeatureId::BoundingBoxWidth), width);
    for (FeatureId id : {FeatureId::CaliperMin, FeatureId::ConvexArea, FeatureId::Holes, FeatureId::MedianIntensity})
        EXPECT_TRUE(std::isnan(val(r, id))) << featureName(TFeature(id));
    // An empty record measures 0 where there is nothing to measure and never crashes.
    const TCellBaseFeature empty;
    for (int32_t id = kLastClassicFeature + 1; id <= featureCount(); ++id)
        (void)featureValue(TFeature(id), empty);
    // Zero area gives a diameter of 2 sqrt(0 / pi) = 0.
    EXPECT_EQ(val(empty, FeatureId::EquivalentDiameter), 0.0);
}
