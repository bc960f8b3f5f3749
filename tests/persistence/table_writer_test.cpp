// The one table writer: CSV and TSV dialect, JSON validity, numbers without the locale.
#include "persistence/table_writer.h"

#include <clocale>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace quadrel {
namespace {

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
    EXPECT_EQ(csv.header(), "Id,Name,Value,Cells\n");
    EXPECT_EQ(csv.block({}, sampleRows()), "4278190081,\"a,b\",0.1,1 2\n"
                                           "2,\"say \"\"hi\"\"\nthere\",1.23457e+06,\n"
                                           "3,tab\there,,\n");
    const TableWriter tsv(TableFormat::Tsv, columns);
    EXPECT_EQ(tsv.header(), "Id\tName\tValue\tCells\n");
    EXPECT_EQ(tsv.block({}, sampleRows()), "4278190081\ta,b\t0.1\t1 2\n"
                                           "2\t\"say \"\"hi\"\"\nthere\"\t1.23457e+06\t\n"
                                           "3\t\"tab\there\"\t\t\n");
    EXPECT_EQ(csv.begin() + csv.separator() + csv.end(), "");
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
    const std::string saved = old ? old : "C";
    for (const char* l : {"de_DE.UTF-8", "fr_FR.UTF-8", "C"})
        if (std::setlocale(LC_NUMERIC, l)) break;
    for (const auto& c : cases) {
        std::setlocale(LC_NUMERIC, "C");
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.*g", c.digits, c.v);
        for (const char* l : {"de_DE.UTF-8", "fr_FR.UTF-8"})
            std::setlocale(LC_NUMERIC, l);
        EXPECT_EQ(formatNumber(c.v, c.digits), expected) << c.v;
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(formatNumber(std::nan(""), 9), "nan");
    EXPECT_EQ(formatNumber(-std::numeric_limits<double>::infinity(), 9), "-inf");
}

TEST(TableWriter, JsonIsValidForAnyText) {
    const TableWriter json(TableFormat::Json, {"Id", "Name", "Value", "Cells"}, "cells");
    EXPECT_EQ(json.header(), "");
    const std::vector<TableRow> rows = {
        {int64_t{1}, std::string("\"q\" \\ \x01 \xC3\xA9 \xFF \xE2\x82"), TableNumber{std::nan(""), 9},
         std::vector<int64_t>{7}},
        {int64_t{2}},
    };
    const std::string block = json.block({{"file", "x.png"}, {"ok", true}, {"scale", JsonValue(0.25, 9)}}, rows);
    EXPECT_EQ(block, "{\"file\":\"x.png\",\"ok\":true,\"scale\":0.25,\"cells\":[\n"
                     "{\"Id\":1,\"Name\":\"\\\"q\\\" \\\\ \\u0001 \xC3\xA9 \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\","
                     "\"Value\":null,\"Cells\":[7]},\n"
                     "{\"Id\":2,\"Name\":null,\"Value\":null,\"Cells\":null}]}");
    EXPECT_EQ(json.begin() + json.end(), "[\n\n]\n");
    EXPECT_EQ(json.separator(), ",\n");
    EXPECT_EQ(json.block({}, {}), "{\"cells\":[]}");
}

TEST(TableWriter, FormatNames) {
    for (TableFormat f : {TableFormat::Csv, TableFormat::Tsv, TableFormat::Json}) {
        EXPECT_EQ(tableFormatFromName(tableFormatName(f)), f);
        EXPECT_EQ(std::string(".") + tableFormatName(f), tableFormatExtension(f));
    }
    EXPECT_FALSE(tableFormatFromName("CSV"));
}

} // namespace
} // namespace quadrel
