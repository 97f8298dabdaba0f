// The settings registry (its rows), the built-in assignment, the checking
// of given values and of the ranges, and the settings listing.
#include "driver/settings_table.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <type_traits>

#include "driver/driver.h"
#include "driver/params.h"
#include "integrators/bdf_condensation.h"
#include "solver/solver.h"

namespace ufp {

namespace {

using S = setting_stage;
using T = setting_type;
using G = setting_group;
using R = setting_range;

// ---- the rules of the ranges ----

bool positive(double v, const mod_phys&, const driver_settings&) { return v > 0; }
bool not_negative(double v, const mod_phys&, const driver_settings&) { return v >= 0; }
bool above_one(double v, const mod_phys&, const driver_settings&) { return v > 1; }
bool zero_or_one(double v, const mod_phys&, const driver_settings&) { return v == 0 || v == 1; }
bool integrator_known(double v, const mod_phys&, const driver_settings&) {
    return v == 0 || v == 1 || v == 2;
}
bool open_unit(double v, const mod_phys&, const driver_settings&) { return v > 0 && v < 1; }
bool above_z00(double v, const mod_phys& s, const driver_settings&) { return v > s.z00; }
bool finite_run_length(double v, const mod_phys& s, const driver_settings&) {
    return v > 0 && std::isfinite(v * static_cast<double>(s.ntraj));
}

bool emission_on(const mod_phys& s, const driver_settings&) { return s.ufp_emiss == s.urban; }
bool deposition_on(const mod_phys& s, const driver_settings&) { return s.deposition == s.urban; }
// z10 is compared with z00 only once z00 is in its own range: a bad z00 is
// reported as such (by its own rule, after z10's).
bool deposition_on_z00_valid(const mod_phys& s, const driver_settings& d) {
    return deposition_on(s, d) && s.z00 > 0;
}
bool rate_limited_steps(const mod_phys& s, const driver_settings&) {
    return s.condensation == 1 || (s.park != 0 && s.cond2 == 1);
}
bool second_stage_rates(const mod_phys& s, const driver_settings&) {
    return s.park != 0 && (s.exchange2 == s.urban || s.mix2 == s.urban || s.gasdil2 == s.urban);
}
bool gas_dilution_on(const mod_phys& s, const driver_settings&) {
    return s.park != 0 && s.gasdil2 == s.urban;
}
// The chain that keeps mass with the particles exchanges shares of the
// boxes' air, ach/vent, 22/vent and 22/vent/foot2 per second, which cannot
// be negative; the established chain only divides by vent and foot2.
bool second_stage_air(const mod_phys& s) {
    return s.park != 0 && (s.exchange2 == s.urban || s.mix2 == s.urban || s.gasdil2 == s.urban ||
                           s.gasexch2 == s.urban);
}
bool exchange_of_air(const mod_phys& s) {
    return s.ufp == s.urban || s.advecufp == s.urban || s.gasexch == s.urban || second_stage_air(s);
}
bool air_share(double v, const mod_phys& s, const driver_settings&) {
    return s.legacy_chain == 1 ? v != 0 : v > 0;
}
bool vent_rates(const mod_phys& s, const driver_settings& d) {
    return s.legacy_chain == 1 ? gas_dilution_on(s, d) : exchange_of_air(s);
}
bool foot2_rates(const mod_phys& s, const driver_settings& d) {
    return s.legacy_chain == 1 ? second_stage_rates(s, d) : second_stage_air(s);
}
bool implicit_on(const mod_phys& s, const driver_settings&) { return s.integrator != 0; }
bool bdf_on(const mod_phys& s, const driver_settings&) { return s.integrator == 2; }
double z00_bound(const mod_phys& s, const driver_settings&) { return s.z00; }

// What the BDF integrator (CVODE) can honour.
//
// Its steps are never shorter than bdf_min_step (1e-14 s): an outer step
// shorter than that is one step that CVODE cannot shorten when its error
// test fails (and below about 1e-154 s CVODE's own check of the stop time,
// a product of two such intervals, underflows to 0).
//
// A bare core's volatiles relax as exp(-t/itau) (rate 1/itau in the rate
// function).  Where a bin turns bare CVODE starts again at order 1 and
// follows the start of that relaxation with steps of about
// itau*sqrt(2*itol/icore) (its local error, (h/itau)^2/2 of amounts of up
// to icore times the core against a tolerance of itol times the core): they
// must stay ten times above its shortest step, for every icore below 1 and
// itol down to 1e-10.  Measured on (signm, mu) = (2, 9.5), (2, 18), (1, 5),
// (3, 12), (2, 14), (4, 8) with itol 1e-4 to 1e-10 and icore 1e-5 to 0.9,
// runs fail exactly where those steps fall below about 3e-14 s.
constexpr double bdf_itau_floor = 1e-8;
static_assert(bdf_itau_floor * 1.4142135623730951e-5 >= 10 * bdf_min_step,
              "itau*sqrt(2*1e-10) stays ten shortest steps long");
// Those steps must also move the clock: its round-off at the end of the run,
// 2^-52*ntraj*dtime, stays below a tenth of itau.  (Past that, steps on a
// relaxation leave the clock where it is, and the call never ends.)
bool bdf_step_ok(double v, const mod_phys& s, const driver_settings&) {
    return v >= bdf_min_step && static_cast<double>(s.ntraj) * v * 0x1p-52 <= s.itau / 10;
}
double bdf_run_length_bound(const mod_phys& s, const driver_settings&) {
    return s.itau / 10 * 0x1p52;
}
// dtime's rule with the BDF integrator counts once itau is in its own range
// (a bad itau is reported as such).
bool bdf_on_itau_valid(const mod_phys& s, const driver_settings& d) {
    return bdf_on(s, d) && s.itau >= bdf_itau_floor;
}
bool bdf_itau_ok(double v, const mod_phys&, const driver_settings&) { return v >= bdf_itau_floor; }

bool legacy_on(const mod_phys& s, const driver_settings&) { return s.legacy_chain == 1; }
bool exactly_one(double v, const mod_phys&, const driver_settings&) { return v == 1; }
bool exactly_zero(double v, const mod_phys&, const driver_settings&) { return v == 0; }
// Records are written at the ends of outer steps: an interval is a whole
// number of them (to 1e-9 of a step, so that 0.3 s of 0.1 s steps counts).
bool whole_steps(double v, const mod_phys& s, const driver_settings&) {
    return v == 0 || (v > 0 && output_every(v, s.dtime) > 0);
}

// A rule that holds only while a process is on.
constexpr R only(R r, const char* when, R::when_fn applies) {
    r.when = when;
    r.applies = applies;
    return r;
}

// A row with a further rule under a condition of its own.
constexpr setting_entry also(setting_entry e, R r) {
    e.also = r;
    return e;
}

// A row that a forcing file may give in time.
constexpr setting_entry forceable(setting_entry e) {
    e.forceable = true;
    return e;
}

constexpr R any{};  // no rule: any value (any finite value of a real setting)
constexpr R count{">= 0", not_negative, nullptr, nullptr, "it is a number of particles"};
constexpr R sigma{"> 1", above_one, nullptr, nullptr,
                  "a lognormal mode divides by ln(sigma), which is 0 at sigma = 1, and a sigma "
                  "below 1 makes its number density negative"};
constexpr R diameter{"> 0", positive, nullptr, nullptr,
                     "a lognormal mode takes ln(d/median diameter)"};
constexpr const char* emission = "ufp_emiss = urban";
constexpr const char* deposition = "deposition = urban";
constexpr const char* implicit = "integrator != 0";
constexpr const char* bdf = "integrator = 2";

// ---- the rows ----

// A setting of the model state, assigned at the start of the run (S::start)
// or just before the outer loop.
template <class V>
constexpr setting_entry E(const char* n, V mod_phys::*m, double builtin, const char* unit, G g,
                          R range, const char* meaning, S stage = S::start) {
    constexpr T t = std::is_same_v<V, std::int32_t> ? T::integer
                    : std::is_same_v<V, double>     ? T::real
                                                    : T::single;
    return {n, t, stage, m, builtin, unit, g, range, meaning};
}
// A setting held by the driver itself, assigned just before the outer loop.
constexpr setting_entry D(const char* n, std::int32_t driver_settings::*m, double builtin,
                          const char* unit, G g, R range, const char* meaning) {
    return {n, T::integer, S::before_loop, m, builtin, unit, g, range, meaning};
}

// The settings, one row each.  Adding a setting is adding its row here (and
// its member to mod_phys): the built-in assignment, --set, the listing, the
// run files, the manifests, the NetCDF attributes and the Python package
// (python/ufpbox/_settings_table.py, written by the build target
// python_settings_table; the test settings_table_python fails until it is)
// all follow.
//
// The order is that of the listing and of the files, and the order in
// which the settings of one stage are assigned and checked.  A decimal
// marked "single precision" in the model's documentation is the float
// nearest that decimal, widened to double: written here as the exact double,
// or as the float literal for the settings that are floats themselves.
const std::array table{
    E("urban", &mod_phys::urban, 1, "-", G::process_switch, any,
      "reference value of the switches: a process acts when its switch equals urban"),
    E("massfrc", &mod_phys::massfrc, 1, "-", G::initial_state, any,
      "non-zero: particle mass split over the components by the Gaussian of signm and mu"),
    E("park", &mod_phys::park, 0, "-", G::second_stage, any,
      "non-zero: box 2 is handed over to box 3 and the second stage runs"),
    E("cond2", &mod_phys::cond2, 0, "-", G::second_stage, any,
      "second stage: condensation in box 3 (1: sub-steps limited by the rates)"),
    E("lag2", &mod_phys::lag2, 0, "-", G::second_stage, any,
      "second stage: 1 moving bins, otherwise redistribution onto the fixed bins"),
    E("foot2", &mod_phys::foot2, 1000.0, "m", G::second_stage,
      {"> 0 (legacy_chain = 1: != 0)", air_share,
       "park on and exchange2, mix2, gasdil2 or gasexch2 = urban (legacy_chain = 1: park on and "
       "exchange2, mix2 or gasdil2 = urban)",
       foot2_rates,
       "the second-stage exchange, mixing and dilution rates divide by foot2, and the share of "
       "air a box exchanges cannot be negative"},
      "length divisor of the second-stage exchange, mixing and dilution rates"),
    E("gasdil2", &mod_phys::gasdil2, 0, "-", G::second_stage, any,
      "second stage: dilution of the gas of box 3 toward box 4"),
    E("mix2", &mod_phys::mix2, 0, "-", G::second_stage, any,
      "second stage: mixing of box 4 toward its initial distribution"),
    E("exchange2", &mod_phys::exchange2, 0, "-", G::second_stage, any,
      "second stage: particle exchange between boxes 3 and 4"),
    E("gasexch2", &mod_phys::gasexch2, 0, "-", G::second_stage, any,
      "second stage: gas exchange between boxes 3 and 4"),
    E("condensation", &mod_phys::condensation, 1, "-", G::process_switch, any,
      "1: condensation and evaporation in rate-limited sub-steps; 0: none"),
    E("ufp_emiss", &mod_phys::ufp_emiss, 0, "-", G::process_switch, any,
      "emission of the two traffic modes into box 1"),
    E("ufp", &mod_phys::ufp, 0, "-", G::process_switch, any,
      "particle exchange between boxes 1 and 2"),
    E("advecufp", &mod_phys::advecufp, 0, "-", G::process_switch, any,
      "particle mixing of box 2 toward its initial distribution"),
    E("gasexch", &mod_phys::gasexch, 0, "-", G::process_switch, any,
      "gas exchange between boxes 1 and 2 and gas mixing of box 2"),
    forceable(E(
        "vent", &mod_phys::vent, 14.699999809265137, "-",
        G::process_parameter,  // 14.7 (single precision)
        {"> 0 (legacy_chain = 1: != 0)", air_share,
         "ufp, advecufp or gasexch = urban, or park on and exchange2, mix2, gasdil2 or gasexch2 = "
         "urban (legacy_chain = 1: park on and gasdil2 = urban)",
         vent_rates,
         "the exchange and mixing rates divide ach or 22 by vent, and the share of air a box "
         "exchanges cannot be negative; the gas dilution of box 3 divides 22 by vent"},
        "ventilation parameter of the exchange and mixing rates")),
    E("ppgas", &mod_phys::ppgas, 1, "-", G::initial_state, any,
      "non-zero: box 1 starts with the tabulated gas phase"),
    E("deposition", &mod_phys::deposition, 0, "-", G::process_switch, any,
      "dry deposition in boxes 1 and 2"),
    E("coagulation", &mod_phys::coagulation, 0, "-", G::process_switch, any,
      "Brownian coagulation in boxes 1 and 2"),
    E("lagrangian", &mod_phys::lagrangian, 1, "-", G::numerics, any,
      "1: moving bins; otherwise redistribution onto the fixed bins after condensation"),
    E("composition", &mod_phys::composition, 1, "-", G::initial_state, any,
      "non-zero: tabulated vapour pressures with Kelvin effect; 0: from reference concentrations, no Kelvin effect"),
    E("solid", &mod_phys::solid, 1, "-", G::initial_state, any,
      "non-zero: component 1 is a non-volatile core"),
    E("cflcoe", &mod_phys::cflcoe, 0.8999999761581421, "-", G::numerics,  // 0.9 (single precision)
      {"> 0", positive, "condensation = 1, or park on and cond2 = 1", rate_limited_steps,
       "the sub-step is dsr*cflcoe over the largest rate and must advance the clock"},
      "Courant factor of the condensation sub-step"),
    E("an0", &mod_phys::an0, 30000.0, "cm-3", G::initial_state, count,
      "number of urban mode 1 (box 1 at the start)"),
    E("sigmag", &mod_phys::sigmag, 1.600000023841858, "-", G::initial_state, sigma,
      "geometric standard deviation of urban mode 1"),  // 1.6 (single precision)
    E("dp1", &mod_phys::dp1, static_cast<double>(2.3e-8f), "m", G::initial_state, diameter,
      "median diameter of urban mode 1"),
    E("an02", &mod_phys::an02, 18000.0, "cm-3", G::initial_state, count,
      "number of urban mode 2 (box 1 at the start)"),
    E("sigmag2", &mod_phys::sigmag2, 1.600000023841858, "-", G::initial_state, sigma,
      "geometric standard deviation of urban mode 2"),
    E("dp2", &mod_phys::dp2, static_cast<double>(6.5e-8f), "m", G::initial_state, diameter,
      "median diameter of urban mode 2"),
    E("an0e", &mod_phys::an0e, 2e10, "-", G::process_parameter, only(count, emission, emission_on),
      "strength of emission mode 1 (box 1 gains mode/484 per second)"),
    E("sigmage", &mod_phys::sigmage, 1.600000023841858, "-", G::process_parameter,
      only(sigma, emission, emission_on), "geometric standard deviation of emission mode 1"),
    E("dp1e", &mod_phys::dp1e, static_cast<double>(3.5e-8f), "m", G::process_parameter,
      only(diameter, emission, emission_on), "median diameter of emission mode 1"),
    E("an02e", &mod_phys::an02e, 3.5e9, "-", G::process_parameter,
      only(count, emission, emission_on),
      "strength of emission mode 2 (box 1 gains mode/484 per second)"),
    E("sigmag2e", &mod_phys::sigmag2e, 1.7999999523162842, "-", G::process_parameter,
      only(sigma, emission, emission_on),
      "geometric standard deviation of emission mode 2"),  // 1.8 (single precision)
    E("dp2e", &mod_phys::dp2e, static_cast<double>(6.5e-8f), "m", G::process_parameter,
      only(diameter, emission, emission_on), "median diameter of emission mode 2"),
    E("n1b", &mod_phys::n1b, 23000.f, "cm-3", G::initial_state, count,
      "number of background mode 1 of box 2"),
    E("sigmag1b", &mod_phys::sigmag1b, 1.6f, "-", G::initial_state, sigma,
      "geometric standard deviation of background mode 1 of box 2"),
    E("dpg1b", &mod_phys::dpg1b, 2.3e-8f, "m", G::initial_state, diameter,
      "median diameter of background mode 1 of box 2"),
    E("n2b", &mod_phys::n2b, 7500.f, "cm-3", G::initial_state, count,
      "number of background mode 2 of box 2"),
    E("sigmag2b", &mod_phys::sigmag2b, 1.8f, "-", G::initial_state, sigma,
      "geometric standard deviation of background mode 2 of box 2"),
    E("dpg2b", &mod_phys::dpg2b, 6.5e-8f, "m", G::initial_state, diameter,
      "median diameter of background mode 2 of box 2"),
    E("n1b1", &mod_phys::n1b1, 2500.f, "cm-3", G::initial_state, count,
      "number of background mode 1 of box 4"),
    E("sigmag1b1", &mod_phys::sigmag1b1, 1.6f, "-", G::initial_state, sigma,
      "geometric standard deviation of background mode 1 of box 4"),
    E("dpg1b1", &mod_phys::dpg1b1, 2e-8f, "m", G::initial_state, diameter,
      "median diameter of background mode 1 of box 4"),
    E("n2b1", &mod_phys::n2b1, 10000.f, "cm-3", G::initial_state, count,
      "number of background mode 2 of box 4"),
    E("sigmag2b1", &mod_phys::sigmag2b1, 1.8f, "-", G::initial_state, sigma,
      "geometric standard deviation of background mode 2 of box 4"),
    E("dpg2b1", &mod_phys::dpg2b1, 1e-7f, "m", G::initial_state, diameter,
      "median diameter of background mode 2 of box 4"),
    E("z10", &mod_phys::z10, 1.5, "m", G::process_parameter,
      {"> z00", above_z00, deposition, deposition_on_z00_valid,
       "ln(z10/z00) divides the friction velocity; it is 0 at z10 = z00 and negative below",
       z00_bound},
      "reference height of the wind speed (deposition)"),
    E("z00", &mod_phys::z00, 0.05000000074505806, "m",
      G::process_parameter,  // 0.05 (single precision)
      {"> 0", positive, deposition, deposition_on, "the wind profile takes ln(z10/z00)"},
      "roughness length (deposition)"),
    forceable(E("ws", &mod_phys::ws, 1.5, "m s-1", G::process_parameter,
                {"> 0", positive, deposition, deposition_on,
                 "the aerodynamic resistance divides by the wind speed"},
                "wind speed at the reference height (deposition)")),
    forceable(E("tempinit", &mod_phys::tempinit, 298.0, "K", G::process_parameter,
                {"> 0", positive, nullptr, nullptr,
                 "the rates divide by the temperature and take the square root of its reciprocal"},
                "air temperature")),
    forceable(E("pamb", &mod_phys::pamb, 102930.0, "Pa", G::process_parameter,
                {"> 0", positive, nullptr, nullptr,
                 "the mean free path of air and the mixing ratios divide by the pressure"},
                "ambient pressure")),
    also(E("dtime", &mod_phys::dtime, 1.0, "s", G::numerics,
           {"> 0, ntraj*dtime finite", finite_run_length, nullptr, nullptr,
            "the outer steps end at i*dtime, which must advance and stay finite"},
           "length of an outer step; also the step of the once-per-step processes"),
         {">= 1e-14, ntraj*dtime <= 2^52*itau/10", bdf_step_ok, bdf, bdf_on_itau_valid,
          "the BDF steps are never shorter than 1e-14 s, which an outer step shorter than "
          "that cannot honour; and the round-off of the clock at the end of the run "
          "(2^-52 of ntraj*dtime) must stay below a tenth of the relaxation time itau of "
          "bare cores, or the steps on that relaxation no longer move the clock",
          bdf_run_length_bound}),
    E("legacy_chain", &mod_phys::legacy_chain, 0, "-", G::numerics,
      {"0 or 1", zero_or_one, nullptr, nullptr, "it chooses one of the two process chains"},
      "1: the established process chain (masses rebuilt at the fixed bin diameters); 0: mass follows the particles, closed budget"),
    E("ntraj", &mod_phys::ntraj, 120, "-", G::run_control,
      {">= 0", not_negative, nullptr, nullptr, "it is a number of steps"},
      "number of outer steps of dtime", S::before_loop),
    E("tcond", &mod_phys::tcond, 1800.0, "s", G::second_stage, any,
      "start of the second stage's clock; with legacy_chain=1 the hand-over repeats while the clock equals handover",
      S::before_loop),
    D("handover", &driver_settings::handover, builtin_handover, "-", G::second_stage, any,
      "outer step of the hand-over: with park the main stage runs up to it, the second stage from it on; without park only legacy_chain=1 stops there"),
    E("integrator", &mod_phys::integrator, 0, "-", G::numerics,
      {"0, 1 or 2", integrator_known, nullptr, nullptr,
       "0 is the explicit scheme, 1 and 2 the implicit ones; there is no other"},
      "condensation integrator: 0 explicit rate-limited sub-steps, 1 implicit (linearised Raoult, step doubling), 2 BDF (CVODE)"),
    E("itol", &mod_phys::itol, 1e-4, "-", G::numerics,
      only({"> 0, < 1", open_unit, nullptr, nullptr,
            "the step control divides the error estimate by itol times the mass"},
           implicit, implicit_on),
      "implicit integrator: relative tolerance of the masses per step"),
    E("icore", &mod_phys::icore, 1e-5, "-", G::numerics,
      only({"> 0, < 1", open_unit, nullptr, nullptr,
            "a bin is bare when its volatile moles are below icore times its core moles"},
           implicit, implicit_on),
      "implicit integrator: volatile-to-core mole ratio below which a bin is a bare core"),
    also(E("itau", &mod_phys::itau, 0.01, "s", G::numerics,
           only({"> 0", positive, nullptr, nullptr,
                 "a bare core keeps exp(-dt/itau) of its volatiles over a step dt"},
                implicit, implicit_on),
           "implicit integrator: time scale on which a bare core hands its volatiles back to "
           "the gas"),
         only({">= 1e-08", bdf_itau_ok, nullptr, nullptr,
               "the BDF steps follow the start of a bare core's relaxation, exp(-t/itau), with "
               "steps of about itau*sqrt(2*itol/icore), which must stay ten times above their "
               "shortest, 1e-14 s, for every icore and itol down to 1e-10"},
              bdf, bdf_on)),
    forceable(also(
        E("emission_scale", &mod_phys::emission_scale, 1.0, "-", G::process_parameter,
          only({">= 0", not_negative, nullptr, nullptr,
                "it multiplies the emitted numbers and masses, which cannot be negative"},
               emission, emission_on),
          "factor on the number and mass of both emission modes"),
        {"1", exactly_one, "legacy_chain = 1", legacy_on,
         "the established chain emits the two modes as they are; legacy_chain=0 scales them"})),
    also(E("output_interval", &mod_phys::output_interval, 0.0, "s", G::run_control,
           {">= 0, a whole number of dtime", whole_steps, nullptr, nullptr,
            "records are written at the ends of outer steps"},
           "time between records of legacy_chain=0 from t = 0 (both stages); 0: the established "
           "marks 60, 80, ..., 3600 s (second stage 1800, ..., 2400 s)"),
         {"0", exactly_zero, "legacy_chain = 1", legacy_on,
          "the established chain writes at its fixed marks only"}),
};

bool parse_int32(std::string_view v, std::int32_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        i = 1;
    }
    if (i == v.size()) return false;
    long long x = 0;
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        x = x * 10 + (v[i] - '0');
        if (x > 2147483648LL) return false;
    }
    if (negative) x = -x;
    if (x < std::numeric_limits<std::int32_t>::min() ||
        x > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(x);
    return true;
}

}  // namespace

