// The distribution and gas-phase records of the main and second stage.
//
// Each call appends one block to every file it writes and flushes, so a run
// that stops later keeps every block written so far.
#include <array>
#include <string>

#include "output/output.h"

namespace ufp {
namespace {

constexpr int dist_per_line = 50;
constexpr int gas_per_line = 60;

// Positions 1..24 of a distribution record of box `b`, bin `j`, at time `t`.
void fill_distribution(const mod_phys& s, int b, int j, double t, double* v) {
    const double w = s.bw(b, j);
    for (int k = 1; k <= ncomp; ++k) v[k - 1] = s.p(b, k, j) / w;
    v[18] = s.ptot(b, j) / w;
    v[19] = (1e-6 * s.u(b, j)) / w;  // per cm3 per unit log10 diameter
    v[20] = t;
    v[21] = 1e9 * s.dsf(b, j);
    v[22] = w;
    v[23] = 1e9 * s.dsd(b, j);
}

}  // namespace

bool outputufp(const mod_phys& s, output_units& out) {
    int n1 = 0, n2 = 0;
    if (!main_units(s.signm, s.mu, n1, n2))
        return out.fail("cannot form output unit numbers from signm = " +
                        std::to_string(s.signm) + " and mu = " + std::to_string(s.mu));

    std::array<double, 25> rec{};
    for (int j = 1; j <= nbin; ++j) {
        fill_distribution(s, 1, j, s.timeufp, rec.data());
        // The boundary written is that of slot j-1, one slot below bin j.
        rec[24] = 1e9 * s.dbf(1, j - 1);
        if (!out.write_record(n1, rec, dist_per_line)) return false;
    }

    std::array<double, ncomp + 1> gas{};
    for (int k = 1; k <= ncomp; ++k) gas[k - 1] = s.pgas(1, k);
    gas[ncomp] = s.timeufp;
    if (!out.write_record(n2, gas, gas_per_line)) return false;
    return out.flush();
}

bool outputufp2(const mod_phys& s, output_units& out) {
    std::array<double, 25> rec{};
    for (int j = 1; j <= nbin; ++j) {
        fill_distribution(s, 3, j, s.tcond, rec.data());
        if (!out.write_record(94, std::span<const double>(rec.data(), 24), dist_per_line))
            return false;
        fill_distribution(s, 4, j, s.tcond, rec.data());
        rec[24] = (1e-6 * s.initufp(4, j)) / s.bw(4, j);
        if (!out.write_record(98, rec, dist_per_line)) return false;
    }

    std::array<double, 3 * ncomp + 1> gas{};
    for (int b = 2; b <= 4; ++b)
        for (int k = 1; k <= ncomp; ++k) gas[(b - 2) * ncomp + (k - 1)] = s.pgas(b, k);
    gas[3 * ncomp] = s.tcond;
    if (!out.write_record(99, gas, gas_per_line)) return false;
    return out.flush();
}

}  // namespace ufp
