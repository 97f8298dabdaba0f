// The CSV text of the tables a run reads: cells with their line and column
// (quotes, blank rows, line ends, a byte-order mark), the numbers and times
// in cells with the observation reader's messages, and what is not text.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "model_fixture.h"
#include "scenario/table_text.h"

using namespace ufp;
namespace fs = std::filesystem;

TEST(TableText, CellsKeepTheirLineAndColumn) {
    table_text t;
    std::string error;
    ASSERT_TRUE(parse_table_text("f.csv",
                                 "\xef\xbb\xbftime,2.5\r\n"
                                 "\n"
                                 " , \n"
                                 "0,\"1,5\"\n"
                                 "\"a\"\"b\",\"two\nlines\"\n"
                                 "60,7",
                                 t, error))
        << error;
    ASSERT_EQ(t.rows.size(), 4u);                // the blank rows are left out
    EXPECT_EQ(t.rows[0].cells[0].text, "time");  // no byte-order mark
    EXPECT_EQ(t.rows[0].line, 1);
    EXPECT_EQ(t.rows[1].line, 4);
    EXPECT_EQ(t.rows[1].cells[1].text, "1,5");
    EXPECT_EQ(t.rows[1].cells[1].column, 2);
    EXPECT_EQ(t.rows[2].cells[0].text, "a\"b");
    EXPECT_EQ(t.rows[2].cells[1].text, "two\nlines");
    EXPECT_EQ(t.rows[3].line, 7);  // the quoted line end counts
    EXPECT_EQ(t.rows[3].cells[1].text, "7");
}

TEST(TableText, WhatIsNotATable) {
    const struct {
        std::string text, message;
    } cases[] = {
        {std::string("\xff\xfet\0i\0", 6), "f.csv: not a CSV text file (UTF-16 text"},
        {"time,\xc3(\n", "f.csv: not a CSV text file (not UTF-8 text"},
    };
    for (const auto& c : cases) {
        table_text t;
        std::string error;
        EXPECT_FALSE(parse_table_text("f.csv", c.text, t, error));
        EXPECT_EQ(error.substr(0, c.message.size()), c.message) << error;
    }
    table_text t;
    std::string error;
    EXPECT_FALSE(read_table_text(test::temp_dir("table") / "none.csv", t, error));
    EXPECT_NE(error.find("none.csv: cannot read: "), std::string::npos) << error;
    const fs::path big = test::temp_dir("table") / "big.csv";
    std::ofstream(big) << std::string(100, 'x');
    EXPECT_FALSE(read_table_text(big, t, error, 99));
    EXPECT_NE(error.find("more than a table may hold"), std::string::npos) << error;
}

TEST(TableText, NumbersAsTheObservationReaderReadsThem) {
    const struct {
        const char* text;
        double value;  // NaN: not a number
    } cases[] = {{"1.5", 1.5},        {" -2e3 ", -2000},   {"+.5", 0.5},           {"5.", 5},
                 {"1e400", HUGE_VAL}, {"-Inf", -HUGE_VAL}, {"infinity", HUGE_VAL}, {"0x10", NAN},
                 {"1,5", NAN},        {"", NAN},           {"--1", NAN},           {"+-1", NAN},
                 {"1e", NAN},         {"abc", NAN},        {"nan(1)", NAN}};
    for (const auto& c : cases) {
        const auto v = parse_real(c.text);
        if (std::isnan(c.value))
            EXPECT_FALSE(v.has_value()) << c.text;
        else
            EXPECT_EQ(v.value_or(0), c.value) << c.text;
    }
    EXPECT_TRUE(std::isnan(parse_real("NaN").value_or(0)));

    std::string error;
    double v = 0;
    EXPECT_FALSE(cell_real("f.csv", {" x1 ", 3, 4}, "12.5", "value", v, error));
    EXPECT_EQ(error, "f.csv:3: column 4 (12.5): value 'x1' is not a number");
    EXPECT_FALSE(cell_real("f.csv", {"inf", 3, 4}, "12.5", "value", v, error));
    EXPECT_EQ(error, "f.csv:3: column 4 (12.5): value 'inf' is not finite");
    EXPECT_TRUE(cell_real("f.csv", {"2.5e1", 3, 4}, "", "value", v, error));
    EXPECT_EQ(v, 25);
    EXPECT_EQ(quoted_text("it's"), "\"it's\"");
    EXPECT_TRUE(is_missing(" NaN ") && is_missing("") && is_missing("nan") && !is_missing("0"));
}

TEST(TableText, TimesInSecondsOrOnTheCalendar) {
    std::string error;
    double t = 0;
    const std::optional<std::string> origin = "2024-05-02T08:00:00Z";
    EXPECT_TRUE(cell_time("f.csv", {"90.5", 2, 1}, std::nullopt, t, error));
    EXPECT_EQ(t, 90.5);
    EXPECT_TRUE(cell_time("f.csv", {"2024-05-02T09:01:30.5Z", 2, 1}, origin, t, error)) << error;
    EXPECT_EQ(t, 3690.5);
    EXPECT_TRUE(cell_time("f.csv", {"2024-05-02 10:00+02:00", 2, 1}, origin, t, error)) << error;
    EXPECT_EQ(t, 0);
    EXPECT_TRUE(cell_time("f.csv", {"2024-05-03", 2, 1}, std::string("2024-05-02"), t, error));
    EXPECT_EQ(t, 86400);
    // 2024 is a leap year, 2100 is not.
    EXPECT_TRUE(cell_time("f.csv", {"2024-03-01", 2, 1}, std::string("2024-02-28"), t, error));
    EXPECT_EQ(t, 2 * 86400.0);
    EXPECT_TRUE(cell_time("f.csv", {"2100-03-01", 2, 1}, std::string("2100-02-28"), t, error));
    EXPECT_EQ(t, 86400.0);

    const struct {
        const char* cell;
        std::optional<std::string> origin;
        const char* message;
    } faults[] = {
        {"2024-05-02T09:00:00Z", std::nullopt,
         "f.csv:2: column 1 (time): '2024-05-02T09:00:00Z' is an ISO time; ISO times need the "
         "run's time origin (--time-origin ISO-TIME), else give seconds from the run's start"},
        {"2024-05-02T09:00:00", origin,
         "f.csv:2: column 1 (time): '2024-05-02T09:00:00' and the time origin "
         "2024-05-02T08:00:00Z must both have a UTC offset or both have none"},
        {"noon", origin,
         "f.csv:2: column 1 (time): 'noon' is neither seconds nor an ISO 8601 time"},
        {"2024-02-30", origin,
         "f.csv:2: column 1 (time): '2024-02-30' is neither seconds nor an ISO 8601 time"},
        {"-inf", origin, "f.csv:2: column 1 (time): '-inf' is not finite"},
    };
    for (const auto& f : faults) {
        EXPECT_FALSE(cell_time("f.csv", {f.cell, 2, 1}, f.origin, t, error)) << f.cell;
        EXPECT_EQ(error, f.message);
    }
}
