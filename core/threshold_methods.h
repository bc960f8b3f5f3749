// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quadrel {

// The rules that find the automatic level in a histogram. The numbers are kept in settings files: never
// renumber.
enum class ThresholdMethod : int32_t {
    Intermeans = 0, // iterative intermeans, the type limits left out (the default)
    Otsu = 1,       // the largest variance between the two classes
    Li = 2,         // the least cross-entropy, iterated from the mean
    Triangle = 3,   // the farthest bin below the line from the peak to the far end of the longer tail
    Yen = 4,        // the largest entropic correlation
    Huang = 5,      // the least fuzzy entropy (Shannon's function), memberships by the distance to the class mean
    Moments = 6,    // the split that keeps the first three moments
};
constexpr int32_t kThresholdMethodCount = 7;

// "intermeans", "otsu", "li", "triangle", "yen", "huang", "moments"; "" for an unknown number.
const char* thresholdMethodName(ThresholdMethod method);
std::optional<ThresholdMethod> thresholdMethodFromName(std::string_view name);

// The level of a histogram by a method: the last bin of the lower class. Dark objects are the bins up to
// and including it, bright objects the bins above it (brightFromBin). The intermeans level is a midpoint
// rather than a class's last bin, and its bin counts with the objects on either side.
//
// Every method but the intermeans counts every pixel, the limits of the sample type included, and works
// on the bins between the first and the last that hold pixels; a histogram with one such bin gives that
// bin. Bin i stands for the value origin + i * width (Otsu's class means are taken in these values; the
// other rules are the same in any linear scale of the bins). `ignoreEnds` is for the intermeans only: it
// leaves out the first and last bins as automaticLevelBins does.
size_t thresholdLevelBins(const std::vector<double>& counts, ThresholdMethod method, bool ignoreEnds,
                          double origin = 0.0, double width = 1.0);

// The first bin of bright objects for a level of `method`.
inline size_t brightFromBin(ThresholdMethod method, size_t level) {
    return method == ThresholdMethod::Intermeans ? level : level + 1;
}

// The polarity of the objects: the numbers of AnalysisSettings::objectType.
enum class Polarity : int32_t { Dark = 0, Bright = 1, Auto = 2 };

// How many pixels of the picture's edge (its outermost ring) and of the histogram lie on the dark side of
// the level (bins up to it) and on the bright side (bins from brightFromBin); a bin on both sides (the
// intermeans level) counts for neither.
struct PolarityEvidence {
    double edgeBelow = 0, edgeAbove = 0;
    double pixelsBelow = 0, pixelsAbove = 0;
};

// Whether the objects are bright, decided from the picture: the background is the side of the level that
// holds more of the picture's edge (objects lie inside the picture, the background surrounds them); when
// the edge is split evenly, the objects are the side with fewer pixels; when that is even too, dark.
bool brightByEvidence(const PolarityEvidence& evidence);

// The histogram's share of `evidence`: the pixels of the bins up to `darkTo` and from `brightFrom`.
void countPixelsAround(const std::vector<double>& counts, size_t darkTo, size_t brightFrom, PolarityEvidence& evidence);

} // namespace quadrel
