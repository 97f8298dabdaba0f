// Physical constants and unit factors of the model, each written once.
//
// Many constants are the single-precision value of a decimal, widened to
// double: they are written here as that exact double, with the decimal in
// the comment ("0.9 single" is 0.8999999761581421).  π is the
// single-precision 3.1415927; products of such constants are formed in
// double precision from the widened values, and the results written here.
// The others are the exact doubles of what they show.
#pragma once

namespace ufp {

// π and the constants formed from it.
constexpr double pi_single = 3.1415927410125732;      // π (3.1415927 single)
constexpr double two_pi = 6.2831854820251465;         // 2·π
constexpr double pi_over_6 = 0.5235987901687622;      // π/6
constexpr double pi_over_6_e9 = 523598790.1687622;    // (π/6)·1e9
constexpr double sqrt_two_pi = 2.5066283095076436;    // √(2π)
constexpr double eight_plus_pi = 11.141592741012573;  // 8 + π

// The gas and Boltzmann constants.
constexpr double rgas = 8.314000129699707;         // gas constant R, J/(mol K) (8.314 single)
constexpr double eight_r = 66.51200103759766;      // 8·R, J/(mol K) (66.512 single)
constexpr double pi_r = 26.119202456242192;        // π·R, J/(mol K)
constexpr double kboltz = 1.3805999852679488e-23;  // Boltzmann constant k, J/K (1.3806e-23 single)
constexpr double eight_k = 1.104479988214359e-22;  // 8·k, J/K

// Air.
constexpr double mu_air = 1.8000000636675395e-05;  // dynamic viscosity μ, Pa s (1.8e-5 single)
constexpr double two_mu = 3.600000127335079e-05;   // 2·μ, Pa s (3.6e-5 single)
constexpr double three_pi_mu = 0.00016964601401520335;  // 3·π·μ, Pa s
constexpr double eighteen_mu = 0.0003240000114601571;   // 18·μ, Pa s
constexpr double m_air = 0.028880000114440918;    // molar mass of air, kg/mol (0.02888 single)
constexpr double eight_ma = 0.23104000091552734;  // 8 times that, kg/mol (0.23104 single)

// The surface layer.
constexpr double grav = 9.806650161743164;      // acceleration of gravity, m/s² (9.80665 single)
constexpr double kappa = 0.4000000059604645;    // von Kármán constant (0.4 single)
constexpr double kappa2 = 0.16000000476837162;  // its square, formed in double

// Particles and the reference temperature.
constexpr double rho_particle = 1000.0;  // density of every bin's particles at start, kg/m³
constexpr double t_ref = 300.0;  // reference temperature of the saturation concentrations, K
// Temperature at which the table's saturation vapour pressures hold, K.
constexpr double t_ref_vapour = 298.0;

// Unit factors.
constexpr double ug_to_kg = 9.999999717180685e-10;  // µg -> kg (1e-9 single)
constexpr double kg_to_ug = 1e9;                    // kg -> µg (exact)
constexpr double m_to_nm = 1e9;                     // m -> nm
constexpr double m_to_cm = 100.0;                   // m -> cm
constexpr double per_m3_to_per_cm3 = 1e-6;          // particles per m³ -> per cm³
constexpr double per_cm3_to_per_m3 = 1e6;           // particles per cm³ -> per m³

}  // namespace ufp
