#!/usr/bin/python3
"""Plot the size distribution and gas phase of a ufpbox run as a PNG.

    ufpplot.py DIR [--signm 2] [--mu 9.5] [--unit N] [--out FILE]

Three panels:

1. the number distribution dN/dlog10 Dp against the current diameter ``dsd``
   for every output time (log-log, coloured by time);
2. the mass distribution at the last output time, stacked by component;
3. the gas-phase amount of each component against time.

By default the main-stage files of the run with parameters ``signm`` and
``mu`` are drawn (distribution unit 100*trunc(signm)+trunc(mu), gas unit 20
above).  ``--unit N`` draws distribution unit N instead; its gas phase is unit
N+20, or unit 99 (box 3 or box 4) for the second-stage units 94 and 98.  The
PNG goes to ``DIR/ufp_<signm>_<mu>.png`` (``DIR/ufp_unit<N>.png`` with
``--unit``) unless ``--out`` names another file.
"""

from __future__ import annotations

import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ufpread  # noqa: E402

FIGSIZE = (10.0, 13.0)   # inches
DPI = 100

# Gas phase of the second-stage distribution units: file 99, box.
_SECOND_STAGE_GAS = {94: 3, 98: 4}


def _positive(a):
    """Values that a log axis can show; the others become gaps."""
    a = np.asarray(a, dtype=float)
    return np.where(np.isfinite(a) & (a > 0), a, np.nan)


def _component_colours():
    cmap = plt.get_cmap("tab20")
    return [cmap(k % 20) for k in range(ufpread.NCOMP)]


def _plot_number(ax, dist, fig):
    times = dist.time
    cmap = plt.get_cmap("viridis")
    tmin, tmax = (float(np.nanmin(times)), float(np.nanmax(times))) if len(times) else (0, 1)
    norm = matplotlib.colors.Normalize(tmin, tmax if tmax > tmin else tmin + 1)
    drawn = 0
    for b, t in enumerate(times):
        d = _positive(dist.dsd[b])
        n = _positive(dist.dndlogd[b])
        order = np.argsort(d)
        ax.plot(d[order], n[order], "-o", ms=3, lw=1.4,
                color=cmap(norm(t)) if np.isfinite(t) else "grey",
                label=f"t = {t:g} s")
        drawn += int(np.isfinite(d + n).any())
    ax.set_xscale("log")
    if drawn:
        ax.set_yscale("log")
    ax.set_xlabel("particle diameter $D_p$ (nm)")
    ax.set_ylabel("dN/dlog$_{10}D_p$ (cm$^{-3}$)")
    ax.set_title("Number size distribution")
    ax.grid(True, which="major", alpha=0.3)
    if len(times) <= 8:
        ax.legend(fontsize=8, loc="best")
    sm = matplotlib.cm.ScalarMappable(norm=norm, cmap=cmap)
    # The colour bar sits outside the axes, so the three panels keep one width.
    cax = ax.inset_axes([1.02, 0.0, 0.025, 1.0])
    fig.colorbar(sm, cax=cax, label="time (s)")


def _plot_mass(ax, dist):
    if not len(dist):
        return
    b = len(dist) - 1
    d = np.asarray(dist.dsd[b], dtype=float)
    comp = np.asarray(dist.p[b], dtype=float)          # (15, 18)
    keep = np.isfinite(d) & (d > 0)
    order = np.argsort(d[keep])
    d = d[keep][order]
    comp = comp[keep][order]
    comp = np.where(np.isfinite(comp) & (comp > 0), comp, 0.0)
    colours = _component_colours()
    labels = [f"{k + 1}" for k in range(ufpread.NCOMP)]
    if len(d):
        ax.stackplot(d, comp.T, colors=colours, labels=labels, alpha=0.9)
    ax.set_xscale("log")
    ax.set_xlabel("particle diameter $D_p$ (nm)")
    ax.set_ylabel("dM/dlog$_{10}D_p$ (µg m$^{-3}$)")
    ax.set_title(f"Mass size distribution by component at t = {dist.time[b]:g} s")
    ax.grid(True, which="major", alpha=0.3)
    ax.set_ylim(bottom=0)
    ax.legend(title="component", fontsize=7, title_fontsize=8, ncol=2,
              loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)


