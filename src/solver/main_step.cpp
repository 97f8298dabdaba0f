// The main solver: condensation sub-steps of boxes 1 and 2, the once-per-step
// chain of the other processes, the output cadence and the time limit.
#include <cmath>
#include <cstdio>
#include <string>

#include "rates/rates.h"
#include "solver/helpers.h"
#include "solver/internal.h"
#include "solver/solver.h"

namespace ufp {

namespace {

constexpr double hmin = 0.10000000149011612;  // floor of the largest rate (0.1 single precision)
constexpr double rgas = 8.314000129699707;
constexpr double c9 = 9.999999717180685e-10;  // µg -> kg
constexpr double pi = 3.1415927410125732;

// One condensation update of boxes 1 and 2 over the sub-step in dtode.
void condense_main(mod_phys& s) {
    // Component masses at the start of the update, for the gas balance.
    double m0[2][ncomp + 1][nbin + 1];
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j)
            for (int c = 1; c <= ncomp; ++c) m0[box - 1][c][j] = s.p(box, c, j);

    for (int box = 1; box <= 2; ++box) {
        s.intlv = box;
        // Two-stage update of all component masses of each bin: the second
        // increment uses the predicted total mass of the bin.
        for (int j = 1; j <= nbin; ++j) {
            double k1[ncomp + 1];
            double S = 0.0;
            for (int c = 1; c <= ncomp; ++c) {
                k1[c] = (s.ptot(box, j) * s.hcond(box, c, j)) * s.dtode(j);
                S = (s.p(box, c, j) + S) + k1[c];
            }
            for (int c = 1; c <= ncomp; ++c) {
                const double k2 = (s.hcond(box, c, j) * S) * s.dtode(j);
                s.p(box, c, j) = (k2 + k1[c]) / 2 + s.p(box, c, j);
            }
        }
        for (int j = 1; j <= nbin; ++j)
            for (int c = 1; c <= ncomp; ++c) {
                double& x = s.p(box, c, j);
                if (std::isnan(x) || x < 0.0 || x < s.tolp) x = 0.0;
            }
        for (int j = 1; j <= nbin; ++j) s.ptot(box, j) = sum_components(s, box, j);
    }

    // New diameters from mass and number; an empty bin returns its mass.
    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) {
            if (s.u(box, j) == 0.0) {
                s.dsd(box, j) = s.dsf(box, j);
                s.ptot(box, j) = 0.0;
                for (int c = 1; c <= ncomp; ++c) s.p(box, c, j) = 0.0;
            } else {
                s.dsd(box, j) = std::pow(
                    6 * s.ptot(box, j) / (((1e9 * s.rhopart(j)) * pi) * s.u(box, j)),
                    0.3333333333333333);
            }
        }

    for (int box = 1; box <= 2; ++box)
        for (int j = 1; j <= nbin; ++j) composition_from_mass(s, box, j);

    // Whatever the particles gained came from the gas phase; clipped or
    // emptied mass goes back to it.
    for (int box = 1; box <= 2; ++box)
        for (int c = 1; c <= ncomp; ++c)
            for (int j = 1; j <= nbin; ++j)
                s.pgas(box, c) = s.pgas(box, c) - (s.p(box, c, j) - m0[box - 1][c][j]);

    if (s.solid != 0) {
        s.pgas(1, 1) = 0.0;
        s.pgas(2, 1) = 0.0;
    }
    for (int box = 1; box <= 2; ++box) update_vapour(s, box);
}

}  // namespace

void update_vapour(mod_phys& s, int box) {
    for (int c = 1; c <= ncomp; ++c) {
        if (s.solid != 0 && c == 1) {
            s.pgas(box, 1) = 0.0;
            s.vmrtemp(box, 1) = 0.0;
            s.partpres(box, 1) = 0.0;
            s.vapres(1) = 0.0;
        } else {
            s.vmrtemp(box, c) = (rgas * s.tempinit * s.pgas(box, c) * c9) /
                                (static_cast<double>(s.rmm(c)) * s.pamb);
            s.partpres(box, c) = s.pamb * s.vmrtemp(box, c);
        }
    }
}

double largest_rate(const mod_phys& s, rate_site* where) {
    double h = 0.0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < s.hcond.v.size(); ++i) {
        const double a = std::fabs(s.hcond.v[i]);
        if (a > h) {  // a NaN never compares greater: it is skipped
            h = a;
            at = i;
        }
    }
    if (where) {
        where->box = static_cast<int>(at % 4) + 1;
        where->comp = static_cast<int>((at / 4) % ncomp) + 1;
        where->bin = static_cast<int>(at / (4 * ncomp)) - 1;
        where->rate = h;
    }
    return h < hmin ? hmin : h;
}

std::string collapse_message(const char* clock, double time, double dt, const rate_site& w) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "sub-step collapsed at %s = %.17g s: sub-step %.6g s below %.0e s; largest "
                  "condensation rate %.6g 1/s in box %d, component %d, bin %d",
                  clock, time, dt, min_substep, w.rate, w.box, w.comp, w.bin);
    return buf;
}

run_status solveufpdynamics(mod_phys& s, output_units& out) {
    while (s.timeufp < s.twant) {
        condevaprate(s);
        rate_site where;
        const double h = largest_rate(s, &where);
        if (s.condensation == 1) {
            s.dts = (s.dsr * s.cflcoe) / h;
            if (!(s.dts >= min_substep))
                return {run_status::failed, collapse_message("timeufp", s.timeufp, s.dts, where)};
        } else {
            s.dts = s.dtime;
        }
        if (s.timeufp + s.dts > s.twant) s.dts = s.twant - s.timeufp;
        s.timeufp = s.timeufp + s.dts;
        for (int j = 1; j <= nbin; ++j) s.dtode(j) = s.dts;
        ++s.substeps_main;
        if (s.condensation == 0) continue;
        condense_main(s);
    }

    // Fixed-grid mode: put the grown particles back onto the fixed bins.
    if (s.condensation != 0 && s.lagrangian != 1) {
        findbin(s);
        for (int box = 1; box <= 2; ++box)
            for (int j = 1; j <= nbin; ++j) s.ptot(box, j) = sum_components(s, box, j);
        for (int box = 1; box <= 2; ++box)
            for (int j = 1; j <= nbin; ++j) composition_from_mass(s, box, j);
    }

    process_chain(s);

    // Output marks 60, 80, ..., 3600 s, hit exactly; the run ends at 3601 s.
    if (s.timeufp >= 3601.0) return {run_status::time_limit, {}};
    for (int t = 60; t <= 3600; t += 20) {
        if (s.timeufp == static_cast<double>(t)) {
            if (!outputufp(s, out)) return {run_status::failed, out.error()};
            break;
        }
    }
    return {};
}

}  // namespace ufp
