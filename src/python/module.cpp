// The extension ufpbox._core: runs of the model in this process, their
// values as numpy arrays.  The package's Python side (ufpbox/model.py)
// turns them into xarray datasets.
//
// Threads and the GIL: the runs go on the threads of a run_pool and never
// touch a Python object.  The calling thread waits for them with the GIL
// released, in slices of `wait_slice`; between slices it takes the GIL back
// to let Python run its signal handlers (PyErr_CheckSignals).  When a handler
// raises (KeyboardInterrupt for Ctrl-C), every run is asked to stop as if by
// SIGINT, which it does within one sub-step, and once all have stopped the
// exception goes on to the caller.  Other Python threads run meanwhile.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/params.h"
#include "driver/publication.h"
#include "driver/run_monitor.h"
#include "driver/settings_table.h"
#include "driver/version.h"
#include "python/collector.h"
#include "python/derived_binding.h"
#include "python/pool.h"
#include "numerics/simd_path.h"
#include "sweep/values.h"

namespace py = pybind11;

namespace ufp {
namespace {

constexpr std::chrono::milliseconds wait_slice{50};

using text_pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
using setting_texts = std::vector<std::pair<std::string, std::string>>;

// An array of `shape` filled from `v` (row-major, of the same size).
py::array_t<double> array_of(const std::vector<py::ssize_t>& shape, const std::vector<double>& v) {
    py::array_t<double> a(shape);
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

template <std::size_t N>
py::array_t<double> array_of(const std::array<double, N>& v) {
    return array_of({static_cast<py::ssize_t>(N)}, std::vector<double>(v.begin(), v.end()));
}

py::dict grid_dict(const grid_snapshot& g) {
    py::dict d;
    d["diameter_fixed"] = array_of(g.diameter_fixed);
    d["bin_width"] = array_of(g.bin_width);
    d["slot"] = std::vector<int>(g.slot.begin(), g.slot.end());
    d["boundary"] = array_of(g.boundary);
    d["molar_mass"] = array_of(g.molar_mass);
    d["saturation_vapour_pressure"] = array_of(g.vapour_pressure);
    d["saturation_concentration"] = array_of(g.saturation_concentration);
    d["enthalpy_of_vaporisation"] = array_of(g.enthalpy);
    d["surface_tension"] = array_of(g.surface_tension);
    d["temperature"] = g.temperature;
    return d;
}

// The output calls of one stage stacked along a first dimension, time;
// None when the stage made none.
py::object stage_dict(const std::vector<stage_snapshot>& calls) {
    if (calls.empty()) return py::none();
    const auto nt = static_cast<py::ssize_t>(calls.size());
    const auto nb = static_cast<py::ssize_t>(calls[0].boxes.size());
    const auto ng = static_cast<py::ssize_t>(calls[0].gas_boxes.size());
    const py::ssize_t bins = nbin, comps = ncomp;
    auto stacked = [&](std::vector<double> stage_snapshot::*member,
                       std::vector<py::ssize_t> shape) {
        std::vector<double> all;
        for (const stage_snapshot& c : calls)
            all.insert(all.end(), (c.*member).begin(), (c.*member).end());
        shape.insert(shape.begin(), nt);
        return array_of(shape, all);
    };
    std::vector<double> time;
    for (const stage_snapshot& c : calls) time.push_back(c.time);
    py::dict d;
    d["time"] = array_of({nt}, time);
    d["box"] = calls[0].boxes;
    d["gas_box"] = calls[0].gas_boxes;
    d["number"] = stacked(&stage_snapshot::number, {nb, bins});
    d["total_mass"] = stacked(&stage_snapshot::total_mass, {nb, bins});
    d["diameter"] = stacked(&stage_snapshot::diameter, {nb, bins});
    d["mass"] = stacked(&stage_snapshot::mass, {nb, bins, comps});
    d["gas"] = stacked(&stage_snapshot::gas, {ng, comps});
    // The initial number does not change during a run: one per box and bin.
    d["initial_number"] = array_of({nb, bins}, calls[0].initial_number);
    return d;
}

py::dict record_dict(const run_record& r) {
    py::dict d;
    d["status"] = r.status;
    d["errors"] = r.errors;
    d["started"] = r.started;
    if (r.end) {
        py::dict e;
        e["kind"] = run_end_name(r.end->kind);
        e["status"] = r.end->status;
        e["message"] = r.end->message;
        e["substeps_main"] = r.end->substeps_main;
        e["substeps_second"] = r.end->substeps_second;
        d["end"] = e;
    } else {
        d["end"] = py::none();
    }
    d["signm"] = r.signm;
    d["mu"] = r.mu;
    py::list settings;
    for (const setting_record& s : r.settings)
        settings.append(py::make_tuple(s.name, s.integer, s.value));
    d["settings"] = settings;
    d["grid"] = r.grid ? py::object(grid_dict(*r.grid)) : py::none();
    d["main"] = stage_dict(r.main);
    d["second"] = stage_dict(r.second);
    return d;
}

// The first line of each interrupted run's error text, for the
// KeyboardInterrupt that ends the call.
std::string interrupt_message(const std::vector<run_pair>& pairs,
                              const std::vector<run_record>& results) {
    std::string m;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const run_record& r = results[i];
        if (!r.end || r.end->kind != run_end::interrupted) continue;
        if (!m.empty()) m += "; ";
        if (pairs.size() > 1)
            m += "signm=" + pairs[i].signm.value_or("") + " mu=" + pairs[i].mu.value_or("") + ": ";
        m += r.end->message;
    }
    return m.empty() ? "interrupted" : m;
}

// Waits until the pool is done, letting Python handle signals in between
// (see the top of the file).
// `progress` (None: none) is called with a dict of the runs' counts (pairs,
// started, ended, steps_planned, steps_done) every few slices and once at
// the end.
void wait_interruptibly(run_pool& pool, const std::vector<run_pair>& pairs,
                        const py::object& progress) {
    const auto tell = [&] {
        if (progress.is_none()) return;
        const run_counts& c = pool.counts();
        py::dict d;
        d["pairs"] = pairs.size();
        d["started"] = c.started.load();
        d["ended"] = c.ended.load();
        d["steps_planned"] = c.steps_planned.load();
        d["steps_done"] = c.steps_done.load();
        progress(d);
    };
    for (int slice = 1;; ++slice) {
        bool done = false;
        {
            py::gil_scoped_release nogil;
            done = pool.wait_for(wait_slice);
        }
        if (done || slice % 4 == 0) tell();
        if (done) return;
        if (PyErr_CheckSignals() == 0) continue;
        py::error_already_set raised;  // fetched: what the signal's handler raised
        pool.stop(SIGINT);
        {
            py::gil_scoped_release nogil;
            pool.wait();
        }
        if (raised.matches(PyExc_KeyboardInterrupt)) {
            // The same exception, told where the runs stopped.
            PyErr_SetString(PyExc_KeyboardInterrupt,
                            interrupt_message(pairs, pool.results()).c_str());
            throw py::error_already_set();
        }
        throw std::move(raised);
    }
}

py::list run_pairs(const std::vector<text_pair>& texts, const setting_texts& sets, unsigned jobs,
                   bool check_only, const std::vector<setting_texts>& pair_settings,
                   const std::vector<std::pair<int, std::string>>& init,
                   const std::optional<std::string>& components,
                   const std::optional<std::string>& forcing, const py::object& progress) {
    // A UFPBOX_SIMD that cannot be followed is refused like the program does.
    if (!simd_path_problem().empty())
        throw py::value_error("UFPBOX_SIMD=" + in_quotes(std::getenv("UFPBOX_SIMD")) + ": " +
                              simd_path_problem());
    if (!pair_settings.empty() && pair_settings.size() != texts.size())
        throw py::value_error("pair_settings: one list per pair (" + std::to_string(texts.size()) +
                              "), not " + std::to_string(pair_settings.size()));
    std::vector<run_pair> pairs;
    for (std::size_t i = 0; i < texts.size(); ++i)
        pairs.push_back({texts[i].first, texts[i].second,
                         pair_settings.empty() ? setting_texts{} : pair_settings[i], init,
                         components, forcing});
    run_pool pool(pairs, sets, jobs, check_only);
    wait_interruptibly(pool, pairs, progress);
    py::list out;
    for (const run_record& r : pool.results()) out.append(record_dict(r));
    return out;
}

py::list parse_list(const std::string& name, const std::string& list) {
    std::vector<sweep_value> values;
    std::string error;
    if (!parse_sweep_list(name, list, values, error)) throw py::value_error(error);
    py::list out;
    for (const sweep_value& v : values) out.append(py::make_tuple(v.text, v.value));
    return out;
}

// The settings registry, one tuple per setting: (name, type, stage,
// built-in value, unit, group, range, condition of the range or None,
// formula that needs it or None, meaning, a further range, its condition and
// its formula or None), the built-in value an int for an integer setting
// and a float otherwise.
py::list settings() {
    py::list out;
    for (const setting_entry& e : settings_table()) {
        auto text_or_none = [](const char* t) -> py::object {
            return t != nullptr ? py::object(py::str(t)) : py::object(py::none());
        };
        py::object builtin = e.type == setting_type::integer
                                 ? py::object(py::int_(static_cast<long long>(e.builtin)))
                                 : py::object(py::float_(e.builtin));
        out.append(py::make_tuple(e.name, setting_type_name(e.type), setting_stage_name(e.stage),
                                  builtin, e.unit, setting_group_name(e.group),
                                  setting_range_rule(e), text_or_none(e.range.when),
                                  text_or_none(e.range.why), e.meaning, text_or_none(e.also.text),
                                  text_or_none(e.also.when), text_or_none(e.also.why)));
    }
    return out;
}

}  // namespace
}  // namespace ufp

