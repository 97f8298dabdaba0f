"""Figures of a ufpbox run or of a sweep, for print (PNG, PDF or SVG).

    ufpplot DIR [--stage main|second] [--box N] [--signm S --mu M]
                [--panel distribution|evolution] [--style step|line]
                [--source auto|netcdf|text] [--format png|pdf|svg] [--dpi N]
                [--out FILE] [--strict]

A run folder (``ufpbox.nc`` or the ``fort.N`` text files, read through
``ufpread.open_run``) gives three panels:

1. the number size distribution dN/dlog10 Dp: with moving bins each bin
   holds particles of one current diameter, so the distribution is worked
   out on edges taken from the current diameters (``ufpbox.sizedist``; the
   rule of ``ufpbox.nc``'s ``dN_dlog10D``), never from the fixed bin width.
   ``--panel distribution`` (default) draws a few chosen output times (the
   first, the last and evenly between, at most ``MAX_TIMES``) as steps over
   the current edges (``--style step``) or as lines through the current
   diameters (``--style line``), coloured by time; ``--panel evolution``
   draws every output time as a time x diameter map;
2. the mass size distribution dM/dlog10 Dp of each component at the last
   output time on the same edges, on a log axis, coloured by the
   component's volatility (log10 C*, one colour bar shared with panel 3);
   the non-volatile component is black;
3. the gas phase of each component at every output time the run has (the
   markers; the title says how far apart they are), coloured alike.

A sweep folder (one with ``sweep.json``) gives the overview of all pairs at
the last output time: maps over the real signm and mu values (numeric axes,
a log colour scale where a quantity spans more than a decade) of the number
of particles below 10 nm, the number-weighted mean diameter and, when it
differs between pairs, the total number; and the size distributions of all
pairs.

Colours are colour-blind safe (viridis for scales, the Okabe-Ito set for
categories).  Figures name the run by its parameters, never by a path.  The
file goes to ``DIR/ufp_<signm>_<mu>.<format>`` (``_box<N>`` added for another
box than the stage's first, ``_second`` for the second stage),
``DIR/ufp_sweep.<format>`` for a sweep, unless ``--out`` names another file.
PNG files have ``--dpi`` dots per inch (300 by default).
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from typing import List, Optional, Sequence

# The backend is the session's (a notebook's inline one); the command,
# which only writes files, takes Agg in main().
import matplotlib
import matplotlib.pyplot as plt
import numpy as np

from ..analysis import derived, sizedist
from .. import ufpread

FIGSIZE = (7.0, 9.5)           # inches, run figure (one column of a page and a half)
SWEEP_FIGSIZE = (10.0, 8.0)    # inches, sweep overview
DPI = 300                      # dots per inch of a PNG
FORMATS = ("png", "pdf", "svg")
PANELS = ("distribution", "evolution")
STYLES = ("step", "line")
MAX_TIMES = 6                  # output times in the distribution panel
SMALL_DIAMETER = derived.CUTS_NM["nucleation"]  # nm, the "number below 10 nm" of the maps
LEGEND_PAIRS = 12              # the distributions panel names at most this many pairs
COARSE_OUTPUT = 10.0           # s: output times further apart are called coarse
GAP_FACTOR = 2.0               # a step between output times this many usual ones is a gap

# Okabe & Ito's colours, told apart with every common colour-vision deficiency.
OKABE_ITO = ("#E69F00", "#56B4E9", "#009E73", "#F0E442", "#0072B2", "#D55E00",
             "#CC79A7", "#000000")
SEQUENTIAL = "viridis"

_FIRST_BOX = {"main": 1, "second": 3}
_LINESTYLES = ("-", "--", ":", "-.", (0, (3, 1, 1, 1, 1, 1)), (0, (8, 2)))
_NM = "particle diameter $D_p$ (nm)"
_DNDLOGD = r"d$N$/dlog$_{10}D_p$ (cm$^{-3}$)"


def _positive(a):
    """Values that a log axis can show; the others become gaps."""
    a = np.asarray(a, dtype=float)
    return np.where(np.isfinite(a) & (a > 0), a, np.nan)


def _power_of_ten(v, digits=2):
    """Mathtext of v > 0 in the form m x 10^e, m with ``digits`` significant
    digits, e.g. 1.4x10^-5."""
    e = math.floor(math.log10(v))
    m = round(v / 10.0 ** e, digits - 1)
    if m >= 10.0:
        m, e = m / 10.0, e + 1
    return rf"${m:.{digits - 1}f}\times10^{{{e}}}$"


def component_labels(cstar):
    """Label of each component: its number and its volatility."""
    if cstar is None:
        return [f"{k}" for k in range(1, ufpread.NCOMP + 1)]
    return [f"{k}: non-volatile" if c == 0 else f"{k}: $C^*$ = {_power_of_ten(c)}"
            for k, c in enumerate(cstar, start=1)]


def _volatility_scale(cstar):
    """(colours, norm): each component's colour on the log10 C* scale, black
    for a component without vapour pressure; norm None without C*."""
    cmap = plt.get_cmap(SEQUENTIAL)
    if cstar is None:
        return [cmap(k / (ufpread.NCOMP - 1)) for k in range(ufpread.NCOMP)], None
    logc = np.log10(np.where(cstar > 0, cstar, np.nan))
    lo, hi = np.nanmin(logc), np.nanmax(logc)
    norm = matplotlib.colors.Normalize(lo, hi if hi > lo else lo + 1)
    return [(0.0, 0.0, 0.0, 1.0) if not np.isfinite(lc) else cmap(norm(lc) * 0.92)
            for lc in logc], norm


def component_colours(cstar):
    """Colours ordered by volatility: black for the non-volatile component,
    then from dark (low C*) to light (high C*)."""
    return _volatility_scale(cstar)[0]


def run_label(ds):
    """The run named by its parameters, e.g. "signm = 2, mu = 9.5"."""
    st, mt = ds.attrs.get("signm_text"), ds.attrs.get("mu_text")
    if st is None and "signm" in ds.attrs:
        st, mt = f"{ds.attrs['signm']:g}", f"{ds.attrs['mu']:g}"
    if st is None:
        return "signm and mu not recorded"
    return f"signm = {st}, mu = {mt}"


def _select_box(ds, box):
    boxes = [int(b) for b in ds["box"].values]
    if box not in boxes:
        raise ValueError(f"box {box} is not in this stage; it has boxes "
                         f"{', '.join(map(str, boxes))}")
    return ds.sel(box=box)


def _box_title(ds, box):
    """"box 1 (street canyon)" where the dataset names its boxes."""
    if "box_name" in ds.coords or "box_name" in ds:
        name = str(ds["box_name"].sel(box=box).values).replace("_", " ")
        return f"box {box} ({name})"
    return f"box {box}"


def size_distribution(run):
    """(dN/dlog10D, lower, upper) of one box of a run dataset, (time, bin),
    on the current edges (``ufpbox.sizedist``)."""
    return sizedist.dn_dlog10d(run["number"].values, run["diameter"].values,
                               run["bin_width"].values)


def chosen_times(times, most=MAX_TIMES):
    """Indices of at most ``most`` output times: the first, the last and
    evenly spread between."""
    n = len(times)
    if n <= most:
        return list(range(n))
    return sorted({int(round(k * (n - 1) / (most - 1))) for k in range(most)})


def _sorted_bins(values, lower, upper):
    """(edges, values, centres) of the occupied bins in the order of their
    edges: the edges touch, so the steps are contiguous."""
    ok = np.isfinite(values) & np.isfinite(lower)
    order = np.argsort(lower[ok], kind="stable")
    lo, hi, v = lower[ok][order], upper[ok][order], values[ok][order]
    return np.concatenate([lo, hi[-1:]]) if len(lo) else lo, v, np.sqrt(lo * hi)


def _time_norm(times):
    finite = times[np.isfinite(times)]
    tmin, tmax = (float(finite.min()), float(finite.max())) if len(finite) else (0.0, 1.0)
    return matplotlib.colors.Normalize(tmin, tmax if tmax > tmin else tmin + 1)


def _plot_number(ax, run, fig, style):
    """dN/dlog10 Dp of the chosen output times on their current edges."""
    times = run["time"].values
    dn, lower, upper = size_distribution(run)
    cmap = plt.get_cmap(SEQUENTIAL)
    norm = _time_norm(times)
    chosen = chosen_times(times)
    for k, b in enumerate(chosen):
        t = times[b]
        edges, v, centres = _sorted_bins(dn[b], lower[b], upper[b])
        colour = cmap(norm(t) * 0.92) if np.isfinite(t) else "grey"
        if not len(v):
            continue
        # Colour and line style both tell the times apart where they overlap.
        ls = _LINESTYLES[k % len(_LINESTYLES)]
        if style == "step":
            ax.stairs(v, edges, color=colour, lw=1.4, linestyle=ls, label=f"t = {t:g} s")
        else:
            ax.plot(centres, v, marker="o", ms=3, lw=1.4, linestyle=ls, color=colour,
                    label=f"t = {t:g} s")
    ax.set_xscale("log")
    if np.isfinite(dn).any() and (dn[np.isfinite(dn)] > 0).any():
        ax.set_yscale("log")
    ax.set_xlabel(_NM)
    ax.set_ylabel(_DNDLOGD)
    shown = "" if len(chosen) == len(times) else f", {len(chosen)} of {len(times)} output times"
    ax.set_title(f"Number size distribution on the current bin edges{shown}", fontsize=10)
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(fontsize=7, loc="lower left", ncol=2 if len(chosen) > 3 else 1)


def _plot_evolution(ax, run, fig):
    """Every output time as a row of cells over that time's current edges."""
    times = run["time"].values
    dn, lower, upper = size_distribution(run)
    finite = dn[np.isfinite(dn) & (dn > 0)]
    cmap = plt.get_cmap(SEQUENTIAL).copy()
    cmap.set_bad("white")
    norm = (matplotlib.colors.LogNorm(finite.min(), finite.max()) if len(finite)
            and finite.max() > finite.min() else matplotlib.colors.Normalize())
    # Each output time owns the span to the midpoints of its neighbours
    # (the first and the last from their own time on).
    if len(times) > 1:
        mids = (times[1:] + times[:-1]) / 2
        spans = np.concatenate([times[:1], mids, times[-1:]])
    else:
        spans = np.array([times[0] - 0.5, times[0] + 0.5]) if len(times) else np.array([0, 1])
    mesh = None
    for b in range(len(times)):
        edges, v, _ = _sorted_bins(dn[b], lower[b], upper[b])
        if not len(v):
            continue
        mesh = ax.pcolormesh(edges, spans[b:b + 2], v[None, :], cmap=cmap, norm=norm,
                             shading="flat")
    ax.set_xscale("log")
    ax.set_xlabel(_NM)
    ax.set_ylabel("time (s)")
    ax.set_title(f"Number size distribution at all {len(times)} output times", fontsize=10)
    if mesh is not None:
        cax = ax.inset_axes([1.02, 0.0, 0.025, 1.0])
        fig.colorbar(mesh, cax=cax, label=_DNDLOGD)


