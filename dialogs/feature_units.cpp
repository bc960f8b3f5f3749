/*
 * Decides how a feature's value scales with the calibration by mapping its identifier to a length
 * power, then turns that power and a unit type into the unit text used to label the value.
 */
#include "dialogs/feature_units.h"

#include "core/features.h"

namespace quadrel {

int featureLengthPower(int32_t featureId) {
    switch (static_cast<FeatureId>(featureId)) {
    case FeatureId::Perimeter:
    case FeatureId::FeretMin:
    case FeatureId::FeretMax:
    case FeatureId::FeretMean:
        return 1;
    case FeatureId::Area:
        return 2;
    case FeatureId::EstimatedVolume:
        return 3;
    default:
        return 0;
    }
}

std::string featureUnitText(int power, int32_t unitType) {
    if (power <= 0) return {};
    // Any unit type other than 1 gives millimetres, and a power above 3 keeps the plain unit with
    // no exponent sign.
    std::string unit = unitType == 1 ? "inch" : "mm";
    if (power == 2) unit += "\u00B2";
    if (power == 3) unit += "\u00B3";
    return unit;
}

} // namespace quadrel
