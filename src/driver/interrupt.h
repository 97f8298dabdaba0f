// Interrupts and the process's standard descriptors.
//
// The signals a batch system or a terminal sends to stop a job (SIGHUP,
// SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM) ask the runs of this process to
// stop.  The handler only records the signal; the solvers look at the record
// before every sub-step (mod_phys::stop_request), so a run stops within one
// sub-step, writes nothing more, keeps every whole block and records how it
// ended.  A second signal of the same kind ends the process at once.
//
// SIGXFSZ (a file size limit) and SIGPIPE (a reader that went away) are
// ignored: the write that meets them fails with EFBIG or EPIPE instead, and
// the run handles that like any other failed write.
#pragma once

#include <atomic>

namespace ufp {

// Once per process, before anything is written: descriptors 0, 1 and 2 that
// are closed are opened on /dev/null (so that no file the program opens
// becomes its standard output or error), SIGXFSZ and SIGPIPE are ignored.
void prepare_process();

// Installs the stop handlers (once per process) and returns the record they
// keep: 0, or the number of the first signal received.
const std::atomic<int>& install_stop_signals();

// The exit status of a run stopped by signal `sig` (130 for SIGINT, 143 for
// SIGTERM, 129 for SIGHUP, ...).
constexpr int exit_for_signal(int sig) { return 128 + sig; }

// "SIGINT", "SIGTERM", "SIGHUP", "SIGUSR1", "SIGUSR2", "SIGALRM", or "a
// signal".
const char* signal_name(int sig);

}  // namespace ufp
