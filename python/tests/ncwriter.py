"""A made-up run written both as ufpbox.nc (with netCDF4, following the
tables of docs/formats.md) and as the full-precision text records that the
same values give (each record value the NetCDF value divided by the bin
width, as the program forms them)."""

import os

import netCDF4
import numpy as np

from tests import recordwriter as w

NBINS, NCOMP = w.NBINS, w.NCOMP


def model_run(nblocks=4, seed=11):
    """Values of both stages: main (boxes 1, 2) and second (boxes 3, 4)."""
    stages = {}
    for stage, seeds in (("main", (seed, seed + 1)), ("second", (seed + 2, seed + 3))):
        boxes = [w.make_run(nblocks=nblocks, seed=s) for s in seeds]
        first = boxes[0]
        bw = first["bw"][0]
        time = first["time"] if stage == "main" else 1800.0 + 20.0 * np.arange(nblocks)
        stages[stage] = dict(
            time=time,
            number=np.stack([b["dndlogd"] * bw for b in boxes], axis=1),
            mass=np.stack([b["p"] * bw[None, :, None] for b in boxes], axis=1),
            total_mass=np.stack([b["ptot"] * bw for b in boxes], axis=1),
            diameter=np.stack([b["dsd"] for b in boxes], axis=1),
            initial_number=np.stack([b["ninit"][0] * bw for b in boxes]),
        )
        if stage == "main":
            stages[stage]["gas"] = np.stack([b["pgas"] for b in boxes], axis=1)
        else:   # boxes 2, 3, 4
            g = first["pgas"]
            stages[stage]["gas"] = np.stack([g, 2 * g, 3 * g], axis=1)
    first = w.make_run(nblocks=1, seed=seed)
    # Slots -1..17: the lower boundaries of the bins' slots and their neighbours.
    dlow = first["dlow"][0]
    step = dlow[1] / dlow[0]
    boundary = np.concatenate([[dlow[0] / step], dlow, dlow[-1] * step ** np.arange(1, 4)])
    k = np.arange(NCOMP)
    grid = dict(
        diameter_fixed=first["dsf"][0], bin_width=first["bw"][0], boundary=boundary,
        molar_mass=0.45 - 0.012 * k,
        saturation_vapour_pressure=np.concatenate([[0.0], 1e-7 * 2.5 ** k[1:]]),
        enthalpy_of_vaporisation=1.5e5 - 5e3 * k, surface_tension=0.05 + 0 * k)
    grid["saturation_concentration"] = (grid["saturation_vapour_pressure"]
                                        * grid["molar_mass"] / (8.314 * 298.0) * 1e9)
    return dict(grid=grid, signm=2.0, mu=9.5, **stages)


_UNITS = {"time": "s", "box": "1", "bin": "1", "component": "1", "slot": "1",
          "gas_box": "1", "diameter_fixed": "nm", "bin_width": "1", "boundary": "nm",
          "molar_mass": "kg mol-1", "saturation_vapour_pressure": "Pa",
          "saturation_concentration": "ug m-3", "enthalpy_of_vaporisation": "J mol-1",
          "surface_tension": "N m-1", "number": "cm-3", "mass": "ug m-3",
          "total_mass": "ug m-3", "diameter": "nm", "gas": "ug m-3",
          "initial_number": "cm-3"}
_GRID_DIMS = {"diameter_fixed": ("bin",), "bin_width": ("bin",), "boundary": ("slot",),
              "molar_mass": ("component",), "saturation_vapour_pressure": ("component",),
              "saturation_concentration": ("component",),
              "enthalpy_of_vaporisation": ("component",), "surface_tension": ("component",)}


def _var(group, name, dims, values, dtype="f8"):
    v = group.createVariable(name, dtype, dims)
    v.units = _UNITS[name]
    v[:] = values
    return v


