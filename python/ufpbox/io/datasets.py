"""A run's stage as an ``xarray.Dataset`` in the variables of ``ufpbox.nc``
(docs/formats.md), from ``ufpbox.nc`` or from the text files: ``open_run``."""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Optional, Tuple

import numpy as np

from ..errors import IncompleteBlockWarning, StrPath, UfpFormatError
from .manifest import (_check_manifest, _run_parameters, block_times, check_status,
                       locate_main_stage, read_manifest)
from .ncfile import NETCDF_NAME, _check_run_id, _netcdf_dataset
from .textread import (NBINS, NCOMP, DistributionFile, Parameter, read_distribution,
                       read_gas, read_second_stage, unit_path)
from .variables import _attrs, _same_values, _xarray

if TYPE_CHECKING:
    import xarray as xr

STAGES = ("main", "second")
SOURCES = ("auto", "netcdf", "text")


def _fixed_row(f, name, nblocks):
    """The per-bin values of field ``name``, which must be the same in all
    ``nblocks`` blocks of file ``f`` (the grid does not move)."""
    v = f.records[name][:nblocks]
    differ = ~((v == v[:1]) | (np.isnan(v) & np.isnan(v[:1])))
    if differ.any():
        b, j = map(int, np.argwhere(differ)[0])
        raise UfpFormatError(f"{name} of bin {j + 1} is {v[b, j]!r} in block "
                             f"{b + 1} but {v[0, j]!r} in block 1",
                             f.path, b * NBINS + j + 1)
    return v[0]


def _common_blocks(files, strict):
    """Number of output times all files of one stage hold, and their times.

    The program writes the files of an output call one after the other, so a
    run that stopped during the call leaves the later files one block short.
    """
    n = min(len(f) for f in files)
    time = files[0].time[:n]
    for f in files:
        if not _same_values(f.time[:n], time):
            i = int(np.argwhere(~((f.time[:n] == time) | np.isnan(time)))[0][0])
            step = NBINS if isinstance(f, DistributionFile) else 1
            raise UfpFormatError(
                f"output time {f.time[i]!r} of block {i + 1} differs from "
                f"{time[i]!r} in {files[0].path}: the files are not of one run",
                f.path, i * step + 1)
        if len(f) > n:
            short = next(g for g in files if len(g) == n)
            message = (f"holds {len(f)} blocks but {short.path} only {n}; "
                       f"the times after {time[-1]:g} s are dropped")
            if strict:
                raise UfpFormatError(message, f.path)
            warnings.warn(IncompleteBlockWarning(message, f.path), stacklevel=3)
    return n, time


def _precision(files):
    widths = {f.width for f in files}
    if widths == {25}:
        return "17 significant digits (25-character fields, --full-precision)"
    if widths == {13}:
        return "4 significant digits (13-character fields)"
    return "mixed: " + ", ".join(f"{os.path.basename(f.path)} {f.width}-character fields"
                                 for f in files)


def _listed_times(manifest, files, n, time):
    """The output times of the first ``n`` blocks: the manifest's exact
    times where it lists them for the files and they agree with the records'
    four-digit times, else the records' own."""
    for f in files:
        listed = block_times(manifest, os.path.basename(f.path))
        if listed is None or len(listed) < n:
            return time
        if not np.all(np.abs(listed[:n] - time) <= 5e-4 * np.abs(listed[:n])):
            raise UfpFormatError("the output times the manifest lists differ from the "
                                 "records' own: the files are not of this run", f.path)
    return block_times(manifest, os.path.basename(files[0].path))[:n]


