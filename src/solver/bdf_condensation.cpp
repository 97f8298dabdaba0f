// The BDF condensation integrator (integrator = 2): the same system as the
// linearised backward Euler integrator (implicit_condensation.cpp), handed
// to the variable-order BDF method of the CVODE library.
//
// The unknowns of a box are the masses of the volatile components in each
// bin and their gas; the non-volatile core stays as it is.  The rate
// function is the rate routine's hcond·ptot (condensation_box.h), with two
// regularisations: masses are read as at least 0 (the Newton iterations may
// try slightly negative ones; CVODE's constraints keep every accepted step
// non-negative), and a bare core (see implicit_condensation.cpp) exchanges
// nothing and relaxes its volatiles into the gas at the rate 1/itau.  The
// bare cores and the bins of box 3 that leave the grid are decided between
// the steps; when they change, CVODE starts again from the state reached.
//
// Jacobian and linear solver.  The Newton matrix M = I − γ·J couples the
// components of a bin through its mole fractions and the bins through the
// gas only, so M is block-arrow shaped: a block L(j) = I − γ·B(j) per bin
// (B(j) the Raoult Jacobian of the bin's fluxes, with the diameter terms held
// at their values), the bins' coupling to the gas −γ·diag(e(j)), e = a·alpha,
// and the gas rows, which are minus the sums of the bins' rows, so that M
// keeps the box's mass of each component.  It is solved by block
// elimination: with W(j) = L(j)⁻¹·(−γ·diag(e(j))) the gas unknowns solve the
// Schur complement S = I − Σj W(j), and each bin then follows from its own
// block: 15 LUs of 17×17 and one of 17×17 per factorisation, supplied to
// CVODE as its own (matrix-embedded) linear solver.
#include <cvode/cvode.h>
#include <cvode/cvode_ls.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_linearsolver.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "solver/condensation_box.h"
#include "solver/internal.h"

namespace ufp {

using namespace condensation_box;

namespace {

// Internal steps of one call before CVODE gives up.
constexpr long max_steps_per_call = 1000000;
// Newton iterations per step attempt and failed attempts per step: the mole
// fractions of a bin losing its last volatiles are far from linear.
constexpr int newton_iterations = 8, convergence_failures = 50;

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
                const double f = a[r][c] / a[c][c];
                a[r][c] = f;
                for (int k = c + 1; k < n; ++k) a[r][k] = a[r][k] - f * a[c][k];
            }
        }
        return true;
    }
    // Solves in place.
    void solve(double* x) const {
        for (int c = 0; c < n; ++c) {
            std::swap(x[c], x[piv[c]]);
            for (int r = c + 1; r < n; ++r) x[r] = x[r] - a[r][c] * x[c];
        }
        for (int c = n - 1; c >= 0; --c) {
            for (int k = c + 1; k < n; ++k) x[c] = x[c] - a[c][k] * x[k];
            x[c] = x[c] / a[c][c];
        }
    }
};

// Everything CVODE's callbacks need, for one box and one call.
struct bdf_system {
    mod_phys* s = nullptr;
    box_setup* b = nullptr;
    bool* bare = nullptr;
    int nv = 0;           // volatile components
    double core[nbin];    // masses of the non-volatile component (constant)
    void* cvode = nullptr;
    // The Jacobian at the last set-up: B[j][i][l] and e[j][i], volatile
    // components i, l.
    double B[nbin][ncomp][ncomp];
    double e[nbin][ncomp];
    double factored_gamma = 0.0, jacobian_t = 0.0;
    bool have_jacobian = false;
    lu L[nbin];
    double W[nbin][ncomp][ncomp];
    lu S;
    amounts work;
    std::string error;  // CVODE's last message

