#include "runfile/run_file.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>

#include <toml++/toml.h>

#include "driver/params.h"
#include "driver/settings_table.h"
#include "driver/version.h"
#include "output/file_io.h"
#include "runfile/toml_depth.h"

namespace ufp {

namespace {

// A real number as a TOML float: shortest text that reads back to the same
// double, with a decimal point where it would otherwise read as an integer.
std::string toml_float(std::string t) {
    if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
    return t;
}

// The text of a node as it stands in the file (a number keeps its digits).
std::string source_text(const std::vector<std::string>& lines, const toml::source_region& r) {
    if (r.begin.line == 0 || r.begin.line != r.end.line || r.begin.line > lines.size()) return "";
    const std::string& l = lines[r.begin.line - 1];
    const std::size_t b = r.begin.column - 1, e = r.end.column - 1;
    if (b > l.size() || e > l.size() || e < b) return "";
    return l.substr(b, e - b);
}

class reader {
public:
    reader(const std::filesystem::path& path, std::vector<std::string> lines, std::string& error)
        : path_(path), lines_(std::move(lines)), error_(error) {}

    bool fail(const toml::node& n, std::string_view key, const std::string& why) {
        error_ = path_.string() + ":" + std::to_string(n.source().begin.line) + ": " +
                 std::string(key) + ": " + why;
        return false;
    }

    // A text of the file that the run takes as a C string (a run parameter,
    // a folder name): TOML lets a string hold U+0000, at which such a text
    // would silently end.
    bool c_text(const toml::node& n, std::string_view key, const std::string& t,
                std::optional<std::string>& out) {
        if (t.find('\0') != std::string::npos)
            return fail(n, key, "holds a NUL character (\\u0000), at which the text would end");
        out = t;
        return true;
    }

    // A run parameter: a string, or a number as written.
    bool parameter(const toml::node& n, std::string_view key, std::optional<std::string>& out) {
        if (const auto* t = n.as_string()) return c_text(n, key, t->get(), out);
        if (n.is_integer() || n.is_floating_point()) {
            out = source_text(lines_, n.source());
            if (!out->empty()) return true;
        }
        return fail(n, key, "must be a string or a number");
    }

    // A sweep list: a LIST string, or an array of values and range strings.
    bool list(const toml::node& n, std::string_view key, std::optional<std::string>& out) {
        if (const auto* t = n.as_string()) return c_text(n, key, t->get(), out);
        const auto* a = n.as_array();
        if (a == nullptr || a->empty())
            return fail(n, key, "must be a list string such as \"1:3:0.5\" or an array of values");
        std::string joined;
        for (const toml::node& item : *a) {
            std::optional<std::string> text;
            if (!parameter(item, key, text)) return false;
            if (text->find(',') != std::string::npos)
                return fail(item, key, "an array item must be one value or one range");
            joined += (joined.empty() ? "" : ",") + *text;
        }
        out = joined;
        return true;
    }

    bool boolean(const toml::node& n, std::string_view key, std::optional<bool>& out) {
        if (const auto* b = n.as_boolean()) {
            out = b->get();
            return true;
        }
        return fail(n, key, "must be true or false");
    }

    // The path of a file the run reads (`needs` says what it holds), taken
    // from the run file's folder when relative.
    bool file_path(const toml::node& n, std::string_view key, const char* needs,
                   std::optional<std::filesystem::path>& out) {
        const auto* s = n.as_string();
        std::optional<std::string> text;
        if (s == nullptr || s->get().empty()) return fail(n, key, needs);
        if (!c_text(n, key, s->get(), text)) return false;
        const std::filesystem::path p = *text;
        out = p.is_relative() ? path_.parent_path() / p : p;
        return true;
    }

    // A setting, converted to the text --set would take for the same value.
    bool setting(const toml::node& n, const setting_entry& e, run_file& f) {
        std::string text;
        if (e.type == setting_type::integer) {
            const auto* i = n.as_integer();
            if (i == nullptr) return fail(n, e.name, "must be an integer");
            const std::int64_t v = i->get();
            if (v < std::numeric_limits<std::int32_t>::min() ||
                v > std::numeric_limits<std::int32_t>::max())
                return fail(n, e.name, "is not a 32-bit integer");
            text = std::to_string(v);
        } else {
            double v = 0;
            if (const auto* d = n.as_floating_point())
                v = d->get();
            else if (const auto* i = n.as_integer())
                v = static_cast<double>(i->get());
            else
                return fail(n, e.name, "must be a number");
            if (!std::isfinite(v)) return fail(n, e.name, "must be a finite number");
            text = shortest_text(v);
        }
        // The same checks as on the command line (single-precision range, ...).
        std::vector<setting_override> probe;
        std::string why;
        if (!parse_overrides({{e.name, text}}, probe, why)) return fail(n, e.name, why);
        f.sets.emplace_back(e.name, text);
        f.set_lines.push_back(static_cast<int>(n.source().begin.line));
        return true;
    }

