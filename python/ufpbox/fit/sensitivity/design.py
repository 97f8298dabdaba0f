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

import math
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence

import numpy as np

from ...analysis import derived as _derived
from .. import executor as _ex
from ... import settings as _settings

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
