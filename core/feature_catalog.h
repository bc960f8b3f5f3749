// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quadrel {

class CellFeatureValues;

// What a feature's values are: the family of its unit. Lengths, areas, volumes and moments are powers of a
// length (FeatureEntry::lengthPower says which).
enum class UnitKind { Label, Count, Length, Area, Volume, Moment, Angle, Intensity, Ratio, Percent };

// One measurable feature and everything the program knows of it. Every list of features (the command line,
// Python, the dialogs, D-Bus, the man page, docs/features.md), every unit shown beside a value and the value
// itself come from these entries; adding a feature is adding an entry.
struct FeatureEntry {
    int32_t id;       // stored in documents, feature lists and rules: an entry keeps its number for ever
    const char* name; // the column header; also what rules, feature lists and the command line name it by
    UnitKind kind;
    int lengthPower;  // the power of a length the unit is (1 length, 2 area, -1 per length); 0 for none
    bool calibrated;  // a length in the measure unit; false: in pixels whatever the calibration
    bool fromPixels;  // needs the cell's pixels: a record read from a document has no value (NaN)
    const char* definition; // one line, for people
    double (*value)(const CellFeatureValues& cell);
};

// Every feature, in identifier order (the identifiers run from 1 without gaps).
std::span<const FeatureEntry> featureCatalogue();
// The entry of an identifier or of a name (exact spelling), or null.
const FeatureEntry* findFeature(int32_t id);
const FeatureEntry* findFeature(std::string_view name);
// The largest identifier: the features are 1 to featureCount().
int32_t featureCount();

// "label", "count", "length", "area", "volume", "moment", "angle", "intensity", "ratio", "percent".
const char* unitKindName(UnitKind kind);
// The unit values of a feature are shown in, given the unit lengths are measured in ("mm", "µm", "inch"):
// "mm²" for a calibrated area, "px" for a length in pixels, "px⁴" for a moment, "°" for an angle, "%" for a
// percentage; empty for values without a unit (ratios, counts, intensities, the label).
std::string featureUnit(const FeatureEntry& feature, std::string_view lengthUnit);
// The unit code of lengths in pixels, whatever the calibration: what a picture without calibration is
// measured in, and what --unit px asks for.
inline constexpr int32_t kUnitPixel = 3;
// The measure unit of a calibration's unit code: 0 "mm", 1 "inch", 2 "µm", 3 (kUnitPixel) "px".
const char* measureUnitName(int32_t unitType);
// Whether a feature's values are whole numbers held exactly (the label), not single-precision numbers.
bool featureIsWhole(const FeatureEntry& feature);
// A column's title with its unit, as every table with units shows it: "Area (µm²)"; the name alone for a
// feature without a unit.
std::string columnTitle(std::string_view name, std::string_view unit);

} // namespace quadrel