    // [init]: box number = file of its initial size distribution, a path
    // relative to the run file's folder.
    bool init_table(const toml::node& n, run_file& f) {
        const auto* t = n.as_table();
        if (t == nullptr) return fail(n, "init", "must be a table: [init] with lines 1 = \"FILE\"");
        for (const auto& [key, value] : *t) {
            const std::string name = "init." + std::string(key.str());
            int box = 0;
            const std::string_view b = key.str();
            const auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), box);
            if (ec != std::errc() || end != b.data() + b.size())
                return fail(value, name, "the keys of [init] are box numbers (1, 2 or 4)");
            const auto* s = value.as_string();
            if (s == nullptr || s->get().empty())
                return fail(value, name, "must name a CSV file of dN/dlog10Dp");
            std::optional<std::string> text;
            if (!c_text(value, name, s->get(), text)) return false;
            std::filesystem::path p = *text;
            if (p.is_relative()) p = path_.parent_path() / p;
            f.init.emplace_back(box, p);
            f.init_lines.push_back(static_cast<int>(value.source().begin.line));
        }
        return true;
    }

private:
    const std::filesystem::path& path_;
    std::vector<std::string> lines_;
    std::string& error_;
};

// The file's text as a TOML table, its nesting checked before the parser,
// whose recursion follows it.
bool parse_run_file(const std::filesystem::path& path, const std::string& text, toml::table& table,
                    std::string& error) {
    if (toml_depth_fault deep; !toml_depth_within(text, run_file_max_depth, deep)) {
        error = path.string() + ":" + std::to_string(deep.line) + ": " + deep.what + ": nested " +
                std::to_string(deep.depth) + " levels deep, more than the " +
                std::to_string(run_file_max_depth) +
                " a run file may nest (the names of table headers, dotted keys and inline "
                "tables and the arrays around a value count together)";
        return false;
    }
    try {
        table = toml::parse(text, path.string());
    } catch (const toml::parse_error& e) {
        error = path.string() + ":" + std::to_string(e.source().begin.line) + ": " +
                std::string(e.description());
        return false;
    }
    return true;
}

bool take_output_dir(reader& r, const toml::node& node, std::string_view k, run_file& out) {
    const auto* s = node.as_string();
    if (s == nullptr) return r.fail(node, k, "must be a string");
    if (s->get().empty())
        return r.fail(node, k, "must name a folder (\".\" is the current one), not be empty");
    return r.c_text(node, k, s->get(), out.output_dir);
}

// time_origin or institution, each checked by its own rule.
bool take_metadata(reader& r, const toml::node& node, std::string_view k, run_file& out) {
    const auto* s = node.as_string();
    const std::string fault = s == nullptr         ? "must be a string"
                              : k == "time_origin" ? time_origin_fault(s->get())
                                                   : institution_fault(s->get());
    if (!fault.empty()) return r.fail(node, k, fault);
    (k == "time_origin" ? out.time_origin : out.institution) = s->get();
    return true;
}

bool take_jobs(reader& r, const toml::node& node, std::string_view k, run_file& out) {
    const auto* i = node.as_integer();
    if (i == nullptr || i->get() < 1 || i->get() > 100000)
        return r.fail(node, k, "must be a whole number from 1 to 100000");
    out.jobs = static_cast<unsigned>(i->get());
    return true;
}

bool take_layout(reader& r, const toml::node& node, std::string_view k, run_file& out) {
    const auto* s = node.as_string();
    if (s == nullptr || (s->get() != "pairs" && s->get() != "flat"))
        return r.fail(node, k, "must be \"pairs\" or \"flat\"");
    out.layout = s->get();
    return true;
}

// One key of the file: a run option, a sweep's own key (in a sweep file), or
// a setting.
bool take_key(reader& r, const toml::node& node, std::string_view k, bool sweep, run_file& out) {
    if (k == "signm") return sweep ? r.list(node, k, out.signm) : r.parameter(node, k, out.signm);
    if (k == "mu") return sweep ? r.list(node, k, out.mu) : r.parameter(node, k, out.mu);
    if (k == "output_dir") return take_output_dir(r, node, k, out);
    if (k == "time_origin" || k == "institution") return take_metadata(r, node, k, out);
    if (k == "full_precision") return r.boolean(node, k, out.full_precision);
    if (k == "netcdf") return r.boolean(node, k, out.netcdf);
    if (k == "init") return r.init_table(node, out);
    if (k == "components")
        return r.file_path(node, k, "must name a CSV file of the 18 components", out.components);
    if (k == "forcing")
        return r.file_path(node, k, "must name a CSV file of settings in time", out.forcing);
    if (sweep && k == "jobs") return take_jobs(r, node, k, out);
    if (sweep && k == "layout") return take_layout(r, node, k, out);
    if (sweep && k == "resume") return r.boolean(node, k, out.resume);
    if (const setting_entry* e = find_setting(k)) return r.setting(node, *e, out);
    return r.fail(node, "unknown key " + in_quotes(k),
                  "not a setting (see ufpbox --list-settings) nor a run option");
}

}  // namespace

std::string run_file::where(std::string_view name) const {
    for (std::size_t i = sets.size(); i-- > 0;)
        if (sets[i].first == name) return path.string() + ":" + std::to_string(set_lines[i]);
    return "";
}