def _plot_gas(ax, gas, box):
    ax.set_xlabel("time (s)")
    ax.set_ylabel("gas-phase concentration (µg m$^{-3}$)")
    ax.grid(True, which="major", alpha=0.3)
    if gas is None:
        ax.set_title("Gas phase")
        ax.text(0.5, 0.5, "no gas-phase file", ha="center", va="center",
                transform=ax.transAxes)
        return
    values = gas.box(box)
    t = gas.time
    colours = _component_colours()
    order = np.argsort(t)
    logy = bool((np.isfinite(values) & (values > 0)).any())
    for k in range(ufpread.NCOMP):
        y = _positive(values[:, k]) if logy else values[:, k]
        ax.plot(t[order], y[order], "-o", ms=3, lw=1.2, color=colours[k],
                label=f"{k + 1}")
    if logy:
        ax.set_yscale("log")
    ax.set_title(f"Gas phase of box {box}")
    ax.legend(title="component", fontsize=7, title_fontsize=8, ncol=2,
              loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)


def make_figure(dist, gas=None, gas_box=1, title=None,
                figsize=FIGSIZE):
    """The three-panel figure for a distribution file and its gas file."""
    fig, axes = plt.subplots(3, 1, figsize=figsize)
    fig.subplots_adjust(left=0.1, right=0.84, top=0.94, bottom=0.05, hspace=0.38)
    _plot_number(axes[0], dist, fig)
    _plot_mass(axes[1], dist)
    _plot_gas(axes[2], gas, gas_box)
    if title:
        fig.suptitle(title, fontsize=11)
    return fig


def _inputs(directory, signm, mu, unit, gas_unit):
    """Distribution file, gas file or None, gas box, title, default name."""
    if unit is None:
        n1, n2 = ufpread.main_units(signm, mu)
        kind = "main"
        name = f"ufp_{signm}_{mu}.png"
        label = f"signm = {signm}, mu = {mu}"
    else:
        n1 = unit
        n2 = 99 if unit in _SECOND_STAGE_GAS else unit + 20
        kind = {94: "box3", 98: "box4"}.get(unit, "main")
        name = f"ufp_unit{unit}.png"
        label = f"unit {unit}"
    box = _SECOND_STAGE_GAS.get(n1, 1) if unit is not None else 1
    if gas_unit is not None:
        n2 = gas_unit
    dist = ufpread.read_distribution(ufpread.unit_path(directory, n1), kind)
    gas_path = ufpread.unit_path(directory, n2)
    gas = None
    if os.path.exists(gas_path):
        gas = ufpread.read_file(gas_path, "gas2" if n2 == 99 else "gas")
        if box not in gas.boxes:
            box = gas.boxes[0]
    title = (f"{os.path.abspath(directory)}: {label} "
             f"(fort.{n1}" + (f", fort.{n2})" if gas is not None else ")"))
    return dist, gas, box, title, name


def main(argv=None, out=None, err=None):
    stdout = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    ap = argparse.ArgumentParser(
        prog="ufpplot.py",
        description="Plot the size distribution and gas phase of a ufpbox run.")
    ap.add_argument("dir", help="run directory holding the fort.N files")
    ap.add_argument("--signm", default="2", help="run parameter signm (default 2)")
    ap.add_argument("--mu", default="9.5", help="run parameter mu (default 9.5)")
    ap.add_argument("--unit", type=int,
                    help="distribution unit to draw instead of the main stage's")
    ap.add_argument("--gas-unit", type=int,
                    help="gas unit to draw (default: follows the distribution unit)")
    ap.add_argument("--out", help="PNG file (default DIR/ufp_<signm>_<mu>.png)")
    ap.add_argument("--dpi", type=float, default=DPI,
                    help=f"resolution; the image is {FIGSIZE[0]:g} x "
                         f"{FIGSIZE[1]:g} inches (default {DPI} dpi)")
    args = ap.parse_args(argv)
    try:
        dist, gas, box, title, name = _inputs(args.dir, args.signm, args.mu,
                                              args.unit, args.gas_unit)
    except (ufpread.UfpFormatError, OSError) as e:
        print(f"ufpplot: {e}", file=err)
        return 1
    except ValueError as e:
        print(f"ufpplot: {e}", file=err)
        return 2
    out = args.out or os.path.join(args.dir, name)
    fig = make_figure(dist, gas, box, title)
    try:
        fig.savefig(out, dpi=args.dpi, format="png")
    except OSError as e:
        print(f"ufpplot: cannot write {out}: {e}", file=err)
        return 1
    finally:
        plt.close(fig)
    print(out, file=stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
