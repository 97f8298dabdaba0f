#include "chains/air_exchange.h"

#include "chains/budget.h"
#include "chains/particle_moves.h"
#include "state/bin_relations.h"

namespace ufp {

namespace {

// Books `amount` of a flow: the share `with_box` to the exchange with the
// partner box, the rest to the background.
void book_split(double& exchanged, double& background, double amount, double with_box) {
    const double x = with_box * amount;
    exchanged += x;
    background += amount - x;
}

}  // namespace

box_particles particles_of(const mod_phys& s, int box) {
    box_particles x;
    for (int j = 1; j <= nbin; ++j) {
        x.u[j] = s.u(box, j);
        for (int c = 1; c <= ncomp; ++c) x.p[c][j] = s.p(box, c, j);
    }
    return x;
}

box_particles reservoir_of(const mod_phys& s, int box) {
    box_particles x;
    for (int j = 1; j <= nbin; ++j) {
        const bin_masses unit = reservoir_unit_masses(s, box, j);
        x.u[j] = s.initufp(box, j);
        for (int c = 1; c <= ncomp; ++c) x.p[c][j] = x.u[j] * unit.p[c];
    }
    return x;
}

size_order placement_sizes(const mod_phys& s, int box, bool fixed) {
    double size[nbin + 1] = {};
    for (int j = 1; j <= nbin; ++j) {
        const bool held = s.u(box, j) > 0 && s.ptot(box, j) > 0;
        size[j] = held && !fixed ? s.ptot(box, j) / s.u(box, j) : fixed_mass(s, box, j, 1.0);
    }
    return size_order(size);
}

void place_particles(const size_order& sizes, const box_particles& from, double share,
                     box_particles& into) {
    for (int i = 1; i <= nbin; ++i) {
        // A bin without particles holds no mass: nothing to move.
        if (!(from.u[i] > 0)) continue;
        // The size of its particles, as the bin's own total over its number.
        double total = 0.0;
        for (int c = 1; c <= ncomp; ++c) total = from.p[c][i] + total;
        const double V = total / from.u[i];
        const double n = share * from.u[i];
        double m[ncomp + 1];
        for (int c = 1; c <= ncomp; ++c) m[c] = share * from.p[c][i];
        const size_bracket k = bracket_of(sizes, V);
        if (k.up == 0) {
            into.u[k.lo] += n;
            for (int c = 1; c <= ncomp; ++c) into.p[c][k.lo] += m[c];
            continue;
        }
        // g of the particles go to the lower bin, with the mass share
        // f = g·v_lo/V of every component; the rest to the upper bin.
        const double n_lo = k.g * n;
        const double f = (k.g * sizes.size[k.lo]) / V;
        into.u[k.lo] += n_lo;
        into.u[k.up] += n - n_lo;
        for (int c = 1; c <= ncomp; ++c) {
            const double lo = f * m[c];
            into.p[c][k.lo] += lo;
            into.p[c][k.up] += m[c] - lo;
        }
    }
}

pair_fractions step_fractions(double k_first, double k_second, double dt) {
    pair_fractions f{k_first * dt, k_second * dt};
    const double largest = f.first > f.second ? f.first : f.second;
    if (largest > 1.0) {
        f.first /= largest;
        f.second /= largest;
    }
    return f;
}

double step_fraction(double k, double dt) {
    const double f = k * dt;
    return f > 1.0 ? 1.0 : f;
}

void exchange_air(mod_phys& s, int box, double phi, const box_particles& incoming,
                  const size_order& sizes, double with_box) {
    if (!(phi > 0)) return;
    box_particles in;
    place_particles(sizes, incoming, phi, in);
    double n_out = 0.0, n_in = 0.0;
    double m_out[ncomp + 1] = {}, m_in[ncomp + 1] = {};
    for (int j = 1; j <= nbin; ++j) {
        // The bin gives phi of its particles (a bin without particles holds
        // no mass and gives nothing, as place_particles takes nothing from it).
        if (s.u(box, j) > 0) {
            const double gone = phi * s.u(box, j);
            s.u(box, j) = s.u(box, j) - gone;
            n_out += gone;
            for (int c = 1; c <= ncomp; ++c) {
                const double m = phi * s.p(box, c, j);
                s.p(box, c, j) = s.p(box, c, j) - m;
                m_out[c] += m;
            }
        }
        s.u(box, j) += in.u[j];
        n_in += in.u[j];
        for (int c = 1; c <= ncomp; ++c) {
            s.p(box, c, j) += in.p[c][j];
            m_in[c] += in.p[c][j];
        }
    }
    run_budget& b = s.budget;
    book_split(b.number(n_exchanged_out, box), b.number(n_background_out, box), n_out, with_box);
    book_split(b.number(n_exchanged_in, box), b.number(n_background_in, box), n_in, with_box);
    for (int c = 1; c <= ncomp; ++c) {
        book_split(b.mass(m_exchanged_out, box, c), b.mass(m_background_out, box, c), m_out[c],
                   with_box);
        book_split(b.mass(m_exchanged_in, box, c), b.mass(m_background_in, box, c), m_in[c],
                   with_box);
    }
}

void exchange_pair(mod_phys& s, int a, int b, const pair_fractions& f, double a_with_b,
                   bool fixed) {
    const box_particles xa = particles_of(s, a), xb = particles_of(s, b);
    const size_order ga = placement_sizes(s, a, fixed), gb = placement_sizes(s, b, fixed);
    exchange_air(s, a, f.first, xb, ga, a_with_b);
    exchange_air(s, b, f.second, xa, gb, 1.0);
    for (int j = 1; j <= nbin; ++j) {
        refresh_bin(s, a, j);
        refresh_bin(s, b, j);
    }
}

void mix_with_reservoir(mod_phys& s, int box, double phi, bool fixed) {
    exchange_air(s, box, phi, reservoir_of(s, box), placement_sizes(s, box, fixed), 0.0);
    for (int j = 1; j <= nbin; ++j) refresh_bin(s, box, j);
}

void move_gas(mod_phys& s, int box, int c, double in, double out, double with_box) {
    s.pgas(box, c) = (s.pgas(box, c) - out) + in;
    run_budget& b = s.budget;
    book_split(b.gas(g_exchanged_in, box, c), b.gas(g_background_in, box, c), in, with_box);
    book_split(b.gas(g_exchanged_out, box, c), b.gas(g_background_out, box, c), out, with_box);
}

}  // namespace ufp
