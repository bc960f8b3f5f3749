#pragma once

#include <cstdint>
#include <string>

namespace quadrel {

// How a feature's value follows the calibration: the power of the length unit it is measured in (1 for
// lengths, 2 for the area, 3 for the estimated volume), 0 for values that the calibration leaves alone
// (pixel positions, intensities, ratios, moments).
int featureLengthPower(int32_t featureId);

// The unit of a value of that power in the measure unit (0 millimetre, 1 inch): "mm", "mm²", "inch³";
// empty for power 0.
std::string featureUnitText(int power, int32_t unitType);

} // namespace quadrel