PYBIND11_MODULE(_core, m) {
    m.doc() = "Runs of the ufpbox model in this process (used by ufpbox.run and "
              "ufpbox.sweep, which build xarray datasets from what these return).";
    m.def("run_pairs", &ufp::run_pairs, py::arg("pairs"), py::arg("settings"), py::arg("jobs"),
          py::arg("check_only") = false,
          py::arg("pair_settings") = std::vector<ufp::setting_texts>{},
          py::arg("init") = std::vector<std::pair<int, std::string>>{},
          py::arg("components") = std::optional<std::string>{},
          py::arg("forcing") = std::optional<std::string>{}, py::arg("progress") = py::none(),
          "Runs each (signm, mu) pair of texts (None: unset) with the settings, a list of\n"
          "(NAME, VALUE) texts as --set takes them, then the pair's own settings from\n"
          "pair_settings (empty, or one such list per pair), on `jobs` threads, with the GIL\n"
          "released.  Returns one dict per pair: the exit status, the error text, how the\n"
          "run ended, its settings, the grid and the stacked output calls of each stage.\n"
          "With check_only each run stops once its parameters and settings are checked.\n"
          "init: (box, CSV file) pairs, the boxes that start from a measured distribution;\n"
          "components: a CSV file of the component table in place of the built-in one;\n"
          "forcing: a CSV file of settings in time (--forcing).\n"
          "progress, if given, is called every 0.2 s and at the end with a dict of counts:\n"
          "pairs, started, ended, steps_planned (by the started runs), steps_done.\n"
          "A signal handler's exception (KeyboardInterrupt) stops every run, then is\n"
          "raised.");
    m.def("parse_list", &ufp::parse_list, py::arg("name"), py::arg("list"),
          "The (text, value) pairs of a sweep LIST of parameter `name`, as `ufpbox sweep`\n"
          "reads it; ValueError with the program's message when it is bad.");
    m.def("settings", &ufp::settings,
          "The run settings, one tuple per setting in the order of --list-settings:\n"
          "(name, type, stage, built-in value, unit, group, range, condition of the\n"
          "range or None, formula that needs it or None, meaning, and a further range,\n"
          "its condition and its formula, or None).");
    m.def(
        "version", [] { return py::make_tuple(ufp::ufpbox_version(), ufp::ufpbox_commit()); },
        "(version, source commit) of the model built into this module.");
    // What the program's files name when no --institution is given.
    m.attr("builtin_institution") = ufp::builtin_institution;
    ufp::add_derived_functions(m);
}
