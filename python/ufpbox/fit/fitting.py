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

import datetime as _dt
import fcntl
import json
import math
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
from dataclasses import dataclass

import numpy as np

from ..analysis import comparison as _cmp
from . import executor as _ex
from ..io import observations as _obs
from .. import progress as _progress
from .. import settings as _settings
from ..io import variables as _variables

__all__ = ["Free", "Problem", "Fit", "FitFolder", "StopSignals", "parse_free", "parse_set",
           "check_options", "check_settings", "grid_points", "FitError", "FitFailed",
           "FolderInUse"]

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
FIGURE_DPI = 300                   # dots per inch of the fit's figures (a paper's)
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


def _autocorrelation(sampler):
    """emcee's integrated autocorrelation time of the chain so far, the
    largest over the parameters, in steps, and whether the chain is at least
    AUTOCORRELATION_TIMES of it long (emcee's own test of a trustworthy
    estimate); (None, False) while no estimate can be made."""
    import emcee
    try:
        return float(np.max(sampler.get_autocorr_time(tol=AUTOCORRELATION_TIMES))), True
    except emcee.autocorr.AutocorrError:
        tau = sampler.get_autocorr_time(tol=0, quiet=True)
    except (ValueError, FloatingPointError):
        return None, False
    tau = float(np.max(tau))
    return (tau if math.isfinite(tau) and tau > 0 else None), False


class Progress:
    """What a fit tells on standard error: a line per event (``say``), and
    the runs of each batch (``batch``) and the steps of the MCMC
    (``steps``) as ``progress.Reporter`` shows them: a bar at a terminal or
    in a notebook, elsewhere (a log file, a batch job's output) a plain line
    every PROGRESS_INTERVAL seconds, also while no run finishes, and one
    when the last run of a batch does."""

    def __init__(self, stream=None):
        self.stream = stream or sys.stderr
        self.t0 = time.monotonic()

    clock = staticmethod(_progress.clock)

    def _reporter(self, desc, total, unit):
        return _progress.Reporter(desc, total, unit=unit, stream=self.stream, prefix="ufpfit: ",
                                  interval=PROGRESS_INTERVAL)

    def batch(self, stage, total):
        """The Reporter of a batch of ``total`` runs of ``stage``."""
        return self._reporter(stage, total, "runs")

    def steps(self, total):
        """The Reporter of the MCMC's ``total`` steps."""
        return self._reporter("mcmc", total, "steps")

    def say(self, text):
        self.stream.write(f"ufpfit: {text} (elapsed {self.clock(time.monotonic() - self.t0)})\n")
        self.stream.flush()


class StopSignals:
    """SIGINT, SIGTERM and SIGHUP (a terminal's Ctrl-C, a batch system's
    stop, a closed session) as one clean stop: the first raises
    KeyboardInterrupt in the main thread, as Ctrl-C does, and is kept in
    ``signum``; while a write is under way (``held``) it waits for the write
    to end.  A second one ends the process at once with status 128 + N of
    the first.  A context manager that restores the handlers it found (it
    sets them only in the main thread, the only one signals reach)."""

    def __init__(self):
        self.signum = None
        self._old = {}
        self._holding = False
        self._pending = False

    @property
    def name(self):
        return signal.Signals(self.signum).name if self.signum else "SIGINT"

    @property
    def status(self):
        """The exit status of the stop, 128 + N."""
        return 128 + (self.signum or signal.SIGINT)

    def _interrupt(self):
        raise KeyboardInterrupt(f"interrupted by {self.name}")

    def _handle(self, signum, frame):
        if self.signum is not None:
            os._exit(self.status)
        self.signum = signum
        if self._holding:
            self._pending = True
            return
        self._interrupt()

    def held(self, write, *, last=False):
        """``write()`` with a first stop signal held back until it returns,
        so that what it writes is whole; ``last``: the write that ends the
        work, after which a stop changes nothing (the signal is dropped)."""
        self._holding = True
        try:
            write()
        finally:
            self._holding = False
        if self._pending:
            self._pending = False
            if last:
                self.signum = None
            else:
                self._interrupt()

    def __enter__(self):
        import threading
        if threading.current_thread() is threading.main_thread():
            for s in STOP_SIGNALS:
                self._old[s] = signal.signal(s, self._handle)
        return self

    def __exit__(self, *exc):
        for s, h in self._old.items():
            signal.signal(s, h)
        return False


