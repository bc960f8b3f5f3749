// SPDX-License-Identifier: BSD-3-Clause
#include "core/labelling.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace quadrel {
namespace {

using test::labelArt;
using test::maskFromArt;

// The raster-scan labelling with its explicit equivalence store, written out step by step. The fast
// labelling must end with exactly the same label values.
void referenceLabel(Bitmap& m) {
    const int w = m.width(), h = m.height();
    // New labels come from pre-incrementing, so the first one handed out is kLabelBase + 1. The
    // do-while skips 0 on wrap-around, so no label equals background.
    uint32_t counter = kLabelBase;
    // rep maps each provisional label to its current representative. members lists, for each
    // representative, every label pointing at it, so a merge can move a whole class at once.
    std::map<uint32_t, uint32_t> rep;
    std::map<uint32_t, std::set<uint32_t>> members;
    bool any = false;
    auto px = [&](int x, int y) -> uint32_t& { return m.row32(y)[x]; };
    auto repOf = [&](uint32_t v) {
        auto it = rep.find(v);
        return it == rep.end() ? v : it->second;
    };
    // The outer frame is never scanned, so the neighbour reads at x ± 1 and y − 1 stay inside the
    // picture.
    for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
            if (px(x, y) == 0) continue;
            // These are the four neighbours already visited in raster order: upper right, above,
            // upper left, left. The pixel copies the first nonzero one in that order.
            const int nx[4] = {x + 1, x, x - 1, x - 1}, ny[4] = {y - 1, y - 1, y - 1, y};
            bool found = false;
            for (int k = 0; k < 4; ++k)
                if (px(nx[k], ny[k]) != 0) {
                    px(x, y) = px(nx[k], ny[k]);
                    found = true;
                    break;
                }
            // A pixel with no labelled neighbour opens a new class that holds only its own label.
            if (!found) {
                do ++counter;
                while (counter == 0);
                px(x, y) = counter;
                rep[counter] = counter;
                members[counter] = {counter};
            }
            // Any other labelled neighbour merges the two classes. The smaller representative is
            // kept and every member of the larger class is pointed at it. So if labels 1 and 2
            // meet, all of class 2 resolves to 1, and each object ends with its smallest
            // provisional label.
            for (int k = 0; k < 4; ++k) {
                const uint32_t nv = px(nx[k], ny[k]);
                if (nv == 0 || nv == px(x, y)) continue;
                const uint32_t a = repOf(px(x, y)), b = repOf(nv);
                any = true;
                const uint32_t keep = std::min(a, b), gone = std::max(a, b);
                if (keep != gone) {
                    for (uint32_t l : members[gone]) {
                        rep[l] = keep;
                        members[keep].insert(l);
                    }
                    members.erase(gone);
                }
                // The pixel and the neighbour are both rewritten to the kept value, so the
                // remaining neighbours in this loop compare against it.
                px(x, y) = keep;
                px(nx[k], ny[k]) = keep;
            }
        }
    }
    // With no merge, every pixel already holds its final label, so the resolving pass is skipped.
    if (!any) return;
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x)
            if (px(x, y) != 0) px(x, y) = repOf(px(x, y));
}

TEST(Labelling, MatchesTheRasterScanOnRandomMasks) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        // Sides run from 3 to 42, so each mask has at least one interior pixel.
        const int w = 3 + static_cast<int>(rng() % 40), h = 3 + static_cast<int>(rng() % 40);
        const double density = 0.1 + 0.8 * (rng() % 1000) / 1000.0;
        BitmapPtr a = Bitmap::create(w, h, PixelFormat::Argb32);
        for (int y = 1; y < h - 1; ++y)
            for (int x = 1; x < w - 1; ++x)
                if ((rng() % 1000) / 1000.0 < density) a->row32(y)[x] = 0xFF000000u | (rng() & 0xFFFFFF);
        BitmapPtr b = a->clone();
        referenceLabel(*a);
        labelMask(*b);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(a->row32(y)[x], b->row32(y)[x]) << "round " << round << " at " << x << "," << y;
    }
}

