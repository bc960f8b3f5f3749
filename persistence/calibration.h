// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quadrel {

class ipstream;
class opstream;

// Seconds since 1 January 1901 00:00 UTC, the time base of the calibration records.
uint32_t calibrationTimeNow();

// The calibration of one axis: how many pixels span a length in base units (millimetres), with an optical
// scale, an extra factor and the unit factor of the display unit. Copied by value.
class TCalibration {
public:
    TCalibration(double pixelsValue = 1.0, double lengthValue = 1.0);

    double pixels;
    double length;
    uint32_t time;
    std::string title = "Not calibred";
    double scaleNumerator = 1.0;
    double scaleOffset = 0.0;
    double scaleDenominator = 1.0;
    double factor = 1.0;
    // Base units per display unit: 1.0 for millimetres, 25.4 for inches.
    double unitFactor = 1.0;
    // False for the stand-in of a picture that carries no calibration (1 pixel per millimetre): its lengths
    // are reported in pixels until one is set. Not part of the stored record; a document says it apart.
    bool calibrated = true;

    // Pixels that `count` display units span; a non-zero override replaces the unit factor.
    double pixelsPerUnit(double count, double unitFactorOverride) const;
    double pixelsPerBaseUnit() const;
    // Sets the calibration, which then counts as one (calibrated).
    void setPixelsPerBaseUnit(double value);

    // The inline form inside the tag record. Reading returns false when the stream failed before the record
    // was complete; a record version of 0 or less carries nothing else and leaves the fields as they are.
    bool read(ipstream& is);
    void write(opstream& os) const;

    friend bool operator==(const TCalibration&, const TCalibration&) = default;

private:
    double scale() const;
};

// The calibration an image resolution gives: r / 25.4 pixels per millimetre over a length of 1, unrounded.
// An image without a usable resolution (none, zero, negative or not finite) has no calibration: exactly
// 1 pixel per millimetre stands in, marked not calibrated.
TCalibration calibrationFromResolution(std::optional<double> dotsPerInch);
// The resolution in dots per inch that a calibration gives back to the image when it is saved.
float resolutionFromCalibration(const TCalibration& calibration);
// The calibration of a document's image read back from the resolution it was saved with. The resolution is
// single precision, so 1 pixel per millimetre (the calibration of a picture without a resolution) comes back
// as 25.4 rounded, 0.99999998 pixels per millimetre: that one resolution is read as exactly 1 pixel per
// millimetre again, so that a saved picture measures as it did. Any other is read as calibrationFromResolution
// reads it, which gives back every calibration that came from a picture's resolution.
TCalibration calibrationFromSavedResolution(std::optional<double> dotsPerInch);

} // namespace quadrel
