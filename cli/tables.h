// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "cli/analysis.h"
#include "cli/batch.h"
#include "cli/command_table.h"
#include "persistence/table_writer.h"

#include <string>
#include <vector>

namespace quadrel::cli {

// Throws "cannot open: REASON" with the system's reason when a file cannot be read, or "not a regular file".
void checkReadable(const std::string& path);

// What a file's analysis says about itself: the JSON members of its block and the line of --verbose.
struct Described {
    JsonValue::Object meta;
    std::string verbose; // one line for stderr
};
// The options that shape a table; where and how fast it was written, and which inputs, are no part of it.
JsonValue::Object shapingOptions(const Invocation& inv);
Described describe(const std::string& shown, const std::string& path, CQuadrelDoc& doc, const AnalysisPlan& plan,
                   const Invocation& inv, size_t cellCount);

// A table command: its columns after Id/File and how a document fills its rows.
struct TableKind {
    std::string firstColumn; // "Id", "Statistic" or "" (classes put File first)
    std::string rowsKey;
    std::vector<std::string> (*columns)(const FeatureList& features);
    // Rows without the first and File columns.
    std::vector<TableRow> (*rows)(CQuadrelDoc& doc);
};
extern const TableKind kMeasure;
extern const TableKind kStats;
extern const TableKind kClasses;

// What a table command needs to make one input's piece of the table: the checked plan, the options as
// given (they describe JSON blocks) and the writer with the columns the options give.
struct TableSetup {
    const TableKind* kind;
    AnalysisPlan plan;
    Invocation inv;
    bool withFile;
    bool verbose;
    TableWriter writer;
    // --header units: each outcome carries the line of column names with its units.
    bool unitsHeader = false;
};
// The line of column names of `writer` with the units of the document's features: "Area (µm²)".
std::string unitsHeader(const TableWriter& writer, const CQuadrelDoc& doc);
// Throws UsageError for options the tool refuses, with its words.
TableSetup tableSetup(const Invocation& inv, const TableKind& kind, bool withFile, TableFormat format, bool verbose);

// What makes a table of --output-dir what it is: the command, the columns, the format and the options that
// shape the values, as one line of JSON. The folder's record (".quadrel-cli-tables", lines of
// "NAME<TAB>SETTINGS", the last line of a name holding, an empty SETTINGS withdrawing it) keeps it for each
// table, so that --skip-done skips only a table this very run would have written.
std::string tableSettings(const Invocation& inv, const TableKind& kind, TableFormat format, const TableWriter& writer);

// One input's block of the table (each page on its own with --page all), exactly as the tool writes it;
// `shown` is its File column, `path` what is opened. Throws when the file fails; with --page all a page
// that fails is named in the outcome's error and the others are kept. The tool's worker processes and the
// Python package's batch tasks both run this.
FileOutcome tableBlock(const TableSetup& setup, const std::string& shown, const std::string& path);

} // namespace quadrel::cli
