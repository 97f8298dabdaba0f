#include "cli/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "sweep/runner.h"  // sweep_clock: h:mm:ss

namespace ufp {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

double progress_seconds_left(double elapsed, std::int64_t substeps, std::int64_t step,
                             std::int64_t steps, std::int64_t recent_substeps,
                             std::int64_t recent_steps) {
    if (step >= steps) return 0;
    if (step <= 0 || elapsed <= 0) return -1;  // nothing measured yet
    const double left = static_cast<double>(steps - step);
    const double by_steps = elapsed / static_cast<double>(step) * left;
    if (substeps <= 0 || recent_steps <= 0 || recent_substeps <= 0)
        return by_steps;                                          // no sub-steps (condensation off)
    const double rate = static_cast<double>(substeps) / elapsed;  // sub-steps per second
    const double per_step =
        static_cast<double>(recent_substeps) / static_cast<double>(recent_steps);
    // Both promise too little where steps grow dearer: the larger is nearer.
    return std::max(by_steps, left * per_step / rate);
}

bool progress_line::started(const run_start& r, std::string&) {
    t0_ = shown_ = clock::now();
    handover_ = r.driver.handover;
    // Without the second stage the established chain runs nothing after
    // the hand-over step.
    const std::int64_t ntraj = r.settings.ntraj;
    const bool stops = r.settings.park == 0 && r.settings.legacy_chain == 1;
    steps_ = stops ? std::min<std::int64_t>(ntraj, handover_) : ntraj;
    recent_.clear();
    recent_.push_back({t0_, 0, 0});
    return true;
}

double progress_line::seconds_left(const sample& now) const {
    const sample& back = recent_.front();
    return progress_seconds_left(std::chrono::duration<double>(now.when - t0_).count(),
                                 now.substeps, now.step, steps_, now.substeps - back.substeps,
                                 now.step - back.step);
}

void progress_line::stepped(const mod_phys& s, std::int64_t step, std::int64_t) {
    const auto now = clock::now();
    const auto wait = terminal_ ? std::chrono::duration<double>(0.2) : every_;
    if (steps_ <= 0 || wait.count() <= 0 || now - shown_ < wait) return;
    shown_ = now;
    const sample here{now, step, static_cast<std::int64_t>(s.substeps_main) + s.substeps_second};
    // The window of the latest steps: the last quarter of the time so far.
    recent_.push_back(here);
    const auto from = now - (now - t0_) / 4;
    while (recent_.size() > 2 && recent_[1].when <= from) recent_.pop_front();
    const double left = seconds_left(here);
    const bool second = s.park != 0 && step >= handover_;
    char line[200];
    std::snprintf(
        line, sizeof line, "%s = %.6g s (%s stage), step %lld/%lld, %lld sub-steps, about %s left",
        second ? "tcond" : "timeufp", second ? s.tcond : s.timeufp, second ? "second" : "main",
        static_cast<long long>(step), static_cast<long long>(steps_),
        static_cast<long long>(here.substeps),
        // Whole seconds up, so that "0:00:00 left" is not shown early.
        left < 0 ? "?" : sweep_clock(std::chrono::duration<double>(std::ceil(left))).c_str());
    if (terminal_)
        std::fprintf(out_, "\r\033[K%s", line);
    else
        std::fprintf(out_, "ufpbox: %s\n", line);
    std::fflush(out_);
    drawn_ = true;
}

bool progress_line::ended(const run_end&, std::string&) {
    if (drawn_ && terminal_) {
        std::fputs("\r\033[K", out_);
        std::fflush(out_);
    }
    return true;
}

}  // namespace ufp
