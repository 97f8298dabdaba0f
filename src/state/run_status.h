// How a call of a solver ended, and the stop a run can be asked for.
#pragma once

#include <atomic>
#include <string>

#include "state/mod_phys.h"

namespace ufp {

// How a solver call ended.  `time_limit` ends the run successfully without the
// closing message; `failed` ends it with an error (message says why);
// `interrupted`: a stop was requested (mod_phys::stop_request) and the call
// returned before its next sub-step.
struct run_status {
    enum kind_t { running, time_limit, failed, interrupted };
    kind_t kind = running;
    std::string message;
};

// True when a stop of the run has been requested.
inline bool stop_requested(const mod_phys& s) {
    return s.stop_request != nullptr && s.stop_request->load(std::memory_order_relaxed) != 0;
}

}  // namespace ufp
