// SPDX-License-Identifier: BSD-3-Clause
// The 62 original features, value for value, against tables quadrel-cli printed before any feature was added
// beside them: the bundled sample under several option sets and a synthetic picture at 16 and at 8 bits.
// Those tables print a float with `%.9g` ("11.4499998") and a statistic with `%.17g`; the tool now prints the
// fewest digits that read back as the same number ("11.45"), so a field that reads differently is compared as
// the float (a statistic: the double) both texts read back as, bit for bit.
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "tests/cli/run_command.h"
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd, int& status) { return quadrel::testing::runCommand(cmd, status); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, ','))
        out.push_back(f);
    return out;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whether two texts of a number read back as the same bits: as floats, or as doubles.
bool sameNumber(const std::string& a, const std::string& b, bool singles) {
    char *endA = nullptr, *endB = nullptr;
    if (singles) {
        const float x = std::strtof(a.c_str(), &endA), y = std::strtof(b.c_str(), &endB);
        return *endA == '\0' && *endB == '\0' && !a.empty() && !b.empty() &&
               std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
    }
    const double x = std::strtod(a.c_str(), &endA), y = std::strtod(b.c_str(), &endB);
    return *endA == '\0' && *endB == '\0' && !a.empty() && !b.empty() &&
           std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
}

// Compares the leading columns of every row (the Id and the 62 features, or a statistic's name and the 62
// columns) of a new table with the stored one; rows and columns added after them are not looked at. `singles`:
// the values are floats (the feature table), else doubles (the statistics).
void expectSameLeadingColumns(const std::string& stored, const std::string& now, size_t columns, size_t rows,
                              const std::string& what, bool singles) {
    const std::vector<std::string> a = lines(stored), b = lines(now);
    ASSERT_GE(b.size(), rows) << what;
    ASSERT_EQ(a.size(), rows) << what;
    // Mended since the tables were stored: Eccentricity is the ratio of the principal moments at every angle
    // (its own tests hold it to ellipses every 15 degrees); the perimeter and the Feret data are measured on
    // each cell's closed boundary, and the features made of them follow (held to shapes of known geometry in
    // tests/core/boundary_test.cpp); Label is the whole label value, the Id (a float rounded it to a multiple
    // of 256), which is checked below.
    const std::set<std::string> mended = {"Eccentricity",   "Perimeter",      "Compactness",    "ShapeFactor",
                                          "FeretMin",       "FeretMax",       "FeretMean",      "EstimatedVolume",
                                          "Lengthening",    "Elongation(EC)", "Surface(SC)",    "Perimeter(PC)",
                                          "Sphericity(FC)", "Label"};
    const std::vector<std::string> names = fields(a[0]);
    size_t differences = 0;
    for (size_t r = 0; r < rows; ++r) {
        const std::vector<std::string> fa = fields(a[r]), fb = fields(b[r]);
        ASSERT_EQ(fa.size(), columns) << what << " row " << r;
        ASSERT_GE(fb.size(), columns) << what << " row " << r;
        for (size_t c = 0; c < columns; ++c) {
            if (fa[c] == fb[c] || (c < names.size() && mended.count(names[c]))) continue;
            if (r > 0 && sameNumber(fa[c], fb[c], singles)) continue;
            if (++differences <= 10)
                ADD_FAILURE() << what << ": row " << r << " (" << fa[0] << "), column " << fields(a[0])[c] << ": was "
                              << fa[c] << ", now " << fb[c];
        }
        if (singles && r > 0 && names.size() > 1 && names[1] == "Label") EXPECT_EQ(fb[1], fb[0]) << what << " row " << r;
    }
    EXPECT_EQ(differences, 0u) << what;
}

struct Case {
    const char* file;
    const char* options;
    const char* picture; // "" for the bundled sample
};

TEST(Features62, UnchangedOnTheStoredTables) {
    const fs::path data = fs::path(QUADREL_TEST_DATA) / "features62";
    const fs::path dir = fs::temp_directory_path() / ("quadrel-golden-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string deep16 = (dir / "deep16.tif").string(), deep8 = (dir / "deep8.tif").string();
    int status = -1;
    run(std::string(QUADREL_MAKE_DEEP_TIFF) + " 400 " + deep16 + " " + deep8 + " 7", status);
    ASSERT_EQ(status, 0);

    const Case cases[] = {
        {"sample-default.csv", "", ""},
        {"sample-fill-border-0.65um.csv", "--fill-holes --remove-border --pixel-size 0.65um", ""},
        {"sample-bright-min1-inch.csv", "--bright --min-size 1 --unit inch", ""},
        {"deep400-16bit.csv", "", "deep16"},
        {"deep400-8bit.csv", "", "deep8"},
    };
    for (const Case& c : cases) {
        const std::string picture = std::string(c.picture) == "deep16"  ? deep16
                                    : std::string(c.picture) == "deep8" ? deep8
                                                                        : std::string("--sample");
        const std::string out =
            run(std::string(QUADREL_CLI) + " measure --features all " + c.options + " " + picture, status);
        ASSERT_EQ(status, 0) << c.file;
        const std::string stored = readFile(data / c.file);
        expectSameLeadingColumns(stored, out, 63, lines(stored).size(), c.file, true);
    }
    // The nine statistics of the 62 features stay what they were; rows after them are new.
    const std::string stats = run(std::string(QUADREL_CLI) + " stats --features all --sample", status);
    ASSERT_EQ(status, 0);
    expectSameLeadingColumns(readFile(data / "sample-default-stats.csv"), stats, 63, 10, "statistics", false);

    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
