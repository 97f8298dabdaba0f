// The run driver: settings, banner, the two run parameters, the initial state
// and its output, the outer time loop with the optional hand-over to the
// second stage, and the command line of the program.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "driver/driver.h"
#include "driver/params.h"
#include "driver/forcing.h"
#include "driver/interrupt.h"
#include "driver/scenario_files.h"
#include "driver/settings_table.h"
#include "output/console_stream.h"
#include "output/file_io.h"
#include "output/folder_lock.h"
#include "integrators/bdf_condensation.h"
#include "chains/budget.h"
#include "state/constants/cadence.h"

namespace ufp {

namespace {

namespace fs = std::filesystem;

// One console record: a blank, the text, a line end; flushed so that the
// progress of a long run can be followed.
void line(std::ostream& out, const std::string& text) { out << ' ' << text << '\n' << std::flush; }

std::string padded(std::string t, std::size_t n) {
    if (t.size() < n) t.resize(n, ' ');
    return t;
}

void banner(std::ostream& out) {
    line(out, std::string(42, ' '));
    line(out, std::string(42, '-'));
    line(out, padded("     ***  UFP dynamics  ***", 48));
    line(out, std::string(42, ' '));
    line(out, std::string(35, ' '));
    line(out, padded("            08/09/2014", 45));
    line(out, std::string(42, '-'));
    line(out, std::string(43, ' '));
    line(out, " Program started....");
}

// Fills the text buffer of a run parameter from its environment value and
// reads the number; reports a read error on `err`.
bool read_param(const char* name, const char* text, char (&buf)[param_buffer_len], double& value,
                std::ostream& err) {
    fill_param_buffer(text, buf);
    const read_result r = read_free_real(buf);
    if (!r.ok()) {
        err << "ufpbox: cannot read " << name << " from \"" << show_buffer(buf)
            << "\": " << describe(r.fault);
        if (text == nullptr)
            err << " (not given: use --" << name << ", " << name
                << " in a run file or the environment variable " << name << ")";
        err << '\n';
        return false;
    }
    value = r.value;
    // The number ends at a blank, comma or slash and the rest of the text is
    // not read: say so when that rest is more than blanks ("2,5" runs 2).
    const std::string_view b(buf, param_buffer_len);
    const std::size_t start = b.find_first_not_of(' ');
    const std::size_t end = start == std::string_view::npos ? start : b.find_first_of(" ,/", start);
    if (end != std::string_view::npos) {
        std::string_view rest = b.substr(end);
        rest = rest.substr(0, rest.find_last_not_of(' ') + 1);
        if (rest.find_first_not_of(' ') != std::string_view::npos)
            err << "ufpbox: warning: " << name << " " << in_quotes(text) << ": only "
                << in_quotes(b.substr(start, end - start)) << " is read; " << in_quotes(rest)
                << " after it is ignored\n";
    }
    return true;
}

// True when every composition fraction of the two box-1 modes is finite.
// Either the width of the Gaussian split underflows (or overflows) when
// squared, or its centre lies so far from the component numbers that every
// weight is 0: the normalisation then gives 0/0 in every fraction.
bool split_is_finite(const mod_phys& s) {
    for (int bin = 1; bin <= nbin; ++bin)
        for (int c = 1; c <= ncomp; ++c)
            if (!std::isfinite(s.x1(c, bin)) || !std::isfinite(s.x2(c, bin))) return false;
    return true;
}

// The output folder becomes the run's: made (with its parents) when
// missing, then locked unless the caller holds its lock.
bool claim_output_folder(const run_options& opt, folder_lock& lock, std::string& why) {
    std::error_code ec;
    if (fs::exists(opt.output_dir, ec) && !fs::is_directory(opt.output_dir, ec)) {
        why = "output folder " + in_quotes(opt.output_dir.string()) + " is not a directory";
        return false;
    }
    fs::create_directories(opt.output_dir, ec);
    if (ec) {
        why = "cannot create output folder " + in_quotes(opt.output_dir.string()) + ": " +
              ec.message();
        return false;
    }
    return opt.folder_locked || lock.acquire(opt.output_dir, why);
}

// A run without the NetCDF file must not leave an earlier run's beside its
// own files, where it would be read as this run's: it is renamed to
// ufpbox.nc.previous (replacing an older one), with a note on `err`.
bool set_aside_netcdf(const fs::path& dir, std::ostream& err, std::string& why) {
    const fs::path nc = dir / netcdf_file_name, previous = dir / previous_netcdf_file_name;
    struct stat st {};
    if (::lstat(nc.c_str(), &st) != 0) return true;  // none there
    if (std::rename(nc.c_str(), previous.c_str()) != 0) {
        why = "cannot rename the earlier run's " + path_in_quotes(nc) + " to " +
              path_in_quotes(previous) + ": " + std::strerror(errno);
        return false;
    }
    err << "ufpbox: note: " << path_in_quotes(nc) << " of an earlier run renamed to "
        << path_in_quotes(previous) << " (this run writes no NetCDF file)\n"
        << std::flush;
    return true;
}

// What was deleted under the run (a file, or the folder with its lock
// file), or "".
std::string lost_output(output_units& units, const folder_lock& lock) {
    if (!units.check_linked()) return units.error();
    std::string gone;
    lock.check_linked(gone);
    return gone;
}

// One run from its settings to its end: what its steps share, each step a
// member in the order of the run.  A step that refuses its input writes the
// message and returns false (nothing is written then); after the output
// folder is claimed every end goes through end_run, which returns the exit
// status.
struct run_context {
    run_context(const char* signm, const char* mu, const run_options& o, std::ostream& console,
                std::ostream& messages, const model_routines& routines)
        : signm_text(signm), mu_text(mu), opt(o), out(console), err(messages), r(routines) {}

