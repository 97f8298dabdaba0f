// One run of the model in memory, for the Python module: run_one with no
// text output, whose every output call is kept as a snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/run_monitor.h"
#include "output/output.h"
#include "output/snapshot.h"

namespace ufp {

// One setting as the run has it at its outer loop.
struct setting_record {
    std::string name;
    bool integer = false;  // a 32-bit integer setting (else a real)
    double value = 0;
};

// Everything one run hands back.
struct run_record {
    int status = -1;             // the exit status run_one returned
    std::string errors;          // what the run wrote to its error stream
    bool started = false;        // the run got past its parameter checks
    std::optional<run_end> end;  // how it ended, once started
    double signm = 0, mu = 0;    // the values the run read
    std::vector<setting_record> settings;
    std::optional<grid_snapshot> grid;         // taken at the first output call
    std::vector<stage_snapshot> main, second;  // one per output call of each stage
};

// How far the runs of one call have come, shared by its threads: runs
// started (past their checks) and ended (however), outer steps planned by
// the started runs and done.
struct run_counts {
    std::atomic<std::int64_t> started{0}, ended{0}, steps_planned{0}, steps_done{0};
};

// The run's monitor and the observer of its output calls at once: started()
// adds it to the run's output units, so every output call appends the
// values of all boxes of its stage.  With `check_only` it stops the run at
// started(), when every parameter and setting has been checked and the
// initial state is made, before the first output call.
class run_collector final : public run_monitor, public output_observer {
public:
    run_collector(run_record& into, bool check_only, run_counts* counts = nullptr)
        : rec_(into), check_only_(check_only), counts_(counts) {}

    bool started(const run_start& r, std::string& error) override;
    void stepped(const mod_phys& s, std::int64_t step, std::int64_t steps) override;
    bool ended(const run_end& r, std::string& error) override;
    bool records_end() const override { return true; }
    bool on_output(output_stage stage, const mod_phys& s, std::string& error) override;

    // The message a check-only run stops with (after its checks passed).
    static constexpr const char* checked = "the run was only checked";

private:
    run_record& rec_;
    bool check_only_;
    run_counts* counts_;
};

// One pair of run parameters, as the texts of the environment variables
// (none: the variable is unset), and the pair's own settings (a sweep's
// gridded ones), applied after the common ones.
struct run_pair {
    std::optional<std::string> signm, mu;
    std::vector<std::pair<std::string, std::string>> sets;
    // Boxes that start from a measured size distribution (--init BOX=FILE).
    std::vector<std::pair<int, std::string>> init;
    // The component table in place of the built-in one (--components FILE).
    std::optional<std::string> components;
    // Settings in time (--forcing FILE).
    std::optional<std::string> forcing;
};

// Runs one pair in memory with the settings `sets` (NAME, VALUE texts, as
// --set takes them), then the pair's own: no file or folder is touched,
// nothing is printed.
// `stop` is looked at before every sub-step (null: never stopped); `counts`
// (null: none) is told of the run's start, outer steps and end.
run_record run_in_memory(const run_pair& pair,
                         const std::vector<std::pair<std::string, std::string>>& sets,
                         const std::atomic<int>* stop, bool check_only,
                         run_counts* counts = nullptr);

}  // namespace ufp
