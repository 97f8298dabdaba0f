// Forcing in time from a file: a CSV table with a `time` column (seconds
// from the run's start, or ISO 8601 times placed by the run's time origin)
// and one column per forced setting, each header "NAME" or "NAME (UNIT)".
// Between two rows a value is linear in time; two rows at one time make a
// step, the later row applying from that time on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ufp {

// A column the file may hold: the setting's name and unit.
struct forcing_column_kind {
    std::string name, unit;
};

// Whether `value` may be taken by the setting of kind `kind`: "" when it
// may, else what it must be ("must be > 0 (why)").
using forcing_value_check = std::function<std::string(std::size_t kind, double value)>;

struct forcing_table {
    std::filesystem::path path;
    std::vector<double> time;  // s from the run's start, one per row, non-decreasing
    std::vector<int> line;     // the line of each row
    struct column {
        std::size_t kind = 0;       // index into the kinds the file was read with
        int number = 0;             // the column's 1-based position in the file
        std::vector<double> value;  // one per row
    };
    std::vector<column> columns;  // in the file's order
};

// Reads and checks the forcing file `path`: the header (a time column and
// known, distinct forcing columns with their kind's unit, if one is given),
// every cell a finite number accepted by `check`, times non-decreasing with
// at most two rows at one time.  False with `error` naming the file, line
// and column.
bool read_forcing_table(const std::filesystem::path& path,
                        std::span<const forcing_column_kind> kinds,
                        const std::optional<std::string>& time_origin,
                        const forcing_value_check& check, forcing_table& out, std::string& error);

// The same from text in memory (`path` names it in messages).
bool parse_forcing_table(const std::filesystem::path& path, std::string_view text,
                         std::span<const forcing_column_kind> kinds,
                         const std::optional<std::string>& time_origin,
                         const forcing_value_check& check, forcing_table& out, std::string& error);

// "" when the file's times cover [0, t_end], else why not.
std::string forcing_coverage_fault(const forcing_table& f, double t_end);

// The value of column `c` at time `t` (within the file's times): linear
// between the rows around `t`, the later of two rows at one time from that
// time on.  Exactly a row's value at its time, and a constant column's
// value everywhere.
double forcing_at(const forcing_table& f, std::size_t c, double t);

}  // namespace ufp
