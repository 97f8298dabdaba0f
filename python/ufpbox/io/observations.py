"""Measured number size distributions: a reader for CSV and NetCDF files (the
NetCDF one in ``ufpbox.io.observations_netcdf``).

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
* an empty cell, ``NaN`` or ``nan`` is missing data (not zero);
* the file is UTF-8 text, with or without a byte-order mark (spreadsheets
  write one in "CSV UTF-8").

NetCDF: the variables ``time`` (dimension ``time``), ``diameter`` (nm;
dimension ``diameter``) and ``dndlog10dp`` (cm-3; dimensions ``time``,
``diameter``), optionally ``sigma`` (as ``dndlog10dp``) and
``diameter_edges`` (nm; dimension ``edge`` of one more than ``diameter``).
Fill values and NaN are missing data.  ``time`` without ``units`` (or with
``units`` "s" or "seconds") is seconds from the run's start; with CF units
"UNIT since ORIGIN" (and its ``calendar``) it is decoded to calendar times
by cftime, which need the run's time origin (``time_origin``) to be placed
on the run's clock; any other unit is refused.

A sigma of 0 for a value above 0 (an infinitely certain cell) is refused; a
cell with a value of 0 or none does not count, whatever its sigma.  An
observation holds at most MEMORY_BUDGET bytes of values (8-byte reals): a
NetCDF file that declares more is refused before anything is read.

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
import itertools
import math
import os
import warnings
from array import array
from dataclasses import dataclass, field, replace

import numpy as np

__all__ = ["Observation", "ObservationError", "ObservationWarning", "read",
           "read_csv", "write_csv", "default_edges", "check_against_run",
           "MEMORY_BUDGET"]

# The most an observation may hold, in bytes of its values as 8-byte reals
# (every variable read: times, diameters, edges, values and sigmas): 1 GiB,
# some 134 million cells, far more than any instrument's record.  A file
# that declares more is refused before it is read, as the comparison needs a
# few times the observation's size again.
MEMORY_BUDGET = 1 << 30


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
    """The observation in ``path``.

    Parameters
    ----------
    path : str or path
        NetCDF for ``.nc``/``.nc4``/``.cdf`` files (or any file that starts
        as one), CSV otherwise (docs/fitting.md gives both layouts).
    time_origin : str or datetime, optional
        An ISO 8601 time or a datetime, the run's start: places ISO times of
        a CSV file and calendar times of a NetCDF file on the run's clock.

    Returns
    -------
    Observation
        The size distribution dN/dlog10(Dp) per time and bin (cm-3), its
        uncertainty where the file gives one, the bins' mid-points and edges
        (nm) and the times from the run's start (s).
    """
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            head = f.read(8)
    except OSError as e:
        raise ObservationError(f"{path}: cannot read: {e.strerror}") from None
    if path.lower().endswith((".nc", ".nc4", ".cdf")) or head[:3] == b"CDF" \
            or head.startswith(b"\x89HDF"):
        # The NetCDF reader builds on the names of this module.
        from .observations_netcdf import read_netcdf
        return read_netcdf(path, time_origin=time_origin)
    return read_csv(path, time_origin=time_origin)


def _budget_text():
    return f"{MEMORY_BUDGET / 2 ** 30:g} GiB (observations.MEMORY_BUDGET)"


# ---------------------------------------------------------------------------
# CSV

_MISSING = ("", "NaN", "nan", "NAN")


def _is_missing(cell):
    return cell.strip() in _MISSING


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


def _origin(time_origin):
    """The run's time origin as a datetime (from an ISO 8601 text or a
    datetime)."""
    if isinstance(time_origin, _dt.datetime):
        return time_origin
    try:
        return _dt.datetime.fromisoformat(str(time_origin).strip().replace("Z", "+00:00"))
    except ValueError:
        raise ObservationError(f"time origin {time_origin!r} is not an ISO 8601 time") from None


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
    origin = _origin(time_origin)
    if (t.tzinfo is None) != (origin.tzinfo is None):
        raise ObservationError(f"{path}:{line}: column 1 (time): {text.strip()!r} and the "
                               f"time origin {time_origin!s} must both have a UTC offset "
                               "or both have none")
    return (t - origin).total_seconds()


def _not_text(path, e):
    """The message of a CSV file that is not UTF-8 text."""
    with open(path, "rb") as f:
        head = f.read(4)
    if head.startswith((b"\xff\xfe", b"\xfe\xff")):
        why = ("UTF-16 text (a spreadsheet's \"Unicode text\"); save it as \"CSV UTF-8\" "
               "or plain CSV")
    else:
        why = f"not UTF-8 text: {e.reason} at byte {e.start} of a line"
    return ObservationError(f"{path}: not a CSV text file ({why})")


def read_csv(path, *, time_origin=None):
    """The observation in the CSV file ``path`` (layout in the module's text).

    The rows are read one by one into arrays of 8-byte reals, so the
    observation takes about as much memory as its values, not as its text."""
    path = os.fspath(path)
    try:
        f = open(path, newline="", encoding="utf-8-sig")
    except OSError as e:
        raise ObservationError(f"{path}: cannot read: {e.strerror}") from None
    with f:
        try:
            obs = _read_csv_rows(path, csv.reader(f), time_origin)
        except UnicodeDecodeError as e:
            raise _not_text(path, e) from None
        except csv.Error as e:
            raise ObservationError(f"{path}: not a CSV text file ({e})") from None
        except OSError as e:
            raise ObservationError(f"{path}: cannot read: {e.strerror}") from None
    obs.sha256 = _sha256(path)
    return obs


def _csv_header(path, hline, header):
    """The diameters [(value, header, column)] and the sigma columns
    {diameter header: column} of the header row (columns 1-based)."""
    header = [h.strip() for h in header]
    if header[0].lower() != "time":
        raise ObservationError(f"{path}:{hline}: column 1: the first column must be 'time', "
                               f"not {header[0]!r}")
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
    return header, diam, scols


def _csv_edges(path, eline, erow, diam):
    if len(erow) != len(diam) + 2:
        raise ObservationError(f"{path}:{eline}: the edges row has {len(erow) - 1} "
                               f"values, {len(diam) + 1} expected (one more than "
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
    return edges


def _csv_cells(path, line, row, header, diam, scols):
    """The values and sigmas of one data row, cell by cell: missing cells
    are NaN, anything else must be a finite number of at least 0, and a
    sigma of a value above 0 must be above 0."""
    vals, sig = [], []
    for _, h, col in diam:
        v = np.nan
        for c, what in ((col, "value"), (scols.get(h), "sigma")):
            if c is None:
                continue
            cell = row[c - 1]
            x = np.nan if _is_missing(cell) else _number(path, line, c, header[c - 1], cell,
                                                         what)
            if x < 0:
                raise ObservationError(f"{path}:{line}: column {c} ({header[c - 1]}): "
                                       f"negative {what} {cell.strip()}")
            if what == "value":
                v = x
                vals.append(x)
                continue
            if x == 0 and v > 0:
                raise ObservationError(
                    f"{path}:{line}: column {c} ({header[c - 1]}): sigma 0 of the value "
                    f"{row[col - 1].strip()} in column {col}: a measured value's uncertainty "
                    "must be above 0 (leave the cell empty for the default error)")
            sig.append(x)
    return vals, sig


def _read_csv_rows(path, reader, time_origin):
    rows = ((k, r) for k, r in enumerate(reader, start=1) if any(c.strip() for c in r))
    first = next(rows, None)
    if first is None:
        raise ObservationError(f"{path}: empty file, no header row")
    hline, raw_header = first
    header, diam, scols = _csv_header(path, hline, raw_header)
    diameter = np.array([d for d, _, _ in diam])
    ncol = len(header)
    row1 = next(rows, None)
    edges = None
    if row1 is not None and row1[1] and row1[1][0].strip().lower() == "edges":
        edges = _csv_edges(path, row1[0], row1[1], diam)
        row1 = next(rows, None)
    if edges is None:
        edges = default_edges(diameter)
    if row1 is None:
        raise ObservationError(f"{path}: no data rows after the header")
    didx = [col - 1 for _, _, col in diam]
    sidx = [scols[h] - 1 for _, h, _ in diam] if scols else []
    per_row = (len(didx) + len(sidx) + 1) * 8
    most_rows = MEMORY_BUDGET // per_row
    times, values, sigmas, where = array("d"), array("d"), array("d"), []
    for line, row in itertools.chain([row1], rows):
        if len(row) != ncol:
            what = "missing" if len(row) < ncol else "extra"
            raise ObservationError(f"{path}:{line}: {len(row)} cells, the header has {ncol} "
                                   f"({what} cells from column {min(len(row), ncol) + 1} on)")
        if len(times) >= most_rows:
            raise ObservationError(f"{path}:{line}: more than {most_rows} rows of "
                                   f"{len(didx)} bins: more than an observation may hold, "
                                   f"{_budget_text()}")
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
        # The common row at full speed: every cell a finite number of at
        # least 0, every sigma above 0; any other row cell by cell, which
        # takes missing cells and names the cell at fault.
        try:
            vals = [float(row[i]) for i in didx]
            sig = [float(row[i]) for i in sidx]
            fast = min(vals) >= 0 and math.isfinite(math.fsum(vals)) and (
                not sig or (min(sig) > 0 and math.isfinite(math.fsum(sig))))
        except (ValueError, OverflowError):
            fast = False
        if not fast:
            vals, sig = _csv_cells(path, line, row, header, diam, scols)
        times.append(t)
        where.append(line)
        values.extend(vals)
        sigmas.extend(sig)
    nt, nd = len(times), len(diam)
    return Observation(time=np.frombuffer(times, dtype=np.float64),
                       diameter=diameter, edges=edges,
                       dndlog10dp=np.frombuffer(values, dtype=np.float64).reshape(nt, nd),
                       sigma=(np.frombuffer(sigmas, dtype=np.float64).reshape(nt, nd)
                              if scols else None),
                       path=path, where=where)


# ---------------------------------------------------------------------------
# NetCDF

# Units of a time variable that mean seconds from the run's start, as a file
# without units has it.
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
        # The bins kept are contiguous (the edges increase): views, no copy.
        idx = np.flatnonzero(keep)
        cols = slice(idx[0], idx[-1] + 1)
        obs = replace(obs, diameter=obs.diameter[cols], edges=obs.edges[idx[0]:idx[-1] + 2],
                      dndlog10dp=obs.dndlog10dp[:, cols],
                      sigma=None if obs.sigma is None else obs.sigma[:, cols])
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
