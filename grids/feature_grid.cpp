// SPDX-License-Identifier: BSD-3-Clause
#include "grids/feature_grid.h"

#include "core/feature_catalog.h"
#include "document/quadrel_doc.h"
#include "grids/grid_model.h"
#include "commands/action_registry.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <unordered_map>

namespace quadrel {

// Looks the name up in the feature catalog; an identifier with an empty name gets the fixed text
// as it stands.
QString featureDisplayName(int featureId) {
    const std::string& name = featureName(TFeature(featureId));
    return name.empty() ? QStringLiteral("Unknow") : QString::fromStdString(name);
}

// The display name is joined with the document's unit for that feature through columnTitle.
QString featureColumnTitle(const CQuadrelDoc& doc, int featureId) {
    return QString::fromStdString(
        columnTitle(featureDisplayName(featureId).toStdString(), doc.FeatureUnit(TFeature(featureId))));
}

CFeatureGridView::CFeatureGridView(CQuadrelDoc& doc, ActionRegistry& registry, QWidget* parent)
    : CGridView(doc, registry, kFeatureGrid, "Features", parent) {
    // Whole rows are selected because each row stands for one cell. The minimum section size of 4
    // lets rows be drawn very thin.
    setSelectionBehavior(QAbstractItemView::SelectRows);
    verticalHeader()->setMinimumSectionSize(4);
    // The rows show their place 1..N among the working cells, the numbers the image view can draw.
    verticalHeader()->setFixedWidth(fontMetrics().horizontalAdvance("00000") + 8);
    horizontalHeader()->setSectionsMovable(true);
    // Fills the view in the constructor so it shows the document's current values at once.
    rebuildColumns();
}

std::vector<QString> CFeatureGridView::contextMenuCommands() const {
    // Grid-specific commands carry this grid's id through gridCommand; the class, features setup
    // and merge/split commands go in plain. Empty entries are separators.
    auto g = [](const char* c) { return gridCommand(kFeatureGrid, c); };
    return {cmd::NewClass,
            {},
            g(cmd::SelectAll),
            g(cmd::ClearSelection),
            g(cmd::InverseSelection),
            {},
            cmd::FeaturesSetup,
            {},
            cmd::MergeCell,
            cmd::SplitCell,
            {},
            g(cmd::Print),
            g(cmd::PrintPreview),
            g(cmd::PrintSetup),
            {},
            g(cmd::ExportExcel),
            g(cmd::ExportCsv)};
}

// Each hint refreshes only what it concerns, and unknown hints are ignored. The features-setup
// hint runs the other way: it writes the user's column order into the document.
void CFeatureGridView::documentUpdate(int hint) {
    switch (hint) {
    case kHintSelection:
        selectionFromDocument();
        break;
    case kHintFeatureValues:
        fillRows();
        break;
    case kHintFeatureList:
        rebuildColumns();
        break;
    case kHintFeaturesSetup:
        columnOrderToDocument();
        break;
    case kHintCurrentCell:
        currentCellFromDocument();
        break;
    default:
        break;
    }
}

void CFeatureGridView::rebuildColumns() {
    // Columns moved by the user are put back in model order: the model follows the document's list.
    QHeaderView* h = horizontalHeader();
    // Working upward from logical 0, each step moves one column into place without disturbing
    // those already placed. Example: visual order C,A,B (logicals 2,0,1): logical 0 moves from
    // visual 1 to 0, giving A,C,B; logical 1 moves from visual 2 to 1, giving A,B,C.
    for (int logical = 0; logical < h->count(); ++logical)
        h->moveSection(h->visualIndex(logical), logical);
    fillRows();
}

void CFeatureGridView::fillRows() {
    CQuadrelDoc& doc = document();
    const auto features = doc.GetFeatures();
    const auto values = doc.GetFeatureValues();
    size_t rowCount = 0;
    // The row count is the longest feature column; shorter columns leave their bottom cells
    // without a value, so those cells do not exist.
    for (const auto& [f, v] : *values)
        if (v) rowCount = std::max(rowCount, v->size());

    GridTable t;
    t.resize(static_cast<int>(rowCount), static_cast<int>(features->size()));
    t.topHeaderRows = 1;
    t.leftHeaderColumns = 1;
    t.leftHeaderWidth = 14;
    t.rowKeyColumn = "Id";
    int k = 0;
    // Columns follow the order of the document's feature list, and `k` counts them from 0.
    for (const auto& [pos, feature] : *features) {
        t.setColumnHeader(k, featureColumnTitle(doc, feature.id()), 70, feature.id());
        const FeatureEntry* entry = findFeature(feature.id());
        // A whole feature is stored as qlonglong, dropping any fraction of the double; every other
        // feature is narrowed to float.
        const bool whole = entry && featureIsWhole(*entry);
        auto it = values->find(feature);
        if (it != values->end() && it->second) {
            const std::vector<double>& column = *it->second;
            for (size_t r = 0; r < column.size(); ++r) {
                GridCell& c = t.at(static_cast<int>(r), k);
                // The value as it was measured: a float (the exports print it as quadrel-cli does), the label whole.
                if (whole)
                    c.value = static_cast<qlonglong>(column[r]);
                else
                    c.value = static_cast<float>(column[r]);
                // Both kinds are marked scientific, so the grid shows them through formatNumber.
                c.scientific = true;
            }
        }
        ++k;
    }
    const TCellIdList working = doc.WorkingCells();
    std::unordered_map<qint64, int> place;
    // Row r's header carries the label of the r-th working cell and empty text, so the model shows
    // its place r+1 (the first row shows 1). Rows past the working cells get no header.
    for (size_t r = 0; r < working.size() && r < rowCount; ++r) {
        t.setRowHeader(static_cast<int>(r), QString(), 4, working.ids()[r].label);
        place.emplace(working.ids()[r].label, static_cast<int>(r) + 1);
    }
    // The row numbers are handed over before the table so that the reset triggered by setTable
    // already finds them.
    model().setRowNumbers(std::move(place));
    setTable(std::move(t));
    resizeColumnsToContents();
    // The rows are new; the document's selection still holds, so show it again.
    selectionFromDocument();
}

void CFeatureGridView::selectionHook() {
    // Every selected row counts, whatever area it belongs to: after "Inverse Selection" or a selection of
    // several blocks the last area alone would be the wrong cells.
    TCellIdList list("");
    // Rows without a header, past the working cells, add nothing to the document's selection.
    for (int row : selectedRows()) {
        const GridHeader& h = table().rowHeaders[static_cast<size_t>(row)];
        if (h.present) list.add(TCellId(static_cast<uint32_t>(h.lparam), 0));
    }
    // Passes this view along with the new selection as the source of the change.
    document().SetSelection(list, this);
}

void CFeatureGridView::selectionFromDocument() {
    // The map is built from the table's current rows, which are in sorted order, so the selection
    // lands on the rows as they are shown.
    std::unordered_map<uint32_t, int> rowOfLabel;
    const GridTable& t = table();
    for (int r = 0; r < t.rows; ++r) {
        const GridHeader& h = t.rowHeaders[static_cast<size_t>(r)];
        if (h.present) rowOfLabel.emplace(static_cast<uint32_t>(h.lparam), r);
    }
    QItemSelection selection;
    for (const TCellId& id : document().GetSelection()->ids()) {
        auto it = rowOfLabel.find(id.label);
        // Labels without a row are skipped, and a table without columns would give no valid range
        // for a row.
        if (it == rowOfLabel.end() || t.columns == 0) continue;
        selection.select(model().index(it->second, 0), model().index(it->second, t.columns - 1));
    }
    // When none of the document's selection is shown, the view's existing selection is left as it
    // is.
    if (selection.isEmpty()) return;
    quietly([&] { selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect); });
}

