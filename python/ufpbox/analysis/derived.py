"""The quantities users report from a run's size distribution, per box and
time: particle counts below and above 10, 23 and 100 nm, mean diameters and
the geometric width, surface and volume, PM0.1, particle and gas mass, and
the mass per volatility class (decades of C* at the run's temperature).

The program works them out in src/derived/ (the variables of the same names
in ``ufpbox.nc``); this module is their port for the datasets of the text
files and of ``ufpbox.run``, in the same operations and order, so that it
gives the program's bits (the package's tests check it against
``ufpbox._core``).

Counts above or below a diameter come from the cumulative distribution with
each bin's number spread evenly in log10 D between the bin's current edges
(``ufpbox.sizedist``): a bin adds N (log10 x - log10 lo) / (log10 hi -
log10 lo) of its number below x when lo < x < hi, all of it when hi <= x; a
bin without a positive width counts whole, by its diameter.  This is the
rule of the comparison's rebinning (``ufpbox.comparison.rebin``).  PM0.1
shares each bin's mass the same way.  Scalar ``math`` functions (the C
library's) and sums in bin order keep the bits.
"""

from __future__ import annotations

import math
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import sizedist as _sizedist
from ..io.variables import _xarray

__all__ = ["CUTS_NM", "QUANTITIES", "share_below", "number_below", "size_quantities",
           "volatility_classes", "mass_quantities", "of_run"]

# The diameters the counts are cut at, nm (src/state/constants/reporting.h).
CUTS_NM = {"nucleation": 10.0, "regulation": 23.0, "ultrafine": 100.0}
VOLATILITY_CLASS_WIDTH = 1.0  # decades of C*, classes centred on the integers
VOLATILITY_CLASSES = (-10, 10)  # the lowest and highest class, log10 C*

_PI = 3.141592653589793
_NM2_TO_UM2 = 1e-6
_NM3_TO_UM3 = 1e-9

# Name: (units, meaning), as ufpbox.nc has them; per box and time.
QUANTITIES = {
    "total_number": ("cm-3", "total particle number concentration"),
    "number_below_10nm": ("cm-3", "number concentration of particles below 10 nm"),
    "number_above_10nm": ("cm-3", "number concentration of particles above 10 nm"),
    "number_above_23nm": ("cm-3", "number concentration of particles above 23 nm"),
    "number_10_100nm": ("cm-3", "number concentration of particles from 10 to 100 nm"),
    "number_above_100nm": ("cm-3", "number concentration of particles above 100 nm"),
    "mean_diameter": ("nm", "number-weighted mean particle diameter"),
    "geometric_mean_diameter": ("nm", "number-weighted geometric mean particle diameter"),
    "geometric_width": ("1", "geometric standard deviation of the particle diameter"),
    "surface_area": ("um2 cm-3", "particle surface area concentration, sum of N pi D^2"),
    "volume": ("um3 cm-3", "particle volume concentration, sum of N pi/6 D^3"),
    "pm01": ("ug m-3", "mass concentration of particles below 100 nm (PM0.1)"),
    "particle_mass": ("ug m-3", "particle mass concentration"),
    "gas_mass": ("ug m-3", "gas-phase mass concentration of all components"),
    "nonvolatile_particle_mass": ("ug m-3", "particle mass concentration of the component of "
                                            "no vapour pressure"),
}
_MASS_NAMES = ("pm01", "particle_mass", "gas_mass", "nonvolatile_particle_mass")
BY_CLASS = {
    "particle_mass_by_volatility": ("ug m-3", "particle mass concentration of the components "
                                              "in the volatility class"),
    "gas_mass_by_volatility": ("ug m-3", "gas-phase mass concentration of the components in "
                                         "the volatility class"),
}


def _occupied(n: float, lo: float, hi: float) -> bool:
    return n > 0 and math.isfinite(lo) and math.isfinite(hi)


def share_below(diameter: float, lower: float, upper: float, cut: float) -> float:
    """Share (0..1) of a bin's number below ``cut`` (nm)."""
    if not upper > lower:
        return 1.0 if diameter < cut else 0.0
    if upper <= cut:
        return 1.0
    if lower >= cut:
        return 0.0
    lo = math.log10(lower)
    return (math.log10(cut) - lo) / (math.log10(upper) - lo)


