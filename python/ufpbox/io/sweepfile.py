"""The NetCDF file of a sweep of ``ufpfit sweep``, written point by point as
the runs finish, so that a sweep holds no more than the runs it is waiting
for, whatever its number of points.

The file has a dimension per axis (in the order of the grid) in front of
the dimensions of a run (``ufpbox.nc``, docs/formats.md): each run variable
``NAME(AXES..., time, ...)``, NaN where a point has no values (refused,
failed or not run) and at times a point's run did not reach.  A grid or
component variable (no time or box dimension) is kept once unless a
gridded setting changes it (the saturation concentration follows
``tempinit``); then it has the axes too.  Per point, as the program's sweeps
record a pair: ``point_status`` (how the run ended: "completed",
"time-limit", "failed"; "not run"), ``point_exit_status`` (0; 2 refused as
bad input, 1 a run that failed; -1 not run) and ``point_message`` (why a
point has no values).  Each axis has its coordinate (the values the runs
had) and ``AXIS_text`` (the texts handed to them); these and the point
variables are coordinates of every variable with the axes.  The global attributes
are those shared by every finished run (its settings among them) and the
sweep's: ``sweep_status`` ("completed": every point ran, and at least one
finished; "failed": none finished, or the executor could not run them;
"interrupted by SIGTERM", ...), ``sweep_message``, the counts of points,
and ``missing_points``, the first points that did not finish.

The file is written as ``PATH.part-PID`` and renamed to PATH when the
sweep ends, in every ending that lets the process close it (completed,
failed, interrupted by a signal); a process killed outright leaves the
part file.
"""

from __future__ import annotations

import os
import time

import numpy as np

from ..settings import BY_NAME
from .variables import _STATIC_DIMS

__all__ = ["SweepFile", "NOT_RUN", "FINISHED"]

NOT_RUN = "not run"
FINISHED = ("completed", "time-limit")
# Attributes of one run that do not describe a sweep of them.
_RUN_ONLY = ("title", "history", "run_status", "run_message", "signm", "mu", "signm_text",
             "mu_text")
# Points named in the attribute missing_points (point_message has them all).
_LISTED = 20
# Seconds between the writes of the file's metadata while it grows.
_SYNC_EVERY = 30.0


