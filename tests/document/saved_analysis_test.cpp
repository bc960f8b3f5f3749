// A saved analysis reopens as it was: the cells its cleaning kept, whatever the settings of the reader,
// and a damaged label image is said, not silently replaced by a new threshold.
#include "doc_fixture.h"
#include "persistence/ddm_layout.h"
#include "persistence/storage_document.h"
#include "platform/codec_tiff.h"

namespace quadrel {
namespace {

using test::pictureFromArt;

// Cells of 1, 4, 12 and 20 pixels.
BitmapPtr cellsOfManySizes() {
    return pictureFromArt({
        "......................",
        ".#....##.....####.....",
        "......##.....####.....",
        ".............####.....",
        "......................",
        ".....#####...........",
        ".....#####...........",
        ".....#####...........",
        ".....#####...........",
        "......................",
    });
}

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
        *doc.m_minObjectSize = c.minimumSize;
        doc.RecomputeCells();
        ASSERT_EQ(doc.GetCells()->size(), c.cells);
        ASSERT_TRUE(doc.OnSaveDocument(path("a.ddm"), error)) << error;

        CQuadrelDoc reopened; // default settings
        ASSERT_TRUE(reopened.OnOpenDocument(path("a.ddm"), error)) << error;
        ASSERT_EQ(reopened.GetCells()->size(), c.cells) << "minimum size " << c.minimumSize;
        for (size_t i = 0; i < c.cells; ++i) EXPECT_EQ((*reopened.GetCells())[i].label, (*doc.GetCells())[i].label);
        EXPECT_EQ(*reopened.m_minObjectSize, c.minimumSize);
    }
}

TEST_F(SavedAnalysis, ADamagedLabelImageIsSaidAndOnlyLabelsAreTakenAsLabels) {
    CQuadrelDoc doc;
    std::string error;
    ASSERT_TRUE(doc.OpenPicture(cellsOfManySizes(), "cells", error));
    ASSERT_TRUE(doc.OnSaveDocument(path("a.ddm"), error)) << error;

    // The mask item replaced by an ordinary opaque colour picture of the right size.
    CTIFF tiff;
    ASSERT_TRUE(tiff.writeRGBA(path("rgb.tif"), *cellsOfManySizes()));
    {
        TCompoundDocument d;
        ASSERT_TRUE(d.open(kModeRead | kModeWrite | kModeAppend, path("a.ddm")));
        ASSERT_TRUE(d.storeFile(kItemMask, path("rgb.tif"), false));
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

TEST(AnalysisSettingsItem, ReadsBackAndIgnoresWhatDoesNotParse) {
    const AnalysisSettings s{30.5, true, 4};
    const AnalysisSettings back = settingsFromText(settingsText(s));
    EXPECT_EQ(back.minimumSize, 30.5);
    EXPECT_TRUE(back.removeBorder);
    EXPECT_EQ(back.borderSize, 4);
    const AnalysisSettings junk = settingsFromText("MinimumSize=abc\nBorderSize=-3\nRemoveBorder\n\x01\x02");
    EXPECT_EQ(junk.minimumSize, 9);
    EXPECT_EQ(junk.borderSize, 1);
    EXPECT_FALSE(junk.removeBorder);
}

} // namespace
} // namespace quadrel