    const char* const signm_text;
    const char* const mu_text;
    const run_options& opt;
    std::ostream& out;
    std::ostream& err;
    const model_routines& r;

    std::vector<setting_override> overrides;
    std::string why;
    std::unique_ptr<mod_phys> state = std::make_unique<mod_phys>();
    mod_phys& s = *state;
    driver_settings d;
    // The settings of the outer loop.
    const std::unique_ptr<mod_phys> at_loop = std::make_unique<mod_phys>();
    scenario_inputs inputs;
    run_forcing forcing;
    bdf_memory bdf_history;  // the BDF integrator's steps from call to call
    std::vector<int> run_units;
    folder_lock lock;
    output_units units{opt.output_dir, opt.full_precision, opt.write_text};
    std::vector<run_monitor*> watching;  // the monitors that know of the start

    // The outer loop's plan, fixed as it starts.
    std::int64_t handover = 0;
    std::int64_t ntraj = 0;
    bool legacy = false;
    bool handed_over = false;  // the built-in chain hands box 2 over once

    bool refuse(const std::string& message) {
        err << "ufpbox: " << message << '\n';
        return false;
    }
    bool refuse_with_why() { return refuse(why); }

    bool read_settings();
    bool read_inputs();
    void start_settings();
    bool read_run_parameters();
    bool choose_units();
    bool initial_state();
    std::optional<int> start_output();
    bool tell_start();
    void plan_outer_loop();
    bool main_stage_runs(std::int64_t i) const;
    std::optional<int> outer_step(std::int64_t i);
    int stopped(const run_status& st, std::int64_t step, const char* clock, double t);
    int end_run(run_end::kind_t kind, int status, const std::string& message);
    int fail(const std::string& message) { return end_run(run_end::failed, exit_failure, message); }
};

// Settings.  Their ranges are checked on the values the run will have at its
// outer loop, before anything is printed.
bool run_context::read_settings() {
    if (!parse_overrides(opt.sets, overrides, why)) return refuse_with_why();
    effective_settings(overrides, *at_loop, d);
    return check_setting_ranges(*at_loop, d, why) || refuse_with_why();
}

// The files of the run (initial distributions), read and checked before
// anything is printed.  The forcing in time likewise; its values at t = 0 are
// the run's settings from the start (the initial state is made with them).
bool run_context::read_inputs() {
    if (!read_scenario_files(opt, *at_loop, inputs, err, why)) return refuse_with_why();
    if (!read_run_forcing(opt, *at_loop, d, forcing, why)) return refuse_with_why();
    if (forcing.given()) {
        file_record rec;
        if (!record_file("forcing", *opt.forcing, rec, why)) return refuse_with_why();
        inputs.records.push_back(std::move(rec));
        apply_forcing(forcing, 0.0, *at_loop, d);
        for (const std::string& n : forcing.notes) err << "ufpbox: warning: " << n << '\n';
    }
    return true;
}

// The settings of the start: the built-in ones, the overrides and the
// forcing at t = 0, the components.
void run_context::start_settings() {
    builtin_settings(s);
    apply_overrides(overrides, setting_stage::start, s, d);
    apply_forcing(forcing, 0.0, s, d);
    apply_components(inputs, s);
    s.stop_request = opt.stop;
    s.bdf_history = &bdf_history;
}

// Run parameters.  With the Gaussian split on, a width of 0 would make every
// composition fraction a division by zero, so it is refused like a value
// that cannot be read.
bool run_context::read_run_parameters() {
    if (!read_param("signm", signm_text, s.signml, s.signm, err)) return false;
    if (s.signm == 0 && s.massfrc != 0)
        return refuse("signm is 0; the width of the Gaussian component split must not be 0 "
                      "(the split is used because massfrc is not 0)");
    line(out, "signm is" + list_real(s.signm));
    if (!read_param("mu", mu_text, s.mul, s.mu, err)) return false;
    line(out, "mu is" + list_real(s.mu));
    return true;
}

// The output units of the two run parameters, none written by both stages.
bool run_context::choose_units() {
    int unit1 = 0, unit2 = 0;
    if (!r.main_units(s.signm, s.mu, unit1, unit2)) {
        err << "ufpbox: signm = " << shortest_text(s.signm) << " and mu = " << shortest_text(s.mu)
            << " give output unit numbers outside the 32-bit integer range\n";
        return false;
    }
    const std::vector<unit_use> uses = run_unit_uses(unit1, unit2, s.park != 0);
    if (const unit_use* twice = unit_written_twice(uses)) {
        const std::string_view role = twice->role;  // "distribution file", "gas file"
        err << "ufpbox: signm = " << shortest_text(s.signm) << " and mu = " << shortest_text(s.mu)
            << " give the " << role.substr(0, role.find(' ')) << " unit " << twice->unit
            << ", which the second stage also writes (park is on); the two kinds of records "
               "would be mixed in fort."
            << twice->unit << '\n';
        return false;
    }
    for (const unit_use& u : uses) run_units.push_back(u.unit);
    return true;
}

// Initial state: the component split, the size bins, the distributions and
// their opening budget.
bool run_context::initial_state() {
    r.inimfavp(s);
    if (!split_is_finite(s)) {
        err << "ufpbox: signm = " << shortest_text(s.signm) << " and mu = " << shortest_text(s.mu)
            << " give a component split that is not a number (every Gaussian weight "
               "underflows); choose mu nearer the components 2..18 and a moderate signm\n";
        return false;
    }
    r.spacediscr(s);
    line(out, std::string(32, ' '));
    line(out, "Initializing the size bin");
    r.ininumdistr(s);
    apply_measured_starts(inputs, s);
    for (int box = 1; box <= nbox; ++box) book_state(s, box, m_initial, g_initial, n_initial);
    line(out, std::string(32, ' '));
    line(out, "Initializing the ufp mass and number size distributions");
    return true;
}

// The output folder is this run's from here on: made if missing, locked, its
// older files of the run's units removed.  Then the initial output; the units
// create their files at the first record.  The exit status of a run that
// ended here, nothing when it goes on.
std::optional<int> run_context::start_output() {
    if (opt.write_text && !claim_output_folder(opt, lock, why)) return fail(why);
    if (opt.write_text && !opt.netcdf && !set_aside_netcdf(opt.output_dir, err, why))
        return fail(why);
    if (opt.write_text)
        remove_stale_temporaries(opt.output_dir, {manifest_file_name, netcdf_file_name});
    if (!tell_start()) return fail(why);
    if (!units.prepare(run_units)) return fail(units.error());
    if (!r.outputufp(s, units)) return fail(units.error());
    line(out, "  ");
    line(out, "Writing the initial number and mass distribution in file condeout.dat");
    // Console text that cannot be written (a full disk, not a closed pipe)
    // stops the run before its long part.
    if (const int c = stream_write_error(out); c != 0 && c != EPIPE)
        return end_run(run_end::failed, exit_failure, "");
    return std::nullopt;
}

// The monitors are told of the start, in turn; one that refuses it ends the
// run (with `why`), and only those told are told of the end.
bool run_context::tell_start() {
    const std::string run_id = new_run_id();
    const run_start start{s,
                          *at_loop,
                          d,
                          opt,
                          signm_text != nullptr ? signm_text : "",
                          mu_text != nullptr ? mu_text : "",
                          run_units,
                          units,
                          std::chrono::system_clock::now(),
                          run_id,
                          &inputs.records,
                          &inputs.starts,
                          &forcing.setting};
    for (run_monitor* m : opt.monitors) {
        if (!m->started(start, why)) return false;
        watching.push_back(m);
    }
    return true;
}

// The settings of the outer loop, its length and its hand-over step.
void run_context::plan_outer_loop() {
    assign_builtin(setting_stage::before_loop, s, d);
    apply_overrides(overrides, setting_stage::before_loop, s, d);
    handover = d.handover;
    ntraj = s.ntraj;
    legacy = s.legacy_chain == 1;
    if (legacy && s.park == 0 && ntraj > handover &&
        static_cast<double>(handover) * s.dtime < main_time_limit)
        err << "ufpbox: note: the main stage stops at step " << handover
            << ", the hand-over step; steps " << handover + 1 << " to " << ntraj
            << " do nothing (the established chain, legacy_chain=1, stops there without park; "
               "legacy_chain=0 runs every step)\n"
            << std::flush;
}

// The main stage runs up to the hand-over step; past it only when it is not
// handed over (park off) in the built-in chain: the established chain stops
// there whatever ntraj says.
bool run_context::main_stage_runs(std::int64_t i) const {
    return i <= handover || (s.park == 0 && !legacy);
}

// Outer step i: the forcing of its start, the main stage, the hand-over, the
// second stage, the monitors.  The exit status of a run that ended in it,
// nothing when it goes on.
std::optional<int> run_context::outer_step(std::int64_t i) {
    if (opt.stop != nullptr && opt.stop->load() != 0)
        return stopped({run_status::interrupted, {}}, i, main_stage_runs(i) ? "timeufp" : "tcond",
                       main_stage_runs(i) ? s.timeufp : s.tcond);
    // The forcing is taken at the start of the step and holds over it.
    if (forcing.given() && apply_forcing(forcing, static_cast<double>(i - 1) * s.dtime, s, d))
        forcing_changed(s);
    s.twant = static_cast<double>(i) * s.dtime;
    s.outer_step = i;
    if (main_stage_runs(i)) {
        const run_status st = r.solveufpdynamics(s, units);
        if (st.kind != run_status::running) return stopped(st, i, "timeufp", s.timeufp);
    }
    // The established hand-over holds as long as the second stage's clock
    // has not moved away from the hand-over step (it does not test i); the
    // built-in chain hands over once, as the second stage starts.
    if (s.park != 0 && legacy && static_cast<double>(handover) == s.tcond) handover_box3(s);
    if (s.park != 0 && !legacy && i >= handover && !handed_over) {
        handover_box3(s);
        handed_over = true;
    }
    if (s.park != 0 && i >= handover) {
        s.twant2 = s.twant;
        const run_status st = r.solveufpdynamics2(s, units);
        if (st.kind != run_status::running) return stopped(st, i, "tcond", s.tcond);
    }
    for (run_monitor* m : watching) m->stepped(s, i, ntraj);
    return std::nullopt;
}

// A solver call that did not just continue ends the run.
int run_context::stopped(const run_status& st, std::int64_t step, const char* clock, double t) {
    switch (st.kind) {
        case run_status::time_limit:
            if (legacy)
                err << "ufpbox: note: the established chain (legacy_chain=1) stops at its time "
                       "limit, model time "
                    << shortest_text(main_time_limit) << " s (outer step " << step << " of "
                    << ntraj << "); legacy_chain=0 runs every step\n"
                    << std::flush;
            return end_run(run_end::time_limit, exit_ok, "");
        case run_status::interrupted: {
            const int sig = opt.stop != nullptr ? opt.stop->load() : 0;
            char buf[200];
            // A run that keeps its records in memory writes no blocks.
            std::snprintf(buf, sizeof buf,
                          "interrupted by %s at model time %s = %.17g s (outer step %lld)%s",
                          signal_name(sig), clock, t, static_cast<long long>(step),
                          opt.write_text ? "; every block written so far is complete" : "");
            return end_run(run_end::interrupted, sig != 0 ? exit_for_signal(sig) : exit_failure,
                           buf);
        }
        default:
            return fail((st.message.empty() ? std::string("the solver failed") : st.message) +
                        " (outer step " + std::to_string(step) + ")");
    }
}

// Every way the run ends after its output folder is claimed.  Whatever the
// cause, a file or folder deleted under the run is reported too.
int run_context::end_run(run_end::kind_t kind, int status, const std::string& message) {
    for (int box = 1; box <= nbox; ++box) book_state(s, box, m_final, g_final, n_final);
    run_end e{kind, status, message, units.written(), s.substeps_main, s.substeps_second};
    e.budget = &s.budget;
    e.boxes = s.park != 0 ? 4 : 2;
    std::vector<std::string> messages;
    if (!message.empty()) messages.push_back(message);
    // A further reason the run failed: a normal end becomes a failure.
    auto also_failed = [&](const std::string& reason) {
        messages.push_back(reason);
        if (e.status == exit_ok) {
            e.kind = run_end::failed;
            e.status = exit_failure;
        }
        e.message = e.message.empty() ? reason : e.message + "; " + reason;
    };
    auto console_fault = [&] {
        const int c = stream_write_error(out);
        if (c == EPIPE) e.console = "closed";
        if (c != 0 && c != EPIPE) {
            e.console = "lost";
            also_failed("cannot write the console text (standard output): " +
                        std::string(std::strerror(c)));
        }
    };
    if (const std::string gone = lost_output(units, lock); !gone.empty()) also_failed(gone);
    auto tell = [&](bool records_end) {
        for (run_monitor* m : watching) {
            if (m->records_end() != records_end) continue;
            std::string reason;
            if (!m->ended(e, reason)) also_failed(reason);
        }
    };
    // The monitors first: a progress line is cleared before the messages and
    // the last console line.
    tell(false);
    // The end is recorded (the manifest) before the last console line, with
    // the console text as it stands: a run whose record cannot be written has
    // failed and does not say "Run completed".
    console_fault();
    tell(true);
    if (e.kind == run_end::completed && e.status == exit_ok) {
        const char* const before = e.console;
        line(out, "Run completed");
        console_fault();
        // That line itself was lost (a reader gone, a full disk): the record
        // is told again, with the console text as it ended.
        if (std::strcmp(e.console, before) != 0) tell(true);
    }
    for (const std::string& m : messages) err << "ufpbox: " << m << '\n';
    // A run that reached its end says where its mass went.
    if (e.status == exit_ok)
        for (int box = 1; box <= e.boxes; ++box)
            err << "ufpbox: " << budget_line(s.budget, box) << '\n';
    err << std::flush;
    return e.status;
}

}  // namespace

int run_one(const char* signm_text, const char* mu_text, const run_options& opt, std::ostream& out,
            std::ostream& err) {
    return run_one(signm_text, mu_text, opt, out, err, model_routines{});
}

int run_one(const char* signm_text, const char* mu_text, const run_options& opt, std::ostream& out,
            std::ostream& err, const model_routines& r) {
    run_context run(signm_text, mu_text, opt, out, err, r);
    if (!run.read_settings() || !run.read_inputs()) return exit_bad_input;
    run.start_settings();
    banner(out);
    if (!run.read_run_parameters() || !run.choose_units() || !run.initial_state())
        return exit_bad_input;
    if (const std::optional<int> ended = run.start_output()) return *ended;
    run.plan_outer_loop();
    for (std::int64_t i = 1; i <= run.ntraj; ++i)
        if (const std::optional<int> ended = run.outer_step(i)) return *ended;
    // "Run completed" is its last console line.
    return run.end_run(run_end::completed, exit_ok, "");
}

bool option_value(int argc, char** argv, int& k, std::string_view name,
                  std::optional<std::string>& value) {
    const std::string_view a = argv[k];
    if (a == name) {
        if (k + 1 < argc) value = argv[++k];
        return true;
    }
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
        value = std::string(a.substr(name.size() + 1));
        return true;
    }
    return false;
}

