#include "cli/command_line.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/progress_line.h"
#include "driver/driver.h"
#include "driver/interrupt.h"
#include "driver/params.h"
#include "driver/settings_table.h"
#include "driver/version.h"
#include "manifest/json_text.h"
#include "manifest/run_manifest.h"
#include "output/console_stream.h"
#include "netcdf/netcdf_output.h"
#include "numerics/simd_path.h"
#include "runfile/run_file.h"
#include "scenario/component_table.h"
#include "sweep/sweep_main.h"

namespace ufp {

namespace {

constexpr const char* usage_text =
    "usage: ufpbox [--signm TEXT] [--mu TEXT] [--config FILE] [--set NAME=VALUE]...\n"
    "              [--full-precision] [--netcdf] [--output-dir DIR]\n"
    "              [--time-origin TIME] [--institution TEXT] [--init BOX=FILE]...\n"
    "              [--components FILE] [--print-components] [--forcing FILE]\n"
    "              [--progress-every S]\n"
    "              [--print-config] [--list-settings] [--help] [--version]\n"
    "       ufpbox sweep --signm LIST --mu LIST [--jobs N] [options...]\n"
    "\n"
    "Runs the UFP box model.  The run parameters signm (width) and mu (centre of\n"
    "the Gaussian component split) come from --signm/--mu, else from the run\n"
    "file, else from the environment variables signm and mu.\n"
    "\n"
    "  --signm TEXT      signm, read like the environment variable\n"
    "  --mu TEXT         mu, read like the environment variable\n"
    "  --config FILE     a run file (TOML): signm, mu, output_dir, full_precision,\n"
    "                    netcdf, time_origin, institution and any setting by\n"
    "                    name; --set and the other options override it\n"
    "  --set NAME=VALUE  override a setting (any number of times, in order)\n"
    "  --full-precision  write the output files with 17 significant digits\n"
    "  --netcdf          also write ufpbox.nc (NetCDF-4) into the output folder\n"
    "  --output-dir DIR  folder of the output files, made if missing (default: .)\n"
    "  --time-origin TIME  calendar time of model time 0 in ufpbox.nc and the\n"
    "                    manifest, YYYY-MM-DDThh:mm:ssZ (default 2000-01-01T00:00:00Z)\n"
    "  --institution TEXT  the institution named in ufpbox.nc and the manifest\n"
    "  --init BOX=FILE   box 1, 2 (or 4 with park=1) starts from the measured size\n"
    "                    distribution in FILE (CSV or NetCDF of dN/dlog10Dp, the\n"
    "                    observation format; its row at time 0, else its first),\n"
    "                    not the built-in modes (legacy_chain=0 only;\n"
    "                    docs/scenarios.md)\n"
    "  --components FILE  the 18 components' properties and mode fractions from\n"
    "                    FILE (CSV) in place of the built-in table\n"
    "  --print-components  print the component table a run would use, as such a\n"
    "                    file, and run nothing\n"
    "  --forcing FILE    settings in time from FILE (CSV: time, then tempinit,\n"
    "                    pamb, vent, emission_scale, ws), linear between rows,\n"
    "                    taken at the start of each outer step (legacy_chain=0\n"
    "                    only; docs/scenarios.md)\n"
    "  --progress-every S  when standard error is not a terminal, a progress line\n"
    "                    (model time, step, sub-steps, time left) on it every S\n"
    "                    seconds (default 10; 0: none); at a terminal the line\n"
    "                    is rewritten in place\n"
    "  --print-config    print the configuration as a run file, and run nothing\n"
    "  --list-settings   print every setting: type, built-in and current value,\n"
    "                    unit, valid values and meaning\n"
    "  --help            print this help\n"
    "  --version         print the version and the source commit\n"
    "\n"
    "ufpbox sweep runs one independent run per pair of the signm and mu lists,\n"
    "several at a time (see ufpbox sweep --help).\n";

int usage_error(const std::string& msg) {
    std::cerr << "ufpbox: " << msg << "\nufpbox: see ufpbox --help\n" << std::flush;
    return exit_bad_input;
}

// Standard output of a command that prints and runs nothing: a write that
// failed (a full disk, a closed pipe) loses what was asked for.
int printed(std::ostream& out) {
    if (const int e = stream_write_error(out); e != 0) {
        std::cerr << "ufpbox: cannot write standard output: " << std::strerror(e) << '\n'
                  << std::flush;
        return exit_failure;
    }
    return exit_ok;
}

// A message on standard error for input refused before anything is written.
int refuse(const std::string& why) {
    std::cerr << "ufpbox: " << why << '\n' << std::flush;
    return exit_bad_input;
}

// The vector path of the hot loops, fixed before anything runs: a forced one
// that cannot be had is refused, one that can is named.
std::optional<int> check_vector_path() {
    if (!simd_path_problem().empty()) {
        std::cerr << "ufpbox: UFPBOX_SIMD=" << in_quotes(std::getenv("UFPBOX_SIMD")) << ": "
                  << simd_path_problem() << '\n'
                  << std::flush;
        return exit_bad_input;
    }
    if (const char* forced = std::getenv("UFPBOX_SIMD"); forced != nullptr && *forced != '\0')
        std::cerr << "ufpbox: vector path " << simd_path_name(active_simd_path())
                  << " (UFPBOX_SIMD)\n"
                  << std::flush;
    return std::nullopt;
}

// A single run's command, from its options to the run: what its steps share.
// A step that ends the command returns its exit status, nothing when the
// command goes on.
struct run_command {
    run_options opt;
    std::optional<std::string> signm, mu, config;
    bool list = false, help = false, version = false, print_config = false;
    bool print_components = false;
    bool output_dir_given = false;
    double progress_every = 10;  // seconds between plain progress lines
    run_file file;
    std::vector<setting_override> overrides;
    std::string why;

