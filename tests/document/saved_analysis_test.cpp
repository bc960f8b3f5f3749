// SPDX-License-Identifier: BSD-3-Clause
// A saved analysis reopens as it was: the cells its cleaning kept, whatever the settings of the reader,
// and a damaged label image is said, not silently replaced by a new threshold.
#include "doc_fixture.h"
#include "persistence/checksum.h"
#include "core/feature_catalog.h"
#include "document/ddm_layout.h"
#include "document/doc_snapshot.h"
#include "persistence/storage_document.h"
#include "platform/codec_tiff.h"

#include <fstream>

namespace quadrel {
namespace {

using test::cellsOfManySizes;
using test::pictureFromArt;

struct RecordingUi : UiServices {
    std::vector<std::pair<MessageKind, std::string>> messages;
    void showMessage(MessageKind kind, const std::string& text) override { messages.emplace_back(kind, text); }
};

class SavedAnalysis : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("quadrel-saved-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& n) const { return (m_dir / n).string(); }
    test::SettingsSandbox m_settings;
    std::filesystem::path m_dir;
};

TEST_F(SavedAnalysis, ReopensWithTheCellsOfTheAnalysisThatSavedIt) {
    struct Case {
        double minimumSize;
        size_t cells;
    };
    // Stricter and more lenient than the default of 9 pixels.
    for (const Case c : {Case{10, 2}, Case{3, 3}, Case{1, 4}}) {
        CQuadrelDoc doc;
        std::string error;
        ASSERT_TRUE(doc.OpenPicture(cellsOfManySizes(), "cells", error));
        {
            AnalysisSettings settings = doc.settings();
            settings.cleaning.minimumSize = c.minimumSize;
            doc.setSettings(settings);
        }
        doc.RecomputeCells();
        ASSERT_EQ(doc.GetCells()->size(), c.cells);
        ASSERT_TRUE(doc.OnSaveDocument(path("a.ddm"), error)) << error;

        CQuadrelDoc reopened; // default settings
        ASSERT_TRUE(reopened.OnOpenDocument(path("a.ddm"), error)) << error;
        ASSERT_EQ(reopened.GetCells()->size(), c.cells) << "minimum size " << c.minimumSize;
        for (size_t i = 0; i < c.cells; ++i) EXPECT_EQ((*reopened.GetCells())[i].label, (*doc.GetCells())[i].label);
        EXPECT_EQ(reopened.settings().cleaning.minimumSize, c.minimumSize);
    }
}

TEST_F(SavedAnalysis, APictureWithoutCalibrationIsMeasuredInPixelsAndItsDocumentStaysSo) {
    CQuadrelDoc doc;
    std::string error;
    ASSERT_TRUE(doc.OpenPicture(cellsOfManySizes(), "cells", error)) << error;
    AnalysisSettings micrometres = doc.settings();
    micrometres.unitType = 2;
    doc.setSettings(micrometres);
    doc.OnPropertyChanged(16);
    // No calibration: pixels, whatever the measure unit, with the values 1 pixel per millimetre gave.
    EXPECT_FALSE(doc.IsCalibrated());
    EXPECT_EQ(doc.ReportedUnitType(), kUnitPixel);
    EXPECT_EQ(doc.LengthUnit(), "px");
    EXPECT_EQ(doc.FeatureUnit(TFeature(2)), "px\u00B2");
    EXPECT_EQ(doc.FeatureUnit(TFeature(12)), "\u00B0"); // Orientation
    const auto areas = [](const CQuadrelDoc& d) { return *d.GetFeatureValues()->at(TFeature(2)); };
    doc.SetFeatures(defaultFeatureList());
    EXPECT_EQ(areas(doc), (std::vector<double>{12, 20}));

    // Its document stays without calibration; one written before this was keeps the calibration it stored.
    ASSERT_TRUE(doc.OnSaveDocument(path("plain.ddm"), error)) << error;
    CQuadrelDoc plain;
    ASSERT_TRUE(plain.OnOpenDocument(path("plain.ddm"), error)) << error;
    EXPECT_EQ(plain.LengthUnit(), "px");
    EXPECT_EQ(areas(plain), areas(doc));
    CQuadrelDoc older;
    ASSERT_TRUE(older.OnOpenDocument(std::string(QUADREL_TEST_DATA) + "/older-writer.ddm", error)) << error;
    EXPECT_TRUE(older.IsCalibrated());
    EXPECT_EQ(older.LengthUnit(), "mm");

    // A calibration set by hand counts (the Properties panel), goes with the undo history, and is kept.
    const DocSnapshot before = doc.TakeSnapshot();
    doc.m_calibrationX->setPixelsPerBaseUnit(0.1); // 10 mm a pixel
    doc.OnPropertyChanged(15);
    EXPECT_EQ(doc.LengthUnit(), "\u00B5m");
    EXPECT_NEAR(areas(doc)[0], 12 * 10.0 * 1e6, 1.0); // 10 mm x 1 mm a pixel, in square micrometres
    // "Pixel" as measure unit: pixels whatever the calibration (millimetres and pixels share the factor 1).
    AnalysisSettings pixels = doc.settings();
    pixels.unitType = kUnitPixel;
    doc.setSettings(pixels);
    doc.OnPropertyChanged(16);
    EXPECT_EQ(doc.LengthUnit(), "px");
    EXPECT_EQ(areas(doc), (std::vector<double>{12, 20}));
    doc.setSettings(micrometres);
    doc.OnPropertyChanged(16);
    EXPECT_EQ(doc.LengthUnit(), "\u00B5m");
    ASSERT_TRUE(doc.OnSaveDocument(path("calibrated.ddm"), error)) << error;
    CQuadrelDoc calibrated;
    ASSERT_TRUE(calibrated.OnOpenDocument(path("calibrated.ddm"), error)) << error;
    EXPECT_TRUE(calibrated.IsCalibrated());
    EXPECT_EQ(calibrated.LengthUnit(), "mm");
    doc.RestoreParts(before, kPartSettings);
    EXPECT_EQ(doc.LengthUnit(), "px");
    EXPECT_EQ(areas(doc), (std::vector<double>{12, 20}));
}

TEST(AnalysisSettingsItem, SaysWhenThePictureCarriesNoCalibration) {
    EXPECT_TRUE(calibratedFromSettingsText(settingsText(CleaningSettings{})));
    EXPECT_FALSE(calibratedFromSettingsText(settingsText(CleaningSettings{}) + kUncalibratedLine));
    EXPECT_FALSE(calibratedFromSettingsText(kUncalibratedLine));
    EXPECT_TRUE(calibratedFromSettingsText("XCalibrated=0\n"));
    EXPECT_TRUE(calibratedFromSettingsText(""));
}

TEST_F(SavedAnalysis, ADamagedLabelImageIsSaidAndOnlyLabelsAreTakenAsLabels) {
    CQuadrelDoc doc;
    std::string error;
    ASSERT_TRUE(doc.OpenPicture(cellsOfManySizes(), "cells", error));
    ASSERT_TRUE(doc.OnSaveDocument(path("a.ddm"), error)) << error;

    // The mask item replaced by an ordinary opaque colour picture of the right size. The checksums catch
    // that; a document written before them (here: one whose checksum item lists nothing) goes on to the
    // mask, which is then not taken as labels.
    CTIFF tiff;
    ASSERT_TRUE(tiff.writeRGBA(path("rgb.tif"), *cellsOfManySizes()));
    std::ofstream(path("none.txt")) << "#none\n";
    {
        TCompoundDocument d;
        ASSERT_TRUE(d.open(kModeRead | kModeWrite | kModeAppend, path("a.ddm")));
        ASSERT_TRUE(d.storeFile(kItemMask, path("rgb.tif"), false));
    }
    {
        CQuadrelDoc checked;
        EXPECT_FALSE(checked.OnOpenDocument(path("a.ddm"), error));
        EXPECT_EQ(error, "damaged document: the item __MASK__ does not match its checksum");
    }
    {
        TCompoundDocument d;
        ASSERT_TRUE(d.open(kModeRead | kModeWrite | kModeAppend, path("a.ddm")));
        ASSERT_TRUE(d.storeFile(kItemChecksums, path("none.txt"), false));
    }
    RecordingUi ui;
    CQuadrelDoc reopened(&ui);
    ASSERT_TRUE(reopened.OnOpenDocument(path("a.ddm"), error)) << error;
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].first, UiServices::MessageKind::Warning);
    EXPECT_NE(ui.messages[0].second.find("label image is damaged"), std::string::npos) << ui.messages[0].second;