def volatility_basis_set(run, gas, cstar, time_index):
    """Particle and gas mass per volatility bin at one output time, as a
    volatility basis set groups them: the components by log10 C* rounded to
    the decade (C* in ug m-3), the non-volatile ones apart.

    Returns (labels, particle, gas): the bins' labels from the least to the
    most volatile ("non-volatile", "-2", "-1", ...) and their mass, ug m-3,
    summed over the size bins (particle) and the components (both)."""
    mass = np.nan_to_num(run["mass"].values[time_index], nan=0.0)    # (bin, component)
    particle = mass.sum(axis=0)
    vapour = np.nan_to_num(np.asarray(gas.values[time_index], dtype=float), nan=0.0)
    if cstar is None:
        decade = np.arange(1, ufpread.NCOMP + 1, dtype=float)
        labels = [f"{k:g}" for k in decade]
        return labels, particle, vapour
    with np.errstate(divide="ignore"):
        decade = np.where(cstar > 0, np.round(np.log10(np.where(cstar > 0, cstar, 1.0))),
                          -np.inf)
    keys = sorted(set(decade.tolist()))
    labels = ["non-volatile" if k == -np.inf else f"{int(k)}" for k in keys]
    p = np.array([particle[decade == k].sum() for k in keys])
    g = np.array([vapour[decade == k].sum() for k in keys])
    return labels, p, g


