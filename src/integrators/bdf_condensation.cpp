// The BDF condensation integrator (integrator = 2).
//
// The same system as the linearised backward Euler integrator
// (implicit_condensation.cpp), with the diameter terms and Raoult's mole
// fractions no longer held over a step: the unknowns of a box are the masses
// of its volatile components in each bin and their gas (17 x 15 + 17 with a
// core); the non-volatile core stays as it is.  The rate function is the
// rate routine's hcond·ptot (condensation_box.h), with masses read as at
// least 0 in the diameters and mole fractions, and Raoult's term linear in
// a component's own mass, so that a slightly negative iterate is pulled
// back.  CVODE (Hindmarsh et al. 2005) steps it by the fixed-leading-
// coefficient BDF formulas, here of orders 1 to 3 (see max_order), with
// Newton iterations, its own step and order control and its reuse of the
// Jacobian over several steps.
//
// Mass and positivity.  The gas rows of the system are minus the sums of the
// bins' rows, and so are the Jacobian's: a converged step keeps each
// component's gas plus particles.  After every step a projection (CVODE's
// projection interface) sets each particle amount the step left negative
// within its absolute tolerance to 0 and each gas to what its total leaves
// besides the bins, so that the box keeps its mass to rounding; a step that
// left an amount negative beyond its tolerance is refused and retried
// shorter.  (CVODE's own inequality constraints lift such amounts without
// taking the mass from anywhere, and overwrite the projection's correction.)
// When CVODE still fails (error test, convergence or projection failures in
// a row), the call starts CVODE afresh from the last accepted state at order
// 1 with a tenth of the step, a few times in a row at most, before it
// reports the failure with the time, the box, and the bin and component
// whose error estimate was largest.  So it does too when the call takes
// more steps than any real call needs, or steps that no longer move the
// clock: no setting makes a call step on for ever.
//
// From call to call.  A call that finds its box exactly as the last call
// handed it back (the same clock, settings, amounts and terms, bit for bit:
// nothing else in the model touched it) goes on with CVODE's steps, order
// and history (bdf_memory, owned by the run) instead of starting afresh at
// order 1; any other call starts again.  CVODE's state is then the one it
// interpolated onto the last call's end, within rounding of the amounts
// handed back.
//
// Bare cores (see implicit_condensation.cpp) are decided between the steps:
// a bare bin exchanges nothing and relaxes its volatiles into the gas at the
// rate 1/itau, both terms of the same ODE system.  When a bin becomes bare or
// is released, or a bin of box 3 leaves the grid, the right-hand side
// changes; CVODE then starts again (order 1) from the state reached, with
// the step it had.  No root finding: a switch found one step late costs
// nothing in accuracy (the mole-fraction floor at icore keeps the rates
// finite and continuous across the threshold).
//
// Jacobian and linear solver.  The Newton matrix M = a·I + c·J (CVODE forms
// I − γ·J) couples the components of a bin through its mole fractions and
// the bins through the gas only, so it is block-arrow shaped.  With B(j) the
// Jacobian of bin j's fluxes in its own masses (Raoult, diameter terms
// held), E(j) = diag(a·alpha) their slope in the gas, and the gas rows minus
// the sums of the bins' rows (the box keeps each component's mass):
//
//     M(j, j) = a·I + c·B(j) =: L(j),   M(j, gas) = c·E(j),
//     M(gas, j) = −c·B(j),              M(gas, gas) = a·I − c·Σj E(j).
//
// Adding the bins' rows to the gas rows gives a·(x_gas + Σj x_j) = b_gas +
// Σj b_j, and with W(j) = −L(j)⁻¹·c·E(j) the gas solves
//
//     (I + Σj W(j))·x_gas = (b_gas + Σj b_j)/a − Σj L(j)⁻¹·b_j,
//
// and each bin x_j = L(j)⁻¹·b_j + W(j)·x_gas.  One factorisation is 15 LUs
// of 17 x 17 and one 17 x 17 Schur complement; a solve is O(bins · 17²).
// The matrix is CVODE's own SUNMatrix with these blocks as content (zero,
// copy and scale-add-identity are all CVODE asks of it), and the linear
// solver a direct SUNLinearSolver that factors and solves it.
#include "integrators/bdf_condensation.h"

#include <cvode/cvode.h>
#include <cvode/cvode_ls.h>
#include <cvode/cvode_proj.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_linearsolver.h>
#include <sundials/sundials_matrix.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "integrators/condensation.h"
#include "integrators/condensation_box.h"
#include "integrators/serial_vector_ops.h"
#include "state/constants/physical.h"

