#!/usr/bin/env python3
"""Error of one run against a reference run, both written with --netcdf.

Maxima over the output times from 60 s on and over boxes 1 and 2 (the bins
the reference holds mass in):
  bin   |total mass of a bin - reference| / reference total mass of the bin
  comp  |mass of a component in a bin - reference| / reference total mass
        of the bin
Usage: implicit_errors.py RUN.nc REFERENCE.nc   prints "BIN COMP".
"""
import sys

import netCDF4
import numpy as np


def records(run, ref, t_from=60.0):
    """The output times from t_from on that both files hold, and for each file
    its bin masses (time, box, bin), component masses (time, box, bin,
    component) and bin diameters (time, box, bin) at those times."""
    with netCDF4.Dataset(run) as a, netCDF4.Dataset(ref) as b:
        ta, tb = list(a["time"][:]), list(b["time"][:])
        common = [t for t in tb if t >= t_from and t in ta]
        ia = [ta.index(t) for t in common]
        ib = [tb.index(t) for t in common]
        both = [tuple(np.asarray(d[name][i]) for name in ("total_mass", "mass", "diameter"))
                for d, i in ((a, ia), (b, ib))]
    return np.asarray(common), both[0], both[1]


def errors(run, ref):
    _, (ma, ca, _), (mb, cb, _) = records(run, ref)
    with np.errstate(divide="ignore", invalid="ignore"):
        e_bin = np.where(mb > 0, np.abs(ma - mb) / mb, 0.0)
        e_comp = np.where(mb[..., None] > 0, np.abs(ca - cb) / mb[..., None], 0.0)
    return float(np.max(e_bin)), float(np.max(e_comp))


if __name__ == "__main__":
    b, c = errors(sys.argv[1], sys.argv[2])
    print(f"{b:.3g} {c:.3g}")