def number_below(number, diameter, lower, upper, cut: float) -> float:
    """Number (the units of ``number``) of particles below ``cut`` (nm)."""
    below = 0.0
    for n, d, lo, hi in zip(*map(_floats, (number, diameter, lower, upper))):
        if _occupied(n, lo, hi):
            below += n * share_below(d, lo, hi, cut)
    return below


def _floats(a) -> List[float]:
    return [float(x) for x in np.asarray(a, dtype=float).ravel()]


def size_quantities(number, diameter, lower, upper) -> Dict[str, float]:
    """The counts (cm-3), diameters (nm), width, surface (um2 cm-3) and
    volume (um3 cm-3) of one box's bins (1-d: number cm-3, diameter and
    edges nm), as ``ufpbox._core.size_quantities`` gives them."""
    n_, d_, lo_, hi_ = map(_floats, (number, diameter, lower, upper))
    total = nd = nlnd = nd2 = nd3 = 0.0
    held = []
    for n, d, lo, hi in zip(n_, d_, lo_, hi_):
        if not _occupied(n, lo, hi):
            continue
        held.append((n, d))
        total += n
        nd += n * d
        nlnd += n * math.log(d)
        nd2 += n * (d * d)
        nd3 += n * (d * (d * d))
    below10 = number_below(n_, d_, lo_, hi_, CUTS_NM["nucleation"])
    below23 = number_below(n_, d_, lo_, hi_, CUTS_NM["regulation"])
    below100 = number_below(n_, d_, lo_, hi_, CUTS_NM["ultrafine"])
    q = {"total_number": total, "number_below_10nm": below10,
         "number_above_10nm": total - below10, "number_above_23nm": total - below23,
         "number_10_100nm": below100 - below10, "number_above_100nm": total - below100}
    nan = math.nan
    if total > 0:
        lndg = nlnd / total
        spread = 0.0
        for n, d in held:
            dev = math.log(d) - lndg
            spread += n * (dev * dev)
        q.update(mean_diameter=nd / total, geometric_mean_diameter=math.exp(lndg),
                 geometric_width=math.exp(math.sqrt(spread / total)))
    else:
        q.update(mean_diameter=nan, geometric_mean_diameter=nan, geometric_width=nan)
    q["surface_area"] = _PI * nd2 * _NM2_TO_UM2
    q["volume"] = _PI / 6 * nd3 * _NM3_TO_UM3
    return q


def volatility_classes(cstar) -> Tuple[List[float], List[int]]:
    """(centres, of): the volatility classes, decades of C* (ug m-3)
    centred on the integers from VOLATILITY_CLASSES[0] to [1] (class k holds
    k - 1/2 <= log10 C* < k + 1/2; a component beyond them is counted in the
    end class on its side), the same for every run; ``of`` the class index
    of each component of saturation concentration ``cstar``, -1 for one of
    no vapour pressure (C* = 0)."""
    lo, hi = VOLATILITY_CLASSES
    centres = [float(k) * VOLATILITY_CLASS_WIDTH for k in range(lo, hi + 1)]
    of = []
    for c in _floats(cstar):
        if not (c > 0) or not math.isfinite(c):
            of.append(-1)
            continue
        k = float(math.floor(math.log10(c) / VOLATILITY_CLASS_WIDTH + 0.5))
        of.append(int(min(max(k, float(lo)), float(hi))) - lo)
    return centres, of


def mass_quantities(number, diameter, lower, upper, mass, gas, cstar) -> Dict[str, object]:
    """PM0.1, particle, gas and non-volatile particle mass (ug m-3) and the
    particle and gas mass per volatility class of one box: ``mass`` (bin,
    component), ``gas`` (component), ``cstar`` (component), as
    ``ufpbox._core.mass_quantities`` gives them."""
    n_, d_, lo_, hi_ = map(_floats, (number, diameter, lower, upper))
    m = np.asarray(mass, dtype=float)
    g_ = _floats(gas)
    centres, of = volatility_classes(cstar)
    by_p = [0.0] * len(centres)
    by_g = [0.0] * len(centres)
    pm01 = total = nonvolatile = gas_mass = 0.0
    for j in range(len(n_)):
        bin_mass = 0.0
        for c, x in enumerate(_floats(m[j])):
            bin_mass += x
            if of[c] < 0:
                nonvolatile += x
            else:
                by_p[of[c]] += x
        total += bin_mass
        if _occupied(n_[j], lo_[j], hi_[j]):
            pm01 += bin_mass * share_below(d_[j], lo_[j], hi_[j], CUTS_NM["ultrafine"])
    for c, x in enumerate(g_):
        gas_mass += x
        if of[c] >= 0:
            by_g[of[c]] += x
    return {"pm01": pm01, "particle_mass": total, "gas_mass": gas_mass,
            "nonvolatile_particle_mass": nonvolatile, "log10_cstar_class": centres,
            "component_class": of, "particle_mass_by_class": by_p, "gas_mass_by_class": by_g}


