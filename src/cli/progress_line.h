// The progress of a run on standard error: model time, stage, outer step,
// sub-steps so far and the time left.  At a terminal the line is rewritten
// in place; otherwise (a log file, a batch job) a plain line is written at
// most every few seconds, so that a long run is not silent and a short one
// writes nothing.  Standard output, the run's console text, is untouched.
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>

#include "driver/run_monitor.h"

namespace ufp {

class progress_line final : public run_monitor {
public:
    // At a terminal `out` is rewritten in place every 200 ms; otherwise a
    // plain line goes to `out` every `plain_every` (none when it is zero).
    progress_line(std::FILE* out, bool terminal, std::chrono::duration<double> plain_every)
        : out_(out), terminal_(terminal), every_(plain_every) {}
    bool started(const run_start& r, std::string& error) override;
    void stepped(const mod_phys& s, std::int64_t step, std::int64_t steps) override;
    bool ended(const run_end& r, std::string& error) override;

private:
    using clock = std::chrono::steady_clock;
    struct sample {
        clock::time_point when;
        std::int64_t step, substeps;
    };
    double seconds_left(const sample& now) const;

    std::FILE* out_;
    bool terminal_;
    std::chrono::duration<double> every_;
    clock::time_point t0_, shown_;
    std::int64_t steps_ = 0;  // outer steps in which a solver runs
    std::int64_t handover_ = 0;
    std::deque<sample> recent_;  // the last quarter of the run so far
    bool drawn_ = false;
};

// True when standard error is a terminal (and so wants a progress line).
bool stderr_is_terminal();

// The time left of a run at `step` of `steps` outer steps after `elapsed`
// seconds and `substeps` sub-steps: the outer steps left, at the sub-steps
// per outer step of the latest steps (`recent_substeps` in `recent_steps`),
// over the sub-step rate measured over the whole run, or the elapsed time
// scaled by the share of outer steps left, whichever is longer.  The
// sub-steps of an outer step grow as the smallest particles shrink toward
// their cores, so the mean of the first steps would promise too little;
// the rate of sub-steps is what stays steady.
double progress_seconds_left(double elapsed, std::int64_t substeps, std::int64_t step,
                             std::int64_t steps, std::int64_t recent_substeps,
                             std::int64_t recent_steps);

}  // namespace ufp
