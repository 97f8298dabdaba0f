#include "sweep/sweep_main.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "driver/interrupt.h"
#include "driver/params.h"
#include "manifest/run_manifest.h"
#include "netcdf/netcdf_output.h"
#include "output/console_stream.h"
#include "output/file_io.h"
#include "output/folder_lock.h"
#include "runfile/run_file.h"
#include "sweep/index.h"
#include "sweep/jobs.h"
#include "sweep/plan.h"

namespace ufp {

namespace {

// Whether the files a finished run read (its manifest's inputs) are at the
// paths this sweep names (--init, --components).
bool same_input_paths(const std::vector<file_record>& recorded, const run_options& opt) {
    std::vector<std::string> now, then;
    for (const auto& [box, path] : opt.init) {
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(path, ec);
        now.push_back("init box " + std::to_string(box) + "=" +
                      (ec ? path : abs).lexically_normal().string());
    }
    if (opt.components) {
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(*opt.components, ec);
        now.push_back("components=" + (ec ? *opt.components : abs).lexically_normal().string());
    }
    if (opt.forcing) {
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(*opt.forcing, ec);
        now.push_back("forcing=" + (ec ? *opt.forcing : abs).lexically_normal().string());
    }
    for (const file_record& f : recorded) then.push_back(f.role + "=" + f.path.string());
    std::sort(now.begin(), now.end());
    std::sort(then.begin(), then.end());
    return now == then;
}

}  // namespace

namespace {

// The processors this process may run on: its affinity mask (taskset, a
// batch system's CPU set), not every processor of the machine.
unsigned usable_processors() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr const char* sweep_usage =
    "usage: ufpbox sweep --signm LIST --mu LIST [--axis NAME=LIST]... [--jobs N]\n"
    "                    [--config FILE] [--layout pairs|flat] [--resume]\n"
    "                    [--set NAME=VALUE]...\n"
    "                    [--full-precision] [--netcdf] [--output-dir DIR] [--print-jobs]\n"
    "                    [--time-origin TIME] [--institution TEXT]\n"
    "\n"
    "Runs the model once for every pair of signm x mu (x the values of each\n"
    "gridded setting), several runs at a time, each on its own model state.\n"
    "Each pair writes into its own folder DIR/signm=TEXT/mu=TEXT/ (then\n"
    "NAME=TEXT/ for each gridded setting) exactly the files that a single run\n"
    "with the same signm, mu and settings writes, with its manifest\n"
    "ufpbox-run.json and its console text console.txt; DIR/sweep.json indexes\n"
    "the pairs.\n"
    "\n"
    "A LIST is comma-separated items.  An item is either a value, handed to the\n"
    "run exactly as written, or a range start:stop:step (step > 0, stop\n"
    "included) whose values start + k*step are worked out in decimal and handed\n"
    "to the run in their shortest form.  A value must fit the 16 characters\n"
    "that a run reads of a parameter.\n"
    "\n"
    "  --signm LIST      values of signm\n"
    "  --mu LIST         values of mu\n"
    "  --axis NAME=LIST  values of any setting (ufpbox --list-settings), given to\n"
    "                    each run as --set NAME=VALUE after the other --set options;\n"
    "                    repeatable, the last one varies fastest (--axis signm=LIST\n"
    "                    and --axis mu=LIST are --signm LIST and --mu LIST)\n"
    "  --jobs N          runs at a time (default: the processors this process may use)\n"
    "  --config FILE     a sweep file (TOML): signm, mu (lists or range strings),\n"
    "                    jobs, layout, resume, output_dir, full_precision, netcdf\n"
    "                    and any setting; the command line overrides it\n"
    "  --layout flat     every pair's files in DIR itself (refused when two runs\n"
    "                    would write the same file)\n"
    "  --resume          skip the pairs whose folder holds a finished run of this\n"
    "                    program version with the same settings and its files\n"
    "  --set NAME=VALUE  override a setting in every run (any number of times)\n"
    "  --full-precision  write the output files with 17 significant digits\n"
    "  --netcdf          each run also writes ufpbox.nc\n"
    "  --output-dir DIR  the sweep's folder, made if missing (default: .)\n"
    "  --time-origin TIME, --institution TEXT  as for a single run, in every run\n"
    "  --print-jobs      print one shell command per pair instead of running\n"
    "                    (absolute folders), e.g. for GNU parallel or a job array\n"
    "  --help            print this help\n"
    "\n"
    "Standard error shows the progress and, at the end, one line per pair that\n"
    "failed.  Exit status: 0 when every pair succeeded, 1 when any failed, 2 when\n"
    "the command line is bad or the sweep is refused (then nothing runs), 128+N\n"
    "when interrupted by signal N: SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2 or\n"
    "SIGALRM (the running pairs stop, no new one starts).\n";

// The folder as an absolute path; only "." components are dropped: through
// a symbolic link, "a/.." is not the folder that holds a.
bool absolute_folder(const fs::path& given, fs::path& out, std::string& error) {
    std::error_code ec;
    const fs::path a = fs::absolute(given, ec);
    if (ec) {
        error = "cannot make the output directory " + in_quotes(given.string()) +
                " absolute: " + ec.message();
        return false;
    }
    out.clear();
    for (const auto& part : a)
        if (part != "." && !part.empty()) out /= part;
    return true;
}

// Up to `most` labels of the pairs in `which`, then how many more.
std::string some_pairs(const sweep_plan& plan, const std::vector<std::size_t>& which,
                       std::size_t most = 20) {
    std::string t;
    for (std::size_t k = 0; k < which.size() && k < most; ++k)
        t += (k == 0 ? "" : "; ") + pair_label(plan.pairs[which[k]]);
    if (which.size() > most) t += "; and " + std::to_string(which.size() - most) + " more";
    return t;
}

// --signm LIST and --axis signm=LIST are one option.
std::string given_twice(const std::string& p) {
    return "--" + p + " given twice (--" + p + " LIST or --axis " + p + "=LIST)";
}

// One sweep command from its command line to its summary: what its steps
// share, each step a member in the order of the sweep.  A step that ends the
// command returns its exit status, nothing when the command goes on.
struct sweep_command {
    sweep_command(int count, char** args, std::ostream& o, std::ostream& e, const std::string& path,
                  const std::atomic<int>* stop_flag)
        : argc(count), argv(args), out(o), err(e), exe(path), stop(stop_flag) {}

