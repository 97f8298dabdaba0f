"""``ufpbox.variables``, the path this module had before the package was
ordered by concern: the same objects, from ``ufpbox.io.variables``."""

from .io.variables import (
    BUILTIN_MOLAR_MASS, BUILTIN_TEMPERATURE, BUILTIN_VAPOUR_PRESSURE, CF_CONVENTIONS,
    GAS_CONSTANT, GRID_SLOTS, _ATTRS, _BUILTIN_ENTHALPY, _NUMBER_STANDARD_NAME, _STATIC_DIMS,
    _VAPOUR_PRESSURE_TEMPERATURE, _attrs, _builtin, _same_values, _xarray, grid_extent, np,
    saturation_concentration)  # noqa: F401
