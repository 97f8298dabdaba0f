// What a run tells those who watch it (the run's manifest, a progress line,
// the NetCDF file): that it has started, its outer steps, how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/settings_table.h"
#include "driver/scenario_files.h"
#include "output/output.h"
#include "scenario/file_record.h"
#include "state/mod_phys.h"

namespace ufp {

struct run_options;

// Known when the output folder is the run's: settings and run parameters,
// the initial state, the files it will write.
struct run_start {
    const mod_phys& state;     // the initial state
    const mod_phys& settings;  // every setting as the outer loop will have it
    const driver_settings& driver;
    const run_options& options;
    std::string_view signm_text, mu_text;        // as handed to the run
    std::vector<int> units;                      // the units the run writes
    output_units& output;                        // observers may be added here
    std::chrono::system_clock::time_point time;  // when the run started
    std::string_view run_id;  // a random UUID naming this run in every file that records it
    // The files the run read besides its settings (initial distributions, a
    // component table, forcing), in the order it read them; null: none.
    const std::vector<file_record>* inputs = nullptr;
    // The boxes that start from a measured distribution, as read (box,
    // file, the row's time, instrument diameters and edges in nm,
    // dN/dlog10Dp in cm-3 with NaN where missing); null: none.
    const std::vector<measured_box_start>* measured_starts = nullptr;
    // The settings a forcing file gives in time (the state holds their
    // values at every output call); null: none.
    const std::vector<const setting_entry*>* forced = nullptr;
};

// How a run ended.
struct run_end {
    enum kind_t { completed, time_limit, failed, interrupted };
    kind_t kind = completed;
    int status = 0;       // the exit status
    std::string message;  // why it stopped (empty after a normal end)
    std::vector<unit_record_info> files;
    std::int64_t substeps_main = 0, substeps_second = 0;
    const run_budget* budget = nullptr;  // where mass and number went
    int boxes = 2;                       // boxes the run used (4 with the second stage)
    // The console text: "complete"; "closed" when its reader went away
    // (EPIPE: the text stops there, the run goes on); "lost" when a write
    // failed otherwise (the run fails).
    const char* console = "complete";
};

// A time as UTC text, "2026-12-24T13:00:00Z".
std::string utc_text(std::chrono::system_clock::time_point t);

// A new random run id: a version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string new_run_id();

// "completed", "time-limit", "failed", "interrupted".
const char* run_end_name(run_end::kind_t k);

class run_monitor {
public:
    virtual ~run_monitor() = default;
    // Before the first output block.  False (with `error`) stops the run with
    // status 1.
    virtual bool started(const run_start& r, std::string& error) = 0;
    // After every outer step `step` of `steps`.
    virtual void stepped(const mod_phys&, std::int64_t /*step*/, std::int64_t /*steps*/) {}
    // Once, however the run ends after started() (a monitor that records the
    // end may be told twice, see records_end).  False (with `error`) when the
    // monitor could not record the end; the run then fails.
    virtual bool ended(const run_end& r, std::string& error) = 0;
    // A monitor that records the end (a manifest) is told after the others
    // (a progress line, which must be cleared first, the NetCDF file, whose
    // failure the record must include) and before the run's last console
    // line, "Run completed", which a run whose record failed does not print;
    // the monitors that record the end are told in their order, each seeing
    // the failures of those before it.  When that last line then cannot be
    // written, they are told again with the console text as it ended.
    virtual bool records_end() const { return false; }
};

}  // namespace ufp
