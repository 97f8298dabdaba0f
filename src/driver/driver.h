// The run driver: built-in settings, banner, run parameters, initial state,
// outer time loop.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/publication.h"
#include "driver/run_monitor.h"
#include "init/init.h"
#include "output/output.h"
#include "solver/solver.h"
#include "state/mod_phys.h"

namespace ufp {

// Exit statuses of the program.
constexpr int exit_ok = 0;         // "Run completed", or the model-time limit reached
constexpr int exit_failure = 1;    // the run started but could not finish (output error, ...)
constexpr int exit_bad_input = 2;  // bad run parameter or command line; nothing written

// Options of one run beyond the two run parameters.
struct run_options {
    std::vector<std::pair<std::string, std::string>> sets;  // --set NAME=VALUE, in order
    std::filesystem::path output_dir = ".";                 // created (with parents) when missing
    bool full_precision = false;
    bool netcdf = false;  // a NetCDF file beside the text files (attached by a monitor)
    // Calendar time of model time 0 and the institution, for the files' metadata
    // (driver/publication.h; unset: the built-in placeholders); they never
    // change the model or the text files.
    std::optional<std::string> time_origin, institution;
    // false: the records stay in memory and no file or folder is touched
    // (runs whose results go to a monitor alone).
    bool write_text = true;
    // The command line that asked for the run, for its manifest.
    std::vector<std::string> command_line;
    // Told of the run's start, steps and end (not owned).
    std::vector<run_monitor*> monitors;
    // Set by a caller that holds the lock of the output folder itself (a
    // sweep writing all pairs into one folder).
    bool folder_locked = false;
    // A stop request (signal number, or 0) that the run looks at before
    // every sub-step; none when null.
    const std::atomic<int>* stop = nullptr;
    // Boxes that start from a measured size distribution (--init BOX=FILE),
    // in the order given.
    std::vector<std::pair<int, std::filesystem::path>> init;
    // The component table in place of the built-in one (--components FILE).
    std::optional<std::filesystem::path> components;
    // Settings in time (--forcing FILE).
    std::optional<std::filesystem::path> forcing;
};

// The value of option `name` at argv[k], given as "--name VALUE" or
// "--name=VALUE"; k steps over a separate value.  Returns false if argv[k]
// is not that option; `value` stays empty if its value is missing.
bool option_value(int argc, char** argv, int& k, std::string_view name,
                  std::optional<std::string>& value);

// Reads argv[k] into `opt` if it is an option that every run takes
// (--set NAME=VALUE, --output-dir DIR, --full-precision, --netcdf,
// --time-origin TIME, --institution TEXT, --init BOX=FILE, --components FILE).  Returns
// false if it is not; a malformed one leaves its message in `error`.  A
// given --output-dir also sets `*output_dir_given` (so that a run file's
// folder does not override it).
bool take_run_option(int argc, char** argv, int& k, run_options& opt, std::string& error,
                     bool* output_dir_given = nullptr);

// Assigns the built-in settings of the model, in their fixed order.
void builtin_settings(mod_phys& s);

// One complete run.  `signm_text` / `mu_text` are the values of the
// environment variables (nullptr when unset).  Console lines go to `out`,
// error reports to `err`.  Returns the exit status.
int run_one(const char* signm_text, const char* mu_text, const run_options& opt, std::ostream& out,
            std::ostream& err);

// The model routines that a run calls, in one place so that the run can be
// driven with stand-ins (tests of the driver's own sequence).  The defaults
// are the model's routines.
struct model_routines {
    std::function<void(mod_phys&)> inimfavp = &ufp::inimfavp;
    std::function<void(mod_phys&)> spacediscr = &ufp::spacediscr;
    std::function<void(mod_phys&)> ininumdistr = &ufp::ininumdistr;
    std::function<bool(double, double, int&, int&)> main_units = &ufp::main_units;
    std::function<bool(const mod_phys&, output_units&)> outputufp = &ufp::outputufp;
    std::function<run_status(mod_phys&, output_units&)> solveufpdynamics = &ufp::solveufpdynamics;
    std::function<run_status(mod_phys&, output_units&)> solveufpdynamics2 = &ufp::solveufpdynamics2;
};

// run_one with the given routines in place of the model's.
int run_one(const char* signm_text, const char* mu_text, const run_options& opt, std::ostream& out,
            std::ostream& err, const model_routines& routines);

}  // namespace ufp