void store_setting(const setting_entry& e, double v, mod_phys& s, driver_settings& d) {
    std::visit(
        [&](auto m) {
            using M = decltype(m);
            if constexpr (std::is_same_v<M, std::int32_t mod_phys::*>)
                s.*m = static_cast<std::int32_t>(v);
            else if constexpr (std::is_same_v<M, double mod_phys::*>)
                s.*m = v;
            else if constexpr (std::is_same_v<M, float mod_phys::*>)
                s.*m = static_cast<float>(v);
            else
                d.*m = static_cast<std::int32_t>(v);
        },
        e.member);
}

std::span<const setting_entry> settings_table() { return table; }

const setting_entry* find_setting(std::string_view name) {
    for (const auto& e : table)
        if (name == e.name) return &e;
    return nullptr;
}

bool parse_overrides(const std::vector<std::pair<std::string, std::string>>& sets,
                     std::vector<setting_override>& out, std::string& error) {
    out.clear();
    for (const auto& [name, text] : sets) {
        const setting_entry* e = find_setting(name);
        if (e == nullptr) {
            error = "unknown setting " + in_quotes(name) + " (see --list-settings)";
            return false;
        }
        setting_override o{e, 0};
        if (e->type == setting_type::integer) {
            std::int32_t k = 0;
            if (!parse_int32(text, k)) {
                error = "bad value " + in_quotes(text) + " for " + name + ": not a 32-bit integer";
                return false;
            }
            o.value = k;
        } else {
            const read_result r = parse_real_token(text);
            if (!r.ok()) {
                error = "bad value " + in_quotes(text) + " for " + name + ": " + describe(r.fault);
                return false;
            }
            o.value = r.value;
            if (e->type == setting_type::single) {
                const float f = static_cast<float>(r.value);
                if (!std::isfinite(f)) {
                    error = "bad value " + in_quotes(text) + " for " + name +
                            ": out of single-precision range";
                    return false;
                }
                o.value = static_cast<double>(f);
            }
        }
        out.push_back(o);
    }
    return true;
}

