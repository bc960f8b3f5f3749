// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <optional>
#include <string_view>

namespace quadrel {

// Millimetres in one of the length units microscope files and users write: "m", "cm", "mm", "um", "µm",
// "micron", "nm", "pm", "Å", "in", "inch". Empty for anything else (including "pixel").
std::optional<double> millimetresPerUnit(std::string_view unit);

// A length with an optional unit, as in "0.65um", "2.5 nm" or "0.01mm"; a bare number is taken in
// `defaultUnit`. Empty when the text is not such a length or is not positive and finite.
std::optional<double> parseLengthInMillimetres(std::string_view text, std::string_view defaultUnit);

} // namespace quadrel
