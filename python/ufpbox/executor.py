"""Where the runs of a sweep or a fit go: threads of this process, or a Dask
cluster.

A *point* is one run: its ``signm`` and ``mu`` texts and its settings, each a
(NAME, VALUE) text as ``--set`` takes it.  ``run_point`` makes the run with
the in-memory module (``ufpbox.run``) and gives back its dataset, or the
error it raised; being a plain function of plain values, it runs the same on
a thread here (the module releases the GIL while the model runs) and as a
task on a Dask worker, and gives the same bits either way (the model is the
same code with the same inputs; nothing depends on the thread or process).

``executor(kind, ...)`` makes a ThreadExecutor (``"threads"``) or a
DaskExecutor (``"dask"``, with the scheduler's address); ``run_points``
runs a list of points on one and calls back as each finishes.
``sweep(axes, settings)`` runs the grid of any run parameters and settings
and returns one dataset with a dimension per axis.
"""

from __future__ import annotations

import concurrent.futures as _cf
import itertools
import numbers
import os
import time

__all__ = ["Point", "run_point", "executor", "ThreadExecutor", "DaskExecutor", "run_points",
           "sweep", "point_of", "RUN_PARAMETERS"]

RUN_PARAMETERS = ("signm", "mu")

# Settings of every run of the analysis tools (fits, sweeps) unless the user
# sets them: the BDF integrator at a tolerance that keeps each bin's mass
# within a few 1e-6 of the converged answer (docs/numerics.md).
ANALYSIS_SETTINGS = (("integrator", "2"), ("itol", "1e-6"))


class ExecutorError(RuntimeError):
    """The executor cannot run points: no workers, or workers that keep dying."""


class Point(tuple):
    """(signm text, mu text, ((name, value text), ...)); hashable, so that it
    keys a cache of evaluations."""

    def __new__(cls, signm, mu, settings=()):
        return super().__new__(cls, (signm, mu, tuple((str(n), str(v)) for n, v in settings)))

    def __getnewargs__(self):           # pickled for a Dask task
        return tuple(self)

    @property
    def signm(self):
        return self[0]

    @property
    def mu(self):
        return self[1]

    @property
    def settings(self):
        return self[2]

    def describe(self):
        words = [f"signm={self.signm}", f"mu={self.mu}"]
        return " ".join(words + [f"{n}={v}" for n, v in self.settings])


def value_text(value):
    """The text a value is handed to a run as: the shortest text of the
    number, str as given."""
    if isinstance(value, str):
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{value!r}: a number or a str")
    if isinstance(value, numbers.Integral):
        return str(int(value))
    return repr(float(value))


def point_of(values, settings=()):
    """The Point of a mapping of run parameters and settings (any of them
    may be in ``values``; ``settings`` come first, ``values`` override)."""
    merged = dict(settings)
    merged.update(values)
    signm = merged.pop("signm", None)
    mu = merged.pop("mu", None)
    return Point(None if signm is None else value_text(signm),
                 None if mu is None else value_text(mu),
                 [(n, value_text(v)) for n, v in merged.items()])


def run_point(point, stage="main"):
    """("ok", dataset) of one run, or ("error", kind, message): kind
    "input" for bad input (ValueError), "run" for a run that failed."""
    from . import model
    try:
        ds = model.run(point[0], point[1], dict(point[2]), stage=stage)
    except ValueError as e:
        return ("error", "input", str(e))
    except RuntimeError as e:
        return ("error", "run", str(e))
    return ("ok", ds)


class ThreadExecutor:
    """Runs on threads of this process (the module releases the GIL)."""
    kind = "threads"

    def __init__(self, workers=None):
        from . import model
        self.workers = model._jobs(workers)
        self._pool = _cf.ThreadPoolExecutor(self.workers, thread_name_prefix="ufpbox-run")

    def submit(self, point, stage="main"):
        return self._pool.submit(run_point, point, stage)

    def wait_first(self, futures, timeout):
        done, _ = _cf.wait(futures, timeout=timeout, return_when=_cf.FIRST_COMPLETED)
        return done

    def cancel(self, futures):
        for f in futures:
            f.cancel()

    def close(self):
        # Runs already going finish on their threads; none new starts.
        self._pool.shutdown(wait=False, cancel_futures=True)