def _plot_vbs(ax, run, gas, cstar):
    """Particle and gas mass per log10 C* bin at the first and the last
    output time, side by side: particle phase solid, gas phase hatched,
    the start light and the end dark."""
    times = run["time"].values
    if not len(times):
        return
    first, last = 0, len(times) - 1
    labels, p0, g0 = volatility_basis_set(run, gas, cstar, first)
    _, p1, g1 = volatility_basis_set(run, gas, cstar, last)
    x = np.arange(len(labels))
    w = 0.2
    light, dark = OKABE_ITO[1], OKABE_ITO[4]
    for k, (values, colour, hatch, label) in enumerate((
            (p0, light, None, f"particles, t = {times[first]:g} s"),
            (p1, dark, None, f"particles, t = {times[last]:g} s"),
            (g0, light, "///", f"gas, t = {times[first]:g} s"),
            (g1, dark, "///", f"gas, t = {times[last]:g} s"))):
        ax.bar(x + (k - 1.5) * w, _positive(values), w, color=colour if hatch is None else "white",
               edgecolor=colour, hatch=hatch, lw=1.0, label=label)
    shown = _positive(np.concatenate([p0, p1, g0, g1]))
    if np.isfinite(shown).any():
        ax.set_yscale("log")
        top = np.nanmax(shown)
        # Five decades below the largest: what a volatility distribution shows.
        ax.set_ylim(top * 1e-5, top * 3.0)
    ax.set_xticks(x)
    ax.set_xticklabels(labels, fontsize=8, rotation=0 if len(labels) <= 12 else 45)
    ax.set_xlabel(r"log$_{10}$ $C^*$ (µg m$^{-3}$), rounded to the decade"
                  if cstar is not None else "component (no C* for this run)")
    ax.set_ylabel(r"mass (µg m$^{-3}$)")
    ax.set_title("Particle and gas mass per volatility bin", fontsize=10)
    ax.grid(True, which="major", axis="y", alpha=0.3)
    ax.legend(fontsize=7, loc="upper right", ncol=2)