    int k0() const { return b->k0; }
    std::size_t size() const { return static_cast<std::size_t>((nbin + 1) * nv); }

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

// The rate function: dp/dt of every volatile mass and its gas.
int rhs(double, N_Vector yv, N_Vector ydot, void* data) {
    bdf_system& sys = *static_cast<bdf_system*>(data);
    const box_setup& b = *sys.b;
    sys.unpack(N_VGetArrayPointer(yv), sys.work);
    step_terms t;
    terms_at(*sys.s, b, sys.work, sys.bare, sys.s->icore, t);
    amounts d;
    flux_of(b, t, sys.work, d);
    for (int j = 0; j < nbin; ++j) {
        if (!sys.bare[j]) continue;
        for (int k = b.k0; k < ncomp; ++k) {
            const double r = sys.work.p[k][j] / sys.s->itau;
            d.p[k][j] = -r;
            d.g[k] = d.g[k] + r;
        }
    }
    sys.pack(d, N_VGetArrayPointer(ydot));
    for (std::size_t i = 0; i < sys.size(); ++i)
        if (!std::isfinite(N_VGetArrayPointer(ydot)[i])) return 1;  // recoverable: a shorter step
    return 0;
}

// Where the bare cores change, found by CVODE's root finding so that no
// step runs into the corner where a bin's last volatiles run out: for a bin
// with a core, its volatile moles less icore times the core's while it is
// not bare, its saturation less 1 while it is.
int events(double, N_Vector yv, double* gout, void* data) {
    bdf_system& sys = *static_cast<bdf_system*>(data);
    const box_setup& b = *sys.b;
    sys.unpack(N_VGetArrayPointer(yv), sys.work);
    for (int j = 0; j < nbin; ++j) {
        if (!(b.core_moles[j] > 0.0) || !(b.u[j] > 0.0))
            gout[j] = 1.0;
        else if (sys.bare[j])
            gout[j] = saturation_of(*sys.s, b, sys.work, j) - 1.0;
        else
            gout[j] = volatile_moles(b, sys.work, j) / (sys.s->icore * b.core_moles[j]) - 1.0;
    }
    return 0;
}

// The Raoult Jacobian of every bin at the amounts y (diameter terms held).
void jacobian(bdf_system& sys, const amounts& y) {
    const mod_phys& s = *sys.s;
    const box_setup& b = *sys.b;
    step_terms t;
    terms_at(s, b, y, sys.bare, s.icore, t);
    const int k0 = b.k0, nv = sys.nv;
    for (int j = 0; j < nbin; ++j) {
        for (int i = 0; i < nv; ++i) {
            sys.e[j][i] = 0.0;
            for (int l = 0; l < nv; ++l) sys.B[j][i][l] = 0.0;
        }
        if (sys.bare[j]) {
            for (int i = 0; i < nv; ++i) sys.B[j][i][i] = -1.0 / s.itau;
            continue;
        }
        const double n_raw = volatile_moles(b, y, j);
        const double n = std::max(n_raw, s.icore * b.core_moles[j]);
        const bool floored = !(n_raw >= s.icore * b.core_moles[j]);
        for (int i = 0; i < nv; ++i) {
            const int k = k0 + i;
            const double ab = t.a[k][j] * t.beta[k][j];
            sys.e[j][i] = t.a[k][j] * b.alpha[k];
            if (ab == 0.0) continue;
            const double pk = std::max(y.p[k][j], 0.0);
            for (int l = 0; l < nv; ++l) {
                const double dn = floored ? 0.0 : c9 / b.air.M[k0 + l];
                sys.B[j][i][l] = -ab * ((i == l ? 1.0 : 0.0) - pk * dn / n);
            }
        }
    }
    sys.have_jacobian = true;
}

// The block factors of M = I − γ·J.
bool factor(bdf_system& sys, double gamma) {
    const int nv = sys.nv;
    sys.S.n = nv;
    for (int i = 0; i < nv; ++i)
        for (int l = 0; l < nv; ++l) sys.S.a[i][l] = i == l ? 1.0 : 0.0;
    for (int j = 0; j < nbin; ++j) {
        lu& L = sys.L[j];
        L.n = nv;
        for (int i = 0; i < nv; ++i)
            for (int l = 0; l < nv; ++l)
                L.a[i][l] = (i == l ? 1.0 : 0.0) - gamma * sys.B[j][i][l];
        if (!L.factor()) return false;
        for (int c = 0; c < nv; ++c) {
            double col[ncomp] = {};
            col[c] = -gamma * sys.e[j][c];
            if (col[c] != 0.0) L.solve(col);
            for (int i = 0; i < nv; ++i) {
                sys.W[j][i][c] = col[i];
                sys.S.a[i][c] = sys.S.a[i][c] - col[i];
            }
        }
    }
    if (!sys.S.factor()) return false;
    sys.factored_gamma = gamma;
    return true;
}

// The linear solver CVODE calls: it forms its own Jacobian at the predicted
// state of every step attempt (CVODE does not call a set-up of a solver
// without a matrix), and solves with the factors of the current γ.
bdf_system& system_of(SUNLinearSolver ls) { return *static_cast<bdf_system*>(ls->content); }

SUNLinearSolver_Type ls_type(SUNLinearSolver) { return SUNLINEARSOLVER_MATRIX_EMBEDDED; }

int ls_setup(SUNLinearSolver, SUNMatrix) { return 0; }

int ls_solve(SUNLinearSolver ls, SUNMatrix, N_Vector xv, N_Vector bv, double) {
    bdf_system& sys = system_of(ls);
    double tcur = 0, gamma = 0, rl1 = 0;
    N_Vector ypred = nullptr, yn = nullptr, fn = nullptr, zn1 = nullptr;
    void* user = nullptr;
    if (CVodeGetNonlinearSystemData(sys.cvode, &tcur, &ypred, &yn, &fn, &gamma, &rl1, &zn1,
                                    &user) != CV_SUCCESS)
        return -1;
    if (!sys.have_jacobian || tcur != sys.jacobian_t) {
        amounts y;
        sys.unpack(N_VGetArrayPointer(ypred), y);
        jacobian(sys, y);
        sys.jacobian_t = tcur;
        if (!factor(sys, gamma)) return 1;
    } else if (gamma != sys.factored_gamma && !factor(sys, gamma)) {
        return 1;
    }
    const int nv = sys.nv;
    const double* bp = N_VGetArrayPointer(bv);
    double* x = N_VGetArrayPointer(xv);
    double r[ncomp];
    for (int i = 0; i < nv; ++i) r[i] = bp[nbin * nv + i];
    for (int j = 0; j < nbin; ++j) {
        double* z = x + j * nv;
        for (int i = 0; i < nv; ++i) z[i] = bp[j * nv + i];
        sys.L[j].solve(z);
        for (int i = 0; i < nv; ++i) r[i] = r[i] - (z[i] - bp[j * nv + i]);
    }
    sys.S.solve(r);
    for (int j = 0; j < nbin; ++j) {
        double* xp = x + j * nv;
        for (int i = 0; i < nv; ++i) {
            double w = 0.0;
            for (int l = 0; l < nv; ++l) w = sys.W[j][i][l] * r[l] + w;
            xp[i] = xp[i] - w;
        }
    }
    for (int i = 0; i < nv; ++i) x[nbin * nv + i] = r[i];
    return 0;
}

int ls_free(SUNLinearSolver ls) {
    ls->content = nullptr;
    SUNLinSolFreeEmpty(ls);
    return 0;
}

void keep_error(int, const char*, const char* function, char* msg, void* data) {
    static_cast<bdf_system*>(data)->error = std::string(function) + ": " + msg;
}

// CVODE's objects of one call, released however the call ends.
struct cvode_objects {
    SUNContext ctx = nullptr;
    void* mem = nullptr;
    N_Vector y = nullptr, atol = nullptr, constraints = nullptr;
    SUNLinearSolver ls = nullptr;
    ~cvode_objects() {
        if (mem != nullptr) CVodeFree(&mem);
        if (ls != nullptr) SUNLinSolFree(ls);
        for (N_Vector v : {y, atol, constraints})
            if (v != nullptr) N_VDestroy(v);
        if (ctx != nullptr) SUNContext_Free(&ctx);
    }
};

std::string flag_name(int flag) {
    char* n = CVodeGetReturnFlagName(flag);
    std::string t = n != nullptr ? n : std::to_string(flag);
    std::free(n);
    return t;
}

// Where CVODE's local error estimate is largest against its tolerance.
void worst_site(const bdf_system& sys, const cvode_objects& o, int& comp, int& bin) {
    comp = 0;
    bin = 0;
    N_Vector w = N_VClone(o.y), e = N_VClone(o.y);
    if (CVodeGetErrWeights(o.mem, w) == CV_SUCCESS && CVodeGetEstLocalErrors(o.mem, e) == CV_SUCCESS) {
        double worst = -1.0;
        for (std::size_t i = 0; i < sys.size(); ++i) {
            const double r = std::fabs(N_VGetArrayPointer(e)[i] * N_VGetArrayPointer(w)[i]);
            if (!(r <= worst)) {
                worst = r;
                const int idx = static_cast<int>(i);
                bin = idx < nbin * sys.nv ? idx / sys.nv + 1 : -1;
                comp = sys.k0() + idx % sys.nv + 1;
            }
        }
    }
    N_VDestroy(w);
    N_VDestroy(e);
}

// Amounts that the steps left negative within their absolute tolerance
// (CVODE's constraint test lets such rounding through) become 0 against the
// gas of their component (the gas, against the component's largest bin), so
// that the box's mass is kept.  False, with the place, when an amount is
// negative beyond its tolerance or not a number.
bool settle(const bdf_system& sys, const N_Vector atol, amounts& a, int& comp, int& bin) {
    const box_setup& b = *sys.b;
    const double* at = N_VGetArrayPointer(atol);
    for (int i = 0; i < sys.nv; ++i) {
        const int k = b.k0 + i;
        for (int j = 0; j < nbin; ++j) {
            const double x = a.p[k][j];
            if (x >= 0.0) continue;
            if (!(-x <= at[j * sys.nv + i])) {
                comp = k + 1;
                bin = j + 1;
                return false;
            }
            a.g[k] = a.g[k] + x;
            a.p[k][j] = 0.0;
        }
        if (a.g[k] >= 0.0) continue;
        int big = 0;
        for (int j = 1; j < nbin; ++j)
            if (a.p[k][j] > a.p[k][big]) big = j;
        if (!(-a.g[k] <= at[nbin * sys.nv + i]) || !(a.p[k][big] >= -a.g[k])) {
            comp = k + 1;
            bin = -1;
            return false;
        }
        a.p[k][big] = a.p[k][big] + a.g[k];
        a.g[k] = 0.0;
    }
    return all_finite_nonnegative(a, comp, bin);
}

}  // namespace

