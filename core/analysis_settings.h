// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/cleaning.h"
#include "core/declump.h"

#include <cstdint>

namespace quadrel {

// The sizes the Gaussian filter takes.
constexpr int32_t kGaussianSizeMin = 3;
constexpr int32_t kGaussianSizeMax = 19;

// How a picture becomes cells and values: one value, whose defaults are written here and nowhere else.
// The document holds one (the property panel, the user's settings and the .ddm read and write it), the
// command line and Python make one from their options, and the undo history and the background steps copy
// it whole, so no step can miss a setting.
struct AnalysisSettings {
    // Objects darker (0) or brighter (1) than the background, or (2) whichever the automatic threshold finds
    // from the picture (brightByEvidence in core/threshold_methods.h).
    int32_t objectType = 0;
    // The rule of the automatic level: a ThresholdMethod.
    int32_t thresholdMethod = 0;
    // Which cells are kept: those off the border when asked, and those of at least the minimum size (pixels).
    CleaningSettings cleaning{false, 1, 9.0};
    // The minimum size is an area in square millimetres instead (--min-size 20um2), turned into pixels through
    // the calibration when the cells are measured.
    bool minimumSizeIsArea = false;
    // The size of the Gaussian filter, kGaussianSizeMin to kGaussianSizeMax.
    int32_t gaussianSize = 7;
    // How touching cells are split (by shape and intensity together, DeclumpBy::Both); the polarity comes from
    // objectType (declumping()).
    DeclumpSettings declump{.by = DeclumpBy::Both};
    // Background subtraction before the threshold (subtractBackground in core/background.h): the radius of the
    // top-hat's square, in pixels, or in millimetres when backgroundInMillimetres; 0 subtracts nothing.
    double backgroundRadius = 0.0;
    bool backgroundInMillimetres = false;
    // The local threshold (a LocalThreshold; 0: none), the side of its window (pixels, or millimetres when
    // localWindowInMillimetres; an even number of pixels takes the next odd one) and its k.
    int32_t localThreshold = 0;
    double localWindow = 31.0;
    bool localWindowInMillimetres = false;
    double localK = 0.2;
    // The magnification region templates are built at.
    double roiMagnification = 1.0;
    // The unit lengths are measured in: 0 millimetre, 1 inch, 2 micrometre, 3 pixel (whatever the calibration;
    // kUnitPixel of the feature catalogue).
    int32_t unitType = 0;

    // Bright objects by the settings alone; with objectType 2 the picture decides (see
    // CQuadrelDoc::BrightObjects), and this says false.
    bool brightObjects() const { return objectType == 1; }
    // The declumping settings with the objects' polarity.
    DeclumpSettings declumping() const {
        DeclumpSettings d = declump;
        d.brightObjects = brightObjects();
        return d;
    }
    // Millimetres per measure unit.
    double unitFactor() const { return unitType == 1 ? 25.4 : (unitType == 2 ? 0.001 : 1.0); }

    friend bool operator==(const AnalysisSettings&, const AnalysisSettings&) = default;
};

} // namespace quadrel