class SweepFile:
    """The file of the sweep of ``grid`` (an ``executor.Grid``) at ``path``;
    ``attrs`` go into its global attributes.  ``add(k, ds)`` writes the
    run of point k, ``fail(k, status, message)`` records a point that has
    none, ``close(status, message)`` ends the file.  OSError (naming the
    file) when it cannot be written."""

    def __init__(self, path, grid, attrs=None):
        import netCDF4
        self.path = os.fspath(path)
        if os.path.isdir(self.path):
            raise IsADirectoryError(f"--output {self.path}: a folder; name the sweep's "
                                    "NetCDF file")
        if not grid.axes:
            raise ValueError("a sweep file needs at least one axis")
        self.grid = grid
        self.part = f"{self.path}.part-{os.getpid()}"
        try:
            self.nc = netCDF4.Dataset(self.part, "w", format="NETCDF4")
        except OSError as e:
            raise OSError(f"cannot write the sweep file {self.part}: "
                          f"{e.strerror or e}") from None
        self.attrs = dict(attrs or {})
        self.axis_dims = tuple(grid.names)
        self.finished = np.zeros(grid.shape, dtype=bool)
        self.counts = {}
        self.missing = []
        self.template = None
        self.synced = time.monotonic()
        try:
            self._define_axes()
        except BaseException:
            self.nc.close()
            raise

    # -- the sweep's own variables
    def _define_axes(self):
        nc = self.nc
        for name, items in self.grid.axes:
            nc.createDimension(name, len(items))
            v = nc.createVariable(name, "f8", (name,))
            row = BY_NAME.get(name)
            if row is None:
                v.setncatts({"units": "1", "long_name": f"run parameter {name}"})
            else:
                v.setncatts({"units": "1" if row.unit == "-" else row.unit,
                             "long_name": f"setting {name}"})
            v[:] = np.array([value for _, value in items], dtype=float)
            t = nc.createVariable(f"{name}_text", str, (name,))
            t.long_name = f"text of {name} handed to the runs"
            t[:] = np.array([text for text, _ in items], dtype=object)
        # The texts and each point's status label the points: coordinates
        # of every variable with the sweep's axes.
        self.coordinates = " ".join([f"{name}_text" for name in self.axis_dims]
                                    + ["point_status", "point_exit_status", "point_message"])
        for name, meaning, fill in (
                ("point_status", "how the run of the point ended: completed, time-limit, "
                                 "failed or not run", NOT_RUN),
                ("point_exit_status", "exit status of the point's run: 0 finished, 2 refused "
                                      "(bad input), 1 failed, -1 not run", -1),
                ("point_message", "why the point has no values (empty for a finished run)",
                 "")):
            kind = str if isinstance(fill, str) else "i4"
            v = nc.createVariable(name, kind, self.axis_dims)
            v.long_name = meaning
            v[...] = np.full(self.grid.shape, fill, dtype=object if kind is str else np.int32)
        nc.sweep_status = "running"

    # -- the run variables, from the first run that finished
    def _define_runs(self, ds):
        nc = self.nc
        self.times = []
        self.time_index = {}
        self.sorted = True
        for d, n in ds.sizes.items():
            if d == "time":
                continue
            nc.createDimension(d, n)
            v = nc.createVariable(d, ds[d].dtype, (d,))
            v.setncatts(dict(ds[d].attrs))
            v[:] = ds[d].values
        nc.createDimension("time", None)
        v = nc.createVariable("time", "f8", ("time",))
        v.setncatts(dict(ds["time"].attrs))
        self.per_point, self.static = [], []
        t_chunk = max(1, ds.sizes.get("time", 1))
        for name, var in ds.data_vars.items():
            if set(var.dims) <= _STATIC_DIMS:
                self.static.append(name)
                continue
            self.per_point.append(name)
            chunks = [1] * len(self.axis_dims) + [t_chunk if d == "time" else ds.sizes[d]
                                                  for d in var.dims]
            v = nc.createVariable(name, "f8", self.axis_dims + var.dims, fill_value=np.nan,
                                  chunksizes=chunks)
            # Each point fills its own chunks once: no cache is needed to
            # gather them.
            v.set_var_chunk_cache(size=1 << 20)
            v.setncatts(dict(var.attrs))
            v.coordinates = self.coordinates
        self.static_first = {name: ds[name].values.copy() for name in self.static}
        self.static_attrs = {name: (ds[name].dims, dict(ds[name].attrs)) for name in self.static}
        self.static_by_point = {}
        self.common = {k: v for k, v in ds.attrs.items() if k not in _RUN_ONLY
                       and k not in {f"setting_{n}" for n in self.axis_dims}}
        self.template = {name: ds[name].dims for name in ds.data_vars}
        self.coords = {d: ds[d].values.copy() for d in ds.dims if d != "time"}

    def _misfit(self, ds):
        """What keeps the run ``ds`` out of the file's variables, or None."""
        if {name: ds[name].dims for name in ds.data_vars} != self.template:
            return "its variables are not those of the first run that finished"
        for d, values in self.coords.items():
            if d not in ds.coords or not np.array_equal(ds[d].values, values):
                return f"its dimension {d} is not that of the first run that finished"
        return None

    def _time_slots(self, times):
        """The file's time index of each of ``times``, new times appended."""
        slots = []
        for t in times.tolist():
            k = self.time_index.get(t)
            if k is None:
                k = len(self.times)
                if self.times and t < self.times[-1]:
                    self.sorted = False
                self.times.append(t)
                self.time_index[t] = k
                self.nc["time"][k] = t
            slots.append(k)
        return slots

    # -- points
    def add(self, k, ds):
        """Writes the run ``ds`` of point ``k``.  A run that does not fit
        the file's variables is recorded as failed instead (returns False).
        OSError (naming the file) when the file cannot be written."""
        try:
            return self._add(k, ds)
        except RuntimeError as e:          # the library's write errors
            raise OSError(f"cannot write the sweep file {self.part}: {e}") from None

    def _add(self, k, ds):
        if self.template is None:
            self._define_runs(ds)
        else:
            why = self._misfit(ds)
            if why is not None:
                self.fail(k, 1, f"cannot go into the sweep's file: {why}")
                return False
        key = self.grid.key(k)
        slots = self._time_slots(ds["time"].values) if "time" in ds.dims else []
        for name in self.per_point:
            var = ds[name]
            data = var.values
            if "time" not in var.dims:
                self.nc[name][key] = data
                continue
            axis = var.dims.index("time")
            # Contiguous runs of file slots, each written as one slab.
            start = 0
            while start < len(slots):
                end = start + 1
                while end < len(slots) and slots[end] == slots[end - 1] + 1:
                    end += 1
                into = [slice(None)] * var.ndim
                into[axis] = slice(slots[start], slots[end - 1] + 1)
                part = [slice(None)] * var.ndim
                part[axis] = slice(start, end)
                self.nc[name][key + tuple(into)] = data[tuple(part)]
                start = end
        for name in self.static:
            values = ds[name].values
            store = self.static_by_point.get(name)
            if store is None:
                if np.array_equal(values, self.static_first[name], equal_nan=True):
                    continue
                store = np.full(self.grid.shape + values.shape, np.nan)
                store[self.finished] = self.static_first[name]
                self.static_by_point[name] = store
            store[key] = values
        for a in [a for a in self.common if a not in ds.attrs or
                  not np.array_equal(ds.attrs[a], self.common[a])]:
            del self.common[a]
        status = str(ds.attrs.get("run_status", "completed"))
        self.finished[key] = True
        self.nc["point_status"][key] = status
        self.nc["point_exit_status"][key] = 0
        self.counts[status] = self.counts.get(status, 0) + 1
        self._sync()
        return True

    def fail(self, k, exit_status, message):
        """Records point ``k`` as failed with the program's ``exit_status``
        (2 refused as bad input, 1 a run that failed) and the reason
        ``message``; its values stay NaN."""
        key = self.grid.key(k)
        try:
            self.nc["point_status"][key] = "failed"
            self.nc["point_exit_status"][key] = exit_status
            self.nc["point_message"][key] = message
            self.counts["failed"] = self.counts.get("failed", 0) + 1
            if len(self.missing) < _LISTED:
                self.missing.append(f"{self.grid.describe(k)} (failed, exit status "
                                    f"{exit_status}): {message}")
            self._sync()
        except RuntimeError as e:
            raise OSError(f"cannot write the sweep file {self.part}: {e}") from None

    def _sync(self):
        if time.monotonic() - self.synced >= _SYNC_EVERY:
            self.nc.sync()
            self.synced = time.monotonic()

    @property
    def done(self):
        """Points with values."""
        return sum(self.counts.get(s, 0) for s in FINISHED)

    @property
    def recorded(self):
        """Points finished, refused or failed."""
        return sum(self.counts.values())

    # -- the end
    def close(self, status, message=""):
        """Writes what is kept in memory (the grid and component variables,
        the shared attributes, the counts), closes the file and gives it
        its name; OSError (naming the file) when it cannot."""
        try:
            self._close(status, message)
        except RuntimeError as e:
            raise OSError(f"cannot write the sweep file {self.part}: {e}") from None

    def _close(self, status, message):
        nc = self.nc
        if self.template is not None:
            for name in self.static:
                dims, attrs = self.static_attrs[name]
                store = self.static_by_point.get(name)
                if store is None:
                    v = nc.createVariable(name, "f8", dims, fill_value=np.nan)
                    v[:] = self.static_first[name]
                else:
                    v = nc.createVariable(name, "f8", self.axis_dims + dims, fill_value=np.nan)
                    v[...] = store
                    v.coordinates = self.coordinates
                v.setncatts(attrs)
            nc.setncatts(self.common)
        total = len(self.grid)
        not_run = total - self.recorded
        failed = self.recorded - self.done
        listed = list(self.missing)
        if failed > len(listed):
            listed.append(f"... and {failed - len(listed)} more (point_message)")
        if not_run:
            listed.append(f"{not_run} points not run")
        nc.setncatts({
            "title": "ufpfit sweep of " + " x ".join(f"{len(items)} {name}"
                                                    for name, items in self.grid.axes)
                     + " values",
            **self.attrs,
            "sweep_status": status, "sweep_message": message,
            "points": np.int64(total), "points_finished": np.int64(self.done),
            "points_failed": np.int64(failed), "points_not_run": np.int64(not_run),
            "missing_points": "; ".join(listed),
            # The same coordinates when no run variable names them.
            "coordinates": self.coordinates})
        nc.close()
        if self.template is not None and not self.sorted:
            _sort_times(self.part, len(self.axis_dims))
        try:
            os.replace(self.part, self.path)
        except OSError as e:
            raise OSError(f"cannot rename the sweep file {self.part} to {self.path}: "
                          f"{e.strerror or e}; {self.part} holds the sweep") from None


