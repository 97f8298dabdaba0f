"""``ufpbox.derived``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.analysis.derived``."""

from .analysis.derived import (
    BY_CLASS, CUTS_NM, QUANTITIES, VOLATILITY_CLASSES, VOLATILITY_CLASS_WIDTH, _MASS_NAMES,
    _NM2_TO_UM2, _NM3_TO_UM3, _PI, _floats, _gas_per_box, _occupied, _sizedist, _xarray,
    mass_quantities, np, number_below, of_run, share_below, size_quantities, volatility_classes)  # noqa: F401

__all__ = ["CUTS_NM", "QUANTITIES", "share_below", "number_below", "size_quantities", "volatility_classes",
           "mass_quantities", "of_run"]
