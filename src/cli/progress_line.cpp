#include "cli/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "sweep/runner.h"  // sweep_clock: h:mm:ss

namespace ufp {

namespace {

using steady = std::chrono::steady_clock;

}  // namespace

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool progress_line::started(const run_start& r, std::string&) {
    t0_ = shown_ = steady::now();
    handover_ = r.driver.handover;
    // Without the second stage the established chain runs nothing after
    // the hand-over step.
    const std::int64_t ntraj = r.settings.ntraj;
    const bool stops = r.settings.park == 0 && r.settings.legacy_chain == 1;
    steps_ = stops ? std::min<std::int64_t>(ntraj, handover_) : ntraj;
    return true;
}

void progress_line::stepped(const mod_phys& s, std::int64_t step, std::int64_t) {
    const auto now = steady::now();
    if (now - shown_ < std::chrono::milliseconds(200) || steps_ <= 0) return;
    shown_ = now;
    const double elapsed = std::chrono::duration<double>(now - t0_).count();
    const double done = std::min(1.0, static_cast<double>(step) / static_cast<double>(steps_));
    const bool second = s.park != 0 && step >= handover_;
    char line[200];
    std::snprintf(
        line, sizeof line,
        "\r\033[K%s = %.6g s (%s stage), step %lld/%lld, %lld sub-steps, about %s left",
        second ? "tcond" : "timeufp", second ? s.tcond : s.timeufp, second ? "second" : "main",
        static_cast<long long>(step), static_cast<long long>(steps_),
        static_cast<long long>(s.substeps_main) + s.substeps_second,
        sweep_clock(std::chrono::duration<double>(done > 0 ? elapsed * (1 - done) / done : 0))
            .c_str());
    std::fputs(line, tty_);
    std::fflush(tty_);
    drawn_ = true;
}

bool progress_line::ended(const run_end&, std::string&) {
    if (drawn_) {
        std::fputs("\r\033[K", tty_);
        std::fflush(tty_);
    }
    return true;
}

}  // namespace ufp
