// The once-per-step chain of the main solver that keeps mass with the
// particles (legacy_chain = 0): emission, particle exchange, particle
// mixing, gas exchange and mixing, deposition and coagulation of boxes 1 and
// 2, in the established order and with the same switches and rates.
//
// Particles that leave a bin take their own mass per particle with them;
// the exchange and mixing move air, which brings its particles, with their
// own sizes and compositions, and its gas (air_exchange.h); every process
// books what it moved into the run's budget; and after each process the
// current diameter of every bin follows from its mass and number.
#include <cmath>

#include "chains/air_exchange.h"
#include "chains/chains.h"
#include "chains/particle_moves.h"
#include "chains/two_stage.h"
#include "exchange/exchange.h"
#include "init/init.h"
#include "rates/coagulation_transfer.h"
#include "rates/rates.h"
#include "state/bin_relations.h"
#include "state/constants/geometry.h"
#include "state/constants/physical.h"

namespace ufp {

namespace {

void refresh_boxes12(mod_phys& s) {
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) refresh_bin(s, box, j);
}

// An absolute source into box 1: the emitted number and mass of each bin
// are added as they are, also to an empty bin.  The emitted particles have
// the fixed diameter of the bin and the composition of the two traffic
// modes (ininufpemis), both scaled by emission_scale (the traffic intensity
// relative to the modes' own).
void emission(mod_phys& s) {
    ininufpemis(s);
    const double scale = s.emission_scale;
    for (int j = 1; j <= nbin; ++j) {
        const double n = (s.dtime * s.uemis(1, j)) * scale;
        if (n > 0) {
            s.u(1, j) += n;
            s.budget.number(n_emitted, 1) += n;
        }
        for (int c = 1; c <= ncomp; ++c) {
            const double m = (s.dtime * s.hemis(1, c, j)) * scale;
            if (m > 0) {
                s.p(1, c, j) += m;
                s.budget.mass(m_emitted, 1, c) += m;
            }
        }
    }
    refresh_boxes12(s);
}

// Box 1 and box 2 exchange air: each receives the other's particles, at the
// other's concentrations, and gives its own, dX1/dt = r·(X2 − X1) and
// dX2/dt = a·r·(X1 − X2) for the number of every size and every component
// mass, with r = ach/vent and a = (2200/97800)·(11/21), the ratio of the box
// sizes times the share of box 1's air that reaches box 2.  The other 10/21
// of box 1's air is exchanged with the wider background at box 2's
// concentrations.  One forward-Euler step from the state at the start of
// the block.
void particle_exchange(mod_phys& s) {
    const double r = main_exchange_coefficient(s);
    exchange_pair(s, 1, 2, step_fractions(r, box2_exchange_coefficient(r), s.dtime), box2_shape,
                  s.lagrangian != 1);
}

// Box 2's air is replaced by that of a large background reservoir holding
// its initial distribution, at f = (22/vent)/10000 per second: the
// reservoir's particles come in, box 2's own go out.
void particle_mixing(mod_phys& s) {
    mix_with_reservoir(s, 2, step_fraction(box2_mixing_coefficient(s), s.dtime), s.lagrangian != 1);
}

// The gas goes with the air of the particle exchange and mixing: box 1
// gains r·g2 and gives r·g1 of every component (11/21 of both with box 2,
// the rest with the background at box 2's concentrations); box 2 gains
// a·r·g1 from box 1 and f·g2(0) from its reservoir and gives (a·r + f)·g2
// (component 1 is not mixed).  All from the gas at the start of the block,
// so a box without gas receives it.
void gas_exchange(mod_phys& s) {
    const double r = main_exchange_coefficient(s);
    const pair_fractions x = step_fractions(r, box2_exchange_coefficient(r), s.dtime);
    // Box 2 never gives more than it holds: the mixing takes at most the rest.
    const double most = 1.0 - x.second;
    double mix = step_fraction(box2_mixing_coefficient(s), s.dtime);
    if (mix > most) mix = most;
    for (int c = 1; c <= ncomp; ++c) {
        const double g1 = s.pgas(1, c), g2 = s.pgas(2, c);
        move_gas(s, 1, c, x.first * g2, x.first * g1, box2_shape);
        move_gas(s, 2, c, x.second * g1, x.second * g2, 1.0);
        if (gas_mixed(c)) move_gas(s, 2, c, mix * s.pgasinit(2, c), mix * g2, 0.0);
    }
}

// First-order loss to the surfaces at the velocity of the bin's current
// diameter; the particles keep their mass per particle.
void deposition(mod_phys& s) {
    const deposition_air air = deposition_air_of(s);
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) {
            const double u0 = s.u(box, j);
            if (!(u0 > 0)) continue;
            const double v_cm = m_to_cm * deposition_velocity(air, s.dsd(box, j), s.rhopart(j));
            const double r = deposition_loss_rate(box, deposition_term(box, v_cm));
            double u = u0;
            two_stage(u, r, s.dtime);
            remove_particles(s, box, j, u0 - u, m_deposited, n_deposited);
        }
    refresh_boxes12(s);
}

// Brownian coagulation with the Fuchs kernel of the current diameters;
// the merged particles go where their mass puts them (coagulation_transfer).
void coagulation(mod_phys& s) {
    for (int box = 1; box <= 2; ++box) {
        const coag_kernel_t K = coagulation_kernel(s, box);
        coag_bins b;
        for (int j = 1; j <= nbin; ++j) {
            const bool held = s.u(box, j) > 0 && s.ptot(box, j) > 0;
            // An empty bin still has a size that merged particles can land on.
            b.unit_mass[j] = held ? s.ptot(box, j) / s.u(box, j) : fixed_mass(s, box, j, 1.0);
            b.number[j] = held ? s.u(box, j) : 0.0;
            for (int c = 1; c <= ncomp; ++c) b.mass[c][j] = s.p(box, c, j);
        }
        coagulate(K, s.dtime, b);
        for (int j = 1; j <= nbin; ++j) {
            s.budget.number(n_coagulated, box) += b.number[j] - s.u(box, j);
            s.u(box, j) = b.number[j];
            for (int c = 1; c <= ncomp; ++c) s.p(box, c, j) = b.mass[c][j];
        }
    }
    refresh_boxes12(s);
}

}  // namespace

void sound_process_chain(mod_phys& s) {
    prepare_chain(s);

    if (s.ufp_emiss == s.urban && s.emission_scale != 0) emission(s);
    if (s.ufp == s.urban) particle_exchange(s);
    if (s.advecufp == s.urban) particle_mixing(s);
    if (s.gasexch == s.urban) gas_exchange(s);
    if (s.deposition == s.urban) deposition(s);
    if (s.coagulation == s.urban) coagulation(s);
}

}  // namespace ufp