    BitmapPtr labels = Bitmap::create(8, 6, PixelFormat::Argb32);
    EXPECT_TRUE(isLabelImage(*labels));
    labels->row32(2)[3] = 0xFF000001u;
    EXPECT_TRUE(isLabelImage(*labels));
    labels->row32(0)[3] = 0xFF000002u; // on the ring
    EXPECT_FALSE(isLabelImage(*labels));
    labels->row32(0)[3] = 0;
    labels->row32(3)[3] = 0x80000002u; // not a label value
    EXPECT_FALSE(isLabelImage(*labels));
    labels->row32(3)[3] = 0xFF000000u; // label 0 on a cell pixel
    EXPECT_FALSE(isLabelImage(*labels));
}

TEST_F(SavedAnalysis, ChecksumsNameTheDamagedItem) {
    CQuadrelDoc doc;
    std::string error;
    ASSERT_TRUE(doc.OpenPicture(cellsOfManySizes(), "cells", error));
    ASSERT_TRUE(doc.OnSaveDocument(path("a.ddm"), error)) << error;
    TCompoundDocument d;
    ASSERT_TRUE(d.open(kModeRead, path("a.ddm")));
    const std::optional<std::vector<uint8_t>> sums = d.readItem(kItemChecksums);
    ASSERT_TRUE(sums);
    const std::string text(sums->begin(), sums->end());
    for (const char* item : {kItemForm2, kItemImage, kItemMask, kItemRoi, kItemSettings})
        EXPECT_NE(text.find(std::string(item) + " "), std::string::npos) << item << " in " << text;
    d.close();

    // One flipped byte in the region item.
    const std::optional<std::vector<uint8_t>> roi = [&] {
        TCompoundDocument r;
        r.open(kModeRead, path("a.ddm"));
        return r.readItem(kItemRoi);
    }();
    ASSERT_TRUE(roi && roi->size() > 20);
    std::vector<uint8_t> flipped = *roi;
    flipped[flipped.size() / 2] ^= 0x10;
    std::ofstream(path("roi.bin"), std::ios::binary).write(reinterpret_cast<const char*>(flipped.data()), static_cast<std::streamsize>(flipped.size()));
    {
        TCompoundDocument w;
        ASSERT_TRUE(w.open(kModeRead | kModeWrite | kModeAppend, path("a.ddm")));
        ASSERT_TRUE(w.storeFile(kItemRoi, path("roi.bin"), false));
    }
    CQuadrelDoc reopened;
    EXPECT_FALSE(reopened.OnOpenDocument(path("a.ddm"), error));
    EXPECT_EQ(error, "damaged document: the item __ROI__ does not match its checksum");
    EXPECT_EQ(crc32c(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("123456789"), 9)), 0xE3069283u);
}

