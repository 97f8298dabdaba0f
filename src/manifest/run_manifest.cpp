#include "manifest/run_manifest.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "driver/driver.h"
#include "driver/settings_table.h"
#include "driver/version.h"
#include "manifest/json_text.h"
#include "output/file_io.h"
#include "chains/budget.h"

namespace ufp {

namespace {

using json = nlohmann::ordered_json;
using wall_clock = std::chrono::system_clock;
using steady = std::chrono::steady_clock;

// What a unit's file holds, from its number.
std::string contents_of(int unit, int n1, int n2) {
    if (unit == n1) return "distribution of box 1";
    if (unit == n2) return "gas phase of box 1";
    switch (unit) {
        case 94: return "distribution of box 3";
        case 98: return "distribution of box 4";
        case 99: return "gas phase of boxes 2, 3 and 4";
        default: return "";
    }
}

json settings_object(const mod_phys& s, const driver_settings& d) {
    json o = json::object();
    for (const setting_entry& e : settings_table()) {
        const double v = setting_value(e, s, d);
        if (e.type == setting_type::integer)
            o[e.name] = static_cast<std::int64_t>(v);
        else
            o[e.name] = v;
    }
    return o;
}

// Where mass and number went, per box: every term per component (µg m-3 of
// the box's air) and summed, the residual of each balance, and the number
// (cm-3); beside the balances, what the explicit update and its clip moved.
json budget_object(const run_budget& b, int boxes) {
    json out = json::object();
    out["units"] = {{"mass", "ug m-3"}, {"number", "cm-3"}};
    json list = json::array();
    for (int box = 1; box <= boxes; ++box) {
        json particle = json::object(), gas = json::object(), number = json::object();
        json ptotal = json::object(), gtotal = json::object();
        json clip = json::object(), ctotal = json::object();
        // Each term per component and summed.
        auto terms = [&](const auto& a, const char* const* names, int n, json& by_c, json& total) {
            for (int k = 0; k < n; ++k) {
                json v = json::array();
                double t = 0;
                for (int c = 1; c <= ncomp; ++c) {
                    v.push_back(a(k, box, c));
                    t += a(k, box, c);
                }
                by_c[names[k]] = v;
                total[names[k]] = t;
            }
        };
        terms(b.mass, mass_term_names, n_mass_terms, particle, ptotal);
        terms(b.gas, gas_term_names, n_gas_terms, gas, gtotal);
        terms(b.clip, clip_term_names, n_clip_terms, clip, ctotal);
        json pres = json::array(), gres = json::array();
        for (int c = 1; c <= ncomp; ++c) {
            pres.push_back(mass_residual(b, box, c));
            gres.push_back(gas_residual(b, box, c));
        }
        particle["residual"] = pres;
        gas["residual"] = gres;
        for (int k = 0; k < n_number_terms; ++k)
            number[number_term_names[k]] = b.number(k, box) * 1e-6;
        number["residual"] = number_residual(b, box) * 1e-6;
        const box_closure r = closure_of(b, box);
        ptotal["residual"] = r.particle;
        gtotal["residual"] = r.gas;
        list.push_back(
            {{"box", box},
             {"particle_mass", ptotal},
             {"gas", gtotal},
             {"number", number},
             {"relative_residual",
              {{"particle_mass", r.particle_rel}, {"gas", r.gas_rel}, {"number", r.number_rel}}},
             {"particle_mass_by_component", particle},
             {"gas_by_component", gas},
             {"explicit_clip", ctotal},
             {"explicit_clip_by_component", clip}});
    }
    out["boxes"] = list;
    return out;
}

}  // namespace

json inputs_object(const std::vector<file_record>* inputs) {
    json list = json::array();
    if (inputs == nullptr) return list;
    for (const file_record& f : *inputs) {
        json e = json::object();
        e["role"] = f.role;
        put_text(e, "path", f.path.string());
        e["size"] = f.size;
        e["sha256"] = f.sha256;
        list.push_back(std::move(e));
    }
    return list;
}

std::vector<file_record> inputs_of(const json& list) {
    std::vector<file_record> out;
    for (const json& e : list) {
        file_record f;
        f.role = e.at("role").get<std::string>();
        f.path = get_text(e, "path");
        f.size = e.at("size").get<std::uintmax_t>();
        f.sha256 = e.at("sha256").get<std::string>();
        out.push_back(std::move(f));
    }
    return out;
}

struct run_manifest::document {
    json doc;
    std::filesystem::path path;
    steady::time_point t0;
    int n1 = 0, n2 = 0;
    std::string on_disk;  // the status the manifest on disk says
};

run_manifest::run_manifest() : doc_(std::make_unique<document>()) {}
run_manifest::~run_manifest() = default;

std::string settings_json(const mod_phys& s, const driver_settings& d) {
    return settings_object(s, d).dump();
}

bool run_manifest::started(const run_start& r, std::string& error) {
    document& m = *doc_;
    m.t0 = steady::now();
    m.path = r.options.output_dir / manifest_file_name;
    m.n1 = r.units.size() > 0 ? r.units[0] : 0;
    m.n2 = r.units.size() > 1 ? r.units[1] : 0;
    json& j = m.doc;
    j = json::object();
    j["program"] = "ufpbox";
    j["version"] = ufpbox_version();
    j["commit"] = ufpbox_commit();
    j["run_id"] = std::string(r.run_id);
    put_texts(j, "command_line", r.options.command_line);
    for (const auto& [name, text, value] : {std::tuple{"signm", r.signm_text, r.state.signm},
                                            std::tuple{"mu", r.mu_text, r.state.mu}}) {
        json p = json::object();
        put_text(p, "text", text);
        p["value"] = value;
        j[name] = std::move(p);
    }
    j["settings"] = settings_object(r.settings, r.driver);
    std::error_code ec;
    const auto dir = std::filesystem::absolute(r.options.output_dir, ec);
    put_text(j, "output_dir", (ec ? r.options.output_dir : dir).string());
    j["full_precision"] = r.options.full_precision;
    j["netcdf"] = r.options.netcdf;
    // The calendar time of model time 0 (start_time is the wall clock's).
    j["time_origin"] = r.options.time_origin.value_or(builtin_time_origin);
    j["institution"] = r.options.institution.value_or(builtin_institution);
    j["inputs"] = inputs_object(r.inputs);
    j["files"] = json::array();
    j["start_time"] = utc_text(r.time);
    j["end_time"] = nullptr;
    j["wall_time_s"] = nullptr;
    j["substeps"] = {{"main", 0}, {"second", 0}};
    j["status"] = "running";
    j["exit_status"] = nullptr;
    j["message"] = "";
    j["console"] = "complete";
    if (!replace_file_atomically(m.path, j.dump(2) + "\n", error)) return false;
    m.on_disk = "running";
    return true;
}

bool run_manifest::ended(const run_end& r, std::string& error) {
    document& m = *doc_;
    json& j = m.doc;
    json files = json::array();
    for (const unit_record_info& f : r.files)
        files.push_back({{"name", f.path.filename().string()},  // fort.N: ASCII
                         {"unit", f.unit},
                         {"contents", contents_of(f.unit, m.n1, m.n2)},
                         {"values_per_record", f.values_per_record},
                         {"record_length", f.record_length},
                         {"records_per_block", f.records_per_block},
                         {"blocks", f.blocks},
                         {"times", f.times}});
    j["files"] = files;
    j["end_time"] = utc_text(wall_clock::now());
    const double wall = std::chrono::duration<double>(steady::now() - m.t0).count();
    j["wall_time_s"] = std::round(wall * 1000.0) / 1000.0;
    j["substeps"] = {{"main", r.substeps_main}, {"second", r.substeps_second}};
    j["status"] = run_end_name(r.kind);
    j["exit_status"] = r.status;
    j.erase("message_hex");
    put_text(j, "message", r.message);
    j["console"] = r.console;
    // The budget of a run that reached its end (a stopped run's state may lie
    // between the processes of a step).
    j.erase("budget");
    if (r.budget != nullptr && r.status == exit_ok) j["budget"] = budget_object(*r.budget, r.boxes);
    if (replace_file_atomically(m.path, j.dump(2) + "\n", error)) {
        m.on_disk = j["status"].get<std::string>();
        return true;
    }
    // The full record did not fit (a file size limit, a full disk): the run
    // fails for it, and the manifest on disk must not go on saying
    // "running".  The failure is recorded in a shorter form, every field as
    // before but without the budget and on one line (as a rule smaller than
    // the indented record the start wrote, which did fit); when not even
    // that can be written, the stale record is removed.
    const std::string full_error = error;
    j.erase("budget");
    if (r.status == exit_ok) {
        j["status"] = run_end_name(run_end::failed);
        j["exit_status"] = exit_failure;
    }
    j.erase("message_hex");
    put_text(j, "message",
             (r.message.empty() ? "" : r.message + "; ") +
                 "the manifest could not be written in full: " + full_error);
    std::string short_error;
    if (replace_file_atomically(m.path, j.dump() + "\n", short_error)) {
        m.on_disk = j["status"].get<std::string>();
        error = full_error + "; the manifest records the failure in a shorter form (one line, "
                             "no budget)";
        return false;
    }
    const int removed = ::unlink(m.path.c_str()) == 0 ? 0 : errno;
    error = full_error + "; " + short_error + "; the manifest " + path_in_quotes(m.path);
    if (removed == 0 || removed == ENOENT)
        error += ", which said \"" + m.on_disk + "\", is removed";
    else
        error +=
            " still says \"" + m.on_disk + "\" and cannot be removed: " + std::strerror(removed);
    return false;
}

bool read_manifest(const std::filesystem::path& folder, manifest_summary& out, std::string& error) {
    const std::filesystem::path p = folder / manifest_file_name;
    std::ifstream in(p);
    if (!in) {
        error = "no manifest \"" + p.string() + "\"";
        return false;
    }
    try {
        const json j = json::parse(in);
        out.status = j.at("status").get<std::string>();
        out.version = j.at("version").get<std::string>();
        out.commit = j.at("commit").get<std::string>();
        out.run_id = j.value("run_id", "");
        out.signm_text = get_text(j.at("signm"), "text");
        out.mu_text = get_text(j.at("mu"), "text");
        out.message = j.contains("message") ? get_text(j, "message") : "";
        for (const json& f : j.at("files")) {
            unit_record_info u;
            u.unit = f.at("unit").get<int>();
            u.path = folder / f.at("name").get<std::string>();
            u.values_per_record = f.at("values_per_record").get<int>();
            u.record_length = f.at("record_length").get<int>();
            u.records_per_block = f.at("records_per_block").get<int>();
            u.blocks = f.at("blocks").get<std::int64_t>();
            if (f.contains("times")) u.times = f.at("times").get<std::vector<double>>();
            out.files.push_back(u);
        }
        if (j.contains("inputs")) out.inputs = inputs_of(j.at("inputs"));
        out.settings = j.at("settings").dump();
        out.full_precision = j.at("full_precision").get<bool>();
        out.netcdf = j.at("netcdf").get<bool>();
        out.exit_status = j.at("exit_status").is_null() ? -1 : j.at("exit_status").get<int>();
        out.wall_time_s = j.at("wall_time_s").is_null() ? 0.0 : j.at("wall_time_s").get<double>();
        out.substeps_main = j.at("substeps").at("main").get<std::int64_t>();
        out.substeps_second = j.at("substeps").at("second").get<std::int64_t>();
    } catch (const std::exception& e) {
        error = "\"" + p.string() + "\" is not a ufpbox manifest: " + e.what();
        return false;
    }
    return true;
}

}  // namespace ufp