TEST(Labelling, ShapesGetOneLabelPerConnectedObject) {
    struct Case {
        const char* what;
        std::vector<std::string> in, out;
    };
    const Case cases[] = {
        {"diagonal touch joins", {".....", ".#...", "..#..", "...#.", "....."}, {".....", ".a...", "..a..", "...a.", "....."}},
        {"U shape keeps first arm's label",
         {".......", ".#...#.", ".#...#.", ".#####.", "......."},
         {".......", ".a...a.", ".a...a.", ".aaaaa.", "......."}},
        {"separate blobs", {"......", ".#..#.", "......", ".##...", "......"}, {"......", ".a..b.", "......", ".cc...", "......"}},
        {"border pixels are background", {"##.##", "#.#.#", "..#..", "#...#", "#####"}, {".....", "..a..", "..a..", ".....", "....."}},
    };
    // In the last case, set pixels on the frame come out as background, and only the interior ones
    // are labelled.
    for (const Case& c : cases) {
        BitmapPtr m = maskFromArt(c.in);
        labelMask(*m);
        EXPECT_EQ(labelArt(*m), c.out) << c.what;
    }
}

TEST(Labelling, LabelValuesStartAtFirstCellAndKeepSmallestProvisional) {
    // The right arm's top comes first in the scan, so it hands out 0xFF000001 and the left arm 2.
    BitmapPtr m = maskFromArt({".......", "....#..", ".#..#..", ".####..", "......."});
    const LabelResult r = labelMask(*m);
    EXPECT_EQ(r.status, LabelStatus::Ok);
    EXPECT_EQ(r.lastLabel, 0xFF000002u);
    // The arms meet at (3,3). Its first neighbour in order, upper right (4,2), holds label 1, and
    // its left neighbour holds 2, so class 2 is merged into 1.
    EXPECT_EQ(m->row32(2)[1], 0xFF000001u);
    EXPECT_EQ(m->row32(3)[3], 0xFF000001u);
}

TEST(Labelling, StopsWhenLabelsRunOut) {
    BitmapPtr m = maskFromArt({".......", ".#.#.#.", "......."});
    // Three separate dots need three labels: a second argument of 2 stops with TooManyLabels,
    // while 3 is enough.
    EXPECT_EQ(labelMask(*m, 2).status, LabelStatus::TooManyLabels);
    BitmapPtr ok = maskFromArt({".......", ".#.#.#.", "......."});
    EXPECT_EQ(labelMask(*ok, 3).status, LabelStatus::Ok);
    BitmapPtr grey = createGrey8(5, 5);
    // An 8-bit grey picture is refused outright.
    EXPECT_EQ(labelMask(*grey).status, LabelStatus::NotA32BitMask);
}

TEST(Labelling, TinyImagesHaveNoCells) {
    // Sides of 1 or 2 leave no interior, so even a fully set picture yields no counted labels.
    for (int s : {1, 2}) {
        BitmapPtr m = Bitmap::create(s, s, PixelFormat::Argb32);
        for (int y = 0; y < s; ++y)
            for (int x = 0; x < s; ++x) m->row32(y)[x] = 0xFFFFFFFFu;
        labelMask(*m);
        EXPECT_TRUE(countLabels(*m).empty());
    }
}

TEST(Outline, RedundantCornersAreDropped) {
    BitmapPtr kept = test::byteMaskFromArt({".......", ".###...", ".###...", ".###...", "......."});
    BitmapPtr o = outlineImage(*kept);
    std::vector<std::string> art;
    for (int y = 0; y < o->height(); ++y) {
        std::string r;
        // Any nonzero byte of the outline image is drawn as '#'.
        for (int x = 0; x < o->width(); ++x) r += o->row(y)[x] ? '#' : '.';
        art.push_back(r);
    }
    // A 3 x 3 square keeps only its edge midpoints.
    EXPECT_EQ(art, (std::vector<std::string>{".......", "..#....", ".#.#...", "..#....", "......."}));
}

// The art is labelled, and a kept mask of 255 is built wherever a label is nonzero, which leaves
// out frame pixels the labelling cleared. The outlines of that mask are then traced into fresh
// bounds.
TSetOfCellBounds traceArt(const std::vector<std::string>& art) {
    BitmapPtr labels = maskFromArt(art);
    labelMask(*labels);
    BitmapPtr kept = createGrey8(labels->width(), labels->height());
    for (int y = 0; y < labels->height(); ++y)
        for (int x = 0; x < labels->width(); ++x)
            if (labels->row32(y)[x]) kept->row(y)[x] = 255;
    TSetOfCellBounds bounds;
    traceOutlines(*labels, *outlineImage(*kept), bounds);
    return bounds;
}