// One byte of the file changed so that the checksum item is not found: its directory entry's name, or its
// name in the table of contents. The root entry says that the document has checksums, so the open refuses
// it; without that record (a zero class identifier, as documents of other writers have) a document whose
// table does not list the item opens as it always did.
TEST_F(SavedAnalysis, ADocumentThatLostItsChecksumItemIsRefused) {
    CQuadrelDoc doc;
    std::string error;
    ASSERT_TRUE(doc.OpenPicture(cellsOfManySizes(), "cells", error));
    ASSERT_TRUE(doc.OnSaveDocument(path("a.ddm"), error)) << error;
    std::string element;
    {
        TCompoundDocument d;
        ASSERT_TRUE(d.open(kModeRead, path("a.ddm")));
        EXPECT_EQ(d.rootStorage().classId(), kChecksummedDocument);
        element = d.rootStorage().table().at(kItemChecksums)->storageName();
    }
    std::string saved;
    {
        std::ifstream in(path("a.ddm"), std::ios::binary);
        saved.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto utf16 = [](const std::string& s) {
        std::string u;
        for (char c : s) u += std::string{c, '\0'};
        return u;
    };
    // The offset of the text's only occurrence.
    auto onlyAt = [&](const std::string& needle) -> size_t {
        const size_t at = saved.find(needle);
        EXPECT_NE(at, std::string::npos) << needle;
        EXPECT_EQ(saved.find(needle, at + 1), std::string::npos) << needle;
        return at;
    };
    const size_t entryName = onlyAt(utf16(element));
    // The table holds the name of the item's element (here the same), then the item's name.
    const size_t elementInTable = saved.find(std::string(kItemChecksums) + "\r");
    ASSERT_NE(elementInTable, std::string::npos);
    const size_t tableName = saved.find(kItemChecksums, elementInTable + 1);
    ASSERT_NE(tableName, std::string::npos);
    const size_t rootClass = onlyAt(utf16("Root Entry")) + 0x50;
    ASSERT_EQ(saved.compare(rootClass, 16, std::string(kChecksummedDocument.begin(), kChecksummedDocument.end())), 0);

    struct Case {
        const char* damage;
        size_t at;
        bool record;
        bool refused;
    };
    const Case cases[] = {
        {"directory entry", entryName, true, true},
        {"name in the table", tableName + 3, true, true},
        {"directory entry", entryName, false, true}, // the table still lists the item
        {"name in the table", tableName + 3, false, false},
    };
    for (const Case& c : cases) {
        std::string bytes = saved;
        bytes[c.at] ^= 0x01;
        if (!c.record) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(rootClass), 16, '\0');
        std::ofstream(path("b.ddm"), std::ios::binary) << bytes;
        CQuadrelDoc reopened;
        const bool opened = reopened.OnOpenDocument(path("b.ddm"), error);
        EXPECT_EQ(opened, !c.refused) << c.damage << ", record " << c.record << ": " << error;
        if (c.refused) EXPECT_EQ(error, "damaged document: the item __CHECKSUMS__ is missing") << c.damage;
        else EXPECT_EQ(reopened.GetCells()->size(), doc.GetCells()->size());
    }
}

