// The once-per-step chain of the main solver: emission, particle exchange,
// particle mixing, gas exchange and mixing, deposition and coagulation of
// boxes 1 and 2, each applied with the step dtime when its switch equals
// `urban`.  Between the blocks the composition is kept consistent with the
// numbers: masses are rebuilt from the fixed-diameter mass of the number.
#include <cmath>

#include "chains/budget.h"
#include "chains/chains.h"
#include "chains/particle_moves.h"
#include "chains/two_stage.h"
#include "exchange/exchange.h"
#include "init/init.h"
#include "rates/rates.h"
#include "state/bin_relations.h"

namespace ufp {

namespace {

// Work storage of one chain call, indexed [box-1][bin] / [c][bin].
struct chain_work {
    double mbox1[nbin + 1];     // box-1 mass before the particle exchange
    double mmove[2][nbin + 1];  // mass carried by the number moved
    double mprev[2][nbin + 1];  // mass of the previous-state number
};

// What a block moved is booked from the bins before it (a snapshot of boxes 1
// and 2): the numbers change by the block's rates, and the particles that
// moved carry the mass per particle of where they came from.  (The rebuild
// of the masses afterwards is not booked: the budget's residual shows it.)
void book_block(mod_phys& s, const bins_snapshot& before, int box, mass_term in, mass_term out,
                number_term nin, number_term nout, bool from_background) {
    for (int j = 1; j <= nbin; ++j) {
        const bin_masses unit = from_background ? reservoir_unit_masses(s, box, j)
                                                : before.unit(3 - box, j);
        book_transfer(s, box, j, before.u[box][j], before.m[box][j], unit, in, out, nin, nout);
    }
}

// Masses of a bin from its fixed-diameter mass and the fractions f.
void rebuild(mod_phys& s, int box, int j, const box_comp_bin_t& f) {
    s.ptot(box, j) = fixed_mass(s, box, j, s.u(box, j));
    for (int c = 1; c <= ncomp; ++c) s.p(box, c, j) = s.ptot(box, j) * f(box, c, j);
}

void emission(mod_phys& s, chain_work& w) {
    ininufpemis(s);
    const bins_snapshot before(s, 1, 2);
    double sm[ncomp + 1][nbin + 1];
    for (int j = 1; j <= nbin; ++j) {
        const double r = s.u(1, j) != 0.0 ? s.uemis(1, j) / s.u(1, j) : 0.0;
        for (int c = 1; c <= ncomp; ++c) sm[c][j] = s.ptot(1, j) != 0.0 ? s.hemis(1, c, j) : 0.0;
        if (two_stage(s.u(1, j), r, s.dtime).clipped) {
            s.ptot(1, j) = 0.0;
            for (int c = 1; c <= ncomp; ++c) s.p(1, c, j) = 0.0;
        }
    }
    for (int j = 1; j <= nbin; ++j) {
        const double du = s.u(1, j) - before.u[1][j];
        if (du > 0) s.budget.number(n_emitted, 1) += du;
        for (int c = 1; c <= ncomp; ++c) {
            s.budget.mass(m_emitted, 1, c) += s.dtime * sm[c][j];
            s.p(1, c, j) = (s.dtime * sm[c][j]) + s.p(1, c, j);
        }
    }
    // A mass left negative or below tolp is set to zero without going to the
    // gas: mass destroyed (or, for a negative one, created) that no process
    // books, so it stands in the residual with the rebuilds' spurious mass.
    for (int j = 1; j <= nbin; ++j)
        for (int c = 1; c <= ncomp; ++c) {
            double& x = s.p(1, c, j);
            if (std::isnan(x) || x < 0.0 || x < s.tolp) x = 0.0;
        }
    for (int j = 1; j <= nbin; ++j) s.ptot(1, j) = sum_components(s, 1, j);
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) {
            if (s.ptot(box, j) == 0.0) s.budget.number(n_cleared, box) += s.u(box, j);
            composition_from_mass(s, box, j);
        }
    for (int j = 1; j <= nbin; ++j)
        for (int c = 1; c <= ncomp; ++c) {
            const bool has_mass = s.ptot(1, j) != 0.0;
            s.xfrac(1, c, j) = has_mass ? s.p(1, c, j) / s.ptot(1, j) : 0.0;
            s.xfracce(1, c, j) = has_mass ? s.xfrac(1, c, j) : 0.0;
        }
    for (int j = 1; j <= nbin; ++j) w.mbox1[j] = s.ptot(1, j);
}

void particle_exchange(mod_phys& s, chain_work& w) {
    const bins_snapshot before(s, 1, 2);
    for (int box = 1; box <= 4; ++box)
        for (int j = 1; j <= nbin; ++j) s.utemp(box, j) = 0.0;
    // Box 1 first: the rates of box 2 see the updated numbers of box 1.
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) {
            s.intlv = box;
            s.bin = j;
            exchange_urb_ufpn(s);
            const stage_result st = two_stage(s.u(box, j), s.lossff(box, j), s.dtime);
            if (st.clipped) s.ptot(box, j) = 0.0;
            s.utemp(box, j) = st.k1;
            w.mmove[box - 1][j] = fixed_mass(s, box, j, s.utemp(box, j));
            s.ptot(box, j) = fixed_mass(s, box, j, s.u(box, j));
            w.mprev[box - 1][j] = fixed_mass(s, box, j, s.ufpbkgr(box, j));
        }
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) {
            s.intlv = box;
            s.bin = j;
            if (box == 1) {
                const double moved = w.mmove[0][j];
                if (moved < 0.0) {
                    // Box 2 receives what box 1 lost: mix of the moved mass with
                    // box 1's composition and its own previous mass.
                    for (int c = 1; c <= ncomp; ++c)
                        s.xfracce(2, c, j) = s.ptot(2, j) == 0.0
                                                 ? 0.0
                                                 : (std::fabs(s.xfrac(1, c, j) * moved) +
                                                    w.mprev[1][j] * s.xfracbkgr(2, c, j)) /
                                                       s.ptot(2, j);
                } else if (moved > 0.0) {
                    for (int c = 1; c <= ncomp; ++c)
                        s.xfracce(1, c, j) = s.ptot(1, j) == 0.0
                                                 ? 0.0
                                                 : (std::fabs(s.xfracbkgr(1, c, j) * moved) +
                                                    w.mbox1[j] * s.xfrac(1, c, j)) /
                                                       s.ptot(1, j);
                }
            }
            refresh_previous_state(s, box, j);
            rebuild(s, box, j, s.xfrac);
        }
    for (int box = 1; box <= 2; ++box)
        book_block(s, before, box, m_exchanged_in, m_exchanged_out, n_exchanged_in, n_exchanged_out,
                   false);
}

