// SPDX-License-Identifier: BSD-3-Clause
#include "core/feature_catalog.h"
#include "dialog_fixture.h"
#include "dialogs/features_setup_model.h"
#include "document/query_rules.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace quadrel {
namespace {

using testing::TempFolder;
using Entry = FeaturesSetupModel::Entry;

// Collects the names in the chosen list, in their shown order.
std::vector<std::string> texts(const FeaturesSetupModel& m) {
    std::vector<std::string> out;
    for (const Entry& e : m.chosen())
        out.push_back(e.text);
    return out;
}

// Gives the position of a name in the available list. A name that is not there yields
// available().size(), which is one past the end.
int availableIndex(const FeaturesSetupModel& m, const std::string& name) {
    const auto& a = m.available();
    return int(std::find(a.begin(), a.end(), name) - a.begin());
}

// Each test gets a fresh folder whose settings store the models share.
class FeaturesSetup : public ::testing::Test {
protected:
    TempFolder dir;
};

TEST_F(FeaturesSetup, StartsWithTheCallersListAndReturnsItUntouched) {
    // 999 has no name: not shown, but returned as given while nothing changes.
    FeaturesSetupModel m({55, 999, 2}, dir.settings());
    // The available list holds every catalogue feature, whatever list the caller passed in.
    EXPECT_EQ(m.available().size(), static_cast<size_t>(featureCount()));
    EXPECT_TRUE(
        std::is_sorted(m.available().begin(), m.available().end(), [](const std::string& a, const std::string& b) {
            std::string x = a, y = b;
            std::transform(x.begin(), x.end(), x.begin(), ::tolower);
            std::transform(y.begin(), y.end(), y.begin(), ::tolower);
            return x < y;
        }));
    // The shown entries drop 999 but keep the caller's order for the rest.
    EXPECT_EQ(m.chosen(), (std::vector<Entry>{{"Elongation(EC)", 55}, {"Area", 2}}));
    // While nothing has changed, the identifiers come back exactly as the constructor received
    // them, 999 included.
    EXPECT_EQ(m.chosenIdentifiers(), (std::vector<int32_t>{55, 999, 2}));
    // Any button rebuilds the result from the names shown, even one that moves nothing.
    m.moveUp();
    EXPECT_EQ(m.chosenIdentifiers(), (std::vector<int32_t>{55, 2}));
}

TEST_F(FeaturesSetup, AddingSkipsNamesAlreadyChosen) {
    FeaturesSetupModel m({2}, dir.settings());
    // The selection lists valid rows in reverse order and mixes in 500 and -1. Those two add
    // nothing, and the valid rows are added in available-list order rather than in selection
    // order.
    m.setAvailableSelection(
        {availableIndex(m, "Perimeter"), availableIndex(m, "Area"), 500, -1, availableIndex(m, "Label")});
    m.addSelected();
    // In list order: Area is there already, Label precedes Perimeter.
    EXPECT_EQ(texts(m), (std::vector<std::string>{"Area", "Label", "Perimeter"}));
    // The identifiers follow the shown names: Area is 2, Label is 1 and Perimeter is 3.
    EXPECT_EQ(m.chosenIdentifiers(), (std::vector<int32_t>{2, 1, 3}));

    m.addAll();
    // The second addAll finds every name already chosen and adds nothing, so the count stays at
    // featureCount.
    m.addAll();
    ASSERT_EQ(m.chosen().size(), static_cast<size_t>(featureCount()));
    std::vector<int32_t> sorted = m.chosenIdentifiers();
    std::sort(sorted.begin(), sorted.end());
    // Once sorted, the identifiers equal 1 to featureCount, so each feature appears exactly once
    // and the identifiers run without gaps.
    for (int32_t i = 0; i < featureCount(); ++i)
        EXPECT_EQ(sorted[size_t(i)], i + 1);
    // Rows 0 to 2 keep the three names chosen earlier. addAll appends the rest in available order,
    // and that order starts with Anisotropy.
    EXPECT_EQ(m.chosen()[3].text, "Anisotropy"); // the rest follow in list order

    // Rows 0, 2 and 61 are all valid here, so three entries go. Removing Area at row 0 leaves
    // Label first.
    m.setChosenSelection({0, 2, 61});
    m.removeSelected();
    EXPECT_EQ(m.chosen().size(), static_cast<size_t>(featureCount() - 3));
    EXPECT_EQ(m.chosen()[0].text, "Label");
    // Removing rows also clears the chosen selection.
    EXPECT_TRUE(m.chosenSelection().empty());
    m.removeAll();
    EXPECT_TRUE(m.chosen().empty());
    EXPECT_TRUE(m.chosenIdentifiers().empty());
}

TEST_F(FeaturesSetup, UpAndDownMoveTheSelectionOnePlace) {
    // Area, Perimeter, Density, XCenter, YCenter
    const std::vector<int32_t> ids = {2, 3, 4, 8, 9};
    // Each case gives the direction, the selected rows, the identifiers after the move and the
    // selection after it.
    struct Case {
        bool up;
        std::vector<int> selection;
        std::vector<int32_t> order;
        std::vector<int> after;
    };
    // Adjacent selected rows move as a block: with {1, 2} moving up, Perimeter and Density both
    // pass Area. When one selected row is already at the edge it is moving toward, nothing moves,
    // including the other selected rows.
    const Case cases[] = {
        {true, {1, 3}, {3, 2, 8, 4, 9}, {0, 2}},  {true, {1, 2}, {3, 4, 2, 8, 9}, {0, 1}},
        {true, {0, 3}, {2, 3, 4, 8, 9}, {0, 3}}, // the first is at the top: nothing moves
        {false, {0, 2}, {3, 2, 8, 4, 9}, {1, 3}}, {false, {2, 3}, {2, 3, 9, 4, 8}, {3, 4}},
        {false, {1, 4}, {2, 3, 4, 8, 9}, {1, 4}}, // the last is at the bottom: nothing moves
        {true, {}, {2, 3, 4, 8, 9}, {}},
    };
    for (const Case& c : cases) {
        FeaturesSetupModel m(ids, dir.settings());
        m.setChosenSelection(c.selection);
        if (c.up)
            m.moveUp();
        else
            m.moveDown();
        EXPECT_EQ(m.chosenIdentifiers(), c.order);
        EXPECT_EQ(m.chosenSelection(), c.after);
        // After every move each name still matches its identifier, so names and identifiers always
        // move together.
        for (const Entry& e : m.chosen())
            EXPECT_EQ(featureFromName(e.text).id(), e.id);
    }
}

TEST_F(FeaturesSetup, SavedListsReloadInTheirOrder) {
    FeaturesSetupModel m({}, dir.settings());
    m.setAvailableSelection({availableIndex(m, "Elongation(EC)")});
    m.addSelected();
    m.setAvailableSelection({availableIndex(m, "Area")});
    m.addSelected();
    ASSERT_TRUE(m.saveAs(dir / "list")); // the extension is added
    const std::vector<uint8_t> expected = {':', 1,   1,   0,   0,   '[', 14,  0,   0,   0,   'T', 'S', 'e', 't',
                                           'O', 'f', 'F', 'e', 'a', 't', 'u', 'r', 'e', 's', 1,   0,   0,   0,
                                           2,   0,   0,   0,   55,  0,   0,   0,   2,   0,   0,   0,   ']'};
    // The file is compared byte for byte, so any change to the stream layout fails this test.
    EXPECT_EQ(TempFolder::read(dir / "list.fts"), expected);

    // This model starts with a different list and a selection, so the test can show that a load
    // replaces the list and clears the selection.
    FeaturesSetupModel other({4}, dir.settings());
    other.setChosenSelection({0});
    ASSERT_TRUE(other.load(dir / "list.fts").ok());
    EXPECT_EQ(texts(other), (std::vector<std::string>{"Elongation(EC)", "Area"}));
    EXPECT_EQ(other.chosenIdentifiers(), (std::vector<int32_t>{55, 2}));
    EXPECT_TRUE(other.chosenSelection().empty());
}

TEST_F(FeaturesSetup, UnknownIdentifiersShowAsUnknowAndAreWrittenBack) {
    // The written list carries three identifiers, and the middle one has no name in the catalogue.
    TempFolder::write(dir / "odd.fts", {':', 1,   1,   0,   0,   '[', 14,   0,   0,   0, 'T', 'S', 'e', 't', 'O',
                                        'f', 'F', 'e', 'a', 't', 'u', 'r',  'e', 's', 1, 0,   0,   0,   3,   0,
                                        0,   0,   17,  0,   0,   0,   0xE7, 3,   0,   0, 3,   0,   0,   0,   ']'});
    FeaturesSetupModel m({}, dir.settings());
    ASSERT_TRUE(m.load(dir / "odd.fts").ok());
    EXPECT_EQ(m.chosen(), (std::vector<Entry>{{"FeretMax", 17}, {"Unknow", 999}, {"Perimeter", 3}}));
    // Once a file has been loaded, the identifier without a name is shown but not returned. The
    // untouched constructor list, by contrast, is returned whole.
    EXPECT_EQ(m.chosenIdentifiers(), (std::vector<int32_t>{17, 3}));
    ASSERT_TRUE(m.saveAs(dir / "again.fts"));
    // Saving still writes the unnamed identifier back, so the new file equals the loaded one byte
    // for byte.
    EXPECT_EQ(TempFolder::read(dir / "again.fts"), TempFolder::read(dir / "odd.fts"));
}

TEST_F(FeaturesSetup, FilesOfAnotherKindLeaveTheListAsItWas) {
    TQueryQueue rule;
    rule.append(TQueryCommand::comparison(FeatureId::Area, QueryOperation::Greater, "5"));
    ASSERT_TRUE(rule.save(dir / "rule.slt"));
    // This file stops partway through the class name, and empty.fts has no bytes at all.
    TempFolder::write(dir / "short.fts", {':', 1, 1, 0, 0, '[', 14, 0, 0, 0, 'T', 'S', 'e', 't'});
    TempFolder::write(dir / "empty.fts", {});

    // 999 makes the check meaningful: if a failed load rebuilt the result, 999 would disappear
    // from the identifiers.
    FeaturesSetupModel m({2, 999}, dir.settings());
    for (const char* name : {"rule.slt", "short.fts", "empty.fts", "missing.fts"}) {
        EXPECT_FALSE(m.load(dir / name).ok()) << name;
        EXPECT_EQ(m.chosen(), (std::vector<Entry>{{"Area", 2}})) << name;
        EXPECT_EQ(m.chosenIdentifiers(), (std::vector<int32_t>{2, 999})) << name;
    }
    // Every one of these failed loads, the missing file included, leaves dir as the remembered
    // folder.
    EXPECT_EQ(m.fileFolder(), dir.path().string());
}

} // namespace
} // namespace quadrel