namespace ufp {

using namespace condensation_box;

namespace {

// Steps of one call (one box over one outer step) before the call gives
// up.  The step loop counts them itself: in its one-step mode CVODE's own
// limit counts the steps of one CVode call, always one.
constexpr long max_steps_per_call = 200000;
// Steps in a row that leave the clock where it was (a step below the
// clock's resolution) before the call gives up: CVODE only warns of them.
// Within the settings' ranges no step is that short (none in 3,400 runs at
// itol 1e-6 to 1e-10, main and second stage); a clock far from 0
// makes whole stretches of the evaporation timeless (at 1e20 s the first
// second of a run, 3,500 steps at itol 1e-8), and a relaxation that never
// lets the step grow past the resolution would step on for ever.
constexpr int max_still_steps = 1000;
// Shortest step (bdf_condensation.h).
constexpr double min_step = bdf_min_step;
// Highest BDF order.  Orders 1 and 2 are A-stable, order 3 nearly so.
// With the history kept from call to call (bdf_memory) order 3 saves a
// third of the steps on (2, 9.5) and (2, 18) against order 2 and runs
// every pair and tolerance from 1e-4 to 1e-6; order 5 saves hardly more.
constexpr int max_order = 3;
// CVODE's local tolerances as a share of itol.  With the history kept from
// call to call, BDF's global error in the bin masses over a run is about
// its local tolerance or below (measured on (2, 18) against the converged
// explicit scheme: 7.1e-5, 4.1e-6, 9.7e-7 at itol = 1e-4, 1e-5, 1e-6), so
// that itol means about the global error it means for the step doubling
// (1.4e-4, 1.8e-5, 1.5e-6).  (When CVODE started afresh at every call, the
// global error was 60 to 90 times the local tolerance, and the share 0.03.)
constexpr double local_share = 1.0;
// Newton's convergence test.  CVODE ends the Newton iteration of a step
// when the iteration's remaining error, estimated from its last
// correction, is below a coefficient (0.1 in the library) times the local
// error tolerance, both in the weighted root-mean-square norm over all n
// unknowns of the box.  That norm averages: an error held in a single
// unknown counts 1/sqrt(n) of its own size, and here the errors sit in a
// few unknowns, the volatiles of the smallest bins, whose time scales fall
// to 1e-11 s when a bin is down to a few femtograms of them.  With the
// library's coefficient an iterate whose Newton error in one such amount
// was several times that amount's tolerance passed after one iteration;
// the unconverged value entered CVODE's history, the next prediction
// extrapolated it (to a negative amount), and the steps fell into a
// two-step oscillation of the amount that the error test held at 2e-11 s
// for hundreds of thousands of steps.  Divided by sqrt(n), the coefficient
// holds an error that sits in one unknown to the tenth of the tolerance the
// library asks of an error spread evenly over all.  (Converged corrections
// also cost fewer steps overall: the error estimates no longer carry the
// Newton error.)
double newton_coefficient(int n) { return 0.1 / std::sqrt(static_cast<double>(n)); }
// A share of an amount's absolute tolerance below which it is 0.
constexpr double tiny = 1e-30;
// Projections refused in one step attempt before CVODE gives up on it.
constexpr int max_projection_failures = 20;
// Fresh starts in a row (see the step loop) before a failure is reported.
constexpr int max_fresh_starts = 8;

// A small dense LU with partial pivoting.
struct lu {
    int n = 0;
    double a[ncomp][ncomp];
    int piv[ncomp];

