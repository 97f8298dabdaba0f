// Pieces of the solvers shared between their source files.
#pragma once

#include <string>

#include "state/mod_phys.h"

namespace ufp {

// A sub-step shorter than this means the rates have run away: the run stops.
constexpr double min_substep = 1e-9;

// Where the largest condensation rate sits.
struct rate_site {
    int box = 0, comp = 0, bin = 0;
    double rate = 0.0;
};

// Largest |hcond| over the whole array, NaN skipped, floored at 0.1 (single
// precision): the rate that limits the condensation sub-step.
double largest_rate(const mod_phys& s);

// Where the largest |hcond| sits, and its value (not floored).
rate_site largest_rate_site(const mod_phys& s);

// The report of a sub-step that fell below min_substep.
std::string collapse_message(const mod_phys& s, const char* clock, double time, double dt);

// Mixing ratio and partial pressure of every component of a box from its gas.
void update_vapour(mod_phys& s, int box);

// Emission, exchange, mixing, gas exchange, deposition and coagulation of
// boxes 1 and 2, once per main step.
void process_chain(mod_phys& s);

}  // namespace ufp