class FolderLock:
    """An output folder locked for as long as this object lives, the way a
    run of the program locks its own: an exclusive flock on the folder
    itself (released by the kernel when the process ends, however it ends),
    and the file LOCK_FILE there names the holder's process.  The folder
    must exist."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self._fd = None
        self._lock()

    def _lock(self):
        where = f"output folder \"{self.path}\""
        try:
            dfd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY)
        except OSError as e:
            raise FitFailed(f"cannot lock {where}: {e.strerror}") from None
        try:
            fcntl.flock(dfd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(dfd)
            pid = self._holder()
            raise FolderInUse(f"{where} is in use by another fit or run ("
                              + (f"process {pid}" if pid else "process id unknown")
                              + "); two in one folder would mix their files") from None
        except OSError as e:
            os.close(dfd)
            raise FitFailed(f"cannot lock {where}: {e.strerror}") from None
        lock = os.path.join(self.path, LOCK_FILE)
        flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK
        try:
            try:
                fd = os.open(lock, flags, 0o666)
            except PermissionError:
                # One left by another user, which this one cannot write.
                os.unlink(lock)
                fd = os.open(lock, flags, 0o666)
            try:
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    raise FitFailed(f"cannot lock {where}: \"{lock}\" is not a regular file")
                os.ftruncate(fd, 0)
                os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
            finally:
                os.close(fd)
        except OSError as e:
            os.close(dfd)
            raise FitFailed(f"cannot write lock file \"{lock}\": {e.strerror}") from None
        except BaseException:
            os.close(dfd)
            raise
        self._fd = dfd

    def _holder(self):
        try:
            with open(os.path.join(self.path, LOCK_FILE), "rb") as f:
                text = f.read(31).decode("ascii", "replace").strip()
        except OSError:
            return None
        return text if text.isdigit() else None

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


class FitFolder(FolderLock):
    """The output folder of one fit, locked (``FolderLock``) for as long as
    this object lives; a fit and a run of the program in one folder
    therefore exclude each other.  ``resume``: the folder's fit.json, read
    and checked (``record``); else a fit.json there is refused."""

    def __init__(self, path, *, resume=False):
        self.path = os.fspath(path)
        self.fit_json = os.path.join(self.path, "fit.json")
        self.record = None
        self._fd = None
        if resume and not os.path.isdir(self.path):
            raise FitError(f"--resume: no {self.fit_json} to continue (no folder "
                           f"\"{self.path}\")")
        try:
            os.makedirs(self.path, exist_ok=True)
        except OSError as e:
            raise FitFailed(f"cannot create output folder \"{self.path}\": {e.strerror}") from None
        FolderLock.__init__(self, self.path)
        # Under the lock: no other fit writes fit.json meanwhile.
        if resume:
            self.record = load_record(self.fit_json)
        elif os.path.lexists(self.fit_json):
            raise FitError(f"{self.fit_json} exists: give --resume to continue that fit, or "
                           "another --output-dir")


def _kind(x):
    if x is None:
        return "null"
    for t, name in ((bool, "a boolean"), (dict, "an object"), (list, "a list"),
                    (str, "a string"), ((int, float), "a number")):
        if isinstance(x, t):
            return name
    return type(x).__name__


def _recorded_float(x):
    """A recorded number: null and the texts "inf", "-inf", "nan" (written
    for non-finite values by earlier versions) included; None if not one."""
    if x is None:
        return math.nan
    if isinstance(x, str) and x in ("inf", "-inf", "nan"):
        return float(x)
    if isinstance(x, (int, float)) and not isinstance(x, bool):
        return float(x)
    return None


def load_record(path):
    """The fit.json at ``path`` for a resume, its structure checked; FitError
    naming the first fault."""
    try:
        with open(path) as f:
            doc = json.load(f)
    except FileNotFoundError:
        raise FitError(f"--resume: no {path} to continue") from None
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise FitError(f"--resume: {path} cannot be read: {e}") from None
    where = f"--resume: {path}"
    if not isinstance(doc, dict):
        raise FitError(f"{where}: a JSON object expected, not {_kind(doc)}")
    if doc.get("program") != "ufpfit":
        raise FitError(f"{where}: not a fit of ufpfit (\"program\" is {doc.get('program')!r})")
    for key, want in (("inputs", dict), ("evaluations", list)):
        if not isinstance(doc.get(key), want):
            raise FitError(f"{where}: \"{key}\" is {_kind(doc.get(key))}, "
                           f"{_kind(want())} expected")
    free = doc["inputs"].get("free")
    if not (isinstance(free, list) and all(isinstance(f, dict) and isinstance(f.get("name"), str)
                                           for f in free)):
        raise FitError(f"{where}: \"inputs\".\"free\" is not a list of free parameters with "
                       "their names")
    evs = doc["evaluations"]
    for k, e in enumerate(evs):
        at = f"{where}: evaluation {k + 1} of {len(evs)}"
        if not isinstance(e, dict):
            raise FitError(f"{at} is {_kind(e)}, an object expected")
        run = e.get("run")
        if not isinstance(run, dict):
            raise FitError(f"{at} has " + ("no \"run\"" if "run" not in e else
                                           f"a \"run\" that is {_kind(run)}")
                           + " (the parameters and settings of its run)")
        for p in _ex.RUN_PARAMETERS:
            if not (run.get(p) is None or isinstance(run.get(p), str)):
                raise FitError(f"{at}: \"run\".\"{p}\" is {_kind(run.get(p))}, a string "
                               "expected")
        sets = run.get("settings")
        if not (isinstance(sets, list) and all(
                isinstance(s, list) and len(s) == 2 and all(isinstance(t, str) for t in s)
                for s in sets)):
            raise FitError(f"{at}: \"run\".\"settings\" is not a list of [NAME, VALUE] texts")
        if e.get("status") not in ("ok", "failed"):
            raise FitError(f"{at}: \"status\" is {e.get('status')!r}, \"ok\" or \"failed\" "
                           "expected")
        res = e.get("residuals")
        if not isinstance(res, list) or any(_recorded_float(r) is None for r in res):
            raise FitError(f"{at}: \"residuals\" is not a list of numbers")
        if e["status"] == "ok" and not all(math.isfinite(_recorded_float(r)) for r in res):
            raise FitError(f"{at}: an evaluation of status \"ok\" with residuals that are not "
                           "finite")
    return doc


def _key(point):
    """The cache key of a run: its settings in any order make the same run."""
    return (point.signm, point.mu, tuple(sorted(point.settings)))


def without_start(obs):
    """The observation without its first time, which a run that starts from
    it (--init-from-obs) was given rather than made."""
    import dataclasses
    if obs.time.size < 2:
        raise FitError(f"{obs.path}: --init-from-obs takes the first time as the start, and "
                       "the observation has no later time to compare with")
    return dataclasses.replace(
        obs, time=obs.time[1:], dndlog10dp=obs.dndlog10dp[1:],
        sigma=None if obs.sigma is None else obs.sigma[1:], where=list(obs.where[1:]))


def run_files(obs, *, init_from_obs=False, init=(), components=None, forcing=None):
    """((role, path), ...) of the files every run of a fit reads, and the
    temporary folder that holds any of them written here (or None):
    box 1's start from ``obs`` (``init_from_obs``; its first time must be 0
    s: the run starts from it), the ``init`` texts BOX=FILE, the component
    table.  A NetCDF observation is handed to the runs as CSV, written into
    a temporary folder (a Dask worker on another machine cannot read it
    there: give the observation as CSV), the forcing file (settings in
    time)."""
    files, tmp = [], None
    boxes = {}
    for text in init:
        box, eq, path = str(text).partition("=")
        if not eq or not box.strip().isdigit() or not path:
            raise FitError(f"--init {text}: BOX=FILE expected (box 2, or 4 with park=1)")
        if int(box) in boxes or (int(box) == 1 and init_from_obs):
            raise FitError(f"--init {text}: box {int(box)} is given twice" +
                           (" (--init-from-obs starts box 1)" if int(box) == 1 else ""))
        boxes[int(box)] = os.path.abspath(path)
    if init_from_obs:
        if obs.time[0] != 0:
            raise FitError(f"{_obs._where(obs, 0)}: --init-from-obs starts the run from the "
                           f"first time, {obs.time[0]:g} s, but the run starts at 0 s: count "
                           "the observation's times from it (--time-origin at the first scan)")
        # The first time alone, in seconds, as CSV: what the program reads
        # whatever the observation's format and clock.
        import dataclasses
        import tempfile
        tmp = tempfile.TemporaryDirectory(prefix="ufpfit-init-")
        path = os.path.join(tmp.name, "init_box1.csv")
        _obs.write_csv(dataclasses.replace(obs, time=obs.time[:1], dndlog10dp=obs.dndlog10dp[:1],
                                           sigma=None), path, digits=17)
        files.append(("init box 1", path))
    files += [(f"init box {b}", p) for b, p in sorted(boxes.items())]
    if components is not None:
        files.append(("components", os.path.abspath(components)))
    if forcing is not None:
        files.append(("forcing", os.path.abspath(forcing)))
    return tuple(files), tmp


def files_record(files, obs):
    """The fit record's entry of the runs' files: role, path and SHA-256 of
    each as given (box 1's start from the observation as the observation's
    first time: its SHA-256 is the observation's)."""
    out = []
    for role, path in files:
        if role == "init box 1" and os.path.basename(path) == "init_box1.csv" and \
                os.path.basename(os.path.dirname(path)).startswith("ufpfit-init-"):
            out.append({"role": role, "path": "first time of the observation",
                        "sha256": obs.sha256})
        else:
            out.append({"role": role, "path": path, "sha256": _obs._sha256(path)})
    return out


def _inputs_value(inputs, key):
    if key == "free_names":
        return [f.get("name") for f in inputs.get("free", [])]
    return inputs.get(key)


class Fit:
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

    def _mcmc(self):
        import emcee
        ndim, nw = len(self.p.free), self.mcmc_walkers
        rng = np.random.RandomState(self.seed)
        err = np.array([self.results["uncertainty"][n] for n in self.p.names])
        scale = np.where(np.isfinite(err) & (err > 0), err, 0.01 * (self.p.hi - self.p.lo))
        start = self.best + 0.5 * scale * rng.standard_normal((nw, ndim))
        start = np.clip(start, self.p.lo + 1e-9 * (self.p.hi - self.p.lo),
                        self.p.hi - 1e-9 * (self.p.hi - self.p.lo))

        def log_prob(X):
            X = np.atleast_2d(X)
            inside = np.all((X >= self.p.lo) & (X <= self.p.hi), axis=1)
            out = np.full(len(X), -np.inf)
            if inside.any():
                evs = self.evaluate(X[inside], "mcmc", quiet=True)
                out[inside] = [-0.5 * e["chi_square"] for e in evs]
            return out

        sampler = emcee.EnsembleSampler(nw, ndim, log_prob, vectorize=True)
        sampler.random_state = rng.get_state()
        with self.progress.steps(self.mcmc_steps) as shown:
            told = ""  # the autocorrelation time, estimated every 10 steps
            for k, _ in enumerate(sampler.sample(start, iterations=self.mcmc_steps), 1):
                if k % 10 == 0 or k == self.mcmc_steps:
                    tau, enough = _autocorrelation(sampler)
                    if tau is not None:
                        told = f", autocorrelation time {tau:.3g} steps" + (
                            "" if enough else f" (the chain is {k / tau:.3g} of them)")
                shown.update(k, note=f"acceptance {np.mean(sampler.acceptance_fraction):.2f}"
                             + told)
            shown.close(last_line=True)
        burn = self.mcmc_steps // 2
        tau, enough = _autocorrelation(sampler)
        if not enough:
            self.progress.say(
                f"warning: the chain of {self.mcmc_steps} steps is "
                + (f"{self.mcmc_steps / tau:.3g} autocorrelation times ({tau:.3g} steps)"
                   if tau is not None else "too short for an autocorrelation time")
                + f"; the samples and their contours want at least {AUTOCORRELATION_TIMES} "
                  "(--mcmc-steps)")
        chain = sampler.get_chain(discard=burn, flat=True)
        self.samples = chain
        self.results["mcmc"] = {
            "walkers": nw, "steps": self.mcmc_steps, "burn_in": burn,
            "acceptance": float(np.mean(sampler.acceptance_fraction)),
            "autocorrelation_time": tau, "autocorrelation_times": (
                self.mcmc_steps / tau if tau else None),
            "mean": dict(zip(self.p.names, chain.mean(axis=0).tolist())),
            "std": dict(zip(self.p.names, chain.std(axis=0).tolist())),
            "quantiles_16_50_84": {n: np.percentile(chain[:, i], [16, 50, 84]).tolist()
                                   for i, n in enumerate(self.p.names)},
            "samples": chain.tolist()}

    # -- products
    def _best_run(self):
        from .. import model
        point = self.p.point(self.best)
        folder = os.path.join(self.dir, "best")
        program = find_program()
        if program:
            os.makedirs(folder, exist_ok=True)
            words = [program, "--netcdf", "--output-dir", folder,
                     "--signm", point.signm, "--mu", point.mu]
            for n, v in point.settings:
                words += ["--set", f"{n}={v}"]
            words += point.file_words()
            with open(os.path.join(folder, "console.txt"), "w") as out:
                status, errors = self._program_run(words, out)
            if status != 0:
                raise RuntimeError(f"the best run ({' '.join(words)}) ended with status "
                                   f"{status}: {errors.strip()}")
            how = "program"
        else:
            os.makedirs(folder, exist_ok=True)
            model.run(point.signm, point.mu, dict(point.settings),
                      **point.run_files()).to_netcdf(
                os.path.join(folder, "ufpbox.nc"))
            how = "in-memory run (no ufpbox program found), ufpbox.nc only"
        ds = model.run(point.signm, point.mu, dict(point.settings), **point.run_files())
        self.comparison = _cmp.compare(ds, self.p.obs, box=self.p.box)
        _cmp.write_json(self.comparison, os.path.join(folder, "comparison.json"))
        self.results["best_run"] = {"folder": folder, "made_by": how,
                                    "run": {"signm": point.signm, "mu": point.mu,
                                            "settings": [list(s) for s in point.settings]},
                                    "metrics": self.comparison.overall}

    def _program_run(self, words, out):
        """The program's run of ``words``: (exit status, standard error).  An
        interruption of the fit is handed on to it (a stop signal of a
        terminal or a batch system usually reaches it too), so that it stops
        as a run does, recording it in its manifest."""
        proc = subprocess.Popen(words, stdout=out, stderr=subprocess.PIPE, text=True)
        try:
            _, errors = proc.communicate()
        except BaseException:
            try:
                proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                proc.send_signal(self.stop.signum if self.stop and self.stop.signum
                                 else signal.SIGINT)
                try:
                    proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            raise
        return proc.returncode, errors

    def _figures(self):
        figs = {"comparison": os.path.join(self.dir, "fit_compare.png"),
                "profiles": os.path.join(self.dir, "fit_profiles.png")}
        _cmp.plot(self.comparison, figs["comparison"],
                  title="best fit: " + _describe(self.results["best"]))
        plot_profiles(self, figs["profiles"])
        if self.mcmc:
            figs["corner"] = os.path.join(self.dir, "fit_corner.png")
            m = self.results["mcmc"]
            plot_corner(self.samples, self.p.names, self.results["best"], figs["corner"],
                        tau=m.get("autocorrelation_time"), steps=m.get("steps"))
        self.results["figures"] = figs

    def write(self):
        """fit.json, replaced atomically (valid JSON: a value that is not
        finite is null); FitFailed naming the file when it cannot be
        written, the last complete one staying."""
        doc = {"program": "ufpfit", "status": self.status}
        if self.reason:
            doc["reason"] = self.reason
        doc.update(started=self.started, written=_utc_now(), command=self.command,
                   inputs=self.inputs(), problem=self.p.description(),
                   failed_evaluations=self.failed)
        if self.resumes:
            doc["resumes"] = self.resumes
        doc.update(self.results)
        doc["evaluations"] = [{k: v for k, v in e.items() if k != "resumed"}
                              for e in self.evaluations]
        tmp = self.path + ".tmp"
        try:
            with open(tmp, "w") as f:
                json.dump(_jsonable(doc), f, indent=1, allow_nan=False)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.path)
            self.written = time.monotonic()
        except BaseException as e:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            if isinstance(e, OSError):
                raise FitFailed(f"cannot write {self.path}: {e.strerror or e}") from None
            raise


