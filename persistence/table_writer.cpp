// SPDX-License-Identifier: BSD-3-Clause
#include "persistence/table_writer.h"

#include "core/feature_catalog.h"
#include "core/parallel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace quadrel {

namespace {

// Overloaded merges the lambdas into one visitor for std::visit, and the deduction guide lets the
// lambda types be inferred.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// The ids are joined by single spaces with none at the end, so {3, 17} gives "3 17" and an empty
// list gives "".
std::string idList(const std::vector<int64_t>& ids) {
    std::string out;
    for (int64_t id : ids) {
        if (!out.empty()) out += ' ';
        out += std::to_string(id);
    }
    return out;
}

// Quoted only when the field holds the separator, a quote or a line break, so plain numbers stay plain.
void writeDelimited(std::string& out, std::string_view text, char separator) {
    // The array is NUL-terminated so that find_first_of reads it as a C string of the separator,
    // the quote, and both line-break characters.
    const char special[] = {separator, '"', '\n', '\r', '\0'};
    if (text.find_first_of(special) == std::string_view::npos) {
        out += text;
        return;
    }
    // Inner quotes are doubled, so a"b is written as "a""b".
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void writeJsonNumber(std::string& out, const TableNumber& n) {
    // JSON has no NaN or infinity.
    if (!std::isfinite(n.value))
        out += "null";
    else
        out += formatNumber(n.value, n.digits);
}

// Empty fields become null and id lists become JSON arrays of numbers, such as [3,17].
void writeJsonField(std::string& out, const TableValue& value) {
    std::visit(
        Overloaded{[&](std::monostate) { out += "null"; }, [&](const std::string& s) { writeJsonString(out, s); },
                   [&](int64_t v) { out += std::to_string(v); }, [&](const TableNumber& n) { writeJsonNumber(out, n); },
                   [&](const std::vector<int64_t>& ids) {
                       out += '[';
                       for (size_t i = 0; i < ids.size(); ++i) {
                           if (i) out += ',';
                           out += std::to_string(ids[i]);
                       }
                       out += ']';
                   }},
        value);
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8Length(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    // The lead byte fixes the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A continuation byte or 0xF8 and above gives 0. The caller passes a
    // non-empty view.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut short by the end of the text is refused.
    if (n == 0 || n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((b(i) & 0xC0) != 0x80) return 0;
    // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80.
    if (n == 2 && c < 0xC2) return 0;                  // overlong
    if (n == 3 && c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (n == 3 && c == 0xED && b(1) >= 0xA0) return 0; // surrogates
    // This refuses lead bytes past 0xF4, overlong four-byte forms, and code points above U+10FFFF,
    // which begin F4 90 or higher.
    if (n == 4 && (c > 0xF4 || (c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
    return n;
}

} // namespace

std::optional<TableFormat> tableFormatFromName(std::string_view name) {
    // Names match exactly and are case-sensitive, so "CSV" yields nullopt.
    if (name == "csv") return TableFormat::Csv;
    if (name == "tsv") return TableFormat::Tsv;
    if (name == "json") return TableFormat::Json;
    return std::nullopt;
}

const char* tableFormatName(TableFormat format) {
    switch (format) {
    case TableFormat::Csv:
        return "csv";
    case TableFormat::Tsv:
        return "tsv";
    case TableFormat::Json:
        return "json";
    }
    // This is reached only for a value outside the enumerators.
    return "";
}

const char* tableFormatExtension(TableFormat format) {
    switch (format) {
    case TableFormat::Csv:
        return ".csv";
    case TableFormat::Tsv:
        return ".tsv";
    case TableFormat::Json:
        return ".json";
    }
    return "";
}

void appendNumber(std::string& out, double value, int digits) {
    // to_chars is the locale-free printf: the desktop program runs under the user's LC_NUMERIC.
    char buf[64];
    std::to_chars_result r;
    // The shortest forms take fixed or scientific notation, whichever is shorter (19330000, 1e-05).
    if (digits == kShortestSingle)
        r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value));
    else if (digits == kShortestDouble)
        r = std::to_chars(buf, buf + sizeof buf, value);
    else
        r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, digits < 1 ? 1 : digits);
    // to_chars fails only when the text does not fit in 64 chars, for example with a very large
    // digit count. Non-finite values are not failures; to_chars writes them as "nan" or "inf".
    if (r.ec != std::errc())
        out += "nan";
    else
        out.append(buf, r.ptr);
}

TableValue featureField(const FeatureEntry* feature, double value) {
    // A whole feature is printed as an integer only when finite, so 3.0 becomes 3. A NaN or
    // infinite value, or a null feature, goes through as a single-precision number.
    if (feature && featureIsWhole(*feature) && std::isfinite(value)) return static_cast<int64_t>(value);
    return singleNumber(static_cast<float>(value));
}

std::string formatNumber(double value, int digits) {
    std::string out;
    appendNumber(out, value, digits);
    return out;
}

void writeJsonString(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A quote and a backslash are escaped with a backslash.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
            ++i;
        } else if (const size_t n = utf8Length(text.substr(i)); n > 0) {
            // A valid multi-byte sequence is copied whole, and i then skips past all of its bytes.
            out.append(text.substr(i, n));
            i += n;
        } else {
            // File names are bytes; a byte that is no UTF-8 becomes U+FFFD so the output stays valid JSON.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
}

// Object members are written in vector order, and duplicate keys are written as given. Nested
// values are written by recursion.
void JsonValue::write(std::string& out) const {
    std::visit(Overloaded{[&](std::monostate) { out += "null"; }, [&](bool b) { out += b ? "true" : "false"; },
                          [&](int64_t v) { out += std::to_string(v); },
                          [&](const TableNumber& n) { writeJsonNumber(out, n); },
                          [&](const std::string& s) { writeJsonString(out, s); },
                          [&](const Object& o) {
                              out += '{';
                              for (size_t i = 0; i < o.size(); ++i) {
                                  if (i) out += ',';
                                  writeJsonString(out, o[i].first);
                                  out += ':';
                                  o[i].second.write(out);
                              }
                              out += '}';
                          },
                          [&](const Array& a) {
                              out += '[';
                              for (size_t i = 0; i < a.size(); ++i) {
                                  if (i) out += ',';
                                  a[i].write(out);
                              }
                              out += ']';
                          }},
               m_value);
}

TableWriter::TableWriter(TableFormat format, std::vector<std::string> columns, std::string rowsKey)
    : m_format(format), m_columns(std::move(columns)), m_rowsKey(std::move(rowsKey)) {}

// A JSON field comes out in JSON notation; otherwise the field uses the delimited form of the
// writer's own separator.
std::string TableWriter::field(const TableValue& value) const {
    std::string out;
    if (m_format == TableFormat::Json) {
        writeJsonField(out, value);
        return out;
    }
    appendDelimited(out, value);
    return out;
}

void TableWriter::appendDelimited(std::string& out, const TableValue& value) const {
    const char sep = m_format == TableFormat::Tsv ? '\t' : ',';
    // An empty field writes nothing. Id lists are never quoted, since spaces are not special in
    // CSV or TSV.
    std::visit(Overloaded{[&](std::monostate) {}, [&](const std::string& s) { writeDelimited(out, s, sep); },
                          [&](int64_t v) { out += std::to_string(v); },
                          [&](const TableNumber& n) { appendNumber(out, n.value, n.digits); },
                          [&](const std::vector<int64_t>& ids) { out += idList(ids); }},
               value);
}

std::string TableWriter::header() const {
    return header(m_columns);
}

// The line has one field per column. A missing title falls back to the column name, and titles
// beyond the column count are ignored. JSON returns an empty string.
std::string TableWriter::header(const std::vector<std::string>& titles) const {
    if (m_format == TableFormat::Json) return {};
    const char sep = m_format == TableFormat::Tsv ? '\t' : ',';
    std::string out;
    for (size_t c = 0; c < m_columns.size(); ++c) {
        if (c) out += sep;
        writeDelimited(out, c < titles.size() ? titles[c] : m_columns[c], sep);
    }
    out += '\n';
    return out;
}

std::string TableWriter::block(const JsonValue::Object& meta, const std::vector<TableRow>& rows) const {
    std::string out;
    if (m_format != TableFormat::Json) {
        const char sep = m_format == TableFormat::Tsv ? '\t' : ',';
        // Long tables are written in pieces on the analysis threads and joined in order.
        constexpr size_t kRowsPerPiece = 512;
        // The piece count is rounded up: 1300 rows give 3 pieces, covering rows 0-511, 512-1023
        // and 1024-1299. Zero rows give no pieces and an empty result.
        std::vector<std::string> pieces((rows.size() + kRowsPerPiece - 1) / kRowsPerPiece);
        // Each task writes only its own string, and appendDelimited only reads the writer, so no
        // lock is needed. Joining the pieces in index order keeps the row order.
        parallelFor(pieces.size(), [&](size_t p) {
            std::string& piece = pieces[p];
            const size_t end = std::min(rows.size(), (p + 1) * kRowsPerPiece);
            for (size_t r = p * kRowsPerPiece; r < end; ++r) {
                const TableRow& row = rows[r];
                for (size_t c = 0; c < m_columns.size(); ++c) {
                    if (c) piece += sep;
                    // Short rows get empty fields, and fields past the last column are dropped.
                    if (c < row.size()) appendDelimited(piece, row[c]);
                }
                piece += '\n';
            }
        });
        size_t total = 0;
        for (const std::string& piece : pieces) total += piece.size();
        out.reserve(total);
        for (const std::string& piece : pieces) out += piece;
        return out;
    }
    out += '{';
    // Each meta member is followed by a comma, which is safe because the rows key always comes
    // after.
    for (const auto& [key, value] : meta) {
        writeJsonString(out, key);
        out += ':';
        value.write(out);
        out += ',';
    }
    writeJsonString(out, m_rowsKey);
    out += ":[";
    for (size_t r = 0; r < rows.size(); ++r) {
        // Each row begins on its own line, so a block with no rows gives "[]".
        out += r ? ",\n" : "\n";
        out += '{';
        for (size_t c = 0; c < m_columns.size(); ++c) {
            if (c) out += ',';
            writeJsonString(out, m_columns[c]);
            out += ':';
            // A missing field is written as null.
            if (c < rows[r].size())
                writeJsonField(out, rows[r][c]);
            else
                out += "null";
        }
        out += '}';
    }
    out += "]}";
    return out;
}

std::string TableWriter::begin() const {
    // begin, separator and end frame the blocks as one JSON array, and in CSV and TSV they add
    // nothing, so callers can use the same call order for every format.
    return m_format == TableFormat::Json ? "[\n" : "";
}

std::string TableWriter::separator() const {
    return m_format == TableFormat::Json ? ",\n" : "";
}

std::string TableWriter::end() const {
    return m_format == TableFormat::Json ? "\n]\n" : "";
}

} // namespace quadrel
