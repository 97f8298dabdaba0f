// The pool of a sweep.
//
// Every pair is one call of run_one: its own model state on the heap, its own
// output units, its own console and error streams, so the runs of a sweep
// share nothing but the (read-only) run options.
#include "sweep/runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>

#include "manifest/run_manifest.h"
#include "netcdf/netcdf_output.h"
#include "output/console_stream.h"
#include "output/file_io.h"
#include "output/folder_lock.h"
#include "sweep/cost_order.h"
#include "sweep/jobs.h"

namespace ufp {

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The first line of a run's error text that is not a note.
std::string first_error_line(const std::string& text) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("ufpbox: note: ", 0) != 0) return l;
    return "";
}

// Records how a run ended, for the index.
class outcome_recorder final : public run_monitor {
public:
    bool started(const run_start&, std::string&) override { return true; }
    bool ended(const run_end& r, std::string&) override {
        end = r;
        return true;
    }
    bool records_end() const override { return true; }
    std::optional<run_end> end;
};

// One pair: its folder, its lock, its console text, the run.
sweep_entry run_pair(const sweep_plan& plan, std::size_t i, const run_options& base,
                     const sweep_control& control, const sweep_runner& runner,
                     sweep_result& result) {
    const sweep_pair& p = plan.pairs[i];
    run_options opt = pair_options(base, p);
    outcome_recorder outcome;
    opt.monitors.push_back(&outcome);
    sweep_entry e;
    std::ostringstream errors;
    std::ostream discard(nullptr);
    std::optional<fd_ostream> console;
    std::ostream* out = &discard;
    folder_lock lock;
    run_manifest manifest;
    std::unique_ptr<run_monitor> netcdf;
    const auto start = clock_type::now();
    int status = exit_failure;
    try {
        if (plan.layout == sweep_layout::pairs) {
            // The folder is locked before its console text is opened, so that
            // a folder in use by another run is left as it is.
            opt.output_dir = plan.folder(i);
            std::error_code ec;
            std::filesystem::create_directories(opt.output_dir, ec);
            std::string why;
            if (ec)
                errors << "ufpbox: cannot create output folder \"" << opt.output_dir.string()
                       << "\": " << ec.message() << '\n';
            else if (!lock.acquire(opt.output_dir, why))
                errors << "ufpbox: " << why << '\n';
            else {
                opt.folder_locked = true;
                opt.command_line = pair_command(control.exe, opt.output_dir, p, base);
                opt.monitors.insert(opt.monitors.begin(), &manifest);
                if (opt.netcdf) {
                    netcdf = make_netcdf_output(why);
                    if (netcdf)
                        opt.monitors.push_back(netcdf.get());
                    else
                        errors << "ufpbox: " << why << '\n';
                }
                // The console text is an output file like the others: never
                // written through a link, never into a FIFO, device or folder.
                const fs::path text = opt.output_dir / console_file_name;
                int fd = -1;
                if (errors.tellp() == 0 && (!replaceable(text, "console text", why) ||
                                            (fd = open_output_file(text, "console text", why)) < 0))
                    errors << "ufpbox: " << why << '\n';
                if (fd >= 0) {
                    out = &console.emplace(fd, true);
                }
            }
        }
        if (errors.tellp() == 0)
            status = runner(p.signm.text.c_str(), p.mu.text.c_str(), opt, *out, errors);
    } catch (const std::exception& ex) {
        errors << "ufpbox: " << ex.what() << '\n';
    } catch (...) {
        errors << "ufpbox: the run ended with an unknown exception\n";
    }
    result.ran = true;
    result.status = status;
    result.first_error = first_error_line(errors.str());
    e.exit_status = status;
    e.wall_time_s =
        std::round(std::chrono::duration<double>(clock_type::now() - start).count() * 1000) / 1000;
    if (outcome.end) {
        e.status = run_end_name(outcome.end->kind);
        e.message = outcome.end->message;
        e.substeps_main = outcome.end->substeps_main;
        e.substeps_second = outcome.end->substeps_second;
    } else {
        e.status = status == exit_ok ? "completed" : status > 128 ? "interrupted" : "failed";
        const std::string m = result.first_error;
        e.message = m.rfind("ufpbox: ", 0) == 0 ? m.substr(8) : m;
    }
    return e;
}

// The order the pairs start in, without the skipped ones.
std::vector<std::size_t> pair_order(const sweep_plan& plan, const sweep_control& control) {
    std::vector<std::size_t> todo;
    if (control.longest_first) {
        std::vector<std::pair<double, double>> values;
        for (const sweep_pair& p : plan.pairs) values.emplace_back(p.signm.value, p.mu.value);
        todo = cost_order(values);
    } else {
        for (std::size_t i = 0; i < plan.pairs.size(); ++i) todo.push_back(i);
    }
    if (!control.skip.empty()) std::erase_if(todo, [&](std::size_t i) { return control.skip[i]; });
    return todo;
}

// The workers of a sweep: each takes the next pair in `todo` until none is
// left or the sweep is stopped, and says on `progress` as each pair ends how
// far the sweep is.
class sweep_pool {
public:
    sweep_pool(const sweep_plan& plan, const run_options& opt, const sweep_control& control,
               std::ostream& progress, const sweep_runner& runner,
               const std::vector<std::size_t>& todo, std::vector<sweep_result>& results)
        : plan_(plan),
          opt_(opt),
          control_(control),
          progress_(progress),
          runner_(runner),
          todo_(todo),
          results_(results),
          n_(todo.size()),
          nthreads_(std::clamp<std::size_t>(control.jobs, 1, n_)),
          running_(nthreads_),
          workers_(nthreads_) {}

