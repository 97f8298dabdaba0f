"""Measured size distributions from NetCDF files: the variables ``time``,
``diameter`` and ``dndlog10dp`` (and ``sigma``, ``edges``), their units and
calendar times (the layout is described in ``ufpbox.io.observations``)."""

from __future__ import annotations

import datetime as _dt
import math
import os
import re

import numpy as np

from .observations import (MEMORY_BUDGET, Observation, ObservationError, _budget_text, _origin,
                           _sha256, default_edges)


_SECONDS = ("s", "sec", "second", "seconds")
_SINCE = re.compile(r"\s*(\S+)\s+since\s+(\S.*)", re.IGNORECASE)


def _netcdf_seconds(path, var, t, time_origin):
    """The times of NetCDF variable ``var`` (values ``t``, all finite) as
    seconds from the run's start: as they are without units or in seconds;
    CF calendar times ("UNIT since ORIGIN", the variable's calendar) are
    decoded by cftime and counted from ``time_origin`` (an origin with a UTC
    offset is taken in UTC, as CF times are; one without is taken to be on
    the file's clock)."""
    if "units" not in var.ncattrs():
        return t
    units = var.getncattr("units")
    if not isinstance(units, str):
        raise ObservationError(f"{path}: variable time: units {units!r} are not a text")
    if units.strip().lower() in _SECONDS:
        return t
    if not _SINCE.fullmatch(units):
        raise ObservationError(
            f"{path}: variable time: units {units!r} are not read: give none or 'seconds' "
            "(seconds from the run's start), or CF calendar times 'UNIT since ORIGIN' "
            "(placed on the run's clock by --time-origin)")
    if time_origin is None:
        raise ObservationError(
            f"{path}: variable time: units {units!r} are calendar times, which need the "
            "run's time origin (--time-origin ISO-TIME, the run's start) to be placed on "
            "the run's clock")
    import cftime
    origin = _origin(time_origin)
    if origin.tzinfo is not None:
        origin = origin.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    calendar = var.getncattr("calendar") if "calendar" in var.ncattrs() else "standard"
    try:
        dates = cftime.num2date(t, units, calendar)
        seconds = cftime.date2num(dates, f"seconds since {origin:%Y-%m-%d %H:%M:%S.%f}",
                                  calendar)
    except (ValueError, TypeError, OverflowError) as e:
        raise ObservationError(f"{path}: variable time: units {units!r} (calendar "
                               f"{calendar!r}) cannot be decoded: {e}") from None
    return np.asarray(seconds, dtype=np.float64)


def _netcdf_values(v):
    """The values of NetCDF variable ``v`` as 8-byte reals, fill values
    (and the masked) as NaN, copied once at most."""
    a = v[...]
    data = np.ma.getdata(a)
    mask = np.ma.getmaskarray(a) if np.ma.is_masked(a) else None
    out = np.array(data, dtype=np.float64, copy=data.dtype != np.float64 or
                   not data.flags.writeable)
    if mask is not None:
        out[mask] = np.nan
    return out


