// Pairs of run parameters run in memory on a pool of threads.
//
// Each pair is one run_in_memory call with its own model state; the threads
// share only the read-only settings and one stop flag, which every run looks
// at before each sub-step.  The pool knows nothing of Python: the module
// waits for it in short slices (see module.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "python/collector.h"

namespace ufp {

class run_pool {
public:
    // Starts min(threads, pairs) threads at once; with `check_only` each run
    // stops once its parameters and settings are checked.
    run_pool(std::vector<run_pair> pairs, std::vector<std::pair<std::string, std::string>> sets,
             unsigned threads, bool check_only);
    // Stops the runs still going and waits for them.
    ~run_pool();
    run_pool(const run_pool&) = delete;
    run_pool& operator=(const run_pool&) = delete;

    // Waits at most `d`; true when every pair has ended.
    bool wait_for(std::chrono::milliseconds d);
    // Waits until every pair has ended (or, after stop(), will not start).
    void wait();
    // Asks the running runs to stop (as if by signal `sig`) and no further
    // pair to start.
    void stop(int sig);

    // One record per pair, in pair order; a pair that never started (the pool
    // was stopped first) has status -1.  Only after wait() or a true
    // wait_for().
    std::vector<run_record>& results() { return results_; }
    // How far the runs have come (read while they run).
    const run_counts& counts() const { return counts_; }

private:
    void work();

    std::vector<run_pair> pairs_;
    std::vector<std::pair<std::string, std::string>> sets_;
    bool check_only_;
    std::vector<run_record> results_;
    run_counts counts_;
    std::atomic<int> stop_{0};
    std::atomic<std::size_t> next_{0};
    std::mutex m_;
    std::condition_variable all_done_;
    std::size_t workers_left_ = 0;  // guarded by m_
    std::vector<std::thread> threads_;
};

}  // namespace ufp