def output_cadence(times):
    """The steps between the output times (s): (smallest, largest), or None."""
    t = np.sort(np.asarray(times, dtype=float)[np.isfinite(times)])
    if len(t) < 2:
        return None
    steps = np.diff(t)
    return float(steps.min()), float(steps.max())


def _broken_at_gaps(t):
    """(times, where): the sorted output times with a NaN put into every gap
    wider than GAP_FACTOR times the usual step (the median), so that a line
    drawn through them is broken there; ``where`` the indices of the gaps."""
    t = np.asarray(t, dtype=float)
    if len(t) < 3:
        return t, np.array([], dtype=int)
    steps = np.diff(t)
    usual = float(np.median(steps))
    where = np.nonzero(steps > GAP_FACTOR * usual)[0] + 1 if usual > 0 else np.array([], int)
    return np.insert(t, where, np.nan), where


def _broken_like(y, where):
    """``y`` with NaN put at the gaps that ``_broken_at_gaps`` found."""
    return np.insert(np.asarray(y, dtype=float), where, np.nan)


def _plot_gas(ax, gas, box_title, colours, cstar):
    ax.set_xlabel("time (s)")
    ax.set_ylabel(r"gas-phase concentration (µg m$^{-3}$)")
    ax.grid(True, which="major", alpha=0.3)
    t = gas["time"].values
    values = gas.values                                          # (time, component)
    order = np.argsort(t)
    logy = bool((np.isfinite(values) & (values > 0)).any())
    cadence = output_cadence(t)
    coarse = cadence is not None and cadence[1] > COARSE_OUTPUT
    ts, gap = _broken_at_gaps(t[order])
    for k in range(ufpread.NCOMP):
        y = _positive(values[:, k]) if logy else values[:, k]
        # Between coarse output times a line only joins the values: dotted;
        # across a gap with no output it is broken.
        ax.plot(ts, _broken_like(y[order], gap), marker="o", ms=2.5, lw=0.8 if coarse else 1.1,
                linestyle=":" if coarse else "-", color=colours[k])
    if logy:
        ax.set_yscale("log")
    if cadence is None:
        note = "one output time"
    else:
        lo, hi = cadence
        note = f"{len(t)} output times " + (f"every {lo:g} s" if lo == hi
                                            else f"{lo:g} to {hi:g} s apart")
        if coarse:
            note += " (coarse: dotted lines only join them)"
        if len(gap):
            note += "\nno line across " + ", ".join(
                f"{ts[k - 1]:g}-{ts[k + 1]:g} s" for k in gap + np.arange(len(gap))) + \
                " (no output)"
    ax.set_title(f"Gas phase, {box_title}\n{note}", fontsize=10)


def make_figure(ds, box=None, figsize=FIGSIZE, panel="distribution", style="step",
                title=True):
    """The three-panel figure of one stage of a run.

    Parameters
    ----------
    ds : xarray.Dataset
        A stage of a run, as ``open_run`` or ``ufpbox.run`` gives it.
    box : int, optional
        The box (default: the stage's first).
    figsize : (float, float)
        The figure's size in inches.
    panel : {"distribution", "evolution"}
        The number size distribution at chosen times, or its evolution as a
        time x diameter map.
    style : {"step", "line"}
        How the distribution is drawn: as steps on the bins' current edges,
        or as lines through the bins' diameters.
    title : bool
        Put the run's pair and the times over the figure.

    Returns
    -------
    matplotlib.figure.Figure
        The number size distribution of ``box``, the particle and gas mass
        per volatility bin at the first and last output time
        (``volatility_basis_set``), and the gas phase in time.
    """
    if panel not in PANELS:
        raise ValueError(f"panel {panel!r}: one of {', '.join(PANELS)}")
    if style not in STYLES:
        raise ValueError(f"style {style!r}: one of {', '.join(STYLES)}")
    stage = "second" if "gas_box" in ds.dims else "main"
    box = _FIRST_BOX[stage] if box is None else int(box)
    run = _select_box(ds, box)
    gas = ds["gas"].sel(gas_box=box) if stage == "second" else ds["gas"].sel(box=box)
    cstar, _ = ufpread.saturation_concentration(ds)
    colours, vnorm = _volatility_scale(cstar)
    fig, axes = plt.subplots(3, 1, figsize=figsize)
    fig.subplots_adjust(left=0.13, right=0.84, top=0.93, bottom=0.06, hspace=0.62)
    if panel == "evolution":
        _plot_evolution(axes[0], run, fig)
    else:
        _plot_number(axes[0], run, fig, style)
    _plot_vbs(axes[1], run, gas, cstar)
    _plot_gas(axes[2], gas, _box_title(ds, box), colours, cstar)
    # The colour bar of volatility beside the gas panel, whose lines it names.
    cax = fig.add_axes([0.87, 0.06, 0.02, 0.22])
    if vnorm is not None:
        sm = matplotlib.cm.ScalarMappable(norm=vnorm, cmap=plt.get_cmap(SEQUENTIAL))
        fig.colorbar(sm, cax=cax, label=r"log$_{10}$ $C^*$ (µg m$^{-3}$)")
    else:
        sm = matplotlib.cm.ScalarMappable(
            norm=matplotlib.colors.Normalize(1, ufpread.NCOMP), cmap=plt.get_cmap(SEQUENTIAL))
        fig.colorbar(sm, cax=cax, label="component (no C* for this run)")
    axes[0].set_title(f"{_box_title(ds, box)}: " + axes[0].get_title(), fontsize=10)
    if title:
        fig.suptitle(f"{run_label(ds)}, {_time_span(run['time'].values)}", fontsize=11)
    return fig


