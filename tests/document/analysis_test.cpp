// SPDX-License-Identifier: BSD-3-Clause
// One analysis from a file and a request: what it makes, and how it says what went wrong without a window
// to show it in.
#include "doc_fixture.h"
#include "document/analysis.h"
#include "document/ddm_layout.h"
#include "persistence/storage_document.h"
#include "platform/codec_tiff.h"

#include <fstream>

namespace quadrel {
namespace {

using test::cellsOfManySizes;
using test::pictureFromArt;

// Each test gets its own folder under the system temporary directory, named after the process id
// so that test processes running side by side do not share files, plus a settings sandbox that
// lasts as long as the test.
class Analysis : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("quadrel-analysis-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_dir);
        CTIFF tiff;
        // cells.tif is written again for every test from the shared fixture picture; a failed
        // write ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(tiff.writeRGBA(path("cells.tif"), *cellsOfManySizes()));
    }
    // Removes the folder and everything written in it, including the .ddm files some tests save
    // there.
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& n) const { return (m_dir / n).string(); }
    test::SettingsSandbox m_settings;
    std::filesystem::path m_dir;
};

TEST_F(Analysis, RequestsAndTheirOutcomes) {
    // change edits a default request; cells is checked only when status is Ok, and message only
    // otherwise.
    struct Case {
        const char* what;
        void (*change)(AnalysisRequest&);
        std::string file;
        AnalysisStatus status;
        size_t cells;           // when Ok
        const char* message;    // the start of the message otherwise
    };
    // Errors in the request itself (threshold range, feature names, the feature-list file) must
    // come back as BadRequest, while a missing file, a missing page or a missing class come back
    // as Failed. Lowering the minimum size to 1 adds 2 cells to the 2 the defaults keep, and a
    // manual threshold of 0 to 100 keeps the same 2.
    const Case cases[] = {
        {"defaults: the two cells of at least 9 pixels", [](AnalysisRequest&) {}, "cells.tif", AnalysisStatus::Ok, 2,
         ""},
        {"a smaller minimum size", [](AnalysisRequest& q) { q.settings.cleaning.minimumSize = 1; }, "cells.tif",
         AnalysisStatus::Ok, 4, ""},
        {"a manual threshold", [](AnalysisRequest& q) { q.threshold = std::make_pair(0.0, 100.0); }, "cells.tif",
         AnalysisStatus::Ok, 2, ""},
        {"a missing file", [](AnalysisRequest&) {}, "missing.tif", AnalysisStatus::Failed, 0, ""},
        {"grey levels beyond 8 bits", [](AnalysisRequest& q) { q.threshold = std::make_pair(300.0, 400.0); },
         "cells.tif", AnalysisStatus::BadRequest, 0, "--threshold needs whole grey levels"},
        {"a class that is not there", [](AnalysisRequest& q) { q.classes = {"Nuclei"}; }, "cells.tif",
         AnalysisStatus::Failed, 0, "there is no class 'Nuclei'"},
        {"a feature that is not there", [](AnalysisRequest& q) { q.features = "Area,Nothing"; }, "cells.tif",
         AnalysisStatus::BadRequest, 0, "no feature is called 'Nothing'"},
        {"a second page of a single picture", [](AnalysisRequest& q) { q.page = 1; }, "cells.tif",
         AnalysisStatus::Failed, 0, ""},
        {"a feature-list file that is not one",
         [](AnalysisRequest& q) { q.featuresFile = "/nonexistent/list.fts"; }, "cells.tif",
         AnalysisStatus::BadRequest, 0, "/nonexistent/list.fts: "},
    };
    for (const Case& c : cases) {
        // Every case runs through the same assertions, so the trace adds the case name to any
        // failure inside the loop.
        SCOPED_TRACE(c.what);
        AnalysisRequest request;
        c.change(request);
        const AnalysisOutcome out = runAnalysis(path(c.file), request);
        EXPECT_EQ(out.status, c.status) << out.message;
        if (c.status == AnalysisStatus::Ok) {
            ASSERT_TRUE(out.doc);
            EXPECT_EQ(out.doc->WorkingCells().size(), c.cells);
            EXPECT_TRUE(out.message.empty());
        } else {
            // A failed or rejected analysis hands back only a message and no document.
            EXPECT_FALSE(out.doc);
            EXPECT_FALSE(out.message.empty());
            // rfind from position 0 matches only at the start, so this checks that the message
            // begins with the expected text; an empty prefix always matches at 0, so those cases
            // only require that some message exists.
            EXPECT_EQ(out.message.rfind(c.message, 0), 0u) << out.message;
        }
    }
}

