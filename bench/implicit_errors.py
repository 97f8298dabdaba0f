#!/usr/bin/env python3
"""Error of one run against a reference run, both written with --netcdf.

Maxima over the output times from 60 s on and over boxes 1 and 2:
  bin    |total mass of a bin - reference| / the box's largest reference bin mass
  comp   |mass of a component in a bin - reference| / the largest reference
         mass of that component in the box's bins (components that the
         reference holds)
Usage: implicit_errors.py RUN.nc REFERENCE.nc  -> prints "bin comp".
"""
import sys

import netCDF4
import numpy as np


def errors(run, ref):
    with netCDF4.Dataset(run) as a, netCDF4.Dataset(ref) as b:
        ta, tb = a["time"][:], b["time"][:]
        common = [t for t in tb if t >= 60 and t in ta]
        ia = [int(np.where(ta == t)[0][0]) for t in common]
        ib = [int(np.where(tb == t)[0][0]) for t in common]
        ma, mb = a["total_mass"][ia], b["total_mass"][ib]          # time, box, bin
        ca, cb = a["mass"][ia], b["mass"][ib]                      # time, box, bin, comp
    scale_bin = mb.max(axis=2, keepdims=True)
    e_bin = float(np.max(np.abs(ma - mb) / scale_bin))
    scale_comp = cb.max(axis=2, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        rc = np.where(scale_comp > 0, np.abs(ca - cb) / scale_comp, 0.0)
    return e_bin, float(np.max(rc))


if __name__ == "__main__":
    b, c = errors(sys.argv[1], sys.argv[2])
    print(f"{b:.3g} {c:.3g}")
