// SPDX-License-Identifier: BSD-3-Clause
#include "persistence/calibration.h"

#include "persistence/object_stream.h"

#include <cmath>
#include <ctime>

namespace quadrel {

namespace {

// 1901-01-01 to 1970-01-01: 69 years, 17 of them leap years.
constexpr int64_t kSeconds1901To1970 = (69LL * 365 + 17) * 86400;
constexpr double kMillimetresPerInch = 25.4;

// Replaces a zero divisor by 1 so the formulas below never divide by zero.
double nonZero(double v) {
    return v == 0.0 ? 1.0 : v;
}

} // namespace

uint32_t calibrationTimeNow() {
    return static_cast<uint32_t>(int64_t(std::time(nullptr)) + kSeconds1901To1970);
}

TCalibration::TCalibration(double pixelsValue, double lengthValue)
    : pixels(pixelsValue), length(lengthValue), time(calibrationTimeNow()) {}

double TCalibration::scale() const {
    // For example, numerator 2, denominator 4 and offset 0 give a scale of 0.5; a scale of exactly
    // 0 is used as 1.
    return nonZero(scaleNumerator / nonZero(scaleDenominator) + scaleOffset);
}

double TCalibration::pixelsPerUnit(double count, double unitFactorOverride) const {
    const double p = pixels / nonZero(length);
    const double u = unitFactorOverride != 0.0 ? unitFactorOverride : nonZero(unitFactor);
    // For example, 200 pixels over 10 mm with unit factor 25.4 (inches), count 1, factor 1 and
    // scale 1 give 20 × 25.4 = 508 pixels.
    return p * u * count * factor / scale();
}

double TCalibration::pixelsPerBaseUnit() const {
    return pixels / nonZero(length) * factor / scale();
}

void TCalibration::setPixelsPerBaseUnit(double value) {
    // The inverse of pixelsPerBaseUnit with length 1; for example, value 10 at scale 0.5 and
    // factor 1 gives pixels 5, and 5 / 1 × 1 / 0.5 gives 10 back.
    pixels = scale() * value / nonZero(factor);
    length = 1.0;
    calibrated = true;
}

bool TCalibration::read(ipstream& is) {
    const int32_t recordVersion = is.getWordInt();
    if (!is.isGood()) return false;
    if (recordVersion <= 0) return true;
    // Fields are filled on a copy and assigned only when the whole record was read, so a failing
    // stream leaves this object untouched.
    TCalibration c(*this);
    c.pixels = is.getDouble();
    c.length = is.getDouble();
    c.factor = is.getDouble();
    c.unitFactor = is.getDouble();
    c.time = is.get32();
    c.title = is.getText();
    c.scaleNumerator = is.getDouble();
    c.scaleOffset = is.getDouble();
    c.scaleDenominator = is.getDouble();
    if (!is.isGood()) return false;
    // The factor is folded into the pixel count.
    c.pixels *= c.factor;
    // Resetting the factor after multiplying keeps pixelsPerBaseUnit unchanged; for example, 100
    // pixels with factor 2 become 200 with factor 1.
    c.factor = 1.0;
    *this = std::move(c);
    return true;
}

void TCalibration::write(opstream& os) const {
    // Always writes record version 1, the only layout read() knows.
    os.put32(1);
    os.putDouble(pixels);
    os.putDouble(length);
    os.putDouble(factor);
    os.putDouble(unitFactor);
    os.put32(time);
    os.putText(title);
    os.putDouble(scaleNumerator);
    os.putDouble(scaleOffset);
    os.putDouble(scaleDenominator);
}

TCalibration calibrationFromResolution(std::optional<double> dotsPerInch) {
    if (!dotsPerInch || !std::isfinite(*dotsPerInch) || *dotsPerInch <= 0.0) {
        TCalibration none(1.0, 1.0);
        none.calibrated = false;
        return none;
    }
    // For example, 254 dpi gives 254 / 25.4 = 10 pixels per millimetre.
    return TCalibration(*dotsPerInch / kMillimetresPerInch, 1.0);
}

TCalibration calibrationFromSavedResolution(std::optional<double> dotsPerInch) {
    // Only the single-precision value of 25.4, widened to double, matches here.
    if (dotsPerInch && *dotsPerInch == static_cast<double>(static_cast<float>(kMillimetresPerInch)))
        return TCalibration(1.0, 1.0);
    return calibrationFromResolution(dotsPerInch);
}

float resolutionFromCalibration(const TCalibration& calibration) {
    // For example, 10 pixels per millimetre gives 254 dpi.
    return static_cast<float>(calibration.pixelsPerBaseUnit() * kMillimetresPerInch);
}

} // namespace quadrel
