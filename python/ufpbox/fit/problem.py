"""A fit's problem: the free parameters and the settings of the runs, the
checks of the options, the coarse grid, and the misfit of a run against the
observation (``Problem``; how it is defined is told in ``ufpbox.fit.fitting``)."""

from __future__ import annotations

import math
import signal
from dataclasses import dataclass

import numpy as np

from ..analysis import comparison as _cmp
from . import executor as _ex
from ..io import observations as _obs
from .. import settings as _settings
from ..io import variables as _variables

DEFAULT_RELATIVE_ERROR = 0.10
DEFAULT_COUNTED_VOLUME = 1.0       # cm3 of air whose particles a bin counts
MODEL_FLOOR = 1e-3                 # cm-3 per log10 diameter
FAILED_RESIDUAL = 1e3              # residual of every cell of a run that failed
SIGNIFICANT = 10                   # digits of the values handed to the runs
OUTPUT_TIMES = (60.0, 3600.0, 20.0)  # the main stage's output times: 60, 80, ..., 3600 s
MAIN_BOXES = (1, 2)                # the boxes of the main stage, which a fit compares
MAX_GRID_POINTS = 100_000          # runs of a coarse grid at most (a sweep's cap)
# The smallest forward-difference step, relative to the largest magnitude of a
# parameter's bounds: a step below it is lost in the SIGNIFICANT digits that
# a run gets (10 digits resolve 1e-10 relative; 1e-8 keeps two digits of the
# difference).
MIN_RELATIVE_STEP = 1e-8
WRITE_INTERVAL = 1.0               # s between rewrites of fit.json while runs finish
PROGRESS_INTERVAL = 10.0           # s between progress lines that are not on a terminal
AUTOCORRELATION_TIMES = 50         # a chain's length, in autocorrelation times, for its samples
PROFILE_EVALUATIONS = 20           # least-squares evaluations of one profile point at most
# Relative tolerance of a profile point's optimum: of a chi-square near 150,
# 0.15, well below the 1 and 4 that the profiles are read at.
PROFILE_TOLERANCE = 1e-3
LOCK_FILE = ".ufpbox.lock"         # the lock file of a run's output folder, the same name
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Inputs that decide what a recorded evaluation holds: a resumed fit must have
# the same ones.  The others (the search's options and the free parameters'
# bounds) steer which points are run, and may change on a resume.
DECIDING_INPUTS = ("observation_sha256", "settings", "box", "relative_error",
                   "counted_volume", "free_names", "version", "commit", "files")


class FitError(ValueError):
    """Bad input of a fit (exit status 2): nothing was run or written."""


class FitFailed(RuntimeError):
    """A fit that started and could not finish (exit status 1); fit.json
    records it as failed, with the reason."""


class FolderInUse(RuntimeError):
    """The output folder is held by another fit or run (exit status 1)."""


@dataclass(frozen=True)
class Free:
    name: str
    lo: float
    hi: float

    @property
    def span(self):
        return self.hi - self.lo


def parse_free(text):
    """NAME=LO:HI"""
    name, eq, rng = text.partition("=")
    lo, colon, hi = rng.partition(":")
    try:
        lo_v, hi_v = float(lo), float(hi)
    except ValueError:
        lo_v = hi_v = math.nan
    if not eq or not colon or not name.strip() or not (math.isfinite(lo_v) and
                                                      math.isfinite(hi_v)):
        raise FitError(f"--free {text!r}: NAME=LO:HI with finite numbers LO < HI expected")
    if not lo_v < hi_v:
        raise FitError(f"--free {text!r}: LO {lo} must be below HI {hi}")
    name = name.strip()
    if name not in _ex.RUN_PARAMETERS:
        setting = _settings.BY_NAME.get(name)
        if setting is None:
            raise FitError(f"--free {name}: no such setting (ufpbox --list-settings)")
        if setting.type == "integer":
            raise FitError(f"--free {name}: an integer setting cannot be free")
    return Free(name, lo_v, hi_v)


