// SPDX-License-Identifier: BSD-3-Clause
// The options of the analysis settings: one entry per setting, read by the command line and Python alike.
#include "core/analysis_options.h"

#include "core/threshold_methods.h"
#include "platform/length_units.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace quadrel {

namespace {

using Error = std::optional<std::string>;

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A finite number, as strtod reads it (the programs run with the "C" numeric locale).
std::optional<double> number(std::string_view text) {
    // A string_view need not end in a terminating zero, which strtod needs, so the text is copied
    // into a std::string first.
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The text is refused when it is empty, when strtod stops before its end ("12px" leaves end at
    // 'p'), or when the value is not finite ("inf", "nan" and an overflowing "1e999" all give
    // one).
    if (s.empty() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

Error notANumber(const char* option, std::string_view text) {
    return std::string("--") + option + " needs a number, not " + quoted(text);
}

// Sets `field` to the number of `text`, when `accept` takes it.
template <class Accept> Error setNumber(double& field, const char* option, std::string_view text, Accept accept) {
    // Order of checks: the "needs a number" message comes first, then accept's own message; the
    // field is written only after both pass, so refused text leaves the settings as they were, as
    // SettingOption::set promises.
    const std::optional<double> v = number(text);
    if (!v) return notANumber(option, text);
    if (Error e = accept(*v)) return e;
    field = *v;
    return std::nullopt;
}

// `range` is the phrase put after the option's name when the value is outside lowest..highest,
// such as "takes a size from 3 to 19".
Error setWhole(int32_t& field, const char* option, std::string_view text, int32_t lowest, int32_t highest,
               const char* range) {
    const std::optional<double> v = number(text);
    if (!v) return notANumber(option, text);
    // Fractions such as "7.5" are refused here, while "3e0" passes as 3; the bound on the
    // magnitude keeps the later cast to int32_t within the type.
    if (*v != std::trunc(*v) || std::abs(*v) > 2147483647.0)
        return std::string("--") + option + " needs a whole number, not " + quoted(text);
    // Only a whole number reaches the range check: "--gaussian 21" gives "--gaussian takes a size
    // from 3 to 19".
    if (*v < lowest || *v > highest) return std::string("--") + option + " " + range;
    field = static_cast<int32_t>(*v);
    return std::nullopt;
}

// The accept of options without a range (local-k, magnification): zero and negative numbers pass.
Error anyNumber(double) { return std::nullopt; }

// Every entry's lambda captures nothing, so it converts to the plain function pointer
// SettingOption::set holds, which lets the table be constexpr.
constexpr SettingOption kOptions[] = {
    {"bright", "", "objects are brighter than the background",
     [](AnalysisSettings& s, std::string_view) -> Error {
         // The switches ignore their text and write the same field as --polarity.
         s.objectType = 1;
         return std::nullopt;
     }},
    {"dark", "", "objects are darker than the background (the default)",
     [](AnalysisSettings& s, std::string_view) -> Error {
         s.objectType = 0;
         return std::nullopt;
     }},
    {"polarity", "dark|bright|auto",
     "objects darker or brighter than the background, or auto: the side of the automatic level that holds less "
     "of the picture's edge (default dark)",
     [](AnalysisSettings& s, std::string_view t) -> Error {
         // Matches are exact and case-sensitive: "Dark" is refused.
         if (t == "dark") s.objectType = 0;
         else if (t == "bright") s.objectType = 1;
         else if (t == "auto") s.objectType = 2;
         else return "--polarity takes dark, bright or auto, not " + quoted(t);
         return std::nullopt;
     }},
    {"method", "NAME",
     "rule of the automatic level: intermeans (the default), otsu, li, triangle, yen, huang or moments",
     [](AnalysisSettings& s, std::string_view t) -> Error {
         const std::optional<ThresholdMethod> m = thresholdMethodFromName(t);
         if (!m) return "--method takes intermeans, otsu, li, triangle, yen, huang or moments, not " + quoted(t);
         // The chosen ThresholdMethod is stored as its integer value.
         s.thresholdMethod = static_cast<int32_t>(*m);
         return std::nullopt;
     }},
    {"gaussian", "SIZE", "smooth the picture with the Gaussian filter of this size, then threshold again",
     [](AnalysisSettings& s, std::string_view t) {
         // Only the bounds are checked here; an even size such as 8 is accepted.
         return setWhole(s.gaussianSize, "gaussian", t, kGaussianSizeMin, kGaussianSizeMax, "takes a size from 3 to 19");
     }},
    {"declump-depth", "D|P%",
     "how high a peak must rise above the saddle to seed a cell of its own: D pixels (by shape) or sample units "
     "(by intensity), or P % of the peak's own height (by both, the default: 4 %)",
     [](AnalysisSettings& s, std::string_view t) -> Error {
         // A trailing '%' picks the relative depth: "4%" hands "4" to setNumber, which allows 0 to
         // 100, and stores 0.04; empty text falls through to the plain-number path and is refused
         // there.
         if (!t.empty() && t.back() == '%') {
             double percent = 0.0;
             // The percentage goes into a local first, so a refused percentage leaves
             // relativeDepth untouched.
             if (Error e = setNumber(percent, "declump-depth", t.substr(0, t.size() - 1), [](double v) -> Error {
                     if (v < 0 || v > 100) return std::string("--declump-depth takes a percentage from 0 to 100");
                     return std::nullopt;
                 }))
                 return e;
             s.declump.relativeDepth = percent / 100.0;
             return std::nullopt;
         }
         Error e = setNumber(s.declump.depth, "declump-depth", t, [](double v) -> Error {
             if (v < 0) return std::string("--declump-depth cannot be negative");
             return std::nullopt;
         });
         // relativeDepth becomes -1 only once an absolute depth is accepted; a refused number
         // changes neither field.
         if (!e) s.declump.relativeDepth = -1.0;
         return e;
     }},
    {"declump-by", "both|shape|intensity",
     "split along the shape and the grey levels together (the default), the shape alone or the grey levels alone",
     [](AnalysisSettings& s, std::string_view t) -> Error {
         if (t == "shape") s.declump.by = DeclumpBy::Shape;
         else if (t == "intensity") s.declump.by = DeclumpBy::Intensity;
         else if (t == "both") s.declump.by = DeclumpBy::Both;
         else return "--declump-by takes both, shape or intensity, not " + quoted(t);
         return std::nullopt;
     }},
    {"background", "R|LENGTH",
     "subtract the background before the threshold: a top-hat over a square of radius R pixels, or a length such "
     "as 20um (wider than the objects)",
     [](AnalysisSettings& s, std::string_view t) -> Error {
         // A plain number is taken as pixels before the length parser is tried, so "20" is a
         // radius of 20 pixels and only text with a unit, such as "20um", is stored in millimetres
         // with the flag set.
         if (const std::optional<double> px = number(t)) {
             if (*px <= 0) return std::string("--background needs a radius above 0");
             s.backgroundRadius = *px;
             s.backgroundInMillimetres = false;
             return std::nullopt;
         }
         const std::optional<double> mm = parseLengthInMillimetres(t, "mm");
         if (!mm) return "--background takes a radius in pixels or a length such as 20um, not " + quoted(t);
         s.backgroundRadius = *mm;
         s.backgroundInMillimetres = true;
         return std::nullopt;
     }},
    {"local-threshold", "niblack|sauvola",
     "threshold each pixel against its window instead of one automatic level: niblack (mean - k sd) or sauvola "
     "(mean (1 + k (sd / R - 1)))",
     [](AnalysisSettings& s, std::string_view t) -> Error {
         // These are the LocalThreshold codes; 0 (none) cannot be chosen through this option.
         if (t == "niblack") s.localThreshold = 1;
         else if (t == "sauvola") s.localThreshold = 2;
         else return "--local-threshold takes niblack or sauvola, not " + quoted(t);
         return std::nullopt;
     }},
    {"local-window", "W|LENGTH", "side of the local threshold's window: W pixels (default 31) or a length such as 15um",
     [](AnalysisSettings& s, std::string_view t) -> Error {
         // As for --background, a plain number means pixels; a fractional count such as 3.5 passes
         // this check.
         if (const std::optional<double> px = number(t)) {
             if (*px < 3) return std::string("--local-window needs 3 pixels or more");
             s.localWindow = *px;
             s.localWindowInMillimetres = false;
             return std::nullopt;
         }
         const std::optional<double> mm = parseLengthInMillimetres(t, "mm");
         if (!mm) return "--local-window takes pixels or a length such as 15um, not " + quoted(t);
         s.localWindow = *mm;
         s.localWindowInMillimetres = true;
         return std::nullopt;
     }},
    {"local-k", "K", "the k of the local threshold (default 0.2)",
     [](AnalysisSettings& s, std::string_view t) { return setNumber(s.localK, "local-k", t, anyNumber); }},
    {"remove-border", "", "drop the cells within the border",
     [](AnalysisSettings& s, std::string_view) -> Error {
         // Nothing here sets removeBorder back to false.
         s.cleaning.removeBorder = true;
         return std::nullopt;
     }},
    {"border-size", "N", "width of the border in pixels (default 1)",
     [](AnalysisSettings& s, std::string_view t) {
         // setWhole fills a local int32_t, and borderSize changes only when no error came back.
         int32_t size = 0;
         Error e = setWhole(size, "border-size", t, 0, 2147483647, "cannot be negative");
         if (!e) s.cleaning.borderSize = size;
         return e;
     }},
    {"min-size", "S|AREA", "drop cells of fewer than S pixels (default 9), or of less than an area such as 20um2",
     [](AnalysisSettings& s, std::string_view t) -> Error {
         // The plain-number path runs first, so "202" means 202 pixels and never reaches the area
         // path below.
         if (const std::optional<double> px = number(t)) {
             s.cleaning.minimumSize = *px;
             s.minimumSizeIsArea = false;
             return std::nullopt;
         }
         // A number, a length unit and the square: 20um2, 20 µm², 0.5mm2.
         std::string_view rest = t;
         // The square is either the two-byte square sign or a trailing '2'; text with neither is
         // refused as not a number.
         if (rest.ends_with("\xC2\xB2")) rest.remove_suffix(2);
         else if (rest.ends_with("2")) rest.remove_suffix(1);
         else return notANumber("min-size", t);
         const std::string head(rest);
         char* unitAt = nullptr;
         // strtod stops where the unit begins; unitAt equal to head.c_str() means no number was
         // read at all.
         const double v = std::strtod(head.c_str(), &unitAt);
         // unitText runs from where strtod stopped to the end of head; the spaces before the unit
         // are skipped, as in "20 µm²".
         std::string_view unitText(unitAt, static_cast<size_t>(head.c_str() + head.size() - unitAt));
         while (!unitText.empty() && unitText.front() == ' ') unitText.remove_prefix(1);
         const std::optional<double> value =
             unitAt != head.c_str() && std::isfinite(v) && !unitText.empty() ? std::optional<double>(v) : std::nullopt;
         // Parsing "1" followed by the unit gives the millimetres of one unit, and squaring that
         // turns the count into square millimetres: "20um2" with 0.001 mm per um gives 20 × 0.001
         // × 0.001 = 2e-5.
         const std::optional<double> unit =
             value ? parseLengthInMillimetres("1" + std::string(unitText), "mm") : std::nullopt;
         // Refused: no number, no unit left after the spaces ("20 2"), a unit the parser does not
         // know, or a negative area.
         if (!value || !unit || *value < 0) return "--min-size takes pixels or an area such as 20um2, not " + quoted(t);
         s.cleaning.minimumSize = *value * *unit * *unit;
         s.minimumSizeIsArea = true;
         return std::nullopt;
     }},
    {"magnification", "M", "magnification of the region template (default 1)",
     [](AnalysisSettings& s, std::string_view t) { return setNumber(s.roiMagnification, "magnification", t, anyNumber); }},
    {"unit", "mm|inch|um|px", "unit of lengths and areas (default mm; px: in pixels whatever the calibration, as "
     "for a picture without one)",
     [](AnalysisSettings& s, std::string_view t) -> Error {
         // The codes are those unitFactor in AnalysisSettings turns into millimetres per unit.
         const std::optional<int32_t> unit = unitTypeFromName(t);
         if (!unit) return "--unit takes mm, inch, um or px, not " + quoted(t);
         s.unitType = *unit;
         return std::nullopt;
     }},
};

} // namespace

// The span covers the whole constexpr table in its order.
std::span<const SettingOption> settingOptions() { return kOptions; }

// A linear search for an exact match of the name without dashes; unknown names give nullptr, and
// of two equal names the first would win.
const SettingOption* findSettingOption(std::string_view name) {
    for (const SettingOption& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

std::optional<int32_t> unitTypeFromName(std::string_view u) {
    if (u == "mm") return 0;
    if (u == "inch") return 1;
    // The second spelling is "µm" in UTF-8 bytes; it, "um" and "micron" all give code 2.
    if (u == "um" || u == "\xC2\xB5m" || u == "micron") return 2;
    if (u == "px" || u == "pixel") return 3;
    return std::nullopt;
}

} // namespace quadrel
