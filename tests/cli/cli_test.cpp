// SPDX-License-Identifier: BSD-3-Clause
// quadrel-cli end to end: run the tool on small pictures and read its tables back.
#include "document/query_rules.h"
#include "persistence/stream_file.h"
#include "document/quadrel_doc.h"
#include "platform/codec_png.h"
#include "platform/image_source.h"
#include "tools/synthetic.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace quadrel {
namespace {

namespace fs = std::filesystem;

struct CliRun {
    int status = -1;
    std::string out, err;
};

CliRun runCli(const std::string& args) {
    const fs::path errFile = fs::temp_directory_path() / ("quadrel-cli-err-" + std::to_string(getpid()));
    const std::string cmd = std::string(QUADREL_CLI) + " " + args + " 2>" + errFile.string();
    CliRun r;
    FILE* p = popen(cmd.c_str(), "r");
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream e(errFile);
    std::stringstream ss;
    ss << e.rdbuf();
    r.err = ss.str();
    fs::remove(errFile);
    return r;
}

std::string csvQuote(const std::string& text) {
    if (text.find_first_of(",\"") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::vector<std::vector<std::string>> csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        std::stringstream ls(line);
        std::string f;
        while (std::getline(ls, f, ',')) row.push_back(f);
        if (!line.empty() && line.back() == ',') row.emplace_back();
        rows.push_back(row);
    }
    return rows;
}

// A 40 x 30 picture at 254 dots per inch (10 pixels per millimetre) with three dark cells.
struct Fixture : ::testing::Test {
    fs::path dir;
    std::string png, plainPng;
    Fixture() {
        dir = fs::temp_directory_path() / ("quadrel-cli-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        BitmapPtr b = Bitmap::create(40, 30, PixelFormat::Argb32);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                const bool cell = (x >= 5 && x < 10 && y >= 5 && y < 9) || (x >= 20 && x < 30 && y >= 10 && y < 20) ||
                                  (x >= 33 && x < 36 && y >= 25 && y < 28);
                b->row32(y)[x] = cell ? 0xFF303030u : 0xFFD0D0D0u;
            }
        for (int y = 13; y < 17; ++y)
            for (int x = 23; x < 27; ++x) b->row32(y)[x] = 0xFFD0D0D0u; // a hole in the big cell
        std::vector<uint8_t> bytes;
        std::string error;
        // The same picture without a resolution: it carries no calibration.
        EXPECT_TRUE(encodePng(*b, bytes, error)) << error;
        plainPng = (dir / "plain.png").string();
        std::ofstream(plainPng, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        bytes.clear();
        b->setResolution(254.0f, 254.0f);
        EXPECT_TRUE(encodePng(*b, bytes, error)) << error;
        png = (dir / "cells.png").string();
        std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    ~Fixture() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST_F(Fixture, MeasureGivesOneRowPerCellInTheDocumentsNumbers) {
    const CliRun r = runCli("measure --features Area,Perimeter,XCenter " + png);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = csv(r.out);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Id", "Area", "Perimeter", "XCenter"}));
    EXPECT_EQ(rows[1][0], "4278190081");
    // 20 pixels at 10 pixels per millimetre; centres stay in pixels. Each float with the fewest digits that
    // read back as it (%.9g of the widened double printed 0.200000003).
    EXPECT_EQ(rows[1][1], "0.2");
    EXPECT_EQ(rows[1][3], "7");
    EXPECT_EQ(rows[2][1], "0.84"); // 100 - 16 pixels of hole
    EXPECT_EQ(rows[3][1], "0.09");

    // The same numbers as the document computes after opening the file.
    CQuadrelDoc doc;
    std::string error;
    ASSERT_TRUE(doc.OnOpenDocument(png, error)) << error;
    const auto& area = *doc.GetFeatureValues()->at(TFeature(2));
    EXPECT_EQ(std::strtof(rows[2][1].c_str(), nullptr), static_cast<float>(area[1]));
}

TEST_F(Fixture, UnitsFollowTheCalibrationInEveryTable) {
    const std::string f = "measure -f Label,Area,Perimeter,XCenter,Orientation,Eccentricity ";
    // Calibrated at 10 pixels per millimetre: the measure unit, in the names with --header units.
    const CliRun mm = runCli(f + "--header units " + png);
    ASSERT_EQ(mm.status, 0) << mm.err;
    EXPECT_EQ(csv(mm.out)[0], (std::vector<std::string>{"Id", "Label", "Area (mm\u00B2)", "Perimeter (mm)",
                                                         "XCenter (px)", "Orientation (\u00B0)", "Eccentricity"}));
    const CliRun um = runCli(f + "--header units --unit um --format tsv " + png);
    EXPECT_EQ(um.out.substr(0, um.out.find('\n')),
              "Id\tLabel\tArea (\u00B5m\u00B2)\tPerimeter (\u00B5m)\tXCenter (px)\tOrientation (\u00B0)\tEccentricity");
    // Without calibration: pixels, whatever --unit asks, with the same numbers as 1 pixel per millimetre gave.
    const CliRun px = runCli(f + "--header units --unit um " + plainPng);
    ASSERT_EQ(px.status, 0) << px.err;
    const auto pxRows = csv(px.out);
    EXPECT_EQ(pxRows[0][2], "Area (px\u00B2)");
    EXPECT_EQ(pxRows[0][3], "Perimeter (px)");
    EXPECT_EQ(pxRows[1][2], "20"); // 20 pixels
    EXPECT_EQ(pxRows[1][1], pxRows[1][0]); // the Label is the Id
    EXPECT_NE(px.err.find("warning: the picture carries no calibration: lengths are in px, not \u00B5m"),
              std::string::npos)
        << px.err;
    // --unit px: pixels whatever the calibration; the plain header stays as it was.
    const CliRun forced = runCli(f + "--unit px " + png);
    EXPECT_EQ(csv(forced.out)[0][2], "Area");
    EXPECT_EQ(csv(forced.out)[1], pxRows[1]);
    // JSON: the calibration says px and the units map names every feature column.
    const CliRun json = runCli(f + "--format json " + plainPng);
    EXPECT_NE(json.out.find("\"calibration\":{\"unit\":\"px\",\"pixels_per_unit_x\":1,\"pixels_per_unit_y\":1,"
                            "\"source\":\"none\"}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"units\":{\"Label\":\"\",\"Area\":\"px\u00B2\",\"Perimeter\":\"px\",\"XCenter\":\"px\","
                            "\"Orientation\":\"\u00B0\",\"Eccentricity\":\"\"}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(runCli(f + "--format json --unit um " + png).out.find("\"Area\":\"\u00B5m\u00B2\""), std::string::npos);
    // Statistics carry the units of their features.
    const CliRun stats = runCli("stats -f Area --header units " + plainPng);
    EXPECT_EQ(csv(stats.out)[0], (std::vector<std::string>{"Statistic", "Area (px\u00B2)"}));
    // info: a picture without calibration is 1 px wide.
    const auto info = csv(runCli("info " + plainPng).out);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[1][10], "1");
    EXPECT_EQ(info[1][12], "px");
    EXPECT_EQ(info[1][13], "none");
    EXPECT_NE(runCli("measure -v " + plainPng).err.find("lengths in pixels (calibration none)"), std::string::npos);
}

TEST_F(Fixture, OneUnitsHeaderNamesOneSetOfUnits) {
    // A calibrated picture and one without calibration: under a header in mm the second would lie.
    const std::string table = (dir / "mixed.csv").string();
    const CliRun mixed = runCli("measure -f Area --header units -j 1 -o " + table + " " + png + " " + plainPng);
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.err.find(plainPng + ": its lengths are in px, the header's in mm"), std::string::npos) << mixed.err;
    std::ifstream in(table);
    std::stringstream text;
    text << in.rdbuf();
    const auto rows = csv(text.str());
    ASSERT_EQ(rows.size(), 4u); // the header and the three cells of the calibrated picture
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Id", "File", "Area (mm\u00B2)"}));
    for (size_t r = 1; r < rows.size(); ++r) EXPECT_EQ(rows[r][1], png);
    // The same with workers, and with a given pixel size every file is in one unit.
    EXPECT_EQ(runCli("measure -f Area --header units -j 2 " + png + " " + plainPng).status, 1);
    const CliRun given = runCli("measure -f Area --header units --pixel-size 0.1mm " + png + " " + plainPng);
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(csv(given.out).size(), 7u);
    // One table per file: each with its own units.
    const fs::path out = dir / "tables";
    fs::create_directories(out);
    EXPECT_EQ(runCli("measure -f Area --header units --output-dir " + out.string() + " " + png + " " + plainPng).status,
              0);
    std::ifstream plainTable(out / "plain.png.csv");
    std::string first;
    std::getline(plainTable, first);
    EXPECT_EQ(first, "Id,File,Area (px\u00B2)");
    EXPECT_EQ(runCli("measure --header metres " + png).status, 2);
    EXPECT_EQ(runCli("measure --header units --format json " + png).status, 2);
}

TEST_F(Fixture, OptionsChangeTheAnalysis) {
    auto areas = [&](const std::string& opts) {
        const CliRun r = runCli("measure --features Area " + opts + " " + png);
        EXPECT_EQ(r.status, 0) << opts << ": " << r.err;
        std::vector<std::string> out;
        for (const auto& row : csv(r.out)) out.push_back(row.size() > 1 ? row[1] : "");
        out.erase(out.begin());
        return out;
    };
    EXPECT_EQ(areas("--fill-holes"), (std::vector<std::string>{"0.2", "1", "0.09"}));
    EXPECT_EQ(areas("--min-size 10"), (std::vector<std::string>{"0.2", "0.84"}));
    EXPECT_EQ(areas("--unit inch --min-size 50").size(), 1u);
    EXPECT_EQ(areas("--threshold 0:100 --min-size 0").size(), 3u);
    // Bright objects: the background and the hole of the big cell.
    EXPECT_EQ(areas("--bright").size(), 2u);

    const fs::path roi = dir / "left.xml";
    std::ofstream(roi) << "<Library><Region><Type>rectangle</Type><Location><X>-1</X><Y>0</Y></Location>"
                          "<Size><Width>2</Width><Height>3</Height></Size></Region></Library>";
    EXPECT_EQ(areas("--roi " + roi.string()), (std::vector<std::string>{"0.2"}));
    EXPECT_EQ(areas("--roi " + roi.string() + " --class _all_cells_").size(), 3u);
}

TEST_F(Fixture, ThresholdAfterTheRegionTakesTheRegionsLevel) {
    // Left half: background 100 with cells of 40; right half: background 220 with cells of 160. Over the
    // whole picture the level falls between the backgrounds; over the left half, between 40 and 100.
    BitmapPtr b = Bitmap::create(60, 30, PixelFormat::Argb32);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 60; ++x) {
            const bool cell = y % 10 >= 3 && y % 10 < 7 && x % 10 >= 3 && x % 10 < 7;
            const uint32_t v = x < 30 ? (cell ? 40 : 100) : (cell ? 160 : 220);
            b->row32(y)[x] = 0xFF000000u | v * 0x010101u;
        }
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(encodePng(*b, bytes, error));
    const std::string halves = (dir / "halves.png").string();
    std::ofstream(halves, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const fs::path roi = dir / "lefthalf.xml";
    // Template positions count from the picture's centre: this is the left half.
    std::ofstream(roi) << "<Library><Region><Type>rectangle</Type><Location><X>-30</X><Y>-15</Y></Location>"
                          "<Size><Width>29</Width><Height>30</Height></Size></Region></Library>";

    // The desktop order: open, load the region, threshold again.
    CQuadrelDoc doc;
    ASSERT_TRUE(doc.OnOpenDocument(halves, error)) << error;
    ASSERT_TRUE(doc.LoadROI(roi.string(), error)) << error;
    doc.OnAutomaticThreshold();
    const size_t cells = doc.GetCells()->size();
    EXPECT_EQ(cells, 9u); // the 3 x 3 dark cells of the left half
    EXPECT_EQ(doc.LastAutomaticLevel(), 69.0);

    const std::string all = " --class _all_cells_ ";
    const CliRun after = runCli("measure -v --features Area --roi " + roi.string() + " --threshold-after-roi" + all + halves);
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(csv(after.out).size(), cells + 1);
    EXPECT_NE(after.err.find("level 69"), std::string::npos) << after.err;
    // The other order keeps the level of the opening, over the whole picture: the left background joins
    // the cells.
    const CliRun before = runCli("measure --features Area --roi " + roi.string() + all + halves);
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(csv(before.out).size(), 2u);
    EXPECT_EQ(runCli("measure --threshold-after-roi " + halves).status, 2);
}

TEST_F(Fixture, AResultThatLooksWrongIsSaidNotHidden) {
    // Dark cells on a light background: as asked, nothing to say. The wrong polarity makes the background one
    // cell, so does a plain picture, and a threshold that takes no pixel gives none: each is said on stderr with
    // the likely cause, and the table is still written (exit 0, even with --strict, which is about damaged
    // files).
    BitmapPtr plain = Bitmap::create(20, 20, PixelFormat::Argb32);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) plain->row32(y)[x] = 0xFF808080u;
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(encodePng(*plain, bytes, error)) << error;
    const std::string flat = (dir / "flat.png").string();
    std::ofstream(flat, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const struct {
        std::string args;
        const char* says; // empty: nothing
    } cases[] = {
        {png, ""},
        {"--bright " + png, "% of the analysed area (objects darker than the background? --dark)"},
        {"--bright --strict " + png, "% of the analysed area (objects darker than the background? --dark)"},
        {flat, "warning: one cell covers 100 % of the analysed area (objects brighter than the background? --bright)"},
        {"--threshold 0:10 " + png, "warning: no cell was found (objects brighter than the background? --bright)"},
    };
    for (const auto& c : cases) {
        const CliRun r = runCli("measure --features Area " + c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_FALSE(r.out.empty()) << c.args;
        if (*c.says)
            EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        else
            EXPECT_EQ(r.err, "") << c.args;
    }
}

TEST_F(Fixture, TheExportedLabelImageHoldsTheTablesCells) {
    // The small cell falls below the minimum size: it leaves the table, so it leaves the label image too.
    for (const std::string options : {"", "--min-size 10", "--min-size 10 --class _inside_ROI_"}) {
        SCOPED_TRACE(options);
        const CliRun table = runCli("measure --features Area " + options + " " + png);
        ASSERT_EQ(table.status, 0) << table.err;
        std::set<int64_t> ids;
        for (const auto& row : csv(table.out))
            if (row[0] != "Id") ids.insert(std::stoll(row[0]) - 4278190080LL);
        const std::string out = (dir / "labels.tif").string();
        const CliRun exported = runCli("export-image --label --integer " + options + " " + png + " " + out);
        ASSERT_EQ(exported.status, 0) << exported.err;
        DecodedImage labels;
        ASSERT_TRUE(readImageFile(out, ImageChoice{}, labels).ok());
        ASSERT_TRUE(labels.plane);
        std::set<int64_t> found;
        for (int y = 0; y < labels.plane->height(); ++y)
            for (int x = 0; x < labels.plane->width(); ++x)
                if (const auto v = static_cast<int64_t>(labels.plane->value(x, y))) found.insert(v);
        EXPECT_EQ(found, ids);
    }
}

TEST_F(Fixture, StatsAndClasses) {
    const CliRun s = runCli("stats --features Area " + png);
    ASSERT_EQ(s.status, 0) << s.err;
    const auto rows = csv(s.out);
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Statistic", "Area"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"Size", "3"}));
    EXPECT_EQ(rows[6][0], "Std Dev");
    EXPECT_EQ(rows[9][0], "Kurtosis");
    // Areas 0.2, 0.84 and 0.09 square millimetres: the deviations divided by n and by n - 1.
    EXPECT_EQ(rows[10][0], "Std Dev (n-1)");
    EXPECT_NEAR(std::stod(rows[6][1]) * std::sqrt(3.0 / 2.0), std::stod(rows[10][1]), 1e-7);

    const CliRun c = runCli("classes " + png);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("_all_cells_,3,4278190081 "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("_intersect_ROI_,0,"), std::string::npos);
}

TEST_F(Fixture, SeveralFilesBadFilesAndUsageErrors) {
    const CliRun two = runCli("measure --features Area " + png + " " + png);
    ASSERT_EQ(two.status, 0);
    const auto rows = csv(two.out);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Id", "File", "Area"}));
    EXPECT_EQ(rows.size(), 7u);

    const std::string broken = (dir / "broken.png").string();
    std::ofstream(broken) << "not a picture";
    const CliRun bad = runCli("measure " + broken + " " + png);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("quadrel-cli: " + broken + ": "), std::string::npos) << bad.err;
    EXPECT_EQ(csv(bad.out).size(), 4u); // the good file is still measured

    for (const char* args : {"measure --features Nope", "measure --threshold 9", "measure --unit cm", "nosuch",
                             "measure --bright --dark", "stats --min-size x",
                             // an absolute depth means nothing to declumping by both
                             "measure --declump --declump-by both --declump-depth 1"}) {
        const CliRun u = runCli(args);
        EXPECT_EQ(u.status, 2) << args;
        EXPECT_FALSE(u.err.empty());
    }
    // A depth in pixels without a rule keeps the shape's, as before the rule by both was the default.
    EXPECT_EQ(runCli("measure --declump --declump-depth 1 " + png).out,
              runCli("measure --declump --declump-by shape --declump-depth 1 " + png).out);
    const CliRun help = runCli("measure --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--features"), std::string::npos);

