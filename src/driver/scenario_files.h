// The files a run reads besides its settings, turned into what the model
// takes: initial size distributions per box (--init BOX=FILE) mapped onto
// the model's bins.  Read and checked before the run prints or writes
// anything, so that a bad file is bad input (exit status 2).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "scenario/component_table.h"
#include "scenario/file_record.h"
#include "state/mod_phys.h"

namespace ufp {

struct run_options;
struct file_record;

// A box's start from a file: particles per m^3 of bins 1..15 (index 0 unused).
struct measured_box_start {
    int box = 0;
    std::filesystem::path path;
    double number_m3[nbin + 1] = {};
    // The row as read (for the NetCDF file): time, instrument diameters and
    // edges (nm) and dN/dlog10Dp (cm-3, NaN missing).
    double time = 0;
    std::vector<double> diameter, edges, dndlog10dp;
};

struct scenario_inputs {
    std::optional<component_table> components;
    std::vector<measured_box_start> starts;
    std::vector<file_record> records;  // every file read, in order
};

// Reads the files `opt` names for a run with the settings `settings` (as the
// outer loop has them).  Warnings go to `err` ("ufpbox: warning: ..."), once
// each.  False with `error` for a file that cannot be used.
bool read_scenario_files(const run_options& opt, const mod_phys& settings, scenario_inputs& out,
                         std::ostream& err, std::string& error);

// The component table put into the model's (after the built-in settings).
void apply_components(const scenario_inputs& in, mod_phys& s);

// The starts put into the initial state (after ininumdistr).
void apply_measured_starts(const scenario_inputs& in, mod_phys& s);

}  // namespace ufp