    // Factors the n×n matrix now in a; false when it is singular.
    bool factor() {
        for (int c = 0; c < n; ++c) {
            int p = c;
            for (int r = c + 1; r < n; ++r)
                if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
            piv[c] = p;
            if (!(a[p][c] != 0.0) || !std::isfinite(a[p][c])) return false;
            if (p != c)
                for (int k = 0; k < n; ++k) std::swap(a[p][k], a[c][k]);
            for (int r = c + 1; r < n; ++r) {
                if (a[r][c] == 0.0) continue;
                const double f = a[r][c] / a[c][c];
                a[r][c] = f;
                for (int k = c + 1; k < n; ++k) a[r][k] = a[r][k] - f * a[c][k];
            }
        }
        return true;
    }
    // Solves in place: the row exchanges of the factorisation in their
    // order (the multipliers are stored in the final row order), then the
    // two triangles.
    void solve(double* x) const {
        for (int c = 0; c < n; ++c) std::swap(x[c], x[piv[c]]);
        for (int c = 0; c < n; ++c)
            for (int r = c + 1; r < n; ++r) x[r] = x[r] - a[r][c] * x[c];
        for (int c = n - 1; c >= 0; --c) {
            for (int k = c + 1; k < n; ++k) x[c] = x[c] - a[c][k] * x[k];
            x[c] = x[c] / a[c][c];
        }
    }
};

// The block-arrow matrix a·I + c·J (see the top of the file): J's blocks,
// and the two scalars, so that scaling and adding the identity cost nothing.
// A bin's block is diagonal plus rank one (Raoult's mole fractions share
// one denominator): B(j) = D·(I − pk·vᵀ) with D = diag(d) the flux's slope
// in the component's own mass at fixed mole-fraction denominator, pk the
// masses and v = ∂n/∂p / n.  x = pk∘v are the bins' mole fractions, summing
// to 1 - rest (rest = 1 where the denominator is held at its floor, v = 0).
struct block_matrix {
    int nv = 0;  // volatile components: the size of a block
    double d[nbin][ncomp], pk[nbin][ncomp], v[nbin][ncomp], x[nbin][ncomp];
    double rest[nbin];
    double e[nbin][ncomp];  // the fluxes' slope in the gas (a diagonal)
    double a = 0.0, c = 1.0;
};

block_matrix& blocks(SUNMatrix A) { return *static_cast<block_matrix*>(A->content); }

SUNMatrix_ID mat_id(SUNMatrix) { return SUNMATRIX_CUSTOM; }
void mat_destroy(SUNMatrix A);
SUNMatrix mat_clone(SUNMatrix A);
int mat_zero(SUNMatrix A) {
    block_matrix& m = blocks(A);
    std::memset(m.d, 0, sizeof m.d);
    std::memset(m.pk, 0, sizeof m.pk);
    std::memset(m.v, 0, sizeof m.v);
    std::memset(m.x, 0, sizeof m.x);
    std::memset(m.e, 0, sizeof m.e);
    for (double& r : m.rest) r = 1.0;
    m.a = 0.0;
    m.c = 1.0;
    return 0;
}
int mat_copy(SUNMatrix from, SUNMatrix to) {
    std::memcpy(&blocks(to), &blocks(from), sizeof(block_matrix));
    return 0;
}
// A = c·A + I
int mat_scale_add_identity(double c, SUNMatrix A) {
    block_matrix& m = blocks(A);
    m.c = c * m.c;
    m.a = c * m.a + 1.0;
    return 0;
}

SUNMatrix new_block_matrix(SUNContext ctx, int nv) {
    SUNMatrix A = SUNMatNewEmpty(ctx);
    if (A == nullptr) return nullptr;
    A->ops->getid = mat_id;
    A->ops->clone = mat_clone;
    A->ops->destroy = mat_destroy;
    A->ops->zero = mat_zero;
    A->ops->copy = mat_copy;
    A->ops->scaleaddi = mat_scale_add_identity;
    auto* m = new (std::nothrow) block_matrix;
    if (m == nullptr) {
        SUNMatFreeEmpty(A);
        return nullptr;
    }
    m->nv = nv;
    A->content = m;
    mat_zero(A);
    return A;
}
SUNMatrix mat_clone(SUNMatrix A) { return new_block_matrix(A->sunctx, blocks(A).nv); }
void mat_destroy(SUNMatrix A) {
    delete static_cast<block_matrix*>(A->content);
    A->content = nullptr;
    SUNMatFreeEmpty(A);
}

// The factors of a block matrix.  A bin's block L = Δ + z'·vᵀ (Δ diagonal)
// is inverted by the Sherman-Morrison formula,
//     L⁻¹·y = y/Δ − z·(vᵀ·(y/Δ))/den,   z = z'/Δ,   den = 1 + vᵀ·z,
// and W(j) = −L⁻¹·c·E(j) is diagonal plus rank one, w + z·qᵀ; only the gas's
// Schur complement is a full 17 × 17 LU.
struct block_factors {
    double inv_delta[nbin][ncomp], z[nbin][ncomp], w[nbin][ncomp], q[nbin][ncomp];
    double inv_den[nbin];
    lu S;
    double a = 1.0;
};

block_factors& factors(SUNLinearSolver ls) { return *static_cast<block_factors*>(ls->content); }

SUNLinearSolver_Type ls_type(SUNLinearSolver) { return SUNLINEARSOLVER_DIRECT; }

int ls_setup(SUNLinearSolver ls, SUNMatrix A) {
    block_factors& f = factors(ls);
    const block_matrix& m = blocks(A);
    const int nv = m.nv;
    f.a = m.a;
    f.S.n = nv;
    for (int i = 0; i < nv; ++i)
        for (int l = 0; l < nv; ++l) f.S.a[i][l] = i == l ? 1.0 : 0.0;
    for (int j = 0; j < nbin; ++j) {
        // den = 1 + vᵀ·z = rest + a·Σ x/Δ, written so that it does not
        // cancel where every Δ is large
        double sum = 0.0;
        for (int i = 0; i < nv; ++i) {
            const double delta = m.a + m.c * m.d[j][i];
            if (!(delta != 0.0) || !std::isfinite(delta)) return 1;  // recoverable
            f.inv_delta[j][i] = 1.0 / delta;
            f.z[j][i] = -(m.c * m.d[j][i] * m.pk[j][i]) * f.inv_delta[j][i];
            sum = m.x[j][i] * f.inv_delta[j][i] + sum;
        }
        const double den = m.rest[j] + m.a * sum;
        if (!(den != 0.0) || !std::isfinite(den)) return 1;
        f.inv_den[j] = 1.0 / den;
        for (int i = 0; i < nv; ++i) {
            f.w[j][i] = -m.c * m.e[j][i] * f.inv_delta[j][i];
            f.q[j][i] = -f.w[j][i] * m.v[j][i] * f.inv_den[j];
            f.S.a[i][i] = f.S.a[i][i] + f.w[j][i];
        }
        for (int i = 0; i < nv; ++i) {
            if (f.z[j][i] == 0.0) continue;
            for (int l = 0; l < nv; ++l) f.S.a[i][l] = f.z[j][i] * f.q[j][l] + f.S.a[i][l];
        }
    }
    if (!f.S.factor()) return 1;
    return 0;
}

int ls_solve(SUNLinearSolver ls, SUNMatrix A, N_Vector xv, N_Vector bv, double) {
    const block_factors& f = factors(ls);
    const block_matrix& m = blocks(A);
    const int nv = m.nv;
    const double* b = N_VGetArrayPointer(bv);
    double* x = N_VGetArrayPointer(xv);
    double r[ncomp];
    for (int i = 0; i < nv; ++i) r[i] = b[nbin * nv + i];
    for (int j = 0; j < nbin; ++j)
        for (int i = 0; i < nv; ++i) r[i] = r[i] + b[j * nv + i];
    for (int i = 0; i < nv; ++i) r[i] = r[i] / f.a;
    for (int j = 0; j < nbin; ++j) {
        double* xj = x + j * nv;
        double vy = 0.0;
        for (int i = 0; i < nv; ++i) {
            xj[i] = b[j * nv + i] * f.inv_delta[j][i];
            vy = m.v[j][i] * xj[i] + vy;
        }
        const double s = vy * f.inv_den[j];
        for (int i = 0; i < nv; ++i) {
            xj[i] = xj[i] - f.z[j][i] * s;
            r[i] = r[i] - xj[i];
        }
    }
    f.S.solve(r);
    for (int j = 0; j < nbin; ++j) {
        double* xj = x + j * nv;
        double qr = 0.0;
        for (int l = 0; l < nv; ++l) qr = f.q[j][l] * r[l] + qr;
        for (int i = 0; i < nv; ++i) xj[i] = xj[i] + (f.w[j][i] * r[i] + f.z[j][i] * qr);
    }
    for (int i = 0; i < nv; ++i) x[nbin * nv + i] = r[i];
    for (int i = 0; i < (nbin + 1) * nv; ++i)
        if (!std::isfinite(x[i])) return 1;  // recoverable: a shorter step
    return 0;
}

int ls_free(SUNLinearSolver ls) {
    delete static_cast<block_factors*>(ls->content);
    ls->content = nullptr;
    SUNLinSolFreeEmpty(ls);
    return 0;
}

SUNLinearSolver new_block_solver(SUNContext ctx) {
    SUNLinearSolver ls = SUNLinSolNewEmpty(ctx);
    if (ls == nullptr) return nullptr;
    auto* f = new (std::nothrow) block_factors;
    if (f == nullptr) {
        SUNLinSolFreeEmpty(ls);
        return nullptr;
    }
    ls->content = f;
    ls->ops->gettype = ls_type;
    ls->ops->setup = ls_setup;
    ls->ops->solve = ls_solve;
    ls->ops->free = ls_free;
    return ls;
}

// Everything CVODE's callbacks need, for one box and one call.
struct bdf_system {
    mod_phys* s = nullptr;
    box_setup* b = nullptr;
    bool* bare = nullptr;
    int nv = 0;         // volatile components
    double core[nbin];  // masses of the non-volatile component (constant)
    amounts work;
    std::string error;  // CVODE's last message