    const int argc;
    char** const argv;
    std::ostream& out;
    std::ostream& err;
    const std::string& exe;
    const std::atomic<int>* const stop;

    run_options opt;
    std::optional<std::string> signm_list, mu_list, config, layout;
    std::optional<unsigned> jobs;
    std::vector<std::pair<std::string, std::string>> axis_lists;  // --axis NAME=LIST
    bool print_jobs = false, help = false, resume = false, output_dir_given = false;
    run_file file;
    std::string why;
    std::vector<setting_override> overrides;
    std::vector<sweep_value> signm, mu;
    sweep_plan plan;

    int usage_error(const std::string& msg) {
        err << "ufpbox sweep: " << msg << "\nufpbox sweep: see ufpbox sweep --help\n" << std::flush;
        return exit_bad_input;
    }
    int refuse(const std::string& msg, int status = exit_bad_input) {
        std::istringstream lines(msg);
        for (std::string l; std::getline(lines, l);) err << "ufpbox sweep: " << l << '\n';
        err << std::flush;
        return status;
    }

    // The option `a` that only switches something on, or nullptr.
    bool* flag(std::string_view a) {
        for (const auto& [name, on] :
             {std::pair<std::string_view, bool*>{"--print-jobs", &print_jobs},
              {"--resume", &resume},
              {"--help", &help}})
            if (a == name) return on;
        return nullptr;
    }

