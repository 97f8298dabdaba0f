#include "driver/scenario_files.h"

#include <memory>
#include <ostream>

#include "driver/driver.h"
#include "init/init.h"
#include "scenario/size_distribution.h"
#include "state/constants/physical.h"

namespace ufp {

bool read_scenario_files(const run_options& opt, const mod_phys& settings, scenario_inputs& out,
                         std::ostream& err, std::string& error) {
    out = {};
    if (opt.components) {
        component_table t;
        if (!read_component_table(*opt.components, t, error)) return false;
        file_record rec;
        if (!record_file("components", *opt.components, rec, error)) return false;
        out.components = std::move(t);
        out.records.push_back(std::move(rec));
    }
    if (opt.init.empty()) return true;
    if (settings.legacy_chain == 1) {
        error = "--init " + std::to_string(opt.init.front().first) + "=" +
                opt.init.front().second.string() +
                ": the established chain (legacy_chain=1) starts from its built-in modes only; "
                "an initial distribution from a file needs legacy_chain=0";
        return false;
    }
    // The model's bin edges, nm: the grid is the same in every box and
    // depends on nothing but its constants.
    auto grid = std::make_unique<mod_phys>();
    spacediscr(*grid);
    std::vector<double> edges;
    for (int j = 1; j <= nbin + 1; ++j) edges.push_back(grid->dbf(1, j) * 1e9);
    for (std::size_t k = 0; k < opt.init.size(); ++k) {
        const auto& [box, path] = opt.init[k];
        const std::string what = "--init " + std::to_string(box) + "=" + path.string();
        if (box != 1 && box != 2 && box != 4) {
            error = what + ": box " + std::to_string(box) +
                    " cannot start from a file (boxes 1 and 2, and 4 with the second stage; box "
                    "3 takes box 2's air at the hand-over)";
            return false;
        }
        if (box == 4 && settings.park == 0) {
            error = what + ": box 4 is the second stage's background, which runs only with park=1";
            return false;
        }
        for (std::size_t j = 0; j < k; ++j)
            if (opt.init[j].first == box) {
                error = what + ": box " + std::to_string(box) + " is given twice (also " +
                        opt.init[j].second.string() + ")";
                return false;
            }
        size_distribution_series series;
        if (!read_size_distribution(path, opt.time_origin, series, error)) return false;
        std::vector<std::string> notes;
        const initial_scan scan = initial_row(series, notes);
        std::vector<double> number;
        double read = 0;
        if (!map_onto_bins(scan, edges, number, read, notes, error)) return false;
        for (const std::string& n : notes) err << "ufpbox: warning: " << n << '\n';
        measured_box_start st;
        st.box = box;
        st.path = path;
        for (int q = 1; q <= nbin; ++q)
            st.number_m3[q] = per_cm3_to_per_m3 * number[static_cast<std::size_t>(q - 1)];
        st.time = scan.time;
        st.diameter = scan.diameter;
        st.edges = scan.edges;
        st.dndlog10dp = scan.dndlog10dp;
        out.starts.push_back(std::move(st));
        file_record rec;
        if (!record_file("init box " + std::to_string(box), path, rec, error)) return false;
        out.records.push_back(std::move(rec));
    }
    err << std::flush;
    return true;
}

void apply_components(const scenario_inputs& in, mod_phys& s) {
    if (in.components) apply_component_table(*in.components, s);
}

void apply_measured_starts(const scenario_inputs& in, mod_phys& s) {
    for (const measured_box_start& st : in.starts) measured_start(s, st.box, st.number_m3);
}

}  // namespace ufp