    int k0() const { return b->k0; }
    double total[ncomp];           // gas plus particles of each component: kept
    const double* atol = nullptr;  // absolute tolerance of each unknown
    int size() const { return (nbin + 1) * nv; }

    void unpack(const double* y, amounts& a) const {
        for (int j = 0; j < nbin; ++j) {
            for (int k = 0; k < k0(); ++k) a.p[k][j] = core[j];
            for (int i = 0; i < nv; ++i) a.p[k0() + i][j] = y[j * nv + i];
        }
        for (int k = 0; k < k0(); ++k) a.g[k] = 0.0;
        for (int i = 0; i < nv; ++i) a.g[k0() + i] = y[nbin * nv + i];
    }
    void pack(const amounts& a, double* y) const {
        for (int j = 0; j < nbin; ++j)
            for (int i = 0; i < nv; ++i) y[j * nv + i] = a.p[k0() + i][j];
        for (int i = 0; i < nv; ++i) y[nbin * nv + i] = a.g[k0() + i];
    }
};

// The rate function: dp/dt of every volatile mass and of its gas.
int rhs(double, N_Vector yv, N_Vector ydot, void* data) {
    bdf_system& sys = *static_cast<bdf_system*>(data);
    const box_setup& b = *sys.b;
    const mod_phys& s = *sys.s;
    sys.unpack(N_VGetArrayPointer(yv), sys.work);
    step_terms t;
    terms_at(s, b, sys.work, sys.bare, s.icore, t);
    amounts d;
    flux_of(b, t, sys.work, d);
    for (int j = 0; j < nbin; ++j) {
        if (!sys.bare[j]) continue;
        for (int k = b.k0; k < ncomp; ++k) {
            const double r = sys.work.p[k][j] / s.itau;
            d.p[k][j] = -r;
            d.g[k] = d.g[k] + r;
        }
    }
    double* out = N_VGetArrayPointer(ydot);
    sys.pack(d, out);
    for (int i = 0; i < sys.size(); ++i)
        if (!std::isfinite(out[i])) return 1;  // recoverable: a shorter step
    return 0;
}

// The projection CVODE applies after every step, onto the amounts a box
// can hold: a particle amount the step left slightly negative (within its
// absolute tolerance, or positive far below it) becomes 0, and each
// component's gas is set to what its total leaves besides the bins, so that
// the box keeps its mass to rounding.
// A step that left an amount negative beyond its tolerance (or the gas
// beyond the gas's) is refused; CVODE retries it shorter.
int project(double, N_Vector yv, N_Vector corr, double, N_Vector, void* data) {
    const bdf_system& sys = *static_cast<bdf_system*>(data);
    double* y = N_VGetArrayPointer(yv);
    double* c = N_VGetArrayPointer(corr);
    const double* at = sys.atol;
    const int nv = sys.nv;
    for (int i = 0; i < nbin * nv; ++i) {
        c[i] = 0.0;
        // (amounts far below their tolerance, such as a bare core's last
        // volatiles decaying towards subnormal numbers, become 0 as well:
        // arithmetic on subnormals is many times slower)
        if (y[i] >= tiny * at[i]) continue;
        if (!(-y[i] <= at[i])) return 1;
        c[i] = -y[i];
        y[i] = 0.0;
    }
    for (int i = 0; i < nv; ++i) {
        double in_bins = 0.0;
        for (int j = 0; j < nbin; ++j) in_bins = y[j * nv + i] + in_bins;
        const double g = sys.total[i] - in_bins;
        if (!(-g <= at[nbin * nv + i])) return 1;
        c[nbin * nv + i] = g - y[nbin * nv + i];
        y[nbin * nv + i] = g;
    }
    return 0;
}

// The Jacobian's blocks at the amounts y (diameter terms held).
int jacobian(double, N_Vector yv, N_Vector, SUNMatrix A, void* data, N_Vector, N_Vector, N_Vector) {
    bdf_system& sys = *static_cast<bdf_system*>(data);
    const mod_phys& s = *sys.s;
    const box_setup& b = *sys.b;
    block_matrix& m = blocks(A);
    amounts& y = sys.work;
    sys.unpack(N_VGetArrayPointer(yv), y);
    step_terms t;
    terms_at(s, b, y, sys.bare, s.icore, t);
    const int k0 = b.k0, nv = sys.nv;
    for (int j = 0; j < nbin; ++j) {
        m.rest[j] = 1.0;
        for (int i = 0; i < nv; ++i)
            m.d[j][i] = m.pk[j][i] = m.v[j][i] = m.x[j][i] = m.e[j][i] = 0.0;
        if (sys.bare[j]) {
            for (int i = 0; i < nv; ++i) m.d[j][i] = -1.0 / s.itau;
            continue;
        }
        const double n_raw = volatile_moles(b, y, j);
        const double floor = s.icore * b.core_moles[j];
        const double n = std::max(n_raw, floor);
        // d n / d p(l) / n: 0 where the floor holds n, or where the mass is
        // read as 0
        const bool floored = !(n_raw >= floor) || !(n > 0.0);
        m.rest[j] = floored ? 1.0 : 0.0;
        for (int i = 0; i < nv; ++i) {
            const int k = k0 + i;
            m.e[j][i] = t.a[k][j] * b.alpha[k];
            m.d[j][i] = -(t.a[k][j] * t.beta[k][j]);
            m.pk[j][i] = std::max(y.p[k][j], 0.0);
            m.v[j][i] = floored || !(y.p[k][j] > 0.0) ? 0.0 : ug_to_kg / b.air.M[k] / n;
            m.x[j][i] = m.pk[j][i] * m.v[j][i];
        }
    }
    m.a = 0.0;
    m.c = 1.0;
    return 0;
}

void keep_error(int, const char*, const char* function, char* msg, void* data) {
    static_cast<bdf_system*>(data)->error = std::string(function) + ": " + msg;
}

// CVODE's objects of one box, kept from call to call.
struct cvode_objects {
    int n = 0;  // the number of unknowns they were made for
    SUNContext ctx = nullptr;
    void* mem = nullptr;
    N_Vector y = nullptr, atol = nullptr;
    SUNMatrix A = nullptr;
    SUNLinearSolver ls = nullptr;
    void release() {
        if (mem != nullptr) CVodeFree(&mem);
        if (ls != nullptr) SUNLinSolFree(ls);
        if (A != nullptr) SUNMatDestroy(A);
        for (N_Vector v : {y, atol})
            if (v != nullptr) N_VDestroy(v);
        if (ctx != nullptr) SUNContext_Free(&ctx);
        n = 0;
        y = atol = nullptr;
        A = nullptr;
        ls = nullptr;
    }
    ~cvode_objects() { release(); }
    cvode_objects() = default;
    cvode_objects(const cvode_objects&) = delete;
    cvode_objects& operator=(const cvode_objects&) = delete;
};

std::string flag_name(int flag) {
    char* n = CVodeGetReturnFlagName(flag);
    std::string t = n != nullptr ? n : std::to_string(flag);
    std::free(n);
    return t;
}

// Where CVODE's local error estimate is largest against its tolerance.
void worst_site(const bdf_system& sys, const cvode_objects& o, int& comp, int& bin) {
    comp = sys.k0() + 1;
    bin = -1;
    N_Vector w = N_VClone(o.y), e = N_VClone(o.y);
    if (w != nullptr && e != nullptr && CVodeGetErrWeights(o.mem, w) == CV_SUCCESS &&
        CVodeGetEstLocalErrors(o.mem, e) == CV_SUCCESS) {
        double worst = -1.0;
        for (int i = 0; i < sys.size(); ++i) {
            const double r = std::fabs(N_VGetArrayPointer(e)[i] * N_VGetArrayPointer(w)[i]);
            if (!(r <= worst)) {
                worst = r;
                bin = i < nbin * sys.nv ? i / sys.nv + 1 : -1;
                comp = sys.k0() + i % sys.nv + 1;
            }
        }
    }
    if (w != nullptr) N_VDestroy(w);
    if (e != nullptr) N_VDestroy(e);
}

// Amounts the steps left negative within their absolute tolerance become 0
// against the gas of their component (a negative gas, against the
// component's largest bin), so that the box keeps its mass.  Returns what is wrong, and where, when an amount is
// negative beyond its tolerance or not a number; else nothing.
std::string settle(const bdf_system& sys, amounts& a) {
    const box_setup& b = *sys.b;
    const double* at = sys.atol;
    // the gas as the projection leaves it, to the last bit
    for (int i = 0; i < sys.nv; ++i) {
        double in_bins = 0.0;
        for (int j = 0; j < nbin; ++j) in_bins = a.p[b.k0 + i][j] + in_bins;
        a.g[b.k0 + i] = sys.total[i] - in_bins;
    }
    auto beyond = [](int comp, int bin, double x, double tol) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      ": the BDF steps made the amount %.3g µg m-3, negative beyond its "
                      "tolerance %.3g",
                      x, tol);
        return where(comp, bin) + buf;
    };
    for (int i = 0; i < sys.nv; ++i) {
        const int k = b.k0 + i;
        for (int j = 0; j < nbin; ++j) {
            const double x = a.p[k][j], tol = at[j * sys.nv + i];
            if (x >= 0.0) continue;
            if (!(-x <= tol)) return beyond(k + 1, j + 1, x, tol);
            a.g[k] = a.g[k] + x;
            a.p[k][j] = 0.0;
        }
        if (a.g[k] >= 0.0) continue;
        int big = 0;
        for (int j = 1; j < nbin; ++j)
            if (a.p[k][j] > a.p[k][big]) big = j;
        const double g_tol = at[nbin * sys.nv + i];
        if (!(-a.g[k] <= g_tol) || !(a.p[k][big] >= -a.g[k]))
            return beyond(k + 1, -1, a.g[k], g_tol);
        a.p[k][big] = a.p[k][big] + a.g[k];
        a.g[k] = 0.0;
    }
    int comp = 0, bin = 0;
    if (!all_finite_nonnegative(a, comp, bin))
        return where(comp, bin) + ": the BDF steps made the amount not a number";
    return {};
}

}  // namespace

