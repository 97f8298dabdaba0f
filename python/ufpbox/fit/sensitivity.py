"""Global sensitivity analysis of the model: which inputs control the
quantities users report (``ufpbox.derived``), by Sobol' variance
decomposition with OpenTURNS (docs/sensitivity.md).

The design.  For k inputs and a base size N the runs are the pick-freeze
design of Saltelli (2002, 2010): two independent base samples A and B of N
rows and, for each input i, the block A_B^i (A with its column i taken from
B): N (k + 2) runs.  A and B are the two halves of one randomised Sobol'
sequence of dimension 2k (OpenTURNS ``SobolIndicesExperiment`` over a
``LowDiscrepancyExperiment`` with a random shift that the seed sets): a
quasi-random design gives indices about ten times closer to the truth than
plain Monte Carlo at the same N (Ishigami at N = 2^12: within 0.005 against
0.04).  Each input is uniform on its range, or uniform in its logarithm
(``:log``); the indices do not depend on that monotone change of variable.

The estimators (OpenTURNS 1.20): ``saltelli`` (Saltelli 2002), ``jansen``
(Jansen 1999) and ``martinez`` (Martinez 2011: one minus, or the value of,
a correlation coefficient between blocks).  Built in: ``jansen``.  All
three are within 0.005 of Ishigami's indices at N = 2^12.  Jansen's total
index is a mean of squared differences between blocks: an input that the
output cannot depend on gets exactly 0, and so does every bootstrap
replicate (an interval [0, 0]); Saltelli et al. (2010) found it the most
accurate total-effect estimator of those they compared.  Martinez's total
index of such an input is 0 to round-off but its bootstrap interval in
OpenTURNS 1.20 spans about 1 (seen on the model), so it cannot say "no
effect".  The price: Jansen's first-order index is the noisiest of the
three at small N (six inputs of the model at N = 256: first-order values
down to -0.22 where the total indices were 0.01; Martinez's stayed between 0
and the total index there), so read the total indices first, and give
``--estimator martinez`` or a larger N where first-order indices matter.
The 95 % confidence intervals come from ``--bootstrap B`` resamples of the
base rows (each input's blocks resampled together); with a quasi-random
design they are wider than the actual error, which is the safe side.

Failures.  A run that fails drops its base row from every block (the
estimators need whole rows; the row is listed); when more than 1 % of the
base rows are lost the analysis stops (status failed, exit 1).

Everything is reproducible from ``--seed``: the design, and the bootstrap
of each output (the generator is set to the seed before each).  The runs go
through the executors of fits and sweeps (``ufpbox.executor``: threads, or
a Dask cluster), each run reduced where it ran to its outputs (a few
numbers), so that no dataset travels or is kept.
"""

from __future__ import annotations

import contextlib
import datetime as _dt
import functools
import json
import math
import os
import tempfile
import time
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ..analysis import derived as _derived
from . import executor as _ex
from .. import settings as _settings

__all__ = ["ESTIMATORS", "DEFAULT_ESTIMATOR", "Input", "SensitivityError", "SensitivityFailed",
           "parse_vary", "parse_outputs", "unit_design", "estimate", "sobol_indices",
           "Analysis", "run_outputs", "MAX_LOST"]

ESTIMATORS = {"saltelli": "SaltelliSensitivityAlgorithm",
              "jansen": "JansenSensitivityAlgorithm",
              "martinez": "MartinezSensitivityAlgorithm"}
DEFAULT_ESTIMATOR = "jansen"
DEFAULT_SAMPLES = 256
DEFAULT_BOOTSTRAP = 200
CONFIDENCE = 0.95
MAX_LOST = 0.01             # share of the base rows that may fail
MAX_RUNS = _ex.MAX_POINTS   # the cap of sweeps
WRITE_INTERVAL = 1.0        # s between rewrites of sensitivity.json while runs finish
RECORD = "sensitivity.json"
SAMPLE_FILE = "sample.nc"
MAIN_BOXES = (1, 2)
DESIGN = ("pick-freeze design of Saltelli: blocks A, B, then A_B^i for each input (A with "
          "column i from B), N rows each; A and B the halves of a randomised Sobol' sequence "
          "of dimension 2k (OpenTURNS SobolIndicesExperiment, LowDiscrepancyExperiment, "
          "SobolSequence, random shift from the seed)")
# The inputs that decide the runs: a resumed analysis must have the same.
DECIDING = ("vary", "settings", "outputs", "boxes", "times", "samples", "seed", "version",
            "commit")


class SensitivityError(ValueError):
    """Bad input: nothing is run."""


class SensitivityFailed(RuntimeError):
    """The analysis could not be completed (too many runs failed, ...)."""


def _openturns():
    try:
        import openturns
    except ImportError as e:
        raise SensitivityFailed("the sensitivity analysis needs OpenTURNS (Debian package "
                                f"python3-openturns, for /usr/bin/python3): {e}") from None
    return openturns


