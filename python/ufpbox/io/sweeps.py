"""A sweep as one ``xarray.Dataset``: its index ``sweep.json``
(docs/formats.md) and every pair read as ``open_run`` reads a run:
``open_sweep``."""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING

import numpy as np

from .datasets import open_run
from ..errors import StrPath, UfpFormatError, UfpWarning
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
    """The axes of a sweep, [(name, [(text, value), ...]), ...]: signm, mu
    and the gridded settings in their order; and its pairs {(signm text, mu
    text, setting texts...): (number, entry)}."""
    path = index["_path"]
    axes = []
    for key in ("signm", "mu"):
        items = _json_key(index, key, (list,), path)
        axes.append((key, [_json_parameter(items, i, path, key) for i in range(len(items))]))
    gridded = index.get("axes", [])
    if not isinstance(gridded, list):
        raise UfpFormatError("axes: a list expected", path)
    for k, a in enumerate(gridded):
        where = f"axes[{k}]"
        name = _json_key(a, "name", (str,), path, where)
        items = _json_key(a, "values", (list,), path, where)
        axes.append((name, [_json_parameter(items, i, path, f"{where}.values")
                            for i in range(len(items))]))
    for key, items in axes:
        values = [v for _, v in items]
        if len(set(values)) != len(values):
            raise UfpFormatError(f"{key} values repeat ({', '.join(t for t, _ in items)}); "
                                 "they cannot index one dimension", path)
    names = [n for n, _ in axes[2:]]
    pairs = {}
    for i, p in enumerate(_json_key(index, "pairs", (list,), path)):
        where = f"pairs[{i}]"
        key = tuple(_json_key(p, k, (str,), path, where) for k in ("signm", "mu"))
        if names:
            own = _json_key(p, "settings", (dict,), path, where)
            key += tuple(_json_key(own, n, (str,), path, f"{where}.settings") for n in names)
        pairs[key] = (i, p)
    return axes, pairs


def _pair_name(axes, key):
    """"signm=2 mu=9.5 an0=1e4" of the pair at index ``key`` of ``axes``."""
    return " ".join(f"{n}={items[k][0]}" for (n, items), k in zip(axes, key))


def _combine_pairs(xr, runs, shape, names, axis_names=("signm", "mu")):
    """One dataset from the runs {index: Dataset} of a grid of ``shape``
    over ``axis_names`` (signm x mu unless told; ``names`` the pairs'
    names); missing pairs and times a run lacks are NaN.  A grid or
    component variable is kept once, unless a gridded setting changes it."""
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
            other = next((key for key, ds in runs.items()
                          if not _same_values(ds[name].values, var.values)), None)
            if other is None:
                data[name] = var
                continue
            # A gridded setting may change the grid or the component table
            # (the saturation concentration follows the temperature): then
            # the variable has the sweep's dimensions too.  signm and mu
            # never do.
            if len(axis_names) <= 2:
                raise ValueError(f"{name} differs between pairs {names[key0]} and "
                                 f"{names[other]}: they do not share one grid and "
                                 "component table")
        dims = var.dims
        shape_t = [len(times) if d == "time" else var.sizes[d] for d in dims]
        out = np.full(tuple(shape) + tuple(shape_t), np.nan)
        for key, ds in runs.items():
            v = ds[name]
            if "time" in dims and not np.array_equal(ds["time"].values, times):
                v = v.reindex(time=times)
            out[key] = v.values
        data[name] = (tuple(axis_names) + dims, out, var.attrs)
    coords = {c: first[c] for c in first.coords if c != "time"}
    coords["time"] = ("time", times, first["time"].attrs)
    ds = xr.Dataset(data, coords=coords)
    common = {k: v for k, v in first.attrs.items()
              if all(k in d.attrs and np.array_equal(d.attrs[k], v) for d in runs.values())}
    for k in ("signm", "mu", "signm_text", "mu_text", "title", "history"):
        common.pop(k, None)
    for k in axis_names:
        common.pop(f"setting_{k}", None)
    ds.attrs = common
    return ds


