// SPDX-License-Identifier: BSD-3-Clause
// The feature catalogue: one entry per feature, with its formula. The numbers are those of the documents and
// lists saved by every version, so entries are only ever appended.
#include "core/feature_catalog.h"

#include "core/boundary.h"

#include "core/features.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

namespace quadrel {

namespace {

// Used both to turn radians into degrees and in the ratios that compare a cell with a disc.
constexpr double kPi = std::numbers::pi;
using C = const CellFeatureValues&;
using K = UnitKind;

// Number of columns the bounding box covers, inclusive at both ends, so xMin 3 and xMax 7 give 5.
// The bounds are widened to 64 bits before subtracting, so the difference and the +1 are computed
// in 64 bits.
double xSpan(const TCellBaseFeature& r) {
    return static_cast<double>(static_cast<int64_t>(r.xMax) - static_cast<int64_t>(r.xMin) + 1);
}
// Number of rows the bounding box covers, inclusive, computed the same way as xSpan.
double ySpan(const TCellBaseFeature& r) {
    return static_cast<double>(static_cast<int64_t>(r.yMax) - static_cast<int64_t>(r.yMin) + 1);
}
// Mean of the stored Feret widths with a fixed divisor of 4, one per direction (0, 45, 90 and 135
// degrees) that the FeretMean entry names.
double widthMean(const TCellBaseFeature& r) {
    double s = 0;
    for (float w : r.feret.widths) s += w;
    return s / 4.0;
}
// Sums of non-negative terms: read unsigned, so the largest cells (whose sums pass 2^63) still show.
double unsignedSum(int64_t v) { return static_cast<double>(static_cast<uint64_t>(v)); }
// Unscaled pixel count; the entries that report a calibrated area multiply it by sx and sy
// themselves.
double area(C c) { return static_cast<double>(c.record().area); } // the true count, 0 for an empty record
double feretLength(C c) { return static_cast<double>(c.record().feret.length()); }
// A native plane is one channel, shown as grey: its sums stand for the grey and for every colour, as the
// grey levels of an 8-bit grey picture do.
double density(C c, uint64_t (TCellBaseFeature::*sum)() const) {
    // One helper serves the grey, red, green and blue entries: the caller passes the record's
    // member function for its sum. For a native single-channel plane the stored nativeDensity is
    // returned whatever member was passed.
    const TCellBaseFeature& r = c.record();
    return r.exact.native ? r.exact.nativeDensity : static_cast<double>((r.*sum)());
}
// Centre weighted by the levels: the weighted coordinate sum divided by the level sum. A zero
// level sum is replaced by 1, which avoids a division by zero and returns the weighted sum itself.
double weightedCentre(C c, bool x) {
    const TCellBaseFeature& r = c.record();
    if (r.exact.native) {
        const double d = r.exact.nativeDensity == 0 ? 1.0 : r.exact.nativeDensity;
        return (x ? r.exact.nativeSumXL : r.exact.nativeSumYL) / d;
    }
    // Outside a native plane the weights are the grey levels, so the divisor is the integer
    // densitySum.
    const uint64_t d = r.densitySum();
    const double div = d == 0 ? 1.0 : static_cast<double>(d);
    return static_cast<double>(x ? r.sumXL : r.sumYL) / div;
}
// The larger principal moment is the mean of mu20 and mu02 plus the hypotenuse term. Since det is
// the product of the two principal moments, sqrt(det) / larger equals sqrt(smaller / larger).
// Example: mu20 4, mu02 1, mu11 0 give det 4 and larger 4, so 2 / 4 = 0.5, which is sqrt(1 / 4).
double eccentricity(C c) {
    // The square root of the smaller principal second moment over the larger: the minor over the major axis of
    // the cell's ellipse, whatever the cell's orientation. The first version rotated the moments by the
    // principal angle with a cos 2θ where the rotation needs sin 2θ (and the angle's other sign), so its
    // values swung with the orientation (0.33 to 1.34 for one ellipse). Pixels on one line have no second
    // axis, whichever way the line runs; the exact determinant says so.
    const CentralMoments& mu = c.moments();
    // Written as a negated comparison so that a zero, negative or NaN determinant all give -1.
    if (!(mu.det > 0.0)) return -1.0;
    const double larger = 0.5 * (mu.mu20 + mu.mu02) + std::hypot(0.5 * (mu.mu20 - mu.mu02), mu.mu11);
    return larger > 0.0 ? std::sqrt(mu.det) / larger : -1.0;
}
// Equals 1 for a disc: P = 2 pi r and A = pi r^2 give 4 pi^2 r^2 / (4 pi^2 r^2). An empty record
// gives 0 instead of dividing by a zero area.
double perimeterRatio(C c) {
    const double P = c.perimeterDivisor();
    return c.record().area == 0 ? 0.0 : P * P / (4.0 * kPi * area(c));
}
// The arguments are sums rather than means, so (mu3 / n) / (mu2 / n)^1.5 reduces to sqrt(n) mu3 /
// mu2^1.5. A zero second moment (every pixel in one column or row) gives 0.
double skewness(double n, double mu2, double mu3) { return mu2 == 0.0 ? 0.0 : std::sqrt(n) * mu3 / std::pow(mu2, 1.5); }
// Excess kurtosis: the fourth moment per pixel over the squared variance, less 3, so a normal
// spread gives 0. A zero second moment gives 0.
double kurtosis(C c, double mu2, double mu4) {
    if (mu2 == 0.0) return 0.0;
    // areaDivisor is the divisor for both the variance and the fourth moment, so both are taken
    // per pixel in the same way.
    const double Ad = c.areaDivisor();
    const double v = mu2 / Ad;
    return mu4 / Ad / (v * v) - 3.0;
}
// Hu's invariants share these sums of the third-order normalised moments.
double huP(C c) { return c.normalised().nm30 + c.normalised().nm12; }
// Second of the two shared sums. huP pairs nm30 with nm12, and huQ pairs nm21 with nm03.
double huQ(C c) { return c.normalised().nm21 + c.normalised().nm03; }
// Pixel-level values that the entries marked in the sixth field read.
const TCellPixelValues& pixels(C c) { return c.record().exact.pixels; }
// With pixels that are not square, lengths are measured again in units on the cell's geometry (when the
// pixels were seen); square pixels scale the pixel values.
const CellBoundaries* unevenPixels(C c) {
    // Returns the stored boundaries only when sx and sy differ, the exact record is valid and
    // pixel values were gathered. Otherwise it returns null, and the caller multiplies its pixel
    // value by sx.
    const TCellBaseFeature& r = c.record();
    if (c.scale().sx == c.scale().sy || !r.exact.valid || !r.exact.pixelValues) return nullptr;
    return r.exact.pixels.boundaries.get();
}
// With uneven pixels the four widths are measured again on the centre hull in scaled units.
// Otherwise the mean of the pixel widths is multiplied by sx.
double feretWidthsMean(C c) {
    if (const CellBoundaries* g = unevenPixels(c)) {
        const auto w = scaledFeretWidths(g->centreHull, c.scale().sx, c.scale().sy);
        return (w[0] + w[1] + w[2] + w[3]) / 4.0;
    }
    return widthMean(c.record()) * c.scale().sx;
}
// With uneven pixels the ellipse is fitted to the moments with both scales. With square pixels it
// is fitted in pixels and then multiplied by sx.
double secondMomentAxis(C c, bool major) {
    if (c.scale().sx != c.scale().sy) {
        const SecondMomentEllipse e = secondMomentEllipse(area(c), c.moments(), c.scale().sx, c.scale().sy);
        return major ? e.major : e.minor;
    }
    const SecondMomentEllipse e = secondMomentEllipse(area(c), c.moments());
    return (major ? e.major : e.minor) * c.scale().sx;
}
// An empty record gives 0 rather than a span taken from its bounds. Otherwise the inclusive column
// span is scaled by sx, or the row span by sy.
double boxExtent(C c, bool x) {
    const TCellBaseFeature& r = c.record();
    if (r.area == 0) return 0.0;
    return x ? static_cast<double>(static_cast<int64_t>(r.xMax) - r.xMin + 1) * c.scale().sx
             : static_cast<double>(static_cast<int64_t>(r.yMax) - r.yMin + 1) * c.scale().sy;
}

// Each entry holds, in order: its identifier, name, unit kind, power of length (2 for an area, -1
// for a length per pixel), whether it follows the calibration, a second flag, a description and an
// evaluator. The identifier must equal the entry's position plus one, because findFeature indexes
// the array with it.
constexpr FeatureEntry kCatalogue[] = {
    // The features of the first version. Their stored identifiers and formulas are part of every document.
    {1, "Label", K::Label, 0, false, false, "the cell's label value (0xFF000000 + n), the same as its Id",
     // Whole: a single-precision number holds 24 bits, and rounded to them many cells shared one label.
     [](C c) { return static_cast<double>(c.record().label); }},
    {2, "Area", K::Area, 2, true, false, "number of pixels of the cell times the area of a pixel",
     [](C c) { return area(c) * c.scale().sx * c.scale().sy; }},
    {3, "Perimeter", K::Length, 1, true, false,
     "length of the cell's closed boundaries through its boundary pixels' centres, cut into digital straight "
     "pieces, plus half a pixel outward (pi per piece of the cell, less pi per hole); at least the perimeter of "
     "the disc of the same area. Earlier versions measured the chain length of a thinned outline, which "
     "fell short on slanted and thin cells; records read from documents keep the value they stored",
     [](C c) { return c.perimeter(); }},
    {4, "Density", K::Intensity, 0, false, false,
     "sum of the grey levels (max(R,G,B) + min(R,G,B)) / 2 of the cell's pixels (the samples of a deep picture)",
     [](C c) { return density(c, &TCellBaseFeature::densitySum); }},
    {5, "RedDensity", K::Intensity, 0, false, false, "sum of the red levels of the cell's pixels",
     [](C c) { return density(c, &TCellBaseFeature::redSum); }},
    {6, "GreenDensity", K::Intensity, 0, false, false, "sum of the green levels of the cell's pixels",
     [](C c) { return density(c, &TCellBaseFeature::greenSum); }},
    {7, "BlueDensity", K::Intensity, 0, false, false, "sum of the blue levels of the cell's pixels",
     [](C c) { return density(c, &TCellBaseFeature::blueSum); }},
    {8, "XCenter", K::Length, 1, false, false, "mean column of the cell's pixels",
     [](C c) { return static_cast<double>(c.record().sumX) / c.areaDivisor(); }},
    {9, "YCenter", K::Length, 1, false, false, "mean row of the cell's pixels",
     [](C c) { return static_cast<double>(c.record().sumY) / c.areaDivisor(); }},
    {10, "XgCenter", K::Length, 1, false, false, "mean column weighted by the grey level",
     [](C c) { return weightedCentre(c, true); }},
    {11, "YgCenter", K::Length, 1, false, false, "mean row weighted by the grey level",
     [](C c) { return weightedCentre(c, false); }},
    {12, "Orientation", K::Angle, 0, false, false, "angle of the principal axis of the cell's second moments",
     [](C c) { return c.principalAngle() * 180.0 / kPi; }},
    {13, "Eccentricity", K::Ratio, 0, false, false,
     "square root of the smaller principal second moment over the larger (the ellipse's minor over major axis), "
     "the same at every orientation; -1 for pixels on one line",
     [](C c) { return eccentricity(c); }},
    {14, "Compactness", K::Ratio, 0, false, false, "P^2 / (4 pi A) from the perimeter P and the area A in pixels",
     [](C c) { return perimeterRatio(c); }},
    {15, "ShapeFactor", K::Ratio, 0, false, false, "4 pi A / P^2, 1 for a disc",
     [](C c) { return 4.0 * kPi * area(c) / (c.perimeterDivisor() * c.perimeterDivisor()); }},
    {16, "FeretMin", K::Length, 1, true, false, "smallest of the widths across 0, 45, 90 and 135 degrees, between the centres of the cell's boundary pixels",
     [](C c) {
         // Uneven pixels: the narrowest of the four widths measured again on the scaled centre
         // hull.
         if (const CellBoundaries* g = unevenPixels(c)) {
             const auto w = scaledFeretWidths(g->centreHull, c.scale().sx, c.scale().sy);
             return *std::min_element(w.begin(), w.end());
         }
         // Square pixels: the narrowest stored width, converted from float and scaled by sx.
         const auto& w = c.record().feret.widths;
         return static_cast<double>(*std::min_element(w.begin(), w.end())) * c.scale().sx;
     }},
    {17, "FeretMax", K::Length, 1, true, false, "the farthest pair of the cell's boundary pixels, measured across their outer edges: "
     "sqrt((|dx| + 1)^2 + (|dy| + 1)^2) (the Feret length)",
     [](C c) {
         // Uneven pixels measure the Feret length again on the scaled centre hull; square pixels
         // scale the stored length by sx.
         if (const CellBoundaries* g = unevenPixels(c)) return scaledFeretLength(g->centreHull, c.scale().sx, c.scale().sy);
         return feretLength(c) * c.scale().sx;
     }},
    {18, "FeretMean", K::Length, 1, true, false, "mean of the widths across 0, 45, 90 and 135 degrees, between the centres of the cell's boundary pixels",
     [](C c) { return feretWidthsMean(c); }},
    {19, "AxisMajor", K::Length, 1, false, false, "major axis of the ellipse with the cell's second moments",
     [](C c) { return ellipseAxes(area(c), c.moments())[0]; }},
    {20, "AxisMinor", K::Length, 1, false, false, "minor axis of the ellipse with the cell's second moments",
     [](C c) { return ellipseAxes(area(c), c.moments())[1]; }},
    {21, "MeanLinearIntercept", K::Length, -1, false, false, "width of the cell's bounding box divided by its area",
     [](C c) { return xSpan(c.record()) / c.areaDivisor(); }},
    {22, "MeanChordLength", K::Length, 1, false, false, "area divided by the width of the cell's bounding box",
     [](C c) {
         // The zero check guards the division, so a zero span gives 0 instead of infinity.
         const double w = xSpan(c.record());
         return w == 0.0 ? 0.0 : area(c) / w;
     }},
    {23, "Anisotropy", K::Ratio, 0, false, false, "height of the bounding box divided by its width",
     [](C c) {
         // Bounding-box height over width, for example 10 rows over 5 columns gives 2. A zero
         // width gives 0.
         const double w = xSpan(c.record());
         return w == 0.0 ? 0.0 : ySpan(c.record()) / w;
     }},
    {24, "EstimatedVolume", K::Volume, 3, true, false, "pi F^3 / 6 with F the mean Feret width",
     [](C c) {
         // The mean is rounded to single precision before cubing. pi F^3 / 6 is the volume of a
         // sphere of diameter F; for example F = 2 gives 8 pi / 6, about 4.19.
         const double fm = static_cast<float>(feretWidthsMean(c));
         return fm * fm * fm * kPi / 6.0;
     }},
    {25, "M1", K::Ratio, 0, false, false, "first invariant moment (Hu) of the normalised central moments",
     [](C c) { return c.normalised().nm20 + c.normalised().nm02; }},
    {26, "M2", K::Ratio, 0, false, false, "second invariant moment (Hu)",
     [](C c) {
         // Second Hu invariant: the squared difference of the two second-order moments plus four
         // times the squared cross moment.
         const auto& n = c.normalised();
         return (n.nm20 - n.nm02) * (n.nm20 - n.nm02) + 4.0 * n.nm11 * n.nm11;
     }},
    {27, "M3", K::Ratio, 0, false, false, "third invariant moment (Hu)",
     [](C c) {
         // Third Hu invariant: built from the two third-order differences nm30 - 3 nm12 and 3 nm21
         // - nm03.
         const auto& n = c.normalised();
         return (n.nm30 - 3.0 * n.nm12) * (n.nm30 - 3.0 * n.nm12) + (3.0 * n.nm21 - n.nm03) * (3.0 * n.nm21 - n.nm03);
     }},
    {28, "M4", K::Ratio, 0, false, false, "fourth invariant moment (Hu)",
     [](C c) {
         // Fourth Hu invariant: the squares of the shared sums, the same as p^2 + q^2 with p and q
         // from huP and huQ.
         const auto& n = c.normalised();
         return (n.nm30 + n.nm12) * (n.nm30 + n.nm12) + (n.nm21 + n.nm03) * (n.nm21 + n.nm03);
     }},
    {29, "M5", K::Ratio, 0, false, false, "fifth invariant moment (Hu)",
     [](C c) {
         // Fifth Hu invariant: the third-order differences weighted by p (p^2 - 3 q^2) and q (3
         // p^2 - q^2).
         const auto& n = c.normalised();
         const double p = huP(c), q = huQ(c);
         return (n.nm30 - 3.0 * n.nm12) * p * (p * p - 3.0 * q * q) + (3.0 * n.nm21 - n.nm03) * q * (3.0 * p * p - q * q);
     }},
    {30, "M6", K::Ratio, 0, false, false, "sixth invariant moment (Hu)",
     [](C c) {
         // Sixth Hu invariant: mixes the second-order terms with p and q.
         const auto& n = c.normalised();
         const double p = huP(c), q = huQ(c);
         return (n.nm20 - n.nm02) * (p * p - q * q) + 4.0 * n.nm11 * p * q;
     }},
    {31, "M7", K::Ratio, 0, false, false, "seventh invariant moment (Hu)",
     [](C c) {
         // Seventh Hu invariant: the fifth with the two differences swapped and a minus sign, so
         // it changes sign under reflection.
         const auto& n = c.normalised();
         const double p = huP(c), q = huQ(c);
         return (3.0 * n.nm21 - n.nm03) * p * (p * p - 3.0 * q * q) - (n.nm30 - 3.0 * n.nm12) * q * (3.0 * p * p - q * q);
     }},
    {32, "mu11", K::Moment, 4, false, false, "central moment of order (1, 1)", [](C c) { return c.moments().mu11; }},
    {33, "mu02", K::Moment, 4, false, false, "central moment of order (0, 2)", [](C c) { return c.moments().mu02; }},
    {34, "mu12", K::Moment, 5, false, false, "central moment of order (1, 2)", [](C c) { return c.moments().mu12; }},
    {35, "mu20", K::Moment, 4, false, false, "central moment of order (2, 0)", [](C c) { return c.moments().mu20; }},
    {36, "mu21", K::Moment, 5, false, false, "central moment of order (2, 1)", [](C c) { return c.moments().mu21; }},
    {37, "mu03", K::Moment, 5, false, false, "central moment of order (0, 3)", [](C c) { return c.moments().mu03; }},
    {38, "mu30", K::Moment, 5, false, false, "central moment of order (3, 0)", [](C c) { return c.moments().mu30; }},
    {39, "nm11", K::Ratio, 0, false, false, "normalised central moment of order (1, 1): mu11 / A^2",
     [](C c) { return c.normalised().nm11; }},
    {40, "nm02", K::Ratio, 0, false, false, "normalised central moment of order (0, 2): mu02 / A^2",
     [](C c) { return c.normalised().nm02; }},
    {41, "nm12", K::Ratio, 0, false, false, "normalised central moment of order (1, 2): mu12 / A^2.5",
     [](C c) { return c.normalised().nm12; }},
    {42, "nm20", K::Ratio, 0, false, false, "normalised central moment of order (2, 0): mu20 / A^2",
     [](C c) { return c.normalised().nm20; }},
    {43, "nm21", K::Ratio, 0, false, false, "normalised central moment of order (2, 1): mu21 / A^2.5",
     [](C c) { return c.normalised().nm21; }},
    {44, "nm03", K::Ratio, 0, false, false, "normalised central moment of order (0, 3): mu03 / A^2.5",
     [](C c) { return c.normalised().nm03; }},
    {45, "nm30", K::Ratio, 0, false, false, "normalised central moment of order (3, 0): mu30 / A^2.5",
     [](C c) { return c.normalised().nm30; }},
    {46, "SigmaX", K::Length, 1, false, false, "standard deviation of the columns of the cell's pixels",
     [](C c) { return std::sqrt(std::abs(c.moments().mu20) / c.areaDivisor()); }},
    {47, "SigmaY", K::Length, 1, false, false, "standard deviation of the rows of the cell's pixels",
     [](C c) { return std::sqrt(std::abs(c.moments().mu02) / c.areaDivisor()); }},
    {48, "SumX", K::Moment, 3, false, false, "sum of the columns of the cell's pixels",
     [](C c) { return static_cast<double>(c.record().sumX); }},
    {49, "SumY", K::Moment, 3, false, false, "sum of the rows of the cell's pixels",
     [](C c) { return static_cast<double>(c.record().sumY); }},
    {50, "SumXY", K::Moment, 4, false, false, "sum of column times row over the cell's pixels",
     [](C c) { return unsignedSum(c.record().sumXY); }},
    {51, "SumX2", K::Moment, 4, false, false, "sum of the squared columns",
     [](C c) { return unsignedSum(c.record().sumX2); }},
    {52, "SumY2", K::Moment, 4, false, false, "sum of the squared rows",
     [](C c) { return unsignedSum(c.record().sumY2); }},
    {53, "PhasePercent", K::Percent, 0, false, false, "area of the cell as a percentage of the image area",
     [](C c) {
         // Image size is multiplied in 64 bits. A zero or negative size gives 0. Example: 500
         // pixels in a 100 by 100 image give 5 percent.
         const TCellBaseFeature& r = c.record();
         const int64_t n = static_cast<int64_t>(r.imageWidth) * static_cast<int64_t>(r.imageHeight);
         return n <= 0 ? 0.0 : area(c) / static_cast<double>(n) * 100.0;
     }},
    {54, "Lengthening", K::Ratio, 0, false, false, "3 L^2 / (4 A) with L the Feret length",
     [](C c) {
         // For a Feret length of 10 and an area of 50, 3 * 100 / 200 = 1.5. An empty record gives
         // 0.
         const double L = feretLength(c);
         return c.record().area == 0 ? 0.0 : 3.0 * L * L / (4.0 * area(c));
     }},
    {55, "Elongation(EC)", K::Ratio, 0, false, false,
     "diameter of the disc of equal area divided by the Feret length",
     [](C c) {
         // A zero Feret length gives 0. Otherwise 2 sqrt(A / pi) is the diameter of the disc with
         // the same area, so a disc comes out near 1.
         const double L = feretLength(c);
         return L == 0.0 ? 0.0 : 2.0 * std::sqrt(area(c) / kPi) / L;
     }},
    {56, "Surface(SC)", K::Ratio, 0, false, false,
     "area divided by the area of the disc whose diameter is the Feret length",
     [](C c) {
         // Area over pi (L/2)^2, the disc whose diameter is the Feret length. A zero length gives
         // 0.
         const double L = feretLength(c);
         return L == 0.0 ? 0.0 : area(c) / (kPi * (L / 2.0) * (L / 2.0));
     }},
    {57, "Perimeter(PC)", K::Ratio, 0, false, false,
     "pi L / P: the perimeter of the Feret-length disc over the perimeter",
     [](C c) { return kPi * feretLength(c) / c.perimeterDivisor(); }},
    {58, "Sphericity(FC)", K::Ratio, 0, false, false, "P^2 / (4 pi A), 1 for a disc",
     [](C c) { return perimeterRatio(c); }},
    {59, "Skewness(X)", K::Ratio, 0, false, false, "skewness of the columns of the cell's pixels",
     [](C c) { return skewness(area(c), c.moments().mu20, c.moments().mu30); }},
    {60, "Skewness(Y)", K::Ratio, 0, false, false, "skewness of the rows of the cell's pixels",
     [](C c) { return skewness(area(c), c.moments().mu02, c.moments().mu03); }},
    {61, "Kurtosis(X)", K::Ratio, 0, false, false, "excess kurtosis of the columns of the cell's pixels",
     [](C c) { return kurtosis(c, c.moments().mu20, c.moments().mu40); }},
    {62, "Kurtosis(Y)", K::Ratio, 0, false, false, "excess kurtosis of the rows of the cell's pixels",
     [](C c) { return kurtosis(c, c.moments().mu02, c.moments().mu04); }},

    // Rotation-invariant shape and intensity measures under the definitions of the field. Lengths are those of
    // pixel squares, not of pixel centres.
    {63, "CaliperMin", K::Length, 1, true, true,
     "narrowest width of the cell's pixel squares over all directions (rotating calipers on their convex hull)",
     [](C c) {
         // Element 0 of the scaled calipers is the narrowest width on the corner hull. Square
         // pixels scale the stored value by sx.
         if (const CellBoundaries* g = unevenPixels(c)) return scaledCalipers(g->cornerHull, c.scale().sx, c.scale().sy)[0];
         return pixels(c).caliperMin * c.scale().sx;
     }},
    {64, "CaliperMinAngle", K::Angle, 0, false, true,
     "direction the narrowest width is measured in, counter-clockwise from the x axis as seen, 0 to 180",
     [](C c) { return pixels(c).caliperMinAngle; }},
    {65, "CaliperMax", K::Length, 1, true, true,
     "largest extent of the cell's pixel squares (the diameter of their convex hull)",
     [](C c) {
         // Element 1 of the scaled calipers is the largest extent on the corner hull.
         if (const CellBoundaries* g = unevenPixels(c)) return scaledCalipers(g->cornerHull, c.scale().sx, c.scale().sy)[1];
         return pixels(c).caliperMax * c.scale().sx;
     }},
    {66, "CaliperMaxAngle", K::Angle, 0, false, true,
     "direction of the largest extent, counter-clockwise from the x axis as seen, 0 to 180",
     [](C c) { return pixels(c).caliperMaxAngle; }},
    {67, "ConvexArea", K::Area, 2, true, true, "area of the convex hull of the cell's pixel squares",
     [](C c) { return pixels(c).convexArea * c.scale().sx * c.scale().sy; }},
    {68, "Solidity", K::Ratio, 0, false, true, "area divided by the convex area",
     [](C c) { return pixels(c).convexArea > 0.0 ? area(c) / pixels(c).convexArea : 0.0; }},
    {69, "ConvexPerimeter", K::Length, 1, true, true, "perimeter of the convex hull of the cell's pixel squares",
     [](C c) {
         // Uneven pixels measure the hull perimeter again with both scales; square pixels scale by
         // sx.
         if (const CellBoundaries* g = unevenPixels(c)) return scaledHullPerimeter(g->cornerHull, c.scale().sx, c.scale().sy);
         return pixels(c).convexPerimeter * c.scale().sx;
     }},
    {70, "PerimeterCrofton", K::Length, 1, true, true,
     "Crofton estimate of the outline's length: pi / 8 (n0 + n90 + (n45 + n135) / sqrt 2) from the transitions "
     "between the cell and the rest along rows, columns and both diagonals",
     [](C c) {
         // Uneven pixels count the Crofton transitions again with the two scales; square pixels
         // scale the stored estimate by sx.
         if (const CellBoundaries* g = unevenPixels(c)) return scaledCrofton(*g, c.scale().sx, c.scale().sy);
         return pixels(c).perimeterCrofton * c.scale().sx;
     }},
    {71, "Circularity", K::Ratio, 0, false, true, "4 pi A / P^2 with P the Crofton perimeter, at most 1",
     [](C c) {
         // Uses the unscaled Crofton perimeter together with the pixel area. The result is capped
         // at 1, and a zero perimeter gives 0.
         const double P = pixels(c).perimeterCrofton;
         return P > 0.0 ? std::min(1.0, 4.0 * kPi * area(c) / (P * P)) : 0.0;
     }},
    {72, "EquivalentDiameter", K::Length, 1, true, false, "diameter of the disc of the cell's area",
     [](C c) {
         // Uneven pixels take the disc of the calibrated area sx sy A. Square pixels scale the
         // pixel diameter by sx, for example 100 pixels at sx 0.5 give 2 sqrt(100 / pi) * 0.5,
         // about 5.64.
         if (c.scale().sx != c.scale().sy) return 2.0 * std::sqrt(area(c) * c.scale().sx * c.scale().sy / kPi);
         return 2.0 * std::sqrt(area(c) / kPi) * c.scale().sx;
     }},
    {73, "MajorAxis", K::Length, 1, true, false,
     "full major axis of the ellipse with the second moments of the cell's pixel squares",
     [](C c) { return secondMomentAxis(c, true); }},
    {74, "MinorAxis", K::Length, 1, true, false,
     "full minor axis of the ellipse with the second moments of the cell's pixel squares",
     [](C c) { return secondMomentAxis(c, false); }},
    {75, "AxisRatio", K::Ratio, 0, false, false, "MinorAxis / MajorAxis",
     [](C c) {
         // A ratio, so it is taken on the unscaled ellipse. A zero major axis gives 0.
         const SecondMomentEllipse e = secondMomentEllipse(area(c), c.moments());
         return e.major > 0.0 ? e.minor / e.major : 0.0;
     }},
    {76, "OrientationDeg", K::Angle, 0, false, false,
     "angle of the major axis, counter-clockwise from the x axis as seen, in (-90, 90]",
     [](C c) { return secondMomentEllipse(area(c), c.moments()).orientation; }},
    {77, "Holes", K::Count, 0, false, true, "holes of the cell (4-connected pieces of background it encloses)",
     [](C c) { return static_cast<double>(pixels(c).components - pixels(c).eulerNumber); }},
    {78, "EulerNumber", K::Count, 0, false, true, "8-connected pieces of the cell less its holes",
     [](C c) { return static_cast<double>(pixels(c).eulerNumber); }},
    {79, "MinIntensity", K::Intensity, 0, false, true,
     "smallest sample of the cell (the native samples of a deep picture, else grey levels; NaN samples left out)",
     [](C c) { return pixels(c).minIntensity; }},
    {80, "MaxIntensity", K::Intensity, 0, false, true, "largest sample of the cell",
     [](C c) { return pixels(c).maxIntensity; }},
    {81, "MeanIntensity", K::Intensity, 0, false, true, "mean sample of the cell",
     [](C c) { return pixels(c).meanIntensity; }},
    {82, "MedianIntensity", K::Intensity, 0, false, true, "median sample of the cell",
     [](C c) { return pixels(c).medianIntensity; }},
    {83, "StdIntensity", K::Intensity, 0, false, true,
     "standard deviation of the cell's samples (divided by their number)",
     [](C c) { return pixels(c).stdIntensity; }},
    {84, "BoundingBoxX", K::Length, 1, false, false, "leftmost column of the cell",
     [](C c) { return c.record().area == 0 ? 0.0 : static_cast<double>(c.record().xMin); }},
    {85, "BoundingBoxY", K::Length, 1, false, false, "top row of the cell",
     [](C c) { return c.record().area == 0 ? 0.0 : static_cast<double>(c.record().yMin); }},
    {86, "BoundingBoxWidth", K::Length, 1, true, false, "width of the cell's bounding box (the columns it spans)",
     [](C c) { return boxExtent(c, true); }},
    {87, "BoundingBoxHeight", K::Length, 1, true, false, "height of the cell's bounding box (the rows it spans)",
     [](C c) { return boxExtent(c, false); }},
};

// Checked at compile time: walks the array and returns false at the first entry whose identifier
// is not its position plus one.
constexpr bool numberedInOrder() {
    int32_t expected = 1;
    for (const FeatureEntry& f : kCatalogue)
        if (f.id != expected++) return false;
    return true;
}
// Fails the build on any gap or reordering, which keeps findFeature's index by identifier in step
// with the array.
static_assert(numberedInOrder(), "feature identifiers run from 1 in catalogue order, without gaps");

// Superscript text for an exponent: 1 gives nothing, 2 gives the superscript two, and -1 gives a
// superscript minus followed by a superscript one. Exponents with a magnitude of 10 or more write
// the tens digit first.
std::string power(int p) {
    static const char* const kSuperscripts[] = {"\u2070", "\u00B9", "\u00B2", "\u00B3", "\u2074",
                                                "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
    if (p == 1) return {};
    std::string out = p < 0 ? "\u207B" : "";
    const int a = p < 0 ? -p : p;
    if (a >= 10) out += kSuperscripts[a / 10];
    out += kSuperscripts[a % 10];
    return out;
}

} // namespace

// A view of the static array, valid for the whole run of the program.
std::span<const FeatureEntry> featureCatalogue() { return kCatalogue; }

int32_t featureCount() { return static_cast<int32_t>(std::size(kCatalogue)); }

// Constant-time lookup by position, which relies on the static_assert that identifiers run from 1
// without gaps. Out-of-range identifiers give null.
const FeatureEntry* findFeature(int32_t id) {
    if (id < 1 || id > featureCount()) return nullptr;
    return &kCatalogue[id - 1];
}

// The map is built once, on the first call, from the catalogue's static names. If two entries
// shared a name, emplace would keep the first. An unknown name gives null.
const FeatureEntry* findFeature(std::string_view name) {
    static const std::map<std::string_view, const FeatureEntry*, std::less<>> byName = [] {
        std::map<std::string_view, const FeatureEntry*, std::less<>> m;
        for (const FeatureEntry& f : kCatalogue) m.emplace(f.name, &f);
        return m;
    }();
    const auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
}

// An enumerator missing from the switch falls through to the empty string.
const char* unitKindName(UnitKind kind) {
    switch (kind) {
    case UnitKind::Label: return "label";
    case UnitKind::Count: return "count";
    case UnitKind::Length: return "length";
    case UnitKind::Area: return "area";
    case UnitKind::Volume: return "volume";
    case UnitKind::Moment: return "moment";
    case UnitKind::Angle: return "angle";
    case UnitKind::Intensity: return "intensity";
    case UnitKind::Ratio: return "ratio";
    case UnitKind::Percent: return "percent";
    }
    return "";
}

// Lengths take the caller's unit when the entry follows the calibration, else "px", followed by
// the superscript power: Area in mm gives "mm²" and MeanLinearIntercept gives "px⁻¹". Angles give
// a degree sign, percentages give "%", and anything else gives no unit.
std::string featureUnit(const FeatureEntry& f, std::string_view lengthUnit) {
    if (f.lengthPower != 0) return std::string(f.calibrated ? lengthUnit : "px") + power(f.lengthPower);
    if (f.kind == UnitKind::Angle) return "\u00B0";
    if (f.kind == UnitKind::Percent) return "%";
    return {};
}

// 1 maps to inch, 2 to µm and kUnitPixel to px; every other value falls back to mm.
const char* measureUnitName(int32_t unitType) {
    return unitType == 1 ? "inch" : unitType == 2 ? "\u00B5m" : unitType == kUnitPixel ? "px" : "mm";
}

// Only the label counts as a whole number here.
bool featureIsWhole(const FeatureEntry& f) { return f.kind == UnitKind::Label; }

// Name and unit in brackets, for example "Area (mm²)". An empty unit leaves the name alone.
std::string columnTitle(std::string_view name, std::string_view unit) {
    std::string title(name);
    if (!unit.empty()) title.append(" (").append(unit).append(")");
    return title;
}

} // namespace quadrel
