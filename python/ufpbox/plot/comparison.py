"""The figure of a comparison of a run with an observation: the size
distributions at some of the observation's times, the RMSE and bias of
log10 over time, and maps of the observation, the model and their ratio."""

from __future__ import annotations

import math
import os

import numpy as np

from ..analysis.comparison import _CHUNK, PerTime

FIGURE_DPI = 300  # dots per inch of the comparison figure (a paper's)

# Time columns of the figure's maps at most: an observation of more scans is
# drawn as the means of runs of consecutive scans (a panel is some 450
# pixels wide), so that a long record draws fast and in little memory.
MAP_COLUMNS = 1000
# Decades of dN/dlog10Dp that a figure's log scales span at most below the
# largest value (smaller values are drawn at the scale's bottom), and the
# top of the scales (larger values are drawn at the top).  More would show
# nothing, and a log axis or colour bar over some 300 decades (a cell of
# 1e300) or up to the largest double leaves the range of doubles.
FIGURE_DECADES = 30
FIGURE_TOP = 1e300


def _time_edges(t):
    t = np.asarray(t, dtype=float)
    if t.size == 1:
        return np.array([t[0] - 0.5, t[0] + 0.5])
    mid = 0.5 * (t[:-1] + t[1:])
    return np.concatenate([[t[0] - (mid[0] - t[0])], mid, [t[-1] + (t[-1] - mid[-1])]])