TEST(Tracing, SquareSinglePixelAndRing) {
    TSetOfCellBounds square = traceArt({".....", ".###.", ".###.", ".###.", "....."});
    ASSERT_EQ(square.size(), 1u);
    ASSERT_EQ(square[0].chains.size(), 1u);
    const TChainCode& c = square[0].chains[0];
    // Starting at the left midpoint (1,2), codes 7, 1 and 3 move to (2,3), (3,2) and (2,1). This
    // follows the step directions in which 0 is +x and 6 is +y.
    EXPECT_EQ(c.x, 1);
    EXPECT_EQ(c.y, 2);
    // Three diagonal steps around the four edge midpoints.
    EXPECT_EQ(c.steps, (std::vector<uint8_t>{7, 1, 3}));

    // One pixel has no neighbour to step to: the cell gets no chain at all.
    TSetOfCellBounds dot = traceArt({"...", ".#.", "..."});
    EXPECT_TRUE(dot.empty() || dot[0].chains.empty());

    TSetOfCellBounds ring = traceArt({"..........", ".########.", ".########.", ".##....##.", ".##....##.",
                                      ".##....##.", ".########.", ".########.", ".........."});
    ASSERT_EQ(ring.size(), 1u);
    // The hole gives the ring at least two chains, one outer and one inner. A set no smaller than
    // the point count means no point was emitted twice.
    EXPECT_GE(ring[0].chains.size(), 2u);
    // Every outline pixel is visited once, so no point appears in two chains.
    std::set<std::pair<int, int>> seen;
    size_t points = 0;
    for (const TChainCode& ch : ring[0].chains)
        forEachChainPoint(ch, [&](int x, int y) {
            seen.insert({x, y});
            ++points;
        });
    EXPECT_EQ(seen.size(), points);
}

TEST(Tracing, CellsComeInLabelOrderAndExistingEntriesAreFilled) {
    std::vector<std::string> art = {"..........", ".###..###.", ".###..###.", ".###..###.", ".........."};
    BitmapPtr labels = maskFromArt(art);
    labelMask(*labels);
    BitmapPtr kept = test::byteMaskFromArt(art);
    TSetOfCellBounds bounds;
    // The bounds are seeded with label 2. Tracing fills that entry in place and appends label 1
    // after it.
    bounds.emplace_back(0xFF000002u);
    traceOutlines(*labels, *outlineImage(*kept), bounds);
    ASSERT_EQ(bounds.size(), 2u);
    EXPECT_EQ(bounds[0].label, 0xFF000002u);
    EXPECT_EQ(bounds[1].label, 0xFF000001u);
    EXPECT_FALSE(bounds[0].chains.empty());
}

TEST(Tracing, PicturesWiderThanSixteenBitCoordinatesTraceAlike) {
    // Outline points are kept as 16-bit coordinates up to 65 536 columns and rows, as 32-bit ones beyond:
    // the same ring near the right edge of a very wide picture gives the chains of a small one, shifted.
    const std::vector<std::string> art = {"..........", ".########.", ".########.", ".##....##.", ".##....##.",
                                          ".##....##.", ".########.", ".########.", ".........."};
    for (int width : {65536, 65600}) {
        BitmapPtr small = maskFromArt(art);
        // The shift puts the 10-column art two columns short of the right edge, so every chain x
        // moves by exactly the shift while y and the steps stay equal.
        const int shift = width - 12;
        BitmapPtr wide = Bitmap::create(width, small->height(), PixelFormat::Argb32);
        for (int y = 0; y < small->height(); ++y)
            for (int x = 0; x < small->width(); ++x) wide->row32(y)[shift + x] = small->row32(y)[x];
        labelMask(*small);
        labelMask(*wide);
        const TSetOfCellBounds a = traceKeptOutlines(*small, {0});
        const TSetOfCellBounds b = traceKeptOutlines(*wide, {0});
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u) << width;
        ASSERT_EQ(a[0].chains.size(), b[0].chains.size()) << width;
        for (size_t i = 0; i < a[0].chains.size(); ++i) {
            EXPECT_EQ(a[0].chains[i].x + shift, b[0].chains[i].x) << width;
            EXPECT_EQ(a[0].chains[i].y, b[0].chains[i].y) << width;
            EXPECT_EQ(a[0].chains[i].steps, b[0].chains[i].steps) << width;
        }
    }
}

TEST(CountLabels, CountsInteriorPixelsPerLabel) {
    // The 2 x 2 block and the single dot get two labels. Counts come in label order, giving 4
    // pixels for 0xFF000001 and 1 for the dot.
    BitmapPtr m = maskFromArt({"......", ".##.#.", ".##...", "......"});
    labelMask(*m);
    const auto counts = countLabels(*m);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].label, 0xFF000001u);
    EXPECT_EQ(counts[0].count, 4u);
    EXPECT_EQ(counts[1].count, 1u);
}

} // namespace
} // namespace quadrel
