"""The number size distribution dN/dlog10(D) of moving bins, on edges worked
out from the bins' current diameters (the rule of ``ufpbox.nc``'s
``diameter_bounds`` and ``dN_dlog10D``):

* only occupied bins count (number > 0 and a finite diameter > 0); the
  others are masked (NaN);
* per box and time the occupied bins are taken in the order of their
  current diameters; the edge between two neighbours is their geometric
  midpoint sqrt(d_k d_k+1);
* the outer edges lie by the same ratio beyond the outermost diameters,
  d_first / (m / d_first) and d_last * (d_last / m) with m the bin's inner edge;
* a lone occupied bin gets the fixed grid's width, d 10^(-bw/2) .. d 10^(bw/2);
* dN/dlog10D = N / log10(upper / lower).  An occupied bin whose edges are not
  ordered (neighbours of one diameter) has no positive width: ``edges``
  raises ValueError for it, as nothing can be plotted there.
"""

from __future__ import annotations

from typing import Tuple

import numpy as np

__all__ = ["edges", "dn_dlog10d", "FlatBinError"]


class FlatBinError(ValueError):
    """An occupied bin without a positive width on the current edges."""


def _edges_1d(number: np.ndarray, diameter: np.ndarray, bw: np.ndarray):
    lower = np.full(number.shape, np.nan)
    upper = np.full(number.shape, np.nan)
    occupied = np.flatnonzero((number > 0) & np.isfinite(diameter) & (diameter > 0))
    order = occupied[np.argsort(diameter[occupied], kind="stable")]
    d = diameter[order]
    if len(order) == 1:
        j = order[0]
        half = bw[j] / 2
        lower[j] = d[0] / 10.0 ** half
        upper[j] = d[0] * 10.0 ** half
    elif len(order) > 1:
        mid = np.sqrt(d[:-1] * d[1:])
        lo = np.concatenate([[d[0] / (mid[0] / d[0])], mid])
        hi = np.concatenate([mid, [d[-1] * (d[-1] / mid[-1])]])
        lower[order] = lo
        upper[order] = hi
    return lower, upper, order


def edges(number, diameter, bin_width) -> Tuple[np.ndarray, np.ndarray]:
    """(lower, upper) current edges, the units of ``diameter``, for arrays
    whose last axis is the bin; NaN for the bins that are not occupied.
    FlatBinError names the first occupied bin without a positive width."""
    number = np.asarray(number, dtype=float)
    diameter = np.asarray(diameter, dtype=float)
    bw = np.broadcast_to(np.asarray(bin_width, dtype=float), number.shape[-1:])
    lower = np.full(number.shape, np.nan)
    upper = np.full(number.shape, np.nan)
    for index in np.ndindex(number.shape[:-1]):
        lo, hi, order = _edges_1d(number[index], diameter[index], bw)
        flat = [j for j in order if not hi[j] > lo[j]]
        if flat:
            j = flat[0]
            raise FlatBinError(
                f"bin {j + 1} (index {index}) has no positive width on the current edges "
                f"({lo[j]!r} .. {hi[j]!r}): its neighbours have its diameter {diameter[index][j]!r}")
        lower[index], upper[index] = lo, hi
    return lower, upper


def dn_dlog10d(number, diameter, bin_width):
    """(dN/dlog10D, lower, upper): the number per decade of diameter on the
    current edges (the units of ``number``), NaN where a bin is empty."""
    lower, upper = edges(number, diameter, bin_width)
    with np.errstate(invalid="ignore"):
        return np.asarray(number, dtype=float) / np.log10(upper / lower), lower, upper
