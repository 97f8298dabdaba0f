"""How the readers open ``ufpbox.nc``: the options that keep its values as
the program wrote them (model seconds, every variable where it was written)
and the steps that give both stages the same layout.

The file itself follows CF-1.10, so a plain ``xarray.open_dataset`` decodes
its times to calendar times and takes the names of boxes and components as
coordinates; ``open_run`` instead keeps time in seconds of model time (as the
text files and ``ufpbox.run`` have it; the calendar origin is the attribute
``time_origin`` and the units of ``time``).  ``_netcdf_dataset`` reads one
stage of the file into memory, without the records a stopped run left
unfinished.
"""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Any, Dict

import numpy as np

from ..errors import UfpFormatError, UfpWarning
from .variables import _STATIC_DIMS, _xarray

if TYPE_CHECKING:
    import xarray as xr

NETCDF_NAME = "ufpbox.nc"

# Open options of the readers: model seconds, no coordinates from the
# `coordinates` attributes (they would move `diameter` out of the data).
OPEN_OPTIONS: Dict[str, Any] = dict(engine="netcdf4", decode_times=False,
                                    decode_timedelta=False, decode_coords=False)

# The names of boxes and components: coordinates, the same in every pair of
# a sweep.
NAME_VARIABLES = ("box_name", "box_role", "gas_box_name", "component_name")

# The second stage's own time in the file, and the name the readers give it.
SECOND_STAGE_TIME = "time_second_stage"


def as_read(ds: xr.Dataset) -> xr.Dataset:
    """``ds`` (one group of the file, as opened with OPEN_OPTIONS) with its
    names as coordinates and its time called ``time``: the second stage's
    ``time_second_stage`` becomes ``time`` (the group's old variable of that
    name, kept in the file for one release, is dropped)."""
    ds = ds.set_coords([v for v in NAME_VARIABLES if v in ds.variables])
    if SECOND_STAGE_TIME in ds.dims:
        ds = ds.drop_vars([v for v in ("time",) if v in ds.variables])
        ds = ds.rename({SECOND_STAGE_TIME: "time"})
    return ds


def _netcdf_dataset(path, stage):
    """Dataset of one stage from ufpbox.nc, read into memory and closed.
    The second stage gets the grid and the component properties of the root
    group beside its own variables."""
    xr = _xarray()
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no such file")
    opts = OPEN_OPTIONS
    try:
        with xr.open_dataset(path, **opts) as root:
            root = as_read(root.load())
    except OSError as e:
        # A file the run is still writing is locked by HDF5.
        raise UfpFormatError(f"cannot read it: {e} (a file a run is still writing "
                             "can be read with the environment variable "
                             "HDF5_USE_FILE_LOCKING=FALSE)", path) from None
    if stage == "main":
        ds = root
    else:
        import netCDF4
        with netCDF4.Dataset(path) as nc:
            has = "second_stage" in nc.groups
        if not has:
            raise UfpFormatError("has no group second_stage (the run had the "
                                 "second stage off: park = 0)", path)
        with xr.open_dataset(path, group="second_stage", **opts) as group:
            group = as_read(group.load())
        static = [v for v in root.data_vars if set(root[v].dims) <= _STATIC_DIMS]
        ds = xr.merge([group, root[static]], combine_attrs="override")
        ds.attrs = {**root.attrs, **group.attrs}
    ds.attrs["data_source"] = NETCDF_NAME
    ds.attrs["data_precision"] = "double (the model's values)"
    return _whole_records(ds, path)


# The record variables of a stage in ufpbox.nc (those along its time).
_NC_RECORD_VARS = ("time", "number", "mass", "total_mass", "diameter", "gas")


def _whole_records(ds, path):
    """The records of a stage that the writer finished: those its attribute
    valid_records counts, without any that holds NaN (a record cut short by
    a kill or a failed write); what is dropped is warned about."""
    n = ds.sizes.get("time", 0)
    valid = ds.attrs.get("valid_records")
    keep = np.ones(n, dtype=bool)
    if valid is not None and int(valid) < n:
        keep[int(valid):] = False
    for v in _NC_RECORD_VARS:
        if v in ds:
            a = np.asarray(ds[v].values, dtype=np.float64).reshape(n, -1)
            keep &= ~np.isnan(a).any(axis=1)
    if keep.all():
        return ds
    dropped = ", ".join(str(i + 1) for i in np.flatnonzero(~keep))
    warnings.warn(UfpWarning(f"drops incomplete records (output times {dropped}) "
                             f"of {n}: the run was stopped or failed while writing "
                             "them", path), stacklevel=4)
    return ds.isel(time=np.flatnonzero(keep))


def _check_run_id(manifest, ds, path):
    """A NetCDF file beside a manifest must be that run's: both name the same
    run id (files of runs before run ids are taken as they are)."""
    a = manifest.get("run_id") if manifest else None
    b = ds.attrs.get("run_id")
    if isinstance(a, str) and isinstance(b, str) and a != b:
        raise UfpFormatError(f"belongs to run {b}, not to the run {a} that "
                             f"{manifest['_path']} describes (a file of an earlier "
                             "run in the same folder)", path)