run_status bdf_condensation(mod_phys& s, int box, double& clock, double t_end,
                            const char* clock_name, std::int64_t& steps) {
    if (!(clock < t_end)) return {};
    box_setup b;
    amounts y;
    if (const run_status st = begin_call(s, box, clock, clock_name, b, y);
        st.kind != run_status::running)
        return st;
    implicit_memo_t& memo = s.implicit_memo;
    bdf_system sys;
    sys.s = &s;
    sys.b = &b;
    sys.bare = memo.bare[box] + 1;
    sys.nv = ncomp - b.k0;
    for (int j = 0; j < nbin; ++j) sys.core[j] = b.k0 > 0 ? y.p[0][j] : 0.0;
    int edge[nbin];
    std::fill(edge, edge + nbin, -1);
    update_bare(s, b, y, sys.bare, memo);

    auto fail = [&](double t, const std::string& what) {
        return run_status{run_status::failed, failure(clock_name, t, box, what)};
    };
    cvode_objects o;
    const auto n = static_cast<sunindextype>(sys.size());
    if (SUNContext_Create(nullptr, &o.ctx) != 0 || (o.y = N_VNew_Serial(n, o.ctx)) == nullptr ||
        (o.atol = N_VClone(o.y)) == nullptr || (o.constraints = N_VClone(o.y)) == nullptr ||
        (o.mem = CVodeCreate(CV_BDF, o.ctx)) == nullptr ||
        (o.ls = SUNLinSolNewEmpty(o.ctx)) == nullptr)
        return fail(clock, "the BDF solver could not be set up (out of memory)");
    sys.cvode = o.mem;
    sys.pack(y, N_VGetArrayPointer(o.y));
    // Tolerances as in the step doubling: itol relative, the bin's core and
    // a share of the component's total absolute.
    {
        double* at = N_VGetArrayPointer(o.atol);
        for (int j = 0; j < nbin; ++j)
            for (int i = 0; i < sys.nv; ++i)
                at[j * sys.nv + i] = s.itol * (b.bin_atol[j] + b.atol[b.k0 + i]);
        for (int i = 0; i < sys.nv; ++i) at[nbin * sys.nv + i] = s.itol * b.atol[b.k0 + i];
        N_VConst(1.0, o.constraints);  // every amount >= 0
    }
    o.ls->content = &sys;
    o.ls->ops->gettype = ls_type;
    o.ls->ops->setup = ls_setup;
    o.ls->ops->solve = ls_solve;
    o.ls->ops->free = ls_free;
    double now = clock;
    auto configure = [&]() {
        return CVodeSetErrHandlerFn(o.mem, keep_error, &sys) == CV_SUCCESS &&
               CVodeSetUserData(o.mem, &sys) == CV_SUCCESS &&
               CVodeSVtolerances(o.mem, s.itol, o.atol) == CV_SUCCESS &&
               CVodeRootInit(o.mem, nbin, events) == CV_SUCCESS &&
               CVodeSetNoInactiveRootWarn(o.mem) == CV_SUCCESS &&
               CVodeSetMaxNumSteps(o.mem, max_steps_per_call) == CV_SUCCESS &&
               CVodeSetMinStep(o.mem, min_substep) == CV_SUCCESS &&
               CVodeSetMaxNonlinIters(o.mem, newton_iterations) == CV_SUCCESS &&
               CVodeSetMaxConvFails(o.mem, convergence_failures) == CV_SUCCESS &&
               CVodeSetStopTime(o.mem, t_end) == CV_SUCCESS &&
               CVodeSetLinearSolver(o.mem, o.ls, nullptr) == CVLS_SUCCESS &&
               (memo.next_dt[box] <= 0.0 ||
                CVodeSetInitStep(o.mem, std::min(memo.next_dt[box], t_end - now)) == CV_SUCCESS);
    };
    if (CVodeInit(o.mem, rhs, now, o.y) != CV_SUCCESS || !configure())
        return fail(clock, "the BDF solver could not be set up: " + sys.error);
    // Without a matrix CVODE does not scale the solutions of an outdated
    // factorisation; this solver refactors for every γ anyway.
    CVodeSetLinearSolutionScaling(o.mem, SUNFALSE);

    long counted = 0;
    double h_next = memo.next_dt[box];
    while (now < t_end) {
        if (stop_requested(s)) return {run_status::interrupted, {}};
        const int flag = CVode(o.mem, t_end, o.y, &now, CV_ONE_STEP);
        if (flag < 0) {
            int comp = 0, bin = 0;
            worst_site(sys, o, comp, bin);
            return fail(now, (bin == 0 ? std::string("component ") + std::to_string(comp)
                                       : where(comp, bin)) +
                                 ": the BDF solver failed (" + flag_name(flag) + "): " +
                                 sys.error);
        }
        CVodeGetCurrentStep(o.mem, &h_next);
        // Events between the steps: bare cores, and bins leaving the grid.
        amounts a;
        sys.unpack(N_VGetArrayPointer(o.y), a);
        bool was[nbin];
        std::copy(sys.bare, sys.bare + nbin, was);
        if (flag == CV_ROOT_RETURN) {
            int found[nbin] = {};
            CVodeGetRootInfo(o.mem, found);
            for (int j = 0; j < nbin; ++j) {
                if (!sys.bare[j] && found[j] < 0) {
                    sys.bare[j] = true;
                    ++memo.bare_events;
                } else if (sys.bare[j] && found[j] > 0) {
                    sys.bare[j] = false;
                    ++memo.releases;
                }
            }
        }
        update_bare(s, b, a, sys.bare, memo);
        bool changed = !std::equal(was, was + nbin, sys.bare);
        if (box == 3 && leave_grid(s, b, a, edge)) changed = true;
        if (changed || !(now < t_end)) {
            int comp = 0, bin = 0;
            if (!settle(sys, o.atol, a, comp, bin))
                return fail(now, where(comp, bin) + ": the BDF step made the amount negative "
                                                    "beyond its tolerance or not a number");
        }
        if (changed && now < t_end) {
            long ns = 0;
            CVodeGetNumSteps(o.mem, &ns);
            counted += ns;
            sys.pack(a, N_VGetArrayPointer(o.y));
            if (CVodeReInit(o.mem, now, o.y) != CV_SUCCESS)
                return fail(now, "the BDF solver could not start again: " + sys.error);
            CVodeSetInitStep(o.mem, std::min(h_next, t_end - now));
        } else if (!(now < t_end)) {
            sys.pack(a, N_VGetArrayPointer(o.y));
        }
    }
    long ns = 0;
    CVodeGetNumSteps(o.mem, &ns);
    steps += counted + ns;
    sys.unpack(N_VGetArrayPointer(o.y), y);
    clock = t_end;
    memo.next_dt[box] = h_next;
    for (int j = 1; j <= nbin; ++j) s.dtode(j) = h_next;
    store_box(s, b, y, edge);
    return {};
}

}  // namespace ufp
