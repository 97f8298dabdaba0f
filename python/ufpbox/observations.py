"""Measured number size distributions: a reader for CSV and NetCDF files.

An observation is a time series of dN/dlog10Dp (cm-3) in the bins of an
instrument (a mobility particle sizer, say):

CSV, one row per scan::

    time,2.2,2.66,3.22,...,545.6
    60,3065.4,3231,...

* the first column is ``time``: seconds from the run's start, or ISO 8601
  times (``2024-05-02T08:01:00``), which need the run's time origin
  (``time_origin``; the command line's ``--time-origin``);
* every other column is one instrument bin, its header the bin's mid-point
  diameter in nm, increasing from left to right;
* an optional second header row whose first cell is ``edges`` gives the bin
  edges in nm (one more value than there are bins, so the row has one cell
  more than the others); without it the edges are the geometric midpoints of
  neighbouring diameters, the outer ones by the same ratio;
* optional columns ``sigma_D`` (``D`` a bin's header, for every bin or none)
  hold the standard uncertainty of that bin's dN/dlog10Dp, in cm-3;
* an empty cell, ``NaN`` or ``nan`` is missing data (not zero).

NetCDF: the variables ``time`` (s from the run's start; dimension ``time``),
``diameter`` (nm; dimension ``diameter``) and ``dndlog10dp`` (cm-3;
dimensions ``time``, ``diameter``), optionally ``sigma`` (as ``dndlog10dp``)
and ``diameter_edges`` (nm; dimension ``edge`` of one more than
``diameter``).  Fill values and NaN are missing data.

Bad input raises ObservationError naming the file, line and column (CSV) or
the variable and index (NetCDF): a missing or duplicated column, a row of the
wrong length, a non-numeric or negative value, diameters or edges that do not
increase, times that do not increase.  Checks that need the run are made by
``check_against_run``: times outside the run are errors, instrument bins
outside the model's grid are dropped with an ObservationWarning (never
extrapolated).
"""

from __future__ import annotations

import csv
import datetime as _dt
import hashlib
import math
import os
import warnings
from dataclasses import dataclass, field, replace

import numpy as np

__all__ = ["Observation", "ObservationError", "ObservationWarning", "read",
           "read_csv", "read_netcdf", "write_csv", "default_edges", "check_against_run"]


class ObservationError(ValueError):
    """A malformed observation file; the message names file, line and column."""


class ObservationWarning(UserWarning):
    """Something of an observation that is dropped (bins outside the grid)."""


@dataclass
class Observation:
    """A measured size-distribution time series.

    ``time`` (nt,) s from the run's start; ``diameter`` (nd,) bin mid-points
    and ``edges`` (nd + 1,) bin edges, nm; ``dndlog10dp`` (nt, nd) cm-3, NaN
    where missing; ``sigma`` (nt, nd) cm-3 or None; ``path`` and ``sha256``
    of the file; ``where`` (nt,) the line (CSV) or index (NetCDF) of each
    time, for messages.
    """
    time: np.ndarray
    diameter: np.ndarray
    edges: np.ndarray
    dndlog10dp: np.ndarray
    sigma: np.ndarray | None = None
    path: str = ""
    sha256: str = ""
    where: list = field(default_factory=list)

    @property
    def dlog10(self):
        """Width of each instrument bin in decades."""
        return np.diff(np.log10(self.edges))


def default_edges(diameter):
    """Edges at the geometric midpoints of neighbouring diameters, the outer
    ones by the same ratio as their inner neighbour (a single diameter gets
    a decade's tenth on each side)."""
    d = np.asarray(diameter, dtype=float)
    if d.size == 1:
        return np.array([d[0] / 10 ** 0.05, d[0] * 10 ** 0.05])
    mid = np.sqrt(d[:-1] * d[1:])
    return np.concatenate([[d[0] * d[0] / mid[0]], mid, [d[-1] * d[-1] / mid[-1]]])


