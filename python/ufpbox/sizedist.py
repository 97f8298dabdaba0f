"""``ufpbox.sizedist``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.analysis.sizedist``."""

from .analysis.sizedist import (
    FlatBinError, _edges_1d, box_edges, dn_dlog10d, edges, np)  # noqa: F401

__all__ = ["edges", "box_edges", "dn_dlog10d", "FlatBinError"]
