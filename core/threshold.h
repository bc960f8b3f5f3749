// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/image.h"
#include "core/labelling.h"
#include "core/threshold_methods.h"
#include "platform/bitmap.h"
#include "platform/native_plane.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quadrel {

// Channels a threshold can work on; the source of channel c is image slot c + 1.
enum ThresholdChannel : int {
    kChannelRed = 0,
    kChannelGreen = 1,
    kChannelBlue = 2,
    kChannelGrey = 3,
    kChannelHue = 4,
    kChannelLuminance = 5,
    kChannelSaturation = 6,
};
const char* channelName(int channel); // "Red", ..., or "" when unknown

// How a threshold combines with what the mask already holds.
enum ThresholdOperation : int {
    kOpNop = 0,
    kOpSet = 1,
    kOpIntersection = 2,
    kOpUnion = 3,
    kOpXor = 4,
    kOpDifference = 5,
    kOpComplement = 6,
};
const char* operationName(int operation); // "NOP", "SET", ..., or "" when unknown

// The new mask pixel for threshold colour `a` over mask pixel `d` (`fill` is the threshold's colour).
inline uint32_t combinePixel(int op, uint32_t a, uint32_t d, uint32_t fill) {
    const uint32_t alphaA = a >> 24, alphaD = d >> 24;
    switch (op) {
    case kOpSet: return a;
    case kOpIntersection: return (a & d & 0xFF000000u) != 0 ? a : 0;
    case kOpUnion: return alphaA != 0 ? a : d;
    case kOpXor:
        if (alphaD == alphaA) return 0;
        return alphaA != 0 ? a : d;
    case kOpDifference: return (alphaA & ~alphaD & 0xFFu) != 0 ? fill : 0;
    case kOpComplement: return (alphaD & ~alphaA & 0xFFu) == 0 ? 0 : d;
    default: return d; // NOP and unknown codes leave the mask alone
    }
}

// Threshold with an integer level range; used inside the automatic threshold command.
class CThreshold {
public:
    BitmapPtr source;
    std::string name;
    int32_t channel = kChannelRed;
    int32_t operation = kOpIntersection;
    int32_t minimum = 0;
    int32_t maximum = 255;
    int32_t hysteresisMinimum = 0;
    int32_t hysteresisMaximum = 255;
    bool withHysteresis = false;
    BitmapPtr hysteresisImage;
    std::vector<uint32_t> lookupTable;
    int32_t levels = 256;

    uint32_t colour() const { return m_colour; }
    void setColour(uint32_t argb);
    void buildLookupTable();
    // Combines into a 32-bit mask of the source's size; false (mask unchanged) when it cannot.
    bool apply(Bitmap& mask);

private:
    uint32_t m_colour = 0xFFFFFFFFu;
};

struct CMarker {
    float position = 0.0f; // fraction of the level range, 0 to 1
    uint32_t colour = 0xFFFF0000u;
};

// The bounds of a threshold: two markers, or four with hysteresis (weak lower, strong lower, strong
// upper, weak upper).
class CMarkerVector {
public:
    std::vector<std::shared_ptr<CMarker>> markers;
    bool withHysteresis = false;
    // The marker a histogram control picked and moves; dropped when hysteresis is switched off.
    std::shared_ptr<CMarker> selected;

    int minimumIndex() const { return withHysteresis ? 1 : 0; }
    int maximumIndex() const { return withHysteresis ? 2 : 1; }
    int hysteresisMinimumIndex() const { return 0; }
    int hysteresisMaximumIndex() const { return withHysteresis ? 3 : 1; }
    float position(size_t i) const { return i < markers.size() ? markers[i]->position : 0.0f; }
};

// Threshold whose range is held by markers; the form the manual thresholding dialog edits and stacks.
class CThresholdObject {
public:
    explicit CThresholdObject(float lower = 0.25f, float upper = 0.75f);

    BitmapPtr source;
    std::string name;
    int32_t channel = kChannelRed;
    int32_t operation = kOpIntersection;
    std::shared_ptr<CMarkerVector> markers;
    double minimum = 0.25;
    double maximum = 0.75;
    BitmapPtr hysteresisImage;
    std::vector<uint32_t> lookupTable;
    int32_t levels = 256;
    // On a deep picture the threshold reads the native plane instead of `source`: the markers span the
    // sample values planeLow to planeHigh, and integer samples are compared with whole values.
    NativePlanePtr plane;
    double planeLow = 0;
    double planeHigh = 255;
    // The sample value a marker position stands for on the plane.
    double valueAt(float position) const;

