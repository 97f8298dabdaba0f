// The boxes side by side.  Every array of the state keeps the box index
// fastest, so the values of one component and bin in boxes 1..4 lie next to
// each other and one vector operation does the same arithmetic for all of
// them.  Each lane is an ordinary IEEE double operation (no fused or
// reordered arithmetic), so the results are bit for bit those of a loop over
// the boxes.
#pragma once

#include <cstring>

// The helpers are always inlined, so the vector calling convention (which
// differs with and without AVX) never crosses a call in the files that use
// them; GCC's note about it is silenced for those files.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ufp {

using boxes4 = double __attribute__((vector_size(32)));  // boxes 1..4
using boxes2 = double __attribute__((vector_size(16)));  // boxes 1..2

// The four box values that start at `p` (the entry of box 1).
[[gnu::always_inline]] inline boxes4 load_boxes4(const double* p) {
    boxes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Write boxes 1..3 only; box 4's entry stays as it is.
[[gnu::always_inline]] inline void store_boxes3(double* p, const boxes4& v) {
    p[0] = v[0];
    p[1] = v[1];
    p[2] = v[2];
}

[[gnu::always_inline]] inline boxes2 load_boxes2(const double* p) {
    boxes2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store_boxes2(double* p, const boxes2& v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace ufp
