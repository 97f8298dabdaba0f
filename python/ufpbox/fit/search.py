"""The search of a fit: the coarse grid, the least-squares refinement from
its best point, the covariance of the result and the profiles of the
misfit along each parameter (methods of ``Fit``)."""

from __future__ import annotations

import math

import numpy as np

from .folder import _describe
from .problem import (FAILED_RESIDUAL, PROFILE_EVALUATIONS, PROFILE_TOLERANCE, FitFailed,
                      canonical, grid_points)



class _Search:
    """The stages of the search, for ``Fit``."""

    def _grid(self):
        axes, mesh = grid_points(self.p.free, self.grid)
        evs = self.evaluate(mesh, "grid")
        ok = [e for e in evs if e["status"] == "ok"]
        if not ok:
            messages = list(dict.fromkeys(e["message"] for e in evs))
            raise FitFailed(f"every one of the {len(evs)} runs of the grid failed: "
                            + messages[0] + (f" (and {len(messages) - 1} other reasons)"
                                             if len(messages) > 1 else ""))
        if len(ok) < len(evs):
            self.progress.say(f"grid: {len(evs) - len(ok)} of {len(evs)} runs failed (fit.json "
                              "lists them); the fit goes on without them")
        chi = np.array([e["chi_square"] for e in evs]).reshape([self.grid] * len(axes))
        k = int(np.argmin(chi))
        self.results["grid"] = {"axes": {f.name: a.tolist() for f, a in zip(self.p.free, axes)},
                                "chi_square": chi.tolist(),
                                "best": self.p.values(mesh[k]),
                                "best_chi_square": float(chi.flat[k])}
        self.x0 = mesh[k]
        self.progress.say(f"grid best chi-square {chi.flat[k]:.6g} at "
                          + _describe(self.p.values(mesh[k])))

    def _steps(self, x):
        """The forward-difference points around x (backward at the upper bound)."""
        pts, hs = [], []
        for i, f in enumerate(self.p.free):
            h = self.diff_step * f.span
            y = np.array(x, dtype=float)
            y[i] = canonical(x[i] + h) if x[i] + h <= f.hi else canonical(x[i] - h)
            pts.append(y)
            hs.append(y[i] - canonical(x[i]))
        return pts, hs

    def _batch(self, x):
        x = np.array([canonical(v) for v in x])
        pts, hs = self._steps(x)
        evs = self.evaluate([x] + pts, "least-squares", quiet=True)
        r0 = evs[0]["residuals"]
        jac = np.stack([(e["residuals"] - r0) / h for e, h in zip(evs[1:], hs)], axis=1)
        return r0, jac, evs[0]

    def _least_squares(self):
        """Least squares from the grid's best point; then, while a point
        along the valley does better, again from there (five times at most).
        A failed run's residuals are FAILED_RESIDUAL, which the search
        leaves."""
        from scipy.optimize import least_squares
        self.iteration = 0

        def fun(x):
            self.iteration += 1
            r, _, e = self._batch(x)
            head = (f"least squares: evaluation {self.iteration} (at most "
                    f"{self.max_evaluations} a search), ")
            if e["status"] == "ok":
                self.progress.say(head + f"chi-square {e['chi_square']:.6g} at "
                                  + _describe(self.p.values(x)))
            else:
                self.progress.say(head + "the run failed at " + _describe(self.p.values(x))
                                  + f" ({e['message']}); residuals {FAILED_RESIDUAL:g}")
            return r

        def jac(x):
            return self._batch(x)[1]

        x0, searches = self.x0, []
        for _ in range(5):
            res = least_squares(fun, x0, jac=jac, bounds=(self.p.lo, self.p.hi),
                                x_scale=self.p.hi - self.p.lo, method="trf",
                                max_nfev=self.max_evaluations)
            self.best = np.array([canonical(v) for v in res.x])
            r, self.J, e = self._batch(self.best)
            if e["status"] != "ok":
                where = self.p.point(self.best).describe()
                raise FitFailed(f"the run of the best point, {where}, failed: {e['message']}")
            chi = e["chi_square"]
            searches.append({"start": self.p.values(x0), "end": self.p.values(self.best),
                             "chi_square": chi, "status": int(res.status),
                             "message": res.message, "function_evaluations": int(res.nfev),
                             "jacobian_evaluations": int(res.njev or 0)})
            self.progress.say(f"least squares: chi-square {chi:.6g} at "
                              + _describe(self.p.values(self.best)) + f" ({res.message})")
            self._uncertainty()
            x0 = self._down_the_valley(chi)
            if x0 is None:
                break
        self.results["least_squares"] = searches
        self.results["best"] = self.p.values(self.best)
        self.results["chi_square"] = chi
        self.results["degrees_of_freedom"] = self.p.cells - len(self.p.free)
        dof = self.results["degrees_of_freedom"]
        self.results["reduced_chi_square"] = chi / dof if dof > 0 else float("nan")


    def _down_the_valley(self, chi):
        """A point better than the best along the misfit's flattest
        direction, or None.  When parameters are correlated the misfit is a
        long narrow valley whose floor is rough on small scales, where a
        local search can stop short; the points at 1, 2, 4 and 8 times the
        uncertainty along the valley (the covariance's main axis), on both
        sides, show it."""
        w, v = np.linalg.eigh(np.array(self.results["covariance"]["matrix"]))
        d, s = v[:, -1], math.sqrt(max(w[-1], 0.0))
        if not s > 0:
            return None
        xs = [np.clip(self.best + k * s * d, self.p.lo, self.p.hi)
              for k in (-8, -4, -2, -1, 1, 2, 4, 8)]
        evs = self.evaluate(xs, "valley")
        k = int(np.argmin([e["chi_square"] for e in evs]))
        if evs[k]["chi_square"] < chi - 1e-9 * max(chi, 1.0):
            self.progress.say(f"valley: chi-square {evs[k]['chi_square']:.6g} at "
                              + _describe(self.p.values(xs[k])) + "; searching again")
            return np.array([canonical(x) for x in xs[k]])
        return None

    def _central(self, x, h):
        """The Jacobian of the residuals at x by central differences of
        steps h (one-sided where a bound is nearer), its runs in parallel."""
        pts, span = [], []
        for i, f in enumerate(self.p.free):
            up, down = np.array(x, dtype=float), np.array(x, dtype=float)
            up[i] = canonical(min(x[i] + h[i], f.hi))
            down[i] = canonical(max(x[i] - h[i], f.lo))
            pts += [up, down]
            span.append(up[i] - down[i])
        evs = self.evaluate(pts, "covariance")
        self.central_failed += sum(1 for e in evs if e["status"] != "ok")
        return np.stack([(evs[2 * i]["residuals"] - evs[2 * i + 1]["residuals"]) / d
                         for i, d in enumerate(span)], axis=1)

    def _uncertainty(self):
        # The forward differences of the search, at a small step, also see
        # the small-scale roughness of the misfit (the moving bins crossing
        # instrument edges, the sub-step pattern of the explicit scheme), which
        # makes J too steep.  The covariance takes central differences over
        # steps of the size of the uncertainty itself: from the search's J,
        # then from each new estimate until the step and the uncertainty agree
        # within a factor 1.5 (three passes at most).
        span = self.p.hi - self.p.lo
        J = self.J
        steps = []
        self.central_failed = 0
        for _ in range(3):
            err = np.sqrt(np.clip(np.diag(np.linalg.pinv(J.T @ J)), 0, None))
            h = np.clip(np.where(np.isfinite(err), err, span / 4),
                        self.diff_step * span / 10, span / 4)
            J = self._central(self.best, h)
            steps.append(h.tolist())
            new = np.sqrt(np.clip(np.diag(np.linalg.pinv(J.T @ J)), 0, None))
            if np.all((new >= h / 1.5) & (new <= 1.5 * h)) or np.all(h >= span / 4):
                break
        jtj = J.T @ J
        sv = np.linalg.svd(J, compute_uv=False)
        cond = float(sv[0] / sv[-1]) if sv[-1] > 0 else float("inf")
        cov = np.linalg.pinv(jtj)
        err = np.sqrt(np.clip(np.diag(cov), 0, None))
        with np.errstate(invalid="ignore", divide="ignore"):
            corr = cov / np.outer(err, err)
        names = self.p.names
        self.results.update(
            covariance={"order": names, "matrix": cov.tolist()},
            correlation=corr.tolist(),
            uncertainty={n: float(e) for n, e in zip(names, err)},
            jacobian={"differences": "central", "steps": steps, "condition": cond,
                      "failed_runs": self.central_failed},
            identifiable=bool(cond < 1e8),
            at_bound={n: bool(np.isclose(b, f.lo) or np.isclose(b, f.hi))
                      for n, b, f in zip(names, self.best, self.p.free)})
        self.progress.say("uncertainty (1 sigma): " + ", ".join(
            f"{n} {e:.3g}" for n, e in zip(names, err)))
        if self.central_failed:
            self.progress.say(f"warning: {self.central_failed} runs of the central differences "
                              "failed: the covariance holds their penalty residuals and is "
                              "not to be trusted")

    def _profiles(self):
        prof = {}
        chi_grid = np.array(self.results["grid"]["chi_square"])
        for i, f in enumerate(self.p.free):
            axes = tuple(a for a in range(chi_grid.ndim) if a != i)
            grid_min = chi_grid.min(axis=axes) if axes else chi_grid
            # Across the bounds, and at the best value and 1, 2, 3 sigma from it.
            e = self.results["uncertainty"][f.name]
            near = [self.best[i] + k * e for k in range(-3, 4)] if np.isfinite(e) else []
            vals = np.unique([canonical(v) for v in np.linspace(f.lo, f.hi, self.profile_n)]
                             + [canonical(v) for v in near if f.lo <= v <= f.hi])
            xs = []
            for v in vals:
                x = self.best.copy()
                x[i] = v
                xs.append(x)
            prof[f.name] = {"values": [canonical(v) for v in vals], "xs": xs,
                            "grid_values": self.results["grid"]["axes"][f.name],
                            "grid_minimum_chi_square": grid_min.tolist()}
        if len(self.p.free) == 1:
            # Nothing else to optimise: the profile is the misfit itself.
            every = [x for p in prof.values() for x in p.pop("xs")]
            evs = iter(self.evaluate(every, "profile"))
            for name, p in prof.items():
                # A failed run's chi-square is inf (null in fit.json).
                p["chi_square"] = [next(evs)["chi_square"] for _ in p["values"]]
        else:
            points = sum(len(p["values"]) for p in prof.values())
            before = len(self.evaluations)
            with self.progress._reporter("profile", points, "points") as shown:
                done = 0
                for i, (name, p) in enumerate(prof.items()):
                    xs = p.pop("xs")
                    n = len(xs)
                    chis, found, runs = [None] * n, [None] * n, [0] * n
                    # From the best value outward, each point started from the
                    # optimum of its nearest neighbour done (few iterations).
                    for k in sorted(range(n), key=lambda k: abs(xs[k][i] - self.best[i])):
                        near = min((m for m in range(n) if found[m] is not None),
                                   key=lambda m: abs(xs[m][i] - xs[k][i]), default=None)
                        start = self.best if near is None else found[near]
                        before_point = len(self.evaluations)
                        chis[k], found[k] = self._profile_point(i, xs[k], start)
                        runs[k] = len(self.evaluations) - before_point
                        done += 1
                        shown.update(done)
                    p["chi_square"] = chis
                    p["others"] = [self.p.values(z) for z in found]
                    p["runs"] = runs
                shown.close(last_line=True)
            runs = len(self.evaluations) - before
            self.results["profile_runs_per_point"] = runs / points if points else 0.0
            self.progress.say(f"profiles: {points} points, each re-optimised over the other "
                              f"free parameters: {runs} runs, {runs / points:.3g} a point")
        for name, p in prof.items():
            chi = np.array(p["chi_square"])
            chi = chi[np.isfinite(chi)]
            p["flat"] = bool(chi.size < 2 or chi.max() - chi.min() < 1.0)
        self.results["profiles"] = prof
        flat = [n for n, p in prof.items() if p["flat"]]
        if flat:
            self.progress.say("not identifiable (profile flat within chi-square 1): "
                              + ", ".join(flat))

    def _profile_point(self, i, x, start):
        """The profile likelihood at ``x``: the least chi-square over the free
        parameters other than ``i``, which stays at ``x[i]`` (scipy's bounded
        least squares, forward differences of the others, from their values
        in ``start``, to a relative tolerance of PROFILE_TOLERANCE).
        Returns (chi-square, the point it was found at)."""
        from scipy.optimize import least_squares
        others = [k for k in range(len(self.p.free)) if k != i]
        fixed = canonical(x[i])

        def full(y):
            z = np.array(start, dtype=float)
            z[others] = y
            z[i] = fixed
            return np.array([canonical(v) for v in z])

        def batch(y):
            z = full(y)
            pts, hs = self._steps(z)
            pts, hs = [pts[k] for k in others], [hs[k] for k in others]
            evs = self.evaluate([z] + pts, "profile", quiet=True)
            r0 = evs[0]["residuals"]
            return r0, np.stack([(e["residuals"] - r0) / h for e, h in zip(evs[1:], hs)], axis=1)

        lo, hi = self.p.lo[others], self.p.hi[others]
        y0 = np.clip(np.asarray(start, dtype=float)[others], lo, hi)
        res = least_squares(lambda y: batch(y)[0], y0, jac=lambda y: batch(y)[1],
                            bounds=(lo, hi), x_scale=hi - lo, method="trf",
                            max_nfev=PROFILE_EVALUATIONS, xtol=PROFILE_TOLERANCE,
                            ftol=PROFILE_TOLERANCE)
        z = full(res.x)
        return self.evaluate([z], "profile", quiet=True)[0]["chi_square"], z
