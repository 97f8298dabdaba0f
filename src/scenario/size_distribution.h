// Measured number size distributions (the observation formats of the fits)
// as a run's initial state: the reader of the CSV layout, with the checks
// and messages of the Python package's observation reader, the choice of
// the initial row, and the mapping of an instrument's bins onto the model's.
//
// CSV, one row per scan: `time,<diameter nm>,...` of dN/dlog10Dp (cm-3), an
// optional second header row `edges,<edge nm>,...` (one more edge than
// diameters; else the geometric midpoints of neighbouring diameters, the
// outer ones by the same ratio), optional `sigma_<D>` columns (read and
// checked, not used by a start), empty/NaN cells missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ufp {

struct size_distribution_series {
    std::filesystem::path path;
    std::vector<double> diameter, edges;  // nm; edges has one more
    std::vector<double> time;             // s from the run's start
    std::vector<int> line;                // the line (CSV) or index (NetCDF) of each time
    bool netcdf = false;                  // read from a NetCDF file
    std::vector<double> values;           // dN/dlog10Dp, cm-3, time-major; NaN missing
    std::size_t bins() const { return diameter.size(); }
};

// Reads the CSV observation file `path`; `time_origin` places ISO times on
// the run's clock.  False with `error` naming file, line and column, in the
// words of the Python reader.
bool read_size_distribution_csv(const std::filesystem::path& path,
                                const std::optional<std::string>& time_origin,
                                size_distribution_series& out, std::string& error);

// Reads the NetCDF observation file `path` (variables time, diameter,
// dndlog10dp, optionally sigma and diameter_edges), in the Python reader's
// words; CF calendar times of the standard calendar are placed by
// `time_origin`.  A build without NetCDF refuses it.
bool read_size_distribution_netcdf(const std::filesystem::path& path,
                                   const std::optional<std::string>& time_origin,
                                   size_distribution_series& out, std::string& error);

// Either reader: NetCDF for .nc/.nc4/.cdf files or a file that starts as
// one, CSV otherwise (as the Python reader chooses).
bool read_size_distribution(const std::filesystem::path& path,
                            const std::optional<std::string>& time_origin,
                            size_distribution_series& out, std::string& error);

// "FILE:LINE" of a CSV row, "FILE: time index K" of a NetCDF one.
std::string row_place(const size_distribution_series& s, std::size_t k);

// The edges a CSV file without an edges row has.
std::vector<double> default_edges(const std::vector<double>& diameter);

// One scan of a series as a start: the row at time 0, else the first row
// (with a note in `notes`).
struct initial_scan {
    std::filesystem::path path;
    std::string where;  // row_place of the row
    double time = 0;
    int line = 0;
    std::vector<double> diameter, edges, dndlog10dp;  // nm, nm, cm-3 (NaN missing)
};
initial_scan initial_row(const size_distribution_series& s, std::vector<std::string>& notes);

// The number per model bin (cm-3) of a scan on the model's bin edges
// `grid_edges` (nm, increasing; one more than the bins).  The rule: each
// instrument bin's number, dN/dlog10Dp times its width in decades, is spread
// evenly in log10 of the diameter between its edges, and each model bin
// takes the part that lies between its own edges (the inverse of the
// comparison's rebinning).  Instrument bins not wholly inside the grid are
// dropped, missing cells count as empty, model bins outside the instrument's
// range stay empty: one warning each in `notes`.  `number_read` is the
// number of the bins kept (what the model bins sum to, up to round-off).
// False with `error` when no instrument bin lies inside the grid.
bool map_onto_bins(const initial_scan& scan, const std::vector<double>& grid_edges,
                   std::vector<double>& number, double& number_read,
                   std::vector<std::string>& notes, std::string& error);

}  // namespace ufp