class _KeepSignals:
    """OpenTURNS's wrappers put a SIGINT handler of their own in place
    during a call and leave it there (one that ends the process from C++
    when a signal arrives outside a call): the Python handler found on
    entry is put back on exit, so that Ctrl-C stays a clean stop."""

    def __enter__(self):
        import signal
        import threading
        self._main = threading.current_thread() is threading.main_thread()
        self._old = signal.getsignal(signal.SIGINT) if self._main else None
        return self

    def __exit__(self, *exc):
        import signal
        if self._main and self._old is not None:
            signal.signal(signal.SIGINT, self._old)
        return False


@dataclass(frozen=True)
class Input:
    """A varied input: a run parameter (signm, mu) or a real setting,
    uniform on [lo, hi], or uniform in log when ``log``."""
    name: str
    lo: float
    hi: float
    log: bool = False

    def value(self, u):
        """The input's values at the unit-cube coordinates ``u``."""
        u = np.asarray(u, dtype=float)
        if self.log:
            a, b = math.log(self.lo), math.log(self.hi)
            return np.exp(a + u * (b - a))
        return self.lo + u * (self.hi - self.lo)

    def record(self):
        return {"name": self.name, "lo": self.lo, "hi": self.hi,
                "scale": "log" if self.log else "linear"}


def parse_vary(text: str) -> Input:
    """NAME=LO:HI or NAME=LO:HI:log; SensitivityError for anything else,
    an unknown setting, an integer setting or switch, or LO >= HI."""
    name, eq, rng = text.partition("=")
    parts = rng.split(":")
    log = len(parts) == 3 and parts[2].strip() == "log"
    where = f"--vary {text!r}"
    if not eq or not name.strip() or len(parts) not in (2, 3) or (len(parts) == 3 and not log):
        raise SensitivityError(f"{where}: NAME=LO:HI or NAME=LO:HI:log expected")
    try:
        lo, hi = float(parts[0]), float(parts[1])
    except ValueError:
        raise SensitivityError(f"{where}: LO and HI must be numbers") from None
    if not (math.isfinite(lo) and math.isfinite(hi)):
        raise SensitivityError(f"{where}: LO and HI must be finite")
    if not lo < hi:
        raise SensitivityError(f"{where}: LO {parts[0]} must be below HI {parts[1]}")
    if log and not lo > 0:
        raise SensitivityError(f"{where}: a log range needs LO above 0")
    name = name.strip()
    kind = "real" if name in _ex.RUN_PARAMETERS else getattr(_settings.BY_NAME.get(name),
                                                             "type", None)
    why = {None: "no such setting (ufpbox --list-settings)",
           "integer": "an integer setting or switch cannot be varied continuously (sweep it "
                      "with ufpfit sweep --axis)"}
    if kind in why:
        raise SensitivityError(f"--vary {name}: {why[kind]}")
    return Input(name, lo, hi, log)


def parse_outputs(text: Optional[str]) -> List[str]:
    """The quantities of ``--outputs`` (comma-separated names of
    ``ufpbox.derived.QUANTITIES``)."""
    if text is None:
        return ["number_below_10nm"]
    names = [t.strip() for t in text.split(",") if t.strip()]
    if not names:
        raise SensitivityError("--outputs: one quantity or more, comma-separated")
    for n in names:
        if n not in _derived.QUANTITIES:
            raise SensitivityError(f"--outputs: unknown quantity {n!r}; known: "
                                   f"{', '.join(_derived.QUANTITIES)}")
    if len(set(names)) != len(names):
        raise SensitivityError(f"--outputs {text}: a quantity named twice")
    return names


def check_design(k: int, n: int, bootstrap: int, seed: int) -> None:
    for what, v, low in (("--samples", n, 2), ("--bootstrap", bootstrap, 0), ("--seed", seed, 0)):
        if isinstance(v, bool) or not isinstance(v, int) or v < low:
            raise SensitivityError(f"{what} needs a whole number of at least {low}, not {v!r}")
    if k < 1:
        raise SensitivityError("--vary: at least one input to vary")
    runs = n * (k + 2)
    if runs > MAX_RUNS:
        raise SensitivityError(f"--samples {n} with {k} inputs is {runs} runs (N (k + 2)); at "
                               f"most {MAX_RUNS}, the cap of sweeps")


def unit_design(k: int, n: int, seed: int) -> np.ndarray:
    """The N (k + 2) x k design on the unit cube (blocks A, B, A_B^1 ..
    A_B^k), from the seed."""
    # The OpenTURNS objects live in the inner function, so that they are
    # gone (their wrappers' handler with them) before the handler is put back.
    with _KeepSignals():
        return _unit_design(k, n, seed)


def _unit_design(k, n, seed):
    ot = _openturns()
    ot.RandomGenerator.SetSeed(int(seed))
    dist = ot.ComposedDistribution([ot.Uniform(0.0, 1.0)] * k)
    experiment = ot.LowDiscrepancyExperiment(ot.SobolSequence(), dist, n, False)
    experiment.setRandomize(True)
    return np.array(ot.SobolIndicesExperiment(experiment, False).generate())


