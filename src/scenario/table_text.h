// The text of the tables a run reads (initial size distributions, component
// tables, forcing in time): comma-separated rows of cells, each cell with the
// line and column it came from, and the readers of numbers and times in those
// cells.  Messages name the place as "FILE:LINE: column N (HEADER): what",
// the form of the observation reader of the Python package, so that both
// readers say the same about the same file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ufp {

struct table_cell {
    std::string text;  // as written, quotes removed, blanks kept
    int line = 0;      // 1-based line of the row
    int column = 0;    // 1-based cell number in the row
};

struct table_row {
    int line = 0;  // 1-based line where the row starts
    std::vector<table_cell> cells;
};

struct table_text {
    std::filesystem::path path;
    std::vector<table_row> rows;  // rows whose every cell is blank are left out
};

// The largest table file read: 256 MiB, some ten million rows of a
// scanning instrument; a bigger file is refused before it is read.
constexpr std::uintmax_t table_max_bytes = std::uintmax_t{1} << 28;

// Reads the CSV file `path` (RFC 4180: cells separated by commas, a cell in
// double quotes may hold commas, line ends and doubled quotes; UTF-8 with or
// without a byte-order mark; LF or CRLF line ends; a quote still open at
// the end of the file ends there, as Python's csv module reads it).  Lines are counted as
// written, so a skipped blank row still counts.  False with `error`
// ("FILE: why") for a file that cannot be read, is not UTF-8 text or is
// larger than `max_bytes`.
bool read_table_text(const std::filesystem::path& path, table_text& out, std::string& error,
                     std::uintmax_t max_bytes = table_max_bytes);

// The same from text in memory (`path` names it in messages).
bool parse_table_text(const std::filesystem::path& path, std::string_view text, table_text& out,
                      std::string& error);

// "FILE:LINE".
std::string place(const std::filesystem::path& path, int line);
// "FILE:LINE: column N (HEADER)", or "FILE:LINE: column N" without a header.
std::string cell_place(const std::filesystem::path& path, int line, int column,
                       std::string_view header = {});

// A text as Python's repr() quotes it: 'abc', or "it's" when it holds a
// single quote and no double one.
std::string quoted_text(std::string_view text);

// `text` without blanks (spaces, tabs, line ends) at either end.
std::string_view trimmed(std::string_view text);

// An empty cell, "NaN", "nan" or "NAN": missing data (not zero).
bool is_missing(std::string_view cell);

// A real number as the observation reader reads one: blanks around it, an
// optional sign, decimal digits with an optional point and exponent, or
// inf/infinity/nan (any case).  nullopt when the text is none of these.
std::optional<double> parse_real(std::string_view text);

// The number in `cell`, which must be finite.  False with `error`
// "PLACE: WHAT 'TEXT' is not a number" (or "is not finite"), PLACE from
// cell_place with `header`.
bool cell_real(const std::filesystem::path& path, const table_cell& cell, std::string_view header,
               std::string_view what, double& value, std::string& error);

// A calendar time written in ISO 8601 (date, optionally a time of day with
// seconds and fractions after 'T' or a blank, optionally 'Z' or a UTC
// offset +hh:mm): seconds from 1970-01-01 on its own clock and whether it
// carries an offset.  nullopt when the text is not one.
struct iso_time {
    double seconds = 0;  // offset applied when there is one
    bool has_offset = false;
};
std::optional<iso_time> parse_iso_time(std::string_view text);

// The time in `cell`: seconds from the run's start, or an ISO 8601 time
// placed on the run's clock by `time_origin` (an ISO 8601 time, the run's
// start).  An ISO time without an origin, an origin and time of which only
// one has a UTC offset, or a text that is neither: false with `error`.
bool cell_time(const std::filesystem::path& path, const table_cell& cell,
               const std::optional<std::string>& time_origin, double& seconds, std::string& error);

}  // namespace ufp
