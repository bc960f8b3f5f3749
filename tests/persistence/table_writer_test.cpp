// SPDX-License-Identifier: BSD-3-Clause
// The one table writer: CSV and TSV dialect, JSON validity, numbers without the locale.
#include "persistence/table_writer.h"

#include "core/feature_catalog.h"

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace quadrel {
namespace {

// The rows hold an id above the signed 32-bit range, text with a comma, quotes, a newline and a
// tab, a number with a digit count, an id list and an empty value; the third row has only two of
// the four columns.
std::vector<TableRow> sampleRows() {
    return {
        {int64_t{4278190081}, std::string("a,b"), TableNumber{0.1, 9}, std::vector<int64_t>{1, 2}},
        {int64_t{2}, std::string("say \"hi\"\nthere"), TableNumber{1234567.0, 6}, std::monostate{}},
        {int64_t{3}, std::string("tab\there")}, // short: padded
    };
}

TEST(TableWriter, CsvAndTsvQuoteOnlyWhatMustBeAndEndWithoutASeparator) {
    const std::vector<std::string> columns = {"Id", "Name", "Value", "Cells"};
    const TableWriter csv(TableFormat::Csv, columns);
    // CSV quotes a field only for a comma, quote or newline, doubling inner quotes, and leaves a
    // tab bare; 1234567 at 6 digits prints as %.6g does, 1.23457e+06, lists print space-separated,
    // and the short row gets empty fields.
    EXPECT_EQ(csv.header(), "Id,Name,Value,Cells\n");
    EXPECT_EQ(csv.block({}, sampleRows()), "4278190081,\"a,b\",0.1,1 2\n"
                                           "2,\"say \"\"hi\"\"\nthere\",1.23457e+06,\n"
                                           "3,tab\there,,\n");
    const TableWriter tsv(TableFormat::Tsv, columns);
    EXPECT_EQ(tsv.header(), "Id\tName\tValue\tCells\n");
    // TSV quotes for a tab, quote or newline but leaves a comma bare.
    EXPECT_EQ(tsv.block({}, sampleRows()), "4278190081\ta,b\t0.1\t1 2\n"
                                           "2\t\"say \"\"hi\"\"\nthere\"\t1.23457e+06\t\n"
                                           "3\t\"tab\there\"\t\t\n");
    // For CSV the pieces around and between blocks are empty, so blocks join into plain rows.
    EXPECT_EQ(csv.begin() + csv.separator() + csv.end(), "");
    // Header names are quoted by the same rule as fields.
    EXPECT_EQ(TableWriter(TableFormat::Csv, {"a \"b\""}).header(), "\"a \"\"b\"\"\"\n");
}

TEST(TableWriter, NumbersAreThoseOfPrintfWithAPointWhateverTheLocale) {
    const struct {
        double v;
        int digits;
    } cases[] = {{0.1, 9},  {0.2f, 9},        {1.0 / 3, 17},
                 {1e-7, 9}, {123456789.0, 9}, {1234567890.0, 9},
                 {-0.0, 9}, {5e-324, 17},     {1.7976931348623157e308, 17},
                 {100, 15}, {0.5, 1}};
    // A decimal comma locale, when the machine has one, must not leak into the tables.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // The expected text comes from snprintf in the "C" locale; formatNumber is then called under a
    // decimal-comma locale if the machine has one, and must match.
    const std::string saved = old ? old : "C";
    // This loop stops at the first locale that exists; the one at 743 sets each in turn, so the
    // last one available stays in force.
    for (const char* l : {"de_DE.UTF-8", "fr_FR.UTF-8", "C"})
        if (std::setlocale(LC_NUMERIC, l)) break;
    for (const auto& c : cases) {
        // Switching to "C" before each snprintf makes it write a point.
        std::setlocale(LC_NUMERIC, "C");
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.*g", c.digits, c.v);
        for (const char* l : {"de_DE.UTF-8", "fr_FR.UTF-8"})
            std::setlocale(LC_NUMERIC, l);
        EXPECT_EQ(formatNumber(c.v, c.digits), expected) << c.v;
    }
    // The caller's locale is put back once the checks are done.
    std::setlocale(LC_NUMERIC, saved.c_str());
    // NaN and negative infinity print as the words "nan" and "-inf".
    EXPECT_EQ(formatNumber(std::nan(""), 9), "nan");
    EXPECT_EQ(formatNumber(-std::numeric_limits<double>::infinity(), 9), "-inf");
}

TEST(TableWriter, SinglesAndDoublesPrintTheFewestDigitsThatReadBackAsTheSameBits) {
    const struct {
        TableNumber n;
        const char* text;
    } cases[] = {
        {singleNumber(11.45f), "11.45"},          // %.9g of the widened double: 11.4499998
        {singleNumber(0.54f), "0.54"},            // 0.540000021
        {singleNumber(1.12f), "1.12"},            // the desktop's %.15G: 1.12000000476837
        {singleNumber(19330000.0f), "19330000"},  // fixed when it is the shorter
        {singleNumber(1e-5f), "1e-05"},           // scientific when it is
        {singleNumber(4278190081.0f), "4278190080"}, // as long as 4278190000, and exact
        {singleNumber(-0.0f), "-0"},
        {singleNumber(std::numeric_limits<float>::infinity()), "inf"},
        {doubleNumber(0.1), "0.1"},               // %.17g: 0.10000000000000001
        {doubleNumber(419.1200009584427), "419.1200009584427"},
        {doubleNumber(1.0 / 3), "0.3333333333333333"},
        {doubleNumber(5e-324), "5e-324"},
        {TableNumber{0.1, 9}, "0.1"},             // a count of digits still works as printf's
    };
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    // As above, the numbers are formatted under a decimal-comma locale when one is available.
    for (const char* l : {"de_DE.UTF-8", "fr_FR.UTF-8"})
        std::setlocale(LC_NUMERIC, l);
    for (const auto& c : cases) {
        EXPECT_EQ(formatNumber(c.n.value, c.n.digits), c.text) << c.text;
        // field formats a TableNumber the same way for CSV.
        EXPECT_EQ(TableWriter(TableFormat::Csv, {"v"}).field(c.n), c.text);
    }
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(formatNumber(std::nan(""), kShortestSingle), "nan");
    // JSON has no NaN, so a NaN single becomes null.
    EXPECT_EQ(TableWriter(TableFormat::Json, {"v"}).field(singleNumber(std::nanf(""))), "null");

    // Floats across the whole range (every 4099th bit pattern, subnormals to the largest): the new text reads
    // back as the float it came from, and as the same float the old "%.9g" text reads back as.
    for (uint64_t bits = 0; bits < 0x7F800000u; bits += 4099) {
        // Bit patterns below 0x7F800000 are the non-negative finite floats; stepping by 4099
        // samples about 522000 of them, from the subnormals up.
        const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
        const std::string text = formatNumber(f, kShortestSingle);
        char old9[32];
        std::snprintf(old9, sizeof old9, "%.9g", static_cast<double>(f));
        // The new text and the old %.9g text both read back to the exact bits, and the new one is
        // no longer than the old, with a floor of 5 characters.
        ASSERT_EQ(std::bit_cast<uint32_t>(std::strtof(text.c_str(), nullptr)), bits) << text;
        ASSERT_EQ(std::bit_cast<uint32_t>(std::strtof(old9, nullptr)), bits) << old9;
        ASSERT_LE(text.size(), std::max<size_t>(std::strlen(old9), 5)) << text << " against " << old9;
    }
    // Doubles the same way, against the "%.17g" the statistics were printed with.
    std::mt19937_64 random(25);
    for (int i = 0; i < 200000; ++i) {
        // The mask clears the sign bit and the lowest exponent bit, so the exponent is at most
        // 0x7FE and each pattern is a finite non-negative double; the fixed seed makes runs
        // repeatable.
        const uint64_t bits = random() & 0x7FEFFFFFFFFFFFFFull;
        const double d = std::bit_cast<double>(bits);
        const std::string text = formatNumber(d, kShortestDouble);
        ASSERT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)), bits) << text;
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(TableWriter, FeatureFieldsAreSinglesAndTheLabelWhole) {
    const FeatureEntry* label = findFeature("Label");
    const FeatureEntry* area = findFeature("Area");
    ASSERT_TRUE(label && area);
    const TableWriter csv(TableFormat::Csv, {"Label", "Area"});
    // The label prints whole, all ten digits, where a single would give 4278190080; area prints as
    // a single, so 11.45f widened to a double still prints "11.45", and a null feature is
    // formatted the same way.
    EXPECT_EQ(csv.field(featureField(label, 4278190081.0)), "4278190081");
    EXPECT_EQ(csv.field(featureField(area, static_cast<double>(11.45f))), "11.45");
    EXPECT_EQ(csv.field(featureField(area, std::nan(""))), "nan");
    EXPECT_EQ(csv.field(featureField(nullptr, static_cast<double>(0.54f))), "0.54");
    // A header with the units in the names, quoted as any field.
    EXPECT_EQ(csv.header({"Label", "Area (\u00B5m\u00B2)"}), "Label,Area (\u00B5m\u00B2)\n");
    EXPECT_EQ(csv.header({"Label", "Area, in px"}), "Label,\"Area, in px\"\n");
}

TEST(TableWriter, JsonIsValidForAnyText) {
    // The third argument names the array that holds each block's rows.
    const TableWriter json(TableFormat::Json, {"Id", "Name", "Value", "Cells"}, "cells");
    EXPECT_EQ(json.header(), "");
    const std::vector<TableRow> rows = {
        {int64_t{1}, std::string("\"q\" \\ \x01 \xC3\xA9 \xFF \xE2\x82"), TableNumber{std::nan(""), 9},
         std::vector<int64_t>{7}},
        {int64_t{2}},
    };
    // The metadata pairs come first in the block's object, in the order given, followed by the
    // rows under "cells".
    const std::string block = json.block({{"file", "x.png"}, {"ok", true}, {"scale", JsonValue(0.25, 9)}}, rows);
    EXPECT_EQ(block, "{\"file\":\"x.png\",\"ok\":true,\"scale\":0.25,\"cells\":[\n"
                     "{\"Id\":1,\"Name\":\"\\\"q\\\" \\\\ \\u0001 \xC3\xA9 \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\","
                     "\"Value\":null,\"Cells\":[7]},\n"
                     "{\"Id\":2,\"Name\":null,\"Value\":null,\"Cells\":null}]}");
    // begin, the ",\n" separator and end wrap the blocks in one array, so several blocks still
    // make valid JSON.
    EXPECT_EQ(json.begin() + json.end(), "[\n\n]\n");
    EXPECT_EQ(json.separator(), ",\n");
    // With no rows and no metadata the block is still an object holding an empty array.
    EXPECT_EQ(json.block({}, {}), "{\"cells\":[]}");
}

TEST(TableWriter, FormatNames) {
    // Each format's name reads back as that format, and its file extension is the name after a
    // dot.
    for (TableFormat f : {TableFormat::Csv, TableFormat::Tsv, TableFormat::Json}) {
        EXPECT_EQ(tableFormatFromName(tableFormatName(f)), f);
        EXPECT_EQ(std::string(".") + tableFormatName(f), tableFormatExtension(f));
    }
    // Names match case-sensitively, so "CSV" is rejected.
    EXPECT_FALSE(tableFormatFromName("CSV"));
}

} // namespace
} // namespace quadrel
