// The forcing of a run in time (--forcing FILE): the settings a forcing file
// gives, read and checked before the run, and their values put into the
// model at the start of every outer step.
#pragma once

#include <string>
#include <vector>

#include "driver/settings_table.h"
#include "scenario/forcing_file.h"
#include "state/mod_phys.h"

namespace ufp {

struct run_options;

struct run_forcing {
    forcing_table table;                        // no rows: no forcing
    std::vector<const setting_entry*> setting;  // the setting of each column
    std::vector<std::string> notes;             // warnings for the run to print
    bool given() const { return !table.time.empty(); }
};

// Reads the forcing file of `opt` (none: `out` stays empty) for a run whose
// outer loop has the settings `at_loop` and `d`: every value must lie in its
// setting's range and the file must cover the run, 0 to ntraj*dtime.  The
// established chain takes no forcing.  False with `error` naming the file,
// line and column.
bool read_run_forcing(const run_options& opt, const mod_phys& at_loop, const driver_settings& d,
                      run_forcing& out, std::string& error);

// Puts the forced values at model time `t` into the settings of `s` and
// `d`.  True when any of them changed.
bool apply_forcing(const run_forcing& f, double t, mod_phys& s, driver_settings& d);

// After the forcing changed the air: the saturation vapour pressures follow
// the temperature, the gases' mixing ratios and partial pressures the
// temperature and pressure, and the BDF integrator starts its steps afresh
// (its history belongs to the old rates).  The rate memo keys its terms on
// the temperature and pressure and drops them by itself.
void forcing_changed(mod_phys& s);

}  // namespace ufp