void apply_overrides(std::span<const setting_override> overrides, setting_stage stage, mod_phys& s,
                     driver_settings& d) {
    for (const auto& o : overrides)
        if (o.entry->stage == stage) store_setting(*o.entry, o.value, s, d);
}

void assign_builtin(setting_stage stage, mod_phys& s, driver_settings& d) {
    for (const setting_entry& e : table)
        if (e.stage == stage) store_setting(e, e.builtin, s, d);
}

void builtin_settings(mod_phys& s) {
    driver_settings unused;  // no setting of the driver is assigned at the start
    assign_builtin(setting_stage::start, s, unused);
}

std::string setting_value_text(const setting_entry& e, const mod_phys& s,
                               const driver_settings& d) {
    return std::visit(
        [&](auto m) -> std::string {
            using M = decltype(m);
            if constexpr (std::is_same_v<M, std::int32_t driver_settings::*>)
                return std::to_string(d.*m);
            else if constexpr (std::is_same_v<M, std::int32_t mod_phys::*>)
                return std::to_string(s.*m);
            else
                return shortest_text(s.*m);
        },
        e.member);
}

double setting_value(const setting_entry& e, const mod_phys& s, const driver_settings& d) {
    return std::visit(
        [&](auto m) -> double {
            using M = decltype(m);
            if constexpr (std::is_same_v<M, std::int32_t driver_settings::*>)
                return d.*m;
            else
                return static_cast<double>(s.*m);
        },
        e.member);
}