// What a box's BDF steps keep between the calls (see bdf_memory): CVODE's
// objects with their history, the system they step, and the box as the last
// call handed it back.
struct bdf_session {
    cvode_objects o;
    bdf_system sys;
    box_setup b;
    amounts out;         // the amounts the last call handed back
    double t_out = 0.0;  // at its end
    double itol = 0.0, icore = 0.0, itau = 0.0;
    std::int32_t kelvin = 0;  // the settings the steps were made with
    long steps_seen = 0;      // CVODE's steps at the last call's end
    bool resumable = false;   // the last call ended with CVODE's state handed back
};

namespace {

bool same_bits(const void* x, const void* y, std::size_t n) { return std::memcmp(x, y, n) == 0; }

// Whether the call takes the box over exactly as the last one handed it
// back: the same clock, settings, amounts and physical terms, bit for bit.
// Then nothing but this integrator touched the box in between (the other
// processes off), and CVODE goes on with its history instead of starting
// again at order 1.
bool continues(const bdf_session& ss, const mod_phys& s, const box_setup& b, const amounts& y,
               double clock) {
    const box_setup& o = ss.b;
    return ss.resumable && same_bits(&clock, &ss.t_out, sizeof clock) &&
           same_bits(&s.itol, &ss.itol, sizeof s.itol) &&
           same_bits(&s.icore, &ss.icore, sizeof s.icore) &&
           same_bits(&s.itau, &ss.itau, sizeof s.itau) && s.kelvin == ss.kelvin &&
           same_bits(&y, &ss.out, sizeof y) && b.box == o.box && b.k0 == o.k0 &&
           same_bits(&b.air.lambda, &o.air.lambda, sizeof b.air.lambda) &&
           same_bits(&b.air.rt, &o.air.rt, sizeof b.air.rt) &&
           same_bits(b.air.M, o.air.M, sizeof b.air.M) &&
           same_bits(b.air.diff, o.air.diff, sizeof b.air.diff) &&
           same_bits(b.air.sig4, o.air.sig4, sizeof b.air.sig4) &&
           same_bits(b.alpha, o.alpha, sizeof b.alpha) && same_bits(b.vap, o.vap, sizeof b.vap) &&
           same_bits(b.u, o.u, sizeof b.u) && same_bits(b.rho, o.rho, sizeof b.rho) &&
           same_bits(b.core_moles, o.core_moles, sizeof b.core_moles) &&
           same_bits(b.core_mass, o.core_mass, sizeof b.core_mass);
}

// CVODE's objects for n unknowns, made once per box (again only when the
// number of volatile components changes).  False when out of memory.
bool make_objects(cvode_objects& o, int nv) {
    const int n = (nbin + 1) * nv;
    if (o.mem != nullptr && o.n == n) return true;
    o.release();
    o.n = n;
    if (SUNContext_Create(nullptr, &o.ctx) != 0) return false;
    o.y = N_VNew_Serial(static_cast<sunindextype>(n), o.ctx);
    if (o.y == nullptr) return false;
    use_model_vector_ops(o.y);  // before CVODE clones it
    return (o.atol = N_VClone(o.y)) != nullptr && (o.A = new_block_matrix(o.ctx, nv)) != nullptr &&
           (o.ls = new_block_solver(o.ctx)) != nullptr &&
           (o.mem = CVodeCreate(CV_BDF, o.ctx)) != nullptr;
}

}  // namespace