def _time_span(times):
    """"t = 0 to 120 s" (or "t = 60 s" for one time)."""
    t = np.asarray(times, dtype=float)
    t = t[np.isfinite(t)]
    if not len(t):
        return "no output time"
    return f"t = {t.min():g} s" if t.min() == t.max() else f"t = {t.min():g} to {t.max():g} s"


# ---------------------------------------------------------------------------
# Sweeps

def _signm_mu_only(ds):
    """The sweep with the axes of its gridded settings (``ufpbox sweep
    --axis``) that hold one value dropped; ValueError for one that holds
    more, since the overview maps signm x mu."""
    axes = [d for d in ds["pair_status"].dims if d not in ("signm", "mu")]
    many = [f"{d} ({ds.sizes[d]} values)" for d in axes if ds.sizes[d] > 1]
    if many:
        raise ValueError(f"the sweep also grids {', '.join(many)}: the overview maps signm x "
                         f"mu; select one value of each (ufpplot --sel NAME=VALUE, or "
                         f"select_axes(ds, {{NAME: VALUE}}) before make_sweep_figure)")
    return ds.isel({d: 0 for d in axes}, drop=True) if axes else ds


def select_axes(ds, chosen):
    """The sweep at one value of each gridded setting in ``chosen`` (a
    mapping of setting names to values, numbers or their texts as the sweep
    wrote them), the selected axes dropped.

    Parameters
    ----------
    ds : xarray.Dataset
        A sweep, as ``open_sweep`` or ``ufpbox.sweep`` gives it.
    chosen : mapping
        Setting name to value, for the axes besides signm and mu.

    Returns
    -------
    xarray.Dataset

    Raises
    ------
    ValueError
        A name that is not a gridded setting of the sweep, or a value that is
        not one of its values (the message lists those there are).
    """
    axes = [d for d in ds["pair_status"].dims if d not in ("signm", "mu")]
    picks = {}
    for name, value in chosen.items():
        if name not in axes:
            raise ValueError(f"--sel {name}: not a gridded setting of this sweep ("
                             + (f"it grids {', '.join(axes)}" if axes else
                                "it grids only signm and mu") + ")")
        values = ds[name].values
        texts = (list(ds[f"{name}_text"].values) if f"{name}_text" in ds.coords
                 else [f"{v:g}" for v in values])
        text = str(value).strip()
        hit = [k for k, t in enumerate(texts) if t == text]
        if not hit:
            try:
                number = float(text)
            except ValueError:
                number = math.nan
            hit = [k for k, v in enumerate(values) if v == number]
        if not hit:
            raise ValueError(f"--sel {name}={text}: not a value of the sweep (its values: "
                             f"{', '.join(texts)})")
        picks[name] = hit[0]
    return ds.isel(picks, drop=True) if picks else ds


def parse_selection(items):
    """``NAME=VALUE`` texts (``ufpplot --sel``) as a dict; ValueError for a
    text without "=" or a name given twice."""
    chosen = {}
    for item in items or []:
        name, sep, value = item.partition("=")
        name = name.strip()
        if not sep or not name or not value.strip():
            raise ValueError(f"--sel {item!r}: NAME=VALUE, e.g. --sel tempinit=290")
        if name in chosen:
            raise ValueError(f"--sel {name} given twice")
        chosen[name] = value
    return chosen


