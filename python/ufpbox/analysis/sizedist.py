"""The number size distribution dN/dlog10(D) of moving bins, on edges worked
out from the bins' current diameters (the rule of ``ufpbox.nc``'s
``diameter_bounds`` and ``dN_dlog10D``, which the program works out in
src/output/current_edges.cpp; the comparison with observations rebins on
the same edges):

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

__all__ = ["edges", "box_edges", "dn_dlog10d", "FlatBinError"]


class FlatBinError(ValueError):
    """An occupied bin without a positive width on the current edges."""


def _edges_1d(number: np.ndarray, diameter: np.ndarray, bw):
    """(lower, upper, order) of the bins of one box (1-d arrays): the rule
    above, in the program's operations and order, so that the edges are its
    own bit for bit.  ``bw`` None gives a lone occupied bin no width."""
    lower = np.full(number.shape, np.nan)
    upper = np.full(number.shape, np.nan)
    with np.errstate(invalid="ignore"):
        occupied = np.flatnonzero((number > 0) & np.isfinite(diameter) & (diameter > 0))
    order = occupied[np.argsort(diameter[occupied], kind="stable")]
    d = diameter[order]
    if len(order) == 1:
        j = order[0]
        half = 0.0 if bw is None else bw[j] / 2
        lower[j] = d[0] / 10.0 ** half
        upper[j] = d[0] * 10.0 ** half
    elif len(order) > 1:
        mid = np.sqrt(d[:-1] * d[1:])
        lo = np.concatenate([[d[0] / (mid[0] / d[0])], mid])
        hi = np.concatenate([mid, [d[-1] * (d[-1] / mid[-1])]])
        lower[order] = lo
        upper[order] = hi
    return lower, upper, order


def box_edges(number, diameter, bin_width=None) -> Tuple[np.ndarray, np.ndarray]:
    """The current edges of the bins of one box, without the check of ``edges``.

    Parameters
    ----------
    number, diameter : 1-d arrays
        The number and the current diameter of each bin.
    bin_width : float, optional
        The width, in log10 of diameter, a lone occupied bin is given.

    Returns
    -------
    lower, upper : 1-d arrays
        In the units of ``diameter``; NaN for the bins that are not occupied.
        An occupied bin may have no width (neighbours of one diameter; and a
        lone occupied bin when ``bin_width`` is None).
    """
    number = np.asarray(number, dtype=float)
    diameter = np.asarray(diameter, dtype=float)
    bw = None if bin_width is None else np.broadcast_to(
        np.asarray(bin_width, dtype=float), number.shape)
    lower, upper, _ = _edges_1d(number, diameter, bw)
    return lower, upper


def edges(number, diameter, bin_width) -> Tuple[np.ndarray, np.ndarray]:
    """The current edges of the bins, for arrays whose last axis is the bin.

    Parameters
    ----------
    number, diameter : arrays
        The number and the current diameter of each bin.
    bin_width : float
        The width, in log10 of diameter, a lone occupied bin is given.

    Returns
    -------
    lower, upper : arrays
        In the units of ``diameter``; NaN for the bins that are not occupied.

    Raises
    ------
    FlatBinError
        Names the first occupied bin without a positive width.
    """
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
    """The number per decade of diameter on the current edges.

    Parameters
    ----------
    number, diameter : arrays
        The number and the current diameter of each bin (last axis).
    bin_width : float
        As for ``edges``.

    Returns
    -------
    dndlog10d, lower, upper : arrays
        dN/dlog10D in the units of ``number``, NaN where a bin is empty, and
        the edges as ``edges`` gives them.
    """
    lower, upper = edges(number, diameter, bin_width)
    with np.errstate(invalid="ignore"):
        return np.asarray(number, dtype=float) / np.log10(upper / lower), lower, upper