def parse_set(text):
    """NAME=VALUE -> (NAME, VALUE text)"""
    name, eq, value = text.partition("=")
    if not eq or not name.strip() or not value.strip():
        raise FitError(f"--set {text!r}: NAME=VALUE expected")
    return name.strip(), value.strip()


def _refuse(option, value, need):
    raise FitError(f"{option} needs {need}, not \"{value}\"")


def _whole(option, value, low, high, why):
    if not (isinstance(value, int) and low <= value <= high):
        top = "" if high == math.inf else f" and at most {high}"
        _refuse(option, value, f"a whole number of at least {low}{top} ({why})")


def _real(option, value, ok, need):
    if not (isinstance(value, (int, float)) and math.isfinite(value) and ok(value)):
        _refuse(option, f"{value:g}" if isinstance(value, float) else value, need)


def check_options(free, *, grid=None, profile=None, diff_step=None, max_evaluations=None,
                  mcmc_steps=None, mcmc_walkers=None, seed=None, box=None,
                  relative_error=None, counted_volume=None):
    """FitError naming the option, the value and its valid range for the
    first option of a fit that cannot be followed (None: not checked); the
    command line checks every option before anything runs."""
    n = len(free)
    if grid is not None:
        _whole("--grid", grid, 2, math.inf, "points per free parameter, both bounds included")
        if grid ** n > MAX_GRID_POINTS:
            raise FitError(f"--grid {grid} with {n} free parameters makes {grid ** n} runs, "
                           f"more than the {MAX_GRID_POINTS} a grid may have")
    if profile is not None:
        _whole("--profile", profile, 2, math.inf,
               "points across each free parameter's bounds, both included")
    if diff_step is not None:
        _real("--diff-step", diff_step, lambda v: 0 < v <= 0.5,
              "a number above 0 and at most 0.5 (the forward-difference step as a fraction "
              "of each free parameter's range; at most half of it, so that a step from any "
              "point stays within the bounds)")
        for f in free:
            big = max(abs(f.lo), abs(f.hi))
            if diff_step * f.span < MIN_RELATIVE_STEP * big:
                raise FitError(f"--diff-step {diff_step:g}: the step of {f.name}, "
                               f"{diff_step:g} x {f.span:g} = {diff_step * f.span:g}, is "
                               f"below {MIN_RELATIVE_STEP:g} of its bound {big:g}, which the "
                               f"{SIGNIFICANT} significant digits of a run's value cannot "
                               "resolve; give a larger --diff-step")
    if max_evaluations is not None:
        _whole("--max-evaluations", max_evaluations, 1, math.inf,
               "least-squares evaluations a search")
    if mcmc_steps is not None:
        _whole("--mcmc-steps", mcmc_steps, 1, math.inf, "steps of the MCMC")
    if mcmc_walkers is not None:
        _whole("--mcmc-walkers", mcmc_walkers, max(2 * n, 2), math.inf,
               f"twice the {n} free parameters: the ensemble moves split the walkers "
               "into two halves, each of which must span the parameters")
    if seed is not None:
        _whole("--seed", seed, 0, 2 ** 32 - 1, "the seed of the MCMC's random numbers")
    if box is not None and box not in MAIN_BOXES:
        _refuse("--box", box, " or ".join(map(str, MAIN_BOXES)) + " (the main stage's boxes)")
    if relative_error is not None:
        _real("--relative-error", relative_error, lambda v: v >= 0,
              "a finite number of at least 0 (the observation's relative error)")
    if counted_volume is not None:
        _real("--counted-volume", counted_volume, lambda v: v > 0,
              "a finite number above 0 (cm3 of air whose particles a bin counts)")