// The saved document carries a minimum size of 1 and so reopens with 4 cells; a min-size of 10
// given with the request then overrides it and leaves 2 cells.
TEST_F(Analysis, TheSettingsOfADocumentYieldToThoseGiven) {
    {
        CQuadrelDoc doc;
        std::string error;
        AnalysisSettings s = doc.settings();
        s.cleaning.minimumSize = 1;
        doc.setSettings(s);
        ASSERT_TRUE(doc.OpenPicture(cellsOfManySizes(), "cells", error));
        // The inner scope ends this document before runAnalysis reads the same file.
        ASSERT_TRUE(doc.OnSaveDocument(path("a.ddm"), error)) << error;
    }
    AnalysisRequest request;
    AnalysisOutcome out = runAnalysis(path("a.ddm"), request);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(out.doc->WorkingCells().size(), 4u) << "the document's own minimum size";

    // The option is looked up by its command-line name; each pair in given holds an option and its
    // text value.
    const SettingOption* minSize = findSettingOption("min-size");
    ASSERT_TRUE(minSize);
    request.given.emplace_back(minSize, "10");
    out = runAnalysis(path("a.ddm"), request);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(out.doc->WorkingCells().size(), 2u) << "the minimum size given";
}

TEST_F(Analysis, ADamagedPartIsAWarningOrWithStrictAFailure) {
    {
        CQuadrelDoc doc;
        std::string error;
        ASSERT_TRUE(doc.OpenPicture(cellsOfManySizes(), "cells", error));
        ASSERT_TRUE(doc.OnSaveDocument(path("a.ddm"), error)) << error;
    }
    // The label image replaced by a colour picture, in a document whose checksum item lists nothing (as
    // those of earlier versions).
    CTIFF tiff;
    ASSERT_TRUE(tiff.writeRGBA(path("rgb.tif"), *cellsOfManySizes()));
    std::ofstream(path("none.txt")) << "#none\n";
    {
        TCompoundDocument d;
        // The saved document is opened for reading and appending, so the two storeFile calls below
        // write the mask and checksum items into the existing file.
        ASSERT_TRUE(d.open(kModeRead | kModeWrite | kModeAppend, path("a.ddm")));
        ASSERT_TRUE(d.storeFile(kItemMask, path("rgb.tif"), false));
        ASSERT_TRUE(d.storeFile(kItemChecksums, path("none.txt"), false));
    }
    AnalysisRequest request;
    // Without strict the damaged label image is only recorded: the analysis still succeeds and
    // carries exactly one warning.
    const AnalysisOutcome lenient = runAnalysis(path("a.ddm"), request);
    ASSERT_TRUE(lenient.ok()) << lenient.message;
    ASSERT_EQ(lenient.warnings.size(), 1u);
    EXPECT_NE(lenient.warnings[0].find("label image is damaged"), std::string::npos) << lenient.warnings[0];

    request.strict = true;
    // With strict the same text becomes the failure message, and no document is returned.
    const AnalysisOutcome strict = runAnalysis(path("a.ddm"), request);
    EXPECT_EQ(strict.status, AnalysisStatus::Failed);
    EXPECT_EQ(strict.message, lenient.warnings[0]);
    EXPECT_FALSE(strict.doc);
}

TEST(StepReports, AreShownAndKeptForTheCallerInOrder) {
    test::SettingsSandbox settings;
    // The UI keeps every message it is shown; chooseOpenFile returns a different path that does
    // not exist on each call, so every load fails with a distinct name.
    struct RecordingUi : UiServices {
        std::vector<std::string> shown;
        int asked = 0;
        void showMessage(MessageKind, const std::string& text) override { shown.push_back(text); }
        std::optional<std::string> chooseOpenFile(const std::string&, const std::string&, const std::string&) override {
            return "/nonexistent/region-" + std::to_string(asked++) + ".xml";
        }
    } ui;
    CQuadrelDoc doc(&ui);
    std::string error;
    ASSERT_TRUE(doc.OpenPicture(pictureFromArt({"....", ".##.", ".##.", "...."}), "p", error));
    // A region file that cannot be read: the command says why, to the user and to the caller.
    for (size_t i = 0; i < CQuadrelDoc::kMaxReports + 3; ++i) doc.OnLoadROI();
    // Every failed load reaches the UI, including those beyond the number the document keeps.
    ASSERT_EQ(ui.shown.size(), CQuadrelDoc::kMaxReports + 3);
    // TakeReports hands over the kept reports and clears them, as the last check shows.
    const std::vector<CQuadrelDoc::StepReport> reports = doc.TakeReports();
    // The document keeps the latest only.
    ASSERT_EQ(reports.size(), CQuadrelDoc::kMaxReports);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].kind, UiServices::MessageKind::Error);
        // Of the kMaxReports + 3 messages, the first 3 were dropped, so report i matches the
        // message shown at position i + 3.
        EXPECT_EQ(reports[i].text, ui.shown[i + 3]);
    }
    // asked counts up from 0, so the last of the kMaxReports + 3 calls asked for
    // region-(kMaxReports + 2); the literal 66 holds only while kMaxReports is 64.
    EXPECT_NE(reports.back().text.find("region-66.xml"), std::string::npos) << reports.back().text;
    EXPECT_TRUE(doc.TakeReports().empty()) << "taken once";
}

} // namespace
} // namespace quadrel
