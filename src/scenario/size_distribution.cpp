/*
 * Turns a file of measured size distributions into particle numbers per model bin.
 * read_size_distribution picks a reader by extension or leading bytes, the reader fills a
 * size_distribution_series, initial_row copies one scan out of it, and map_onto_bins spreads that
 * scan over the model's bin edges. The CSV reader checks the header, then an optional edges row,
 * then the data rows, because each step relies on the columns and diameters found before it. A
 * failed check returns false with its place in `error`, while `notes` collects remarks that do not
 * stop the work.
 */
#include "scenario/size_distribution.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "scenario/table_text.h"

namespace ufp {

namespace {

// A number as Python's format "{:g}" (or with `spec`, "{:.4g}") writes it.
std::string g(double v, const char* spec = "%g") {
    char buf[64];
    // `spec` must hold exactly one conversion for a double. Output is cut at 63 characters, far
    // more than either format used here can produce.
    std::snprintf(buf, sizeof buf, spec, v);
    return buf;
}

// `item` added to the list `list` ("a, b, c").
void append_item(std::string& list, const std::string& item) {
    if (!list.empty()) list += ", ";
    list += item;
}

std::string at(const std::filesystem::path& p, int line) { return place(p, line) + ": "; }

// The header text is kept beside the parsed diameter (nm) because sigma_D columns are matched by
// spelling: sigma_10.0 does not belong to a column headed 10. `column` counts from 1, as in the
// messages, so the cell's index is column - 1.
struct diameter_column {
    double d;
    std::string header;
    int column;
};

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of other
// characters stay as they are.
std::string lower(std::string t) {
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
}

// The header's columns after 'time': each named once, a diameter or a
// sigma_D column; the diameter columns into `dcols`.
bool header_columns(const std::filesystem::path& path, int hl,
                    const std::vector<std::string>& header, std::map<std::string, int>& sigma,
                    std::vector<std::string>& sigma_order,
                    std::vector<std::pair<int, std::string>>& dcols, std::string& error) {
    std::map<std::string, int> seen;
    for (std::size_t k = 1; k < header.size(); ++k) {
        const std::string& h = header[k];
        const int col = static_cast<int>(k) + 1;
        const std::string c = "column " + std::to_string(col);
        if (h.empty()) {
            error = at(path, hl) + c + ": empty header";
            return false;
        }
        // Compares the exact text, so 10 and 10.0 both pass here; header_diameters refuses them
        // later as the same diameter.
        if (const auto it = seen.find(h); it != seen.end()) {
            error =
                at(path, hl) + c + " (" + h + "): duplicates column " + std::to_string(it->second);
            return false;
        }
        seen[h] = col;
        // Column 1 is never entered in `seen`, so a second 'time' gets this message and not the
        // one about duplicates.
        if (lower(h) == "time") {
            error = at(path, hl) + c + ": a second 'time' column";
            return false;
        }
        if (lower(h).starts_with("sigma_")) {
            // The prefix matches in any case but D keeps its spelling: Sigma_10.5 is stored under
            // "10.5", the key by which a data row looks up the sigma of the diameter column 10.5.
            const std::string of = h.substr(6);
            if (!sigma.contains(of)) sigma_order.push_back(of);
            sigma[of] = col;
        } else {
            dcols.emplace_back(col, h);
        }
    }
    if (dcols.empty()) {
        error = at(path, hl) + "no diameter columns after 'time'";
        return false;
    }
    return true;
}

// The diameters of the diameter columns: above 0 and increasing.
bool header_diameters(const std::filesystem::path& path, int hl,
                      const std::vector<std::pair<int, std::string>>& dcols,
                      std::vector<diameter_column>& diam, std::string& error) {
    for (const auto& [col, h] : dcols) {
        double d = 0;
        // The header text is wrapped as a cell, so a diameter goes through the same number parser
        // as the data cells.
        if (!cell_real(path, {h, hl, col}, h, "diameter", d, error)) return false;
        const std::string c = "column " + std::to_string(col);
        if (d <= 0) {
            error = at(path, hl) + c + ": diameter " + h + " nm must be above 0";
            return false;
        }
        // Compares with the last accepted diameter, so sigma columns standing between two
        // diameters do not matter. Strict increase also keeps the default edges apart, since each
        // is a mean of two neighbours.
        if (!diam.empty() && d <= diam.back().d) {
            error = at(path, hl) + c + ": diameter " + h + " nm does not increase after " +
                    diam.back().header + " nm in column " + std::to_string(diam.back().column) +
                    (d == diam.back().d ? " (the same diameter)" : "");
            return false;
        }
        diam.push_back({d, h, col});
    }
    return true;
}

// The sigma_D columns, when there are any: one for each diameter column and
// none for another.
bool header_sigmas(const std::filesystem::path& path, int hl,
                   const std::vector<std::pair<int, std::string>>& dcols,
                   std::map<std::string, int>& sigma, const std::vector<std::string>& sigma_order,
                   std::string& error) {
    if (sigma.empty()) return true;
    // Goes by first appearance and not by the map's text order, so the message names the earliest
    // D that has no diameter column.
    for (const std::string& h : sigma_order) {
        const bool known =
            std::any_of(dcols.begin(), dcols.end(), [&](const auto& dc) { return dc.second == h; });
        if (!known) {
            error = at(path, hl) + "column " + std::to_string(sigma[h]) + " (sigma_" + h +
                    "): no diameter column " + h;
            return false;
        }
    }
    // Gathers every bin without a sigma before failing. With the columns 10, 20, 30 and sigma_20
    // the message lists "10, 30".
    std::string lacking;
    for (const auto& [col, h] : dcols)
        if (!sigma.contains(h)) append_item(lacking, h);
    if (!lacking.empty()) {
        error = at(path, hl) + "sigma columns are given for some bins but not for " + lacking +
                " nm: give sigma_D for every bin or for none";
        return false;
    }
    return true;
}

// The header row: 'time' first, then the diameter columns and, for every
// one or none, its sigma_D column.
bool header_row(const std::filesystem::path& path, const table_row& row,
                std::vector<std::string>& header, std::vector<diameter_column>& diam,
                std::map<std::string, int>& sigma, std::vector<std::string>& sigma_order,
                std::string& error) {
    const int hl = row.line;
    for (const table_cell& c : row.cells) header.emplace_back(trimmed(c.text));
    if (lower(header[0]) != "time") {
        error = at(path, hl) + "column 1: the first column must be 'time', not " +
                quoted_text(header[0]);
        return false;
    }
    std::vector<std::pair<int, std::string>> dcols;
    // The order matters: header_columns fills `dcols` and `sigma`, which the other two read. The
    // chain stops at the first failure, so `error` keeps that check's message.
    return header_columns(path, hl, header, sigma, sigma_order, dcols, error) &&
           header_diameters(path, hl, dcols, diam, error) &&
           header_sigmas(path, hl, dcols, sigma, sigma_order, error);
}

// Parses all edges first, then checks them: each above 0, strictly increasing, and diameter k
// strictly between edges k and k + 1. map_onto_bins relies on this when it takes logarithms and
// divides by bin widths.
bool edges_row(const std::filesystem::path& path, const table_row& row,
               const std::vector<diameter_column>& diam, std::vector<double>& edges,
               std::string& error) {
    const int el = row.line;
    // One cell for the label plus one more edge than diameters: 3 diameters need 5 cells. Sigma
    // columns have no edges, so in a file with sigma columns this row is shorter than the header.
    if (row.cells.size() != diam.size() + 2) {
        error = at(path, el) + "the edges row has " + std::to_string(row.cells.size() - 1) +
                " values, " + std::to_string(diam.size() + 1) +
                " expected (one more than diameters)";
        return false;
    }
    for (std::size_t c = 1; c < row.cells.size(); ++c) {
        double e = 0;
        if (!cell_real(path, row.cells[c], "edges", "edge", e, error)) return false;
        edges.push_back(e);
    }
    for (std::size_t k = 0; k < edges.size(); ++k) {
        // Edge k comes from cell k + 1, as the label is cell 0, which is column k + 2 when
        // counting from 1.
        const std::string c = "column " + std::to_string(k + 2);
        if (edges[k] <= 0) {
            error = at(path, el) + c + ": edge " + g(edges[k]) + " nm must be above 0";
            return false;
        }
        if (k > 0 && edges[k] <= edges[k - 1]) {
            error = at(path, el) + c + ": edge " + g(edges[k]) + " nm does not increase after " +
                    g(edges[k - 1]) + " nm";
            return false;
        }
    }
    // A diameter equal to one of its edges fails too: edges 9 and 11 accept 10, while edges 10 and
    // 12 do not.
    for (std::size_t k = 0; k < diam.size(); ++k)
        if (!(edges[k] < diam[k].d && diam[k].d < edges[k + 1])) {
            error = at(path, el) + "diameter " + diam[k].header + " nm (column " +
                    std::to_string(diam[k].column) + ") is not between its edges " + g(edges[k]) +
                    " and " + g(edges[k + 1]) + " nm";
            return false;
        }
    return true;
}

// One cell of a data row: NaN when missing, else a finite number of at least 0.
bool data_cell(const std::filesystem::path& path, const table_cell& cell, const std::string& header,
               const char* what, double& x, std::string& error) {
    // Tested before parsing, so that a missing cell becomes NaN instead of an error. A written 0
    // stays 0, a measured absence of particles, and is not treated as missing.
    if (is_missing(cell.text)) {
        x = std::nan("");
        return true;
    }
    if (!cell_real(path, cell, header, what, x, error)) return false;
    if (x < 0) {
        error = cell_place(path, cell.line, cell.column, header) + ": negative " + what + " " +
                std::string(trimmed(cell.text));
        return false;
    }
    return true;
}

}  // namespace

std::vector<double> default_edges(const std::vector<double>& d) {
    if (d.size() == 1) return {d[0] / std::pow(10.0, 0.05), d[0] * std::pow(10.0, 0.05)};
    std::vector<double> mid(d.size() - 1), e;
    for (std::size_t k = 0; k + 1 < d.size(); ++k) mid[k] = std::sqrt(d[k] * d[k + 1]);
    e.push_back(d[0] * d[0] / mid[0]);
    e.insert(e.end(), mid.begin(), mid.end());
    e.push_back(d.back() * d.back() / mid.back());
    return e;
}

// Each accepted row appends one time, one line number and bins() values, so row k of `values`
// begins at k * bins(). After a failure `out` may be partly filled and should not be used.
bool read_size_distribution_csv(const std::filesystem::path& path,
                                const std::optional<std::string>& time_origin,
                                size_distribution_series& out, std::string& error) {
    table_text t;
    if (!read_table_text(path, t, error)) return false;
    // Drops what an earlier read left. The test of out.edges below depends on it, and it also
    // resets `netcdf`, so that row_place reports line numbers.
    out = {};
    out.path = path;
    if (t.rows.empty()) {
        error = path.string() + ": empty file, no header row";
        return false;
    }
    std::vector<std::string> header;
    std::vector<diameter_column> diam;
    std::map<std::string, int> sigma;
    std::vector<std::string> sigma_order;
    if (!header_row(path, t.rows[0], header, diam, sigma, sigma_order, error)) return false;
    for (const diameter_column& d : diam) out.diameter.push_back(d.d);
    std::size_t first = 1;
    if (t.rows.size() > 1 && !t.rows[1].cells.empty()) {
        std::string c(trimmed(t.rows[1].cells[0].text));
        for (char& ch : c)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        // Only the first cell, in any case, tells an edges row from a data row, whose first cell
        // is a time. The row is accepted only directly below the header.
        if (c == "edges") {
            if (!edges_row(path, t.rows[1], diam, out.edges, error)) return false;
            first = 2;
        }
    }
    if (out.edges.empty()) out.edges = default_edges(out.diameter);
    if (t.rows.size() <= first) {
        error = path.string() + ": no data rows after the header";
        return false;
    }
    const std::size_t ncol = header.size();
    out.values.reserve((t.rows.size() - first) * diam.size());
    for (std::size_t r = first; r < t.rows.size(); ++r) {
        const table_row& row = t.rows[r];
        const int line = row.line;
        // Short and long rows are both refused. Under a header of 5 columns, a row of 3 cells is
        // reported as missing from column 4 on, and a row of 7 as extra from column 6 on.
        if (row.cells.size() != ncol) {
            error = at(path, line) + std::to_string(row.cells.size()) + " cells, the header has " +
                    std::to_string(ncol) + " (" + (row.cells.size() < ncol ? "missing" : "extra") +
                    " cells from column " + std::to_string(std::min(row.cells.size(), ncol) + 1) +
                    " on)";
            return false;
        }
        // Unlike a value, a time may not be missing, since the row could not be placed on the
        // run's clock.
        if (is_missing(row.cells[0].text)) {
            error = at(path, line) + "column 1 (time): missing time";
            return false;
        }
        double tm = 0;
        if (!cell_time(path, row.cells[0], time_origin, tm, error)) return false;
        // Strict increase means that at most one row has time 0, so the choice made in initial_row
        // is unambiguous.
        if (!out.time.empty() && tm <= out.time.back()) {
            error = at(path, line) + "column 1 (time): " + g(tm) + " s does not increase after " +
                    g(out.time.back()) + " s on line " + std::to_string(out.line.back());
            return false;
        }
        // Follows the diameter columns and not the cells, so the values come out in order of
        // diameter wherever the sigma columns stand.
        for (const diameter_column& d : diam) {
            double v = 0;
            const table_cell& vc = row.cells[static_cast<std::size_t>(d.column - 1)];
            if (!data_cell(path, vc, header[static_cast<std::size_t>(d.column - 1)], "value", v,
                           error))
                return false;
            // The sigma cell is checked here and then dropped; `out` has no field for it.
            if (const auto s = sigma.find(d.header); s != sigma.end()) {
                double x = 0;
                const table_cell& sc = row.cells[static_cast<std::size_t>(s->second - 1)];
                const std::string& sh = header[static_cast<std::size_t>(s->second - 1)];
                if (!data_cell(path, sc, sh, "sigma", x, error)) return false;
                // Comparisons with NaN are false, so a missing value or a missing sigma passes,
                // and so does sigma 0 beside the value 0.
                if (x == 0 && v > 0) {
                    error = cell_place(path, line, s->second, sh) + ": sigma 0 of the value " +
                            std::string(trimmed(vc.text)) + " in column " +
                            std::to_string(d.column) +
                            ": a measured value's uncertainty must be above 0 (leave the cell "
                            "empty for the default error)";
                    return false;
                }
            }
            out.values.push_back(v);
        }
        out.time.push_back(tm);
        out.line.push_back(line);
    }
    return true;
}

std::string row_place(const size_distribution_series& s, std::size_t k) {
    return s.netcdf ? s.path.string() + ": time index " + std::to_string(s.line[k])
                    : place(s.path, s.line[k]);
}

// The extension is compared in any case, so .NC counts as well. Otherwise the first bytes decide:
// "CDF" opens the classic NetCDF formats, and byte 0x89 with "HDF" opens HDF5, which NetCDF-4
// files use. When the file cannot be opened here, `head` stays zero and the extension alone
// selects the reader, which then has to report the failure.
bool read_size_distribution(const std::filesystem::path& path,
                            const std::optional<std::string>& time_origin,
                            size_distribution_series& out, std::string& error) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char head[8] = {};
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        const std::size_t n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
        // A file of just the three letters CDF would otherwise match, although a real signature
        // has a fourth byte.
        if (n < 4) head[0] = '\0';
    }
    // The length is given explicitly because fread may fill all 8 bytes and leave no terminating
    // zero.
    const std::string_view h(head, sizeof head);
    if (ext == ".nc" || ext == ".nc4" || ext == ".cdf" || h.starts_with("CDF") ||
        h.starts_with("\x89HDF"))
        return read_size_distribution_netcdf(path, time_origin, out, error);
    return read_size_distribution_csv(path, time_origin, out, error);
}