def check_settings(settings):
    """FitError for the first --set whose value the setting cannot take (the
    registry's own check, as ``ufpbox --set`` makes it); the ranges are
    checked by the check-only runs of ``Problem``."""
    from .. import model
    for name, value in settings.items():
        where = f" (--set {name}={value})"
        if name not in _ex.RUN_PARAMETERS and name not in _settings.BY_NAME:
            raise FitError(f"unknown setting \"{name}\" (see ufpbox --list-settings){where}")
        try:
            values = model._parse_list(name, value)
        except ValueError as e:
            raise FitError(f"{e}{where}") from None
        if len(values) != 1:
            raise FitError(f"--set {name}={value}: one value expected, not a list of "
                           f"{len(values)}")


def grid_points(free, n):
    """The coarse grid: (axes, rows of free values), the last parameter
    varying fastest."""
    axes = [np.linspace(f.lo, f.hi, n) for f in free]
    return axes, np.array(np.meshgrid(*axes, indexing="ij")).reshape(len(axes), -1).T


def default_grid(free):
    return 5 if len(free) <= 2 else 3


def canonical(x):
    """The value a run gets for x: x to SIGNIFICANT digits."""
    return float(f"{x:.{SIGNIFICANT}g}")


def output_end(t_last, dtime, interval=0.0):
    """The number of outer steps whose run writes an output at or after
    ``t_last`` s (outputs at 0 and 60, 80, ..., 3600 s; with an output
    interval, at its multiples, without a last one)."""
    if interval > 0:
        return int(math.ceil(interval * math.ceil(t_last / interval - 1e-9) / dtime - 1e-9))
    start, stop, step = OUTPUT_TIMES
    t = start if t_last <= start else start + step * math.ceil((t_last - start) / step)
    if t > stop:
        raise FitError(f"the observation ends at {t_last:g} s, after the main stage's last "
                       f"output at {stop:g} s")
    return int(math.ceil(t / dtime - 1e-9))


def _chi(residuals):
    """The chi-square of residuals; NaN (which no comparison orders) as inf."""
    c = float(np.sum(np.asarray(residuals, dtype=float) ** 2))
    return math.inf if math.isnan(c) else c