def sweep_summary(ds, box=None):
    """Per signm x mu pair at the last output time: the total number, the
    number below 10 nm and the number-weighted mean diameter, the derived
    quantities of ``ufpbox.derived``.

    Parameters
    ----------
    ds : xarray.Dataset
        A sweep, as ``open_sweep`` or ``ufpbox.sweep`` gives it.
    box : int, optional
        The box (default: the stage's first).

    Returns
    -------
    xarray.Dataset
        ``total_number`` (cm-3), ``number_below_10nm`` (cm-3) and
        ``mean_diameter`` (nm) over (signm, mu); missing pairs are NaN.  The
        count below 10 nm is taken from the cumulative distribution on the
        bins' current edges, each bin's number spread evenly in log10 D, so
        that it moves with the bins rather than in whole bins.
    """
    ds = _signm_mu_only(ds)
    stage = "second" if "gas_box" in ds.dims else "main"
    box = _FIRST_BOX[stage] if box is None else int(box)
    last = _select_box(ds, box).isel(time=-1)
    q = derived.of_run(last, ["total_number", "number_below_10nm", "mean_diameter"],
                       classes=False)
    out = type(ds)(coords={c: ds[c] for c in ("signm", "mu", "signm_text", "mu_text")})
    for name in q.data_vars:
        out[name] = (("signm", "mu"), q[name].transpose("signm", "mu").values, q[name].attrs)
    out.attrs.update(time=float(last["time"]), box=box, stage=stage)
    return out


def cell_edges(values: Sequence[float]) -> np.ndarray:
    """Edges of the cells of a numeric map axis: midpoints between the
    values, the outer edges half a step beyond (a lone value: +-0.5)."""
    v = np.asarray(values, dtype=float)
    if len(v) == 1:
        return np.array([v[0] - 0.5, v[0] + 0.5])
    mids = (v[1:] + v[:-1]) / 2
    return np.concatenate([[v[0] - (mids[0] - v[0])], mids, [v[-1] + (v[-1] - mids[-1])]])


def _cell_text(x):
    if not np.isfinite(x):
        return "n/a"
    if x == 0 or 0.01 <= abs(x) < 1e3:
        return f"{x:.3g}"
    return ("-" if x < 0 else "") + _power_of_ten(abs(x), 3)


def _ticks(axis, values, texts):
    step = max(1, math.ceil(len(values) / 12))
    axis.set_ticks(values[::step])
    axis.set_ticklabels(texts[::step])


def _plot_map(ax, fig, values, title, unit, mus, signms, mu_texts, signm_texts):
    v = np.ma.masked_invalid(values)
    cmap = plt.get_cmap(SEQUENTIAL).copy()
    cmap.set_bad("0.85")
    known = v.compressed()
    norm = matplotlib.colors.Normalize()
    if len(known) and known.min() > 0 and known.max() > 10 * known.min():
        norm = matplotlib.colors.LogNorm(known.min(), known.max())
    order_m, order_s = np.argsort(mus), np.argsort(signms)
    mus, signms = np.asarray(mus)[order_m], np.asarray(signms)[order_s]
    v = v[order_s][:, order_m]
    mesh = ax.pcolormesh(cell_edges(mus), cell_edges(signms), v, cmap=cmap, norm=norm,
                         shading="flat")
    bar = fig.colorbar(mesh, ax=ax, label=unit)
    if isinstance(norm, matplotlib.colors.LogNorm):
        # Labels between the powers of ten too, where the scale spans few decades.
        bar.ax.yaxis.set_minor_formatter(
            matplotlib.ticker.LogFormatterSciNotation(labelOnlyBase=False,
                                                      minor_thresholds=(2, 0.5)))
    if values.size <= 49:
        for (i, j), x in np.ndenumerate(v.filled(np.nan)):
            # Dark text on light cells, light text on dark ones.
            r, g, b, _ = cmap(norm(x)) if np.isfinite(x) else (0.85, 0.85, 0.85, 1)
            light = 0.299 * r + 0.587 * g + 0.114 * b > 0.5
            ax.text(mus[j], signms[i], _cell_text(x), ha="center", va="center", fontsize=7,
                    color="black" if light else "white")
    _ticks(ax.xaxis, mus, [mu_texts[k] for k in order_m])
    _ticks(ax.yaxis, signms, [signm_texts[k] for k in order_s])
    ax.set_xlabel("mu")
    ax.set_ylabel("signm")
    ax.set_title(title, fontsize=10)


def _constant(values):
    known = values[np.isfinite(values)]
    return len(known) > 1 and bool(np.all(known == known[0]))


