// SPDX-License-Identifier: BSD-3-Clause
#include "grids/statistic_grid.h"

#include "core/statistics.h"
#include "document/quadrel_doc.h"
#include "grids/feature_grid.h"
#include "grids/grid_model.h"
#include "commands/action_registry.h"

#include <QHeaderView>

namespace quadrel {

// The table is filled at construction, so it shows the current statistics before any hint arrives.
CStatisticGridView::CStatisticGridView(CQuadrelDoc& doc, ActionRegistry& registry, QWidget* parent)
    : CGridView(doc, registry, kStatisticGrid, "Statistics", parent) {
    verticalHeader()->setMinimumWidth(60);
    rebuildColumns();
}

// Empty strings are separators. FeaturesSetup is used by its plain name, not as a command of this
// grid.
std::vector<QString> CStatisticGridView::contextMenuCommands() const {
    auto g = [](const char* c) { return gridCommand(kStatisticGrid, c); };
    // Rows here are statistics, not cells: the cell commands have nothing to act on.
    return {g(cmd::SelectAll),
            g(cmd::ClearSelection),
            g(cmd::InverseSelection),
            {},
            cmd::FeaturesSetup,
            {},
            g(cmd::Print),
            g(cmd::PrintPreview),
            g(cmd::PrintSetup),
            {},
            g(cmd::ExportExcel),
            g(cmd::ExportCsv)};
}

// Only the feature list and statistics hints refill the table; every other hint is ignored.
void CStatisticGridView::documentUpdate(int hint) {
    if (hint == kHintFeatureList)
        rebuildColumns();
    else if (hint == kHintStatistics)
        fillValues();
}

// The table is rebuilt whole on each fill, so new columns need nothing beyond fillValues.
void CStatisticGridView::rebuildColumns() {
    fillValues();
}

// The row count is fixed; there is one column per feature, in the document's feature order. Each
// header carries the feature id as its lparam.
void CStatisticGridView::fillValues() {
    CQuadrelDoc& doc = document();
    const auto features = doc.GetFeatures();
    const auto statistics = doc.GetStatistics();
    GridTable t;
    t.resize(kStatisticRowCount, static_cast<int>(features->size()));
    t.topHeaderRows = 1;
    t.leftHeaderColumns = 1;
    t.leftHeaderWidth = 60;
    t.rowKeyColumn = "Statistic";
    for (int r = 0; r < kStatisticRowCount; ++r)
        t.setRowHeader(r, statisticRowLabels()[static_cast<size_t>(r)], 60, 0);
    int k = 0;
    for (const auto& [pos, feature] : *features) {
        t.setColumnHeader(k, featureColumnTitle(doc, feature.id()), 70, feature.id());
        auto it = statistics->find(feature);
        // A feature with no statistics entry keeps its column with untouched cells.
        if (it != statistics->end())
            for (int r = 0; r < kStatisticRowCount; ++r) {
                GridCell& c = t.at(r, k);
                c.value = it->second.value(static_cast<StatisticRow>(r));
                c.scientific = true;
            }
        ++k;
    }
    // setTable swaps the model quietly. The columns are then sized to the new texts.
    setTable(std::move(t));
    resizeColumnsToContents();
}

} // namespace quadrel
