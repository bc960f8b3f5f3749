// SPDX-License-Identifier: BSD-3-Clause
// What a file's analysis says about itself: the JSON block of each file and the line of --verbose.
#include "cli/tables.h"

#include "core/feature_catalog.h"
#include "core/threshold.h"
#include "document/ddm_layout.h"

#include <set>

namespace quadrel::cli {

// Turns the invocation's options into JSON, skipping those named in runOnly and keeping the order
// of inv.options. A lone empty value becomes true (a bare flag); a lone value stays a string, so
// {"5"} gives "5"; several values become an array, so {"a", "b"} gives ["a", "b"].
JsonValue::Object shapingOptions(const Invocation& inv) {
    static const std::set<std::string> runOnly = {"jobs",      "quiet",      "verbose", "output", "output-dir",
                                                  "skip-done", "files-from", "sample"};
    JsonValue::Object options;
    for (const auto& [name, values] : inv.options) {
        if (runOnly.count(name)) continue;
        if (values.size() == 1 && values[0].empty())
            options.emplace_back(name, true);
        else if (values.size() == 1)
            options.emplace_back(name, values[0]);
        else {
            JsonValue::Array all;
            for (const std::string& v : values)
                all.emplace_back(v);
            options.emplace_back(name, std::move(all));
        }
    }
    return options;
}

namespace {

std::string numberText(double v) {
    return formatNumber(v, 9);
}

} // namespace

// Builds the file's JSON block (d.meta) and its --verbose line (d.verbose) from one unit, one
// calibration source and one threshold description, so the two outputs cannot disagree on these.
Described describe(const std::string& shown, const std::string& path, CQuadrelDoc& doc, const AnalysisPlan& plan,
                   const Invocation& inv, size_t cellCount) {
    Described d;
    const FeatureScale scale = doc.CalibrationScale();
    const int32_t unitType = doc.ReportedUnitType();
    // Unit type 1 is inch, 2 is um and kUnitPixel is px; any other value falls back to mm.
    const std::string unit = unitType == 1 ? "inch" : unitType == 2 ? "um" : unitType == kUnitPixel ? "px" : "mm";
    const bool document = !path.empty() && isDdmDocument(path);
    const CQuadrelDoc::PictureOrigin& origin = doc.GetPictureOrigin();
    // Only a .ddm document reaches the inner choices, and an empty path (the sample) never does.
    // For a document, --pixel-size takes precedence over the document's own calibration.
    const std::string source = !document             ? origin.calibrationSource
                               : plan.pixelSize      ? "--pixel-size"
                               : doc.IsCalibrated() ? "document"
                                                     : "document: none";
    // The scale gives units per pixel, so its reciprocal is pixels per unit: sx = 0.25 gives 4.
    JsonValue::Object calibration = {{"unit", unit},
                                     {"pixels_per_unit_x", JsonValue(1.0 / scale.sx, 9)},
                                     {"pixels_per_unit_y", JsonValue(1.0 / scale.sy, 9)},
                                     {"source", source}};
    // The unit of every feature column, "" for values without one.
    JsonValue::Object units;
    for (const auto& [pos, f] : *doc.GetFeatures())
        units.emplace_back(featureName(f), doc.FeatureUnit(f));
    JsonValue::Object threshold;
    std::string thresholdText;
    const char* objects = doc.BrightObjects() ? "bright" : "dark";
    // The first match wins: a labels file, then a manual --threshold, then the document's last
    // automatic level, and otherwise its existing label image.
    if (!plan.labelsFile.empty()) {
        threshold = {{"method", "labels"}, {"file", plan.labelsFile}};
        thresholdText = "the cells of " + plan.labelsFile;
    } else if (plan.threshold) {
        threshold = {{"method", "manual"},
                     {"low", JsonValue(plan.threshold->first, 9)},
                     {"high", JsonValue(plan.threshold->second, 9)}};
        thresholdText = "levels " + numberText(plan.threshold->first) + " to " + numberText(plan.threshold->second);
    } else if (const std::optional<double> level = doc.LastAutomaticLevel(); level) {
        const std::optional<CQuadrelDoc::AutomaticChoice> choice = doc.LastAutomaticChoice();
        // Without a recorded choice, the level is reported as Intermeans.
        const ThresholdMethod rule = choice ? choice->method : ThresholdMethod::Intermeans;
        const bool autoPolarity = doc.settings().objectType == 2;
        threshold = {{"method", "automatic"},
                     {"level", JsonValue(*level, 9)},
                     {"objects", objects},
                     {"level_method", thresholdMethodName(rule)},
                     {"polarity", autoPolarity ? "auto" : objects}};
        // Intermeans is left unnamed in the text; any other method is added in brackets, as in
        // "automatic at level L (name), dark objects".
        thresholdText = "automatic at level " + numberText(*level) +
                        (rule == ThresholdMethod::Intermeans ? std::string() : std::string(" (") + thresholdMethodName(rule) + ")") +
                        ", " + objects + " objects" + (autoPolarity ? " (chosen from the picture)" : "");
    } else {
        threshold = {{"method", "document"}, {"objects", objects}};
        thresholdText = "the label image of the document";
    }
    JsonValue::Object options = shapingOptions(inv);
    d.meta = {{"file", shown}};
    // Pages are shown one-based, so with all pages but no page yet set, page 1 is shown.
    if (plan.allPages || plan.page) d.meta.emplace_back("page", plan.page.value_or(0) + 1);
    JsonValue::Object rest = {{"program", versionText()},
                              {"calibration", std::move(calibration)},
                              {"units", std::move(units)},
                              {"threshold", std::move(threshold)},
                              {"options", std::move(options)},
                              {"cell_count", static_cast<int64_t>(cellCount)}};
    // "file" and "page" come first, and these members follow in the order listed above.
    for (auto& member : rest)
        d.meta.push_back(std::move(member));
    // Unlike the JSON, the verbose line names the page only when every page is being analysed.
    const std::string where = plan.allPages ? shown + ": page " + std::to_string(plan.page.value_or(0) + 1) : shown;
    // Pixel lengths carry no scale, so only the source is shown for them.
    const std::string lengths = unitType == kUnitPixel
                                    ? "lengths in pixels (calibration " + source + ")"
                                    : "calibration " + numberText(1.0 / scale.sx) + " x " + numberText(1.0 / scale.sy) +
                                          " pixels per " + unit + " (" + source + ")";
    // Gives, for example, "quadrel-cli: a.tif: calibration 2 x 2 pixels per mm (document);
    // threshold the label image of the document; 37 cells".
    d.verbose = "quadrel-cli: " + where + ": " + lengths + "; threshold " + thresholdText + "; " +
                std::to_string(cellCount) + " cells\n";
    return d;
}

} // namespace quadrel::cli