// Needs at least one row, which both readers ensure. Time 0 is matched exactly: times -60, 0, 60
// select the second row, while -30, 30 select the first, with a note.
initial_scan initial_row(const size_distribution_series& s, std::vector<std::string>& notes) {
    std::size_t k = 0;
    while (k < s.time.size() && s.time[k] != 0.0) ++k;
    if (k == s.time.size()) {
        k = 0;
        notes.push_back(row_place(s, 0) + ": no row at time 0 s; the first row, at " +
                        g(s.time[0]) + " s, is taken as the initial distribution");
    }
    initial_scan scan;
    scan.where = row_place(s, k);
    scan.path = s.path;
    scan.time = s.time[k];
    scan.line = s.line[k];
    scan.diameter = s.diameter;
    scan.edges = s.edges;
    const std::size_t n = s.bins();
    // Cuts row k out of the time-major values: with 3 bins, row 2 is the elements 6 to 8.
    scan.dndlog10dp.assign(s.values.begin() + static_cast<std::ptrdiff_t>(k * n),
                           s.values.begin() + static_cast<std::ptrdiff_t>((k + 1) * n));
    return scan;
}

// Works in two passes: the first finds the range k0 to k1 (k1 excluded) of instrument bins wholly
// inside the grid, the second shares out their numbers. `grid_edges` needs at least two edges, all
// above 0, because their logarithms are taken.
bool map_onto_bins(const initial_scan& scan, const std::vector<double>& grid_edges,
                   std::vector<double>& number, double& number_read,
                   std::vector<std::string>& notes, std::string& error) {
    const std::size_t nb = grid_edges.size() - 1, ni = scan.diameter.size();
    const double lo = grid_edges.front(), hi = grid_edges.back();
    number.assign(nb, 0.0);
    number_read = 0;
    // The instrument bins inside the grid (contiguous, as the edges increase).
    std::size_t k0 = ni, k1 = 0;
    std::string gone;
    for (std::size_t k = 0; k < ni; ++k) {
        // Touching the grid's end is allowed, but a bin that crosses it is dropped whole and not
        // cut: with a grid starting at 10 nm, a bin from 9 to 11 nm is lost.
        if (scan.edges[k] >= lo && scan.edges[k + 1] <= hi) {
            k0 = std::min(k0, k);
            k1 = k + 1;
        } else {
            append_item(gone, g(scan.diameter[k], "%.4g"));
        }
    }
    std::string grid = "(";
    grid += g(lo, "%.4g");
    grid += " to ";
    grid += g(hi, "%.4g");
    grid += " nm)";
    if (!gone.empty())
        notes.push_back(scan.path.string() + ": instrument bins " + gone +
                        " nm are outside the model's grid " + grid + " and are dropped");
    // k0 starts at ni and k1 at 0, so this holds exactly when no bin was kept.
    if (k0 >= k1) {
        error = scan.path.string() + ": every instrument bin is outside the model's grid " + grid;
        return false;
    }
    std::string missing;
    std::vector<double> lg(nb + 1);
    for (std::size_t q = 0; q <= nb; ++q) lg[q] = std::log10(grid_edges[q]);
    for (std::size_t k = k0; k < k1; ++k) {
        const double v = scan.dndlog10dp[k];
        // Must come before the arithmetic, because one NaN would spread into number_read and into
        // the model bins it overlaps.
        if (std::isnan(v)) {
            append_item(missing, g(scan.diameter[k], "%.4g"));
            continue;
        }
        const double a = std::log10(scan.edges[k]), b = std::log10(scan.edges[k + 1]);
        // Width in decades times the density: 1000 cm-3 per decade from 10 to 20 nm gives 1000 *
        // 0.301 = 301 cm-3. A model edge at 15 nm splits this into 176 below and 125 above.
        const double n = v * (b - a);
        number_read += n;
        if (n == 0) continue;
        for (std::size_t q = 0; q < nb; ++q) {
            // Negative or zero when the two bins do not overlap. A kept bin lies wholly inside the
            // grid, so its shares add up to 1 and no number is lost.
            const double overlap = std::min(b, lg[q + 1]) - std::max(a, lg[q]);
            if (overlap > 0) number[q] += n * (overlap / (b - a));
        }
    }
    if (!missing.empty())
        notes.push_back((scan.where.empty() ? place(scan.path, scan.line) : scan.where) +
                        ": the cells of " + missing + " nm are missing and count as empty");
    // Model bins that the instrument's kept range does not reach at all.
    const double ilo = scan.edges[k0], ihi = scan.edges[k1];
    std::string empty;
    for (std::size_t q = 0; q < nb; ++q)
        if (grid_edges[q + 1] <= ilo || grid_edges[q] >= ihi)
            append_item(empty, std::to_string(q + 1));
    if (!empty.empty()) {
        // append_item puts a comma only between items, so a list without one names a single bin.
        const bool one = empty.find(',') == std::string::npos;
        notes.push_back(scan.path.string() + (one ? ": model bin " : ": model bins ") + empty +
                        (one ? " lies" : " lie") + " outside the instrument's range (" +
                        g(ilo, "%.4g") + " to " + g(ihi, "%.4g") + " nm) and start" +
                        (one ? "s" : "") + " empty");
    }
    return true;
}

}  // namespace ufp
