// SPDX-License-Identifier: BSD-3-Clause
#include "core/cleaning.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace quadrel {
namespace {

using test::labelArt;
using test::maskFromArt;

// Checks the cell-cleaning steps on label images drawn as text art: labelled turns the art into a
// mask with maskFromArt and labels it in place with labelMask, and each test then runs fillHoles,
// borderCells, removalSet or keptCellMask on the result. Results are compared either as art
// through labelArt or as sets of labels. Labels are read back from pixels at known positions
// instead of being assumed, so no expectation depends on the labelling's numbering.
BitmapPtr labelled(const std::vector<std::string>& art) {
    BitmapPtr m = maskFromArt(art);
    labelMask(*m);
    return m;
}

TEST(FillHoles, FillsEnclosedBackgroundOnly) {
    struct Case {
        const char* what;
        std::vector<std::string> in, out;
    };
    const Case cases[] = {
        {"ring becomes a disc",
         {".......", ".#####.", ".#...#.", ".#...#.", ".#####.", "......."},
         {".......", ".aaaaa.", ".aaaaa.", ".aaaaa.", ".aaaaa.", "......."}},
        {"an enclosed region becomes part of its cell",
         {"..........", "..........", "..#####...", "..#...##..", "..#....#..", "..######..", "..........",
          ".........."},
         {"..........", "..........", "..aaaaa...", "..aaaaaa..", "..aaaaaa..", "..aaaaaa..", "..........",
          ".........."}},
        {"hole reaching the rectangle next to the edge stays open",
         {".......", ".##.##.", ".#...#.", ".#...#.", ".#####.", "......."},
         {".......", ".aa.aa.", ".a...a.", ".a...a.", ".aaaaa.", "......."}},
        {"diagonal gap is no wall",
         {"........", "..####..", ".#....#.", ".#....#.", "..###.#.", "........"},
         {"........", "..aaaa..", ".a....a.", ".a....a.", "..aaa.a.", "........"}},
        // Object pixels on the rectangle next to the edge must survive, and a hole behind a wall that
        // lies on that rectangle is still a hole.
        {"object crossing row 1 keeps its pixels",
         {"......", ".####.", ".####.", "......"},
         {"......", ".aaaa.", ".aaaa.", "......"}},
        {"ring with its wall on column 1",
         {"........", ".#####..", ".#...#..", ".#...#..", ".#####..", "........"},
         {"........", ".aaaaa..", ".aaaaa..", ".aaaaa..", ".aaaaa..", "........"}},
    };
    // Each case checks the status before it reads r.labels, because a failed fill returns no label
    // image, as the next test shows.
    for (const Case& c : cases) {
        BitmapPtr labels = labelled(c.in);
        const FillHolesResult r = fillHoles(*labels);
        ASSERT_EQ(r.status, LabelStatus::Ok) << c.what;
        ASSERT_TRUE(r.labels) << c.what;
        EXPECT_EQ(labelArt(*r.labels), c.out) << c.what;
    }
}

TEST(FillHoles, LeavesTheInputUntouchedAndReportsLabelExhaustion) {
    BitmapPtr labels = labelled({".......", ".#.#.#.", "......."});
    // The clone is taken before the call so that the input can be compared with it afterwards.
    BitmapPtr before = labels->clone();
    // The art holds three separate cells, so with 2 as the second argument fillHoles reports
    // TooManyLabels and returns no label image.
    const FillHolesResult r = fillHoles(*labels, 2);
    EXPECT_EQ(r.status, LabelStatus::TooManyLabels);
    EXPECT_FALSE(r.labels);
    // Only row 1 is compared, since every cell pixel of this picture lies on it.
    for (int x = 0; x < 7; ++x) EXPECT_EQ(labels->row32(1)[x], before->row32(1)[x]);
}

TEST(BorderCells, FindsCellsWithinTheBorderWidth) {
    // Cell a touches ring 1, b reaches ring 2, c stays inside.
    const std::vector<std::string> art = {
        "..........", ".#........", "..........", "..#.......", "..........",
        ".....##...", ".....##...", "..........", "..........", ".........."};
    BitmapPtr labels = labelled(art);
    const uint32_t a = labels->row32(1)[1], b = labels->row32(3)[2], c = labels->row32(5)[5];
    // A width of 0 selects no ring, so no cell counts as a border cell.
    EXPECT_TRUE(borderCells(*labels, 0).empty());
    EXPECT_EQ(borderCells(*labels, 1), (std::set<uint32_t>{a}));
    EXPECT_EQ(borderCells(*labels, 2), (std::set<uint32_t>{a, b}));
    // A width beyond half the image is limited to width/2 - 1 = 4 rings, which reach every cell.
    EXPECT_EQ(borderCells(*labels, 100), (std::set<uint32_t>{a, b, c}));
}

TEST(KeptCells, MinimumSizeAndBorderDecideTheRemovals) {
    const std::vector<std::string> art = {"..........", ".#........", "..........", "....#####.",
                                          "..........", "..####....", "..........", ".........."};
    BitmapPtr labels = labelled(art);
    // One count per label, for the dot, the five-pixel bar and the four-pixel bar.
    const auto counts = countLabels(*labels);
    ASSERT_EQ(counts.size(), 3u);
    const uint32_t dot = labels->row32(1)[1], five = labels->row32(3)[4], four = labels->row32(5)[2];

    // Read as border on or off, border width and minimum size, these settings remove nothing when
    // the border is off and the size is 0.
    EXPECT_TRUE(removalSet(*labels, counts, {false, 1, 0.0}).empty());
    // Minimum size 5 removes 1 to 4 pixels and keeps exactly 5.
    EXPECT_EQ(removalSet(*labels, counts, {false, 1, 5.0}), (std::set<uint32_t>{dot, four}));
    // The five-pixel bar ends at column 8, on ring 1 of this 10-wide image, like the dot. The
    // four-pixel bar lies on ring 2 and is kept.
    EXPECT_EQ(removalSet(*labels, counts, {true, 1, 0.0}), (std::set<uint32_t>{dot, five}));
    EXPECT_TRUE(removalSet(*labels, counts, {true, 0, 0.0}).empty());

    // The mask is 0 where a cell in the given set lies and 255 on kept cells.
    BitmapPtr kept = keptCellMask(*labels, {dot, four});
    EXPECT_EQ(kept->row(1)[1], 0);
    EXPECT_EQ(kept->row(5)[2], 0);
    EXPECT_EQ(kept->row(3)[4], 255);
    // A removed cell keeps its pixels in the label image.
    EXPECT_EQ(labels->row32(1)[1], dot);
}

} // namespace
} // namespace quadrel
