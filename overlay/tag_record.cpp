// SPDX-License-Identifier: BSD-3-Clause
#include "overlay/tag_record.h"

#include "overlay/overlay_streams.h"

#include <ctime>

namespace quadrel {

namespace {

// The Julian day number of 1970-01-01.
constexpr int64_t kJulianDayOfUnixEpoch = 2440588;

} // namespace

// Whole days since the Unix epoch (integer division by 86400) shifted by the epoch's Julian day
// number; for example, 20000 days after 1970-01-01 gives 20000 + 2440588 = 2460588.
uint32_t julianDayToday() {
    return static_cast<uint32_t>(int64_t(std::time(nullptr)) / 86400 + kJulianDayOfUnixEpoch);
}

// ---- TCalibrationObject ----

TCalibrationObject::TCalibrationObject() : time(calibrationTimeNow()), date(julianDayToday()) {}

// Each version only adds fields: a field newer than `version` keeps its constructor value (date
// and time of now, empty title, scale 1/0/1). The date comes before the time in the stream.
void TCalibrationObject::readFields(ipstream& is, uint32_t version) {
    pixels = is.getDouble();
    length = is.getDouble();
    pixelMultiplier = is.getDouble();
    lengthDivisor = is.getDouble();
    if (version > 1) {
        date = is.get32();
        time = is.get32();
    }
    if (version > 2) title = is.getText();
    if (version > 3) {
        scaleNumerator = is.getDouble();
        scaleOffset = is.getDouble();
    }
    if (version > 4) scaleDenominator = is.getDouble();
    // The multiplier is folded into the pixel count so that the record holds the pixel count
    // directly; for example, pixels 100 with multiplier 2 become 200 with multiplier 1. A zero
    // divisor becomes 1 so the length can always be divided by it.
    pixels *= pixelMultiplier;
    pixelMultiplier = 1.0;
    if (lengthDivisor == 0.0) lengthDivisor = 1.0;
}

// Always writes the full layout of the newest version, in read order, with the already folded
// multiplier.
void TCalibrationObject::writeFields(opstream& os) const {
    os.putDouble(pixels);
    os.putDouble(length);
    os.putDouble(pixelMultiplier);
    os.putDouble(lengthDivisor);
    os.put32(date);
    os.put32(time);
    os.putText(title);
    os.putDouble(scaleNumerator);
    os.putDouble(scaleOffset);
    os.putDouble(scaleDenominator);
}

// The divided length becomes the calibration's length; for example, length 10 with divisor 2 gives
// 5. The date is dropped, and factor and unit factor are reset to 1.
TCalibration TCalibrationObject::toCalibration() const {
    TCalibration c(pixels, length / (lengthDivisor == 0.0 ? 1.0 : lengthDivisor));
    c.time = time;
    c.title = title;
    c.scaleNumerator = scaleNumerator;
    c.scaleOffset = scaleOffset;
    c.scaleDenominator = scaleDenominator;
    c.factor = 1.0;
    c.unitFactor = 1.0;
    return c;
}

// ---- TTagExtent ----

void TTagExtent::read(ipstream& is) {
    // A record version of 0 or less leaves every default. Version 1 adds value2, value3, value1
    // and the flag in that order, and version 2 adds width and height.
    const int32_t recordVersion = is.getWordInt();
    if (!is.isGood()) return;
    if (recordVersion > 0) {
        value2 = is.getDouble();
        value3 = is.getDouble();
        value1 = is.getDouble();
        flag = is.get32() != 0;
    }
    if (recordVersion > 1) {
        width = is.getDouble();
        height = is.getDouble();
    }
}

// Always writes record version 2, so every field is stored.
void TTagExtent::write(opstream& os) const {
    os.put32(2);
    os.putDouble(value2);
    os.putDouble(value3);
    os.putDouble(value1);
    os.putBool32(flag);
    os.putDouble(width);
    os.putDouble(height);
}

// ---- TTagObject ----

void TTagObject::readFields(ipstream& is, uint32_t version) {
    // Cleared first so that a read that stops early reports an incomplete calibration.
    m_calibrationRead = false;
    if (version > 2) {
        // Read on a copy, so a failed read leaves `calibration` as it was; a record version of 0
        // or less returns the copy unchanged.
        TCalibration c = calibration;
        if (!c.read(is) || !is.isGood()) return;
        calibration = std::move(c);
    } else {
        // Versions 1 and 2 hold a framed TCalibrationObject instead of the inline record.
        TCalibrationObject old;
        is.getObject(old);
        if (!is.isGood()) return;
        calibration = old.toCalibration();
    }
    // Set once the calibration is complete; nothing read after this clears it, which lets
    // readTagCalibration use the calibration even when the annotation lists fail.
    m_calibrationRead = true;
    if (version == 1) {
        // The oldest tags end with their calibration.
        jpegQuality = 75;
        rectC = StreamRect{0, 0, 4096, 4096};
        rectA = StreamRect{};
        rectB = StreamRect{};
        return;
    }
    jpegQuality = is.getWordInt();
    tagValue = is.getInt32();
    rectC = is.getRect();
    rectA = is.getRect();
    rectB = is.getRect();
    // The graphics list precedes the overlay list, and writeFields keeps that order.
    is.getObject(graphics);
    is.getObject(overlays);
    // The extent record exists only from version 4.
    if (version > 3) extent.read(is);
}

// Writes the version-4 layout: the inline calibration record, then every later field including the
// extent.
void TTagObject::writeFields(opstream& os) const {
    calibration.write(os);
    os.putInt32(jpegQuality);
    os.putInt32(tagValue);
    os.putRect(rectC);
    os.putRect(rectA);
    os.putRect(rectB);
    os.putObject(graphics);
    os.putObject(overlays);
    extent.write(os);
}

void registerCalibrationStreamClasses(StreamClassRegistry& registry) {
    registry.registerClass<TCalibrationObject>("TCalibrationObject");
    registry.registerClass<TTagObject>("TTagObject");
}

// ---- TGUID ----

TGUID readGuid(ipstream& is) {
    TGUID g;
    g.data1 = is.get32();
    g.data2 = is.get16();
    g.data3 = is.get16();
    for (uint8_t& b : g.data4)
        b = is.get8();
    // A failed stream gives a default TGUID rather than a partly filled one.
    if (!is.isGood()) return TGUID{};
    return g;
}

void writeGuid(opstream& os, const TGUID& guid) {
    os.put32(guid.data1);
    os.put16(guid.data2);
    os.put16(guid.data3);
    for (uint8_t b : guid.data4)
        os.put8(b);
}

// ---- the calibration of a document's tag ----

void useAnnotationStreams() {
    ensureStreamClassFamily(registerCalibrationStreamClasses);
    ensureStreamClassFamily(registerOverlayStreamClasses);
}

// The result starts as the fallback resolution's calibration with source NoTag, so an empty item
// returns it unchanged. An exception from reading is caught, and calibrationRead() alone decides.
// For example, a tag whose calibration was read but whose graphics list names an unknown class
// still reports source Tag.
TagCalibrationResult readTagCalibration(std::span<const uint8_t> tagItem, std::optional<double> fallbackDotsPerInch) {
    TagCalibrationResult result{calibrationFromSavedResolution(fallbackDotsPerInch), TagCalibrationSource::NoTag};
    if (tagItem.empty()) return result;
    useAnnotationStreams();
    TTagObject tag;
    try {
        SpanBuffer buffer(tagItem);
        ipstream is(&buffer);
        is.getObject(tag);
    } catch (const TXBase&) {
        // A class the registry does not know: whatever was read before it still counts below.
    }
    if (!tag.calibrationRead()) {
        result.source = TagCalibrationSource::Unreadable;
        return result;
    }
    result.calibration = tag.calibration;
    result.source = TagCalibrationSource::Tag;
    return result;
}

} // namespace quadrel
