// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QVariant>
#include <unordered_map>
#include <vector>

namespace quadrel {

// A header cell of the top row or the left column.
struct GridHeader {
    bool present = false;
    QString text;
    qint64 lparam = 0;
    int extent = 0;
};

// A data cell: a value and how it is shown. A cell without a value does not exist.
struct GridCell {
    QVariant value;
    bool scientific = false; // a measured number: shown by formatNumber, exported at full precision
    qint64 lparam = 0;
    bool exists() const { return value.isValid(); }
};

// What a result table holds: the data cells and the outer header row and column. The exports and the
// printer read this, so they work on exactly what the table shows.
struct GridTable {
    int rows = 0;
    int columns = 0;
    int topHeaderRows = 0;
    int leftHeaderColumns = 0;
    int leftHeaderWidth = 0;
    // The name of the column the exports write first with each row's key: the row header's text, or its
    // lparam when the text is empty (the feature table's cell label). Empty: no such column.
    QString rowKeyColumn;
    std::vector<GridHeader> columnHeaders;
    std::vector<GridHeader> rowHeaders;
    std::vector<GridCell> cells; // row-major

    void resize(int rowCount, int columnCount);
    GridCell& at(int row, int column) { return cells[static_cast<size_t>(row) * columns + column]; }
    const GridCell& at(int row, int column) const { return cells[static_cast<size_t>(row) * columns + column]; }
    // The text a cell shows.
    QString displayText(int row, int column) const;
    void setColumnHeader(int column, const QString& text, int extent, qint64 lparam);
    void setRowHeader(int row, const QString& text, int extent, qint64 lparam);
};

// The Qt model over a GridTable. Tables are filled by building a new GridTable and handing it over in
// one step; single edits (a rename) go through setCellValue.
class GridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit GridModel(QObject* parent = nullptr);

    const GridTable& table() const { return m_table; }
    void setTable(GridTable table);
    void setCellValue(int row, int column, const QVariant& value);
    // Columns whose cells can be edited in place (only when the owner starts the edit).
    void setEditableColumn(int column) { m_editableColumn = column; }
    // Numbers shown in the row headers that have no text, by the rows' lparam (the screen only: printing and
    // exports keep the headers' own text).
    void setRowNumbers(std::unordered_map<qint64, int> numbers) { m_rowNumbers = std::move(numbers); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    // Reorders the rows (their headers with them) by a column: numbers by value, texts in the locale's
    // order, empty cells last; rows that compare equal keep the document's order. A column of -1 puts the
    // document's order back. The order holds for every table handed over later, and persistent indexes
    // (the view's selection) move with their rows.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

Q_SIGNALS:
    // The user finished editing a cell in place; the owner decides what the cell keeps.
    void cellEdited(int row, int column, const QString& text);

private:
    std::unordered_map<qint64, int> m_rowNumbers;
    std::vector<int> sortedOrder() const;
    void applyOrder(const std::vector<int>& order);

    GridTable m_table;
    std::vector<int> m_origin; // the document's row number of every row
    int m_editableColumn = -1;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
};

} // namespace quadrel
