// SPDX-License-Identifier: BSD-3-Clause
#include "core/statistics.h"
#include "measure_fixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

using namespace quadrel;

namespace {

// Adds the values in the given order to a fresh statistic; an empty list gives the same state as a
// default-constructed one, which NoValues reads.
CStatisticBase statOf(const std::vector<double>& values) {
    CStatisticBase s;
    for (double v : values)
        s.add(v);
    return s;
}

} // namespace

TEST(Statistics, RowLabelsInOrder) {
    const auto& labels = statisticRowLabels();
    const char* want[] = {"Size",    "Sum", "Mean",     "Minimum",  "Maximum",
                          "Std Dev", "CV",  "Skewness", "Kurtosis", "Std Dev (n-1)"};
    // Row i of the label table must name the row that value(StatisticRow(i)) returns, since
    // EdgeCases prints labels[row] beside each failing value.
    for (int i = 0; i < kStatisticRowCount; ++i)
        EXPECT_STREQ(labels[static_cast<size_t>(i)], want[i]);
}

TEST(Statistics, EdgeCases) {
    struct Case {
        std::vector<double> values;
        // The expected fields follow the row order, so want[row] below pairs each with value(row).
        double size, sum, mean, min, max, sd, cv, skew, kurt, sampleSd;
    };
    // For 1, 2, 3 the mean is 2 and the squared deviations 1, 0, 1 average to 2/3; the fourth
    // powers also average to 2/3, and (2/3)/(2/3)^2 - 3 gives -1.5, so kurtosis is reported with 3
    // subtracted. For -3, -1, -2 the CV keeps the negative sign of the mean.
    const double sd123 = std::sqrt(2.0 / 3.0);
    // The sample deviation divides by n - 1: 1 for 1, 2, 3 where the population one gives sqrt(2/3).
    const Case cases[] = {
        {{1, 2, 3}, 3, 6, 2, 1, 3, sd123, sd123 / 2, 0, -1.5, 1},
        {{5}, 1, 5, 5, 5, 5, 0, 0, 0, 0, 0},
        {{-3, -1, -2}, 3, -6, -2, -3, -1, sd123, -sd123 / 2, 0, -1.5, 1}, // the maximum is -1, not 0
        {{-1, 1}, 2, 0, 0, -1, 1, 1, 0, 0, -2, std::sqrt(2.0)},           // mean 0: CV 0
        {{2, 2, 2, 2}, 4, 8, 2, 2, 2, 0, 0, 0, 0, 0},                     // no spread: no skewness
        {{1, 1, 1, 5}, 4, 8, 2, 1, 5, std::sqrt(3.0), std::sqrt(3.0) / 2, 2.0 / std::sqrt(3.0), 7.0 / 3.0 - 3.0, 2},
    };
    // In the last case the deviations -1, -1, -1, 3 give variance 12/4 = 3, third moment 24/4 = 6
    // and skewness 6/3^1.5 = 2/sqrt(3), fourth moment 84/4 = 21 and kurtosis 21/9 - 3 = 7/3 - 3.
    for (const Case& c : cases) {
        const CStatisticBase s = statOf(c.values);
        // The trace gives the count of values and the streamed label gives the row, which together
        // locate a failure.
        SCOPED_TRACE(c.values.size());
        const double want[] = {c.size, c.sum, c.mean, c.min, c.max, c.sd, c.cv, c.skew, c.kurt, c.sampleSd};
        for (int row = 0; row < kStatisticRowCount; ++row)
            EXPECT_NEAR(s.value(static_cast<StatisticRow>(row)), want[row], 1e-12) << statisticRowLabels()[row];
    }
}

TEST(Statistics, NoValues) {
    const CStatisticBase s;
    EXPECT_EQ(s.value(StatisticRow::Size), 0.0);
    EXPECT_EQ(s.value(StatisticRow::Mean), 0.0);
    EXPECT_EQ(s.value(StatisticRow::StdDev), 0.0);
    EXPECT_EQ(s.value(StatisticRow::Skewness), 0.0);
    // With no values the minimum reads as the largest finite double and the maximum as its
    // negative.
    EXPECT_EQ(s.value(StatisticRow::Minimum), 1.7976931348623157e308);
    EXPECT_EQ(s.value(StatisticRow::Maximum), -1.7976931348623157e308);
}

TEST(Statistics, LargeMeanSmallSpreadStaysANumber) {
    // From the raw powers the variance of these cancels to a negative number.
    for (double base : {1e8, 1e9, 123456789.0, -1e8}) {
        // Near 1e8 the sum of squares is about 3e16, past 2^53, where doubles no longer hold every
        // integer, so the deviation must still come out as the spread of 1, 2, 3.
        const CStatisticBase s = statOf({base, base + 1, base + 2});
        SCOPED_TRACE(base);
        EXPECT_NEAR(s.stdDev(), std::sqrt(2.0 / 3.0), 1e-6);
        // The mean is base + 1, so CV takes the sign of base and is negative for -1e8.
        EXPECT_NEAR(s.cv(), std::sqrt(2.0 / 3.0) / (base + 1), 1e-12);
        EXPECT_NEAR(s.skewness(), 0.0, 1e-6);
        EXPECT_NEAR(s.kurtosis(), -1.5, 1e-6);
    }
    // Equal huge values: no spread at all.
    const CStatisticBase same = statOf({1e15 + 1, 1e15 + 1, 1e15 + 1});
    // Compared exactly: identical inputs must give zero, not a small residue.
    EXPECT_EQ(same.stdDev(), 0.0);
    EXPECT_EQ(same.kurtosis(), 0.0);
}

TEST(Statistics, ValueTableAndStatisticsTable) {
    using fixture::recordOf;
    using fixture::rectanglePixels;
    const TCellBaseFeature a = recordOf(rectanglePixels(4, 6, 3, 3), 0xFF000001u);
    const TCellBaseFeature b = recordOf(rectanglePixels(20, 6, 5, 2), 0xFF000002u);
    const TSetOfFeatures features{FeatureId::XCenter, FeatureId::Area, TFeature(99)};
    // The working list decides the order of the values.
    const FeatureValueTable table = computeFeatureValues(features, {&b, &a}, calibrationScale(2, 2, 0));
    ASSERT_EQ(table.size(), 3u);
    // Area comes first although it is listed after XCenter, because the table is ordered by
    // feature identifier.
    EXPECT_EQ(table.begin()->first, TFeature(FeatureId::Area)); // keyed by identifier
    const std::vector<double>& area = *table.at(FeatureId::Area);
    ASSERT_EQ(area.size(), 2u);
    EXPECT_EQ(area[0], 2.5);
    EXPECT_EQ(area[1], 2.25);
    EXPECT_EQ((*table.at(FeatureId::XCenter))[1], 5.0);
    // An identifier with no known feature still gets a column, holding 0 for the cell.
    EXPECT_EQ((*table.at(TFeature(99)))[0], 0.0);

    const StatisticsTable stats = computeStatistics(table);
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats.at(FeatureId::Area).count(), 2.0);
    // The sum is 2.5 + 2.25, the two area values above.
    EXPECT_EQ(stats.at(FeatureId::Area).sum(), 4.75);

    // No working cells: no statistics at all.
    const FeatureValueTable empty = computeFeatureValues(features, {}, {});
    // Without cells each requested feature still has an entry, but computeStatistics yields no
    // entry for any of them.
    EXPECT_EQ(empty.size(), 3u);
    EXPECT_TRUE(computeStatistics(empty).empty());
}