def _mark_failed_in_place(path):
    """Changes the status "running" that ``Fit.write`` put at the head of
    ``path`` to "failed", in the bytes the file has (one byte shorter, and a
    space after it: still valid JSON), for when the file cannot be rewritten
    (a full disk, a file size limit); True if done."""
    try:
        with open(path, "r+b") as f:
            head = f.read(256)
            k = head.find(b'"status": "running"')
            if k < 0:
                return False
            f.seek(k)
            f.write(b'"status": "failed" ')
            f.flush()
            os.fsync(f.fileno())
    except OSError:
        return False
    return True


def point_value(point, name):
    if name == "signm":
        return float(point.signm)
    if name == "mu":
        return float(point.mu)
    return float(dict(point.settings)[name])


def _describe(values):
    return " ".join(f"{n}={v:.6g}" for n, v in values.items())


def _utc_now():
    return _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _jsonable(x):
    if isinstance(x, dict):
        return {k: _jsonable(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [_jsonable(v) for v in x]
    if isinstance(x, np.ndarray):
        return _jsonable(x.tolist())
    if isinstance(x, (np.floating, float)):
        v = float(x)
        return v if math.isfinite(v) else None
    if isinstance(x, np.integer):
        return int(x)
    if isinstance(x, np.bool_):
        return bool(x)
    return x


def find_program():
    """The ufpbox program: $UFPBOX, the build tree's next to this package,
    the install's next to its bin folder, or on PATH."""
    env = os.environ.get("UFPBOX")
    if env and os.access(env, os.X_OK):
        return env
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # The folder of the package ufpbox, which holds this subpackage:
    # build/release/python/ufpbox -> build/release/ufpbox; an install's
    # PREFIX/lib/pythonX.Y/site-packages/ufpbox -> PREFIX/bin/ufpbox.
    cands = [os.path.join(here, os.pardir, os.pardir, "ufpbox")]
    up = here
    for _ in range(4):
        up = os.path.dirname(up)
        cands.append(os.path.join(up, "bin", "ufpbox"))
    for cand in cands:
        if os.path.isfile(cand) and os.access(cand, os.X_OK):
            return os.path.abspath(cand)
    return shutil.which("ufpbox")


# ---------------------------------------------------------------------------
# Figures

def plot_profiles(fit, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    prof = fit.results["profiles"]
    n = len(prof)
    extra = 1 if n == 2 else 0
    fig, axes = plt.subplots(1, n + extra, figsize=(4.2 * (n + extra), 3.8),
                             constrained_layout=True, squeeze=False)
    chi_min = fit.results["chi_square"]
    for ax, (name, p) in zip(axes[0], prof.items()):
        ax.plot(p["values"], _finite(p["chi_square"]) - chi_min, "o-",
                label=("profile: the others re-optimised" if "others" in p
                       else "misfit (no other free parameter)"))
        ax.plot(p["grid_values"], _finite(p["grid_minimum_chi_square"]) - chi_min, "s--",
                label="grid, minimum over the others")
        for lvl in (1, 4):
            ax.axhline(lvl, color="grey", lw=0.6, ls=":")
        b, e = fit.results["best"][name], fit.results["uncertainty"][name]
        ax.axvline(b, color="k", lw=0.8)
        ax.axvspan(b - 2 * e, b + 2 * e, color="tab:orange", alpha=0.2, label="best +- 2 sigma")
        ax.set_yscale("symlog", linthresh=1.0)
        ax.set_ylim(bottom=0)
        ax.set_xlabel(name)
        ax.set_ylabel("chi-square - minimum")
        ax.set_title(f"{name} = {b:.4g} +- {e:.2g}" + (" (flat)" if p["flat"] else ""),
                     fontsize=9)
    axes[0][0].legend(fontsize=7, loc="lower left")
    if extra:
        ax = axes[0][n]
        g = fit.results["grid"]
        (na, va), (nb, vb) = list(g["axes"].items())
        chi = _finite(g["chi_square"])
        m = ax.pcolormesh(_edges(vb), _edges(va), np.ma.masked_invalid(np.log10(chi)),
                          shading="flat", cmap="viridis")
        ax.plot(fit.results["best"][nb], fit.results["best"][na], "r*", ms=12, label="best")
        ax.set_xlabel(nb)
        ax.set_ylabel(na)
        ax.set_title("coarse grid: log10 chi-square", fontsize=9)
        fig.colorbar(m, ax=ax)
        ax.legend(fontsize=7)
    fig.savefig(path, dpi=FIGURE_DPI)
    plt.close(fig)


def _finite(values):
    """An array of chi-squares, those of failed runs (inf) as NaN: not drawn."""
    a = np.asarray(values, dtype=float)
    return np.where(np.isfinite(a), a, np.nan)


def _edges(v):
    v = np.asarray(v, dtype=float)
    if v.size == 1:
        return np.array([v[0] - 0.5, v[0] + 0.5])
    mid = 0.5 * (v[:-1] + v[1:])
    return np.concatenate([[2 * v[0] - mid[0]], mid, [2 * v[-1] - mid[-1]]])


# The shares of a 2-d Gaussian within 1 and 2 sigma of its centre:
# 1 - exp(-k^2 / 2), 39.3 % and 86.5 %.
SIGMA_SHARES = (1 - math.exp(-0.5), 1 - math.exp(-2.0))


def sigma_levels(density, shares=SIGMA_SHARES):
    """The levels of ``density`` (a 2-d histogram) whose upper sets hold
    ``shares`` of its total: the highest-density regions, so that the
    contours at them enclose those shares of the samples."""
    flat = np.sort(np.asarray(density, dtype=float).ravel())[::-1]
    cum = np.cumsum(flat)
    if not cum.size or cum[-1] <= 0:
        return []
    cum /= cum[-1]
    return [float(flat[min(np.searchsorted(cum, q), flat.size - 1)]) for q in shares]


def _sigma_contours(ax, x, y, bins=30):
    """The 1 and 2 sigma contours of the samples (x, y), from their 2-d
    histogram smoothed by one bin (a 3 x 3 binomial kernel)."""
    h, xe, ye = np.histogram2d(x, y, bins=bins)
    k = np.array([0.25, 0.5, 0.25])
    pad = np.pad(h, 1)
    h = sum(k[a] * k[b] * pad[a:a + h.shape[0], b:b + h.shape[1]]
            for a in range(3) for b in range(3))
    levels = sorted(set(sigma_levels(h)))
    if len(levels) < 2 or not levels[0] > 0:
        return
    xc, yc = 0.5 * (xe[1:] + xe[:-1]), 0.5 * (ye[1:] + ye[:-1])
    cs = ax.contour(xc, yc, h.T, levels=levels, colors=["k"], linewidths=[0.8, 1.2][::-1])
    fmt = dict(zip(cs.levels, ["2 sigma", "1 sigma"]))
    ax.clabel(cs, fmt=fmt, fontsize=6)


def plot_corner(samples, names, best, path, tau=None, steps=None):
    """A corner plot: histograms on the diagonal, 2-d histograms below with
    their 1 and 2 sigma contours; the chain's length in autocorrelation
    times (``tau`` steps of ``steps``) in the title."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    n = len(names)
    fig, axes = plt.subplots(n, n, figsize=(2.8 * n + 1, 2.8 * n + 1), squeeze=False,
                             constrained_layout=True)
    for i in range(n):
        for j in range(n):
            ax = axes[i][j]
            if j > i:
                ax.axis("off")
                continue
            if i == j:
                ax.hist(samples[:, i], bins=30, color="tab:blue", histtype="step")
                ax.axvline(best[names[i]], color="r", lw=0.8)
                q = np.percentile(samples[:, i], [16, 50, 84])
                ax.set_title(f"{names[i]} = {q[1]:.4g} +{q[2] - q[1]:.2g} -{q[1] - q[0]:.2g}",
                             fontsize=8)
                ax.set_yticks([])
            else:
                ax.hist2d(samples[:, j], samples[:, i], bins=30, cmap="Blues")
                _sigma_contours(ax, samples[:, j], samples[:, i])
                ax.plot(best[names[j]], best[names[i]], "r+", ms=10)
            if i == n - 1:
                ax.set_xlabel(names[j])
            if j == 0 and i > 0:
                ax.set_ylabel(names[i])
    if tau and steps:
        short = steps / tau < AUTOCORRELATION_TIMES
        fig.suptitle(f"{len(samples)} samples; the chain is {steps / tau:.3g} autocorrelation "
                     f"times ({tau:.3g} steps)" + (f", fewer than {AUTOCORRELATION_TIMES}: rough"
                                                   if short else ""), fontsize=9)
    fig.savefig(path, dpi=FIGURE_DPI)
    plt.close(fig)
