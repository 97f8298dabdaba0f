// The constants of air and of the particles that the model keeps as
// single-precision values, widened to the exact doubles (as long double, for
// the hand calculations of the tests).  Each test works its formulas out from
// these in its own order; only the values are shared.
#pragma once

namespace ufp::test::air {

constexpr long double pi = 3.1415927410125732L;               // π (single)
constexpr long double pi_over_6 = 0.5235987901687622L;        // π/6 (single)
constexpr long double mu = 1.8000000636675395e-05L;           // viscosity of air, kg m⁻¹ s⁻¹
constexpr long double m_air = 0.028880000114440918L;          // molar mass of air, kg mol⁻¹
constexpr long double r_gas = 8.314000129699707L;             // gas constant, J mol⁻¹ K⁻¹
constexpr long double k_boltzmann = 1.3805999852679488e-23L;  // J K⁻¹
constexpr long double g = 9.806650161743164L;                 // gravity, m s⁻²
constexpr long double kappa = 0.4000000059604645L;            // von Kármán constant
constexpr long double ug_to_kg = 9.999999717180685e-10L;      // 1e-9 (single): µg to kg

}  // namespace ufp::test::air
