// Edges of the moving bins and the number size distribution on them.
//
// With moving bins each bin holds particles of one current diameter, so the
// bins' own edges say nothing about the distribution once particles grow
// or shrink.  The edges of one box at one time are worked out from the
// current diameters alone:
//   - only occupied bins count (number > 0, a finite diameter > 0); the
//     others are masked (NaN edges and NaN dN/dlog10D);
//   - the occupied bins are taken in the order of their current diameters;
//     the edge between two neighbours is their geometric midpoint
//     sqrt(d_k d_k+1);
//   - the outer edges lie by the same ratio beyond the outermost diameters:
//     d_first / (m_first / d_first) below and d_last * (d_last / m_last)
//     above, m being the one inner edge of that bin;
//   - a lone occupied bin gets the fixed grid's width, d 10^(-bw/2) .. d 10^(bw/2);
//   - dN/dlog10D = N / log10(upper / lower); a bin whose edges are not
//     ordered (neighbours of the same diameter) has no positive width: it
//     keeps its edges but its dN/dlog10D is NaN and it is counted in `flat`.
#pragma once

#include <cstddef>
#include <vector>

namespace ufp {

struct current_size_distribution {
    std::vector<double> lower, upper;  // [box][bin], the units of the diameters
    std::vector<double> dn_dlog10d;    // [box][bin], the units of the numbers
    std::size_t flat = 0;              // occupied bins without a positive width
};

// `number` and `diameter` are [box][bin] with `nbins` bins per box;
// `bin_width` is the fixed grid's width of each bin in decades.
current_size_distribution current_edges(const std::vector<double>& number,
                                        const std::vector<double>& diameter,
                                        const std::vector<double>& bin_width, std::size_t nbins);

}  // namespace ufp