def _text_dataset(stage, dists, boxes, gas, attrs, strict, manifest=None):
    """Dataset of one stage from its distribution files (one per box) and
    its gas file, in the variables of ufpbox.nc.  The records are values per
    unit log10 diameter; times the bin width they are the amounts per bin.
    The times are those the manifest lists (the records round them to four
    digits)."""
    xr = _xarray()
    n, time = _common_blocks(dists + [gas], strict)
    time = _listed_times(manifest, dists + [gas], n, time)
    ref = dists[0]
    grid = {name: _fixed_row(ref, name, n) for name in ("dsf", "bw")}
    for f in dists[1:]:
        for name, row in grid.items():
            other = _fixed_row(f, name, n)
            if not _same_values(other, row):
                raise UfpFormatError(f"{name} differs from that of {ref.path}: "
                                     "the files are not of one run", f.path, 1)

    def per_box(get):
        return np.stack([get(f) for f in dists], axis=1)

    bw = lambda f: f.bw[:n]
    data = {
        "diameter_fixed": (("bin",), grid["dsf"]),
        "bin_width": (("bin",), grid["bw"]),
        "number": (("time", "box", "bin"), per_box(lambda f: f.dndlogd[:n] * bw(f))),
        "mass": (("time", "box", "bin", "component"),
                 per_box(lambda f: f.p[:n] * bw(f)[:, :, None])),
        "total_mass": (("time", "box", "bin"), per_box(lambda f: f.ptot[:n] * bw(f))),
        "diameter": (("time", "box", "bin"), per_box(lambda f: f.dsd[:n])),
    }
    coords = {"time": time, "box": np.array(boxes), "bin": np.arange(1, NBINS + 1),
              "component": np.arange(1, NCOMP + 1)}
    if stage == "main":
        # Field 25 of bin j is the lower boundary of slot j-1: slots 0..14.
        coords["slot"] = np.arange(0, NBINS)
        data["boundary"] = (("slot",), _fixed_row(ref, "dlow", n))
        data["gas"] = (("time", "box", "component"), gas.pgas[:n, None, :])
    else:
        coords["gas_box"] = np.array(gas.boxes)
        data["gas"] = (("time", "gas_box", "component"), gas.pgas[:n])
        # Only the box-4 records carry the initial number (field 25).
        init = np.full((len(boxes), NBINS), np.nan)
        for i, f in enumerate(dists):
            if "ninit" in f.fields:
                init[i] = _fixed_row(f, "ninit", n) * _fixed_row(f, "bw", n)
        data["initial_number"] = (("box", "bin"), init)
    names = [os.path.basename(f.path) for f in dists + [gas]]
    attrs = dict(attrs)
    attrs.update(
        data_source="text files " + ", ".join(names),
        data_precision=_precision(dists + [gas]),
        comment=("Read from the text output files. number, mass, total_mass and "
                 "initial_number are the record values (per unit log10 diameter) "
                 "times the bin width of the record. "
                 + ("The main-stage files hold box 1 only; boundary holds the "
                    "slots 0..14 that the records carry."
                    if stage == "main" else
                    "The second-stage files carry no slot boundaries; only box 4 "
                    "carries the initial number.")))
    ds = xr.Dataset({k: (dims, np.asarray(v, dtype=np.float64), _attrs(k))
                     for k, (dims, v) in data.items()}, coords=coords, attrs=attrs)
    for c in ds.coords:
        ds[c].attrs.update(_attrs(c))
    return ds


def _run_attrs(manifest, params):
    """Dataset attributes of a text-file run: its parameters and, from the
    manifest, the program, the settings and how the run ended."""
    attrs = {}
    if params is not None:
        st, sv, mt, mv = params
        attrs.update(title=f"ufpbox run signm={st} mu={mt}", signm=sv, mu=mv,
                     signm_text=st, mu_text=mt)
    if manifest is None:
        return attrs
    version, commit = manifest.get("version"), manifest.get("commit")
    if isinstance(version, str):
        attrs["source"] = f"ufpbox {version}" + (f" (commit {commit})"
                                                 if isinstance(commit, str) else "")
    settings = manifest.get("settings")
    if isinstance(settings, dict):
        for k, v in settings.items():
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                attrs[f"setting_{k}"] = v
    for key in ("status", "message"):
        if isinstance(manifest.get(key), str):
            attrs[f"run_{key}"] = manifest[key]
    return attrs


