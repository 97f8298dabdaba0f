#include "driver/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace ufp {

namespace {

// The only process-wide state of the program: signals are process-wide.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

extern "C" void on_stop_signal(int sig) {
    int none = 0;
    if (!stop_signal.compare_exchange_strong(none, sig)) {
        // Asked again: stop now, with the signal's own status.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

}  // namespace

void prepare_process() {
    static const bool prepared = [] {
        for (int fd = 0; fd <= 2; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
            // The lowest free descriptor is `fd` itself.
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
        std::signal(SIGXFSZ, SIG_IGN);
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)prepared;
}

const std::atomic<int>& install_stop_signals() {
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (const int sig : stop_signals) {
            // A signal ignored when the program started (a background job of
            // a shell, nohup) stays ignored.
            struct sigaction old {};
            sigaction(sig, nullptr, &old);
            if (old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
        }
        return true;
    }();
    (void)installed;
    return stop_signal;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGALRM: return "SIGALRM";
        default: return "a signal";
    }
}

}  // namespace ufp