def _plot_pair_distributions(ax, fig, ds, box):
    last = _select_box(ds, box).isel(time=-1)
    st, mt = list(ds["signm_text"].values), list(ds["mu_text"].values)
    npairs = 0
    for i in range(len(st)):
        for j in range(len(mt)):
            pair = last.isel(signm=i, mu=j)
            dn, lower, upper = sizedist.dn_dlog10d(pair["number"].values,
                                                   pair["diameter"].values,
                                                   pair["bin_width"].values)
            edges, v, _ = _sorted_bins(dn, lower, upper)
            if not len(v):
                continue
            ax.stairs(v, edges, linestyle=_LINESTYLES[i % len(_LINESTYLES)], lw=1.2,
                      color=OKABE_ITO[j % len(OKABE_ITO)],
                      label=f"signm = {st[i]}, mu = {mt[j]}")
            npairs += 1
    ax.set_xscale("log")
    if npairs:
        ax.set_yscale("log")
    ax.set_xlabel(_NM)
    ax.set_ylabel(_DNDLOGD)
    ax.set_title(f"Number size distributions of {npairs} pairs (current bin edges)",
                 fontsize=10)
    ax.grid(True, which="major", alpha=0.3)
    if npairs <= LEGEND_PAIRS:
        ax.legend(fontsize=7, loc="lower center", ncol=3)
    elif npairs:
        # Too many pairs to name each: one entry per mu (colour) and per
        # signm (line style), the two encodings.
        Line2D = matplotlib.lines.Line2D
        handles = [Line2D([], [], color=OKABE_ITO[j % len(OKABE_ITO)], lw=1.2,
                          label=f"mu = {mt[j]}") for j in range(len(mt))]
        handles += [Line2D([], [], color="0.3", lw=1.2, linestyle=_LINESTYLES[i % len(_LINESTYLES)],
                           label=f"signm = {st[i]}") for i in range(len(st))]
        ax.legend(handles=handles, fontsize=7, loc="lower center",
                  ncol=min(6, max(len(mt), len(st))))


def make_sweep_figure(ds, box=None, figsize=SWEEP_FIGSIZE, title=True):
    """The overview of a sweep: maps of ``sweep_summary`` over signm x mu.

    Parameters
    ----------
    ds : xarray.Dataset
        A sweep, as ``open_sweep`` or ``ufpbox.sweep`` gives it.
    box : int, optional
        The box (default: the stage's first).
    figsize : (float, float)
        The figure's size in inches.
    title : bool
        Put the sweep's grid and the time over the figure.

    Returns
    -------
    matplotlib.figure.Figure
    """
    summary = sweep_summary(ds, box)
    ds = _signm_mu_only(ds)
    box = summary.attrs["box"]
    st, mt = list(ds["signm_text"].values), list(ds["mu_text"].values)
    maps = [("number_below_10nm", "Number below 10 nm",
             "N$_{<10\\,nm}$ (cm$^{-3}$)"),
            ("mean_diameter", "Number-weighted mean diameter", "$\\bar{D}_p$ (nm)")]
    constant = []
    if _constant(summary["total_number"].values):
        constant.append(f"total number {_cell_text(float(np.nanmax(summary['total_number'])))}"
                        " cm$^{-3}$ in every pair")
    else:
        maps.insert(0, ("total_number", "Total number", "N (cm$^{-3}$)"))
    fig = plt.figure(figsize=figsize)
    grid = fig.add_gridspec(2, 2, left=0.08, right=0.97, top=0.88, bottom=0.07, hspace=0.35,
                            wspace=0.3)
    cells = [grid[0, 0], grid[0, 1]] + ([grid[1, 0]] if len(maps) == 3 else [])
    for cell, (name, heading, unit) in zip(cells, maps):
        _plot_map(fig.add_subplot(cell), fig, summary[name].values, heading, unit,
                  ds["mu"].values, ds["signm"].values, mt, st)
    _plot_pair_distributions(fig.add_subplot(grid[1, 1] if len(maps) == 3 else grid[1, :]),
                             fig, ds, box)
    nmissing = len(ds.attrs.get("missing_pairs", []))
    notes = constant + ([f"{nmissing} pairs missing, shown grey"] if nmissing else [])
    if title:
        fig.suptitle(f"signm x mu = {len(st)} x {len(mt)} pairs, {_box_title(ds, box)}, "
                     f"t = {summary.attrs['time']:g} s"
                     + (f"\n({'; '.join(notes)})" if notes else ""), fontsize=11)
    return fig


# ---------------------------------------------------------------------------
# Command line

def default_name(ds, box, sweep, fmt="png", chosen=None):
    """The figure's file name in the folder it shows (a sweep's with the
    values ``chosen`` of its gridded settings, "ufp_sweep_tempinit290.png")."""
    if sweep:
        return "ufp_sweep" + "".join(f"_{n}{str(v).strip()}" for n, v in
                                     (chosen or {}).items()) + f".{fmt}"
    st, mt = ds.attrs.get("signm_text"), ds.attrs.get("mu_text")
    base = f"ufp_{st}_{mt}" if st is not None else "ufp_run"
    stage = "second" if "gas_box" in ds.dims else "main"
    if box is not None and int(box) != _FIRST_BOX[stage]:
        base += f"_box{int(box)}"
    elif stage == "second":
        base += "_second"
    return f"{base}.{fmt}"


