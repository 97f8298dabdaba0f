/*
 * Turns a forcing file into a list of forced settings and feeds their values into the model as
 * time advances. read_run_forcing checks the file against the run and pairs each column with its
 * settings entry. apply_forcing writes the values for one time through those pairs and reports
 * whether a setting moved, and forcing_changed then renews what depends on the air.
 */
#include "driver/forcing.h"

#include "driver/driver.h"
#include "init/init.h"
#include "scenario/table_text.h"
#include "integrators/bdf_condensation.h"

namespace ufp {

bool read_run_forcing(const run_options& opt, const mod_phys& at_loop, const driver_settings& d,
                      run_forcing& out, std::string& error) {
    out = {};
    if (!opt.forcing) return true;
    if (at_loop.legacy_chain == 1) {
        error = "--forcing " + opt.forcing->string() +
                ": the established chain (legacy_chain=1) holds every setting constant; a "
                "forcing in time needs legacy_chain=0";
        return false;
    }
    // Both lists grow together, so a column's kind, an index into kinds, also finds its entry
    // here.
    std::vector<const setting_entry*> entries;
    std::vector<forcing_column_kind> kinds;
    for (const setting_entry& e : settings_table())
        if (e.forceable) {
            entries.push_back(&e);
            kinds.push_back({e.name, e.unit});
        }
    auto check = [&](std::size_t kind, double v) {
        return setting_value_fault(*entries[kind], v, at_loop, d);
    };
    if (!read_forcing_table(*opt.forcing, kinds, opt.time_origin, check, out.table, error))
        return false;
    // With ntraj = 10 and dtime = 60, the file must cover model time up to 600.
    const double t_end = static_cast<double>(at_loop.ntraj) * at_loop.dtime;
    if (std::string fault = forcing_coverage_fault(out.table, t_end); !fault.empty()) {
        error = std::move(fault);
        return false;
    }
    for (const auto& c : out.table.columns) {
        const setting_entry& e = *entries[c.kind];
        // The file overrides a --set (a sweep's --axis, the run file's
        // setting; --print-config writes every setting): never silently.
        for (const auto& [name, value] : opt.sets)
            if (name == e.name) {
                out.notes.push_back(cell_place(out.table.path, 1, c.number) + ": " + e.name +
                                    " is forced by the file; its value " + value +
                                    " from --set, --axis or the run file is not used");
                break;
            }
        // One entry per column, in column order: apply_forcing uses the same index for the setting
        // and the table column.
        out.setting.push_back(&e);
    }
    return true;
}

bool apply_forcing(const run_forcing& f, double t, mod_phys& s, driver_settings& d) {
    bool changed = false;
    for (std::size_t c = 0; c < f.setting.size(); ++c) {
        const setting_entry& e = *f.setting[c];
        const double before = setting_value(e, s, d);
        store_setting(e, forcing_at(f.table, c, t), s, d);
        // Compares the value read back after the store, so rewriting an equal value counts as no
        // change. The store stays outside this expression because || skips its right side once
        // changed is true.
        changed = changed || setting_value(e, s, d) != before;
    }
    return changed;
}

void forcing_changed(mod_phys& s) {
    // The gas amounts stay; what they are as mixing ratios and partial
    // pressures follows the air.
    saturation_vapour_pressures(s);
    gas_mixing_ratios(s);
    if (s.bdf_history != nullptr) bdf_restart(*s.bdf_history);
}

}  // namespace ufp