def open_sweep(folder: StrPath, stage: str = "main", *, source: str = "auto",
               strict: bool = False) -> xr.Dataset:
    """All pairs of a sweep as one ``xarray.Dataset``.

    Every pair is read as ``open_run`` reads it from its folder, so its values
    are exactly those of the single run.

    Parameters
    ----------
    folder : str or path
        The sweep's folder (the one with the index ``sweep.json``).
    stage : {"main", "second"}
        As for ``open_run``.
    source : {"auto", "netcdf", "text"}
        As for ``open_run``.
    strict : bool
        A pair that the index says finished but that cannot be read is an
        error.

    Returns
    -------
    xarray.Dataset
        The dimensions ``signm`` and ``mu`` (the values of the index), then
        one per gridded setting (``ufpbox sweep --axis``), in front of those
        of a run. Pairs that did not finish, are not in the index or cannot
        be read are NaN; the attribute ``missing_pairs`` lists them with the
        reason and the variable ``pair_status`` holds every pair's status.
        The grid and component variables (no time or box dimension) are kept
        once.
    """
    _xarray()
    folder = os.fspath(folder)
    index = read_sweep_index(folder)
    axes, pairs = _sweep_axes(index)
    shape = tuple(len(items) for _, items in axes)
    names = {key: _pair_name(axes, key) for key in np.ndindex(*shape)}
    runs = {}
    status = np.empty(shape, dtype=object)
    missing = []
    for key in np.ndindex(*shape):
        texts = tuple(items[k][0] for (_, items), k in zip(axes, key))
        number, entry = pairs.get(texts, (None, None))
        name = names[key]
        status[key] = "not in the index" if entry is None else str(entry.get("status"))
        if entry is None or entry.get("status") not in _FINISHED:
            reason = status[key]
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
            runs[key] = open_run(sub, stage, signm=texts[0], mu=texts[1], source=source,
                                 strict=strict)
        except (UfpFormatError, OSError, ValueError) as e:
            if strict:
                raise
            warnings.warn(UfpWarning(f"pair {name} cannot be read, its values "
                                     f"are NaN: {e}", index["_path"]), stacklevel=2)
            status[key] = "unreadable"
            missing.append(f"{name} (unreadable: {e})")
    if not runs:
        raise UfpFormatError(f"none of the {int(np.prod(shape))} pairs can be read: "
                             + "; ".join(missing), index["_path"])
    return _sweep_dataset(runs, axes, names, status, missing, stage)


def _sweep_dataset(runs, axes, names, status, missing, stage):
    """The dataset of a sweep from the datasets of its pairs that ran,
    ``runs`` {index: Dataset}; ``axes`` are [(name, [(text, value), ...])]
    (signm, mu, then any gridded settings), ``names`` the pairs' names,
    ``status`` every pair's status over the axes and ``missing`` the pairs
    without values, with the reason."""
    axis_names = tuple(n for n, _ in axes)
    ds = _combine_pairs(_xarray(), runs, tuple(len(items) for _, items in axes), names,
                        axis_names)
    coords = {}
    for k, (name, items) in enumerate(axes):
        # A setting's unit is that of --list-settings, not told here.
        attrs = ({"units": "1", "long_name": f"run parameter {name}"} if k < 2
                 else {"long_name": f"setting {name}"})
        coords[name] = (name, [v for _, v in items], attrs)
        coords[f"{name}_text"] = (name, [t for t, _ in items])
    ds = ds.assign_coords(**coords)
    ds["pair_status"] = (axis_names, np.asarray(status).astype(str))
    ds.attrs.update(title="ufpbox sweep of " + " x ".join(f"{len(items)} {name}"
                                                          for name, items in axes)
                          + f" values, {stage} stage",
                    missing_pairs=missing)
    return ds
