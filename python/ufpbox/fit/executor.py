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
``Grid(axes, settings)`` is the cross product of any run parameters and
settings, each value checked as ``--set`` checks it, at most MAX_POINTS
points; ``refused_points`` finds the points the model refuses (a value out
of its range for the point's other settings, a component split that is not
a number) by checking each without running it.  ``sweep(axes, settings)``
runs a grid and returns one dataset with a dimension per axis; a point that
is refused or fails is NaN there, the others are kept.

An executor that cannot run points at all (a Dask scheduler that has had no
workers for its timeout, workers that keep dying, a scheduler that cannot be
reached) raises ExecutorError; a point's own failure never does.
"""

from __future__ import annotations

import concurrent.futures as _cf
import numbers
import time

# The points and grids, here too: the names of the executors' module.
from .points import (ANALYSIS_SETTINGS, MAX_POINTS, RUN_PARAMETERS, Grid, Point, _axis_values,
                     _check_set, _quoted, _run_files, _Subset, analysis_settings, point_of,
                     refusal_summary, refused_points, run_point, value_text)  # noqa: F401

__all__ = ["Point", "run_point", "executor", "ThreadExecutor", "DaskExecutor", "run_points",
           "sweep", "point_of", "RUN_PARAMETERS"]
__all__ += ["ANALYSIS_SETTINGS", "ExecutorError", "MAX_POINTS", "DASK_TIMEOUT", "Grid",
            "refused_points", "refusal_summary", "analysis_settings"]

# Seconds a Dask scheduler may go without workers (or out of reach) before
# the job ends as failed.
DASK_TIMEOUT = 60.0


class ExecutorError(RuntimeError):
    """The executor cannot run points: no workers, or workers that keep dying."""


class ThreadExecutor:
    """Runs on threads of this process (the module releases the GIL)."""
    kind = "threads"

    def __init__(self, workers=None):
        from .. import model
        self.workers = model._jobs(workers)
        self._pool = _cf.ThreadPoolExecutor(self.workers, thread_name_prefix="ufpbox-run")

    def submit(self, point, stage="main", task=None):
        return self._pool.submit(task or run_point, point, stage)

    def wait_first(self, futures, timeout):
        done, _ = _cf.wait(futures, timeout=timeout, return_when=_cf.FIRST_COMPLETED)
        return done

    def result(self, future, point):
        return future.result()

    def cancel(self, futures):
        for f in futures:
            f.cancel()

    def close(self):
        # Runs already going finish on their threads; none new starts.
        self._pool.shutdown(wait=False, cancel_futures=True)


class DaskExecutor:
    """Runs as tasks of a Dask distributed cluster (``address``: the
    scheduler's, e.g. tcp://127.0.0.1:8786; or a Client).  ``timeout``
    seconds: how long the scheduler may take to answer, and how long it may
    go without workers (or the connection to it stay lost) before the
    points not finished end in ExecutorError; so does a point whose task
    killed its workers (KilledWorker) or could not run on a worker."""
    kind = "dask"

    def __init__(self, address, timeout=DASK_TIMEOUT):
        import distributed
        self.timeout = float(timeout)
        self._own = not isinstance(address, distributed.Client)
        if self._own:
            try:
                self.client = distributed.Client(address, timeout=self.timeout)
            except ValueError as e:
                raise ValueError(f"--scheduler {address!r}: {e}") from None
            except (OSError, TimeoutError) as e:
                raise ExecutorError(f"cannot reach the Dask scheduler {address} within "
                                    f"{self.timeout:g} s (--dask-timeout): {e}") from None
        else:
            self.client = address
        self.address = self.client.scheduler.address
        threads = sum(self.client.nthreads().values())
        self.workers = max(1, threads)
        self._looked = time.monotonic()
        self._alone_since = None if threads else self._looked

    def submit(self, point, stage="main", task=None):
        return self.client.submit(task or run_point, point, stage, pure=False)

    def wait_first(self, futures, timeout):
        import distributed
        try:
            done = distributed.wait(futures, timeout=timeout, return_when="FIRST_COMPLETED").done
        except distributed.TimeoutError:
            done = set()
        if not done:
            self._watch()
        return done

    def _watch(self):
        """ExecutorError once the scheduler has had no workers, or the
        client no connection to it, for ``timeout`` seconds (asked at most
        once a second)."""
        now = time.monotonic()
        if now - self._looked < 1.0:
            return
        self._looked = now
        status = self.client.status
        threads = 0
        if status == "running":
            workers = self.client.scheduler_info().get("workers", {})
            threads = sum(w.get("nthreads", 0) for w in workers.values())
        if threads:
            self.workers = threads
            self._alone_since = None
            return
        if self._alone_since is None:
            self._alone_since = now
        elif now - self._alone_since >= self.timeout:
            what = ("has had no workers" if status == "running" else
                    f"has been out of reach (the client's connection is {status})")
            raise ExecutorError(f"the Dask scheduler {self.address} {what} for "
                                f"{self.timeout:g} s (--dask-timeout)")

    def result(self, future, point):
        import distributed
        try:
            return future.result()
        except distributed.KilledWorker as e:
            raise ExecutorError(f"the Dask workers of the scheduler {self.address} keep dying: "
                                f"the point {point.describe()} was tried on workers that each "
                                f"died running it ({e})") from None
        except Exception as e:          # the task did not run: the worker's fault, not the point's
            raise ExecutorError(f"a Dask worker of the scheduler {self.address} could not run "
                                f"the point {point.describe()}: {type(e).__name__}: {e}") from None

    def cancel(self, futures):
        self.client.cancel(list(futures))

    def close(self):
        if self._own:
            self.client.close(timeout=min(self.timeout, 10.0))


def executor(kind="threads", *, workers=None, scheduler=None, timeout=DASK_TIMEOUT):
    """A ThreadExecutor or a DaskExecutor (``timeout``: DaskExecutor's)."""
    if kind == "threads":
        if scheduler is not None:
            raise ValueError("--scheduler is for --executor dask")
        return ThreadExecutor(workers)
    if kind == "dask":
        if scheduler is None:
            raise ValueError("--executor dask needs --scheduler ADDRESS (the address of a "
                             "running Dask scheduler, e.g. tcp://127.0.0.1:8786)")
        return DaskExecutor(scheduler, timeout)
    raise ValueError(f"executor {kind!r}: threads or dask")


def run_points(ex, points, on_done=None, stage="main", *, keep=True, on_wait=None, task=None):
    """Runs ``points`` (a sequence) on the executor ``ex``, handing it at
    most twice as many at a time as it has workers, so that neither side
    holds more than that many results; returns their results (as
    ``run_point``) in order, or None when ``keep`` is false (then
    ``on_done`` takes each).  ``on_done(k, result, seconds)`` is called in
    this thread as each one finishes, ``on_wait(seconds)`` every 0.2 s that
    none does.  ExecutorError when the executor cannot run them.  On
    KeyboardInterrupt (or any exception) the points not finished are
    cancelled and the exception goes on.  ``task(point, stage)``, a
    module-level function (a Dask task is pickled), in place of
    ``run_point``: one that reduces a run to what is needed where it ran,
    so that no dataset travels or is kept."""
    n = len(points)
    results = [None] * n if keep else None
    started = time.monotonic()
    running = {}
    following = 0
    try:
        while following < n or running:
            while following < n and len(running) < 2 * max(1, ex.workers):
                f = (ex.submit(points[following], stage) if task is None else
                     ex.submit(points[following], stage, task))
                running[f] = following
                following += 1
            done = ex.wait_first(set(running), 0.2)
            if not done and on_wait:
                on_wait(time.monotonic() - started)
            for f in done:
                k = running.pop(f)
                result = ex.result(f, points[k])
                if keep:
                    results[k] = result
                if on_done:
                    on_done(k, result, time.monotonic() - started)
    except BaseException:
        ex.cancel(running)
        raise
    return results


def point_status(result):
    """(status, exit status) of a point from its result (as ``run_point``),
    as the program's sweeps record a pair: how the run ended and 0, or
    "failed" and 2 for bad input (refused), 1 for a run that failed."""
    if result[0] == "ok":
        return str(result[1].attrs.get("run_status", "completed")), 0
    return "failed", 2 if result[1] == "input" else 1


def sweep(axes, settings=None, *, ex=None, stage="main", on_done=None):
    """The runs of the Grid of ``axes`` (an ordered mapping of run parameter
    or setting names to values) with ``settings`` for the rest, on the
    executor ``ex`` (default: threads on every processor).  Returns one
    xarray Dataset with a dimension per axis in front of those of a run.  A
    point that the model refuses or whose run fails is NaN there, "failed"
    in the coordinate ``point_status`` with the program's exit status in
    ``point_exit_status`` (2 refused, 1 failed) and its reason in the
    attribute ``missing_points``; the others are kept.  ValueError for a bad grid (see
    Grid) or when the model refuses every point; RuntimeError when every
    run failed.  ``on_done(k, result, seconds)`` as in ``run_points``, k the
    point's index in the grid.
    """
    import numpy as np
    import xarray as xr
    grid = Grid(axes, settings or ())
    own = ex is None
    ex = ex or ThreadExecutor()
    try:
        refused = refused_points(grid, ex.workers if ex.kind == "threads" else None)
        if len(refused) == len(grid):
            raise ValueError(refusal_summary(grid, refused))
        todo = [k for k in range(len(grid)) if k not in refused]
        done = (None if on_done is None else
                lambda i, result, seconds: on_done(todo[i], result, seconds))
        ran = run_points(ex, _Subset(grid, todo), done, stage)
    finally:
        if own:
            ex.close()
    results = {k: ("error", "input", m) for k, m in refused.items()}
    results.update(zip(todo, ran))
    results = [results[k] for k in range(len(grid))]
    good = [r[1] for r in results if r[0] == "ok"]
    if not good:
        raise RuntimeError("every run failed: " + "; ".join(r[2] for r in results))
    template = good[0]
    # The grid and component variables once, unless a gridded setting
    # changes them (the saturation concentration follows tempinit).
    shared = [v for v in _GRID if v in template and
              all(np.array_equal(g[v].values, template[v].values) for g in good)]
    missing, runs = [], []
    for k, r in enumerate(results):
        if r[0] == "ok":
            ds = r[1]
        else:
            missing.append(f"{grid.describe(k)} (failed, exit status {point_status(r)[1]}): "
                           f"{r[2]}")
            ds = xr.full_like(template, np.nan)
        runs.append(ds.drop_vars(shared))
    values = [[v for _, v in items] for _, items in grid.axes]
    stacked = _stack(runs, grid.names, values, list(grid.shape))
    for v in shared:
        stacked[v] = template[v]
    status, exit_status = zip(*(point_status(r) for r in results))
    stacked = stacked.assign_coords(
        point_status=(tuple(grid.names), np.array(status, dtype=str).reshape(grid.shape)),
        point_exit_status=(tuple(grid.names),
                           np.array(exit_status, dtype=np.int32).reshape(grid.shape)))
    stacked.attrs = {k: v for k, v in template.attrs.items()
                     if k not in ("title", "history", "run_status", "run_message")
                     and k not in {f"setting_{n}" for n in grid.names}}
    stacked.attrs["missing_points"] = "; ".join(missing)
    return stacked


# Variables of a run that are the same for every point of a sweep (the grid).
_GRID = ("diameter_fixed", "bin_width", "boundary", "molar_mass",
         "saturation_vapour_pressure", "saturation_concentration",
         "enthalpy_of_vaporisation", "surface_tension")


def _stack(runs, names, values, shape):
    import numpy as np
    import xarray as xr
    if not names:
        return runs[0]
    n = len(runs) // shape[0]
    parts = [_stack(runs[i * n:(i + 1) * n], names[1:], values[1:], shape[1:])
             for i in range(shape[0])]
    coord = np.asarray(values[0], dtype=float)
    return xr.concat(parts, dim=xr.DataArray(coord, dims=names[0], name=names[0]),
                     combine_attrs="drop_conflicts")
