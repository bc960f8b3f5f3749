// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quadrel {

// The one writer of result tables, shared by quadrel-cli and the desktop program's exports. Whatever the
// locale: "." as decimal point, "," (CSV) or a tab (TSV) between fields and none after the last, fields
// quoted as RFC 4180 asks (only when they must be, inner quotes doubled), lines ending in "\n".

enum class TableFormat { Csv, Tsv, Json };

std::optional<TableFormat> tableFormatFromName(std::string_view name); // "csv", "tsv", "json"
const char* tableFormatName(TableFormat format);
const char* tableFormatExtension(TableFormat format); // ".csv", ".tsv", ".json"

// How many digits a number is printed with: a count of significant digits as printf's "%.Ng" takes, or one
// of these, the fewest digits that read back as exactly the same float (a measured feature value, computed
// in single precision) or the same double (a statistic).
inline constexpr int kShortestSingle = -1;
inline constexpr int kShortestDouble = 0;

// A number printed like printf's "%.Ng", but always with "." as decimal point.
struct TableNumber {
    double value = 0.0;
    int digits = kShortestDouble;
};

// A single-precision value: "11.45", not the "11.4499998" of its widened double.
inline TableNumber singleNumber(float value) { return TableNumber{value, kShortestSingle}; }
// A double: the shortest text that reads back as the same double.
inline TableNumber doubleNumber(double value) { return TableNumber{value, kShortestDouble}; }

// A field: empty, text, a whole number, a number, or a list of whole numbers (space-separated in CSV and
// TSV, an array in JSON).
using TableValue = std::variant<std::monostate, std::string, int64_t, TableNumber, std::vector<int64_t>>;
using TableRow = std::vector<TableValue>;

struct FeatureEntry;
// A feature's value as every table prints it: the label whole, any other feature as the single-precision
// number it was measured as (a value table holds them widened to double). Null `feature`: a single.
TableValue featureField(const FeatureEntry* feature, double value);

// "%.Ng" without the locale: the shortest text printf would give, with ".". With kShortestSingle or
// kShortestDouble: the fewest digits that read back as the same float or double, in fixed or scientific
// notation, whichever is shorter ("11.45", "19330000", "1e-05").
std::string formatNumber(double value, int digits);
void appendNumber(std::string& out, double value, int digits);

// A JSON value for what describes a block of rows (its file, calibration, options).
class JsonValue {
public:
    using Object = std::vector<std::pair<std::string, JsonValue>>;
    using Array = std::vector<JsonValue>;

    JsonValue() = default; // null
    JsonValue(bool b) : m_value(b) {}
    JsonValue(int v) : m_value(int64_t{v}) {}
    JsonValue(int64_t v) : m_value(v) {}
    JsonValue(double v, int digits = 17) : m_value(TableNumber{v, digits}) {}
    JsonValue(const char* s) : m_value(std::string(s)) {}
    JsonValue(std::string s) : m_value(std::move(s)) {}
    JsonValue(Object o) : m_value(std::move(o)) {}
    JsonValue(Array a) : m_value(std::move(a)) {}

    void write(std::string& out) const;

private:
    std::variant<std::monostate, bool, int64_t, TableNumber, std::string, Object, Array> m_value;
};

// Writes tables as pieces that can be produced apart (one block per source file, in any order) and joined
// in order: begin(), header(), block(), separator() between blocks, end().
class TableWriter {
public:
    // `rowsKey` names the array of rows inside a JSON block ("cells", "statistics", ...).
    TableWriter(TableFormat format, std::vector<std::string> columns, std::string rowsKey = "rows");

    TableFormat format() const { return m_format; }
    const std::vector<std::string>& columns() const { return m_columns; }

    // CSV and TSV: the line of column names; JSON has none.
    std::string header() const;
    // The same line with other titles for the columns (as many), such as the names with their units.
    std::string header(const std::vector<std::string>& titles) const;
    // CSV and TSV: one line per row (`meta` is not written). JSON: one object holding `meta`'s members, then
    // the rows as objects keyed by column name. Rows shorter than the columns are padded with empty fields.
    std::string block(const JsonValue::Object& meta, const std::vector<TableRow>& rows) const;
    // JSON frames the blocks as one array; CSV and TSV need nothing.
    std::string begin() const;
    std::string separator() const;
    std::string end() const;

    // One field as the format writes it.
    std::string field(const TableValue& value) const;
    // A CSV or TSV field appended to `out`.
    void appendDelimited(std::string& out, const TableValue& value) const;

private:
    TableFormat m_format;
    std::vector<std::string> m_columns;
    std::string m_rowsKey;
};

// A JSON string literal with its quotes.
void writeJsonString(std::string& out, std::string_view text);

} // namespace quadrel
