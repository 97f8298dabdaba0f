"""Fit of run parameters and settings to a measured size-distribution time
series.

The misfit of a run is chi-square = sum over the observation's cells of
((log10 M - log10 O) / s)^2, where M is the model on the instrument's bins
at the observation's times (``ufpbox.comparison``), O the observation and s
the uncertainty of log10 O: from the observation's sigma, s = sigma/(O ln 10),
or by default from a relative error of 10 % and Poisson counting of the
particles of the bin in ``counted_volume`` (1 cm3) of air, s = sqrt(0.1^2 +
1/(O dlog10Dp V)) / ln 10.  Cells with missing or zero observations do not
count; a model value below MODEL_FLOOR is taken as MODEL_FLOOR.

The search: a coarse grid over the free parameters' bounds (every point a
run, all in parallel on the executor), then a bounded least-squares
refinement (scipy ``least_squares``, trust region reflective) from the best
grid point, with the Jacobian by forward differences (each a run, run in
parallel with the point itself); the covariance of the result is the
inverse of J^T J of the weighted residuals (taking the observation's
uncertainty as absolute), J by central differences over steps of the size
of the uncertainty (see ``Fit._uncertainty``); a profile of the misfit along each parameter (the
others at the best values) and, from the grid, the misfit minimised over the
others; with ``mcmc`` posterior samples from emcee.  Every evaluation is
recorded in ``fit.json``, rewritten at least once a second while runs
finish and after every batch of them, and when the fit ends however it
ends, so that ``resume`` continues it: the search is deterministic, and the
recorded evaluations are taken instead of their runs.

A run that is refused or fails is an evaluation of status "failed": its
residuals are FAILED_RESIDUAL in every cell for least squares (a finite
penalty that steers the search away), its log-probability -inf for the
MCMC, and its chi-square null in the grid and the profiles.  The fit itself
ends "completed", "failed" (with the reason; a fit whose best point failed,
every evaluation failing included, is failed) or "interrupted" (SIGINT,
SIGTERM, SIGHUP), and ``fit.json`` says which; ``resume`` continues from any.
An output folder holds one fit at a time: ``FitFolder`` locks it as a run of
the program locks its own (an exclusive ``flock`` on the folder, released
by the kernel when the process ends; ``.ufpbox.lock`` names the process).
"""

from __future__ import annotations

import json
import math
import os
import time

import numpy as np

from . import executor as _ex
from .folder import (FitFolder, Progress, _inputs_value, _jsonable, _key, _mark_failed_in_place,
                     _recorded_float, _utc_now, files_record, point_value)
from .mcmc import _Mcmc
from .problem import (DECIDING_INPUTS, FAILED_RESIDUAL, WRITE_INTERVAL, FitError, FitFailed, _chi,
                      canonical, check_options, default_grid)
from .report import _Report
from .search import _Search