def base_rows(n: int, k: int, rows) -> np.ndarray:
    """The base row (0..N-1) of each design row."""
    return np.asarray(rows) % n


def estimate(unit: np.ndarray, y: np.ndarray, n: int, k: int, *, estimator=DEFAULT_ESTIMATOR,
             bootstrap=DEFAULT_BOOTSTRAP, seed=1, keep=None) -> List[Dict[str, object]]:
    """First-order and total indices of each column of ``y`` (design rows
    x outputs) with their 95 % bootstrap intervals, over the base rows
    ``keep`` (a boolean array of N; all when None)."""
    with _KeepSignals():
        return _estimate(unit, y, n, k, estimator, bootstrap, seed, keep)


def _estimate(unit, y, n, k, estimator, bootstrap, seed, keep):
    ot = _openturns()
    if estimator not in ESTIMATORS:
        raise SensitivityError(f"--estimator {estimator!r}: one of {', '.join(ESTIMATORS)}")
    keep = np.ones(n, dtype=bool) if keep is None else np.asarray(keep, dtype=bool)
    used = np.flatnonzero(keep)
    rows = np.concatenate([b * n + used for b in range(k + 2)])
    m = used.size
    x = ot.Sample(np.ascontiguousarray(unit[rows]))
    y = np.asarray(y, dtype=float).reshape(len(unit), -1)
    out = []
    for j in range(y.shape[1]):
        col = y[rows, j]
        entry = {"mean": float(np.mean(col)), "variance": float(np.var(col))}
        if not np.all(np.isfinite(col)) or not np.var(col) > 0:
            nan = [math.nan] * k
            entry.update(first_order=nan, total_order=nan,
                         first_order_interval=[[math.nan, math.nan]] * k,
                         total_order_interval=[[math.nan, math.nan]] * k,
                         note="the output does not vary (or is not finite) over the design: "
                              "no indices")
            out.append(entry)
            continue
        try:
            entry.update(_indices(ot, x, col, m, estimator, bootstrap, seed, k))
        except (TypeError, RuntimeError, ValueError) as e:
            # OpenTURNS's own refusals (an output without variance in a block).
            nan = [math.nan] * k
            entry.update(first_order=nan, total_order=nan,
                         first_order_interval=[[math.nan, math.nan]] * k,
                         total_order_interval=[[math.nan, math.nan]] * k,
                         note=f"no indices: {str(e).strip()}")
        out.append(entry)
    return out


def _indices(ot, x, col, m, estimator, bootstrap, seed, k):
    ot.RandomGenerator.SetSeed(int(seed))
    algo = getattr(ot, ESTIMATORS[estimator])(x, ot.Sample(col.reshape(-1, 1)), m)
    entry = {"first_order": [float(v) for v in algo.getFirstOrderIndices()],
             "total_order": [float(v) for v in algo.getTotalOrderIndices()]}
    if bootstrap > 0:
        algo.setBootstrapSize(int(bootstrap))
        algo.setConfidenceLevel(CONFIDENCE)
        for name, get in (("first_order_interval", algo.getFirstOrderIndicesInterval),
                          ("total_order_interval", algo.getTotalOrderIndicesInterval)):
            iv = get()
            lo, hi = iv.getLowerBound(), iv.getUpperBound()
            entry[name] = [[float(lo[i]), float(hi[i])] for i in range(k)]
    return entry


def sobol_indices(func: Callable[[np.ndarray], np.ndarray], inputs: Sequence[Input], n: int, *,
                  estimator=DEFAULT_ESTIMATOR, bootstrap=DEFAULT_BOOTSTRAP, seed=1):
    """The indices of a vectorised ``func`` (rows of input values -> one
    value per row, or rows x outputs) over ``inputs``: the design,
    estimation and bootstrap of the model's analysis, for any function."""
    k = len(inputs)
    check_design(k, n, bootstrap, seed)
    unit = unit_design(k, n, seed)
    values = np.column_stack([inp.value(unit[:, i]) for i, inp in enumerate(inputs)])
    y = np.asarray(func(values), dtype=float).reshape(len(unit), -1)
    return estimate(unit, y, n, k, estimator=estimator, bootstrap=bootstrap, seed=seed)


# -- the model's runs -------------------------------------------------------

@dataclass(frozen=True)
class OutputSpec:
    """What a run is reduced to: each quantity of each box at each time."""
    quantities: Tuple[str, ...]
    boxes: Tuple[int, ...]
    times: Optional[Tuple[float, ...]]      # None: the last output time



