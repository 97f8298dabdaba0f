// Run files: the configuration of a run, or of a sweep, in TOML.
//
//     signm = "2"            # read like the environment variable
//     mu = 9.5               # a number: its text as written in the file
//     output_dir = "run"
//     full_precision = false
//     netcdf = false
//     ntraj = 60             # any setting, by its --list-settings name
//     coagulation = 1
//
//     [init]                 # boxes that start from measured distributions
//     1 = "roadside.csv"     # (paths from the run file's folder)
//
// A sweep file takes `signm` and `mu` as lists (a string with the LIST
// syntax of the command line, "1:3:0.5", or an array of values and range
// strings) and also `jobs`, `layout` ("pairs" or "flat") and `resume`.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "driver/settings_table.h"

namespace ufp {

enum class run_file_kind { run, sweep };

struct run_file {
    std::filesystem::path path;
    std::optional<std::string> signm, mu;  // texts (run), LISTs (sweep)
    std::optional<std::string> output_dir;
    std::optional<bool> full_precision, netcdf;
    std::optional<std::string> time_origin, institution;
    // Settings as NAME=VALUE texts, in the order of the file, each read
    // exactly like --set NAME=VALUE.
    std::vector<std::pair<std::string, std::string>> sets;
    std::vector<int> set_lines;  // the line of each of them
    // [init]: boxes that start from a measured size distribution, the file's
    // path taken from the run file's folder, and the line of each.
    std::vector<std::pair<int, std::filesystem::path>> init;
    std::vector<int> init_lines;
    // components = "FILE": the component table, from the run file's folder.
    std::optional<std::filesystem::path> components;
    // forcing = "FILE": settings in time, from the run file's folder.
    std::optional<std::filesystem::path> forcing;
    // Sweep files only.
    std::optional<unsigned> jobs;
    std::optional<std::string> layout;
    std::optional<bool> resume;

    // "FILE:LINE" of setting `name` in the file, or "" when the file does
    // not set it.
    std::string where(std::string_view name) const;
};

// The largest run or sweep file read (a sweep file of the most pairs a
// sweep takes, written out value by value, is far smaller).
constexpr std::size_t run_file_max_bytes = 4 << 20;

// Reads a run or sweep file.  An unknown key, a value of the wrong type or a
// value that cannot be read: false with `error` as "FILE:LINE: key: why".
bool read_run_file(const std::filesystem::path& path, run_file_kind kind, run_file& out,
                   std::string& error);

// Puts a run file under the options of the command line: its settings come
// first, so that --set overrides them; its output folder and output switches
// count unless the command line gave them (`output_dir_given`; a switch given
// on the command line is on either way).
void merge_run_file(const run_file& f, bool output_dir_given, run_options& opt);

// Checks the settings of `opt` as a run will have them (names, values,
// ranges).  The message of a value from the run file `f` (null: none) that
// no --set overrode starts with its FILE:LINE.
bool check_run_settings(const run_options& opt, const run_file* f, std::string& error);

// The configuration of a run as a run file that reproduces it: the run
// parameters (omitted, with a comment, when not given), the output folder,
// the output switches and every setting with its effective value.
void write_run_file(std::ostream& out, const std::optional<std::string>& signm_text,
                    const std::optional<std::string>& mu_text, const run_options& opt,
                    const mod_phys& settings, const driver_settings& d);

}  // namespace ufp
