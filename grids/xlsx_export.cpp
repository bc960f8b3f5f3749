// SPDX-License-Identifier: BSD-3-Clause
#include "grids/xlsx_export.h"

#include "grids/grid_model.h"
#include "persistence/table_writer.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <xlsxwriter.h>

namespace quadrel {

namespace {

// Only these numeric types become spreadsheet numbers; everything else is written as text.
bool isNumber(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// The number a cell holds: a float as the double of its shortest text (1.12, not the 1.12000000476837 of its
// widened value), so the workbook shows what the CSV and quadrel-cli print.
double cellNumber(const QVariant& v) {
    // Doubles and integers convert directly; only floats go through the text round trip.
    if (v.typeId() == QMetaType::Float) return std::strtod(formatNumber(v.toFloat(), kShortestSingle).c_str(), nullptr);
    return v.toDouble();
}

} // namespace

bool writeXlsx(const GridTable& table, const std::string& path, std::string& error) {
    // A table without columns is refused before any file is created.
    if (table.columns == 0) {
        error = "the table has no columns";
        return false;
    }
    lxw_workbook* workbook = workbook_new(path.c_str());
    if (!workbook) {
        error = "cannot create " + path;
        return false;
    }
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    // The header row and the key or row header column each shift the cells by one. With both, the
    // table cell (0, 0) lands on sheet row 1, column 1.
    const int top = table.topHeaderRows > 0 ? 1 : 0;
    // The row key column (the feature table's Id) comes first, as in the CSV.
    const bool key = !table.rowKeyColumn.isEmpty();
    const int left = table.leftHeaderColumns > 0 || key ? 1 : 0;
    std::map<int, size_t> widths; // spreadsheet column -> longest text
    lxw_error status = LXW_NO_ERROR;
    // After the first failed write, every later put does nothing. Non-numbers with empty text
    // leave the sheet cell blank and do not count toward its width. The width is the length of the
    // text passed, even for numbers.
    auto put = [&](int row, int column, const QVariant& value, const QString& text) {
        if (status != LXW_NO_ERROR) return;
        if (isNumber(value)) {
            status = worksheet_write_number(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(column),
                                            cellNumber(value), nullptr);
        } else {
            if (text.isEmpty()) return;
            status = worksheet_write_string(sheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(column),
                                            text.toUtf8().constData(), nullptr);
        }
        widths[column] = std::max(widths[column], static_cast<size_t>(text.size()));
    };

    if (top)
        for (int c = 0; c < table.columns; ++c) {
            const GridHeader& h = table.columnHeaders[static_cast<size_t>(c)];
            if (h.present) put(0, c + left, h.text, h.text);
        }
    // The key column's title fills the corner cell above the row headers.
    if (top && key) put(0, 0, table.rowKeyColumn, table.rowKeyColumn);
    if (left)
        for (int r = 0; r < table.rows; ++r) {
            const GridHeader& h = table.rowHeaders[static_cast<size_t>(r)];
            if (!h.present) continue;
            // With a key column, a header without text writes its lparam as a number, as the
            // printout shows it.
            if (key && h.text.isEmpty())
                put(r + top, 0, static_cast<qlonglong>(h.lparam), QString::number(h.lparam));
            else
                put(r + top, 0, h.text, h.text);
        }
    for (int c = 0; c < table.columns; ++c)
        for (int r = 0; r < table.rows; ++r) {
            const GridCell& cell = table.at(r, c);
            // Only cells that exist are written; their display width comes from the value's own
            // text.
            if (cell.exists()) put(r + top, c + left, cell.value, cell.value.toString());
        }
    // Column width is the longest text plus two, kept between 8.43 and 60. For example, a
    // 10-character text gives 12.
    for (const auto& [column, chars] : widths)
        worksheet_set_column(sheet, static_cast<lxw_col_t>(column), static_cast<lxw_col_t>(column),
                             std::clamp(static_cast<double>(chars) + 2.0, 8.43, 60.0), nullptr);

    // The workbook is closed even after a write error, so it is always freed. A write error is
    // reported ahead of a close error.
    const lxw_error closed = workbook_close(workbook);
    if (status != LXW_NO_ERROR) {
        error = lxw_strerror(status);
        return false;
    }
    if (closed != LXW_NO_ERROR) {
        error = lxw_strerror(closed);
        return false;
    }
    return true;
}

} // namespace quadrel