    std::optional<int> read_command_line();
    std::optional<int> take_option(int& k);
    std::optional<int> take_list(std::string_view a, const std::string& value);
    std::optional<int> take_axis(const std::string& value);
    std::optional<int> take_jobs(const std::string& value);
    int printed();
    std::optional<int> read_settings();
    std::optional<int> make_plan();
    std::optional<int> check_lists();
    std::optional<int> check_layout();
    int print_sweep_commands();
    std::optional<int> claim_folder(folder_lock& lock);
    int run(const sweep_runner& runner);
    std::optional<int> reuse_finished(sweep_index& index, sweep_control& control,
                                      const std::string& settings, mod_phys& s, driver_settings& d,
                                      std::size_t& reused);
    void announce(const sweep_control& control, std::size_t reused);
    int summary(const std::vector<sweep_result>& results, const sweep_control& control,
                clock_type::duration elapsed);
};

std::optional<int> sweep_command::read_command_line() {
    for (int k = 1; k < argc; ++k)
        if (const std::optional<int> status = take_option(k)) return status;
    return std::nullopt;
}

// The option at argv[k] (with its value, which moves k on).
std::optional<int> sweep_command::take_option(int& k) {
    const std::string_view a = argv[k];
    // An option with a value, as "--name VALUE" or "--name=VALUE".
    std::optional<std::string> value;
    std::string missing, error;
    auto takes = [&](std::string_view name) {
        missing = std::string(name) + " needs a value";
        return option_value(argc, argv, k, name, value);
    };
    if (take_run_option(argc, argv, k, opt, error, &output_dir_given)) {
        if (!error.empty()) return usage_error(error);
    } else if (takes("--signm") || takes("--mu") || takes("--config") || takes("--layout")) {
        return value ? take_list(a, *value) : usage_error(missing);
    } else if (takes("--axis")) {
        return value ? take_axis(*value) : usage_error(missing);
    } else if (takes("--jobs")) {
        return value ? take_jobs(*value) : usage_error(missing);
    } else if (bool* on = flag(a)) {
        *on = true;
    } else {
        return usage_error("unknown option " + in_quotes(a));
    }
    return std::nullopt;
}

// --signm, --mu, --config or --layout (as `a` names it), each given once.
std::optional<int> sweep_command::take_list(std::string_view a, const std::string& value) {
    const std::string name(a.substr(0, std::min(a.find('='), a.size())));
    auto& slot = name == "--signm"    ? signm_list
                 : name == "--mu"     ? mu_list
                 : name == "--config" ? config
                                      : layout;
    if (slot)
        return usage_error(name == "--signm" || name == "--mu" ? given_twice(name.substr(2))
                                                               : name + " given twice");
    slot = value;
    return std::nullopt;
}

// --axis NAME=LIST: the run parameters are --signm and --mu.
std::optional<int> sweep_command::take_axis(const std::string& value) {
    const std::size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0)
        return usage_error("--axis " + in_quotes(value) + ": NAME=LIST expected");
    const std::string name = value.substr(0, eq), list = value.substr(eq + 1);
    if (is_run_parameter(name)) {
        auto& slot = name == "signm" ? signm_list : mu_list;
        if (slot) return usage_error(given_twice(name));
        slot = list;
        return std::nullopt;
    }
    for (const auto& [other, _] : axis_lists)
        if (other == name) return usage_error("--axis " + name + " given twice");
    axis_lists.emplace_back(name, list);
    return std::nullopt;
}

std::optional<int> sweep_command::take_jobs(const std::string& value) {
    unsigned long long nj = 0;
    const char* b = value.data();
    const char* e = b + value.size();
    const auto r = std::from_chars(b, e, nj);
    if (value.empty() || r.ec != std::errc() || r.ptr != e || nj < 1 || nj > sweep_max_pairs)
        return usage_error("--jobs needs a whole number from 1 to " +
                           std::to_string(sweep_max_pairs) + ", not " + in_quotes(value));
    jobs = static_cast<unsigned>(nj);
    return std::nullopt;
}

// What is printed instead of running: a write that failed (a full disk, a
// closed pipe) loses it.
int sweep_command::printed() {
    if (const int e = stream_write_error(out); e != 0)
        return refuse(std::string("cannot write standard output: ") + std::strerror(e),
                      exit_failure);
    return exit_ok;
}

// The sweep file under the command line, then the settings of every run.
std::optional<int> sweep_command::read_settings() {
    if (config) {
        if (!read_run_file(*config, run_file_kind::sweep, file, why)) return refuse(why);
        merge_run_file(file, output_dir_given, opt);
        if (!signm_list) signm_list = file.signm;
        if (!mu_list) mu_list = file.mu;
        if (!jobs) jobs = file.jobs;
        if (!layout) layout = file.layout;
        resume = resume || file.resume.value_or(false);
    }
    if (!signm_list) return usage_error("--signm LIST is required");
    if (!mu_list) return usage_error("--mu LIST is required");
    if (layout && *layout != "pairs" && *layout != "flat")
        return usage_error("--layout takes pairs or flat, not " + in_quotes(*layout));

    if (!parse_overrides(opt.sets, overrides, why)) return config ? refuse(why) : usage_error(why);
    if (!check_run_settings(opt, config ? &file : nullptr, why)) return refuse(why);
    return std::nullopt;
}

// The pairs of the sweep: its lists, their cross product, its folder.
std::optional<int> sweep_command::make_plan() {
    if (!parse_sweep_list("signm", *signm_list, signm, why)) return refuse(why);
    if (!parse_sweep_list("mu", *mu_list, mu, why)) return refuse(why);
    for (const auto& [name, list] : axis_lists) {
        // A gridded setting set as well would have two values in each run.
        for (const auto& [set, _] : opt.sets)
            if (set == name)
                return refuse(name + " is both gridded (--axis) and set (--set); give one");
        sweep_axis a;
        a.entry = find_setting(name);
        if (!parse_sweep_list(name, list, a.values, why))
            return refuse("--axis " + name + ": " + why);
        plan.axes.push_back(std::move(a));
    }
    if (const std::optional<int> status = check_lists()) return status;
    plan.layout = layout == "flat" ? sweep_layout::flat : sweep_layout::pairs;
    if (plan.layout == sweep_layout::flat && !plan.axes.empty())
        return refuse("--axis needs the pairs layout: runs that differ only in a setting write "
                      "the same output files");
    if (!sweep_cross(signm, mu, plan.axes, plan.pairs, why)) return refuse(why);
    if (!absolute_folder(opt.output_dir, plan.dir, why)) return refuse(why);
    opt.output_dir = plan.dir;
    if (!check_sweep_plan(plan, overrides, why)) return refuse(why);
    return check_layout();
}

// Two texts of one value ("5", "5.0", "+5") would make two pairs of the same
// run, which the readers of the sweep cannot tell apart.
std::optional<int> sweep_command::check_lists() {
    std::vector<std::pair<std::string, const std::vector<sweep_value>*>> lists = {{"signm", &signm},
                                                                                  {"mu", &mu}};
    for (const sweep_axis& a : plan.axes) lists.emplace_back(a.entry->name, &a.values);
    for (const auto& [name, list] : lists)
        for (std::size_t i = 0; i < list->size(); ++i)
            for (std::size_t k = i + 1; k < list->size(); ++k)
                if ((*list)[i].value == (*list)[k].value)
                    return refuse(name + " lists the value " + in_quotes((*list)[i].text) +
                                  " twice (as " + in_quotes((*list)[k].text) +
                                  "); give each value once");
    return std::nullopt;
}

// What a flat sweep cannot do, and the NetCDF files without the library.
std::optional<int> sweep_command::check_layout() {
    if (plan.layout == sweep_layout::flat && (resume || print_jobs || opt.netcdf))
        return refuse(std::string(resume       ? "--resume"
                                  : print_jobs ? "--print-jobs"
                                               : "--netcdf") +
                      " needs the pairs layout (each pair in its own folder)");
    if (opt.netcdf && !netcdf_available()) {
        make_netcdf_output(why);
        return refuse(why);
    }
    return std::nullopt;
}

int sweep_command::print_sweep_commands() {
    if (exe.empty()) return refuse("cannot find the path of the program (/proc/self/exe)");
    if (!print_sweep_jobs(plan, opt, exe, out, why)) return refuse(why);
    return printed();
}

// The sweep's folder is the sweep's for its whole run.
std::optional<int> sweep_command::claim_folder(folder_lock& lock) {
    {
        std::error_code ec;
        fs::create_directories(plan.dir, ec);
        if (ec)
            return refuse("cannot create output folder " + in_quotes(plan.dir.string()) + ": " +
                              ec.message(),
                          exit_failure);
    }
    if (!lock.acquire(plan.dir, why)) return refuse(why, exit_failure);
    remove_stale_temporaries(plan.dir, {sweep_index_name});
    if (plan.layout == sweep_layout::flat) {
        opt.folder_locked = true;
        // The pairs of a flat sweep write no manifests: one of an earlier
        // single run there would describe files that are no longer its own.
        const fs::path m = plan.dir / manifest_file_name;
        const fs::path previous = m.string() + ".previous";
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(m, ec))) {
            if (std::rename(m.c_str(), previous.c_str()) != 0)
                return refuse("cannot rename the earlier run's " + in_quotes(m.string()) + ": " +
                                  std::strerror(errno),
                              exit_failure);
            err << "ufpbox sweep: note: " << in_quotes(m.string())
                << " of an earlier run renamed to " << in_quotes(previous.string()) << '\n';
        }
    }
    return std::nullopt;
}