def _stage(group, values, boxes, gas_boxes):
    group.createDimension("time", None)
    group.createDimension("box", len(boxes))
    t = _var(group, "time", ("time",), values["time"])
    t.axis = "T"
    _var(group, "box", ("box",), boxes, "i4")
    gas_dim = "box"
    if gas_boxes is not None:
        group.createDimension("gas_box", len(gas_boxes))
        _var(group, "gas_box", ("gas_box",), gas_boxes, "i4")
        gas_dim = "gas_box"
    n = _var(group, "number", ("time", "box", "bin"), values["number"])
    n.standard_name = "number_concentration_of_ambient_aerosol_particles_in_air"
    _var(group, "mass", ("time", "box", "bin", "component"), values["mass"])
    _var(group, "total_mass", ("time", "box", "bin"), values["total_mass"])
    _var(group, "diameter", ("time", "box", "bin"), values["diameter"])
    _var(group, "gas", ("time", gas_dim, "component"), values["gas"])
    _var(group, "initial_number", ("box", "bin"), values["initial_number"])


def write_nc(path, model, second_stage=True):
    with netCDF4.Dataset(path, "w", format="NETCDF4") as nc:
        nc.setncatts({"title": "ufpbox run", "institution": "",
                      "source": "ufpbox 0.2.0 (commit 0123abc)",
                      "history": "2026-12-24T13:00:00Z ufpbox --netcdf",
                      "Conventions": "CF-1.10", "signm": model["signm"], "mu": model["mu"],
                      "signm_text": "2", "mu_text": "9.5",
                      "setting_ntraj": np.int32(60), "setting_tempinit": 298.0})
        nc.createDimension("bin", NBINS)
        nc.createDimension("component", NCOMP)
        nc.createDimension("slot", NBINS + 4)
        _var(nc, "bin", ("bin",), np.arange(1, NBINS + 1), "i4")
        _var(nc, "component", ("component",), np.arange(1, NCOMP + 1), "i4")
        _var(nc, "slot", ("slot",), np.arange(-1, NBINS + 3), "i4")
        for name, dims in _GRID_DIMS.items():
            _var(nc, name, dims, model["grid"][name])
        _stage(nc, model["main"], [1, 2], None)
        if second_stage:
            _stage(nc.createGroup("second_stage"), model["second"], [3, 4], [2, 3, 4])


def _records(stage, box, grid, last):
    """The record values of one box, by field name as recordwriter takes them."""
    bw = grid["bin_width"]
    nt = len(stage["time"])
    bcast = lambda a: np.broadcast_to(a, (nt, NBINS)).copy()
    r = dict(time=stage["time"], dsf=bcast(grid["diameter_fixed"]), bw=bcast(bw),
             dsd=stage["diameter"][:, box], dndlogd=stage["number"][:, box] / bw,
             p=stage["mass"][:, box] / bw[None, :, None],
             ptot=stage["total_mass"][:, box] / bw)
    if last == "dlow":      # field 25 of bin j: boundary of slot j-1
        r["dlow"] = bcast(grid["boundary"][1:NBINS + 1])
    elif last == "ninit":
        r["ninit"] = bcast(stage["initial_number"][box] / bw)
    return r


def write_text(folder, model, n1=209):
    """The full-precision text files of box 1 and of the second stage."""
    grid, main, second = model["grid"], model["main"], model["second"]
    put = lambda name, rows: w.write_lines(os.path.join(folder, name), w.lines_of(rows, 25))
    put(f"fort.{n1}", w.dist_rows(_records(main, 0, grid, "dlow")))
    put(f"fort.{n1 + 20}", [list(g) + [t] for g, t in zip(main["gas"][:, 0], main["time"])])
    put("fort.94", w.dist_rows(_records(second, 0, grid, None), ncols=24))
    put("fort.98", w.dist_rows(_records(second, 1, grid, "ninit"), last="ninit"))
    put("fort.99", [list(g.ravel()) + [t] for g, t in zip(second["gas"], second["time"])])
