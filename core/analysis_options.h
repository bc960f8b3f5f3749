// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/analysis_settings.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quadrel {

// An option that sets a field of the analysis settings. The command line's options, their help and man page,
// and Python's keyword arguments come from these entries; a new setting is a field of AnalysisSettings, an
// entry here and the step that reads it.
struct SettingOption {
    const char* name;      // the command-line option without its dashes; Python's keyword has '_' for '-'
    const char* valueName; // what the value looks like in the help ("S", "mm|inch|um"); empty for a switch
    const char* help;      // one line; the default, where there is one, comes from AnalysisSettings
    // Sets the field from the option's text ("" for a switch). Returns the reason, in the option's words, when
    // the text does not fit; the settings are then as they were.
    std::optional<std::string> (*set)(AnalysisSettings& settings, std::string_view text);
};

// Every option of the settings, in the order the help lists them.
std::span<const SettingOption> settingOptions();
const SettingOption* findSettingOption(std::string_view name);

// The measure unit code of a unit's name: 0 for "mm", 1 for "inch", 2 for "um", "µm" or "micron", 3 for "px"
// or "pixel".
std::optional<int32_t> unitTypeFromName(std::string_view name);

} // namespace quadrel
