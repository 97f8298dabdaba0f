// The watch over a stage's clock: a sub-step that cannot move it, a clock
// that is no longer finite, or a long run of sub-steps without progress
// stops the run with a message saying where.
#pragma once

#include <string>

#include "state/mod_phys.h"

namespace ufp {

// Sub-steps in a row that may make no progress before the run is stopped.
// Real runs pass through short spikes of tiny sub-steps (a few dozen, some
// too short to move the clock at all) and recover; a stage whose rates have
// run away stays there.  At a few microseconds a sub-step this many take
// well under a second.
constexpr long stall_limit = 100000;

// Watches the clock of a stage over the sub-steps of one solver call.
class progress_guard {
public:
    explicit progress_guard(const char* clock) : clock_(clock) {}

    // After a sub-step that took the clock from `before` to `after`, with
    // length `dt`: `rate_limited` when dt came from the condensation rates,
    // `updates` when the sub-step changes the particles.  True while the
    // stage makes progress; otherwise message() says why it cannot.
    bool check(const mod_phys& s, double before, double after, double dt, bool rate_limited,
               bool updates);
    const std::string& message() const { return message_; }

private:
    const char* clock_;
    std::string message_;
    long stalled_ = 0;  // sub-steps in a row without progress
};

}  // namespace ufp