class DaskExecutor:
    """Runs as tasks of a Dask distributed cluster (``address``: the
    scheduler's, e.g. tcp://127.0.0.1:8786; or a Client)."""
    kind = "dask"

    def __init__(self, address):
        import distributed
        self._own = not isinstance(address, distributed.Client)
        self.client = distributed.Client(address) if self._own else address
        self.workers = max(1, sum(self.client.nthreads().values()))

    def submit(self, point, stage="main"):
        return self.client.submit(run_point, point, stage, pure=False)

    def wait_first(self, futures, timeout):
        import distributed
        try:
            done = distributed.wait(futures, timeout=timeout, return_when="FIRST_COMPLETED").done
        except distributed.TimeoutError:
            return set()
        return done

    def cancel(self, futures):
        self.client.cancel(list(futures))

    def close(self):
        if self._own:
            self.client.close()


def executor(kind="threads", *, workers=None, scheduler=None):
    """A ThreadExecutor or a DaskExecutor."""
    if kind == "threads":
        if scheduler is not None:
            raise ValueError("--scheduler is for --executor dask")
        return ThreadExecutor(workers)
    if kind == "dask":
        if scheduler is None:
            raise ValueError("--executor dask needs --scheduler ADDRESS (the address of a "
                             "running Dask scheduler, e.g. tcp://127.0.0.1:8786)")
        return DaskExecutor(scheduler)
    raise ValueError(f"executor {kind!r}: threads or dask")


def run_points(ex, points, on_done=None, stage="main"):
    """Runs ``points`` on the executor ``ex``; returns their results (as
    ``run_point``) in order.  ``on_done(k, result, seconds)`` is called in
    this thread as each one finishes.  On KeyboardInterrupt the points not
    yet started are cancelled and the interrupt goes on."""
    futures = {ex.submit(p, stage): k for k, p in enumerate(points)}
    started = time.monotonic()
    results = [None] * len(points)
    pending = set(futures)
    try:
        while pending:
            done = ex.wait_first(pending, 0.2)
            for f in done:
                pending.discard(f)
                k = futures[f]
                results[k] = f.result()
                if on_done:
                    on_done(k, results[k], time.monotonic() - started)
    except BaseException:
        ex.cancel(pending)
        raise
    return results


def sweep(axes, settings=None, *, ex=None, stage="main", on_done=None):
    """The runs of every combination of ``axes`` (an ordered mapping of run
    parameter or setting names to value lists), with ``settings`` for the
    rest, on the executor ``ex`` (default: threads on every processor).
    Returns one xarray Dataset with a dimension per axis in front of those of
    a run; a run that failed is NaN there and listed in ``missing_points``.
    """
    import numpy as np
    import xarray as xr
    names = list(axes)
    values = [list(axes[n]) for n in names]
    combos = list(itertools.product(*values))
    points = [point_of(dict(zip(names, c)), settings or {}) for c in combos]
    own = ex is None
    ex = ex or ThreadExecutor()
    try:
        results = run_points(ex, points, on_done, stage)
    finally:
        if own:
            ex.close()
    bad = [r for r in results if r[0] == "error" and r[1] == "input"]
    if bad:
        raise ValueError(bad[0][2])
    good = [r[1] for r in results if r[0] == "ok"]
    if not good:
        raise RuntimeError("every run failed: " + "; ".join(r[2] for r in results))
    template = good[0]
    # The grid and component variables once, unless a gridded setting
    # changes them (the saturation concentration follows tempinit).
    shared = [v for v in _GRID if v in template and
              all(np.array_equal(g[v].values, template[v].values) for g in good)]
    missing, runs = [], []
    for p, r in zip(points, results):
        if r[0] == "ok":
            ds = r[1]
        else:
            missing.append(f"{p.describe()}: {r[2]}")
            ds = xr.full_like(template, np.nan)
        runs.append(ds.drop_vars(shared))
    shape = [len(v) for v in values]
    stacked = _stack(runs, names, values, shape)
    for v in shared:
        stacked[v] = template[v]
    stacked.attrs = {k: v for k, v in template.attrs.items()
                     if k not in ("title", "history", "run_status", "run_message")
                     and k not in {f"setting_{n}" for n in names}}
    stacked.attrs["missing_points"] = "; ".join(missing)
    return stacked


# Variables of a run that are the same for every point of a sweep (the grid).
_GRID = ("diameter_fixed", "bin_width", "boundary", "molar_mass",
         "saturation_vapour_pressure", "saturation_concentration",
         "enthalpy_of_vaporisation", "surface_tension")


def _stack(runs, names, values, shape):
    import xarray as xr
    if not names:
        return runs[0]
    n = len(runs) // shape[0]
    parts = [_stack(runs[i * n:(i + 1) * n], names[1:], values[1:], shape[1:])
             for i in range(shape[0])]
    import numpy as np
    coord = np.asarray([float(v) for v in values[0]])
    return xr.concat(parts, dim=xr.DataArray(coord, dims=names[0], name=names[0]),
                     combine_attrs="drop_conflicts")
