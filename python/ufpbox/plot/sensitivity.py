"""The figures of a sensitivity analysis: the indices with their confidence
intervals, and the scatter of each output over each input."""

from __future__ import annotations

import os

import numpy as np


def plot_indices(ds, path):
    """Bar chart per output: first-order and total index of each input with
    its 95 % interval."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    outs, names = list(ds["output"].values), list(ds["input"].values)
    fig, axes = plt.subplots(len(outs), 1, figsize=(7.0, 2.4 * len(outs) + 0.6), squeeze=False)
    x = np.arange(len(names))
    for ax, o in zip(axes[:, 0], outs):
        for shift, key, colour in ((-0.18, "first_order", "#4477aa"),
                                   (0.18, "total_order", "#ee6677")):
            v = ds[key].sel(output=o).values
            lo = ds[f"{key}_low"].sel(output=o).values
            hi = ds[f"{key}_high"].sel(output=o).values
            err = np.vstack([np.clip(v - lo, 0, None), np.clip(hi - v, 0, None)])
            err = np.where(np.isfinite(err), err, 0.0)
            ax.bar(x + shift, v, 0.36, color=colour, yerr=err, capsize=3,
                   label="first order" if key == "first_order" else "total")
        ax.axhline(0.0, color="0.3", lw=0.6)
        ax.set_xticks(x, names)
        # Room for every interval: first-order estimates of small indices
        # reach below 0, totals of large ones above 1.
        ends = np.concatenate([ds[f"{key}_{end}"].sel(output=o).values
                               for key in ("first_order", "total_order")
                               for end in ("low", "high")])
        ends = ends[np.isfinite(ends)]
        ax.set_ylim(min(-0.05, float(ends.min(initial=0.0)) - 0.05),
                    max(1.05, float(ends.max(initial=1.0)) + 0.05))
        ax.set_ylabel("Sobol' index")
        ax.set_title(str(o), fontsize=9)
        ax.legend(fontsize=8, loc="upper right")
    fig.suptitle(f"Sobol' indices ({ds.attrs['estimator']}, N = {ds.attrs['samples']}, "
                 "95 % bootstrap intervals)", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=300)
    plt.close(fig)
    return os.path.basename(path)


def plot_scatter(ds, path, most=2000):
    """Each output against each input over the runs that finished (at most
    ``most`` of them), so that non-monotonic effects show."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    outs, names = list(ds["output"].values), list(ds["input"].values)
    ok = np.flatnonzero(ds["run_status"].values == "ok")[:most]
    fig, axes = plt.subplots(len(outs), len(names), figsize=(2.2 * len(names) + 0.8,
                                                             2.0 * len(outs) + 0.6),
                             squeeze=False, sharey="row")
    for r, o in enumerate(outs):
        y = ds["output_value"].sel(output=o).values[ok]
        for c, n in enumerate(names):
            ax = axes[r, c]
            ax.plot(ds["input_value"].sel(input=n).values[ok], y, ".", ms=2, alpha=0.5,
                    color="#4477aa")
            if ds.attrs.get(f"scale_{n}") == "log":
                ax.set_xscale("log")
            if r == len(outs) - 1:
                ax.set_xlabel(n)
            if c == 0:
                ax.set_ylabel(f"{o}\n({str(ds['output_units'].sel(output=o).values)})",
                              fontsize=8)
            ax.tick_params(labelsize=7)
    fig.suptitle(f"outputs against inputs ({ok.size} runs)", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=300)
    plt.close(fig)
    return os.path.basename(path)
