// SPDX-License-Identifier: BSD-3-Clause
// The options of the analysis settings: each sets its field from its text, and text that does not fit is
// refused with the option's words and changes nothing.
#include "core/analysis_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>

namespace quadrel {
namespace {

// Three passes over the option table: texts that must be taken, texts that must be refused with an
// exact message, and a check that every option has help text and was tried.
TEST(SettingOptions, EachSetsItsFieldAndRefusesWhatDoesNotFit) {
    const struct {
        const char* name;
        const char* text;
        // Reads back the field the option should have set: "7%" gives relativeDepth 0.07, "20um"
        // gives a background radius of 0.02 with the millimetre flag, so lengths end up in
        // millimetres and "20um2" becomes the area 20e-6; flag options such as bright and
        // remove-border take empty text.
        std::function<bool(const AnalysisSettings&)> took;
    } good[] = {
        {"bright", "", [](const AnalysisSettings& s) { return s.objectType == 1; }},
        {"polarity", "auto", [](const AnalysisSettings& s) { return s.objectType == 2; }},
        {"polarity", "bright", [](const AnalysisSettings& s) { return s.objectType == 1; }},
        {"method", "otsu", [](const AnalysisSettings& s) { return s.thresholdMethod == 1; }},
        {"method", "Moments", [](const AnalysisSettings& s) { return s.thresholdMethod == 6; }},
        {"gaussian", "11", [](const AnalysisSettings& s) { return s.gaussianSize == 11; }},
        {"declump-depth", "0.5", [](const AnalysisSettings& s) { return s.declump.depth == 0.5; }},
        {"declump-depth", "7%", [](const AnalysisSettings& s) { return s.declump.relativeDepth == 0.07; }},
        {"declump-by", "intensity", [](const AnalysisSettings& s) { return s.declump.by == DeclumpBy::Intensity; }},
        {"declump-by", "shape", [](const AnalysisSettings& s) { return s.declump.by == DeclumpBy::Shape; }},
        {"background", "25", [](const AnalysisSettings& s) { return s.backgroundRadius == 25 && !s.backgroundInMillimetres; }},
        {"background", "20um",
         [](const AnalysisSettings& s) { return std::abs(s.backgroundRadius - 0.02) < 1e-12 && s.backgroundInMillimetres; }},
        {"local-threshold", "niblack", [](const AnalysisSettings& s) { return s.localThreshold == 1; }},
        {"local-threshold", "sauvola", [](const AnalysisSettings& s) { return s.localThreshold == 2; }},
        {"local-window", "15", [](const AnalysisSettings& s) { return s.localWindow == 15 && !s.localWindowInMillimetres; }},
        {"local-window", "0.01mm",
         [](const AnalysisSettings& s) { return s.localWindow == 0.01 && s.localWindowInMillimetres; }},
        {"local-k", "0.5", [](const AnalysisSettings& s) { return s.localK == 0.5; }},
        {"remove-border", "", [](const AnalysisSettings& s) { return s.cleaning.removeBorder; }},
        {"border-size", "4", [](const AnalysisSettings& s) { return s.cleaning.borderSize == 4; }},
        {"min-size", "20.5", [](const AnalysisSettings& s) { return s.cleaning.minimumSize == 20.5 && !s.minimumSizeIsArea; }},
        {"min-size", "20um2",
         [](const AnalysisSettings& s) { return std::abs(s.cleaning.minimumSize - 20e-6) < 1e-18 && s.minimumSizeIsArea; }},
        {"min-size", "0.5 \xC2\xB5m\xC2\xB2",
         [](const AnalysisSettings& s) { return std::abs(s.cleaning.minimumSize - 0.5e-6) < 1e-18 && s.minimumSizeIsArea; }},
        {"magnification", "2", [](const AnalysisSettings& s) { return s.roiMagnification == 2.0; }},
        {"unit", "um", [](const AnalysisSettings& s) { return s.unitType == 2; }},
        {"unit", "\xC2\xB5m", [](const AnalysisSettings& s) { return s.unitType == 2; }},
        {"unit", "px", [](const AnalysisSettings& s) { return s.unitType == 3; }},
    };
    // Gathers each option name that has a good text, for the coverage check against
    // settingOptions() at the end.
    std::set<std::string> covered;
    for (const auto& c : good) {
        // Names are looked up without the leading dashes; an unknown name gives nullptr, as the
        // last check shows.
        const SettingOption* o = findSettingOption(c.name);
        ASSERT_NE(o, nullptr) << c.name;
        AnalysisSettings s;
        // An empty optional means the text was taken; a refusal returns its message instead.
        EXPECT_EQ(o->set(s, c.text), std::nullopt) << c.name;
        EXPECT_TRUE(c.took(s)) << c.name;
        // Needs AnalysisSettings to compare by value; it proves each good text moved at least one
        // field away from the defaults, so `took` cannot pass on a default that happens to match.
        EXPECT_FALSE(s == AnalysisSettings{}) << c.name << " left the defaults";
        covered.insert(c.name);
    }

    const struct {
        const char* name;
        const char* text;
        // The exact message expected: it starts with the option written as "--name" and quotes the
        // refused text, e.g. 'kmeans' for --method, while range refusals such as --gaussian 2
        // (allowed sizes 3 to 19) state the allowed range.
        const char* says;
    } bad[] = {
        {"polarity", "light", "--polarity takes dark, bright or auto, not 'light'"},
        {"method", "kmeans", "--method takes intermeans, otsu, li, triangle, yen, huang or moments, not 'kmeans'"},
        {"gaussian", "2", "--gaussian takes a size from 3 to 19"},
        {"gaussian", "7.5", "--gaussian needs a whole number, not '7.5'"},
        {"declump-depth", "-1", "--declump-depth cannot be negative"},
        {"declump-depth", "120%", "--declump-depth takes a percentage from 0 to 100"},
        {"declump-depth", "deep%", "--declump-depth needs a number, not 'deep'"},
        {"declump-by", "colour", "--declump-by takes both, shape or intensity, not 'colour'"},
        {"background", "0", "--background needs a radius above 0"},
        {"background", "wide", "--background takes a radius in pixels or a length such as 20um, not 'wide'"},
        {"local-threshold", "otsu", "--local-threshold takes niblack or sauvola, not 'otsu'"},
        {"local-window", "2", "--local-window needs 3 pixels or more"},
        {"local-window", "-5um", "--local-window takes pixels or a length such as 15um, not '-5um'"},
        {"local-k", "x", "--local-k needs a number, not 'x'"},
        {"border-size", "-2", "--border-size cannot be negative"},
        {"border-size", "1e12", "--border-size needs a whole number, not '1e12'"},
        {"min-size", "abc", "--min-size needs a number, not 'abc'"},
        {"min-size", "nan", "--min-size needs a number, not 'nan'"},
        {"min-size", "20um", "--min-size needs a number, not '20um'"},
        {"min-size", "20furlong2", "--min-size takes pixels or an area such as 20um2, not '20furlong2'"},
        {"magnification", "", "--magnification needs a number, not ''"},
        {"unit", "cm", "--unit takes mm, inch, um or px, not 'cm'"},
    };
    // Each refused text is tried on fresh default settings.
    for (const auto& c : bad) {
        AnalysisSettings s;
        // No null check is needed here because every name in this table also appears in the good
        // table, where the lookup was asserted non-null.
        EXPECT_EQ(findSettingOption(c.name)->set(s, c.text), std::optional<std::string>(c.says)) << c.name;
        // A refusal leaves the settings equal to the defaults, so a partly parsed text such as
        // "20um" for --min-size writes nothing.
        EXPECT_TRUE(s == AnalysisSettings{}) << c.name;
    }

    // Every option of the table is tried above (--dark sets back what --bright sets).
    for (const SettingOption& o : settingOptions()) {
        // Every option in the table must carry help text.
        EXPECT_NE(std::string(o.help), "") << o.name;
        // dark is left out because no good text sets it; it is tried on its own below.
        if (std::string(o.name) != "dark") EXPECT_TRUE(covered.count(o.name)) << o.name << " is not tried";
    }
    // Starting from bright settings, --dark must give back exactly the defaults.
    AnalysisSettings bright;
    bright.objectType = 1;
    EXPECT_EQ(findSettingOption("dark")->set(bright, ""), std::nullopt);
    EXPECT_TRUE(bright == AnalysisSettings{});
    // An unknown name is not found.
    EXPECT_EQ(findSettingOption("nope"), nullptr);
}

} // namespace
} // namespace quadrel