void particle_mixing(mod_phys& s, chain_work& w) {
    const bins_snapshot before(s, 1, 2);
    for (int box = 1; box <= 4; ++box)
        for (int j = 1; j <= nbin; ++j) s.utemp(box, j) = 0.0;
    for (int j = 1; j <= nbin; ++j) {
        s.intlv = 2;
        s.bin = j;
        mixing_urb_ufpn(s);
        const double k1 = s.dtime * s.lostmix(2, j);
        s.u(2, j) = k1 + s.u(2, j);
        if (clip_negative(s.u(2, j))) s.ptot(2, j) = 0.0;
        s.utemp(2, j) = k1;
        w.mmove[1][j] = fixed_mass(s, 2, j, s.utemp(2, j));
        s.ptot(2, j) = fixed_mass(s, 2, j, s.u(2, j));
    }
    for (int j = 1; j <= nbin; ++j)
        for (int c = 1; c <= ncomp; ++c) {
            s.ptotinit(2, j) = fixed_mass(s, 2, j, s.initufp(2, j));
            s.xfracce(2, c, j) = s.ptot(2, j) == 0.0
                                     ? 0.0
                                     : (s.xfracinit(2, c, j) * s.ptotinit(2, j) -
                                        std::fabs(s.xfrac(2, c, j) * w.mmove[1][j])) /
                                           s.ptot(2, j);
        }
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) {
            refresh_previous_state(s, box, j);
            rebuild(s, box, j, s.xfrac);
        }
    book_block(s, before, 2, m_background_in, m_background_out, n_background_in, n_background_out,
               true);
}