class Problem:
    """The observation, the free parameters and the fixed settings: turns a
    vector of free values into a run (a Point) and a run into residuals.

    ``defaults`` are settings of every run unless set or free (the analysis
    settings, or those a resumed fit was made with); ``probe`` the rows of
    free values whose check-only runs test the fixed settings before
    anything runs (default the middle of the bounds): bad input unless at
    least one of them can run."""

    def __init__(self, obs, free, settings=None, *, box=1,
                 relative_error=DEFAULT_RELATIVE_ERROR, counted_volume=DEFAULT_COUNTED_VOLUME,
                 defaults=(), probe=None, jobs=None, files=()):
        from .. import model
        self.files = tuple(files)
        self.free = list(free)
        names = [f.name for f in self.free]
        if not names:
            raise FitError("no free parameter (--free NAME=LO:HI)")
        dup = {n for n in names if names.count(n) > 1}
        if dup:
            raise FitError(f"--free {sorted(dup)[0]} given twice")
        self.settings = dict(settings or {})
        both = set(names) & set(self.settings)
        if both:
            raise FitError(f"{sorted(both)[0]} is both free (--free) and set (--set)")
        for p in _ex.RUN_PARAMETERS:
            if p not in names and p not in self.settings:
                raise FitError(f"the run parameter {p} is neither free (--free {p}=LO:HI) "
                               f"nor set (--set {p}=VALUE)")
        check_options(self.free, box=box, relative_error=relative_error,
                      counted_volume=counted_volume)
        check_settings(self.settings)
        self.defaults = {n: v for n, v in dict(defaults).items()
                         if n not in self.settings and n not in names}
        self.settings.update(self.defaults)
        self.box = box
        self.relative_error = relative_error
        self.counted_volume = counted_volume
        dtime = self._dtime()
        if "ntraj" not in self.settings and dtime > 0 and math.isfinite(dtime):
            interval = float(self.settings.get("output_interval", 0) or 0)
            self.settings["ntraj"] = str(output_end(float(np.max(obs.time)), dtime, interval))
        good = self._check(probe, jobs)
        # The grid's edges (and the last check of the settings) by a run of
        # no step.
        try:
            ds0 = model.run(good.signm, good.mu, {**dict(good.settings), "ntraj": "0"},
                            **good.run_files())
        except ValueError as e:
            raise FitError(str(e)) from None
        t_end = float(self.settings["ntraj"]) * dtime
        self.obs = _obs.check_against_run(obs, [0.0, t_end], _variables.grid_extent(ds0))
        o = self.obs.dndlog10dp
        self.mask = np.isfinite(o) & (o > 0)
        if not self.mask.any():
            raise FitError(f"{obs.path}: no cell with an observed value above 0")
        self.sigma_log = self._sigma_log()

    def _dtime(self):
        from .. import model
        if "dtime" in self.settings:
            return model._parse_list("dtime", self.settings["dtime"])[0][1]
        return float(_settings.builtin("dtime"))

    def _check(self, probe, jobs):
        """The first probe point that passes a check-only run (the settings'
        types and ranges, the split of the run parameters); FitError with
        the program's message when none does."""
        from .. import model
        xs = probe if probe is not None else [[0.5 * (f.lo + f.hi) for f in self.free]]
        points = [self.point(np.asarray(x, dtype=float)) for x in xs]
        files = points[0].run_files()
        records = model._run_pairs([(p.signm, p.mu) for p in points], [],
                                   min(model._jobs(jobs), len(points)), check_only=True,
                                   pair_settings=[list(p.settings) for p in points],
                                   init=sorted(files["init"].items()),
                                   components=files["components"],
                                   forcing=files["forcing"])
        for p, r in zip(points, records):
            if r["status"] != 2:
                return p
        messages = list(dict.fromkeys(model._message(r) for r in records))
        if len(messages) == 1:
            raise FitError(messages[0])
        shown = "\n".join(f"{p.describe()}: {model._message(r)}"
                          for p, r in list(zip(points, records))[:5])
        more = f"\n(and {len(points) - 5} more)" if len(points) > 5 else ""
        raise FitError(f"none of the {len(points)} points of the grid can run:\n{shown}{more}")

    def _sigma_log(self):
        o = self.obs.dndlog10dp
        with np.errstate(divide="ignore", invalid="ignore"):
            counts = o * self.obs.dlog10[None, :] * self.counted_volume
            rel = np.sqrt(self.relative_error ** 2 + 1.0 / counts)
            if self.obs.sigma is not None:
                given = self.obs.sigma / o
                rel = np.where(np.isfinite(given) & (given > 0), given, rel)
        return (rel / math.log(10.0))[self.mask]

    @property
    def names(self):
        return [f.name for f in self.free]

    @property
    def lo(self):
        return np.array([f.lo for f in self.free])

    @property
    def hi(self):
        return np.array([f.hi for f in self.free])

    def values(self, x):
        return {f.name: canonical(v) for f, v in zip(self.free, x)}

    def point(self, x):
        return _ex.point_of(self.values(x), self.settings, self.files)

    @property
    def cells(self):
        return int(self.mask.sum())

    def residuals(self, ds):
        m = _cmp.model_at(ds, self.obs.time, self.obs.edges, self.box)
        m = np.maximum(m, MODEL_FLOOR)
        return (np.log10(m[self.mask]) - np.log10(self.obs.dndlog10dp[self.mask])) \
            / self.sigma_log

    def description(self):
        sigma = ("the observation's sigma" if self.obs.sigma is not None else
                 f"relative error {self.relative_error:g} and Poisson counting in "
                 f"{self.counted_volume:g} cm3")
        return {"misfit": "sum of ((log10 model - log10 observed) / s)^2 over the cells, s "
                          "the uncertainty of log10 observed",
                "uncertainty": sigma, "model_floor": MODEL_FLOOR,
                "interpolation": _cmp.INTERPOLATION, "box": self.box,
                "cells": self.cells, "failed_run_residual": FAILED_RESIDUAL,
                "failed_run_log_probability": "-inf"}