TEST(Checksum, KnownValuesAndAnySplitOfTheBytes) {
    // The iSCSI test vectors: 32 zeros, 32 bytes of 0xFF, 0 to 31.
    std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), ascending(32);
    for (size_t i = 0; i < 32; ++i) ascending[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
    EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
    EXPECT_EQ(crc32c(ascending), 0x46DD794Eu);
    // Checksums carried from one part to the next give the checksum of the whole, at any split.
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 3));
    const uint32_t whole = crc32c(bytes);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{333}, size_t{999}, size_t{1000}}) {
        const std::span<const uint8_t> all(bytes);
        EXPECT_EQ(crc32c(all.subspan(cut), crc32c(all.first(cut))), whole) << cut;
    }
}

TEST(AnalysisSettingsItem, ReadsBackAndIgnoresWhatDoesNotParse) {
    const CleaningSettings s{true, 4, 30.5};
    const CleaningSettings back = settingsFromText(settingsText(s));
    EXPECT_EQ(back.minimumSize, 30.5);
    EXPECT_TRUE(back.removeBorder);
    EXPECT_EQ(back.borderSize, 4);
    const CleaningSettings junk = settingsFromText("MinimumSize=abc\nBorderSize=-3\nRemoveBorder\n\x01\x02");
    EXPECT_EQ(junk.minimumSize, 9);
    EXPECT_EQ(junk.borderSize, 1);
    EXPECT_FALSE(junk.removeBorder);
}

} // namespace
} // namespace quadrel