void CFeatureGridView::currentCellFromDocument() {
    const uint32_t label = document().GetCurrentCell().label;
    const GridTable& t = table();
    for (int r = 0; r < t.rows; ++r) {
        const GridHeader& h = t.rowHeaders[static_cast<size_t>(r)];
        if (!h.present || static_cast<uint32_t>(h.lparam) != label) continue;
        // NoUpdate moves the current index without touching the selection. The loop does not stop
        // at a match, so if a label sat in several rows the last one would become current.
        quietly([&] { selectionModel()->setCurrentIndex(model().index(r, 0), QItemSelectionModel::NoUpdate); });
        scrollTo(model().index(r, 0));
    }
}

// Positions are numbered 0, 1, … over the visible order of the present headers, and indexes
// outside the table are skipped. Example: Perimeter shown left of Area gives order[0] = Perimeter
// and order[1] = Area.
void CFeatureGridView::columnOrderToDocument() {
    // The features setup dialog starts from the order the user gave the columns.
    FeatureList order;
    const QHeaderView* h = horizontalHeader();
    const GridTable& t = table();
    int pos = 0;
    for (int visual = 0; visual < h->count(); ++visual) {
        const int logical = h->logicalIndex(visual);
        if (logical < 0 || logical >= t.columns) continue;
        const GridHeader& header = t.columnHeaders[static_cast<size_t>(logical)];
        if (header.present) order[pos++] = TFeature(static_cast<int32_t>(header.lparam));
    }
    document().SetFeatures(order);
}

} // namespace quadrel
