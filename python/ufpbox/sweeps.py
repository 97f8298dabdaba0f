"""A sweep as one ``xarray.Dataset``: its index ``sweep.json``
(docs/formats.md) and every pair read as ``open_run`` reads a run:
``open_sweep``."""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING

import numpy as np

from .datasets import open_run
from .errors import StrPath, UfpFormatError, UfpWarning
from .manifest import _FINISHED, Manifest, _json_key, _json_parameter, _read_json
from .variables import _STATIC_DIMS, _same_values, _xarray

if TYPE_CHECKING:
    import xarray as xr

SWEEP_INDEX_NAME = "sweep.json"


def read_sweep_index(folder: StrPath) -> Manifest:
    """The index ``sweep.json`` of a sweep folder: its parsed JSON object."""
    path = os.path.join(os.fspath(folder), SWEEP_INDEX_NAME)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no sweep index in this folder")
    doc = _read_json(path)
    doc["_path"] = path
    return doc


def is_sweep(folder: StrPath) -> bool:
    return os.path.isfile(os.path.join(os.fspath(folder), SWEEP_INDEX_NAME))


def _sweep_axes(index):
    path = index["_path"]
    axes = {}
    for key in ("signm", "mu"):
        items = _json_key(index, key, (list,), path)
        axes[key] = [_json_parameter(items, i, path, key) for i in range(len(items))]
        values = [v for _, v in axes[key]]
        if len(set(values)) != len(values):
            raise UfpFormatError(f"{key} values repeat ({', '.join(t for t, _ in axes[key])}); "
                                 "they cannot index one dimension", path)
    pairs = {}
    for i, p in enumerate(_json_key(index, "pairs", (list,), path)):
        key = tuple(_json_key(p, k, (str,), path, f"pairs[{i}]") for k in ("signm", "mu"))
        pairs[key] = (i, p)
    return axes["signm"], axes["mu"], pairs


def _combine_pairs(xr, runs, shape, names):
    """One dataset from the runs {(i, j): Dataset} of a signm x mu grid of
    ``shape`` (``names`` the pairs' names); missing pairs and times a run
    lacks are NaN."""
    key0, first = next(iter(runs.items()))
    for key, ds in runs.items():
        differ = [d for d in first.dims if d != "time" and
                  (d not in ds.dims or not np.array_equal(ds[d].values, first[d].values))]
        differ += [v for v in first.data_vars if v not in ds or ds[v].dims != first[v].dims]
        if differ:
            raise ValueError(f"pairs {names[key0]} and {names[key]} differ in "
                             f"{', '.join(differ)}: they are not runs of one kind")
    times = np.unique(np.concatenate([ds["time"].values for ds in runs.values()]))
    data = {}
    for name, var in first.data_vars.items():
        if set(var.dims) <= _STATIC_DIMS:
            for key, ds in runs.items():
                if not _same_values(ds[name].values, var.values):
                    raise ValueError(f"{name} differs between pairs {names[key0]} and "
                                     f"{names[key]}: they do not share one grid and "
                                     "component table")
            data[name] = var
            continue
        dims = var.dims
        shape_t = [len(times) if d == "time" else var.sizes[d] for d in dims]
        out = np.full(tuple(shape) + tuple(shape_t), np.nan)
        for (i, j), ds in runs.items():
            v = ds[name]
            if "time" in dims and not np.array_equal(ds["time"].values, times):
                v = v.reindex(time=times)
            out[i, j] = v.values
        data[name] = (("signm", "mu") + dims, out, var.attrs)
    coords = {c: first[c] for c in first.coords if c != "time"}
    coords["time"] = ("time", times, first["time"].attrs)
    ds = xr.Dataset(data, coords=coords)
    common = {k: v for k, v in first.attrs.items()
              if all(k in d.attrs and np.array_equal(d.attrs[k], v) for d in runs.values())}
    for k in ("signm", "mu", "signm_text", "mu_text", "title", "history"):
        common.pop(k, None)
    ds.attrs = common
    return ds