def _sort_times(path, leading):
    """Rewrites the file at ``path`` with its time coordinate in increasing
    order (runs of different lengths or steps gave times out of order), one
    point at a time; ``leading``: the number of the sweep's axes, which come
    first in every variable that has them."""
    import netCDF4
    sorted_path = path + ".sorted"
    with netCDF4.Dataset(path) as src, netCDF4.Dataset(sorted_path, "w",
                                                        format="NETCDF4") as dst:
        src.set_auto_mask(False)
        order = np.argsort(src["time"][:], kind="stable")
        for name, d in src.dimensions.items():
            dst.createDimension(name, None if d.isunlimited() else len(d))
        dst.setncatts({a: src.getncattr(a) for a in src.ncattrs()})
        for name, v in src.variables.items():
            fill = v.getncattr("_FillValue") if "_FillValue" in v.ncattrs() else None
            chunks = v.chunking()
            w = dst.createVariable(name, v.datatype, v.dimensions, fill_value=fill,
                                   chunksizes=None if chunks == "contiguous" else chunks)
            w.setncatts({a: v.getncattr(a) for a in v.ncattrs() if a != "_FillValue"})
            if "time" not in v.dimensions:
                w[...] = v[...]
            elif v.dimensions == ("time",):
                w[:] = v[:][order]
            else:
                axis = v.dimensions.index("time") - leading
                for key in np.ndindex(*v.shape[:leading]):
                    w[key] = np.take(v[key], order, axis=axis)
    os.replace(sorted_path, path)
