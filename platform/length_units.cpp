// SPDX-License-Identifier: BSD-3-Clause
#include "platform/length_units.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace quadrel {

std::optional<double> millimetresPerUnit(std::string_view unit) {
    std::string u;
    for (char c : unit)
        if (!std::isspace(static_cast<unsigned char>(c))) u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (u == "m" || u == "meter" || u == "metre") return 1000.0;
    if (u == "cm" || u == "centimeter" || u == "centimetre") return 10.0;
    if (u == "mm" || u == "millimeter" || u == "millimetre") return 1.0;
    // The micro sign in UTF-8 (U+00B5), the Greek mu (U+03BC) and Latin-1's single byte all occur.
    if (u == "um" || u == "micron" || u == "microns" || u == "micrometer" || u == "micrometre" ||
        u == "\xC2\xB5m" || u == "\xCE\xBCm" || u == "\xB5m")
        return 1e-3;
    if (u == "nm" || u == "nanometer" || u == "nanometre") return 1e-6;
    if (u == "pm") return 1e-9;
    if (u == "\xC3\x85" || u == "\xE2\x84\xAB" || u == "angstrom") return 1e-7;
    if (u == "in" || u == "inch" || u == "inches") return 25.4;
    return std::nullopt;
}

std::optional<double> parseLengthInMillimetres(std::string_view text, std::string_view defaultUnit) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars can parse "inf" and "nan", so the finiteness test is needed as well as the sign
    // test. Zero and negative lengths are refused.
    if (ec != std::errc() || !std::isfinite(v) || v <= 0) return std::nullopt;
    std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
    while (!unit.empty() && std::isspace(static_cast<unsigned char>(unit.front()))) unit.remove_prefix(1);
    // With nothing after the number the default unit is used. Blanks at the end of the unit are
    // dropped by millimetresPerUnit, which ignores whitespace anywhere in it.
    const std::optional<double> factor = millimetresPerUnit(unit.empty() ? defaultUnit : unit);
    if (!factor) return std::nullopt;
    const double mm = v * *factor;
    // The product is checked again because a small value in a small unit can underflow to zero,
    // and a huge one can overflow.
    if (!std::isfinite(mm) || mm <= 0) return std::nullopt;
    return mm;
}

} // namespace quadrel
