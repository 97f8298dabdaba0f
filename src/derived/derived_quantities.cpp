#include "derived/derived_quantities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "output/current_edges.h"
#include "state/constants/reporting.h"

namespace ufp {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double nm2_to_um2 = 1e-6;
constexpr double nm3_to_um3 = 1e-9;

bool occupied(double number, double lower, double upper) {
    return number > 0 && std::isfinite(lower) && std::isfinite(upper);
}

}  // namespace

double share_below(double diameter, double lower, double upper, double cut) {
    if (!(upper > lower)) return diameter < cut ? 1.0 : 0.0;
    if (upper <= cut) return 1.0;
    if (lower >= cut) return 0.0;
    const double lo = std::log10(lower);
    return (std::log10(cut) - lo) / (std::log10(upper) - lo);
}

double number_below(const double* number, const double* diameter, const double* lower,
                    const double* upper, std::size_t nbins, double cut) {
    double below = 0;
    for (std::size_t j = 0; j < nbins; ++j)
        if (occupied(number[j], lower[j], upper[j]))
            below += number[j] * share_below(diameter[j], lower[j], upper[j], cut);
    return below;
}

size_quantities size_quantities_of(const double* number, const double* diameter,
                                   const double* lower, const double* upper, std::size_t nbins) {
    size_quantities q;
    double nd = 0, nlnd = 0, nd2 = 0, nd3 = 0;
    for (std::size_t j = 0; j < nbins; ++j) {
        if (!occupied(number[j], lower[j], upper[j])) continue;
        const double n = number[j], d = diameter[j];
        q.total_number += n;
        nd += n * d;
        nlnd += n * std::log(d);
        nd2 += n * (d * d);
        nd3 += n * (d * (d * d));
    }
    const double total = q.total_number;
    const double below10 = number_below(number, diameter, lower, upper, nbins, nucleation_cut_nm);
    const double below23 = number_below(number, diameter, lower, upper, nbins, regulation_cut_nm);
    const double below100 = number_below(number, diameter, lower, upper, nbins, ultrafine_cut_nm);
    q.below_10nm = below10;
    q.above_10nm = total - below10;
    q.above_23nm = total - below23;
    q.from_10_to_100nm = below100 - below10;
    q.above_100nm = total - below100;
    q.surface = pi * nd2 * nm2_to_um2;
    q.volume = pi / 6 * nd3 * nm3_to_um3;
    if (!(total > 0)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        q.mean_diameter = q.geometric_mean_diameter = q.geometric_width = nan;
        return q;
    }
    q.mean_diameter = nd / total;
    const double lndg = nlnd / total;
    double spread = 0;
    for (std::size_t j = 0; j < nbins; ++j) {
        if (!occupied(number[j], lower[j], upper[j])) continue;
        const double dev = std::log(diameter[j]) - lndg;
        spread += number[j] * (dev * dev);
    }
    q.geometric_mean_diameter = std::exp(lndg);
    q.geometric_width = std::exp(std::sqrt(spread / total));
    return q;
}

volatility_classes volatility_classes_of(const double* cstar, std::size_t ncomps) {
    volatility_classes v;
    for (int k = volatility_class_lowest; k <= volatility_class_highest; ++k)
        v.centres.push_back(static_cast<double>(k) * volatility_class_width);
    v.of.assign(ncomps, -1);
    for (std::size_t c = 0; c < ncomps; ++c) {
        if (!(cstar[c] > 0) || !std::isfinite(cstar[c])) continue;
        const double k = std::floor(std::log10(cstar[c]) / volatility_class_width + 0.5);
        const double at = std::clamp(k, static_cast<double>(volatility_class_lowest),
                                     static_cast<double>(volatility_class_highest));
        v.of[c] = static_cast<int>(at) - volatility_class_lowest;
    }
    return v;
}

mass_quantities mass_quantities_of(const double* number, const double* diameter,
                                   const double* lower, const double* upper, std::size_t nbins,
                                   const double* mass, const double* gas, std::size_t ncomps,
                                   const volatility_classes& classes) {
    mass_quantities q;
    q.particle_by_class.assign(classes.centres.size(), 0.0);
    q.gas_by_class.assign(classes.centres.size(), 0.0);
    for (std::size_t j = 0; j < nbins; ++j) {
        double bin_mass = 0;
        for (std::size_t c = 0; c < ncomps; ++c) {
            const double m = mass[j * ncomps + c];
            bin_mass += m;
            if (classes.of[c] < 0)
                q.nonvolatile_mass += m;
            else
                q.particle_by_class[classes.of[c]] += m;
        }
        q.particle_mass += bin_mass;
        if (occupied(number[j], lower[j], upper[j]))
            q.pm01 += bin_mass * share_below(diameter[j], lower[j], upper[j], ultrafine_cut_nm);
    }
    for (std::size_t c = 0; c < ncomps; ++c) {
        q.gas_mass += gas[c];
        if (classes.of[c] >= 0) q.gas_by_class[classes.of[c]] += gas[c];
    }
    return q;
}

std::vector<box_quantities> stage_quantities(const stage_snapshot& v, const grid_snapshot& g) {
    const std::vector<double> widths(g.bin_width.begin(), g.bin_width.end());
    const current_size_distribution e = current_edges(v.number, v.diameter, widths, nbin);
    const volatility_classes classes =
        volatility_classes_of(g.saturation_concentration.data(), ncomp);
    const std::vector<double> none(ncomp, 0.0);  // the gas of a box without a gas phase
    std::vector<box_quantities> out;
    for (std::size_t b = 0; b < v.boxes.size(); ++b) {
        const std::size_t at = b * nbin;
        std::size_t gas_at = 0;
        while (gas_at < v.gas_boxes.size() && v.gas_boxes[gas_at] != v.boxes[b]) ++gas_at;
        const double* gas = gas_at < v.gas_boxes.size() ? &v.gas[gas_at * ncomp] : none.data();
        box_quantities q;
        q.box = v.boxes[b];
        q.size =
            size_quantities_of(&v.number[at], &v.diameter[at], &e.lower[at], &e.upper[at], nbin);
        q.mass = mass_quantities_of(&v.number[at], &v.diameter[at], &e.lower[at], &e.upper[at],
                                    nbin, &v.mass[at * ncomp], gas, ncomp, classes);
        out.push_back(std::move(q));
    }
    return out;
}

}  // namespace ufp