// The index, the pairs done before (with --resume), the runs, the summary.
int sweep_command::run(const sweep_runner& runner) {
    auto s = std::make_unique<mod_phys>();
    driver_settings d;
    effective_settings(overrides, *s, d);
    const std::string settings = settings_json(*s, d);
    std::vector<std::string> command_line = {"ufpbox"};
    command_line.insert(command_line.end(), argv, argv + argc);
    sweep_index index(plan, command_line, settings, signm, mu, plan.axes);
    sweep_control control;
    control.exe = exe.empty() ? "ufpbox" : exe;
    control.index = &index;
    control.stop = stop;
    opt.stop = stop;  // the running pairs stop too
    control.skip.assign(plan.pairs.size(), false);
    std::size_t reused = 0;
    if (resume) {
        const std::optional<int> status = reuse_finished(index, control, settings, *s, d, reused);
        if (status) return *status;
    }
    if (!index.write(why)) return refuse(why, exit_failure);

    control.jobs = jobs.value_or(usable_processors());
    announce(control, reused);
    const auto t0 = clock_type::now();
    const std::vector<sweep_result> results = run_sweep(plan, opt, control, err, runner);
    const auto elapsed = clock_type::now() - t0;
    if (!index.write(why)) refuse(why, exit_failure);
    return summary(results, control, elapsed);
}