namespace {

// Where an option of a run goes: the run's options, the message of a
// malformed value, and whether --output-dir was given.
struct option_target {
    run_options& opt;
    std::string& error;
    bool* output_dir_given;
};

// Takes the value of one option (empty when it is missing).
using option_taker = void (*)(const std::optional<std::string>& value, option_target& t);

void take_set(const std::optional<std::string>& value, option_target& t) {
    const auto eq = value ? value->find('=') : std::string::npos;
    if (!value)
        t.error = "--set needs NAME=VALUE";
    else if (eq == std::string::npos)
        t.error = "--set needs NAME=VALUE, not " + in_quotes(*value);
    else
        t.opt.sets.emplace_back(value->substr(0, eq), value->substr(eq + 1));
}

void take_output_dir(const std::optional<std::string>& value, option_target& t) {
    if (t.output_dir_given != nullptr) *t.output_dir_given = true;
    if (value && !value->empty())
        t.opt.output_dir = *value;
    else
        t.error = value ? "--output-dir needs a directory (\".\" is the current one), not an "
                          "empty text"
                        : "--output-dir needs a directory";
}

// A text of the files' metadata, checked by its own rule.
void take_checked_text(const char* name, const char* needs, std::string (*fault)(std::string_view),
                       const std::optional<std::string>& value, std::optional<std::string>& into,
                       std::string& error) {
    const std::string why = value ? fault(*value) : "";
    if (!value)
        error = std::string(name) + " needs " + needs;
    else if (!why.empty())
        error = std::string(name) + " " + in_quotes(*value) + ": " + why;
    else
        into = *value;
}

void take_time_origin(const std::optional<std::string>& value, option_target& t) {
    take_checked_text("--time-origin", "a UTC time YYYY-MM-DDThh:mm:ssZ", time_origin_fault, value,
                      t.opt.time_origin, t.error);
}

void take_institution(const std::optional<std::string>& value, option_target& t) {
    take_checked_text("--institution", "a text", institution_fault, value, t.opt.institution,
                      t.error);
}

void take_init(const std::optional<std::string>& value, option_target& t) {
    const auto eq = value ? value->find('=') : std::string::npos;
    int box = 0;
    const auto [end, ec] = value && eq != std::string::npos
                               ? std::from_chars(value->data(), value->data() + eq, box)
                               : std::from_chars_result{nullptr, std::errc::invalid_argument};
    if (!value)
        t.error = "--init needs BOX=FILE (box 1, 2 or 4, a CSV file of dN/dlog10Dp)";
    else if (ec != std::errc() || end != value->data() + eq || eq + 1 == value->size())
        t.error = "--init needs BOX=FILE (box 1, 2 or 4, a CSV file of dN/dlog10Dp), not " +
                  in_quotes(*value);
    else
        t.opt.init.emplace_back(box, value->substr(eq + 1));
}

void take_forcing(const std::optional<std::string>& value, option_target& t) {
    if (value && !value->empty())
        t.opt.forcing = *value;
    else
        t.error = "--forcing needs a CSV file of settings in time (time, then columns such "
                  "as tempinit, pamb, vent, emission_scale, ws)";
}

void take_components(const std::optional<std::string>& value, option_target& t) {
    if (value && !value->empty())
        t.opt.components = *value;
    else
        t.error = "--components needs a CSV file of the 18 components";
}

// The options of a run that take a value.
constexpr struct {
    std::string_view name;
    option_taker take;
} valued_run_options[] = {
    {"--set", take_set},
    {"--output-dir", take_output_dir},
    {"--time-origin", take_time_origin},
    {"--institution", take_institution},
    {"--init", take_init},
    {"--forcing", take_forcing},
    {"--components", take_components},
};

}  // namespace