class Fit(_Search, _Mcmc, _Report):
    """One fit: ``run()`` goes through the stages and writes ``fit.json``
    (and, when done, the best run's folder and the figures) into
    ``output_dir`` (a path, or a FitFolder already locked).  ``stop``, a
    StopSignals, names the signal of an interruption."""

    def __init__(self, problem, ex, output_dir, *, grid=None, profile=9, diff_step=1e-2,
                 max_evaluations=60, mcmc=False, mcmc_steps=100, mcmc_walkers=None, seed=1,
                 resume=False, progress=None, command=None, stop=None):
        self.p = problem
        self.ex = ex
        n = len(problem.free)
        check_options(problem.free, grid=grid, profile=profile, diff_step=diff_step,
                      max_evaluations=max_evaluations, mcmc_steps=mcmc_steps,
                      mcmc_walkers=mcmc_walkers, seed=seed)
        self.grid = grid or default_grid(problem.free)
        self.profile_n = profile
        self.diff_step = diff_step
        self.max_evaluations = max_evaluations
        self.mcmc = mcmc
        self.mcmc_steps = mcmc_steps
        self.mcmc_walkers = mcmc_walkers or max(8, 4 * n)
        self.seed = seed
        self.progress = progress or Progress()
        self.command = command or []
        self.stop = stop
        self.evaluations = []      # in the order made (or taken from a resumed file)
        self.cache = {}            # _key(Point) -> evaluation
        self.results = {}
        self.resumes = []
        self.status = "running"
        self.reason = None
        self.started = _utc_now()
        self.written = -math.inf   # time.monotonic() of the last write of fit.json
        self.unrecorded = False    # the end of the fit could not be written
        self.folder = (output_dir if isinstance(output_dir, FitFolder)
                       else FitFolder(output_dir, resume=resume))
        self.dir = self.folder.path
        self.path = self.folder.fit_json
        if resume:
            self._resume(self.folder.record)

    # -- inputs that the search depends on; a resumed fit must have the same
    def inputs(self):
        from .. import model
        version, commit = model._version()
        return {"observation": os.path.abspath(self.p.obs.path),
                "observation_sha256": self.p.obs.sha256,
                "free": [{"name": f.name, "lo": f.lo, "hi": f.hi} for f in self.p.free],
                "settings": self.p.settings, "defaults": self.p.defaults, "box": self.p.box,
                "relative_error": self.p.relative_error,
                "counted_volume": self.p.counted_volume,
                "grid": self.grid, "profile": self.profile_n, "diff_step": self.diff_step,
                "max_evaluations": self.max_evaluations, "mcmc": self.mcmc,
                "mcmc_steps": self.mcmc_steps, "mcmc_walkers": self.mcmc_walkers,
                "seed": self.seed, "version": version, "commit": commit,
                **({"files": files_record(self.p.files, self.p.obs)} if self.p.files else {})}

    def _resume(self, old):
        """Takes the evaluations of the checked record ``old`` (load_record)
        of the same observation, settings and build; the search's options
        may differ, and the change is recorded."""
        where = f"--resume: {self.path}"
        recorded = old["inputs"]
        now = json.loads(json.dumps(_jsonable(self.inputs())))
        for key in DECIDING_INPUTS:
            was, new = _inputs_value(recorded, key), _inputs_value(now, key)
            if was == new:
                continue
            if key == "observation_sha256":
                raise FitError(f"{where} is a fit of another observation (SHA-256 {was}, now "
                               f"{new} of {self.p.obs.path}): its chi-squares are not this "
                               "observation's")
            raise FitError(f"{where} is a fit with another {key} ({was!r}, now {new!r}): its "
                           "evaluations are not this fit's")
        changed = {k: [recorded.get(k), v] for k, v in now.items()
                   if k not in DECIDING_INPUTS + ("observation", "defaults")
                   and recorded.get(k) != v}
        self.resumes = list(old.get("resumes") or [])
        cells = self.p.cells
        for k, e in enumerate(old["evaluations"]):
            run = e["run"]
            point = _ex.Point(run["signm"], run["mu"], [tuple(s) for s in run["settings"]],
                              self.p.files)
            res = np.array([_recorded_float(r) for r in e["residuals"]])
            if res.size != cells:
                raise FitError(f"{where}: evaluation {k + 1} has {res.size} residuals, the "
                               f"observation's cells are {cells}")
            try:
                values = {f.name: canonical(point_value(point, f.name)) for f in self.p.free}
            except (KeyError, TypeError, ValueError):
                raise FitError(f"{where}: evaluation {k + 1}'s run has no value of every free "
                               f"parameter ({', '.join(self.p.names)})") from None
            ev = {key: e[key] for key in ("stage", "seconds", "failure", "message") if key in e}
            ev.update(index=len(self.evaluations), values=values, status=e["status"],
                      run={"signm": point.signm, "mu": point.mu,
                           "settings": [list(s) for s in point.settings]}, resumed=True)
            if e["status"] == "ok":
                # The chi-square from the recorded residuals, not the recorded one.
                ev.update(residuals=res, chi_square=_chi(res))
            else:
                ev.update(residuals=np.full(cells, FAILED_RESIDUAL), chi_square=math.inf)
            self.cache[_key(point)] = ev
            self.evaluations.append(ev)
        self.started = old.get("started", self.started)
        self.resumes.append({"at": _utc_now(), "evaluations": len(self.evaluations),
                             "status": old.get("status"), "changed": changed})
        self.progress.say(f"resuming {self.path}: {len(self.evaluations)} evaluations recorded"
                          + (f" ({self.failed} failed)" if self.failed else "")
                          + f", status {old.get('status')}")
        for k, (was, new) in changed.items():
            self.progress.say(f"resumed with {k} {new!r} (the fit was started with {was!r}); "
                              "the recorded evaluations are taken where the search meets them")

    @property
    def failed(self):
        return sum(1 for e in self.evaluations if e["status"] != "ok")

    # -- evaluations
    def evaluate(self, xs, stage, quiet=False):
        """The evaluations of the points ``xs`` (rows of free values), each
        run once; fit.json is rewritten when the batch is done."""
        points = [self.p.point(x) for x in xs]
        todo = list({_key(p): p for p in points if _key(p) not in self.cache}.values())
        if todo:
            done = [0]
            shown = None if quiet else self.progress.batch(stage, len(todo))

            def finished(k, result, elapsed):
                self._record(todo[k], result, stage, elapsed)
                done[0] += 1
                if shown:
                    shown.update(done[0])
                if time.monotonic() - self.written >= WRITE_INTERVAL:
                    self.write()

            try:
                _ex.run_points(self.ex, todo, finished)
            finally:
                if shown:
                    shown.close(last_line=done[0] == len(todo))
            self.write()
        return [self.cache[_key(p)] for p in points]

    def _record(self, point, result, stage, elapsed):
        values = {f.name: canonical(point_value(point, f.name)) for f in self.p.free}
        e = {"index": len(self.evaluations), "stage": stage, "values": values,
             "run": {"signm": point.signm, "mu": point.mu,
                     "settings": [list(s) for s in point.settings]},
             "seconds": round(elapsed, 3)}
        failure = None
        if result[0] == "ok":
            try:
                r = self.p.residuals(result[1])
            except ValueError as err:
                failure = ("compare", f"the run cannot be compared with the observation: {err}")
            else:
                if np.all(np.isfinite(r)):
                    e.update(status="ok", residuals=r, chi_square=_chi(r))
                else:
                    failure = ("misfit", "the misfit of the run is not finite (an uncertainty "
                                         "of the observation is 0 or too small)")
        else:
            failure = ("refused" if result[1] == "input" else "run", result[2])
        if failure:
            e.update(status="failed", failure=failure[0], message=failure[1],
                     residuals=np.full(self.p.cells, FAILED_RESIDUAL), chi_square=math.inf)
        self.cache[_key(point)] = e
        self.evaluations.append(e)

    # -- stages
    def run(self):
        """The stages, then the best run and the figures; fit.json records
        how the fit ended: completed, failed (FitFailed; other exceptions
        are recorded and go on as they are) or interrupted
        (KeyboardInterrupt goes on)."""
        self.status, self.reason = "running", None
        try:
            self.write()
            self._grid()
            self._least_squares()
            self._profiles()
            if self.mcmc:
                self._mcmc()
            self._best_run()
            self._figures()
        except KeyboardInterrupt:
            self._end("interrupted", f"interrupted by {self.stop.name}" if self.stop
                      else "interrupted")
            raise
        except FitFailed as e:
            raise FitFailed(self._end("failed", str(e))) from e
        except (ValueError, RuntimeError, OSError, ArithmeticError,
                np.linalg.LinAlgError) as e:
            raise FitFailed(self._end("failed", str(e) or type(e).__name__)) from e
        except Exception as e:
            self._end("failed", f"{type(e).__name__}: {e}")
            raise
        self._end("completed", None)
        return self.results

    def _end(self, status, reason):
        """Records how the fit ended; the reason, with the fault of the
        write if fit.json cannot be written (then its status is made
        "failed" in place, so that it never claims a running fit)."""
        self.status, self.reason = status, reason
        try:
            self.write()
        except (OSError, FitFailed) as e:
            self.unrecorded = True
            marked = _mark_failed_in_place(self.path)
            said = "" if reason == str(e) else (
                f"; and {status} cannot be recorded: {e}" if reason else str(e))
            reason = (reason or "") + said + (
                f" ({self.path} keeps its last complete version, its status made \"failed\")"
                if marked else "")
            if status == "completed":
                raise FitFailed(reason) from None
        return reason
