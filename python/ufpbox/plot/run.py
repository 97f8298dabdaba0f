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

import math

# The backend is the session's (a notebook's inline one); the command,
# which only writes files, takes Agg (ufpbox.cli.ufpplot).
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