def _run_folder(folder, source):
    """The run folder and source of ``open_run``'s ``folder``: a folder, or
    the path of a run's ufpbox.nc (which reads that file)."""
    if os.path.isdir(folder):
        return folder, source
    if os.path.isfile(folder) and os.path.basename(folder) == NETCDF_NAME:
        if source == "text":
            raise ValueError(f"{folder}: source 'text' reads a run folder's text files, "
                             f"not its {NETCDF_NAME}: give the folder")
        return os.path.dirname(folder) or os.curdir, "netcdf"
    if os.path.exists(folder):
        raise ValueError(f"{folder}: not a run folder, nor a run's {NETCDF_NAME}: give the "
                         f"folder of the run (which holds {NETCDF_NAME} or the fort.N "
                         "files and ufpbox-run.json) or its ufpbox.nc")
    raise FileNotFoundError(f"{folder}: no such folder or file")


def open_run(folder: StrPath, stage: str = "main", *, signm: Optional[Parameter] = None,
             mu: Optional[Parameter] = None, source: str = "auto",
             strict: bool = False) -> xr.Dataset:
    """One stage of a run as an ``xarray.Dataset`` in the variables of
    ``ufpbox.nc`` (docs/formats.md).

    Parameters
    ----------
    folder : str or path
        The run's folder, or its ``ufpbox.nc`` (which reads that file).
    stage : {"main", "second"}
        The stage: boxes 1 and 2, or 3 and 4.
    signm, mu : str or float, optional
        The pair whose text files to read where the folder has no manifest
        ``ufpbox-run.json`` and holds more than one distribution/gas pair
        fort.N, fort.N+20.
    source : {"auto", "netcdf", "text"}
        With "auto" the data come from ``ufpbox.nc`` when the folder has one,
        otherwise from the text files (units from the manifest, else from
        ``signm`` and ``mu``, else the only pair; those of the second stage
        are units 94, 98 and 99).
    strict : bool
        A run that did not finish, and an incomplete last block, are errors
        instead of warnings.

    Returns
    -------
    xarray.Dataset
        From the text files what they carry (box 1 only in the main stage),
        at their precision (attribute ``data_precision``); the attributes
        ``run_status`` and ``run_message`` from the manifest.

    Warns
    -----
    RunStatusWarning
        The manifest's status is not completed or time-limit (a run that
        failed, was interrupted or killed, or still runs): the dataset holds
        what the run wrote.
    """
    if stage not in STAGES:
        raise ValueError(f"stage {stage!r}: one of {', '.join(STAGES)}")
    if source not in SOURCES:
        raise ValueError(f"source {source!r}: one of {', '.join(SOURCES)}")
    folder, source = _run_folder(os.fspath(folder), source)
    nc = os.path.join(folder, NETCDF_NAME)
    if source == "netcdf" or (source == "auto" and os.path.exists(nc)):
        manifest = read_manifest(folder)
        ds = _netcdf_dataset(nc, stage)
        _check_run_id(manifest, ds, nc)
        check_status(manifest, strict, stacklevel=2)
        ds.attrs.update({k: v for k, v in _run_attrs(manifest, None).items()
                         if k in ("run_status", "run_message")})
        return ds
    if stage == "main":
        manifest, params, (n1, n2) = locate_main_stage(folder, signm, mu)
        dists = [read_distribution(unit_path(folder, n1), "main", strict)]
        boxes: Tuple[int, ...] = (1,)
        gas = read_gas(unit_path(folder, n2), "gas", strict)
    else:
        manifest = read_manifest(folder)
        params = _run_parameters(manifest, signm, mu)
        s = read_second_stage(folder, strict)
        dists, boxes, gas = [s.box3, s.box4], (3, 4), s.gas
    _check_manifest(manifest, dists + [gas], strict)
    return _text_dataset(stage, dists, boxes, gas, _run_attrs(manifest, params), strict,
                         manifest)
