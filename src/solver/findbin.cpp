// Redistribution of grown or shrunk particles onto the fixed grid.
//
// The particles of a bin with current diameter d are split between the two
// fixed diameters a <= d < b that bracket it, with the shares chosen so that
// number and volume are kept: g·a³ + f·b³ = d³, g + f = 1.  The receiving
// bins' masses are rebuilt from the number they receive, their reference
// particle mass and the composition the particles carry.  Receipts of slot 0
// (below bin 1) and slot 16 (above bin 15) leave the model.
#include <cmath>

#include "chains/particle_moves.h"
#include "solver/solver.h"
#include "state/bin_relations.h"
#include "state/constants/physical.h"

namespace ufp {

namespace {

void redistribute(mod_phys& s, int first_box, int last_box) {
    constexpr int nb = 2;
    double n[nb][17];             // number received by slots 0..16
    double m[nb][ncomp + 1][17];  // mass of each component received by slots 0..16
    double mref[17];              // mass of one particle at the fixed diameter, kg

    for (int box = first_box; box <= last_box; ++box) {
        s.intlv = box;
        const int ib = box - first_box;
        for (int j = 0; j <= 16; ++j) {
            n[ib][j] = 0.0;
            for (int c = 1; c <= ncomp; ++c) m[ib][c][j] = 0.0;
            const double d = s.dsf(box, j);
            mref[j] = (pi_over_6 * (d * (d * d))) * s.rhopart(j);
        }
    }

    for (int box = first_box; box <= last_box; ++box) {
        s.intlv = box;
        const int ib = box - first_box;
        for (int l = 1; l <= nbin; ++l) {
            const double d = s.dsd(box, l);
            int slot = -1;
            for (int k = 1; k <= 17; ++k)
                if (s.dsf(box, k) > d) {
                    slot = k - 1;
                    break;
                }
            if (s.dsf(box, 0) == d) slot = 0;
            // At or above the fixed diameter of slot 16 (or not a number) there
            // is no bracketing pair: the particles leave the model through
            // slot 16, whose receipts are dropped.
            if (slot < 0) continue;

            const double a = s.dsf(box, slot);
            const double b = s.dsf(box, slot + 1);
            const double f = (d * (d * d) - std::pow(a, 3.0)) / ((b * b) * b - (a * a) * a);
            const double g = 1.0 - f;
            const double ul = s.u(box, l);
            n[ib][slot] = ul * g + n[ib][slot];
            n[ib][slot + 1] = ul * f + n[ib][slot + 1];
            for (int c = 1; c <= ncomp; ++c) {
                const double x = s.xfracce(box, c, l);
                m[ib][c][slot] = (((ul * g) * x) * mref[slot]) * kg_to_ug + m[ib][c][slot];
                m[ib][c][slot + 1] =
                    (((ul * f) * x) * mref[slot + 1]) * kg_to_ug + m[ib][c][slot + 1];
            }
        }
    }

    for (int box = first_box; box <= last_box; ++box) {
        const int ib = box - first_box;
        for (int j = 1; j <= nbin; ++j) {
            s.u(box, j) = n[ib][j];
            for (int c = 1; c <= ncomp; ++c) s.p(box, c, j) = m[ib][c][j];
        }
        for (int j = 1; j <= nbin; ++j) s.ptot(box, j) = sum_components(s, box, j);
    }
}

// The established redistribution of boxes first..last: what falls into the
// spill-over slots leaves the model, booked as lost past the grid (the net
// change of each box's number and masses, since the rest is rebuilt).
void redistribute_booked(mod_phys& s, int first_box, int last_box) {
    for (int box = first_box; box <= last_box; ++box)
        book_particles(s, box, m_lost_past_grid, n_lost_past_grid);
    redistribute(s, first_box, last_box);
    for (int box = first_box; box <= last_box; ++box)
        book_particles(s, box, m_lost_past_grid, n_lost_past_grid, -1.0);
}

}  // namespace

void findbin(mod_phys& s) { redistribute_booked(s, 1, 2); }

// The particles of each bin are split between the fixed diameters a <= d < b
// that bracket their diameter d, number shares g and f = 1 - g with
// g·a³ + f·b³ = d³ as above; each share takes the matching part of the bin's
// actual masses (f·b³/d³ of each component to the upper bin, the rest to the
// lower one), so mass is moved, not rebuilt.  Particles smaller than the
// first fixed diameter stay in bin 1 and larger than the last in bin 15,
// with all their mass: nothing leaves the grid.
void findbin_conserving(mod_phys& s, int first_box, int last_box) {
    for (int box = first_box; box <= last_box; ++box) {
        double n[nbin + 1] = {};
        double m[ncomp + 1][nbin + 1] = {};
        for (int l = 1; l <= nbin; ++l) {
            const double ul = s.u(box, l);
            if (!(ul > 0)) continue;
            const double d = s.dsd(box, l);
            int lo = 1;
            while (lo < nbin && s.dsf(box, lo + 1) <= d) ++lo;
            double up_share = 0.0;  // mass share of the upper bin
            double f = 0.0;         // number share of the upper bin
            if (lo < nbin && d > s.dsf(box, lo)) {
                const double a = s.dsf(box, lo), b = s.dsf(box, lo + 1);
                const double a3 = a * (a * a), b3 = b * (b * b), d3 = d * (d * d);
                f = (d3 - a3) / (b3 - a3);
                up_share = f * b3 / d3;
            }
            n[lo] += ul * (1.0 - f);
            if (f > 0) n[lo + 1] += ul * f;
            for (int c = 1; c <= ncomp; ++c) {
                const double up = s.p(box, c, l) * up_share;
                m[c][lo] += s.p(box, c, l) - up;
                if (f > 0) m[c][lo + 1] += up;
            }
        }
        for (int j = 1; j <= nbin; ++j) {
            s.u(box, j) = n[j];
            for (int c = 1; c <= ncomp; ++c) s.p(box, c, j) = m[c][j];
            refresh_bin(s, box, j);
        }
    }
}

void findbin2(mod_phys& s) { redistribute_booked(s, 3, 3); }

}  // namespace ufp