    // Runs every pair on the threads there are (this one when none can be
    // started).
    void run() {
        std::vector<std::thread> threads;
        threads.reserve(nthreads_);
        for (std::size_t k = 0; k < nthreads_; ++k) {
            try {
                threads.emplace_back([this, k] { work(k); });
            } catch (const std::system_error&) {
                break;  // run on the threads there are
            }
        }
        if (threads.size() < nthreads_) {
            std::lock_guard lock(m_);
            workers_ = std::max<std::size_t>(threads.size(), 1);
        }
        if (threads.empty()) work(0);
        for (auto& t : threads) t.join();
    }

private:
    void work(std::size_t slot) {
        for (;;) {
            if (control_.stop != nullptr && control_.stop->load() != 0) return;
            const std::size_t k = next_.fetch_add(1);
            if (k >= n_) return;
            run_in_slot(slot, todo_[k]);
        }
    }

    // Pair i on the worker of `slot`, its index entry running, then its own.
    void run_in_slot(std::size_t slot, std::size_t i) {
        const auto start = clock_type::now();
        {
            std::lock_guard lock(m_);
            running_[slot] = start;
        }
        std::string why;
        if (control_.index != nullptr) {
            sweep_entry e;
            e.status = "running";
            if (!control_.index->update(i, e, false, why)) index_error(why);
        }
        const sweep_entry e = run_pair(plan_, i, opt_, control_, runner_, results_[i]);
        if (control_.index != nullptr && !control_.index->update(i, e, false, why))
            index_error(why);
        finished(slot, i, e, start);
    }

    // The progress line of a pair that ended.
    void finished(std::size_t slot, std::size_t i, const sweep_entry& e,
                  clock_type::time_point start) {
        const auto now = clock_type::now();
        std::lock_guard lock(m_);
        running_[slot].reset();
        ++done_;
        busy_ += now - start;
        std::string line = "ufpbox sweep: " + std::to_string(done_) + "/" + std::to_string(n_) +
                           " pairs done, elapsed " + sweep_clock(now - t0_);
        if (done_ < n_) {
            const auto active = static_cast<std::size_t>(std::count_if(
                running_.begin(), running_.end(), [](const auto& r) { return r.has_value(); }));
            // Once nothing is queued the mean of the finished runs says
            // little about the last ones (the quick runs finish first).
            if (n_ - done_ > active)
                line += ", about " + sweep_clock(std::chrono::duration<double>(estimate(now))) +
                        " left";
            else
                line += ", " + std::to_string(active) + " still running";
        }
        if (results_[i].status != exit_ok)
            line += " (" + pair_label(plan_.pairs[i]) + " " + e.status + ", exit status " +
                    std::to_string(results_[i].status) + ")";
        progress_ << line << '\n' << std::flush;
    }

    // Time left: the pairs still queued at the mean run time, the running
    // ones at what the mean leaves of them, spread over the workers.  Called
    // with `m_` held.
    double estimate(clock_type::time_point now) const {
        const double mean = busy_.count() / static_cast<double>(done_);
        double total = 0, longest = 0;
        std::size_t active = 0;
        for (const auto& r : running_) {
            if (!r) continue;
            ++active;
            const double rest =
                std::max(0.0, mean - std::chrono::duration<double>(now - *r).count());
            total += rest;
            longest = std::max(longest, rest);
        }
        total += static_cast<double>(n_ - done_ - active) * mean;
        return std::max(longest, total / static_cast<double>(workers_));
    }

    void index_error(const std::string& why) {
        if (!why.empty()) progress_ << "ufpbox sweep: " << why << '\n' << std::flush;
    }

    const sweep_plan& plan_;
    const run_options& opt_;
    const sweep_control& control_;
    std::ostream& progress_;
    const sweep_runner& runner_;
    const std::vector<std::size_t>& todo_;
    std::vector<sweep_result>& results_;
    const std::size_t n_;
    const std::size_t nthreads_;

    // Shared between the workers, guarded by `m_`.
    std::mutex m_;
    const clock_type::time_point t0_ = clock_type::now();
    std::size_t done_ = 0;
    std::chrono::duration<double> busy_{0};  // summed run time of finished pairs
    std::vector<std::optional<clock_type::time_point>> running_;
    std::size_t workers_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace

std::string sweep_clock(std::chrono::duration<double> d) {
    const double secs = d.count();
    const long long t = secs > 0 ? static_cast<long long>(std::floor(secs)) : 0;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, (t / 60) % 60, t % 60);
    return buf;
}

std::vector<sweep_result> run_sweep(const sweep_plan& plan, const run_options& opt,
                                    const sweep_control& control, std::ostream& progress,
                                    const sweep_runner& runner) {
    const std::vector<std::size_t> todo = pair_order(plan, control);
    std::vector<sweep_result> results(plan.pairs.size());
    if (todo.empty()) return results;
    sweep_pool(plan, opt, control, progress, runner, todo, results).run();
    return results;
}

}  // namespace ufp
