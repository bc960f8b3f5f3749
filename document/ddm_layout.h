// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/analysis_settings.h"
#include "persistence/calibration.h"
#include "persistence/storage_document.h"
#include "platform/bitmap.h"
#include "platform/native_plane.h"
#include "platform/region.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quadrel {

struct PreparedStrips;

// Item names of an analysis document.
inline constexpr const char* kItemForm2 = "__FORM2__";
inline constexpr const char* kItemForm2E = "__FORM2E__";
inline constexpr const char* kItemImage = "__IMAGE__";
inline constexpr const char* kItemMask = "__MASK__";
inline constexpr const char* kItemTag = "__TAG__";
inline constexpr const char* kItemRoi = "__ROI__";
// The native samples of a deep picture, a TIFF of their own type; the image item holds their display.
// Readers that do not know it open the display picture as before.
inline constexpr const char* kItemNative = "__NATIVE__";
// The cleaning settings of the analysis that saved the document ("MinimumSize=9" lines), so that reopening
// gives its cells. Readers that do not know it use their own settings.
inline constexpr const char* kItemSettings = "__SETTINGS__";
// A CRC-32C of every other item ("NAME CRC SIZE" lines), written by every save; an open verifies the items
// it lists and names the one that is damaged. Documents without it open as they always did.
inline constexpr const char* kItemChecksums = "__CHECKSUMS__";
// The class identifier of the root entry of a document whose items have checksums: with it, a document
// without the checksum item is damaged. Written by every save into a file that names no other class.
extern const StorageClassId kChecksummedDocument;

// True when the file is a compound file carrying one of the document markers.
bool isDdmDocument(const std::string& path);

// What a document file holds. The image is null when it could not be decoded; the labels are null when
// the mask item is missing or undecodable; the region is empty when the file carries none.
// The cleaning settings a document keeps, as the text of its settings item.
std::string settingsText(const CleaningSettings& s);
// Reads the text back; values that are missing or do not parse keep the program's defaults.
CleaningSettings settingsFromText(std::string_view text);
// The line the settings item holds when the picture carries no calibration, and whether a text lacks it:
// such a document is measured in pixels, as its picture was.
inline constexpr const char* kUncalibratedLine = "Calibrated=0\n";
bool calibratedFromSettingsText(std::string_view text);
// The page and channel of its file that a document's picture was, counted from 0 (channel -1: the colour
// picture); kept in the settings item as "Page=", "Pages=", "Channel=" and "Channels=" lines, which readers
// that do not know them pass over.
struct DdmPlane {
    int page = 0;
    int pages = 1;
    int channel = -1;
    int channels = 1;
    friend bool operator==(const DdmPlane&, const DdmPlane&) = default;
};
std::string planeSettingsText(const DdmPlane& plane);
// The plane a settings text names; none when it names none or names one that cannot be (a page past the
// last, say).
std::optional<DdmPlane> planeFromSettingsText(std::string_view text);

// True when a picture can be a label image: every pixel 0 or a label value 0xFF000000 + n (n >= 1), and
// the outermost ring background, as every label image of this program has.
bool isLabelImage(const Bitmap& labels);

struct DdmContent {
    BitmapPtr image;
    TCalibration calibrationX, calibrationY;
    BitmapPtr labels;
    NativePlanePtr native; // null for ordinary pictures
    std::optional<Region> roi;
    std::optional<std::vector<uint8_t>> classes; // the classes item's bytes, when the file has one
    std::optional<CleaningSettings> settings;     // when the file has the settings item
    std::optional<DdmPlane> plane;                // when the settings item names the picture's page and channel
    std::string notes; // what was missing or damaged, for the log
    // Damage the user must hear of: the document opened, but not as it was saved (a label image that
    // cannot be used, so the picture is thresholded anew).
    std::vector<std::string> warnings;
};

// Reads a document's items through files in `tempFolder` (removed before and after each use).
bool readDdm(const std::string& path, const std::string& tempFolder, DdmContent& out, std::string& error);

struct DdmSave {
    const Bitmap* image = nullptr;  // written when the document is new
    // The image item's strips, made beforehand from `image` (CTIFF::m_prepared); null compresses them now.
    const PreparedStrips* preparedImage = nullptr;
    const Bitmap* labels = nullptr; // required: a save without a label image fails
    // When given, label pixels whose number (the low 24 bits) it does not hold are written as background.
    const std::vector<bool>* keptLabels = nullptr;
    const Region* roi = nullptr;    // the region of interest, written on every save
    const NativePlane* native = nullptr; // written with the image
    TCalibration calibrationX, calibrationY;
    const std::vector<uint8_t>* classes = nullptr; // the classes item, written on every save when given
    std::optional<CleaningSettings> settings;      // written on every save when given
    std::optional<DdmPlane> plane;                 // written into the settings item when given
    // A new document replaces whatever file is at the path, and carries the marker that makes it
    // recognisable; otherwise the mask and region items of the existing document are replaced and every
    // other item stays.
    bool newDocument = true;
};

// Writes the items and commits once; true only when every item was stored and the file replaced.
bool writeDdm(const std::string& path, const DdmSave& save, const std::string& tempFolder, std::string& error);

// Writes a new document that holds one picture as its image item (and the marker).
bool writeDdmImage(const std::string& path, const Bitmap& image, const std::string& tempFolder, std::string& error);

} // namespace quadrel
