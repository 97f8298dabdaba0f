"""The figures of a fit: the profiles of the misfit along each parameter
and the corner plot of the MCMC samples."""

from __future__ import annotations

import math

import numpy as np

FIGURE_DPI = 300                   # dots per inch of the fit's figures (a paper's)


def plot_profiles(fit, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    prof = fit.results["profiles"]
    n = len(prof)
    extra = 1 if n == 2 else 0
    fig, axes = plt.subplots(1, n + extra, figsize=(4.2 * (n + extra), 3.8),
                             constrained_layout=True, squeeze=False)
    chi_min = fit.results["chi_square"]
    for ax, (name, p) in zip(axes[0], prof.items()):
        ax.plot(p["values"], _finite(p["chi_square"]) - chi_min, "o-",
                label=("profile: the others re-optimised" if "others" in p
                       else "misfit (no other free parameter)"))
        ax.plot(p["grid_values"], _finite(p["grid_minimum_chi_square"]) - chi_min, "s--",
                label="grid, minimum over the others")
        for lvl in (1, 4):
            ax.axhline(lvl, color="grey", lw=0.6, ls=":")
        b, e = fit.results["best"][name], fit.results["uncertainty"][name]
        ax.axvline(b, color="k", lw=0.8)
        ax.axvspan(b - 2 * e, b + 2 * e, color="tab:orange", alpha=0.2, label="best +- 2 sigma")
        ax.set_yscale("symlog", linthresh=1.0)
        ax.set_ylim(bottom=0)
        ax.set_xlabel(name)
        ax.set_ylabel("chi-square - minimum")
        ax.set_title(f"{name} = {b:.4g} +- {e:.2g}" + (" (flat)" if p["flat"] else ""),
                     fontsize=9)
    axes[0][0].legend(fontsize=7, loc="lower left")
    if extra:
        ax = axes[0][n]
        g = fit.results["grid"]
        (na, va), (nb, vb) = list(g["axes"].items())
        chi = _finite(g["chi_square"])
        m = ax.pcolormesh(_edges(vb), _edges(va), np.ma.masked_invalid(np.log10(chi)),
                          shading="flat", cmap="viridis")
        ax.plot(fit.results["best"][nb], fit.results["best"][na], "r*", ms=12, label="best")
        ax.set_xlabel(nb)
        ax.set_ylabel(na)
        ax.set_title("coarse grid: log10 chi-square", fontsize=9)
        fig.colorbar(m, ax=ax)
        ax.legend(fontsize=7)
    fig.savefig(path, dpi=FIGURE_DPI)
    plt.close(fig)


def _finite(values):
    """An array of chi-squares, those of failed runs (inf) as NaN: not drawn."""
    a = np.asarray(values, dtype=float)
    return np.where(np.isfinite(a), a, np.nan)


def _edges(v):
    v = np.asarray(v, dtype=float)
    if v.size == 1:
        return np.array([v[0] - 0.5, v[0] + 0.5])
    mid = 0.5 * (v[:-1] + v[1:])
    return np.concatenate([[2 * v[0] - mid[0]], mid, [2 * v[-1] - mid[-1]]])


# The shares of a 2-d Gaussian within 1 and 2 sigma of its centre:
# 1 - exp(-k^2 / 2), 39.3 % and 86.5 %.
SIGMA_SHARES = (1 - math.exp(-0.5), 1 - math.exp(-2.0))


def sigma_levels(density, shares=SIGMA_SHARES):
    """The levels of ``density`` (a 2-d histogram) whose upper sets hold
    ``shares`` of its total: the highest-density regions, so that the
    contours at them enclose those shares of the samples."""
    flat = np.sort(np.asarray(density, dtype=float).ravel())[::-1]
    cum = np.cumsum(flat)
    if not cum.size or cum[-1] <= 0:
        return []
    cum /= cum[-1]
    return [float(flat[min(np.searchsorted(cum, q), flat.size - 1)]) for q in shares]


def _sigma_contours(ax, x, y, bins=30):
    """The 1 and 2 sigma contours of the samples (x, y), from their 2-d
    histogram smoothed by one bin (a 3 x 3 binomial kernel)."""
    h, xe, ye = np.histogram2d(x, y, bins=bins)
    k = np.array([0.25, 0.5, 0.25])
    pad = np.pad(h, 1)
    h = sum(k[a] * k[b] * pad[a:a + h.shape[0], b:b + h.shape[1]]
            for a in range(3) for b in range(3))
    levels = sorted(set(sigma_levels(h)))
    if len(levels) < 2 or not levels[0] > 0:
        return
    xc, yc = 0.5 * (xe[1:] + xe[:-1]), 0.5 * (ye[1:] + ye[:-1])
    cs = ax.contour(xc, yc, h.T, levels=levels, colors=["k"], linewidths=[0.8, 1.2][::-1])
    fmt = dict(zip(cs.levels, ["2 sigma", "1 sigma"]))
    ax.clabel(cs, fmt=fmt, fontsize=6)


def plot_corner(samples, names, best, path, tau=None, steps=None):
    """A corner plot: histograms on the diagonal, 2-d histograms below with
    their 1 and 2 sigma contours; the chain's length in autocorrelation
    times (``tau`` steps of ``steps``) in the title."""
    import matplotlib

    from ..fit.problem import AUTOCORRELATION_TIMES
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    n = len(names)
    fig, axes = plt.subplots(n, n, figsize=(2.8 * n + 1, 2.8 * n + 1), squeeze=False,
                             constrained_layout=True)
    for i in range(n):
        for j in range(n):
            ax = axes[i][j]
            if j > i:
                ax.axis("off")
                continue
            if i == j:
                ax.hist(samples[:, i], bins=30, color="tab:blue", histtype="step")
                ax.axvline(best[names[i]], color="r", lw=0.8)
                q = np.percentile(samples[:, i], [16, 50, 84])
                ax.set_title(f"{names[i]} = {q[1]:.4g} +{q[2] - q[1]:.2g} -{q[1] - q[0]:.2g}",
                             fontsize=8)
                ax.set_yticks([])
            else:
                ax.hist2d(samples[:, j], samples[:, i], bins=30, cmap="Blues")
                _sigma_contours(ax, samples[:, j], samples[:, i])
                ax.plot(best[names[j]], best[names[i]], "r+", ms=10)
            if i == n - 1:
                ax.set_xlabel(names[j])
            if j == 0 and i > 0:
                ax.set_ylabel(names[i])
    if tau and steps:
        short = steps / tau < AUTOCORRELATION_TIMES
        fig.suptitle(f"{len(samples)} samples; the chain is {steps / tau:.3g} autocorrelation "
                     f"times ({tau:.3g} steps)" + (f", fewer than {AUTOCORRELATION_TIMES}: rough"
                                                   if short else ""), fontsize=9)
    fig.savefig(path, dpi=FIGURE_DPI)
    plt.close(fig)