void effective_settings(std::span<const setting_override> overrides, mod_phys& s,
                        driver_settings& d) {
    builtin_settings(s);
    d = driver_settings{};
    apply_overrides(overrides, setting_stage::start, s, d);
    assign_builtin(setting_stage::before_loop, s, d);
    apply_overrides(overrides, setting_stage::before_loop, s, d);
}

void list_settings(std::span<const setting_override> overrides, std::ostream& out) {
    auto builtin = std::make_unique<mod_phys>();
    driver_settings dbuiltin;
    effective_settings({}, *builtin, dbuiltin);
    auto current = std::make_unique<mod_phys>();
    driver_settings dcurrent;
    effective_settings(overrides, *current, dcurrent);

    char line[512];
    std::snprintf(line, sizeof line, "%-13s %-8s %-24s %-24s %-6s %-30s %s", "setting", "type",
                  "built-in", "current", "unit", "valid values", "meaning");
    out << line << '\n';
    // The unit starts in column 74 on every line: a name longer than its
    // column takes the room from the blanks after the current value.
    constexpr std::size_t unit_column = 73;
    for (const auto& e : table) {
        const std::string b = setting_value_text(e, *builtin, dbuiltin);
        const std::string c = setting_value_text(e, *current, dcurrent);
        std::snprintf(line, sizeof line, "%-13s %-8s %-24s %-24s ", e.name,
                      setting_type_name(e.type), b.c_str(), c.c_str());
        std::string head = line;
        while (head.size() > unit_column && head.ends_with("  ")) head.pop_back();
        std::snprintf(line, sizeof line, "%-6s %-30s %s", e.unit, setting_range_text(e).c_str(),
                      e.meaning);
        out << head << line << '\n';
    }
    out << std::flush;
}

