/*
 * Maps a feature identifier to the kind of unit its values are in and a one-line definition, for
 * the `features` listing. The table holds 62 entries in identifier order, and entry id - 1
 * describes identifier id, so inserting, removing or reordering a row shifts the identifier of
 * every row after it. featureInfo is the only way in: it checks the range and indexes the table.
 * Both fields point at string literals, which live for the whole program, so a returned
 * FeatureInfo can be copied and kept without owning anything.
 */
#include "cli/feature_catalog.h"

#include <array>

namespace quadrel::cli {

namespace {

// Unit kinds: "area", "length" and "volume" follow the calibration and --unit; "pixel" values are in
// pixels whatever the calibration; "intensity" sums grey or colour levels; "ratio" has no unit.
const std::array<FeatureInfo, 62> kFeatures = {{
    {"label", "the cell's label value (0xFF000000 + n) as a single-precision number"},
    {"area", "number of pixels of the cell times the area of a pixel"},
    {"length", "length of the outline: straight steps count 1, diagonal steps 1.414214"},
    {"intensity", "sum of the grey levels (max(R,G,B) + min(R,G,B)) / 2 of the cell's pixels"},
    {"intensity", "sum of the red levels of the cell's pixels"},
    {"intensity", "sum of the green levels of the cell's pixels"},
    {"intensity", "sum of the blue levels of the cell's pixels"},
    {"pixel", "mean column of the cell's pixels"},
    {"pixel", "mean row of the cell's pixels"},
    {"pixel", "mean column weighted by the grey level"},
    {"pixel", "mean row weighted by the grey level"},
    {"degree", "angle of the principal axis of the cell's second moments"},
    {"ratio", "square root of the ratio of the second moments along and across the principal axis"},
    {"ratio", "P^2 / (4 pi A) from the perimeter P and the area A in pixels"},
    {"ratio", "4 pi A / P^2, 1 for a disc"},
    {"length", "smallest of the widths across 0, 45, 90 and 135 degrees"},
    {"length", "distance of the farthest pair of outline points (the Feret length)"},
    {"length", "mean of the widths across 0, 45, 90 and 135 degrees"},
    {"pixel", "major axis of the ellipse with the cell's second moments"},
    {"pixel", "minor axis of the ellipse with the cell's second moments"},
    {"pixel", "width of the cell's bounding box divided by its area"},
    {"pixel", "area divided by the width of the cell's bounding box"},
    {"ratio", "height of the bounding box divided by its width"},
    {"volume", "pi F^3 / 6 with F the mean Feret width"},
    {"ratio", "first invariant moment (Hu) of the normalised central moments"},
    {"ratio", "second invariant moment (Hu)"},
    {"ratio", "third invariant moment (Hu)"},
    {"ratio", "fourth invariant moment (Hu)"},
    {"ratio", "fifth invariant moment (Hu)"},
    {"ratio", "sixth invariant moment (Hu)"},
    {"ratio", "seventh invariant moment (Hu)"},
    {"pixel", "central moment of order (1, 1)"},
    {"pixel", "central moment of order (0, 2)"},
    {"pixel", "central moment of order (1, 2)"},
    {"pixel", "central moment of order (2, 0)"},
    {"pixel", "central moment of order (2, 1)"},
    {"pixel", "central moment of order (0, 3)"},
    {"pixel", "central moment of order (3, 0)"},
    {"ratio", "normalised central moment of order (1, 1): mu11 / A^2"},
    {"ratio", "normalised central moment of order (0, 2): mu02 / A^2"},
    {"ratio", "normalised central moment of order (1, 2): mu12 / A^2.5"},
    {"ratio", "normalised central moment of order (2, 0): mu20 / A^2"},
    {"ratio", "normalised central moment of order (2, 1): mu21 / A^2.5"},
    {"ratio", "normalised central moment of order (0, 3): mu03 / A^2.5"},
    {"ratio", "normalised central moment of order (3, 0): mu30 / A^2.5"},
    {"pixel", "standard deviation of the columns of the cell's pixels"},
    {"pixel", "standard deviation of the rows of the cell's pixels"},
    {"pixel", "sum of the columns of the cell's pixels"},
    {"pixel", "sum of the rows of the cell's pixels"},
    {"pixel", "sum of column times row over the cell's pixels"},
    {"pixel", "sum of the squared columns"},
    {"pixel", "sum of the squared rows"},
    {"percent", "area of the cell as a percentage of the image area"},
    {"ratio", "3 L^2 / (4 A) with L the Feret length"},
    {"ratio", "diameter of the disc of equal area divided by the Feret length"},
    {"ratio", "area divided by the area of the disc whose diameter is the Feret length"},
    {"ratio", "pi L / P: the perimeter of the Feret-length disc over the perimeter"},
    {"ratio", "P^2 / (4 pi A), 1 for a disc"},
    {"ratio", "skewness of the columns of the cell's pixels"},
    {"ratio", "skewness of the rows of the cell's pixels"},
    {"ratio", "excess kurtosis of the columns of the cell's pixels"},
    {"ratio", "excess kurtosis of the rows of the cell's pixels"},
}};

} // namespace

// One-based lookup: identifier 1 is the first row ("label") and identifier 62 the last (excess
// kurtosis of the rows).
FeatureInfo featureInfo(int32_t id) {
    // Zero, negative values and anything above 62 (63, for instance) give empty strings rather
    // than null pointers, so a caller can print the result without checking it first.
    if (id < 1 || id > static_cast<int32_t>(kFeatures.size())) return {"", ""};
    // Worked example: id 13 reads kFeatures[12], the "ratio" row defined as P^2 / (4 pi A). The
    // subtraction is safe because the check above has already ruled out any id below 1.
    return kFeatures[static_cast<size_t>(id - 1)];
}

} // namespace quadrel::cli
