#pragma once

#include <cstdint>
#include <string>

namespace quadrel::cli {

// What `quadrel-cli features` says of a feature: the kind of unit its values are in and a one-line
// definition.
struct FeatureInfo {
    const char* unitKind;
    const char* definition;
};

// Identifiers 1 to 62; any other gives an empty unit and definition.
FeatureInfo featureInfo(int32_t id);

} // namespace quadrel::cli