bdf_memory::bdf_memory() = default;
bdf_memory::~bdf_memory() = default;

void bdf_restart(bdf_memory& m) {
    for (auto& b : m.box) b.reset();
}

namespace {

// One call of the BDF integrator on one box: the box's session, CVODE's
// objects and the clock of the steps, from the set-up to the hand-back.
struct bdf_call {
    mod_phys& s;
    const int box;
    const double t_end;
    const char* const clock_name;
    implicit_memo_t& memo;
    bdf_session& ss;
    bdf_system& sys;
    cvode_objects& o;
    int edge[nbin];
    double now;
    double h_next;
    long base;             // CVODE's steps counted in an earlier call, or before a restart
    long counted = 0;      // CVODE's steps of this call
    int fresh_starts = 0;  // in a row without an accepted step
    bool changed = false;  // the right-hand side changed at the last step
    long attempts = 0;     // CVode calls: each takes one step or fails
    int still = 0;         // steps in a row that left the clock where it was
    amounts a;             // the amounts of the last step

    bdf_call(mod_phys& s_, int box_, double clock, double t_end_, const char* clock_name_,
             bdf_session& ss_)
        : s(s_),
          box(box_),
          t_end(t_end_),
          clock_name(clock_name_),
          memo(s_.implicit_memo),
          ss(ss_),
          sys(ss_.sys),
          o(ss_.o),
          now(clock),
          h_next(memo.next_dt[box_]),
          base(ss_.steps_seen) {
        sys.s = &s;
        sys.b = &ss.b;
        sys.bare = memo.bare[box] + 1;
        std::fill(edge, edge + nbin, -1);
    }

    run_status fail(double t, const std::string& what) const {
        return run_status{run_status::failed, failure(clock_name, t, box, what)};
    }

