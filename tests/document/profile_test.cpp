// SPDX-License-Identifier: BSD-3-Clause
#include "doc_fixture.h"

#include <fstream>

namespace quadrel {
namespace {

// With no settings file yet, reading and then writing the properties stores the defaults. Numbers
// come back as text, with doubles written to six decimals.
TEST(Settings, FirstStartWritesTheDefaults) {
    test::SettingsSandbox sandbox;
    {
        CQuadrelDoc doc;
        doc.ReadProperties();
        doc.WriteProperties();
    }
    CProfile p("Properties");
    EXPECT_EQ(p.getString("UnitType", "?"), "0");
    EXPECT_EQ(p.getString("ObjectType", "?"), "0");
    EXPECT_EQ(p.getString("ThrowBorderObject", "?"), "0");
    EXPECT_EQ(p.getString("BorderSize", "?"), "1");
    EXPECT_EQ(p.getString("ObjectSize", "?"), "9.000000");
    EXPECT_EQ(p.getString("Magnification", "?"), "1.000000");
    EXPECT_EQ(p.getString("GaussianSize", "?"), "7");
}

// Setting the same path again reloads from the file. A value holding '=' and a newline must come
// back unchanged, and a missing key returns the caller's default.
TEST(Settings, ValuesSurviveAReloadAndOddTextReadsSafely) {
    test::SettingsSandbox sandbox;
    CProfile p("Path");
    p.writeString("InitialDir", "/data/with = sign\nand a newline");
    p.writeDouble("x", 2.5);
    SettingsStore::setDefaultPath(SettingsStore::defaultPath()); // reload from the file
    EXPECT_EQ(p.getString("InitialDir", ""), "/data/with = sign\nand a newline");
    EXPECT_DOUBLE_EQ(p.getDouble("x", 0), 2.5);
    EXPECT_EQ(p.getInt("missing", 42), 42);

    // Reading the properties repairs bad values: text that is not a number becomes 0, and a
    // Gaussian size of 99 is limited to 19.
    CProfile props("Properties");
    props.writeString("ObjectSize", "abc");
    props.writeString("GaussianSize", "99");
    CQuadrelDoc doc;
    doc.ReadProperties();
    EXPECT_EQ(doc.settings().cleaning.minimumSize, 0.0); // not a number reads as 0
    EXPECT_EQ(doc.settings().gaussianSize, 19); // brought back into its range

    // The polarity and the rule of the automatic level come back; numbers this program does not know do not.
    props.writeInt("ObjectType", 2);
    props.writeInt("ThresholdMethod", 4);
    doc.ReadProperties();
    EXPECT_EQ(doc.settings().objectType, 2);
    EXPECT_EQ(doc.settings().thresholdMethod, 4);
    // A polarity of 7 and a threshold method of 70 are not accepted, so both read back as 0.
    props.writeInt("ObjectType", 7);
    props.writeInt("ThresholdMethod", 70);
    doc.ReadProperties();
    EXPECT_EQ(doc.settings().objectType, 0);
    EXPECT_EQ(doc.settings().thresholdMethod, 0);
}

// The settings file would have to sit under a regular file, so it cannot be written. set reports
// false and records an error, yet get still returns the value from memory.
TEST(Settings, UnwritableFileIsReportedNotFatal) {
    test::SettingsSandbox sandbox;
    const std::string blocked = (sandbox.dir() / "file-not-dir").string();
    std::ofstream(blocked) << "x";
    SettingsStore store(blocked + "/Quadrel.conf");
    EXPECT_FALSE(store.set("A", "b", "c"));
    EXPECT_FALSE(store.lastError().empty());
    EXPECT_EQ(store.get("A", "b").value_or(""), "c");
}

} // namespace
} // namespace quadrel