// --resume: the pairs whose folder holds a finished run of the same settings
// from the same files are skipped, their entries taken from their manifests.
std::optional<int> sweep_command::reuse_finished(sweep_index& index, sweep_control& control,
                                                 const std::string& settings, mod_phys& s,
                                                 driver_settings& d, std::size_t& reused) {
    for (std::size_t i = 0; i < plan.pairs.size(); ++i) {
        manifest_summary m;
        // A pair with gridded settings was run with settings of its own.
        std::string own = settings;
        if (!plan.pairs[i].settings.empty()) {
            effective_settings(pair_overrides(overrides, plan.pairs[i]), s, d);
            own = settings_json(s, d);
        }
        if (!finished_same_run(plan.folder(i), plan.pairs[i], own, opt.full_precision, opt.netcdf,
                               m))
            continue;
        // A run from other files is not this one; a run from these files
        // that changed since cannot be resumed: its results would not be
        // what the files now say.
        if (!same_input_paths(m.inputs, opt)) continue;
        for (const file_record& f : m.inputs)
            if (const std::string c = changed_since(f); !c.empty())
                return refuse("--resume: " + plan.folder(i).string() + " was run from " + c +
                              "; resume into a new folder, or restore the file");
        control.skip[i] = true;
        ++reused;
        sweep_entry e;
        e.status = m.status;
        e.exit_status = m.exit_status;
        e.wall_time_s = m.wall_time_s;
        e.substeps_main = m.substeps_main;
        e.substeps_second = m.substeps_second;
        e.reused = true;
        index.update(i, e, false, why);
    }
    return std::nullopt;
}

