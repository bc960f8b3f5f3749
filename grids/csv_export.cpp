// SPDX-License-Identifier: BSD-3-Clause
#include "grids/csv_export.h"

#include "grids/grid_model.h"
#include "persistence/table_writer.h"

#include <QSaveFile>

namespace quadrel {

namespace {

// Invalid or null values become empty fields, integer kinds become int64, doubles go through
// doubleNumber, and any other type is written as its text.
TableValue tableValue(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return {};
    switch (value.typeId()) {
    case QMetaType::Float:
        // A measured value: the fewest digits that read back as the same float, as quadrel-cli prints it.
        return singleNumber(value.toFloat());
    case QMetaType::Double:
        return doubleNumber(value.toDouble());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return static_cast<int64_t>(value.toLongLong());
    default:
        return value.toString().toStdString();
    }
}

} // namespace

QByteArray csvBytes(const GridTable& table) {
    // With a row key column, the header line and every row gain one leading field.
    const bool key = !table.rowKeyColumn.isEmpty();
    std::vector<std::string> columns;
    if (key) columns.push_back(table.rowKeyColumn.toStdString());
    for (int c = 0; c < table.columns; ++c) {
        const GridHeader& h = table.columnHeaders[static_cast<size_t>(c)];
        // A column gets its header text only when the table has a top header row and the header
        // was set; otherwise an empty name keeps the field count aligned with the rows.
        columns.push_back(table.topHeaderRows > 0 && h.present ? h.text.toStdString() : std::string());
    }
    std::vector<TableRow> rows(static_cast<size_t>(table.rows));
    for (int r = 0; r < table.rows; ++r) {
        TableRow& row = rows[static_cast<size_t>(r)];
        if (key) {
            const GridHeader& h = table.rowHeaders[static_cast<size_t>(r)];
            // The key field is empty for a row without a header, the lparam number when the header
            // text is empty (the feature table's label 17 is written as 17), otherwise the header
            // text.
            if (!h.present)
                row.emplace_back();
            else if (h.text.isEmpty())
                row.emplace_back(static_cast<int64_t>(h.lparam));
            else
                row.emplace_back(h.text.toStdString());
        }
        for (int c = 0; c < table.columns; ++c)
            row.push_back(tableValue(table.at(r, c).value));
    }
    const TableWriter writer(TableFormat::Csv, std::move(columns));
    // The header line comes first, then all rows in one block passed with an empty first argument.
    const std::string text = writer.header() + writer.block({}, rows);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

bool writeCsvFile(const GridTable& table, const QString& path, QString* error) {
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failure
    // leaves any earlier file at `path` untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error) *error = file.errorString();
        return false;
    }
    file.write(csvBytes(table));
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace quadrel
