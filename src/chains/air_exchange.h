// Exchange of air between well-mixed boxes, and with a background
// reservoir, as the chain that keeps mass with the particles does it
// (legacy_chain = 0).
//
// A box that exchanges the fraction φ of its air in a step loses φ of
// everything its air holds (the particles of every bin with all their
// component masses, the gas of every component) and gains φ times what the
// incoming air holds, at that air's concentrations.  The particles that
// arrive keep their own size: each is placed between the two bins of the
// receiving box whose particle sizes bracket it (size_bracket.h), so that
// number and every component mass arrive as they left.
#pragma once

#include "rates/size_bracket.h"
#include "state/mod_phys.h"

namespace ufp {

// The particles of the bins of a box, or of the air coming into one:
// number (m-3) and mass of each component (µg m-3) per bin.
struct box_particles {
    double u[nbin + 1] = {};
    double p[ncomp + 1][nbin + 1] = {};
};

// The particles of box `box` as they are.
box_particles particles_of(const mod_phys& s, int box);

// The particles of the background reservoir that box `box` mixes with: its
// initial number of each bin at the bin's fixed diameter, with the initial
// composition.
box_particles reservoir_of(const mod_phys& s, int box);

// The sizes (mass of one particle, µg) by which arriving particles are
// placed into the bins of `box`: on the fixed grid (`fixed`) the bins' fixed
// diameters, otherwise each bin's own particle mass ptot/u, and the fixed
// diameter for a bin without particles.
size_order placement_sizes(const mod_phys& s, int box, bool fixed);

// Adds `share` of the particles of every bin of `from` to `into`, placed by
// their size (the bin's mass over its number) on `sizes`.
void place_particles(const size_order& sizes, const box_particles& from, double share,
                     box_particles& into);

// The fractions of their air that two boxes exchange in one step dt at the
// coefficients k_first and k_second (per second): k·dt, scaled down together
// when the larger would exceed 1, so that no box gives more than it holds
// and their ratio stays.
struct pair_fractions {
    double first = 0, second = 0;
};
pair_fractions step_fractions(double k_first, double k_second, double dt);
// The same for one box: k·dt, at most 1.
double step_fraction(double k, double dt);

// One step of exchange of air of box `box`: the fraction `phi` (0 to 1) of
// its air leaves with its particles and is replaced by air holding
// `incoming`, placed by size on `sizes`.  The box's own particles are read
// as they are now: the caller passes the state at the start of the step.
// The share `with_box` of both flows is booked as exchanged with the
// partner box, the rest as exchanged with the background.
void exchange_air(mod_phys& s, int box, double phi, const box_particles& incoming,
                  const size_order& sizes, double with_box);

// Boxes a and b exchange the fractions f.first (of a's air) and f.second
// (of b's) with each other's air, both from their particles at the start of
// the step; `a_with_b` is the share of a's flows booked as exchanged with b
// (the rest with the background), all of b's are.  `fixed`: the boxes are
// on the fixed grid.  The bins' totals, diameters and compositions are
// renewed afterwards.
void exchange_pair(mod_phys& s, int a, int b, const pair_fractions& f, double a_with_b, bool fixed);

// Box `box` exchanges the fraction `phi` of its air with its background
// reservoir (reservoir_of); totals, diameters and compositions renewed.
void mix_with_reservoir(mod_phys& s, int box, double phi, bool fixed);

// The gas of component c of box `box` gains `in` and loses `out` (µg m-3),
// the share `with_box` of each booked as exchanged with the partner box,
// the rest as exchanged with the background.
void move_gas(mod_phys& s, int box, int c, double in, double out, double with_box);

}  // namespace ufp