bool check_setting_ranges(const mod_phys& s, const driver_settings& d, std::string& error,
                          std::string* setting) {
    for (const setting_entry& e : table) {
        const double v = setting_value(e, s, d);
        if (!std::isfinite(v)) {
            if (setting != nullptr) *setting = e.name;
            error = "bad value " + setting_value_text(e, s, d) + " for " + e.name +
                    ": must be a finite number";
            return false;
        }
    }
    for (const setting_entry& e : table) {
        const std::string fault = setting_value_fault(e, setting_value(e, s, d), s, d);
        if (fault.empty()) continue;
        if (setting != nullptr) *setting = e.name;
        error = "bad value " + setting_value_text(e, s, d) + " for " + e.name + ": " + fault;
        return false;
    }
    return true;
}

std::string setting_value_fault(const setting_entry& e, double v, const mod_phys& s,
                                const driver_settings& d) {
    for (const setting_range* r : {&e.range, &e.also}) {
        if (r->valid == nullptr) continue;
        if (r->applies != nullptr && !r->applies(s, d)) continue;
        if (r->valid(v, s, d)) continue;
        std::string fault = std::string("must be ") + r->text;
        if (r->bound != nullptr) fault += " = " + shortest_text(r->bound(s, d));
        if (r->when != nullptr) fault += std::string(" when ") + r->when;
        return fault + " (" + r->why + ")";
    }
    return "";
}

std::string setting_range_text(const setting_entry& e) {
    std::string t = setting_range_rule(e);
    if (e.range.when != nullptr) t += std::string(" when ") + e.range.when;
    if (e.also.valid != nullptr) t += std::string("; ") + e.also.text + " when " + e.also.when;
    return t;
}

const char* setting_range_rule(const setting_entry& e) {
    if (e.range.text != nullptr) return e.range.text;
    return e.type == setting_type::integer ? "any" : "finite";
}

const char* setting_type_name(setting_type t) {
    switch (t) {
        case setting_type::integer: return "integer";
        case setting_type::real: return "real";
        case setting_type::single: return "single";
    }
    return "?";
}

const char* setting_stage_name(setting_stage s) {
    return s == setting_stage::start ? "start" : "before_loop";
}

const char* setting_group_name(setting_group g) {
    switch (g) {
        case setting_group::process_switch: return "process switch";
        case setting_group::process_parameter: return "process parameter";
        case setting_group::initial_state: return "initial state";
        case setting_group::second_stage: return "second stage";
        case setting_group::numerics: return "numerics";
        case setting_group::run_control: return "run control";
    }
    return "?";
}

}  // namespace ufp