def _columns(te, arrays, valid):
    """The maps' time edges and, of each array (times, bins), the mean over
    each run of ``n`` consecutive scans (n = 1 up to MAP_COLUMNS scans),
    over the cells where ``valid`` (NaN where a run has none); and n."""
    nt = te.size - 1
    n = -(-nt // MAP_COLUMNS)
    if n == 1:
        return te, [np.where(valid, a, np.nan) for a in arrays], 1
    starts = np.arange(0, nt, n)
    means = [np.empty((starts.size,) + a.shape[1:]) for a in arrays]
    # Blocks of whole runs, so that the temporaries stay small.
    step = n * max(1, _CHUNK // n)
    for first in range(0, nt, step):
        rows = slice(first, first + step)
        at = np.arange(0, min(step, nt - first), n)
        cols = slice(first // n, first // n + at.size)
        count = np.add.reduceat(valid[rows], at, axis=0, dtype=np.float64)
        for a, mean in zip(arrays, means):
            total = np.add.reduceat(np.where(valid[rows], a[rows], 0.0), at, axis=0)
            with np.errstate(invalid="ignore", divide="ignore"):
                mean[cols] = np.where(count > 0, total / np.maximum(count, 1.0), np.nan)
    return np.append(te[starts], te[-1]), means, n


def _positive_range(arrays):
    """(lowest, highest) of the finite values above 0 of ``arrays``, the
    highest at most FIGURE_TOP and the lowest at most FIGURE_DECADES below
    it; None without any."""
    lo, hi = math.inf, 0.0
    for a in arrays:
        a = np.asarray(a, dtype=float)
        good = np.isfinite(a) & (a > 0)
        if good.any():
            lo = min(lo, float(np.min(a, where=good, initial=math.inf)))
            hi = max(hi, float(np.max(a, where=good, initial=0.0)))
    if not hi > 0:
        return None
    hi = min(hi, FIGURE_TOP)
    return min(max(lo, hi / 10.0 ** FIGURE_DECADES), hi), hi


def _log_limits(lo, hi):
    """Limits of a log axis over lo..hi with matplotlib's margins (5 % of the
    decades on each side; a decade around a single value)."""
    pad = 10.0 ** max(0.05 * math.log10(hi / lo), 0.5 if hi == lo else 0.0)
    return lo / pad, hi * pad


def plot(cmp, path, *, times=None, title=None):
    """Writes the figure of a Comparison to ``path``: the distributions at
    ``times`` (default: up to four spread over the observation), RMSE and
    bias of log10 per time, and the time-diameter maps of the observation,
    the model and log10(model/observation) (of more than MAP_COLUMNS scans:
    the means of runs of consecutive scans)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm

    obs, model = cmp.obs, cmp.model
    nt = obs.time.size
    if times is None:
        idx = sorted(set(np.linspace(0, nt - 1, min(nt, 4)).round().astype(int).tolist()))
    else:
        idx = [int(np.argmin(np.abs(obs.time - t))) for t in times]
    fig = plt.figure(figsize=(13, 8), constrained_layout=True)
    gs = fig.add_gridspec(2, 3)
    ax = fig.add_subplot(gs[0, :2])
    colours = plt.cm.viridis(np.linspace(0, 0.9, len(idx)))
    for c, k in zip(colours, idx):
        ax.plot(obs.diameter, obs.dndlog10dp[k], "o", color=c, ms=4,
                label=f"observed {obs.time[k]:g} s")
        ax.plot(obs.diameter, model[k], "-", color=c, label=f"model {obs.time[k]:g} s")
    ax.set_xscale("log")
    # The limits before the scale: autoscaling would reach past the doubles.
    drawn = _positive_range([obs.dndlog10dp[idx], model[idx]])
    if drawn is not None:
        ax.set_ylim(*_log_limits(*drawn))
    ax.set_yscale("log")
    ax.set_xlabel("diameter (nm)")
    ax.set_ylabel("dN/dlog10Dp (cm$^{-3}$)")
    ax.legend(fontsize=7, ncol=2)
    ax.grid(True, which="both", alpha=0.3)
    ax2 = fig.add_subplot(gs[0, 2])
    if isinstance(cmp.per_time, PerTime):
        rmse, bias = cmp.per_time.columns["rmse_log10"], cmp.per_time.columns["bias_log10"]
    else:
        rmse = [p["rmse_log10"] for p in cmp.per_time]
        bias = [p["bias_log10"] for p in cmp.per_time]
    dots = nt <= MAP_COLUMNS
    ax2.plot(obs.time, rmse, "o-" if dots else "-", label="RMSE log10")
    ax2.plot(obs.time, bias, "s--" if dots else "--", label="bias log10")
    ax2.axhline(0, color="grey", lw=0.5)
    ax2.set_xlabel("time (s)")
    ax2.set_ylabel("decades")
    ax2.legend(fontsize=8)
    ax2.set_title(f"overall RMSE {cmp.overall['rmse_log10']:.3g}, "
                  f"FB(N) {cmp.overall['fb_number_total']:.3g}", fontsize=9)
    valid = np.isfinite(obs.dndlog10dp)
    te, (omap, mmap, mvalid), n = _columns(_time_edges(obs.time),
                                          (obs.dndlog10dp, model, model), valid)
    if n > 1:
        # The model's map is the mean over every scan; its ratio to the
        # observation, over the scans with data only.
        _, (mmap,), _ = _columns(_time_edges(obs.time), (model,), np.ones_like(valid))
    scans = f" (means of {n} scans)" if n > 1 else ""
    span = _positive_range([omap, mmap])
    norm = LogNorm(vmin=span[0], vmax=span[1]) if span else None
    for j, (name, data) in enumerate((("observed", omap), ("model", mmap))):
        a = fig.add_subplot(gs[1, j])
        masked = np.ma.masked_where(~np.isfinite(data) | (data <= 0), data)
        m = a.pcolormesh(te, obs.edges, masked.T, norm=norm, cmap="viridis", shading="flat")
        a.set_yscale("log")
        a.set_xlabel("time (s)")
        a.set_ylabel("diameter (nm)")
        a.set_title(f"{name} dN/dlog10Dp{scans}", fontsize=9)
        fig.colorbar(m, ax=a, label="cm$^{-3}$")
    a = fig.add_subplot(gs[1, 2])
    with np.errstate(divide="ignore", invalid="ignore"):
        diff = np.log10(mvalid) - np.log10(omap)
    diff = np.ma.masked_where(~np.isfinite(diff), diff)
    lim = float(np.max(np.abs(diff))) if diff.count() else 1.0
    m = a.pcolormesh(te, obs.edges, diff.T, cmap="RdBu_r", vmin=-lim, vmax=lim, shading="flat")
    a.set_yscale("log")
    a.set_xlabel("time (s)")
    a.set_ylabel("diameter (nm)")
    a.set_title(f"log10(model / observed){scans}", fontsize=9)
    fig.colorbar(m, ax=a, label="decades")
    fig.suptitle(title or f"{cmp.run_title} (box {cmp.box}) vs {os.path.basename(obs.path)}")
    fig.savefig(path, dpi=FIGURE_DPI)
    plt.close(fig)
    return path
