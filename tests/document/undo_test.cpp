// SPDX-License-Identifier: BSD-3-Clause
// The undo history: steps are the members a command replaced, put back exactly, bounded by a budget.
#include "doc_fixture.h"
#include "document/undo_stack.h"
#include "tools/synthetic.h"

#include <cstring>

namespace quadrel {
namespace {

BitmapPtr syntheticPicture(int size, uint32_t seed = 7) {
    synth::Options o;
    o.width = o.height = size;
    o.seed = seed;
    const std::vector<uint32_t> px = synth::makeCells(o);
    BitmapPtr b = Bitmap::create(size, size, PixelFormat::Argb32);
    for (int y = 0; y < size; ++y)
        std::memcpy(b->row32(y), px.data() + static_cast<size_t>(y) * size, size * 4u);
    return b;
}

std::vector<uint8_t> bytesOf(const Bitmap& b) {
    std::vector<uint8_t> out;
    const int bytesPerPixel = b.pixelFormat() == PixelFormat::Indexed8 ? 1 : 4;
    for (int y = 0; y < b.height(); ++y)
        out.insert(out.end(), b.row(y), b.row(y) + b.width() * bytesPerPixel);
    return out;
}

std::vector<uint32_t> labelsOf(const CQuadrelDoc& doc, const std::string& name) {
    std::vector<uint32_t> out;
    if (auto c = doc.FindClass(name))
        for (const TCellId& id : c->ids())
            out.push_back(id.label);
    return out;
}

std::vector<double> valuesOf(const CQuadrelDoc& doc) {
    std::vector<double> out;
    for (const auto& [feature, values] : *doc.GetFeatureValues())
        if (values) out.insert(out.end(), values->begin(), values->end());
    return out;
}

struct UndoTest : ::testing::Test {
    test::SettingsSandbox sandbox;
    CQuadrelDoc doc;
    UndoStack undo;
    UndoTest() {
        std::string error;
        EXPECT_TRUE(doc.OpenPicture(syntheticPicture(160), "synthetic.png", error));
        undo.reset(doc);
    }
};

TEST_F(UndoTest, GaussianFilterIsUndoneByteForByteAndRedoneAsTheFilterMakesIt) {
    const std::vector<uint8_t> raw = bytesOf(*doc.GetImage(kSlotSource));
    doc.OnGaussianFilter();
    ASSERT_TRUE(undo.record(doc, "Gaussian Filter"));
    const std::vector<uint8_t> filtered = bytesOf(*doc.GetImage(kSlotSource));
    ASSERT_NE(raw, filtered);
    EXPECT_EQ(undo.undoName(), "Gaussian Filter");

    ASSERT_TRUE(undo.undo(doc));
    EXPECT_EQ(bytesOf(*doc.GetImage(kSlotSource)), raw);
    // The grey channel is derived from the restored picture, not kept from the filtered one.
    CQuadrelDoc fresh;
    std::string error;
    ASSERT_TRUE(fresh.OpenPicture(syntheticPicture(160), "again.png", error));
    EXPECT_EQ(bytesOf(*doc.GetImage(kSlotGrey)), bytesOf(*fresh.GetImage(kSlotGrey)));
    EXPECT_FALSE(undo.canUndo());
    EXPECT_EQ(undo.redoName(), "Gaussian Filter");

    ASSERT_TRUE(undo.redo(doc));
    EXPECT_EQ(bytesOf(*doc.GetImage(kSlotSource)), filtered);
    fresh.OnGaussianFilter();
    EXPECT_EQ(bytesOf(*fresh.GetImage(kSlotSource)), filtered);
}

TEST_F(UndoTest, BackgroundSubtractionAndTheLocalThresholdAreStepsThatUndo) {
    const std::vector<uint8_t> raw = bytesOf(*doc.GetImage(kSlotSource));
    const std::vector<uint8_t> labels = bytesOf(*doc.GetImage(kSlotLabels));
    AnalysisSettings s = doc.settings();
    s.backgroundRadius = 12;
    s.localThreshold = 2;
    s.localWindow = 30; // even: the next odd window, 31
    doc.setSettings(s);
    undo.reset(doc);

    doc.OnSubtractBackground();
    ASSERT_TRUE(undo.record(doc, "Subtract Background"));
    const std::vector<uint8_t> corrected = bytesOf(*doc.GetImage(kSlotSource));
    EXPECT_NE(corrected, raw);
    ASSERT_TRUE(doc.OnLocalThreshold());
    ASSERT_TRUE(undo.record(doc, "Local Threshold"));
    EXPECT_NE(bytesOf(*doc.GetImage(kSlotLabels)), labels);
    EXPECT_GT(doc.WorkingCells().size(), 0u);

    ASSERT_TRUE(undo.undo(doc));
    ASSERT_TRUE(undo.undo(doc));
    EXPECT_EQ(bytesOf(*doc.GetImage(kSlotSource)), raw);
    EXPECT_EQ(bytesOf(*doc.GetImage(kSlotLabels)), labels);
    ASSERT_TRUE(undo.redo(doc));
    EXPECT_EQ(bytesOf(*doc.GetImage(kSlotSource)), corrected);

    // A length needs a calibration: said, and nothing changes.
    s.backgroundRadius = 0.01;
    s.backgroundInMillimetres = true;
    doc.setSettings(s);
    doc.OnSubtractBackground();
    EXPECT_EQ(bytesOf(*doc.GetImage(kSlotSource)), corrected);
}

TEST_F(UndoTest, LabelsClassesRegionAndSettingsComeBackAsTheyWere) {
    const auto labels0 = doc.GetImage(kSlotLabels);
    const size_t cells0 = doc.GetCells()->size();
    const std::vector<double> values0 = valuesOf(doc);

    doc.OnFillHoles();
    ASSERT_TRUE(undo.record(doc, "Fill Hole Object"));
    TCellIdList mine("mine");
    mine.add(doc.FindClass(kAllCells)->ids().front());
    doc.AddClass(mine);
    ASSERT_TRUE(undo.record(doc, "New Class"));
    ASSERT_TRUE(doc.RenameClass("mine", "yours"));
    ASSERT_TRUE(undo.record(doc, "Rename"));
    {
        AnalysisSettings settings = doc.settings();
        settings.cleaning.minimumSize = 50;
        doc.setSettings(settings);
    }
    doc.OnRemoveSmallObject();
    ASSERT_TRUE(undo.record(doc, "Remove Small Object"));
    const size_t fewer = doc.GetCells()->size();
    ASSERT_LT(fewer, cells0 + 50);

    EXPECT_EQ(undo.undoCount(), 4u);
    ASSERT_TRUE(undo.undo(doc)); // the small objects come back, with the old minimum size
    EXPECT_EQ(doc.settings().cleaning.minimumSize, 9.0);
    ASSERT_TRUE(undo.undo(doc)); // the old name
    EXPECT_TRUE(doc.ClassExists("mine"));
    EXPECT_FALSE(doc.ClassExists("yours"));
    ASSERT_TRUE(undo.undo(doc));
    EXPECT_FALSE(doc.ClassExists("mine"));
    ASSERT_TRUE(undo.undo(doc)); // the holes
    EXPECT_EQ(doc.GetImage(kSlotLabels), labels0);
    EXPECT_EQ(doc.GetCells()->size(), cells0);
    EXPECT_EQ(valuesOf(doc), values0);
    EXPECT_FALSE(undo.undo(doc));

    // Redo walks forward again; a new command drops what is left to redo.
    ASSERT_TRUE(undo.redo(doc));
    ASSERT_TRUE(undo.redo(doc));
    EXPECT_EQ(labelsOf(doc, "mine").size(), 1u);
    doc.OnAutomaticThreshold();
    ASSERT_TRUE(undo.record(doc, "Automatic Threshold"));
    EXPECT_FALSE(undo.canRedo());
}

TEST_F(UndoTest, NothingChangedIsNoStepAndUnmarkedChangesAreUndoneFirst) {
    EXPECT_FALSE(undo.record(doc, "Fit to window"));
    doc.OnFitToWindow();
    EXPECT_FALSE(undo.record(doc, "Fit to window"));
    // A change nobody recorded (an automation call) is undone on its own before the step before it.
    doc.OnGaussianFilter();
    ASSERT_TRUE(undo.record(doc, "Gaussian Filter"));
    const BitmapPtr filtered = doc.GetImage(kSlotSource);
    std::string error;
    auto roi = std::make_shared<CRegionObject>();
    roi->region = Region(Rect{10, 10, 50, 50});
    doc.SetROIRegion(roi);
    ASSERT_TRUE(undo.undo(doc));
    EXPECT_EQ(doc.GetImage(kSlotSource), filtered);
    EXPECT_NE(doc.GetROIRegion(), roi);
    ASSERT_TRUE(undo.undo(doc));
    EXPECT_NE(doc.GetImage(kSlotSource), filtered);
}

TEST_F(UndoTest, TheBudgetDropsTheOldestSteps) {
    const size_t picture = static_cast<size_t>(doc.GetImage(kSlotSource)->stride()) * 160;
    for (int i = 0; i < 5; ++i) {
        doc.OnGaussianFilter();
        ASSERT_TRUE(undo.record(doc, "Gaussian Filter " + std::to_string(i)));
    }
    EXPECT_EQ(undo.undoCount(), 5u);
    EXPECT_GE(undo.bytesHeld(), 5 * picture);
    // Room for two earlier pictures (and what else the steps hold): the three oldest steps go.
    undo.setBudget(2 * picture + picture / 2);
    EXPECT_EQ(undo.undoCount(), 2u);
    EXPECT_LE(undo.bytesHeld(), undo.budget());
    EXPECT_EQ(undo.undoName(), "Gaussian Filter 4");
    ASSERT_TRUE(undo.undo(doc));
    ASSERT_TRUE(undo.undo(doc));
    EXPECT_FALSE(undo.undo(doc));
    // A budget too small for any step keeps none, and says so by having nothing to undo.
    undo.setBudget(1);
    EXPECT_FALSE(undo.canUndo());
    EXPECT_FALSE(undo.canRedo());
}

TEST_F(UndoTest, DeepPictureFilterIsUndoneInItsSamplesAndKeepsTheContrastSetSince) {
    auto plane = NativePlane::create(64, 48, SampleType::UInt16);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            plane->row<uint16_t>(y)[x] = static_cast<uint16_t>(((x / 8 + y / 8) % 2) ? 40000 : 900);
    plane->computeRange();
    DecodedImage image;
    image.plane = plane;
    image.displayRange = defaultDisplayRange(*plane);
    image.picture = displayPicture(*plane, image.displayRange);
    std::string error;
    ASSERT_TRUE(doc.OpenDecoded(image, "deep.tif", error));
    undo.reset(doc);
    doc.OnGaussianFilter();
    ASSERT_TRUE(undo.record(doc, "Gaussian Filter"));
    ASSERT_NE(doc.GetNativePlane(), plane);
    // A new contrast is no step of its own...
    doc.SetDisplayRange(DisplayRange{0, 65535});
    EXPECT_FALSE(undo.record(doc, "Contrast"));
    ASSERT_TRUE(undo.undo(doc));
    EXPECT_EQ(doc.GetNativePlane(), plane);
    // ...and stays what the restored samples are shown with.
    EXPECT_EQ(doc.GetDisplayRange().high, 65535);
    const BitmapPtr shown = doc.GetImage(kSlotSource);
    const BitmapPtr expected = displayPicture(*plane, DisplayRange{0, 65535});
    for (int y = 0; y < 48; ++y)
        EXPECT_EQ(std::memcmp(shown->row(y), expected->row(y), 64), 0) << "row " << y;
}

} // namespace
} // namespace quadrel

