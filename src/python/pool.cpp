#include "python/pool.h"

#include <algorithm>
#include <csignal>
#include <exception>

namespace ufp {

run_pool::run_pool(std::vector<run_pair> pairs,
                   std::vector<std::pair<std::string, std::string>> sets, unsigned threads,
                   bool check_only)
    : pairs_(std::move(pairs)),
      sets_(std::move(sets)),
      check_only_(check_only),
      results_(pairs_.size()) {
    const std::size_t n = pairs_.empty() ? 0 : std::clamp<std::size_t>(threads, 1, pairs_.size());
    // The count is set before the first thread starts, and the loop counts on
    // its own: a quick worker may already have counted itself off.
    workers_left_ = n;
    threads_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) threads_.emplace_back([this] { work(); });
}

run_pool::~run_pool() {
    stop(SIGINT);
    for (std::thread& t : threads_) t.join();
}

void run_pool::work() {
    for (;;) {
        if (stop_.load() != 0) break;
        const std::size_t i = next_.fetch_add(1);
        if (i >= pairs_.size()) break;
        try {
            results_[i] = run_in_memory(pairs_[i], sets_, &stop_, check_only_, &counts_);
        } catch (const std::exception& e) {  // e.g. out of memory
            results_[i].status = 1;
            results_[i].errors = std::string("ufpbox: ") + e.what() + '\n';
        }
        ++counts_.ended;
    }
    std::lock_guard lock(m_);
    if (--workers_left_ == 0) all_done_.notify_all();
}

bool run_pool::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    return all_done_.wait_for(lock, d, [this] { return workers_left_ == 0; });
}

void run_pool::wait() {
    std::unique_lock lock(m_);
    all_done_.wait(lock, [this] { return workers_left_ == 0; });
}

void run_pool::stop(int sig) {
    int none = 0;
    stop_.compare_exchange_strong(none, sig);
}

}  // namespace ufp
