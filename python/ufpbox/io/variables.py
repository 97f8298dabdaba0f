"""The variables of ``ufpbox.nc`` as the readers give them: their units and
meanings, the dimensions that are the same in every run of a sweep, the
built-in component table, and xarray, imported when a dataset is built."""

from __future__ import annotations

from types import ModuleType
from typing import TYPE_CHECKING, Dict, Optional, Tuple

import numpy as np

from ..settings import builtin as _builtin

if TYPE_CHECKING:
    import xarray as xr

# The CF version of ufpbox.nc, and of every dataset the package makes
# (ufpbox.run, ufpbox.sweep, open_run of the text files).
CF_CONVENTIONS = "CF-1.10"

# The slots of the size grid, the bins' lower boundaries and their
# neighbours: -1 to 17 (ufpbox.nc and the model's own datasets hold them
# all; the text files carry slots 0 to 14).
GRID_SLOTS = (-1, 17)

# Units and meanings of the variables, as ufpbox.nc has them.
_ATTRS = {
    "time": ("s", "model time"),
    "box": ("1", "box number"),
    "gas_box": ("1", "box number of the gas phase"),
    "bin": ("1", "bin number"),
    "component": ("1", "component index"),
    "slot": ("1", "grid slot number"),
    "diameter_fixed": ("nm", "fixed bin diameter"),
    "bin_width": ("1", "bin width in decades of diameter (log10)"),
    "boundary": ("nm", "lower boundary diameter of the slot"),
    "number": ("cm-3", "particle number in the bin"),
    "mass": ("ug m-3", "mass of the component in the particles of the bin"),
    "total_mass": ("ug m-3", "total particle mass of the bin"),
    "diameter": ("nm", "current particle diameter of the bin"),
    "gas": ("ug m-3", "gas phase"),
    "initial_number": ("cm-3", "initial particle number"),
    "molar_mass": ("kg mol-1", "molar mass"),
    "saturation_vapour_pressure": ("Pa", "saturation vapour pressure used by the run"),
    "saturation_concentration": ("ug m-3", "saturation concentration p0 M / (R T) * 1e9"),
    "enthalpy_of_vaporisation": ("J mol-1", "enthalpy of vaporisation"),
    "surface_tension": ("N m-1", "surface tension"),
}
_NUMBER_STANDARD_NAME = "number_concentration_of_ambient_aerosol_particles_in_air"

# Dimensions of the variables that describe the grid and the components
# rather than one run's state: the same in every run of one sweep.
_STATIC_DIMS = {"bin", "slot", "component"}


# The built-in component table of the model (components 1..18): molar mass,
# kg mol-1, saturation vapour pressure at 298 K, Pa (component 1
# non-volatile), and enthalpy of vaporisation, J mol-1.
BUILTIN_MOLAR_MASS = np.array([
    0.4509, 0.4509, 0.4368, 0.4228, 0.4088, 0.3948, 0.3807, 0.3667, 0.3527,
    0.3386, 0.3246, 0.3106, 0.296, 0.282, 0.268, 0.254, 0.24, 0.226])
BUILTIN_VAPOUR_PRESSURE = np.array([
    0.0, 7.43e-8, 1.88e-7, 4.74e-7, 1.2e-6, 3.03e-6, 7.68e-6, 1.95e-5, 4.97e-5,
    1.27e-4, 3.25e-4, 8.35e-4, 2.16e-3, 5.61e-3, 1.47e-2, 3.86e-2, 0.103, 0.275])
_BUILTIN_ENTHALPY = np.array(
    [147100.0] * 10 + [136100.0, 126800.0, 122000.0, 117000.0, 111900.0, 106800.0,
                       101600.0, 82000.0])
_VAPOUR_PRESSURE_TEMPERATURE = 298.0  # K, of BUILTIN_VAPOUR_PRESSURE
BUILTIN_TEMPERATURE = float(_builtin("tempinit"))  # K
GAS_CONSTANT = 8.314            # J mol-1 K-1


def saturation_concentration(ds: Optional[xr.Dataset] = None
                             ) -> Tuple[Optional[np.ndarray], str]:
    """Saturation concentration C* = p0 M / (R T) * 1e9 of each component,
    ug m-3, and where it comes from: the dataset's own variable when it has
    one (ufpbox.nc), else the built-in component table at the run's
    temperature (setting tempinit, BUILTIN_TEMPERATURE when the run does not
    say), its 298 K vapour pressures brought to that temperature by
    Clausius-Clapeyron as the run does (the established chain,
    legacy_chain = 1, keeps them).  (None, reason) when the run took its
    vapour pressures from elsewhere (setting composition = 0).
    """
    if ds is not None and "saturation_concentration" in ds:
        return np.asarray(ds["saturation_concentration"].values, dtype=float), \
            "saturation_concentration of the run"
    attrs = ds.attrs if ds is not None else {}
    if attrs.get("setting_composition", _builtin("composition")) == 0:
        return None, ("the run computed its vapour pressures from other "
                      "settings (composition = 0)")
    t = float(attrs.get("setting_tempinit", BUILTIN_TEMPERATURE))
    p0 = BUILTIN_VAPOUR_PRESSURE
    if attrs.get("setting_legacy_chain", _builtin("legacy_chain")) != 1:
        p0 = p0 * np.exp(_BUILTIN_ENTHALPY / GAS_CONSTANT
                         * (1.0 / _VAPOUR_PRESSURE_TEMPERATURE - 1.0 / t))
    return (p0 * BUILTIN_MOLAR_MASS / (GAS_CONSTANT * t) * 1e9,
            f"built-in component table at {t:g} K")


def _xarray() -> ModuleType:
    try:
        import xarray
    except ImportError as e:
        raise ImportError("ufpread.open_run and open_sweep need xarray (Debian "
                          f"package python3-xarray): {e}") from None
    return xarray


def _attrs(name: str) -> Dict[str, str]:
    units, meaning = _ATTRS[name]
    a = {"units": units, "long_name": meaning}
    if name == "number":
        a["standard_name"] = _NUMBER_STANDARD_NAME
    if name == "time":
        a["axis"] = "T"
    return a


def _same_values(a, b):
    a = np.asarray(a)
    b = np.asarray(b)
    return a.shape == b.shape and bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))


def grid_extent(ds: "xr.Dataset") -> Tuple[float, float]:
    """The lowest and the highest diameter of the size grid, nm: the
    boundaries of slots -1 and 17, as ufpbox.nc and the model's datasets
    hold them (3.124 to 795.6 nm for the built-in grid).  A dataset of the
    text files, which carry slots 0 to 14, gets the others from the grid's
    ratio between neighbouring slots (geometric), so that every source of
    one run gives one extent."""
    b = np.asarray(ds["boundary"].values, dtype=float)
    if "slot" not in ds.coords or len(b) < 2:  # a grid of its own: its range
        return float(np.nanmin(b)), float(np.nanmax(b))
    slots = np.asarray(ds["slot"].values)
    order = np.argsort(slots)
    slots, b = slots[order], b[order]
    lo_slot, hi_slot = int(slots[0]), int(slots[-1])
    if lo_slot <= GRID_SLOTS[0] and hi_slot >= GRID_SLOTS[1]:
        return float(np.nanmin(b)), float(np.nanmax(b))
    ratio = (b[-1] / b[0]) ** (1.0 / (hi_slot - lo_slot))
    return (float(b[0] / ratio ** (lo_slot - GRID_SLOTS[0])),
            float(b[-1] * ratio ** (GRID_SLOTS[1] - hi_slot)))