def save(fig, path: str, fmt: str = "png", dpi: float = DPI) -> None:
    """Writes the figure.

    Parameters
    ----------
    fig : matplotlib.figure.Figure
    path : str
        The file to write.
    fmt : {"png", "pdf", "svg"}
        PDF and SVG are vector graphics (``dpi`` only for raster parts).
    dpi : float
        Dots per inch of a PNG.
    """
    fig.savefig(path, dpi=dpi, format=fmt, metadata={"Creator": "ufpbox ufpplot"}
                if fmt in ("png", "pdf", "svg") else None)


def main(argv: Optional[List[str]] = None, out=None, err=None) -> int:
    matplotlib.use("Agg")  # files only: no display needed
    stdout = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    ap = argparse.ArgumentParser(
        prog="ufpplot",
        description="Plot the size distributions and gas phase of a ufpbox run, "
                    "or the overview of a sweep (a folder with sweep.json).")
    ap.add_argument("dir", help="run folder (ufpbox.nc or fort.N files) or sweep folder")
    ap.add_argument("--stage", choices=ufpread.STAGES, default="main",
                    help="main stage (default) or second stage")
    ap.add_argument("--box", type=int,
                    help="box to draw (default: 1 in the main stage, 3 in the second)")
    ap.add_argument("--signm", help="run parameter signm, to find the text files "
                    "of a run without manifest among others")
    ap.add_argument("--mu", help="run parameter mu (likewise)")
    ap.add_argument("--panel", choices=PANELS, default="distribution",
                    help="number panel: chosen output times (default) or a time x "
                         "diameter map of all of them")
    ap.add_argument("--style", choices=STYLES, default="step",
                    help="distribution drawn as steps over the current edges (default) "
                         "or as lines through the current diameters")
    ap.add_argument("--source", choices=ufpread.SOURCES, default="auto",
                    help="read ufpbox.nc or the text files (default: ufpbox.nc "
                         "when there is one)")
    ap.add_argument("--strict", action="store_true",
                    help="an incomplete last block is an error, not a warning")
    ap.add_argument("--format", choices=FORMATS, default=None,
                    help="file format (default: from --out's suffix, else png)")
    ap.add_argument("--out", help="file to write (default: in DIR, see above)")
    ap.add_argument("--dpi", type=float, default=DPI,
                    help=f"resolution of a PNG (default {DPI} dpi)")
    ap.add_argument("--no-title", dest="title", action="store_false",
                    help="no title over the figure (for a paper's own caption)")
    ap.add_argument("--sel", action="append", metavar="NAME=VALUE",
                    help="for a sweep that also grids settings (ufpbox sweep --axis): the "
                         "value of one of them to draw (once per gridded setting)")
    args = ap.parse_args(argv)
    fmt = args.format
    if fmt is None:
        suffix = os.path.splitext(args.out or "")[1].lstrip(".").lower()
        fmt = suffix if suffix in FORMATS else "png"
    if args.dpi <= 0:
        print(f"ufpplot: --dpi {args.dpi:g}: must be above 0", file=err)
        return 2
    sweep = ufpread.is_sweep(args.dir)
    try:
        chosen = parse_selection(args.sel)
        if chosen and not sweep:
            raise ValueError(f"--sel: {args.dir} is a run, not a sweep")
        with ufpread.warnings_to(err, "ufpplot"):
            if sweep:
                ds = ufpread.open_sweep(args.dir, args.stage, source=args.source,
                                        strict=args.strict)
                fig = make_sweep_figure(select_axes(ds, chosen), args.box, title=args.title)
            else:
                ds = ufpread.open_run(args.dir, args.stage, signm=args.signm, mu=args.mu,
                                      source=args.source, strict=args.strict)
                fig = make_figure(ds, args.box, panel=args.panel, style=args.style,
                                  title=args.title)
    except (ufpread.UfpFormatError, OSError) as e:
        print(f"ufpplot: {e}", file=err)
        return 1
    except ValueError as e:
        print(f"ufpplot: {e}", file=err)
        return 2
    path = args.out or os.path.join(args.dir, default_name(ds, args.box, sweep, fmt,
                                                           chosen if sweep else None))
    try:
        save(fig, path, fmt, args.dpi)
    except OSError as e:
        print(f"ufpplot: cannot write {path}: {e}", file=err)
        return 1
    finally:
        plt.close(fig)
    print(path, file=stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