    // (Re)starts at `now` from the amounts in o.y, with the step proposed
    // (or, without one, a first step of CVODE's choice).  CVODE refuses to
    // choose a first step for an interval of a few rounding units of the
    // clock (CV_TOO_CLOSE; a second stage whose clock stops an ulp short of
    // an outer-step time hands it one): such an interval is one step.
    bool restart(bool reinit) {
        if (reinit && CVodeReInit(o.mem, now, o.y) != CV_SUCCESS) return false;
        if (CVodeSetStopTime(o.mem, t_end) != CV_SUCCESS) return false;
        const double left = t_end - now;
        const bool few_ulps = left <= 64 * DBL_EPSILON * std::fabs(t_end);
        const double h0 = h_next > 0.0 ? std::min(h_next, left) : few_ulps ? left : 0.0;
        return !(h0 > 0.0) || CVodeSetInitStep(o.mem, h0) == CV_SUCCESS;
    }

    long count_steps() {
        long ns = 0;
        CVodeGetNumSteps(o.mem, &ns);
        counted += ns - base;
        base = 0;  // (CVodeReInit starts CVODE's count again)
        return ns;
    }

    // A call that cannot reach its end: what it ran into, where CVODE's
    // error estimate (which sets the step) is largest, and that step.
    run_status stuck(const std::string& what) {
        int comp = 0, bin = 0;
        worst_site(sys, o, comp, bin);
        double h_last = 0.0;
        CVodeGetLastStep(o.mem, &h_last);
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      " (the call ends at %s = %.17g s; the last step was %.3g s, and CVODE's "
                      "error estimate is largest for this amount)",
                      clock_name, t_end, h_last);
        return fail(now, where(comp, bin) + ": " + what + buf);
    }

    // CVODE holds the amounts handed back (to within its interpolation onto
    // the last call's end): its steps go on to the new end.  (The box's terms
    // are those of the last call, bit for bit; its entry amounts, for the
    // budget, and its tolerances' scales are this call's, the tolerances
    // CVODE holds those of the first.)
    run_status go_on(const box_setup& b) {
        ss.b = b;
        if (CVodeSetStopTime(o.mem, t_end) != CV_SUCCESS)
            return fail(now, "the BDF solver could not go on: " + sys.error);
        return {};
    }

    // Starts CVODE afresh on the box's amounts y at order 1.
    run_status start(const box_setup& b, amounts& y) {
        ss.b = b;
        sys.nv = ncomp - b.k0;
        update_bare(s, ss.b, y, sys.bare, memo);
        if (box == 3) leave_grid(s, ss.b, y, edge);
        // What the steps keep: the cores, and each component's gas plus
        // particles (held by the projection after every step).
        for (int j = 0; j < nbin; ++j) sys.core[j] = ss.b.k0 > 0 ? y.p[0][j] : 0.0;
        for (int i = 0; i < sys.nv; ++i) {
            double in_bins = 0.0;
            for (int j = 0; j < nbin; ++j) in_bins = y.p[ss.b.k0 + i][j] + in_bins;
            sys.total[i] = y.g[ss.b.k0 + i] + in_bins;
        }
        const bool fresh = o.mem == nullptr || o.n != sys.size();
        if (!make_objects(o, sys.nv))
            return fail(now, "the BDF solver could not be set up (out of memory)");
        sys.pack(y, N_VGetArrayPointer(o.y));
        const double tol = set_tolerances();
        const bool set_up = fresh ? configure(tol)
                                  : CVodeReInit(o.mem, now, o.y) == CV_SUCCESS &&
                                        CVodeSVtolerances(o.mem, tol, o.atol) == CV_SUCCESS;
        if (!set_up || !restart(false))
            return fail(now, "the BDF solver could not be set up: " + sys.error);
        base = 0;
        ss.itol = s.itol;
        ss.icore = s.icore;
        ss.itau = s.itau;
        ss.kelvin = s.kelvin;
        return {};
    }

    // Tolerances as in the step doubling, scaled by local_share: relative,
    // and absolute the bin's core (or its mass without one) plus a share of
    // the component's total.  Returns the relative one.
    double set_tolerances() {
        const double tol = local_share * s.itol;
        double* at = N_VGetArrayPointer(o.atol);
        for (int j = 0; j < nbin; ++j)
            for (int i = 0; i < sys.nv; ++i)
                at[j * sys.nv + i] = tol * (ss.b.bin_atol[j] + ss.b.atol[ss.b.k0 + i]);
        for (int i = 0; i < sys.nv; ++i) at[nbin * sys.nv + i] = tol * ss.b.atol[ss.b.k0 + i];
        sys.atol = at;
        return tol;
    }

    // CVODE's settings for new objects: the system, its Jacobian and
    // projection, the tolerances, the order, the shortest step.
    bool configure(double tol) {
        const double newton = newton_coefficient(sys.size());
        return CVodeInit(o.mem, rhs, now, o.y) == CV_SUCCESS &&
               CVodeSetErrHandlerFn(o.mem, keep_error, &sys) == CV_SUCCESS &&
               CVodeSetUserData(o.mem, &sys) == CV_SUCCESS &&
               CVodeSVtolerances(o.mem, tol, o.atol) == CV_SUCCESS &&
               CVodeSetNonlinConvCoef(o.mem, newton) == CV_SUCCESS &&
               CVodeSetMaxOrd(o.mem, max_order) == CV_SUCCESS &&
               CVodeSetMinStep(o.mem, min_step) == CV_SUCCESS &&
               CVodeSetLinearSolver(o.mem, o.ls, o.A) == CVLS_SUCCESS &&
               CVodeSetJacFn(o.mem, jacobian) == CVLS_SUCCESS &&
               CVodeSetProjFn(o.mem, project) == CV_SUCCESS &&
               CVodeSetMaxNumProjFails(o.mem, max_projection_failures) == CV_SUCCESS &&
               CVodeSetProjErrEst(o.mem, SUNFALSE) == CV_SUCCESS;
    }