def _reduce(ds, spec: OutputSpec):
    """The outputs of one run's dataset, in the order of spec.names();
    ValueError when it lacks a requested time."""
    t = np.asarray(ds["time"].values, dtype=float)
    times = spec.times if spec.times is not None else (float(t[-1]),)
    idx = []
    for want in times:
        hit = np.flatnonzero(np.abs(t - want) <= 1e-9 * max(1.0, abs(want)))
        if hit.size == 0:
            raise ValueError(f"the run has no output at {want:g} s (its outputs are at "
                             f"{', '.join(f'{v:g}' for v in t[:8])}"
                             + (", ..." if t.size > 8 else "") + " s)")
        idx.append(int(hit[0]))
    part = ds.isel(time=idx).sel(box=list(spec.boxes))
    q = _derived.of_run(part, list(spec.quantities), classes=False)
    values = [q[name].transpose("box", "time").values for name in spec.quantities]
    return [float(v) for v in np.concatenate([v.ravel() for v in values])], times


def run_outputs(point, stage="main", spec: OutputSpec = None):
    """("ok", outputs) of one run reduced to ``spec``, or ("error", kind,
    message); a module-level function, so that a Dask worker runs it."""
    result = _ex.run_point(point, stage)
    if result[0] != "ok":
        return result
    ds = result[1]
    if ds.attrs.get("run_status", "completed") != "completed":
        return ("error", "run", f"the run ended {ds.attrs.get('run_status')}: "
                                f"{ds.attrs.get('run_message', '')}")
    try:
        values, _ = _reduce(ds, spec)
    except ValueError as e:
        return ("error", "output", str(e))
    return ("ok", values)