// The line that opens the runs: how many pairs, how many threads, where.
void sweep_command::announce(const sweep_control& control, std::size_t reused) {
    const std::size_t to_run = plan.pairs.size() - reused;
    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::size_t>(control.jobs, to_run));
    err << "ufpbox sweep: " << plan.pairs.size() << " pairs (" << signm.size() << " signm x "
        << mu.size() << " mu";
    for (const sweep_axis& a : plan.axes) err << " x " << a.values.size() << " " << a.entry->name;
    err << ")";
    if (reused != 0) err << ", " << reused << " done before, " << to_run << " to run";
    err << " on " << threads << (threads == 1 ? " thread" : " threads") << ", output in "
        << in_quotes(plan.dir.string()) << '\n'
        << std::flush;
}

// One line per pair that failed, then how the sweep ended; its exit status.
int sweep_command::summary(const std::vector<sweep_result>& results, const sweep_control& control,
                           clock_type::duration elapsed) {
    std::vector<std::size_t> failed, unfinished, completed;
    for (std::size_t i = 0; i < plan.pairs.size(); ++i) {
        const sweep_result& r = results[i];
        if (control.skip[i] || (r.ran && r.status == exit_ok)) {
            completed.push_back(i);
            continue;
        }
        if (!r.ran || r.status > 128) {
            unfinished.push_back(i);
            continue;
        }
        failed.push_back(i);
        err << "ufpbox sweep: failed: " << pair_label(plan.pairs[i]) << ": exit status " << r.status
            << ": " << (r.first_error.empty() ? "(no error message)" : r.first_error) << '\n';
    }
    const int sig = stop != nullptr ? stop->load() : 0;
    if (sig != 0) {
        err << "ufpbox sweep: interrupted by " << signal_name(sig) << " after "
            << sweep_clock(elapsed) << ": " << completed.size() << " of " << plan.pairs.size()
            << " pairs completed, " << failed.size() << " failed, " << unfinished.size()
            << " interrupted or not started (see "
            << in_quotes((plan.dir / sweep_index_name).string())
            << "; --resume finishes the sweep)\n";
        if (!completed.empty())
            err << "ufpbox sweep: completed: " << some_pairs(plan, completed) << '\n';
        if (!unfinished.empty())
            err << "ufpbox sweep: not completed: " << some_pairs(plan, unfinished) << '\n';
        err << std::flush;
        return exit_for_signal(sig);
    }
    if (!failed.empty()) {
        err << "ufpbox sweep: " << failed.size() << " of " << plan.pairs.size() << " pairs failed\n"
            << std::flush;
        return exit_failure;
    }
    err << "ufpbox sweep: all " << plan.pairs.size() << " pairs done in " << sweep_clock(elapsed)
        << '\n'
        << std::flush;
    return exit_ok;
}

}  // namespace

int sweep_main(int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::error_code ec;
    const fs::path self = fs::canonical("/proc/self/exe", ec);
    const sweep_runner runner = [](const char* s, const char* m, const run_options& o,
                                   std::ostream& so,
                                   std::ostream& se) { return run_one(s, m, o, so, se); };
    return sweep_main(argc, argv, out, err, runner, ec ? std::string() : self.string(),
                      &install_stop_signals());
}

int sweep_main(int argc, char** argv, std::ostream& out, std::ostream& err,
               const sweep_runner& runner, const std::string& exe, const std::atomic<int>* stop) {
    sweep_command c(argc, argv, out, err, exe, stop);
    if (const std::optional<int> status = c.read_command_line()) return *status;
    if (c.help) {
        out << sweep_usage;
        return c.printed();
    }
    if (const std::optional<int> status = c.read_settings()) return *status;
    if (const std::optional<int> status = c.make_plan()) return *status;
    if (c.print_jobs) return c.print_sweep_commands();
    folder_lock lock;
    if (const std::optional<int> status = c.claim_folder(lock)) return *status;
    return c.run(runner);
}

}  // namespace ufp
