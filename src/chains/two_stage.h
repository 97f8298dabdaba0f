// The established chain's update of an amount under a relative rate.
#pragma once

#include "state/bin_relations.h"

namespace ufp {

// Predictor-corrector step of x with the relative rate r over dt, then the
// clip.  Returns the first increment and whether the clip reset x.
struct stage_result {
    double k1;
    bool clipped;
};
inline stage_result two_stage(double& x, double r, double dt) {
    const double k1 = (x * r) * dt;
    const double s = x + k1;
    const double k2 = (r * s) * dt;
    x = (k2 + k1) / 2 + x;
    return {k1, clip_negative(x)};
}

}  // namespace ufp