    uint32_t colour() const { return m_colour; }
    void setColour(uint32_t rgb);
    bool withHysteresis() const { return markers->withHysteresis; }
    void setHysteresis(bool on);
    void setRange(float lower, float upper);
    void buildLookupTable();
    bool apply(Bitmap& mask);

private:
    bool applyHysteresis(Bitmap& mask);
    bool applyToPlane(Bitmap& mask);
    uint32_t m_colour = 0xFFFF0000u;
};

class CThresholds {
public:
    uint32_t word = 0xFFFFFFFFu;
    std::vector<std::shared_ptr<CThreshold>> items;
};

class CThresholdObjects {
public:
    uint32_t word = 0xFFFFFFFFu;
    std::vector<std::shared_ptr<CThresholdObject>> items;

    // Applies every threshold in list order; the mask is not cleared first.
    void apply(Bitmap& mask) const;
};

// The automatic level of a grey histogram by iterative intermeans (the end bins are ignored).
int automaticLevel(const CHistogram& histogram);

// The automatic threshold: the grey image thresholded at its automatic level (objects bright or dark),
// the border ring cleared and the mask labelled. `labels` is null when it could not be done.
struct AutoThresholdResult {
    BitmapPtr labels;
    int level = 0;
    bool bright = false; // the objects' polarity used (decided from the picture for Polarity::Auto)
    Status status = Status::Ok;
    LabelStatus labelStatus = LabelStatus::Ok;
};
AutoThresholdResult automaticThreshold(const BitmapPtr& grey, const CHistogram* histogram, bool bright,
                                       uint32_t maxLabels = kMaxLabelNumber);
// The same with the level by `method` and the objects of `polarity`; Auto decides by brightByEvidence from
// the grey image's edge and the histogram.
AutoThresholdResult automaticThreshold(const BitmapPtr& grey, const CHistogram* histogram, Polarity polarity,
                                       ThresholdMethod method, uint32_t maxLabels = kMaxLabelNumber);

// The automatic level of an 8-bit grey histogram by a method: automaticLevel for the intermeans.
int automaticLevel(const CHistogram& histogram, ThresholdMethod method);

// The same from the picture itself, for a caller that holds no grey image: the grey levels are worked out
// row by row for the histogram (over `inside`, or every pixel) and for the mask, never kept as an image.
// The level and labels are those of automaticThreshold on the grey channel; the histogram is handed back.
AutoThresholdResult automaticThresholdOfPicture(const Bitmap& picture, const RowSpans* inside, bool bright,
                                                CHistogram& histogram, uint32_t maxLabels = kMaxLabelNumber);
AutoThresholdResult automaticThresholdOfPicture(const Bitmap& picture, const RowSpans* inside, Polarity polarity,
                                                ThresholdMethod method, CHistogram& histogram,
                                                uint32_t maxLabels = kMaxLabelNumber);

// The automatic level of any histogram by the same iterative intermeans: a bin index. With `ignoreEnds`
// the first and last bins (the limits of the sample type: saturated pixels) are left out, as the 8-bit
// level does. Sums are exact for any picture this program opens.
size_t automaticLevelBins(const std::vector<double>& counts, bool ignoreEnds);

// A 32-bit mask of the plane's size: 0xFFFFFFFF where lo <= sample <= hi (NaN never), 0 elsewhere.
BitmapPtr thresholdPlane(const NativePlane& plane, double lo, double hi, Status* status = nullptr);

// The automatic threshold of a native plane over its histogram (the region's pixels): the level in
// sample units, and the labelled mask. Dark objects are the samples whose bin is at or below the level's
// bin, bright ones those at or above it.
struct NativeThresholdResult {
    BitmapPtr labels;
    double level = 0;     // the sample value of the level's bin (its lower edge for binned histograms)
    double minimum = 0;   // the sample range the objects take
    double maximum = 0;
    bool bright = false; // the objects' polarity used
    Status status = Status::Ok;
    LabelStatus labelStatus = LabelStatus::Ok;
};
NativeThresholdResult automaticThresholdNative(const NativePlane& plane, const NativeHistogram& histogram, bool bright,
                                               uint32_t maxLabels = kMaxLabelNumber);
NativeThresholdResult automaticThresholdNative(const NativePlane& plane, const NativeHistogram& histogram,
                                               Polarity polarity, ThresholdMethod method,
                                               uint32_t maxLabels = kMaxLabelNumber);

// Builds the weak and strong byte images of a hysteresis threshold and keeps the weak pixels connected
// to strong ones: 1 there, 0 elsewhere, outer ring 0.
BitmapPtr hysteresisImageOf(const Bitmap& source, int weakLo, int weakHi, int strongLo, int strongHi,
                            uint32_t fill);

} // namespace quadrel
