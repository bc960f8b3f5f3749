// SPDX-License-Identifier: BSD-3-Clause
#include "core/feature_catalog.h"
#include "dialog_fixture.h"
#include "dialogs/class_setup_model.h"
#include "dialogs/features_setup_model.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace quadrel {
namespace {

using testing::TempFolder;

// Each test gets a fresh temporary folder. The model is built from that folder's settings store.
// Members are set up in the order they are declared, so dir must stay above model or the model
// would receive a store that does not exist yet.
class ClassSetup : public ::testing::Test {
protected:
    TempFolder dir;
    ClassSetupModel model{dir.settings()};

    // Picks a feature and an operator by their shown text, then types the value. An ASSERT inside
    // a void helper returns only from the helper, so a name that is not found fails the test but
    // the caller keeps running.
    void choose(const std::string& feature, const std::string& op, const std::string& value) {
        const auto& fs = model.featureChoices();
        const auto f = std::find_if(fs.begin(), fs.end(), [&](const auto& c) { return c.text == feature; });
        ASSERT_NE(f, fs.end());
        // The index is the name's position in featureChoices, which is sorted by name, so the
        // helper looks it up rather than using a fixed number.
        ASSERT_TRUE(model.setFeatureIndex(int(f - fs.begin())));
        const auto& os = model.operatorChoices();
        const auto o = std::find_if(os.begin(), os.end(), [&](const auto& c) { return c.text == op; });
        ASSERT_NE(o, os.end());
        ASSERT_TRUE(model.setOperatorIndex(int(o - os.begin())));
        model.setValueText(value);
    }
};

TEST_F(ClassSetup, BoxesStartWithTheirFixedChoices) {
    std::vector<std::pair<std::string, int32_t>> ops;
    for (const auto& c : model.operatorChoices())
        ops.emplace_back(c.text, c.data);
    // The operators keep a fixed display order, but their data codes do not follow it. For example
    // "<" is shown second but carries 4, and ">" carries 2, so a rule stores the code and not the
    // index.
    EXPECT_EQ(ops, (std::vector<std::pair<std::string, int32_t>>{
                       {"=", 0}, {"<", 4}, {"<=", 5}, {">", 2}, {">=", 3}, {"<>", 1}}));
    EXPECT_EQ(model.operatorIndex(), 0);

    // Every feature, sorted by name with letter case ignored, carrying its identifier.
    const auto& features = model.featureChoices();
    ASSERT_EQ(features.size(), static_cast<size_t>(featureCount()));
    EXPECT_EQ(model.featureIndex(), 0);
    EXPECT_EQ(features.front().text, "Anisotropy");
    for (size_t i = 0; i < features.size(); ++i) {
        // A choice's data equals the identifier the catalogue gives for its text, so the data can
        // be used directly as the feature identifier.
        EXPECT_EQ(featureFromName(features[i].text).id(), features[i].data);
        if (i > 0) {
            std::string a = features[i - 1].text, b = features[i].text;
            // Lower-casing both names gives the order that ignores letter case. EXPECT_LT rather
            // than LE also shows that no two names are equal once case is ignored.
            std::transform(a.begin(), a.end(), a.begin(), ::tolower);
            std::transform(b.begin(), b.end(), b.begin(), ::tolower);
            EXPECT_LT(a, b);
        }
    }
    // featureCount() is one past the last valid feature index and -1 is before the first. Both are
    // refused, and the operator index stays at 0.
    EXPECT_FALSE(model.setFeatureIndex(featureCount()));
    EXPECT_FALSE(model.setOperatorIndex(-1));
    EXPECT_EQ(model.operatorIndex(), 0);
}

TEST_F(ClassSetup, ButtonsEditTheRuleAndItsLines) {
    // "AND" first is accepted: its evaluation copes with the missing operands.
    model.addAnd();
    choose("Area", ">", "100");
    // The value text is kept exactly as typed in the line's text, so " 2.50 mm" leaves two spaces
    // after "<=". The stored value is still read as 2.5.
    model.add();
    choose("FeretMax", "<=", " 2.50 mm");
    model.add();
    model.addOr();
    EXPECT_EQ(model.ruleLines(), (std::vector<std::string>{"AND", "Area > 100", "FeretMax <=  2.50 mm", "OR"}));
    // The Area comparison stores feature 2 with operator code 2, the code that ">" carries among
    // the operator choices.
    EXPECT_EQ(model.rule().at(1), TQueryCommand(TFeature(2), 2, 100.0, "Area > 100"));
    EXPECT_EQ(model.rule().at(2), TQueryCommand(TFeature(17), 5, 2.5, "FeretMax <=  2.50 mm"));
    EXPECT_EQ(model.rule().at(3), TQueryCommand(TFeature(0), 7, 0.0, "OR"));

    // Without a selected line "Delete" does nothing.
    model.deleteSelected();
    // Index 4 is one past the last of the four lines, so it clears the selection to -1. The delete
    // that follows changes nothing.
    model.setSelectedLine(4);
    EXPECT_EQ(model.selectedLine(), -1);
    model.deleteSelected();
    EXPECT_EQ(model.rule().size(), 4u);

    model.setSelectedLine(1);
    model.deleteSelected();
    EXPECT_EQ(model.ruleLines(), (std::vector<std::string>{"AND", "FeretMax <=  2.50 mm", "OR"}));
    EXPECT_EQ(model.rule().at(1).feature, TFeature(17));
    EXPECT_EQ(model.selectedLine(), -1);
}

TEST_F(ClassSetup, LoadReplacesTheRuleOnlyFromARuleFile) {
    choose("Area", ">", "5");
    model.add();
    ASSERT_TRUE(model.saveAs(dir / "rules")); // the extension is added
    // The saved file exists under the name with ".slt" added.
    ASSERT_TRUE(std::filesystem::exists(dir / "rules.slt"));

    ClassSetupModel other(dir.settings());
    other.addOr();
    // A line is selected before loading, so the test can show that a successful load clears the
    // selection.
    other.setSelectedLine(0);
    ASSERT_TRUE(other.load(dir / "rules.slt").ok());
    EXPECT_EQ(other.ruleLines(), (std::vector<std::string>{"Area > 5"}));
    EXPECT_EQ(other.selectedLine(), -1);

    // A features list file is another kind of file. Loading it fails, as does loading a file that
    // does not exist, and both leave the previously loaded rule in place.
    FeaturesSetupModel features({2, 55}, dir.settings());
    ASSERT_TRUE(features.saveAs(dir / "list.fts"));
    for (const char* name : {"list.fts", "missing.slt"}) {
        EXPECT_FALSE(other.load(dir / name).ok()) << name;
        EXPECT_EQ(other.ruleLines(), (std::vector<std::string>{"Area > 5"})) << name;
    }
}

// One remembered folder serves every file chooser, whether or not the file could be used.
TEST_F(ClassSetup, ChoosersShareTheRememberedFolder) {
    const std::filesystem::path sub = dir / "rules";
    std::filesystem::create_directory(sub);
    // Saving into a subfolder records that folder once in the shared settings. A features model
    // and the "InitialDir" entry of the "Path" profile both read it back.
    ASSERT_TRUE(model.saveAs(sub / "a.slt"));
    EXPECT_EQ(model.fileFolder(), sub.string());
    EXPECT_EQ(FeaturesSetupModel({}, dir.settings()).fileFolder(), sub.string());
    EXPECT_EQ(CProfile("Path", dir.settings()).getString("InitialDir", ""), sub.string());

    // This load fails, yet the remembered folder still becomes the parent of the path that was
    // asked for.
    model.load(dir / "missing.slt");
    EXPECT_EQ(model.fileFolder(), dir.path().string());

    // A folder that has gone falls back to the documents folder.
    const std::filesystem::path gone = dir / "gone";
    std::filesystem::create_directory(gone);
    // The folder exists at load time and is removed before fileFolder is read. The check therefore
    // covers the fallback chosen when the folder is read.
    model.load(gone / "x.slt");
    std::filesystem::remove(gone);
    EXPECT_NE(model.fileFolder(), gone.string());
    EXPECT_FALSE(model.fileFolder().empty());
}

} // namespace
} // namespace quadrel