def open_sweep(folder: StrPath, stage: str = "main", *, source: str = "auto",
               strict: bool = False) -> xr.Dataset:
    """All pairs of a sweep as one ``xarray.Dataset``, with the dimensions
    ``signm`` and ``mu`` (the values of the index ``sweep.json``) in front of
    the dimensions of a run.

    Every pair is read as ``open_run`` reads it from its folder, so its values
    are exactly those of the single run.  Pairs that did not finish, are not
    in the index or cannot be read are NaN; the attribute ``missing_pairs``
    lists them with the reason and the variable ``pair_status`` holds every
    pair's status.  The grid and component variables (no time or box
    dimension) are the same in every pair and kept once.  With ``strict`` a
    pair that the index says finished but that cannot be read is an error.
    """
    _xarray()
    folder = os.fspath(folder)
    index = read_sweep_index(folder)
    signms, mus, pairs = _sweep_axes(index)
    names = {(i, j): f"signm={st} mu={mt}"
             for i, (st, _) in enumerate(signms) for j, (mt, _) in enumerate(mus)}
    runs = {}
    status = np.empty((len(signms), len(mus)), dtype=object)
    missing = []
    for i, (st, _) in enumerate(signms):
        for j, (mt, _) in enumerate(mus):
            number, entry = pairs.get((st, mt), (None, None))
            name = names[i, j]
            status[i, j] = "not in the index" if entry is None else str(entry.get("status"))
            if entry is None or entry.get("status") not in _FINISHED:
                reason = status[i, j]
                if entry is not None and entry.get("exit_status") is not None:
                    reason += f", exit status {entry['exit_status']}"
                missing.append(f"{name} ({reason})")
                continue
            rel = _json_key(entry, "folder", (str,), index["_path"], f"pairs[{number}]")
            sub = os.path.join(folder, rel)
            try:
                # A pair's folder lies below the sweep's, as the sweep writes it.
                if os.path.isabs(rel) or ".." in rel.replace("\\", "/").split("/"):
                    raise UfpFormatError(f"pairs[{number}].folder {rel!r} lies outside "
                                         "the sweep's folder", index["_path"])
                runs[i, j] = open_run(sub, stage, signm=st, mu=mt, source=source,
                                      strict=strict)
            except (UfpFormatError, OSError, ValueError) as e:
                if strict:
                    raise
                warnings.warn(UfpWarning(f"pair {name} cannot be read, its values "
                                         f"are NaN: {e}", index["_path"]), stacklevel=2)
                status[i, j] = "unreadable"
                missing.append(f"{name} (unreadable: {e})")
    if not runs:
        raise UfpFormatError(f"none of the {len(signms) * len(mus)} pairs can be read: "
                             + "; ".join(missing), index["_path"])
    return _sweep_dataset(runs, signms, mus, names, status, missing, stage)


def _sweep_dataset(runs, signms, mus, names, status, missing, stage):
    """The dataset of a sweep from the datasets of its pairs that ran,
    ``runs`` {(i, j): Dataset}; ``signms`` and ``mus`` are the (text,
    value) lists, ``names`` the pairs' names, ``status`` (signm, mu) every
    pair's status and ``missing`` the pairs without values, with the reason."""
    ds = _combine_pairs(_xarray(), runs, (len(signms), len(mus)), names)
    axis = lambda name, items: {name: (name, [v for _, v in items],
                                       {"units": "1", "long_name": f"run parameter {name}"}),
                                f"{name}_text": (name, [t for t, _ in items])}
    ds = ds.assign_coords(**axis("signm", signms), **axis("mu", mus))
    ds["pair_status"] = (("signm", "mu"), np.asarray(status).astype(str))
    ds.attrs.update(title=f"ufpbox sweep of {len(signms)} signm x {len(mus)} mu values, "
                          f"{stage} stage",
                    missing_pairs=missing)
    return ds
