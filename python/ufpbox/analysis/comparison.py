"""The model's size distribution against an instrument's: rebinning, skill
metrics and a figure.

Rebinning (``rebin``).  Each model bin holds particles of one current
diameter, which moves with condensation and evaporation.  At one output time
the occupied bins are sorted by their current diameters; a bin's edges are
the geometric midpoints between its diameter and its neighbours', the outer
edges of the first and last bins lie by the same ratio beyond their
diameters (a lone occupied bin: the fixed grid's width around it).
Inside its edges a bin's number is spread evenly in log10 of the diameter,
and each instrument bin gets the number of the part of every model bin that
it overlaps; so the instrument bins that cover the model's edges receive all
of the model's particles (number is conserved to round-off).  A bin of zero
width (diameters that coincide) puts its number into the instrument bin that
holds its diameter.  Nothing is extrapolated past the outermost edges.

Time (``model_at``).  The model is rebinned at each output time (on that
time's own moving edges); at an observation time between two outputs the
rebinned values of the two are interpolated linearly in time (which conserves
number too); at an output time its own values are taken.  Observation times
outside the outputs are refused.

Metrics (``compare``), per observation time and over all times, on the
instrument's bins, over the cells where the observation is not missing:
RMSE and bias (model minus observation) of log10(dN/dlog10Dp) over the cells
where both are above zero; fractional bias 2(M - O)/(M + O) of the total
number, of the number below 10 nm and of 10 to 100 nm (bins by their
mid-point diameter) and of the volume (pi/6 d^3 at the mid-points).
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from ..io import observations as _obs
from ..io import variables as _variables
from . import sizedist as _sizedist

__all__ = ["rebin", "model_edges", "model_at", "compare", "Comparison", "INTERPOLATION",
           "METRICS", "write_json"]

INTERPOLATION = ("rebinned at each output time on that time's moving-bin edges, then linear "
                 "in time between the two outputs around an observation time")

_RANGES = (("total", 0.0, math.inf), ("below_10nm", 0.0, 10.0), ("10_100nm", 10.0, 100.0))


def model_edges(diameter, number=None, bin_width=None):
    """log10 of the lower and upper current edges of each model bin, in the
    bins' order: the edges of ``ufpbox.sizedist`` (the program's own rule:
    only occupied bins count, the others get NaN and hold nothing; the edge
    between two neighbours in diameter is their geometric midpoint, the
    outer edges lie by the same ratio beyond the outermost diameters, and a
    lone occupied bin gets the fixed grid's width ``bin_width`` (decades)
    around its diameter, none without it).  ``number`` None: every bin with
    a diameter counts."""
    d = np.asarray(diameter, dtype=float)
    n = np.ones_like(d) if number is None else np.asarray(number, dtype=float)
    lower, upper = _sizedist.box_edges(n, d, bin_width)
    with np.errstate(invalid="ignore"):
        return np.log10(lower), np.log10(upper)


def rebin(number, diameter, edges, bin_width=None):
    """Number per instrument bin (cm-3; not per log10 width) of model bins of
    ``number`` (cm-3) at current ``diameter`` (nm), on instrument ``edges``
    (nm, increasing); ``bin_width`` (decades) for a lone occupied bin."""
    n = np.asarray(number, dtype=float)
    lo, hi = model_edges(diameter, n, bin_width)
    held = np.isfinite(lo)
    n, lo, hi = n[held], lo[held], hi[held]
    x = np.log10(np.asarray(diameter, dtype=float)[held])
    e = np.log10(np.asarray(edges, dtype=float))
    a, b = e[:-1, None], e[1:, None]                  # (instrument, model)
    width = hi - lo
    overlap = np.clip(np.minimum(hi, b) - np.maximum(lo, a), 0.0, None)
    with np.errstate(invalid="ignore", divide="ignore"):
        frac = np.where(width > 0, overlap / np.where(width > 0, width, 1.0), 0.0)
    point = (width <= 0) & (a <= x) & (x < b)
    frac = np.where(point, 1.0, frac)
    return frac @ n


# Observation times worked out at once (the model's interpolation, the
# metrics): the temporaries stay a few MB however long the observation.
_CHUNK = 4096


def _select_box(ds, box):
    """The dataset of one box; a box the run does not have is a ValueError
    naming the boxes it has."""
    if "box" not in ds.dims:
        return ds
    boxes = [int(b) if float(b).is_integer() else b for b in np.asarray(ds["box"].values)]
    try:
        hit = box in boxes
    except TypeError:
        hit = False
    if not hit:
        title = ds.attrs.get("title")
        raise ValueError(f"box {box!r}: the run{f' ({title})' if title else ''} has boxes "
                         f"{', '.join(str(b) for b in boxes)}")
    return ds.sel(box=box)


def model_at(ds, times, edges, box=1):
    """dN/dlog10Dp (cm-3) of the model's ``box`` on the instrument ``edges``
    at ``times`` (s), as INTERPOLATION says; shape (len(times), bins)."""
    sel = _select_box(ds, box)
    t = np.asarray(sel.time.values, dtype=float)
    number = np.asarray(sel.number.values, dtype=float)
    diameter = np.asarray(sel.diameter.values, dtype=float)
    bw = np.asarray(ds.bin_width.values, dtype=float) if "bin_width" in ds else None
    edges = np.asarray(edges, dtype=float)
    times = np.asarray(times, dtype=float).reshape(-1)
    dlog = np.diff(np.log10(edges))
    outside = np.flatnonzero(~((t[0] <= times) & (times <= t[-1])))
    if outside.size:
        raise ValueError(f"time {times[outside[0]]:g} s is outside the run's outputs "
                         f"({t[0]:g} to {t[-1]:g} s)")
    # The output at or after each time, and the weight of the one before.
    k = np.searchsorted(t, times, side="left")
    exact = t[k] == times
    before = np.where(exact, k, k - 1)
    # Each output that is needed, rebinned once on its own edges.
    need = np.unique(np.concatenate([k, before]))
    rebinned = np.empty((t.size, dlog.size))
    for j in need:
        rebinned[j] = rebin(number[j], diameter[j], edges, bw) / dlog
    out = np.empty((times.size, dlog.size))
    for a in range(0, times.size, _CHUNK):
        kk, ti, ex, o = k[a:a + _CHUNK], times[a:a + _CHUNK], exact[a:a + _CHUNK], \
            out[a:a + _CHUNK]
        o[ex] = rebinned[kk[ex]]
        between = ~ex
        if between.any():
            kb = kk[between]
            w = ((ti[between] - t[kb - 1]) / (t[kb] - t[kb - 1]))[:, None]
            o[between] = (1.0 - w) * rebinned[kb - 1] + w * rebinned[kb]
    return out


# The metrics, in the order of a Comparison's rows and of compare.json.
METRICS = ("cells", "log_cells", "rmse_log10", "bias_log10", "fb_number_total",
           "fb_number_below_10nm", "fb_number_10_100nm", "fb_volume")
_COUNTS = ("cells", "log_cells")


def _frac_bias(m, o):
    """2 (M - O) / (M + O) of sums M, O (arrays), NaN where both are 0."""
    m, o = np.asarray(m, dtype=float), np.asarray(o, dtype=float)
    s = m + o
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(s > 0, 2.0 * (m - o) / np.where(s > 0, s, 1.0), np.nan)


def _sums(model, obs, diameter, dlog, scale):
    """Per row (observation time) of cells (rows, bins): the counts of cells
    with data and with both above 0, the sum and the sum of squares of the
    log10 residuals, and the number (and volume) of model and observation
    in each size range, both times ``scale`` (a power of 2: exact)."""
    valid = np.isfinite(obs)
    pos = valid & (obs > 0) & (model > 0)
    res = np.log10(np.where(pos, model, 1.0)) - np.log10(np.where(pos, obs, 1.0))
    out = {"cells": valid.sum(axis=-1), "log_cells": pos.sum(axis=-1),
           "res": res.sum(axis=-1), "res2": (res * res).sum(axis=-1)}
    num_m = np.where(valid, model * scale, 0.0) * dlog
    num_o = np.where(valid, obs * scale, 0.0) * dlog
    for name, lo, hi in _RANGES:
        inside = (diameter >= lo) & (diameter < hi)
        out[f"m_{name}"] = num_m[..., inside].sum(axis=-1)
        out[f"o_{name}"] = num_o[..., inside].sum(axis=-1)
    vol = math.pi / 6 * diameter ** 3 * 1e-9          # um3 per particle
    out["m_volume"] = (num_m * vol).sum(axis=-1)
    out["o_volume"] = (num_o * vol).sum(axis=-1)
    return out


def _from_sums(s):
    """The metrics of sums (arrays over rows, or totals)."""
    n = s["log_cells"]
    with np.errstate(divide="ignore", invalid="ignore"):
        out = {"cells": s["cells"], "log_cells": n,
               "rmse_log10": np.where(n > 0, np.sqrt(s["res2"] / np.maximum(n, 1)), np.nan),
               "bias_log10": np.where(n > 0, s["res"] / np.maximum(n, 1), np.nan)}
    for name, _, _ in _RANGES:
        out[f"fb_number_{name}"] = _frac_bias(s[f"m_{name}"], s[f"o_{name}"])
    out["fb_volume"] = _frac_bias(s["m_volume"], s["o_volume"])
    return out


def _scale(model, obs):
    """A power of 2 that keeps the sums of number and volume finite: 1, but
    for values near the largest double (fractional biases do not depend on
    it, and a power of 2 changes no digit)."""
    big = 0.0
    for a in (model, obs):
        finite = np.isfinite(a)
        if finite.any():
            big = max(big, float(np.max(np.abs(a), where=finite, initial=0.0)))
    if big * max(model.size, 1) < 1e250:
        return 1.0
    return 2.0 ** min(0, 900 - math.frexp(big)[1] - math.frexp(float(model.size))[1])


def _metrics(model, obs, diameter, dlog):
    """The skill metrics of cells (times, bins): per time (arrays over the
    times) and over all times (a dict of numbers)."""
    scale = _scale(model, obs)
    rows = []
    for k in range(0, max(obs.shape[0], 1), _CHUNK):
        rows.append(_sums(model[k:k + _CHUNK], obs[k:k + _CHUNK], diameter, dlog, scale))
    sums = {key: np.concatenate([r[key] for r in rows]) for key in rows[0]}
    per_time = _from_sums(sums)
    total = _from_sums({key: v.sum() for key, v in sums.items()})
    overall = {key: (int(total[key]) if key in _COUNTS else float(total[key]))
               for key in METRICS}
    return per_time, overall


class PerTime(Sequence):
    """The metrics of each observation time, as dicts {"time_s": ..., metric:
    value}, made when asked for from one array per metric (a long
    observation's metrics take a few numbers a time, not a dict each)."""

    def __init__(self, time, columns):
        self.time = np.asarray(time, dtype=float)
        self.columns = columns

    def __len__(self):
        return self.time.size

    def __getitem__(self, k):
        if isinstance(k, slice):
            return [self[i] for i in range(*k.indices(len(self)))]
        row = {"time_s": float(self.time[k])}
        for key in METRICS:
            v = self.columns[key][k]
            row[key] = int(v) if key in _COUNTS else float(v)
        return row

    def __eq__(self, other):
        return list(self) == list(other)


@dataclass
class Comparison:
    """What ``compare`` gives: the (checked) observation, the model on its
    bins at its times, metrics per time (a sequence of dicts) and overall,
    and how the run ended (its manifest's status, "" when unknown)."""
    obs: _obs.Observation
    model: np.ndarray
    per_time: Sequence
    overall: dict
    box: int
    run_title: str = ""
    run_status: str = ""

    def header(self):
        """Everything of to_dict but the metrics per time."""
        head = {"observation": self.obs.path, "observation_sha256": self.obs.sha256,
                "run": self.run_title}
        if self.run_status:
            head["run_status"] = self.run_status
        head.update({"box": self.box, "interpolation": INTERPOLATION,
                     "diameter_nm": self.obs.diameter.tolist(),
                     "time_s": self.obs.time.tolist(), "overall": self.overall})
        return head

    def to_dict(self):
        return {**self.header(), "per_time": list(self.per_time)}


def _run_dataset(run, strict):
    if isinstance(run, (str, os.PathLike)):
        from .. import ufpread
        return ufpread.open_run(os.fspath(run), strict=strict)
    return run


def compare(run, obs, *, box=1, time_origin=None, strict=False):
    """Compares a run with an observation.

    Parameters
    ----------
    run : xarray.Dataset, str or path
        A dataset of ``ufpbox.run`` or ``open_run``, or a run folder or its
        ``ufpbox.nc``, read as ``open_run`` reads it.
    obs : Observation, str or path
        An observation, or a file that ``read_observation`` reads.
    box : int
        The run's box to compare.
    time_origin : str or datetime, optional
        The run's start, placing calendar times of the observation.
    strict : bool
        A run that did not finish (its manifest says so) is an error instead
        of a warning.

    Returns
    -------
    Comparison
        The checked observation, the model on its bins at its times, the
        metrics per time and overall, and how the run ended.

    Raises
    ------
    ValueError
        A ``box`` the run does not have (the message names the boxes it has).
    """
    ds = _run_dataset(run, strict)
    _select_box(ds, box)
    if not isinstance(obs, _obs.Observation):
        obs = _obs.read(obs, time_origin=time_origin)
    obs = _obs.check_against_run(obs, ds.time.values, _variables.grid_extent(ds))
    model = model_at(ds, obs.time, obs.edges, box)
    per_time, overall = _metrics(model, obs.dndlog10dp, obs.diameter, obs.dlog10)
    return Comparison(obs=obs, model=model, per_time=PerTime(obs.time, per_time),
                      overall=overall, box=box, run_title=str(ds.attrs.get("title", "")),
                      run_status=str(ds.attrs.get("run_status", "")))


def synthetic(ds, times, edges, *, noise=0.0, seed=1, box=1, path="synthetic"):
    """An Observation made from a run: the model on the bins of ``edges`` at
    ``times``, each cell multiplied by exp(noise * z), z standard normal from
    a generator seeded with ``seed``; with noise its sigma column is
    noise times the noise-free value."""
    edges = np.asarray(edges, dtype=float)
    times = np.asarray(times, dtype=float)
    clean = model_at(ds, times, edges, box)
    rng = np.random.default_rng(seed)
    values = clean * np.exp(noise * rng.standard_normal(clean.shape)) if noise else clean
    diameter = np.sqrt(edges[:-1] * edges[1:])
    return _obs.Observation(time=times, diameter=diameter, edges=edges, dndlog10dp=values,
                           sigma=noise * clean if noise else None, path=path,
                           where=[f"time index {k}" for k in range(times.size)])


def _json_value(v):
    """``v`` with every float that JSON cannot hold (NaN, infinities) as
    None (null)."""
    if isinstance(v, float):
        return v if math.isfinite(v) else None
    if isinstance(v, dict):
        return {k: _json_value(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_json_value(x) for x in v]
    return v


def write_json(cmp, path):
    """Writes a Comparison as JSON (what ``to_dict`` gives; a metric that is
    not a number, such as the RMSE of a time without a cell above 0, is
    null).  One line a key, and one a time of the metrics per time, written
    one after another."""
    head = _json_value(cmp.header())
    dump = lambda v: json.dumps(v, allow_nan=False)
    with open(path, "w") as f:
        f.write("{\n")
        for key, v in head.items():
            f.write(f" {dump(key)}: {dump(v)},\n")
        f.write(' "per_time": [')
        for k, row in enumerate(cmp.per_time):
            f.write(("\n  " if k == 0 else ",\n  ") + dump(_json_value(row)))
        f.write("\n ]\n}\n")