def _utc_now():
    return _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _finite_or_none(x):
    if isinstance(x, float) and not math.isfinite(x):
        return None
    if isinstance(x, dict):
        return {k: _finite_or_none(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [_finite_or_none(v) for v in x]
    if isinstance(x, np.generic):
        return _finite_or_none(x.item())
    return x


def _float(x):
    return math.nan if x is None else float(x)


class _Folder:
    """The analysis's output folder, locked as fits lock theirs (one flock
    on the folder, the lock file naming the process)."""

    def __init__(self, path, resume, record=RECORD, what="analysis"):
        from .. import fit
        self.path = os.fspath(path)
        self.record_path = os.path.join(self.path, record)
        if resume and not os.path.isfile(self.record_path):
            raise SensitivityError(f"--resume: no {self.record_path} to continue")
        try:
            os.makedirs(self.path, exist_ok=True)
        except OSError as e:
            raise SensitivityFailed(f"cannot create output folder \"{self.path}\": "
                                    f"{e.strerror}") from None
        self._lock = fit.FolderLock(self.path)
        self.record = None
        if resume:
            try:
                with open(self.record_path) as f:
                    self.record = json.load(f)
            except (OSError, ValueError) as e:
                raise SensitivityError(f"--resume: cannot read {self.record_path}: {e}") from None
            if not isinstance(self.record, dict) or "inputs" not in self.record:
                raise SensitivityError(f"--resume: {self.record_path} is not the record of a "
                                       f"{what}")
        elif os.path.lexists(self.record_path):
            raise SensitivityError(f"{self.record_path} exists: give --resume to continue that "
                                   f"{what}, or another --output-dir")

    def release(self):
        self._lock.release()


class RecordedRuns:
    """What a sensitivity analysis and a prediction share: their runs,
    each reduced by a task to a list of outputs and kept by its row
    (``outputs``, ``failures``), the record rewritten as they finish and
    when the job ends, the job's end recorded however it ends."""

    def _run_rows(self, rows, task, label, after=None):
        """The runs of ``rows`` (self.point(row)) on the executor."""
        done = [0]

        def finished(i, result, elapsed):
            row = rows[i]
            if result[0] == "ok":
                self.outputs[row] = result[1]
            else:
                self.failures[row] = (result[1], result[2])
            done[0] += 1
            shown.update(done[0])
            if after:
                after()
            if time.monotonic() - self.written >= WRITE_INTERVAL:
                self.write()

        if rows:
            shown = self.progress.batch(label, len(rows))
            try:
                _ex.run_points(self.ex, [self.point(r) for r in rows], finished, keep=False,
                               task=task)
            finally:
                shown.close(last_line=done[0] == len(rows))

    def _recorded(self, body):
        """``body()`` with the record written first and the end recorded:
        completed, failed (SensitivityFailed goes on) or interrupted
        (KeyboardInterrupt goes on)."""
        if self.folder is None:
            self.start()
        try:
            self.write()
            body()
        except KeyboardInterrupt:
            self._end("interrupted", f"interrupted by {self.stop.name}" if self.stop
                      else "interrupted")
            raise
        except (SensitivityFailed, _ex.ExecutorError) as e:
            self._end("failed", str(e))
            raise SensitivityFailed(str(e)) from None
        self._end("completed", None)
        return self.results

    def _end(self, status, reason):
        self.status, self.reason = status, reason
        if self.folder is not None:
            held = self.stop.held if self.stop else (lambda w, last=False: w())
            held(self.write, last=True)
            self.folder.release()

    def _run_fields(self, doc):
        """The record's fields of when and how the runs were made."""
        doc["timing"] = {"started": self.started, "written": _utc_now(),
                         "seconds": round(time.monotonic() - self.t0, 3),
                         "resumes": self.resumes}
        doc["executor"] = {"kind": getattr(self.ex, "kind", None),
                           "workers": getattr(self.ex, "workers", None),
                           "command": self.command}
        return doc

    def write(self):
        path = self.folder.record_path
        tmp = path + ".tmp"
        try:
            with open(tmp, "w") as f:
                json.dump(_finite_or_none(self.document()), f, indent=1, allow_nan=False)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
            self.written = time.monotonic()
        except OSError as e:
            raise SensitivityFailed(f"cannot write {path}: {e.strerror or e}") from None

    def _save(self, ds, name):
        """``ds`` as the NetCDF file ``name`` of the folder, replaced whole."""
        path = os.path.join(self.folder.path, name)
        ds.to_netcdf(path + ".tmp", engine="netcdf4")
        os.replace(path + ".tmp", path)


class Analysis(RecordedRuns):
    """One sensitivity analysis of the model: ``run()`` makes the design's
    runs (those a resumed record holds are taken from it), estimates the
    indices and writes sensitivity.json, the sample file and the figures
    into ``output_dir``."""

    def __init__(self, inputs: Sequence[Input], settings: Dict[str, str], spec: OutputSpec, *,
                 samples=DEFAULT_SAMPLES, estimator=DEFAULT_ESTIMATOR,
                 bootstrap=DEFAULT_BOOTSTRAP, seed=1, ex=None, output_dir="sensitivity",
                 resume=False, progress=None, stop=None, command=None, figures=True):
        from .. import fit
        self.inputs = list(inputs)
        names = [i.name for i in self.inputs]
        if len(set(names)) != len(names):
            raise SensitivityError("--vary: an input named twice")
        fixed = [n for n in names if n in settings]
        if fixed:
            raise SensitivityError(f"--vary {fixed[0]} and --set {fixed[0]}: an input is "
                                   "either varied or set")
        if estimator not in ESTIMATORS:
            raise SensitivityError(f"--estimator {estimator!r}: one of {', '.join(ESTIMATORS)}")
        self.k = len(self.inputs)
        self.n = samples
        check_design(self.k, samples, bootstrap, seed)
        for b in spec.boxes:
            if b not in MAIN_BOXES:
                raise SensitivityError(f"--box {b}: a box of the main stage (1 or 2)")
        self.settings = _ex.analysis_settings(sorted(settings.items()), names)
        self.spec = spec
        self.estimator, self.bootstrap, self.seed = estimator, bootstrap, seed
        self.ex = ex
        self.progress = progress or fit.Progress()
        self.stop = stop
        self.command = command or []
        self.figures = figures
        self.output_dir = output_dir
        self.resume = resume
        self.status, self.reason = "running", None
        self.outputs = {}            # design row -> list of output values
        self.failures = {}           # design row -> (kind, message)
        self.results = {}
        self.times = None
        self.started = _utc_now()
        self.t0 = time.monotonic()
        self.resumes = []
        self.written = -math.inf
        self.folder = None
        self.unit = None

    # -- the design and its points
    def values(self, row):
        from .fitting import canonical
        return {inp.name: canonical(float(inp.value(self.unit[row, i])))
                for i, inp in enumerate(self.inputs)}

    def point(self, row):
        return _ex.point_of(self.values(row), self.settings)

    def centre(self):
        from .fitting import canonical
        mid = {i.name: canonical(float(i.value(0.5))) for i in self.inputs}
        return _ex.point_of(mid, self.settings)

    def inputs_record(self):
        from .. import model
        version, commit = model._version()
        return {"vary": [i.record() for i in self.inputs],
                "settings": [list(s) for s in self.settings],
                "outputs": list(self.spec.quantities), "boxes": list(self.spec.boxes),
                "times": None if self.spec.times is None else list(self.spec.times),
                "samples": self.n, "runs": self.n * (self.k + 2), "seed": self.seed,
                "estimator": self.estimator, "bootstrap": self.bootstrap,
                "confidence": CONFIDENCE, "design": DESIGN, "version": version,
                "commit": commit}

    # -- checks before any run of the design
    def check(self):
        """Bad input (SensitivityError) before any run of the design: each
        input's ends with the others at their centres, checked by the model
        without running; then one run at the centre, which must give every
        output."""
        from .fitting import canonical
        probes = []
        for i in self.inputs:
            for end in (i.lo, i.hi):
                v = {j.name: canonical(float(j.value(0.5))) for j in self.inputs}
                v[i.name] = canonical(end)
                probes.append(_ex.point_of(v, self.settings))
        refused = _ex.refused_points(probes)
        if refused:
            k, message = next(iter(refused.items()))
            raise SensitivityError(f"the model refuses the point {probes[k].describe()}: "
                                   f"{message}")
        result = run_outputs(self.centre(), "main", self.spec)
        if result[0] != "ok":
            raise SensitivityError(f"the run at the centre of the ranges "
                                   f"({self.centre().describe()}) fails: {result[2]}")
        self.centre_outputs = result[1]

    # -- running
    def start(self):
        self.folder = _Folder(self.output_dir, self.resume)
        try:
            self.unit = unit_design(self.k, self.n, self.seed)
            if self.resume:
                self._take(self.folder.record)
        except BaseException:
            self.folder.release()
            raise

    def _take(self, old):
        where = f"--resume: {self.folder.record_path}"
        now = json.loads(json.dumps(_finite_or_none(self.inputs_record())))
        for key in DECIDING:
            if old["inputs"].get(key) != now.get(key):
                raise SensitivityError(f"{where} is an analysis with another {key} "
                                       f"({old['inputs'].get(key)!r}, now {now.get(key)!r}): "
                                       "its runs are not this analysis's")
        sample = old.get("sample") or {}
        for row, values in zip(sample.get("row", []), sample.get("output", [])):
            self.outputs[int(row)] = [_float(v) for v in values]
        for f in old.get("failures", []):
            self.failures[int(f["run"])] = (f["kind"], f["message"])
        self.resumes = list((old.get("timing") or {}).get("resumes", []))
        self.resumes.append({"at": _utc_now(), "runs_recorded": len(self.outputs) +
                             len(self.failures), "status": old.get("status")})
        self.started = (old.get("timing") or {}).get("started", self.started)
        self.progress.say(f"resuming {self.folder.record_path}: "
                          f"{len(self.outputs) + len(self.failures)} runs recorded, status "
                          f"{old.get('status')}")

    def run(self):
        """The runs, the estimation, the files; returns the results.
        KeyboardInterrupt is recorded (status interrupted) and goes on."""

        def body():
            total = self.n * (self.k + 2)
            todo = [r for r in range(total) if r not in self.outputs and r not in self.failures]
            self._run_rows(todo, functools.partial(run_outputs, spec=self.spec), "sensitivity",
                           self._check_lost)
            self._check_lost()
            self._estimate()
            self.status = "completed"
            self._files()

        return self._recorded(body)

    def _lost(self):
        return sorted({r % self.n for r in self.failures})

    def _check_lost(self):
        lost = self._lost()
        if len(lost) > MAX_LOST * self.n:
            kinds = {}
            for kind, message in self.failures.values():
                kinds.setdefault(message, 0)
                kinds[message] += 1
            first = max(kinds, key=kinds.get)
            raise SensitivityFailed(
                f"{len(lost)} of the {self.n} base rows lost to failed runs (more than "
                f"{MAX_LOST:.0%}): the indices would not be of the design; most often: "
                f"{first} ({kinds[first]} runs); sensitivity.json lists the failures")

    def _estimate(self):
        lost = self._lost()
        keep = np.ones(self.n, dtype=bool)
        keep[lost] = False
        m = len(self.output_records())
        y = np.full((self.n * (self.k + 2), m), math.nan)
        for row, values in self.outputs.items():
            y[row] = values
        est = estimate(self.unit, y, self.n, self.k, estimator=self.estimator,
                       bootstrap=self.bootstrap, seed=self.seed, keep=keep)
        names = [i.name for i in self.inputs]
        indices = {}
        for out, e in zip(self.output_records(), est):
            entry = {"mean": e["mean"], "variance": e["variance"]}
            for key in ("first_order", "total_order"):
                entry[key] = dict(zip(names, e[key]))
                if f"{key}_interval" in e:
                    entry[f"{key}_interval"] = dict(zip(names, e[f"{key}_interval"]))
            if "note" in e:
                entry["note"] = e["note"]
            indices[out["name"]] = entry
        self.results = {"base_rows_used": int(keep.sum()), "base_rows_lost": len(lost),
                        "indices": indices}

    def output_records(self):
        units = {q: _derived.QUANTITIES[q][0] for q in self.spec.quantities}
        times = self.spec.times or ("last",)
        return [{"name": (f"{q}_box{b}_t{t:g}" if t != "last" else f"{q}_box{b}"),
                 "quantity": q, "box": b, "time": t, "units": units[q]}
                for q in self.spec.quantities for b in self.spec.boxes for t in times]

    # -- the record and the files
    def document(self):
        rows = sorted(self.outputs)
        doc = {"program": "ufpfit sensitivity", "status": self.status}
        if self.reason:
            doc["reason"] = self.reason
        doc.update(inputs=self.inputs_record(), outputs=self.output_records())
        doc.update(self.results)
        doc["failures"] = [{"run": r, "base_row": r % self.n, "block": self._block(r),
                            "values": self.values(r), "kind": self.failures[r][0],
                            "message": self.failures[r][1]} for r in sorted(self.failures)]
        doc["sample"] = {"row": rows, "output": [self.outputs[r] for r in rows]}
        return self._run_fields(doc)

    def _block(self, row):
        b = row // self.n
        return "A" if b == 0 else "B" if b == 1 else f"A_B^{self.inputs[b - 2].name}"

    def dataset(self):
        """The sample and the indices as one xarray.Dataset."""
        import xarray as xr
        total = self.n * (self.k + 2)
        outs = self.output_records()
        names = [i.name for i in self.inputs]
        values = np.array([[self.values(r)[n] for n in names] for r in range(total)])
        y = np.full((total, len(outs)), math.nan)
        for r, v in self.outputs.items():
            y[r] = v
        status = np.array(["ok" if r in self.outputs else "failed" if r in self.failures
                           else "not run" for r in range(total)])
        ds = xr.Dataset(
            {"input_value": (("run", "input"), values, {"long_name": "value of the input in "
                                                        "the run"}),
             "output_value": (("run", "output"), y, {"long_name": "output of the run (NaN: "
                                                     "failed)"}),
             "base_row": (("run",), np.arange(total) % self.n),
             "block": (("run",), np.arange(total) // self.n,
                       {"long_name": "block of the design: 0 A, 1 B, 1 + i A_B^i"}),
             "run_status": (("run",), status)},
            coords={"run": np.arange(total), "input": names,
                    "output": [o["name"] for o in outs],
                    "output_units": (("output",), [o["units"] for o in outs])})
        for key in ("first_order", "total_order"):
            a = np.full((len(outs), self.k), math.nan)
            lo = np.full_like(a, math.nan)
            hi = np.full_like(a, math.nan)
            for i, o in enumerate(outs):
                e = self.results.get("indices", {}).get(o["name"], {})
                for j, n in enumerate(names):
                    a[i, j] = _float(e.get(key, {}).get(n))
                    iv = e.get(f"{key}_interval", {}).get(n)
                    if iv:
                        lo[i, j], hi[i, j] = _float(iv[0]), _float(iv[1])
            ds[key] = (("output", "input"), a, {"long_name": f"{key.replace('_', ' ')} Sobol' "
                                                             "index"})
            ds[f"{key}_low"] = (("output", "input"), lo, {"long_name": "lower end of the 95 % "
                                                                       "bootstrap interval"})
            ds[f"{key}_high"] = (("output", "input"), hi, {"long_name": "upper end of the 95 % "
                                                                        "bootstrap interval"})
        rec = self.inputs_record()
        ds.attrs.update(title="ufpbox sensitivity analysis", estimator=self.estimator,
                        samples=self.n, seed=self.seed, bootstrap=self.bootstrap,
                        design=DESIGN, source=f"ufpbox {rec['version']} (commit "
                                              f"{rec['commit']})", status=self.status,
                        Conventions="CF-1.10")
        for i in self.inputs:
            ds.attrs[f"range_{i.name}"] = [i.lo, i.hi]
            ds.attrs[f"scale_{i.name}"] = "log" if i.log else "linear"
        return ds

    def _files(self):
        ds = self.dataset()
        self._save(ds, SAMPLE_FILE)
        files = {"sample": SAMPLE_FILE}
        if self.figures:
            files["indices_figure"] = plot_indices(ds, os.path.join(self.folder.path,
                                                                    "indices.png"))
            files["scatter_figure"] = plot_scatter(ds, os.path.join(self.folder.path,
                                                                    "scatter.png"))
        self.results["files"] = files


# -- figures ----------------------------------------------------------------

def plot_indices(ds, path):
    """Bar chart per output: first-order and total index of each input with
    its 95 % interval."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    outs, names = list(ds["output"].values), list(ds["input"].values)
    fig, axes = plt.subplots(len(outs), 1, figsize=(7.0, 2.4 * len(outs) + 0.6), squeeze=False)
    x = np.arange(len(names))
    for ax, o in zip(axes[:, 0], outs):
        for shift, key, colour in ((-0.18, "first_order", "#4477aa"),
                                   (0.18, "total_order", "#ee6677")):
            v = ds[key].sel(output=o).values
            lo = ds[f"{key}_low"].sel(output=o).values
            hi = ds[f"{key}_high"].sel(output=o).values
            err = np.vstack([np.clip(v - lo, 0, None), np.clip(hi - v, 0, None)])
            err = np.where(np.isfinite(err), err, 0.0)
            ax.bar(x + shift, v, 0.36, color=colour, yerr=err, capsize=3,
                   label="first order" if key == "first_order" else "total")
        ax.axhline(0.0, color="0.3", lw=0.6)
        ax.set_xticks(x, names)
        ax.set_ylim(min(-0.05, float(np.nanmin(ds["first_order_low"].sel(output=o).values))
                        if np.isfinite(ds["first_order_low"].sel(output=o).values).any()
                        else -0.05), 1.05)
        ax.set_ylabel("Sobol' index")
        ax.set_title(str(o), fontsize=9)
        ax.legend(fontsize=8, loc="upper right")
    fig.suptitle(f"Sobol' indices ({ds.attrs['estimator']}, N = {ds.attrs['samples']}, "
                 "95 % bootstrap intervals)", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=300)
    plt.close(fig)
    return os.path.basename(path)


def plot_scatter(ds, path, most=2000):
    """Each output against each input over the runs that finished (at most
    ``most`` of them), so that non-monotonic effects show."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    outs, names = list(ds["output"].values), list(ds["input"].values)
    ok = np.flatnonzero(ds["run_status"].values == "ok")[:most]
    fig, axes = plt.subplots(len(outs), len(names), figsize=(2.2 * len(names) + 0.8,
                                                             2.0 * len(outs) + 0.6),
                             squeeze=False, sharey="row")
    for r, o in enumerate(outs):
        y = ds["output_value"].sel(output=o).values[ok]
        for c, n in enumerate(names):
            ax = axes[r, c]
            ax.plot(ds["input_value"].sel(input=n).values[ok], y, ".", ms=2, alpha=0.5,
                    color="#4477aa")
            if ds.attrs.get(f"scale_{n}") == "log":
                ax.set_xscale("log")
            if r == len(outs) - 1:
                ax.set_xlabel(n)
            if c == 0:
                ax.set_ylabel(f"{o}\n({str(ds['output_units'].sel(output=o).values)})",
                              fontsize=8)
            ax.tick_params(labelsize=7)
    fig.suptitle(f"outputs against inputs ({ok.size} runs)", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=300)
    plt.close(fig)
    return os.path.basename(path)


# -- the Python API ---------------------------------------------------------

def _api_executor(jobs, scheduler):
    if scheduler is not None:
        return _ex.DaskExecutor(scheduler)
    return _ex.ThreadExecutor(jobs)


@contextlib.contextmanager
def _api_folder(output_dir, prefix):
    """``output_dir``, or a temporary folder removed afterwards."""
    if output_dir is not None:
        yield output_dir
        return
    with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
        yield tmp


def _api_run(job, jobs, scheduler):
    """The job's check, its runs on threads or Dask, its dataset."""
    job.check()
    job.ex = _api_executor(jobs, scheduler)
    try:
        job.run()
    finally:
        job.ex.close()
    return job.dataset()


def _api_progress(progress):
    import io
    import sys
    from .. import fit
    return fit.Progress(sys.stderr if progress else io.StringIO())


def _inputs_of(vary):
    if isinstance(vary, dict):
        out = []
        for name, rng in vary.items():
            rng = tuple(rng)
            if len(rng) not in (2, 3) or (len(rng) == 3 and rng[2] != "log"):
                raise SensitivityError(f"vary[{name!r}]: (LO, HI) or (LO, HI, \"log\")")
            out.append(parse_vary(f"{name}={float(rng[0])!r}:{float(rng[1])!r}"
                                  + (":log" if len(rng) == 3 else "")))
        return out
    return [parse_vary(t) for t in vary]


def sensitivity(vary, settings=None, *, outputs=("number_below_10nm",), boxes=(1,), times=None,
                samples=DEFAULT_SAMPLES, estimator=DEFAULT_ESTIMATOR,
                bootstrap=DEFAULT_BOOTSTRAP, seed=1, jobs=None, scheduler=None,
                output_dir=None, resume=False, figures=False, progress=False):
    """Sobol' indices of derived quantities of the model, as ``ufpfit
    sensitivity`` computes them; returns an ``xarray.Dataset``: the sample
    (``input_value`` (run, input), ``output_value`` (run, output),
    ``run_status``) and the indices (``first_order``, ``total_order`` and
    their ``_low``/``_high`` 95 % bounds, (output, input)).

    Parameters
    ----------
    vary : dict or list of str
        Inputs and their ranges: ``{"signm": (1.5, 3), "an0": (1e4, 1e5, "log")}``
        or texts as ``--vary`` takes them (``"an0=1e4:1e5:log"``).
    settings : dict, optional
        Fixed run parameters and settings (values or their texts).
    outputs, boxes, times
        Quantities of ``ufpbox.derived.QUANTITIES``, boxes of the main
        stage, output times in s (None: the last output).
    samples, estimator, bootstrap, seed
        Base size N (N (k + 2) runs), ``"saltelli"``, ``"jansen"`` or
        ``"martinez"``, bootstrap resamples, seed of design and bootstrap.
    jobs, scheduler
        Threads of this process, or the address of a Dask scheduler (or a
        ``distributed.Client``).
    output_dir : str, optional
        Where sensitivity.json, sample.nc (and the figures with
        ``figures``) go; None: a temporary folder, removed afterwards.
    resume : bool
        Continue the sensitivity.json in ``output_dir``.
    progress : bool
        Progress lines on standard error.
    """
    from .. import fit
    _openturns()
    inputs = _inputs_of(vary)
    sets = {str(k): _ex.value_text(v) for k, v in (settings or {}).items()}
    fit.check_settings(sets)
    spec = OutputSpec(tuple(outputs), tuple(int(b) for b in boxes),
                      None if times is None else tuple(float(t) for t in times))
    for q in spec.quantities:
        parse_outputs(q)
    with _api_folder(output_dir, "ufpbox-sensitivity-") as folder:
        job = Analysis(inputs, sets, spec, samples=samples, estimator=estimator,
                       bootstrap=bootstrap, seed=seed, output_dir=folder, resume=resume,
                       progress=_api_progress(progress), figures=figures,
                       command=["ufpbox.sensitivity"])
        return _api_run(job, jobs, scheduler)