    // One CVode step and what follows it; a status when the call must end
    // there.
    std::optional<run_status> one_step() {
        if (stop_requested(s)) return run_status{run_status::interrupted, {}};
        if (++attempts > max_steps_per_call)
            return stuck("the BDF solver took more than " + std::to_string(max_steps_per_call) +
                         " steps in one call");
        const double before = now;
        const int flag = CVode(o.mem, t_end, o.y, &now, CV_ONE_STEP);
        // A step that cannot be made with the history of the last ones (the
        // smallest bins' time scales fall far below the step's): start again
        // from the last accepted state, at order 1 with a tenth of the step.
        const bool retry = flag == CV_REPTD_PROJFUNC_ERR || flag == CV_CONV_FAILURE ||
                           flag == CV_ERR_FAILURE;
        if (retry && fresh_starts < max_fresh_starts) return start_again();
        if (flag >= 0) fresh_starts = 0;
        if (flag < 0) {
            int comp = 0, bin = 0;
            worst_site(sys, o, comp, bin);
            return fail(now, where(comp, bin) + ": the BDF solver failed (" + flag_name(flag) +
                                 "): " + sys.error);
        }
        still = now > before ? 0 : still + 1;
        if (still >= max_still_steps) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "the BDF steps do not move the clock: %d steps in a row below its "
                          "resolution at this time, %.3g s",
                          still, std::nextafter(now, HUGE_VAL) - now);
            return stuck(buf);
        }
        CVodeGetCurrentStep(o.mem, &h_next);
        return between_steps();
    }

    // After a failed step: from the last accepted state, at order 1 with a
    // tenth of the last step.
    std::optional<run_status> start_again() {
        ++fresh_starts;
        ++memo.rejected;
        double h_last = 0.0;
        CVodeGetLastStep(o.mem, &h_last);
        h_next = std::max(h_last, 10 * min_step) / 10;
        sys.unpack(N_VGetArrayPointer(o.y), a);
        if (const std::string e = settle(sys, a); !e.empty()) return fail(now, e);
        sys.pack(a, N_VGetArrayPointer(o.y));
        count_steps();
        if (!restart(true)) return fail(now, "the BDF solver could not start again: " + sys.error);
        return std::nullopt;
    }

    // Between the steps: bare cores, and bins of box 3 leaving the grid; a
    // change of the right-hand side starts CVODE again from the state reached.
    std::optional<run_status> between_steps() {
        sys.unpack(N_VGetArrayPointer(o.y), a);
        bool was[nbin];
        std::copy(sys.bare, sys.bare + nbin, was);
        update_bare(s, ss.b, a, sys.bare, memo);
        changed = !std::equal(was, was + nbin, sys.bare);
        if (box == 3 && leave_grid(s, ss.b, a, edge)) {
            changed = true;
            for (int j = 0; j < nbin; ++j) sys.core[j] = ss.b.k0 > 0 ? a.p[0][j] : 0.0;
        }
        if (!changed && now < t_end) return std::nullopt;
        if (const std::string e = settle(sys, a); !e.empty()) return fail(now, e);
        sys.pack(a, N_VGetArrayPointer(o.y));
        if (now < t_end) {
            count_steps();
            if (!restart(true))
                return fail(now, "the BDF solver could not start again: " + sys.error);
        }
        return std::nullopt;
    }

    // The box handed back at t_end with the amounts of the last step; the
    // next call goes on from here if it finds the box as handed back and the
    // last step changed nothing in the right-hand side.
    void hand_back(amounts& y, double& clock, std::int64_t& steps) {
        ss.steps_seen = count_steps();
        steps += counted;
        y = a;  // the amounts of the last step, settled
        clock = t_end;
        memo.next_dt[box] = h_next;
        for (int j = 1; j <= nbin; ++j) s.dtode(j) = h_next;
        store_box(s, ss.b, y, edge);
        ss.out = y;
        ss.t_out = t_end;
        ss.resumable = !changed;
    }
};

}  // namespace

run_status bdf_condensation(mod_phys& s, int box, double& clock, double t_end,
                            const char* clock_name, std::int64_t& steps) {
    if (!(clock < t_end)) return {};
    box_setup b;
    amounts y;
    if (run_status st = begin_call(s, box, clock, clock_name, b, y); st.kind != run_status::running)
        return st;
    // the box's session of the run, or one for this call alone
    std::unique_ptr<bdf_session> own;
    std::unique_ptr<bdf_session>& slot = s.bdf_history != nullptr ? s.bdf_history->box[box] : own;
    if (slot == nullptr) {
        slot.reset(new (std::nothrow) bdf_session);
        if (slot == nullptr)
            return {run_status::failed,
                    failure(clock_name, clock, box,
                            "the BDF solver could not be set up (out of memory)")};
    }
    const bool resume = continues(*slot, s, b, y, clock);
    slot->resumable = false;  // until this call has ended well
    bdf_call call(s, box, clock, t_end, clock_name, *slot);
    if (run_status st = resume ? call.go_on(b) : call.start(b, y); st.kind != run_status::running)
        return st;
    while (call.now < t_end)
        if (std::optional<run_status> st = call.one_step()) return *st;
    call.hand_back(y, clock, steps);
    return {};
}

}  // namespace ufp
