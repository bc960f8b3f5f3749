// SPDX-License-Identifier: BSD-3-Clause
#include "dialogs/gradient.h"

#include <gtest/gtest.h>
#include <set>

namespace quadrel {
namespace {

TEST(Gradient, LinearEntriesAndQuantizedBands) {
    CGradient g;
    g.SetInterpolationMethod(kInterpolateLinear);
    g.SetStartPegColour(0xFF000000u);
    g.SetEndPegColour(0xFFC000C0u);
    // Entry i is taken at position i/256, so the last entry falls short of the end colour. The
    // channel 0xC0 × 255 / 256 gives 0xBF, and entry 128 gives 0x60.
    const std::vector<uint32_t> e = g.MakeEntries(256);
    ASSERT_EQ(e.size(), 256u);
    EXPECT_EQ(e[0], 0xFF000000u);
    EXPECT_EQ(e[128], 0xFF600060u);
    EXPECT_EQ(e[255], 0xFFBF00BFu);

    // With 4 bands each band takes the colour at its midpoint. Entries 0 to 63 use position 0.125,
    // entries 64 to 127 share one colour, and the last band uses 0.875.
    g.SetQuantization(4);
    const std::vector<uint32_t> q = g.MakeEntries(256);
    EXPECT_EQ(std::set<uint32_t>(q.begin(), q.end()).size(), 4u);
    EXPECT_EQ(q[0], g.ColourFromPosition(0.125f));
    EXPECT_EQ(q[64], q[127]);
    EXPECT_EQ(q[255], CGradient::Interpolate(kInterpolateLinear, 0xFF000000u, 0xFFC000C0u, 0.875f, 0.0f, 1.0f));

    // With a background in use, position 0 and entry 0 give the background colour. Positions
    // outside 0 to 1 give 0.
    g.SetUseBackground(true);
    g.SetBackgroundColour(0x12345678u);
    EXPECT_EQ(g.MakeEntries(4)[0], 0x12345678u);
    EXPECT_EQ(g.ColourFromPosition(0.0f), 0x12345678u);
    EXPECT_EQ(g.ColourFromPosition(1.5f), 0u);
    EXPECT_EQ(g.ColourFromPosition(-0.1f), 0u);
}

TEST(Gradient, PegsKeepTheirIdsAndOrder) {
    CGradient g;
    // AddPeg returns the new peg's index in position order, not its id. The peg at 0.2 sorts
    // before the one at 0.6, so both calls return 0.
    const int a = g.AddPeg(0xFF00FF00u, 0.6f);
    const int b = g.AddPeg(0xFF0000FFu, 0.2f);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0); // the new peg sorts in front
    EXPECT_EQ(g.GetPeg(1).colour, 0xFF00FF00u);
    // A position above 1 is clamped to 1.
    EXPECT_FLOAT_EQ(g.GetPeg(g.AddPeg(0xFFFFFFFFu, 1.5f)).position, 1.0f);
    const int32_t id = g.GetPeg(0).id;
    // SetPeg re-sorts the pegs and returns the moved peg's new index, while its id stays the same.
    const int moved = g.SetPeg(0, 0xFF0000FFu, 0.9f);
    EXPECT_EQ(g.GetPeg(moved).id, id);
    EXPECT_EQ(moved, 1);
    EXPECT_GT(CPeg().id, id); // ids only grow
    // The start peg can be recoloured but not moved. SetPeg returns -1 and the position stays at
    // 0.
    EXPECT_EQ(g.SetPeg(kPegStart, 0xFF111111u, 0.5f), -1);
    EXPECT_EQ(g.GetPeg(kPegStart).colour, 0xFF111111u);
    EXPECT_FLOAT_EQ(g.GetPeg(kPegStart).position, 0.0f);
    // A peg index past the end, a negative peg index and an unknown interpolation method all throw
    // std::invalid_argument.
    EXPECT_THROW(g.SetPeg(7, 0, 0), std::invalid_argument);
    EXPECT_THROW(g.GetPeg(3), std::invalid_argument);
    EXPECT_THROW(g.RemovePeg(-1), std::invalid_argument);
    EXPECT_THROW(g.SetInterpolationMethod(10), std::invalid_argument);
    g.RemovePeg(0);
    // Three pegs were added and one is removed, which leaves two.
    EXPECT_EQ(g.GetPegCount(), 2);
}

TEST(Gradient, InterpolationMethods) {
    const uint32_t a = 0xFF000000u, b = 0xFFFFFFFFu;
    // The flat methods keep one end's colour across the whole span.
    EXPECT_EQ(CGradient::Interpolate(kInterpolateFlatStart, a, b, 0.5f, 0, 1), a);
    EXPECT_EQ(CGradient::Interpolate(kInterpolateFlatEnd, a, b, 0.5f, 0, 1), b);
    // FlatMid gives the halfway colour even at 0.1.
    EXPECT_EQ(CGradient::Interpolate(kInterpolateFlatMid, a, b, 0.1f, 0, 1), 0xFF7F7F7Fu);
    EXPECT_EQ(CGradient::Interpolate(kInterpolateCosine, a, b, 0.5f, 0, 1), 0xFF7F7F7Fu);
    // Reverse at 0.25 gives the colour that linear interpolation gives at 0.75.
    EXPECT_EQ(CGradient::Interpolate(kInterpolateReverse, a, b, 0.25f, 0, 1), 0xFFBFBFBFu);
    // When the span's start equals its end, the first colour comes back and no division by a zero
    // width takes place.
    EXPECT_EQ(CGradient::Interpolate(kInterpolateLinear, a, b, 0.3f, 0.3f, 0.3f), a);

    // Red to red with a green peg at 0.33: the hue runs forward through yellow, then cyan, blue, magenta.
    CGradient hue;
    hue.SetInterpolationMethod(kInterpolateHue);
    hue.SetStartPegColour(0xFFFF0000u);
    hue.SetEndPegColour(0xFFFF0000u);
    hue.AddPeg(0xFF00FF00u, 0.33f);
    // 0.165 lies halfway between the red start and the green peg at 0.33.
    const uint32_t yellowish = hue.ColourFromPosition(0.165f);
    EXPECT_GT((yellowish >> 16) & 0xFF, 200u);
    EXPECT_GT((yellowish >> 8) & 0xFF, 200u);
    EXPECT_LT(yellowish & 0xFF, 40u);
    const uint32_t bluish = hue.ColourFromPosition(0.665f);
    EXPECT_GT(bluish & 0xFF, 200u);
    EXPECT_LT((bluish >> 8) & 0xFF, 60u);
    EXPECT_EQ(hue.ColourFromPosition(0.33f), 0xFF00FF00u);

    // The shorter way from red to blue goes through magenta, the longer one through green and cyan.
    const uint32_t shortWay = CGradient::Interpolate(kInterpolateHueShort, 0xFFFF0000u, 0xFF0000FFu, 0.5f, 0, 1);
    const uint32_t longWay = CGradient::Interpolate(kInterpolateHueLong, 0xFFFF0000u, 0xFF0000FFu, 0.5f, 0, 1);
    EXPECT_GT((shortWay >> 16) & 0xFF, 200u);
    EXPECT_GT(shortWay & 0xFF, 200u);
    EXPECT_GT((longWay >> 8) & 0xFF, 200u);
}

} // namespace
} // namespace quadrel
