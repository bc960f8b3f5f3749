// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QByteArray>
#include <QString>

namespace quadrel {

struct GridTable;

// The table in the one CSV dialect of the program and quadrel-cli, whatever the locale: "," between fields,
// "." as decimal point, full precision (the cells' values, not their rounded display texts), fields quoted
// only when they must be, "\n" line ends, UTF-8. A table with a row key column (the feature table's "Id")
// writes it first; column headers are the first line.
QByteArray csvBytes(const GridTable& table);

// Writes csvBytes to a file, replacing it only once it is complete; false with the reason when it cannot.
bool writeCsvFile(const GridTable& table, const QString& path, QString* error);

} // namespace quadrel