bool take_run_option(int argc, char** argv, int& k, run_options& opt, std::string& error,
                     bool* output_dir_given) {
    option_target target{opt, error, output_dir_given};
    for (const auto& o : valued_run_options) {
        std::optional<std::string> value;
        if (option_value(argc, argv, k, o.name, value)) {
            o.take(value, target);
            return true;
        }
    }
    if (std::string_view(argv[k]) == "--full-precision") {
        opt.full_precision = true;
        return true;
    }
    if (std::string_view(argv[k]) == "--netcdf") {
        opt.netcdf = true;
        return true;
    }
    return false;
}

std::string utc_text(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string new_run_id() {
    std::random_device rd;  // the system's random source
    unsigned char b[16];
    for (int k = 0; k < 16; k += 4) {
        const unsigned v = rd();
        for (int j = 0; j < 4; ++j) b[k + j] = static_cast<unsigned char>(v >> (8 * j));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
    char t[37];
    std::snprintf(t, sizeof t,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return t;
}

const char* run_end_name(run_end::kind_t k) {
    switch (k) {
        case run_end::completed: return "completed";
        case run_end::time_limit: return "time-limit";
        case run_end::failed: return "failed";
        case run_end::interrupted: return "interrupted";
    }
    return "?";
}

}  // namespace ufp
