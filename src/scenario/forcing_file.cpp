#include "scenario/forcing_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "scenario/table_text.h"

namespace ufp {

namespace {

// "NAME" or "NAME (UNIT)" / "NAME [UNIT]": the name and the unit ("" when
// none is given).  False when the brackets are not closed at the end.
bool split_header(std::string_view cell, std::string& name, std::string& unit) {
    const std::string_view t = trimmed(cell);
    const std::size_t open = t.find_first_of("([");
    if (open == std::string_view::npos) {
        name = t;
        unit.clear();
        return true;
    }
    const char close = t[open] == '(' ? ')' : ']';
    if (t.back() != close) return false;
    name = trimmed(t.substr(0, open));
    unit = trimmed(t.substr(open + 1, t.size() - open - 2));
    return true;
}

std::string names_of(std::span<const forcing_column_kind> kinds) {
    std::string t;
    for (const auto& k : kinds) t += (t.empty() ? "" : ", ") + k.name;
    return t;
}

std::string number_text(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// The cell of `column` (from 1) in `row`: false when it is missing or empty
// (then `c` is a blank cell at that place).
bool cell_at(const table_row& row, int column, table_cell& c) {
    if (static_cast<std::size_t>(column) <= row.cells.size()) {
        c = row.cells[static_cast<std::size_t>(column) - 1];
        return !is_missing(c.text);
    }
    c = {"", row.line, column};
    return false;
}

// Reads the cells of a forcing table into `out`, a step per part: the
// header, then each row.  A step that fails leaves its message in `error`.
struct forcing_reader {
    const std::filesystem::path& path;
    std::span<const forcing_column_kind> kinds;
    const std::optional<std::string>& time_origin;
    const forcing_value_check& check;
    forcing_table& out;
    std::string& error;
    std::vector<std::string> headers;  // the header's texts, trimmed
    int time_column = 0;

    bool header(const table_row& head);
    bool header_cell(const table_cell& c);
    bool row(const table_row& r, std::size_t width);
    bool row_time(const table_row& r);
    bool row_values(const table_row& r);
};

// The header: one time column and distinct known forcings.
bool forcing_reader::header(const table_row& head) {
    for (const table_cell& c : head.cells)
        if (!header_cell(c)) return false;
    if (time_column == 0) {
        error = place(path, head.line) + ": no time column";
        return false;
    }
    if (out.columns.empty()) {
        error = place(path, head.line) + ": no forced setting (columns " + names_of(kinds) + ")";
        return false;
    }
    return true;
}

bool forcing_reader::header_cell(const table_cell& c) {
    std::string name, unit;
    headers.push_back(std::string(trimmed(c.text)));
    const std::string where = cell_place(path, c.line, c.column);
    if (!split_header(c.text, name, unit)) {
        error = where + ": header " + quoted_text(c.text) + " is not NAME or NAME (UNIT)";
        return false;
    }
    if (name == "time") {
        if (time_column != 0) {
            error = where + ": a second time column (the first is column " +
                    std::to_string(time_column) + ")";
            return false;
        }
        if (!unit.empty() && unit != "s") {
            error = where + ": unit " + quoted_text(unit) +
                    " of time: times are in s (or ISO 8601 times with --time-origin)";
            return false;
        }
        time_column = c.column;
        return true;
    }
    const auto k = std::find_if(kinds.begin(), kinds.end(),
                                [&](const forcing_column_kind& x) { return x.name == name; });
    if (k == kinds.end()) {
        error = where + ": unknown column " + quoted_text(name) +
                " (the settings that may be forced: " + names_of(kinds) + ")";
        return false;
    }
    if (!unit.empty() && unit != k->unit) {
        error = where + ": unit " + quoted_text(unit) + " is not that of " + name + ", " + k->unit;
        return false;
    }
    const auto kind = static_cast<std::size_t>(k - kinds.begin());
    for (const auto& col : out.columns)
        if (col.kind == kind) {
            error = where + ": " + name + " is given twice (also column " +
                    std::to_string(col.number) + ")";
            return false;
        }
    out.columns.push_back({kind, c.column, {}});
    return true;
}

// A row: every cell a number, the time in order.
bool forcing_reader::row(const table_row& r, std::size_t width) {
    if (r.cells.size() > width) {
        error = cell_place(path, r.line, static_cast<int>(width) + 1) + ": " +
                std::to_string(r.cells.size()) + " cells, the header has " + std::to_string(width);
        return false;
    }
    return row_time(r) && row_values(r);
}

// The row's time: not before the last, and at most two rows at one time.
bool forcing_reader::row_time(const table_row& r) {
    table_cell c;
    const std::string& theader = headers[static_cast<std::size_t>(time_column) - 1];
    if (!cell_at(r, time_column, c)) {
        error = cell_place(path, r.line, time_column, theader) + ": no time (every row needs one)";
        return false;
    }
    double t = 0;
    if (!cell_time(path, c, time_origin, t, error)) return false;
    const std::size_t n = out.time.size();
    if (n > 0 && t < out.time[n - 1]) {
        error = cell_place(path, r.line, time_column, theader) + ": time " + number_text(t) +
                " s comes before the time of line " + std::to_string(out.line[n - 1]) + ", " +
                number_text(out.time[n - 1]) + " s: the times must not decrease";
        return false;
    }
    if (n > 1 && t == out.time[n - 1] && t == out.time[n - 2]) {
        error = cell_place(path, r.line, time_column, theader) + ": a third row at " +
                number_text(t) +
                " s (two rows at one time make a step; a third is "
                "ambiguous)";
        return false;
    }
    out.time.push_back(t);
    out.line.push_back(r.line);
    return true;
}

// The row's value of each forced setting, checked.
bool forcing_reader::row_values(const table_row& r) {
    table_cell c;
    for (auto& col : out.columns) {
        const std::string& h = headers[static_cast<std::size_t>(col.number) - 1];
        const std::string& name = kinds[col.kind].name;
        if (!cell_at(r, col.number, c)) {
            error = cell_place(path, r.line, col.number, h) + ": no value of " + name +
                    " (a forcing has a value in every row)";
            return false;
        }
        double v = 0;
        if (!cell_real(path, c, h, name, v, error)) return false;
        if (const std::string bad = check(col.kind, v); !bad.empty()) {
            error = cell_place(path, r.line, col.number, h) + ": " + name + " " +
                    std::string(trimmed(c.text)) + " " + bad;
            return false;
        }
        col.value.push_back(v);
    }
    return true;
}

// The forcing in the cells of `table`.
bool forcing_from_cells(const std::filesystem::path& path, const table_text& table,
                        std::span<const forcing_column_kind> kinds,
                        const std::optional<std::string>& time_origin,
                        const forcing_value_check& check, forcing_table& out, std::string& error) {
    out = {};
    out.path = path;
    if (table.rows.empty()) {
        error = path.string() +
                ": no header row (time, then the forced settings: " + names_of(kinds) + ")";
        return false;
    }
    forcing_reader reader{path, kinds, time_origin, check, out, error, {}, 0};
    const table_row& head = table.rows.front();
    if (!reader.header(head)) return false;
    for (std::size_t r = 1; r < table.rows.size(); ++r)
        if (!reader.row(table.rows[r], head.cells.size())) return false;
    if (out.time.empty()) {
        error = place(path, head.line) + ": a header but no rows";
        return false;
    }
    return true;
}

}  // namespace

bool parse_forcing_table(const std::filesystem::path& path, std::string_view text,
                         std::span<const forcing_column_kind> kinds,
                         const std::optional<std::string>& time_origin,
                         const forcing_value_check& check, forcing_table& out, std::string& error) {
    table_text table;
    return parse_table_text(path, text, table, error) &&
           forcing_from_cells(path, table, kinds, time_origin, check, out, error);
}

bool read_forcing_table(const std::filesystem::path& path,
                        std::span<const forcing_column_kind> kinds,
                        const std::optional<std::string>& time_origin,
                        const forcing_value_check& check, forcing_table& out, std::string& error) {
    table_text table;
    return read_table_text(path, table, error) &&
           forcing_from_cells(path, table, kinds, time_origin, check, out, error);
}

std::string forcing_coverage_fault(const forcing_table& f, double t_end) {
    const double first = f.time.front(), last = f.time.back();
    if (first <= 0 && last >= t_end) return "";
    return f.path.string() + ": the times run from " + number_text(first) + " to " +
           number_text(last) + " s, but the run needs the forcing from 0 to " + number_text(t_end) +
           " s (ntraj*dtime); times outside the file are not extrapolated";
}

double forcing_at(const forcing_table& f, std::size_t c, double t) {
    const std::vector<double>& v = f.columns[c].value;
    // The first row after t: the rows before it hold t's interval, the later
    // of two rows at one time being the last of them.
    const auto k = static_cast<std::size_t>(std::upper_bound(f.time.begin(), f.time.end(), t) -
                                            f.time.begin());
    if (k == 0) return v.front();
    if (k == f.time.size()) return v.back();
    const double t0 = f.time[k - 1], t1 = f.time[k];
    const double v0 = v[k - 1], v1 = v[k];
    return v0 + (v1 - v0) * ((t - t0) / (t1 - t0));
}

}  // namespace ufp