namespace quadrel {
namespace {

// A background step works on a document made from a snapshot and hands it back whole; the undo history puts
// the settings back from one. Either way every analysis setting must travel: one left behind is a step that
// silently uses the defaults.
TEST(Snapshots, CarryEveryAnalysisSetting) {
    AnalysisSettings s;
    s.objectType = 1;
    s.cleaning = CleaningSettings{true, 3, 25.5};
    s.gaussianSize = 11;
    s.declump.depth = 0.75;
    s.declump.by = DeclumpBy::Intensity;
    s.roiMagnification = 2.5;
    s.unitType = 2;
    CQuadrelDoc doc;
    const DocSnapshot before = doc.TakeSnapshot();
    doc.setSettings(s);
    const DocSnapshot after = doc.TakeSnapshot();
    CQuadrelDoc copy;
    copy.AdoptSnapshot(after);
    EXPECT_TRUE(copy.settings() == s);
    EXPECT_EQ(changedParts(before, after), unsigned{kPartSettings});
    copy.RestoreParts(before, kPartSettings);
    EXPECT_TRUE(copy.settings() == AnalysisSettings{});

    // A change of the declumping alone is a change of the settings (an undo step of its own).
    AnalysisSettings deeper = s;
    deeper.declump.depth = 3;
    doc.setSettings(deeper);
    EXPECT_EQ(changedParts(after, doc.TakeSnapshot()), unsigned{kPartSettings});
}

} // namespace
} // namespace quadrel
