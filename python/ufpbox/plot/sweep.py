"""The overview figure of a sweep (maps over signm and mu, the size
distributions of all pairs), the choice of one value of each gridded
setting, and the files the figures go to (their names, their writing)."""

from __future__ import annotations

import math
from typing import Sequence

import matplotlib
import matplotlib.pyplot as plt
import numpy as np

from ..analysis import derived, sizedist
from .run import (_DNDLOGD, _FIRST_BOX, _LINESTYLES, _NM, DPI, LEGEND_PAIRS, OKABE_ITO, SEQUENTIAL,
                  SWEEP_FIGSIZE, _box_title, _power_of_ten, _select_box, _sorted_bins)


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