def read_netcdf(path, *, time_origin=None):
    """The observation in the NetCDF file ``path`` (layout in the module's
    text); ``time_origin`` places calendar times on the run's clock."""
    import netCDF4
    path = os.fspath(path)
    try:
        nc = netCDF4.Dataset(path)
    except OSError as e:
        raise ObservationError(f"{path}: cannot open as NetCDF: {e}") from None
    wanted = (("time", ("time",), True), ("diameter", ("diameter",), True),
              ("dndlog10dp", ("time", "diameter"), True),
              ("sigma", ("time", "diameter"), False),
              ("diameter_edges", ("edge",), False))
    with nc:
        nc.set_auto_mask(True)
        found = {}
        for name, dims, required in wanted:
            if name not in nc.variables:
                if required:
                    raise ObservationError(f"{path}: no variable {name!r} (needs time, "
                                           "diameter, dndlog10dp)")
                continue
            v = nc.variables[name]
            if v.dimensions != dims:
                raise ObservationError(f"{path}: variable {name}: dimensions {v.dimensions}, "
                                       f"expected {dims}")
            if not np.issubdtype(np.dtype(v.dtype), np.number):
                raise ObservationError(f"{path}: variable {name}: of type "
                                       f"{getattr(v.dtype, '__name__', v.dtype)}, not "
                                       "numbers")
            found[name] = v
        # What the variables declare, before any is read.
        sizes = {name: math.prod(v.shape) * 8 for name, v in found.items()}
        if sum(sizes.values()) > MEMORY_BUDGET:
            name = max(sizes, key=sizes.get)
            shape = " x ".join(str(n) for n in found[name].shape)
            raise ObservationError(
                f"{path}: variable {name} declares {shape} values ({sizes[name] / 2 ** 30:.1f}"
                f" GiB as 8-byte reals; {sum(sizes.values()) / 2 ** 30:.1f} GiB in all), more "
                f"than an observation may hold, {_budget_text()}")
        a = {name: _netcdf_values(v) for name, v in found.items()}
        time, diameter, values = a["time"], a["diameter"], a["dndlog10dp"]
        sigma, edges = a.get("sigma"), a.get("diameter_edges")
        for name, x in (("time", time), ("diameter", diameter), ("diameter_edges", edges)):
            if x is None:
                continue
            bad = np.flatnonzero(~np.isfinite(x))
            if bad.size:
                raise ObservationError(f"{path}: variable {name}[{bad[0]}]: missing or not "
                                       "finite")
        time = _netcdf_seconds(path, found["time"], time, time_origin)
    for name, x in (("time", time), ("diameter", diameter), ("diameter_edges", edges)):
        if x is None:
            continue
        step = np.flatnonzero(np.diff(x) <= 0)
        if step.size:
            k = step[0] + 1
            raise ObservationError(f"{path}: variable {name}[{k}] = {x[k]:g} does not increase "
                                   f"after {x[k - 1]:g}")
    if diameter.size == 0 or time.size == 0:
        raise ObservationError(f"{path}: no times or no diameters")
    if diameter[0] <= 0:
        raise ObservationError(f"{path}: variable diameter[0] = {diameter[0]:g} nm must be "
                               "above 0")
    if edges is None:
        edges = default_edges(diameter)
    elif edges.size != diameter.size + 1 or edges[0] <= 0 or \
            not np.all((edges[:-1] < diameter) & (diameter < edges[1:])):
        raise ObservationError(f"{path}: variable diameter_edges: {edges.size} positive, "
                               "increasing edges around the diameters expected")
    for name, x in (("dndlog10dp", values), ("sigma", sigma)):
        if x is None:
            continue
        neg = np.argwhere(x < 0)
        if neg.size:
            i, j = neg[0]
            raise ObservationError(f"{path}: variable {name}[{i}, {j}] (time {time[i]:g} s, "
                                   f"diameter {diameter[j]:g} nm): negative value {x[i, j]:g}")
        inf = np.argwhere(np.isinf(x))
        if inf.size:
            i, j = inf[0]
            raise ObservationError(f"{path}: variable {name}[{i}, {j}]: not finite")
    if sigma is not None:
        zero = np.argwhere((sigma == 0) & (values > 0))
        if zero.size:
            i, j = zero[0]
            raise ObservationError(
                f"{path}: variable sigma[{i}, {j}] (time {time[i]:g} s, diameter "
                f"{diameter[j]:g} nm): 0 for the value {values[i, j]:g}: a measured value's "
                "uncertainty must be above 0 (a fill value gives the default error)")
    return Observation(time=time, diameter=diameter, edges=edges, dndlog10dp=values,
                       sigma=sigma, path=path, sha256=_sha256(path),
                       where=[f"time index {k}" for k in range(time.size)])