    // No input at all is a mistake (an empty xargs run), whatever the table; the sample is asked for by name.
    for (const char* args : {"measure", "stats -f Area", "classes", "measure -o -", "measure --sample " "x.png"}) {
        const CliRun none = runCli(args);
        EXPECT_EQ(none.status, 2) << args;
        EXPECT_EQ(none.out, "") << args;
        EXPECT_NE(none.err.find("--sample"), std::string::npos) << args << ": " << none.err;
    }
    const CliRun sample = runCli("measure --sample");
    EXPECT_EQ(sample.status, 0);
    EXPECT_GT(csv(sample.out).size(), 20u);
}

TEST_F(Fixture, RuleAndFeatureFiles) {
    // "Area > 0.5" in square millimetres at 10 pixels per millimetre: only the 84-pixel cell passes.
    TQueryQueue rule;
    rule.append(TQueryCommand::comparison(TFeature(2), QueryOperation::Greater, "0.5"));
    const std::string slt = (dir / "big.slt").string();
    ASSERT_TRUE(rule.save(slt));
    const CliRun classes = runCli("classes --rule " + slt + " " + png);
    ASSERT_EQ(classes.status, 0) << classes.err;
    const std::string name = rule.at(0).text;
    EXPECT_NE(classes.out.find(csvQuote(name) + ",1,4278190082"), std::string::npos) << classes.out;

    const std::string fts = (dir / "list.fts").string();
    ASSERT_TRUE(writeObjectFile(fts, TSetOfFeatures{TFeature(55), TFeature(2)}));
    const auto rows = csv(runCli("measure --features-file " + fts + " " + png).out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Id", "Elongation(EC)", "Area"}));

    std::ofstream(dir / "junk.slt") << "junk";
    const CliRun bad = runCli("classes --rule " + (dir / "junk.slt").string() + " " + png);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("junk.slt"), std::string::npos);
    EXPECT_EQ(runCli("measure --features Area --features-file " + fts + " " + png).status, 2);
}

TEST_F(Fixture, SavedDocumentMeasuresLikeItsSource) {
    const std::string ddm = (dir / "saved.ddm").string();
    const CliRun save = runCli("save --fill-holes " + png + " " + ddm);
    ASSERT_EQ(save.status, 0) << save.err;
    const CliRun fromPicture = runCli("measure --features all --fill-holes " + png);
    const CliRun fromDocument = runCli("measure --features all " + ddm);
    ASSERT_EQ(fromDocument.status, 0) << fromDocument.err;
    EXPECT_EQ(fromDocument.out, fromPicture.out);

    const std::string labels = (dir / "labels.png").string();
    EXPECT_EQ(runCli("export-image --label " + png + " " + labels).status, 0);
    EXPECT_TRUE(fs::exists(labels));
    const CliRun noFormat = runCli("export-image " + png + " " + (dir / "x.nope").string());
    EXPECT_EQ(noFormat.status, 1);
    EXPECT_NE(noFormat.err.find("x.nope"), std::string::npos);
    EXPECT_EQ(runCli("save " + png).status, 2);
}

TEST_F(Fixture, SavedPictureWithoutResolutionMeasuresBitForBit) {
    // A picture without a resolution is calibrated at exactly 1 pixel per millimetre; its document keeps that
    // as a single-precision 25.4 dots per inch, which read back plainly is 0.99999998 pixels per millimetre and
    // moves FeretMean and EstimatedVolume of some cells by a float step.
    synth::Options o;
    o.width = o.height = 400;
    o.seed = 3;
    const std::vector<uint32_t> pixels = synth::makeCells(o);
    BitmapPtr b = Bitmap::create(o.width, o.height, PixelFormat::Argb32);
    for (int y = 0; y < o.height; ++y)
        std::copy_n(pixels.begin() + static_cast<ptrdiff_t>(y) * o.width, o.width, b->row32(y));
    ASSERT_FALSE(b->hasResolution());
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(encodePng(*b, bytes, error)) << error;
    const std::string plain = (dir / "plain.png").string(), ddm = (dir / "plain.ddm").string();
    std::ofstream(plain, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(runCli("save " + plain + " " + ddm).status, 0);
    const CliRun fromPicture = runCli("measure --features all " + plain);
    const CliRun fromDocument = runCli("measure --features all " + ddm);
    ASSERT_EQ(fromDocument.status, 0) << fromDocument.err;
    EXPECT_GT(csv(fromPicture.out).size(), 20u);
    EXPECT_EQ(fromDocument.out, fromPicture.out);
    // Saved again from the document, the calibration stays where it was.
    const std::string again = (dir / "again.ddm").string();
    ASSERT_EQ(runCli("save " + ddm + " " + again).status, 0);
    EXPECT_EQ(runCli("measure --features all " + again).out, fromPicture.out);
}

} // namespace
} // namespace quadrel