bool read_run_file(const std::filesystem::path& path, run_file_kind kind, run_file& out,
                   std::string& error) {
    out = run_file{};
    out.path = path;
    std::string text;
    if (!read_small_file(path, "run file", run_file_max_bytes, text, error)) return false;
    std::vector<std::string> lines;
    {
        std::istringstream ls(text);
        for (std::string l; std::getline(ls, l);) lines.push_back(l);
    }
    toml::table table;
    if (!parse_run_file(path, text, table, error)) return false;
    reader r(path, std::move(lines), error);
    for (const auto& [key, node] : table)
        if (!take_key(r, node, key.str(), kind == run_file_kind::sweep, out)) return false;
    return true;
}

void merge_run_file(const run_file& f, bool output_dir_given, run_options& opt) {
    std::vector<std::pair<std::string, std::string>> sets = f.sets;
    sets.insert(sets.end(), opt.sets.begin(), opt.sets.end());
    opt.sets = std::move(sets);
    if (f.output_dir && !output_dir_given) opt.output_dir = *f.output_dir;
    if (f.full_precision) opt.full_precision = opt.full_precision || *f.full_precision;
    if (f.netcdf) opt.netcdf = opt.netcdf || *f.netcdf;
    if (f.time_origin && !opt.time_origin) opt.time_origin = f.time_origin;
    if (f.institution && !opt.institution) opt.institution = f.institution;
    // A box the command line starts from a file is its; the file's others
    // come first.
    std::vector<std::pair<int, std::filesystem::path>> init;
    for (const auto& b : f.init) {
        bool given = false;
        for (const auto& c : opt.init) given = given || c.first == b.first;
        if (!given) init.push_back(b);
    }
    init.insert(init.end(), opt.init.begin(), opt.init.end());
    opt.init = std::move(init);
    if (f.components && !opt.components) opt.components = f.components;
    if (f.forcing && !opt.forcing) opt.forcing = f.forcing;
}

bool check_run_settings(const run_options& opt, const run_file* f, std::string& error) {
    std::vector<setting_override> overrides;
    if (!parse_overrides(opt.sets, overrides, error)) return false;
    auto s = std::make_unique<mod_phys>();
    driver_settings d;
    effective_settings(overrides, *s, d);
    std::string name;
    if (check_setting_ranges(*s, d, error, &name)) return true;
    if (f == nullptr) return false;
    // From the file when the last assignment of the setting is one of the
    // file's (they come first in opt.sets).
    std::size_t last = opt.sets.size();
    for (std::size_t i = 0; i < opt.sets.size(); ++i)
        if (opt.sets[i].first == name) last = i;
    if (last < f->sets.size()) error = f->where(name) + ": " + error;
    return false;
}

void write_run_file(std::ostream& out, const std::optional<std::string>& signm_text,
                    const std::optional<std::string>& mu_text, const run_options& opt,
                    const mod_phys& settings, const driver_settings& d) {
    auto string = [](const std::string& t) {
        return toml::value<std::string>(t);  // quoted and escaped as TOML wants
    };
    out << "# ufpbox run file (ufpbox " << ufpbox_version() << "): the configuration of a run.\n"
        << "# Run it with: ufpbox --config FILE\n\n";
    for (const auto& [name, text] : {std::pair{"signm", signm_text}, std::pair{"mu", mu_text}}) {
        if (text)
            out << name << " = " << string(*text) << '\n';
        else
            out << "# " << name << " = \"...\"   (not given: from the environment at run time)\n";
    }
    out << "output_dir = " << string(opt.output_dir.string()) << '\n'
        << "full_precision = " << (opt.full_precision ? "true" : "false") << '\n'
        << "netcdf = " << (opt.netcdf ? "true" : "false") << '\n'
        << "time_origin = " << string(opt.time_origin.value_or(builtin_time_origin)) << '\n'
        << "institution = " << string(opt.institution.value_or(builtin_institution)) << "\n\n"
        << "# Settings (ufpbox --list-settings explains each)\n";
    for (const setting_entry& e : settings_table()) {
        std::string v = setting_value_text(e, settings, d);
        if (e.type != setting_type::integer) v = toml_float(v);
        std::string lhs = std::string(e.name) + " = " + v;
        if (lhs.size() < 34) lhs.resize(34, ' ');
        out << lhs << " # " << e.unit << ", " << e.meaning << '\n';
    }
    if (opt.components) {
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(*opt.components, ec);
        out << "\n# The component table in place of the built-in one\ncomponents = "
            << string((ec ? *opt.components : abs).string()) << '\n';
    }
    if (opt.forcing) {
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(*opt.forcing, ec);
        out << "\n# Settings in time\nforcing = " << string((ec ? *opt.forcing : abs).string())
            << '\n';
    }
    if (!opt.init.empty()) {
        out << "\n# Boxes that start from a measured size distribution\n[init]\n";
        for (const auto& [box, path] : opt.init) {
            std::error_code ec;
            const std::filesystem::path abs = std::filesystem::absolute(path, ec);
            out << box << " = " << string((ec ? path : abs).string()) << '\n';
        }
    }
    out << std::flush;
}

}  // namespace ufp