    // The option `a` that only switches something on, or nullptr.
    bool* flag(std::string_view a) {
        for (const auto& [name, on] : {std::pair<std::string_view, bool*>{"--list-settings", &list},
                                       {"--print-config", &print_config},
                                       {"--print-components", &print_components},
                                       {"--help", &help},
                                       {"--version", &version}})
            if (a == name) return on;
        return nullptr;
    }

    std::optional<int> read_command_line(int argc, char** argv);
    std::optional<int> take_option(int argc, char** argv, int& k);
    std::optional<int> read_settings();
    int write_components(std::ostream& out);
    int write_config(std::ostream& out);
    int run(int argc, char** argv, std::ostream& out);
};

std::optional<int> run_command::read_command_line(int argc, char** argv) {
    for (int k = 1; k < argc; ++k)
        if (const std::optional<int> status = take_option(argc, argv, k)) return status;
    return std::nullopt;
}

// The option at argv[k] (with its value, which moves k on).
std::optional<int> run_command::take_option(int argc, char** argv, int& k) {
    const std::string_view a = argv[k];
    std::string error;
    std::optional<std::string> value;
    if (take_run_option(argc, argv, k, opt, error, &output_dir_given)) {
        if (!error.empty()) return usage_error(error);
    } else if (option_value(argc, argv, k, "--signm", value) ||
               option_value(argc, argv, k, "--mu", value) ||
               option_value(argc, argv, k, "--config", value)) {
        const std::string name(a.substr(
            2, a.find('=') == std::string_view::npos ? std::string_view::npos : a.find('=') - 2));
        if (!value) return usage_error("--" + name + " needs a value");
        auto& slot = name == "signm" ? signm : name == "mu" ? mu : config;
        if (slot) return usage_error("--" + name + " given twice");
        slot = *value;
    } else if (option_value(argc, argv, k, "--progress-every", value)) {
        char* end = nullptr;
        progress_every = value ? std::strtod(value->c_str(), &end) : -1;
        if (!value || value->empty() || *end != '\0' || !(progress_every >= 0) ||
            !std::isfinite(progress_every))
            return usage_error("--progress-every needs a number of seconds >= 0, not " +
                               in_quotes(value.value_or("")));
    } else if (bool* on = flag(a)) {
        *on = true;
    } else {
        return usage_error("unknown option " + in_quotes(a));
    }
    return std::nullopt;
}

// Precedence: the command line, then the run file, then the environment.
// Then the overrides, read.
std::optional<int> run_command::read_settings() {
    if (config) {
        if (!read_run_file(*config, run_file_kind::run, file, why)) return refuse(why);
        merge_run_file(file, output_dir_given, opt);
        if (!signm) signm = file.signm;
        if (!mu) mu = file.mu;
    }
    for (auto [slot, name] : {std::pair{&signm, "signm"}, std::pair{&mu, "mu"}})
        if (!*slot)
            if (const char* env = std::getenv(name)) *slot = env;

    if (!parse_overrides(opt.sets, overrides, why))
        return config ? (std::cerr << "ufpbox: " << why << '\n', exit_bad_input) : usage_error(why);
    return std::nullopt;
}

// The table a run would use: the built-in one, or --components.
int run_command::write_components(std::ostream& out) {
    property_table table;
    if (opt.components) {
        component_table t;
        if (!read_component_table(*opt.components, t, why)) return refuse(why);
        apply_component_table(t, table);
    }
    write_component_table(out, table);
    return printed(out);
}

int run_command::write_config(std::ostream& out) {
    // TOML holds UTF-8 text only: a run file could not give these bytes back.
    for (const auto& [name, text] :
         {std::pair{"signm", signm.value_or("")}, std::pair{"mu", mu.value_or("")},
          std::pair{"output_dir", opt.output_dir.string()}})
        if (!is_utf8(text)) {
            std::cerr << "ufpbox: --print-config: " << name << " " << in_quotes(text)
                      << " is not UTF-8 text, which a run file cannot hold\n"
                      << std::flush;
            return exit_bad_input;
        }
    auto s = std::make_unique<mod_phys>();
    driver_settings d;
    effective_settings(overrides, *s, d);
    write_run_file(out, signm, mu, opt, *s, d);
    return printed(out);
}

// The run with its monitors: the manifest, the NetCDF file when asked for,
// the progress line.
int run_command::run(int argc, char** argv, std::ostream& out) {
    opt.command_line.assign(argv, argv + argc);
    run_manifest manifest;
    opt.monitors.push_back(&manifest);
    std::unique_ptr<run_monitor> netcdf;
    if (opt.netcdf) {
        netcdf = make_netcdf_output(why);
        if (!netcdf) return refuse(why);
        opt.monitors.push_back(netcdf.get());
    }
    std::optional<progress_line> progress;
    if (const bool terminal = stderr_is_terminal(); terminal || progress_every > 0) {
        progress.emplace(stderr, terminal, std::chrono::duration<double>(progress_every));
        opt.monitors.push_back(&*progress);
    }
    opt.stop = &install_stop_signals();
    return run_one(signm ? signm->c_str() : nullptr, mu ? mu->c_str() : nullptr, opt, out,
                   std::cerr);
}

}  // namespace

int program_main(int argc, char** argv) {
    prepare_process();
    // Standard output, every write checked.
    fd_ostream out(STDOUT_FILENO);
    if (const std::optional<int> status = check_vector_path()) return *status;
    if (argc > 1 && std::string_view(argv[1]) == "sweep")
        return sweep_main(argc - 1, argv + 1, out, std::cerr);
    run_command c;
    if (const std::optional<int> status = c.read_command_line(argc, argv)) return *status;
    if (c.help) {
        out << usage_text;
        return printed(out);
    }
    if (c.version) {
        out << "ufpbox " << ufpbox_version() << " (commit " << ufpbox_commit() << ")\n";
        return printed(out);
    }
    if (const std::optional<int> status = c.read_settings()) return *status;
    if (c.list) {
        list_settings(c.overrides, out);
        return printed(out);
    }
    if (!check_run_settings(c.opt, c.config ? &c.file : nullptr, c.why)) return refuse(c.why);
    if (c.print_components) return c.write_components(out);
    if (c.print_config) return c.write_config(out);
    return c.run(argc, argv, out);
}

}  // namespace ufp