// Number loss (or gain) at relative rates r, then masses rebuilt from the
// fixed diameters: box 1 with its working fractions, box 2 with its previous ones.
void apply_number_rates(mod_phys& s, const double (&r)[2][nbin + 1], bool deposition) {
    const bins_snapshot before(s, 1, 2);
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) two_stage(s.u(box, j), r[box - 1][j], s.dtime);
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) rebuild(s, box, j, box == 1 ? s.xfrac : s.xfracbkgr);
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) {
            if (deposition)
                book_transfer(s, box, j, before.u[box][j], before.m[box][j], bin_masses{},
                              m_deposited, m_deposited, n_deposited, n_deposited);
            else
                s.budget.number(n_coagulated, box) += s.u(box, j) - before.u[box][j];
        }
}

void deposition(mod_phys& s) {
    ufpdeposition(s);
    double r[2][nbin + 1];
    for (int j = 1; j <= nbin; ++j) {
        r[0][j] = deposition_loss_rate(1, s.dry(1, j));
        r[1][j] = deposition_loss_rate(2, s.dry(2, j));
    }
    apply_number_rates(s, r, true);
}

void coagulation(mod_phys& s) {
    coagulationrate(s);
    double r[2][nbin + 1];
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j)
            r[box - 1][j] =
                s.u(box, j) != 0.0
                    ? (s.coagultermprod(box, j) - s.coagultermloss(box, j)) / s.u(box, j)
                    : 0.0;
    apply_number_rates(s, r, false);
}

}  // namespace

void gas_exchange_main(mod_phys& s) {
    for (int box = 1; box <= 2; ++box)
        for (int c = 1; c <= ncomp; ++c) {
            s.intlv = box;
            s.bin = c;
            if (box == 2) {
                mixing_urb_gas(s);
                if (s.pgas(2, c) == 0.0) s.lostmixj(2, c) = 0.0;
            }
            exchange_urb_gas(s);
            const double r = s.lostmixj(box, c) + s.lossffj(box, c);
            const double g0 = s.pgas(box, c);
            two_stage(s.pgas(box, c), r, s.dtime);
            // What came or went, shared between the exchange with the other
            // box and the mixing with the background by their rates.
            const double dg = s.pgas(box, c) - g0;
            const double with_box = r != 0 && std::isfinite(r) ? s.lossffj(box, c) / r : 1.0;
            const double b = dg * (std::isfinite(with_box) ? with_box : 1.0);
            book_gas_change(s, box, c, b, g_exchanged_in, g_exchanged_out);
            book_gas_change(s, box, c, dg - b, g_background_in, g_background_out);
        }
}

void prepare_chain(mod_phys& s) {
    for (int box = 1; box <= 2; ++box)
        for (int c = 1; c <= ncomp; ++c)
            for (int j = 1; j <= nbin; ++j) s.xfrac(box, c, j) = s.xfracce(box, c, j);
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) s.ptot(box, j) = sum_components(s, box, j);
}

void process_chain(mod_phys& s) {
    chain_work w{};
    for (int j = 1; j <= nbin; ++j) w.mbox1[j] = fixed_mass(s, 1, j, s.u(1, j));
    prepare_chain(s);

    if (s.ufp_emiss == s.urban) emission(s, w);
    if (s.ufp == s.urban) particle_exchange(s, w);
    if (s.advecufp == s.urban) particle_mixing(s, w);
    if (s.gasexch == s.urban) gas_exchange_main(s);
    if (s.deposition == s.urban) deposition(s);
    if (s.coagulation == s.urban) coagulation(s);
}

}  // namespace ufp