def _gas_per_box(ds):
    """The gas of each of the stage's boxes, (..., box, component)."""
    gas = ds["gas"]
    if "gas_box" in gas.dims:
        if "box" in ds.dims:
            gas = gas.sel(gas_box=ds["box"].values).rename(gas_box="box")
        else:                                   # one box selected
            gas = gas.sel(gas_box=int(ds["box"]), drop=True)
    return gas


def of_run(ds, names: Optional[Sequence[str]] = None, *, classes: bool = True):
    """The derived quantities of a run's (or a sweep's) stage dataset as an
    ``xarray.Dataset``: each quantity over the dataset's dimensions except
    bin and component ((time, box) for a run; a sweep's axes as well), the
    mass per volatility class over ``volatility_class`` too (``classes``
    False leaves it out).  ``names`` picks some of ``QUANTITIES``.  A
    dataset that already holds a quantity (``ufpbox.nc``) keeps the file's
    values, which the program wrote from its doubles."""
    from ..io.variables import saturation_concentration
    xr = _xarray()
    names = list(QUANTITIES) if names is None else list(names)
    unknown = [n for n in names if n not in QUANTITIES]
    if unknown:
        raise ValueError(f"unknown derived quantity {unknown[0]!r}; known: "
                         f"{', '.join(QUANTITIES)}")
    have = [n for n in names if n in ds.data_vars]
    todo = [n for n in names if n not in ds.data_vars]
    want_classes = classes and not all(v in ds.data_vars for v in BY_CLASS)
    out = xr.Dataset()
    for n in have:
        out[n] = ds[n]
    if classes and not want_classes:
        for v in BY_CLASS:
            out[v] = ds[v]
    if not todo and not want_classes:
        return out
    number = ds["number"]
    lead = [d for d in number.dims if d != "bin"]
    number = number.transpose(*lead, "bin")
    diameter = ds["diameter"].transpose(*lead, "bin")
    # The particle and gas mass only where a mass quantity is asked for.
    need_mass = want_classes or any(n in _MASS_NAMES for n in todo)
    if need_mass:
        m_all = ds["mass"].transpose(*lead, "bin", "component").values
        g_all = _gas_per_box(ds).transpose(*lead, "component").values
        cstar, _ = saturation_concentration(ds)
        if cstar is None:
            cstar = np.zeros(ds.sizes["component"])
    else:
        cstar = np.zeros(0)
    bw = np.asarray(ds["bin_width"].values, dtype=float)
    shape = tuple(number.shape[:-1])
    n_all, d_all = number.values, diameter.values
    centres, _ = volatility_classes(cstar)
    values = {n: np.full(shape, np.nan) for n in todo}
    by = {v: np.full(shape + (len(centres),), np.nan) for v in BY_CLASS}
    for index in np.ndindex(*shape):
        n, d = n_all[index], d_all[index]
        if np.isnan(n).all():                   # a missing run of a sweep: NaN
            continue
        lower, upper = _sizedist.box_edges(n, d, bw)
        mq = (mass_quantities(n, d, lower, upper, m_all[index], g_all[index], cstar)
              if need_mass else {})
        sq = size_quantities(n, d, lower, upper)
        for name in todo:
            values[name][index] = sq[name] if name in sq else mq[name]
        if want_classes:
            by["particle_mass_by_volatility"][index] = mq["particle_mass_by_class"]
            by["gas_mass_by_volatility"][index] = mq["gas_mass_by_class"]
    coords = {d: ds[d] for d in lead if d in ds.coords}
    for name in todo:
        units, meaning = QUANTITIES[name]
        out[name] = xr.DataArray(values[name], dims=lead, coords=coords,
                                 attrs={"units": units, "long_name": meaning})
    if want_classes:
        for v, (units, meaning) in BY_CLASS.items():
            out[v] = xr.DataArray(by[v], dims=lead + ["volatility_class"],
                                  coords=dict(coords, volatility_class=np.asarray(centres)),
                                  attrs={"units": units, "long_name": meaning})
    return out
