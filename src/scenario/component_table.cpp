#include "scenario/component_table.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "scenario/table_text.h"
#include "state/constants/physical.h"

namespace ufp {

namespace {

const component_column_info columns[n_component_columns] = {
    {"rmm", "kg mol-1", &property_table::rmm, "molar mass"},
    {"deltah", "J mol-1", &property_table::deltah, "enthalpy of vaporisation"},
    {"surftens", "N m-1", &property_table::surftens, "surface tension"},
    {"vapresinit", "Pa", &property_table::vapresinit, "saturation vapour pressure at 298 K"},
    {"concinit", "ug m-3", &property_table::concinit,
     "saturation concentration at 300 K (composition=0)"},
    {"mfm1", "1", &property_table::mfm1, "mass fraction in box 1's first mode (massfrc=0)"},
    {"mfm2", "1", &property_table::mfm2, "mass fraction in box 1's second mode (massfrc=0)"},
    {"mfm1bkgr", "1", &property_table::mfm1bkgr, "mass fraction in box 2's first mode"},
    {"mfm2bkgr", "1", &property_table::mfm2bkgr, "mass fraction in box 2's second mode"},
    {"mfm1bkgr1", "1", &property_table::mfm1bkgr1, "mass fraction in box 4's first mode"},
    {"mfm2bkgr1", "1", &property_table::mfm2bkgr1, "mass fraction in box 4's second mode"},
};
// The column of C* at 298 K, given instead of vapresinit.
constexpr const char* cstar_unit = "ug m-3";

// "NAME (UNIT)" split; no parentheses: unit empty, `has_unit` false.
void split_header(std::string_view h, std::string& name, std::string& unit, bool& has_unit) {
    h = trimmed(h);
    const std::size_t open = h.find('(');
    has_unit = open != std::string_view::npos && h.ends_with(')');
    if (!has_unit) {
        name = std::string(h);
        unit.clear();
        return;
    }
    name = std::string(trimmed(h.substr(0, open)));
    unit = std::string(trimmed(h.substr(open + 1, h.size() - open - 2)));
}

std::string g9(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// The columns of a component file: its header texts, which column of the file
// each table column is (-1: not given) and the C* column.
struct file_columns {
    std::vector<std::string> header;
    int where[n_component_columns];
    int cstar = -1;
};

// The header's column `col` (from 2): a known column, with its unit, once.
bool place_column(const std::filesystem::path& path, int hl, int col, file_columns& f,
                  std::string& error) {
    const std::string& text = f.header[static_cast<std::size_t>(col - 1)];
    const std::string at = cell_place(path, hl, col, text) + ": ";
    std::string name, unit;
    bool has_unit = false;
    split_header(text, name, unit, has_unit);
    int found = -1;
    for (int j = 0; j < n_component_columns; ++j)
        if (name == columns[j].name) found = j;
    const bool is_cstar = name == "cstar";
    if (found < 0 && !is_cstar) {
        std::string known;
        for (const auto& c : columns) known += std::string(c.name) + ", ";
        error = at + "unknown column " + quoted_text(name) + " (the columns are " + known +
                "and cstar)";
        return false;
    }
    const char* want = is_cstar ? cstar_unit : columns[found].unit;
    const bool fraction = std::string_view(want) == "1";
    if ((!has_unit && !fraction) || (has_unit && unit != want)) {
        error = at +
                (has_unit ? "unit " + quoted_text(unit) + " is not the column's"
                          : std::string("no unit")) +
                ": write " + name + " (" + want + ")";
        return false;
    }
    int& slot = is_cstar ? f.cstar : f.where[found];
    if (slot >= 0) {
        error = at + "duplicates column " + std::to_string(slot);
        return false;
    }
    slot = col;
    return true;
}

// The header row: 'component' first, then known columns, the required ones
// among them and exactly one of vapresinit and cstar.
bool read_header(const std::filesystem::path& path, const table_row& head, file_columns& f,
                 std::string& error) {
    const int hl = head.line;
    for (int& w : f.where) w = -1;
    for (const table_cell& c : head.cells) f.header.emplace_back(trimmed(c.text));
    if (f.header[0] != "component") {
        error = cell_place(path, hl, 1) + ": the first column must be 'component', not " +
                quoted_text(f.header[0]);
        return false;
    }
    for (std::size_t k = 1; k < f.header.size(); ++k)
        if (!place_column(path, hl, static_cast<int>(k) + 1, f, error)) return false;
    for (int j : {col_rmm, col_deltah, col_surftens})
        if (f.where[j] < 0) {
            error = place(path, hl) + ": no column " + columns[j].name + " (" + columns[j].unit +
                    ") (rmm, deltah and surftens are required)";
            return false;
        }
    if ((f.where[col_vapresinit] < 0) == (f.cstar < 0)) {
        error = place(path, hl) +
                (f.cstar < 0 ? ": neither vapresinit (Pa) nor cstar (ug m-3): give one of them"
                             : ": both vapresinit (Pa) and cstar (ug m-3): give one of them");
        return false;
    }
    return true;
}

// The value of column `col` of a row: a number, positive for rmm, else not
// negative, at most 1 for a mass fraction, within single precision.
bool cell_value(const std::filesystem::path& path, const table_row& row, const file_columns& f,
                int col, const char* name, double& v, std::string& error) {
    const table_cell& cell = row.cells[static_cast<std::size_t>(col - 1)];
    const std::string& h = f.header[static_cast<std::size_t>(col - 1)];
    if (!cell_real(path, cell, h, name, v, error)) return false;
    const std::string here =
        cell_place(path, row.line, col, h) + ": " + name + " " + std::string(trimmed(cell.text));
    const bool fraction = std::string_view(name).starts_with("mfm");
    const bool positive = std::string_view(name) == "rmm";
    if (positive ? !(v > 0) : v < 0) {
        error = here + (positive ? " must be > 0" : " must be >= 0");
        return false;
    }
    if (fraction && v > 1) {
        error = here + " must be <= 1 (a mass fraction)";
        return false;
    }
    if (!(std::fabs(v) <= FLT_MAX)) {
        error = here + " is beyond single precision (the table is stored as 4-byte reals)";
        return false;
    }
    return true;
}

// The row of component c: its number, then its values into the table (C*
// into `cstar`).
bool read_component_row(const std::filesystem::path& path, const table_row& row, int c,
                        const file_columns& f, component_table& out, double& cstar,
                        std::string& error) {
    if (row.cells.size() != f.header.size()) {
        error = place(path, row.line) + ": " + std::to_string(row.cells.size()) +
                " cells, the header has " + std::to_string(f.header.size());
        return false;
    }
    double id = 0;
    if (!cell_real(path, row.cells[0], "component", "component", id, error)) return false;
    if (id != c) {
        error = cell_place(path, row.line, 1, "component") + ": component " +
                std::string(trimmed(row.cells[0].text)) + " where component " + std::to_string(c) +
                " is expected (components 1 to 18, in order)";
        return false;
    }
    for (int j = 0; j < n_component_columns; ++j) {
        if (f.where[j] < 0) continue;
        double v = 0;
        if (!cell_value(path, row, f, f.where[j], columns[j].name, v, error)) return false;
        (out.values.*columns[j].member)(c) = static_cast<float>(v);
        out.given[j] = true;
    }
    return f.cstar < 0 || cell_value(path, row, f, f.cstar, "cstar", cstar, error);
}

// Each mode's fractions sum to 1 within 1e-3 and are used as given (the
// built-in mfm1 sums to 0.999); 1e-6 more for the rounding of the values to
// single precision, which puts that 0.999 a few 1e-9 lower.
bool check_fraction_sums(const std::filesystem::path& path, int hl, const file_columns& f,
                         const component_table& out, std::string& error) {
    for (int j = col_mfm1; j <= col_mfm2bkgr1; ++j) {
        if (f.where[j] < 0) continue;
        double sum = 0;
        for (int c = 1; c <= ncomp; ++c)
            sum += static_cast<double>((out.values.*columns[j].member)(c));
        if (!(std::fabs(sum - 1.0) <= 1e-3 + 1e-6)) {
            error = cell_place(path, hl, f.where[j],
                               f.header[static_cast<std::size_t>(f.where[j] - 1)]) +
                    ": the mass fractions sum to " + g9(sum) +
                    ", not 1 within 1e-3 (a mode's fractions share its whole mass)";
            return false;
        }
    }
    return true;
}

}  // namespace

const component_column_info& component_column_of(int k) { return columns[k]; }

bool read_component_table(const std::filesystem::path& path, component_table& out,
                          std::string& error) {
    table_text t;
    if (!read_table_text(path, t, error)) return false;
    out = component_table{};
    out.path = path;
    if (t.rows.empty()) {
        error = path.string() + ": empty file, no header row";
        return false;
    }
    file_columns f;
    if (!read_header(path, t.rows[0], f, error)) return false;
    if (t.rows.size() != ncomp + 1) {
        error = path.string() + ": " + std::to_string(t.rows.size() - 1) + " rows of components, " +
                std::to_string(ncomp) + " expected (components 1 to 18, in order)";
        return false;
    }
    double cstar_values[ncomp] = {};
    for (int c = 1; c <= ncomp; ++c)
        if (!read_component_row(path, t.rows[static_cast<std::size_t>(c)], c, f, out,
                                cstar_values[c - 1], error))
            return false;
    // C* at 298 K as the vapour pressure of the table, p = C* R T / M.
    if (f.cstar >= 0) {
        for (int c = 1; c <= ncomp; ++c) {
            const double m = static_cast<double>(out.values.rmm(c));
            out.values.vapresinit(c) =
                static_cast<float>(((cstar_values[c - 1] * ug_to_kg) * (rgas * t_ref_vapour)) / m);
        }
        out.given[col_vapresinit] = true;
    }
    return check_fraction_sums(path, t.rows[0].line, f, out, error);
}

void apply_component_table(const component_table& t, property_table& into) {
    for (int j = 0; j < n_component_columns; ++j)
        if (t.given[j]) into.*columns[j].member = t.values.*columns[j].member;
}

void write_component_table(std::ostream& out, const property_table& t) {
    out << "component";
    for (const auto& c : columns) out << ',' << c.name << " (" << c.unit << ')';
    out << '\n';
    for (int c = 1; c <= ncomp; ++c) {
        out << c;
        for (const auto& col : columns) out << ',' << g9(static_cast<double>((t.*col.member)(c)));
        out << '\n';
    }
}

}  // namespace ufp
