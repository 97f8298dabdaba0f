// The built-in run settings, assigned in their fixed order before anything is
// printed.  A decimal marked "single precision" in the model's documentation is
// the float nearest that decimal, widened to double; those are written here as
// the exact doubles.
#include "driver/driver.h"

namespace ufp {

void builtin_settings(mod_phys& s) {
    s.urban = 1;
    s.massfrc = 1;
    s.park = 0;
    s.cond2 = 0;
    s.lag2 = 0;
    s.foot2 = 1000.0;
    s.gasdil2 = 0;
    s.mix2 = 0;
    s.exchange2 = 0;
    s.gasexch2 = 0;
    s.condensation = 1;
    s.ufp_emiss = 0;
    s.ufp = 0;
    s.advecufp = 0;
    s.gasexch = 0;
    s.vent = 14.699999809265137;  // 14.7 (single precision)
    s.ppgas = 1;
    s.deposition = 0;
    s.coagulation = 0;
    s.lagrangian = 1;
    s.composition = 1;
    s.solid = 1;
    s.cflcoe = 0.8999999761581421;  // 0.9 (single precision)
    s.an0 = 30000.0;
    s.sigmag = 1.600000023841858;  // 1.6 (single precision)
    s.dp1 = static_cast<double>(2.3e-8f);
    s.an02 = 18000.0;
    s.sigmag2 = 1.600000023841858;
    s.dp2 = static_cast<double>(6.5e-8f);
    s.an0e = 2e10;
    s.sigmage = 1.600000023841858;
    s.dp1e = static_cast<double>(3.5e-8f);
    s.an02e = 3.5e9;
    s.sigmag2e = 1.7999999523162842;  // 1.8 (single precision)
    s.dp2e = static_cast<double>(6.5e-8f);
    s.n1b = 23000.f;
    s.sigmag1b = 1.6f;
    s.dpg1b = 2.3e-8f;
    s.n2b = 7500.f;
    s.sigmag2b = 1.8f;
    s.dpg2b = 6.5e-8f;
    s.n1b1 = 2500.f;
    s.sigmag1b1 = 1.6f;
    s.dpg1b1 = 2e-8f;
    s.n2b1 = 10000.f;
    s.sigmag2b1 = 1.8f;
    s.dpg2b1 = 1e-7f;
    s.z10 = 1.5;
    s.z00 = 0.05000000074505806;  // 0.05 (single precision)
    s.ws = 1.5;
    s.tempinit = 298.0;
    s.pamb = 102930.0;
    s.dtime = 1.0;
    s.legacy_chain = 0;
    s.integrator = 0;
    s.itol = 1e-4;
    s.icore = 1e-5;
    s.itau = 0.01;
}

}  // namespace ufp
