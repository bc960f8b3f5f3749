// SPDX-License-Identifier: BSD-3-Clause
#include "core/statistics.h"

#include "core/feature_catalog.h"
#include "core/parallel.h"

#include <algorithm>
#include <cmath>

namespace quadrel {

FeatureValueTable computeFeatureValues(const TSetOfFeatures& features,
                                       const std::vector<const TCellBaseFeature*>& cells, FeatureScale scale) {
    // Null cells are dropped, so row i of every column belongs to the i-th non-null cell, not to
    // cells[i].
    std::vector<const TCellBaseFeature*> present;
    present.reserve(cells.size());
    for (const TCellBaseFeature* cell : cells)
        if (cell) present.push_back(cell);
    std::vector<std::shared_ptr<std::vector<double>>> columns;
    columns.reserve(features.size());
    // Each column is sized before the loop, so batches write their own rows by index with no lock.
    for (size_t k = 0; k < features.size(); ++k)
        columns.push_back(std::make_shared<std::vector<double>>(present.size()));
    // Cell by cell, so the derived values of a cell are worked out once for all its features; batches of
    // cells in parallel, each writing its own rows.
    constexpr size_t kBatch = 128;
    // The label is a whole number kept exactly; every other feature is the single-precision value it always was.
    std::vector<char> whole(features.size());
    for (size_t k = 0; k < features.size(); ++k) {
        // A feature the catalogue does not find is rounded to single precision like the rest.
        const FeatureEntry* entry = findFeature(features[k].id());
        whole[k] = entry && featureIsWhole(*entry);
    }
    // Rounds up: 300 cells make 3 batches, the last covering cells 256 to 299; no cells means no
    // batches.
    parallelFor((present.size() + kBatch - 1) / kBatch, [&](size_t batch) {
        const size_t end = std::min(present.size(), (batch + 1) * kBatch);
        for (size_t i = batch * kBatch; i < end; ++i) {
            const CellFeatureValues values(*present[i], scale);
            for (size_t k = 0; k < features.size(); ++k)
                (*columns[k])[i] = whole[k] ? values.valueDouble(features[k])
                                            : static_cast<double>(values.value(features[k]));
        }
    });
    FeatureValueTable table;
    for (size_t k = 0; k < features.size(); ++k)
        table.emplace(features[k], std::move(columns[k]));
    return table;
}

const std::array<const char*, kStatisticRowCount>& statisticRowLabels() {
    static const std::array<const char*, kStatisticRowCount> labels = {
        "Size", "Sum", "Mean", "Minimum", "Maximum", "Std Dev", "CV", "Skewness", "Kurtosis", "Std Dev (n-1)"};
    return labels;
}

void CStatisticBase::add(double v) {
    if (v < m_min) m_min = v;
    if (v > m_max) m_max = v;
    const double v2 = v * v;
    m_sum += v;
    m_sum2 += v2;
    m_sum3 += v2 * v;
    m_sum4 += v2 * v2;

    // One-pass update of the central sums (Welford, extended to the third and fourth powers).
    const double n1 = m_count;
    m_count += 1;
    const double n = m_count;
    // Worked example: after a value 4 the running mean is 4; the next value 6 gives n 2, delta 2,
    // dn 1 and term 2, so the mean moves to 5 and m2 grows by 2, the squared deviations of 4 and 6
    // from 5.
    const double delta = v - m_runMean;
    const double dn = delta / n;
    const double dn2 = dn * dn;
    const double term = delta * dn * n1;
    m_runMean += dn;
    // The fourth and third sums are updated before m2 because their formulas need the old lower
    // sums.
    m_m4 += term * dn2 * (n * n - 3 * n + 3) + 6 * dn2 * m_m2 - 4 * dn * m_m3;
    m_m3 += term * dn * (n - 2) - 3 * dn * m_m2;
    m_m2 += term;
}

double CStatisticBase::mean() const {
    // With no values the mean is the sum rather than a division by zero.
    return m_count == 0 ? m_sum : m_sum / m_count;
}

double CStatisticBase::stdDev() const {
    if (m_count < 2) return 0.0;
    // Population deviation, dividing by n; a variance pushed below zero by rounding gives 0.
    const double variance = m_m2 / m_count;
    return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

double CStatisticBase::sampleStdDev() const {
    if (m_count < 2) return 0.0;
    const double variance = m_m2 / (m_count - 1);
    return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

double CStatisticBase::cv() const {
    const double m = mean();
    // A zero mean gives 0 rather than an infinite ratio.
    return m == 0.0 ? 0.0 : stdDev() / m;
}

double CStatisticBase::skewness() const {
    const double s = stdDev();
    if (m_count == 0 || s == 0.0) return 0.0;
    // Population skewness from the same central sums; a constant column, or a single value, gives
    // 0 because s is then 0.
    return (m_m3 / m_count) / (s * s * s);
}

double CStatisticBase::kurtosis() const {
    const double s = stdDev();
    if (m_count == 0 || s == 0.0) return 0.0;
    const double s2 = s * s;
    // Excess kurtosis: the fourth central moment over s to the fourth, minus 3.
    return (m_m4 / m_count) / (s2 * s2) - 3.0;
}

double CStatisticBase::value(StatisticRow row) const {
    switch (row) {
    case StatisticRow::Size:
        return m_count;
    case StatisticRow::Sum:
        return m_sum;
    case StatisticRow::Mean:
        return mean();
    case StatisticRow::Minimum:
        return m_min;
    case StatisticRow::Maximum:
        return m_max;
    case StatisticRow::StdDev:
        return stdDev();
    case StatisticRow::CV:
        return cv();
    case StatisticRow::Skewness:
        return skewness();
    case StatisticRow::Kurtosis:
        return kurtosis();
    case StatisticRow::SampleStdDev:
        return sampleStdDev();
    }
    // Reached only for a value outside the listed rows.
    return 0.0;
}

StatisticsTable computeStatistics(const FeatureValueTable& values) {
    StatisticsTable table;
    for (const auto& [feature, column] : values) {
        if (!column) continue;
        CStatisticBase stat;
        for (double v : *column)
            stat.add(v);
        // An empty column leaves its feature out of the table altogether.
        if (stat.count() != 0) table.emplace(feature, std::move(stat));
    }
    return table;
}

} // namespace quadrel
