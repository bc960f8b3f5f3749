// SPDX-License-Identifier: BSD-3-Clause
// The user's classes across a new label image (carried over by pixel overlap) and across saving and
// reopening (the classes item of the document file).
#include "doc_fixture.h"

#include "persistence/class_item.h"
#include "document/ddm_layout.h"
#include "persistence/storage_document.h"
#include "platform/codec_png.h"
#include "resources/sample_image.h"

#include <map>
#include <set>

namespace quadrel {
namespace {

struct NotingUi : UiServices {
    std::vector<std::string> notes;
    void showStatus(const std::string& text) override { notes.push_back(text); }
};

BitmapPtr sample() {
    std::string error;
    return decodePng(sampleImagePng(), error);
}

// The pixels of a cell, as positions in the label image.
std::set<std::pair<int, int>> pixelsOf(const Bitmap& labels, uint32_t label) {
    std::set<std::pair<int, int>> out;
    for (int y = 0; y < labels.height(); ++y)
        for (int x = 0; x < labels.width(); ++x)
            if (labels.row32(y)[x] == label) out.emplace(x, y);
    return out;
}

struct ClassesTest : ::testing::Test {
    test::SettingsSandbox sandbox;
    NotingUi ui;
    CQuadrelDoc doc{&ui};
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(doc.OpenPicture(sample(), "sample", error)) << error;
    }
};

TEST_F(ClassesTest, FillHolesRenumbersCellsAndTheClassesFollowTheirPixels) {
    BitmapPtr before = doc.GetImage(kSlotLabels);
    // One class per cell, so every cell's fate is checked.
    std::vector<std::pair<std::string, std::set<std::pair<int, int>>>> cells;
    int n = 0;
    for (const TCellBaseFeature& r : *doc.GetCells()) {
        TCellIdList c("cell " + std::to_string(n++));
        c.add(r.label);
        doc.AddClass(c);
        cells.emplace_back(c.name(), pixelsOf(*before, r.label));
    }
    ASSERT_GT(cells.size(), 10u);
    doc.OnFillHoles();
    BitmapPtr after = doc.GetImage(kSlotLabels);
    ASSERT_NE(after, before);

    size_t renumbered = 0;
    for (const auto& [name, pixels] : cells) {
        auto c = doc.FindClass(name);
        ASSERT_TRUE(c);
        ASSERT_EQ(c->size(), 1u) << name;
        const uint32_t label = c->ids()[0].label;
        // The class names the cell that now covers the same pixels (filling only adds pixels).
        for (const auto& [x, y] : pixels) ASSERT_EQ(after->row32(y)[x], label) << name;
        const auto& [x0, y0] = *pixels.begin();
        if (before->row32(y0)[x0] != label) ++renumbered;
    }
    // Filling holes numbers the cells anew: without carrying the classes over they would name other cells.
    EXPECT_GT(renumbered, 0u);
    EXPECT_FALSE(ui.notes.empty());
}

TEST_F(ClassesTest, ACellWithoutSuccessorLeavesTheClassAndAnEmptiedClassIsReported) {
    const auto all = doc.FindClass(kAllCells)->ids();
    TCellIdList some("some");
    for (size_t i = 0; i < 3; ++i) some.add(all[i]);
    doc.AddClass(some);
    // A threshold that keeps no cell: every class of the user's is emptied, and the user is told.
    ASSERT_TRUE(doc.ManualThreshold(0, 0) || doc.GetCells()->empty());
    ui.notes.clear();
    doc.OnAutomaticThreshold();
    ASSERT_FALSE(doc.GetCells()->empty());
    // From no cells back to cells: nothing to carry, the class stays empty.
    EXPECT_TRUE(doc.FindClass("some")->empty());

    // From cells to none.
    TCellIdList again("again");
    again.add(doc.FindClass(kAllCells)->ids()[0]);
    doc.AddClass(again);
    ui.notes.clear();
    doc.ManualThreshold(0, 0);
    EXPECT_TRUE(doc.FindClass("again")->empty());
    ASSERT_FALSE(ui.notes.empty());
    EXPECT_NE(ui.notes.back().find("again"), std::string::npos);
    EXPECT_NE(ui.notes.back().find("empty"), std::string::npos);
}

TEST_F(ClassesTest, MeasuringTheSameLabelsAgainKeepsTheIdentifiers) {
    // Remove Small Object measures the same label image again: the identifiers stay as the user made them.
    TCellIdList c("mine");
    for (const TCellBaseFeature& r : *doc.GetCells()) c.add(r.label);
    doc.AddClass(c);
    {
        AnalysisSettings settings = doc.settings();
        settings.cleaning.minimumSize = 1e9;
        doc.setSettings(settings);
    }
    doc.OnRemoveSmallObject();
    EXPECT_EQ(doc.FindClass("mine")->size(), c.size());
    EXPECT_TRUE(ui.notes.empty());
}

TEST_F(ClassesTest, SavedDocumentsKeepTheUsersClassesAndTheActiveOnes) {
    const auto all = doc.FindClass(kAllCells)->ids();
    TCellIdList a("coins"), b("small \"ones\"");
    a.setColour(0x123456);
    for (size_t i = 0; i < 4; ++i) a.add(all[i]);
    for (size_t i = 3; i < 6; ++i) b.add(all[i]);
    doc.AddClass(a);
    doc.AddClass(b);
    doc.SetActiveClasses({"coins", "small \"ones\""});
    const std::string path = (sandbox.dir() / "kept.ddm").string();
    std::string error;
    ASSERT_TRUE(doc.OnSaveDocument(path, error)) << error;

    CQuadrelDoc back;
    ASSERT_TRUE(back.OnOpenDocument(path, error)) << error;
    for (const TCellIdList* want : {&a, &b}) {
        auto got = back.FindClass(want->name());
        ASSERT_TRUE(got) << want->name();
        std::vector<uint32_t> x, y;
        for (const TCellId& id : got->ids()) x.push_back(id.label);
        for (const TCellId& id : want->ids()) y.push_back(id.label);
        EXPECT_EQ(x, y);
        EXPECT_EQ(got->colour(), want->colour());
    }
    EXPECT_EQ(*back.GetActiveClasses(), (std::vector<std::string>{"coins", "small \"ones\""}));
    EXPECT_EQ(back.WorkingCells().size(), 6u);
    // The program's own classes come from the measurement, not from the item.
    EXPECT_EQ(back.FindClass(kAllCells)->size(), all.size());

    // Saving to its own path replaces the item: a deleted class stays deleted.
    back.DeleteClass("coins");
    back.SetActiveClasses({kAllCells});
    ASSERT_TRUE(back.OnSaveDocument(path, error)) << error;
    CQuadrelDoc third;
    ASSERT_TRUE(third.OnOpenDocument(path, error)) << error;
    EXPECT_FALSE(third.FindClass("coins"));
    EXPECT_TRUE(third.FindClass("small \"ones\""));
    EXPECT_EQ(*third.GetActiveClasses(), std::vector<std::string>{kAllCells});
}

TEST_F(ClassesTest, DocumentsWithoutTheItemOrWithADamagedOneOpenAsBefore) {
    const std::string path = (sandbox.dir() / "old.ddm").string();
    std::string error;
    // A document as earlier versions wrote it: no classes item.
    DdmSave save;
    BitmapPtr image = doc.GetImage(kSlotSource), labels = doc.GetImage(kSlotLabels);
    save.image = image.get();
    save.labels = labels.get();
    ASSERT_TRUE(writeDdm(path, save, CQuadrelDoc::temporaryFolder(), error)) << error;
    CQuadrelDoc old;
    ASSERT_TRUE(old.OnOpenDocument(path, error)) << error;
    for (const auto& [name, list] : *old.GetClasses()) EXPECT_TRUE(isBuiltInClass(name)) << name;
    EXPECT_TRUE(old.GetActiveClasses()->empty());

    // A damaged item: the document still opens, with its own classes only, and the user is told.
    const std::vector<uint8_t> junk = {':', 1, 1, 0, 0, '[', 0xFF, 0xFF, 0xFF, 0x7F};
    save.classes = &junk;
    ASSERT_TRUE(writeDdm(path, save, CQuadrelDoc::temporaryFolder(), error)) << error;
    NotingUi notes;
    CQuadrelDoc damaged(&notes);
    ASSERT_TRUE(damaged.OnOpenDocument(path, error)) << error;
    for (const auto& [name, list] : *damaged.GetClasses()) EXPECT_TRUE(isBuiltInClass(name)) << name;
    ASSERT_EQ(notes.notes.size(), 1u);
    EXPECT_NE(notes.notes[0].find("not restored"), std::string::npos);
}

TEST(ClassItem, RoundTripAndTruncation) {
    TSetOfCellIdList classes;
    TCellIdList a("a");
    a.add(0xFF000003u);
    a.add(0xFF000001u);
    classes.push_back(a);
    classes.push_back(TCellIdList("empty"));
    const std::vector<uint8_t> bytes = writeClassItem(classes, {"a", "empty"});
    TSetOfCellIdList back;
    std::vector<std::string> active;
    std::string error;
    ASSERT_TRUE(readClassItem(bytes, back, active, error)) << error;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name(), "a");
    EXPECT_EQ(back[0].ids()[1].label, 0xFF000001u);
    EXPECT_EQ(active, (std::vector<std::string>{"a", "empty"}));
    // Every truncation fails cleanly and leaves nothing behind.
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(readClassItem(cut, back, active, error)) << n;
        EXPECT_TRUE(back.empty());
        EXPECT_TRUE(active.empty());
    }
}

} // namespace
} // namespace quadrel
