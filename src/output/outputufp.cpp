// The distribution and gas-phase records of the main and second stage.
//
// Each call writes one block to every file it writes, whole, so a run that
// stops later keeps every block written so far.  A value that is not finite
// means the model's arithmetic broke down: the block is still written (it
// shows where), then the call reports the first such value as a failure.
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "output/output.h"
#include "state/constants/physical.h"

namespace ufp {
namespace {

constexpr int dist_per_line = 50;
constexpr int gas_per_line = 60;

// Positions 1..24 of a distribution record of box `b`, bin `j`, at time `t`.
void fill_distribution(const mod_phys& s, int b, int j, double t, double* v) {
    const double w = s.bw(b, j);
    for (int k = 1; k <= ncomp; ++k) v[k - 1] = s.p(b, k, j) / w;
    v[18] = s.ptot(b, j) / w;
    v[19] = (per_m3_to_per_cm3 * s.u(b, j)) / w;  // per cm3 per unit log10 diameter
    v[20] = t;
    v[21] = m_to_nm * s.dsf(b, j);
    v[22] = w;
    v[23] = m_to_nm * s.dsd(b, j);
}

// What field `pos` (1-based) of a distribution record holds.
std::string distribution_field(int pos, bool initial_number) {
    if (pos <= ncomp) return "mass of component " + std::to_string(pos);
    switch (pos) {
        case 19: return "total mass";
        case 20: return "number";
        case 21: return "time";
        case 22: return "fixed diameter";
        case 23: return "bin width";
        case 24: return "current diameter";
        default: return initial_number ? "initial number" : "lower boundary of the slot below";
    }
}

// The first value of a block that is not finite, as a message.
class nonfinite_finder {
public:
    explicit nonfinite_finder(const output_units& out, double time) : out_(out), time_(time) {}

    void distribution(int unit, int bin, std::span<const double> rec, bool initial_number) {
        for (std::size_t i = 0; i < rec.size() && message_.empty(); ++i)
            if (!std::isfinite(rec[i]))
                report(unit,
                       "bin " + std::to_string(bin) + ", field " + std::to_string(i + 1) + " (" +
                           distribution_field(static_cast<int>(i) + 1, initial_number) + ")",
                       rec[i]);
    }

    // Gas records: `first_box` is the box of the first 18 values.
    void gas(int unit, int first_box, std::span<const double> rec) {
        for (std::size_t i = 0; i < rec.size() && message_.empty(); ++i)
            if (!std::isfinite(rec[i])) {
                const int box = first_box + static_cast<int>(i) / ncomp;
                const std::string what = i + 1 == rec.size()
                                             ? "time"
                                             : "gas of component " + std::to_string(i % ncomp + 1) +
                                                   " in box " + std::to_string(box);
                report(unit, "field " + std::to_string(i + 1) + " (" + what + ")", rec[i]);
            }
    }

    // Empty when every value was finite.
    const std::string& message() const { return message_; }

private:
    void report(int unit, const std::string& where, double v) {
        char t[40];
        std::snprintf(t, sizeof t, "%.17g", time_);
        message_ = "output file \"" + out_.path_of(unit).string() + "\" received a value that " +
                   "is not a number or not finite at model time " + t + " s: " + where + " is " +
                   (std::isnan(v) ? "NaN"
                    : v > 0       ? "+Infinity"
                                  : "-Infinity") +
                   "; the block was written and the run stops (the model's arithmetic broke "
                   "down; check the settings)";
    }
    const output_units& out_;
    double time_;
    std::string message_;
};

}  // namespace

bool outputufp(const mod_phys& s, output_units& out) {
    int n1 = 0, n2 = 0;
    if (!main_units(s.signm, s.mu, n1, n2))
        return out.fail("cannot form output unit numbers from signm = " + std::to_string(s.signm) +
                        " and mu = " + std::to_string(s.mu));

    nonfinite_finder check(out, s.timeufp);
    std::array<double, 25> rec{};
    for (int j = 1; j <= nbin; ++j) {
        fill_distribution(s, 1, j, s.timeufp, rec.data());
        // The boundary written is that of slot j-1, one slot below bin j.
        rec[24] = m_to_nm * s.dbf(1, j - 1);
        if (!out.write_record(n1, rec, dist_per_line)) return false;
        check.distribution(n1, j, rec, false);
    }

    std::array<double, ncomp + 1> gas{};
    for (int k = 1; k <= ncomp; ++k) gas[k - 1] = s.pgas(1, k);
    gas[ncomp] = s.timeufp;
    if (!out.write_record(n2, gas, gas_per_line)) return false;
    check.gas(n2, 1, gas);
    if (!out.end_block(s.timeufp) || !out.notify(output_stage::main, s)) return false;
    return check.message().empty() || out.fail(check.message());
}

bool outputufp2(const mod_phys& s, output_units& out) {
    nonfinite_finder check(out, s.tcond);
    std::array<double, 25> rec{};
    for (int j = 1; j <= nbin; ++j) {
        fill_distribution(s, 3, j, s.tcond, rec.data());
        const std::span<const double> rec3(rec.data(), 24);
        if (!out.write_record(94, rec3, dist_per_line)) return false;
        check.distribution(94, j, rec3, false);
        fill_distribution(s, 4, j, s.tcond, rec.data());
        rec[24] = (per_m3_to_per_cm3 * s.initufp(4, j)) / s.bw(4, j);
        if (!out.write_record(98, rec, dist_per_line)) return false;
        check.distribution(98, j, rec, true);
    }

    std::array<double, 3 * ncomp + 1> gas{};
    for (int b = 2; b <= 4; ++b)
        for (int k = 1; k <= ncomp; ++k) gas[(b - 2) * ncomp + (k - 1)] = s.pgas(b, k);
    gas[3 * ncomp] = s.tcond;
    if (!out.write_record(99, gas, gas_per_line)) return false;
    check.gas(99, 2, gas);
    if (!out.end_block(s.tcond) || !out.notify(output_stage::second, s)) return false;
    return check.message().empty() || out.fail(check.message());
}

}  // namespace ufp
