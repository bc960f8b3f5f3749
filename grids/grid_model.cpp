// SPDX-License-Identifier: BSD-3-Clause
#include "grids/grid_model.h"

#include "grids/scientific_format.h"

#include <algorithm>
#include <numeric>

namespace quadrel {

// Clears every header and cell to empty; nothing of the previous contents survives, so callers
// fill the table afterwards.
void GridTable::resize(int rowCount, int columnCount) {
    rows = rowCount;
    columns = columnCount;
    columnHeaders.assign(static_cast<size_t>(columnCount), GridHeader{});
    rowHeaders.assign(static_cast<size_t>(rowCount), GridHeader{});
    cells.assign(static_cast<size_t>(rowCount) * static_cast<size_t>(columnCount), GridCell{});
}

// A cell without a value shows nothing, a scientific cell goes through formatNumber, and any other
// cell shows its QVariant text.
QString GridTable::displayText(int row, int column) const {
    const GridCell& c = at(row, column);
    if (!c.exists()) return {};
    if (c.scientific) return formatNumber(c.value);
    return c.value.toString();
}

void GridTable::setColumnHeader(int column, const QString& text, int extent, qint64 lparam) {
    columnHeaders[static_cast<size_t>(column)] = GridHeader{true, text, lparam, extent};
}

void GridTable::setRowHeader(int row, const QString& text, int extent, qint64 lparam) {
    rowHeaders[static_cast<size_t>(row)] = GridHeader{true, text, lparam, extent};
}

GridModel::GridModel(QObject* parent) : QAbstractTableModel(parent) {}

// Row i of the new table is taken as document row i. A standing sort is applied inside the same
// reset, so views only ever see the sorted table.
void GridModel::setTable(GridTable table) {
    beginResetModel();
    m_table = std::move(table);
    m_origin.resize(static_cast<size_t>(m_table.rows));
    std::iota(m_origin.begin(), m_origin.end(), 0);
    if (m_sortColumn >= 0) applyOrder(sortedOrder());
    endResetModel();
}

std::vector<int> GridModel::sortedOrder() const {
    std::vector<int> order(static_cast<size_t>(m_table.rows));
    std::iota(order.begin(), order.end(), 0);
    const int column = m_sortColumn;
    const bool descending = m_sortOrder == Qt::DescendingOrder;
    auto isNumber = [](const QVariant& v) { return v.typeId() != QMetaType::QString; };
    // -1 when a sorts before b, 1 after, 0 when equal; empty cells go last either way.
    auto compare = [&](int a, int b) {
        const GridCell& x = m_table.at(a, column);
        const GridCell& y = m_table.at(b, column);
        // Existing cells come before empty ones before the direction is applied, so empty cells
        // stay last in descending order too.
        if (x.exists() != y.exists()) return x.exists() ? -1 : 1;
        if (!x.exists()) return 0;
        int c = 0;
        if (isNumber(x.value) && isNumber(y.value)) {
            const double u = x.value.toDouble(), v = y.value.toDouble();
            c = u < v ? -1 : (v < u ? 1 : 0);
        } else {
            c = QString::localeAwareCompare(x.value.toString(), y.value.toString());
            c = c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        return descending ? -c : c;
    };
    // An out-of-range column, -1 included, sorts by document row and so restores the document's
    // order. Ties also fall back to the document row. Example: values 3,1,3 at document rows 0,1,2
    // ascending give 1 (row 1), 3 (row 0), 3 (row 2).
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        if (column < 0 || column >= m_table.columns) return m_origin[a] < m_origin[b];
        const int c = compare(a, b);
        return c != 0 ? c < 0 : m_origin[a] < m_origin[b];
    });
    return order;
}

void GridModel::applyOrder(const std::vector<int>& order) {
    // order[i] is the row that moves to place i.
    GridTable t = m_table;
    std::vector<int> origin(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const int from = order[i];
        for (int c = 0; c < t.columns; ++c) t.at(static_cast<int>(i), c) = m_table.at(from, c);
        t.rowHeaders[i] = m_table.rowHeaders[static_cast<size_t>(from)];
        origin[i] = m_origin[static_cast<size_t>(from)];
    }
    m_table = std::move(t);
    m_origin = std::move(origin);
}

void GridModel::sort(int column, Qt::SortOrder order) {
    m_sortColumn = column;
    m_sortOrder = order;
    // With fewer than two rows there is nothing to move, but the column and order are still kept
    // for tables handed over later.
    if (m_table.rows < 2) return;
    const std::vector<int> newOrder = sortedOrder();
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> placeOf(newOrder.size());
    // placeOf inverts newOrder: newOrder {2,0,1} gives placeOf {1,2,0}, so old row 0 ends up at
    // row 1.
    for (size_t i = 0; i < newOrder.size(); ++i) placeOf[static_cast<size_t>(newOrder[i])] = static_cast<int>(i);
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    // The persistent indexes are mapped while the rows still sit at their old places, before
    // applyOrder moves them.
    for (const QModelIndex& i : from) to << index(placeOf[static_cast<size_t>(i.row())], i.column());
    applyOrder(newOrder);
    changePersistentIndexList(from, to);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void GridModel::setCellValue(int row, int column, const QVariant& value) {
    // Positions outside the table are ignored without a signal.
    if (row < 0 || column < 0 || row >= m_table.rows || column >= m_table.columns) return;
    m_table.at(row, column).value = value;
    const QModelIndex i = index(row, column);
    Q_EMIT dataChanged(i, i);
}

int GridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_table.rows;
}

int GridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_table.columns;
}

QVariant GridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_table.rows || index.column() >= m_table.columns) return {};
    const GridCell& c = m_table.at(index.row(), index.column());
    switch (role) {
    case Qt::DisplayRole:
        return m_table.displayText(index.row(), index.column());
    case Qt::EditRole:
        return c.value;
    case Qt::TextAlignmentRole:
        // Texts are aligned left; numbers and cells without a value are aligned right.
        if (c.value.typeId() == QMetaType::QString) return int(Qt::AlignLeft | Qt::AlignVCenter);
        return int(Qt::AlignRight | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return QAbstractTableModel::headerData(section, orientation, role);
    if (orientation == Qt::Horizontal) {
        if (section < 0 || section >= m_table.columns) return {};
        return m_table.columnHeaders[static_cast<size_t>(section)].text;
    }
    if (section < 0 || section >= m_table.rows) return {};
    const GridHeader& h = m_table.rowHeaders[static_cast<size_t>(section)];
    // A row number replaces only an empty header text, looked up by the header's lparam.
    if (h.text.isEmpty() && !m_rowNumbers.empty())
        if (auto it = m_rowNumbers.find(h.lparam); it != m_rowNumbers.end()) return it->second;
    return h.text;
}

Qt::ItemFlags GridModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // At most one column is editable; the default of -1 makes none editable.
    if (index.isValid() && index.column() == m_editableColumn) f |= Qt::ItemIsEditable;
    return f;
}

// The value is not stored here: the text goes to the owner through cellEdited, and returning true
// tells the view the edit was accepted.
bool GridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !index.isValid()) return false;
    Q_EMIT cellEdited(index.row(), index.column(), value.toString());
    return true;
}

} // namespace quadrel