def _sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def read(path, *, time_origin=None):
    """The observation in ``path``: NetCDF for ``.nc``/``.nc4``/``.cdf``
    files (or any file that starts as one), CSV otherwise."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            head = f.read(8)
    except OSError as e:
        raise ObservationError(f"{path}: cannot read: {e.strerror}") from None
    if path.lower().endswith((".nc", ".nc4", ".cdf")) or head[:3] == b"CDF" \
            or head.startswith(b"\x89HDF"):
        return read_netcdf(path)
    return read_csv(path, time_origin=time_origin)


# ---------------------------------------------------------------------------
# CSV

def _is_missing(cell):
    return cell.strip() in ("", "NaN", "nan", "NAN")


def _number(path, line, col, header, cell, what):
    """The float in a cell; ObservationError naming where otherwise."""
    text = cell.strip()
    try:
        v = float(text)
    except ValueError:
        raise ObservationError(f"{path}:{line}: column {col} ({header}): {what} "
                               f"{text!r} is not a number") from None
    if not math.isfinite(v):
        raise ObservationError(f"{path}:{line}: column {col} ({header}): {what} "
                               f"{text!r} is not finite")
    return v


def _iso_seconds(path, line, text, time_origin):
    """Seconds from ``time_origin`` of an ISO 8601 time cell."""
    try:
        t = _dt.datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    except ValueError:
        return None
    if time_origin is None:
        raise ObservationError(
            f"{path}:{line}: column 1 (time): {text.strip()!r} is an ISO time; ISO times "
            "need the run's time origin (--time-origin ISO-TIME), else give seconds "
            "from the run's start")
    origin = time_origin
    if isinstance(origin, str):
        try:
            origin = _dt.datetime.fromisoformat(origin.strip().replace("Z", "+00:00"))
        except ValueError:
            raise ObservationError(f"time origin {time_origin!r} is not an ISO 8601 time") from None
    if (t.tzinfo is None) != (origin.tzinfo is None):
        raise ObservationError(f"{path}:{line}: column 1 (time): {text.strip()!r} and the "
                               f"time origin {time_origin!s} must both have a UTC offset "
                               "or both have none")
    return (t - origin).total_seconds()


def read_csv(path, *, time_origin=None):
    """The observation in the CSV file ``path`` (layout in the module's text)."""
    path = os.fspath(path)
    try:
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
    except OSError as e:
        raise ObservationError(f"{path}: cannot read: {e.strerror}") from None
    except (UnicodeDecodeError, csv.Error) as e:
        raise ObservationError(f"{path}: not a CSV text file ({e})") from None
    numbered = [(k + 1, r) for k, r in enumerate(rows) if any(c.strip() for c in r)]
    if not numbered:
        raise ObservationError(f"{path}: empty file, no header row")
    hline, header = numbered[0]
    header = [h.strip() for h in header]
    if header[0].lower() != "time":
        raise ObservationError(f"{path}:{hline}: column 1: the first column must be 'time', "
                               f"not {header[0]!r}")
    # The columns: diameters and their sigma_ columns.
    seen, dcols, scols = {}, [], {}
    for col, h in enumerate(header[1:], start=2):
        if h == "":
            raise ObservationError(f"{path}:{hline}: column {col}: empty header")
        if h in seen:
            raise ObservationError(f"{path}:{hline}: column {col} ({h}): duplicates column "
                                   f"{seen[h]}")
        seen[h] = col
        if h.lower() == "time":
            raise ObservationError(f"{path}:{hline}: column {col}: a second 'time' column")
        if h.lower().startswith("sigma_"):
            scols[h[len("sigma_"):]] = col
        else:
            dcols.append((col, h))
    if not dcols:
        raise ObservationError(f"{path}:{hline}: no diameter columns after 'time'")
    diam = []
    for col, h in dcols:
        d = _number(path, hline, col, h, h, "diameter")
        if d <= 0:
            raise ObservationError(f"{path}:{hline}: column {col}: diameter {h} nm must be "
                                   "above 0")
        if diam and d <= diam[-1][0]:
            same = " (the same diameter)" if d == diam[-1][0] else ""
            raise ObservationError(f"{path}:{hline}: column {col}: diameter {h} nm does not "
                                   f"increase after {diam[-1][1]} nm in column "
                                   f"{diam[-1][2]}{same}")
        diam.append((d, h, col))
    diameter = np.array([d for d, _, _ in diam])
    if scols:
        names = {h for _, h in dcols}
        for h, col in scols.items():
            if h not in names:
                raise ObservationError(f"{path}:{hline}: column {col} (sigma_{h}): no "
                                       f"diameter column {h}")
        lacking = [h for _, h in dcols if h not in scols]
        if lacking:
            raise ObservationError(f"{path}:{hline}: sigma columns are given for some bins "
                                   f"but not for {', '.join(lacking)} nm: give sigma_D for "
                                   "every bin or for none")
    ncol = len(header)
    body = numbered[1:]
    edges = None
    if body and body[0][1] and body[0][1][0].strip().lower() == "edges":
        eline, erow = body.pop(0)
        if len(erow) != len(dcols) + 2:
            raise ObservationError(f"{path}:{eline}: the edges row has {len(erow) - 1} "
                                   f"values, {len(dcols) + 1} expected (one more than "
                                   "diameters)")
        edges = np.array([_number(path, eline, c, "edges", erow[c - 1], "edge")
                          for c in range(2, len(erow) + 1)])
        for k in range(len(edges)):
            if edges[k] <= 0:
                raise ObservationError(f"{path}:{eline}: column {k + 2}: edge {edges[k]:g} nm "
                                       "must be above 0")
            if k and edges[k] <= edges[k - 1]:
                raise ObservationError(f"{path}:{eline}: column {k + 2}: edge {edges[k]:g} nm "
                                       f"does not increase after {edges[k - 1]:g} nm")
        for k, (d, h, col) in enumerate(diam):
            if not edges[k] < d < edges[k + 1]:
                raise ObservationError(f"{path}:{eline}: diameter {h} nm (column {col}) is "
                                       f"not between its edges {edges[k]:g} and "
                                       f"{edges[k + 1]:g} nm")
    if edges is None:
        edges = default_edges(diameter)
    if not body:
        raise ObservationError(f"{path}: no data rows after the header")
    times, where, values, sigmas = [], [], [], []
    for line, row in body:
        if len(row) != ncol:
            what = "missing" if len(row) < ncol else "extra"
            raise ObservationError(f"{path}:{line}: {len(row)} cells, the header has {ncol} "
                                   f"({what} cells from column {min(len(row), ncol) + 1} on)")
        cell = row[0].strip()
        if _is_missing(cell):
            raise ObservationError(f"{path}:{line}: column 1 (time): missing time")
        try:
            t = float(cell)
        except ValueError:
            t = _iso_seconds(path, line, cell, time_origin)
            if t is None:
                raise ObservationError(f"{path}:{line}: column 1 (time): {cell!r} is neither "
                                       "seconds nor an ISO 8601 time") from None
        if not math.isfinite(t):
            raise ObservationError(f"{path}:{line}: column 1 (time): {cell!r} is not finite")
        if times and t <= times[-1]:
            raise ObservationError(f"{path}:{line}: column 1 (time): {t:g} s does not increase "
                                   f"after {times[-1]:g} s on line {where[-1]}")
        vals, sig = [], []
        for _, h, col in diam:
            for target, c, what in ((vals, col, "value"),
                                    (sig, scols.get(h), "sigma")):
                if c is None:
                    continue
                if _is_missing(row[c - 1]):
                    target.append(np.nan)
                    continue
                v = _number(path, line, c, header[c - 1], row[c - 1], what)
                if v < 0:
                    raise ObservationError(f"{path}:{line}: column {c} ({header[c - 1]}): "
                                           f"negative {what} {row[c - 1].strip()}")
                target.append(v)
        times.append(t)
        where.append(line)
        values.append(vals)
        sigmas.append(sig)
    return Observation(time=np.array(times), diameter=diameter, edges=edges,
                       dndlog10dp=np.array(values, dtype=float),
                       sigma=np.array(sigmas, dtype=float) if scols else None,
                       path=path, sha256=_sha256(path), where=where)


# ---------------------------------------------------------------------------
# NetCDF

def read_netcdf(path):
    """The observation in the NetCDF file ``path`` (layout in the module's text)."""
    import netCDF4
    path = os.fspath(path)
    try:
        nc = netCDF4.Dataset(path)
    except OSError as e:
        raise ObservationError(f"{path}: cannot open as NetCDF: {e}") from None
    with nc:
        nc.set_auto_mask(True)

        def var(name, dims, required=True):
            if name not in nc.variables:
                if required:
                    raise ObservationError(f"{path}: no variable {name!r} (needs time, "
                                           "diameter, dndlog10dp)")
                return None
            v = nc.variables[name]
            if v.dimensions != dims:
                raise ObservationError(f"{path}: variable {name}: dimensions {v.dimensions}, "
                                       f"expected {dims}")
            a = v[...]
            return np.ma.filled(np.ma.asarray(a, dtype=float), np.nan)

        time = var("time", ("time",))
        diameter = var("diameter", ("diameter",))
        values = var("dndlog10dp", ("time", "diameter"))
        sigma = var("sigma", ("time", "diameter"), required=False)
        edges = var("diameter_edges", ("edge",), required=False)
    for name, a in (("time", time), ("diameter", diameter), ("diameter_edges", edges)):
        if a is None:
            continue
        bad = np.flatnonzero(~np.isfinite(a))
        if bad.size:
            raise ObservationError(f"{path}: variable {name}[{bad[0]}]: missing or not finite")
        step = np.flatnonzero(np.diff(a) <= 0)
        if step.size:
            k = step[0] + 1
            raise ObservationError(f"{path}: variable {name}[{k}] = {a[k]:g} does not increase "
                                   f"after {a[k - 1]:g}")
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
    for name, a in (("dndlog10dp", values), ("sigma", sigma)):
        if a is None:
            continue
        neg = np.argwhere(a < 0)
        if neg.size:
            i, j = neg[0]
            raise ObservationError(f"{path}: variable {name}[{i}, {j}] (time {time[i]:g} s, "
                                   f"diameter {diameter[j]:g} nm): negative value {a[i, j]:g}")
        inf = np.argwhere(np.isinf(a))
        if inf.size:
            i, j = inf[0]
            raise ObservationError(f"{path}: variable {name}[{i}, {j}]: not finite")
    return Observation(time=time, diameter=diameter, edges=edges, dndlog10dp=values,
                       sigma=sigma, path=path, sha256=_sha256(path),
                       where=[f"time index {k}" for k in range(time.size)])


def _where(obs, k):
    w = obs.where[k] if k < len(obs.where) else k
    return f"{obs.path}:{w}" if isinstance(w, int) else f"{obs.path}: {w}"


def check_against_run(obs, run_times, grid_edges):
    """The observation restricted to what the run can be compared with.

    A time before the run's first or after its last output time is an
    ObservationError naming its line; instrument bins whose edges are not
    inside the model's grid (``grid_edges``: its lowest and highest
    diameter, nm) are dropped with an ObservationWarning naming them."""
    t0, t1 = float(np.min(run_times)), float(np.max(run_times))
    for k, t in enumerate(obs.time):
        if not t0 <= t <= t1:
            raise ObservationError(f"{_where(obs, k)}: time {t:g} s is outside the run, whose "
                                   f"outputs span {t0:g} to {t1:g} s (no extrapolation)")
    lo, hi = float(np.min(grid_edges)), float(np.max(grid_edges))
    keep = (obs.edges[:-1] >= lo) & (obs.edges[1:] <= hi)
    if not keep.all():
        gone = ", ".join(f"{d:.4g}" for d in obs.diameter[~keep])
        warnings.warn(f"{obs.path}: instrument bins {gone} nm are outside the model's grid "
                      f"({lo:.4g} to {hi:.4g} nm) and are dropped", ObservationWarning,
                      stacklevel=2)
        if not keep.any():
            raise ObservationError(f"{obs.path}: every instrument bin is outside the model's "
                                   f"grid ({lo:.4g} to {hi:.4g} nm)")
        idx = np.flatnonzero(keep)  # contiguous: the edges increase
        edges = obs.edges[idx[0]:idx[-1] + 2]
        obs = replace(obs, diameter=obs.diameter[keep], edges=edges,
                      dndlog10dp=obs.dndlog10dp[:, keep],
                      sigma=None if obs.sigma is None else obs.sigma[:, keep])
    return obs


def write_csv(obs, path, *, digits=7):
    """Writes an Observation as CSV (the layout read_csv reads; edges row
    and sigma columns when it has them); NaN cells are left empty."""
    fmt = lambda v: "" if not np.isfinite(v) else f"{v:.{digits}g}"
    names = [f"{d:.{digits}g}" for d in obs.diameter]
    header = ["time"] + names
    if obs.sigma is not None:
        header += [f"sigma_{n}" for n in names]
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header)
        w.writerow(["edges"] + [f"{e:.{digits}g}" for e in obs.edges])
        for k, t in enumerate(obs.time):
            row = [f"{t:g}"] + [fmt(v) for v in obs.dndlog10dp[k]]
            if obs.sigma is not None:
                row += [fmt(v) for v in obs.sigma[k]]
            w.writerow(row)
