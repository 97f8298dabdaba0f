"""How the readers open ``ufpbox.nc``: the options that keep its values as
the program wrote them (model seconds, every variable where it was written)
and the steps that give both stages the same layout.

The file itself follows CF-1.10, so a plain ``xarray.open_dataset`` decodes
its times to calendar times and takes the names of boxes and components as
coordinates; ``open_run`` instead keeps time in seconds of model time (as the
text files and ``ufpbox.run`` have it; the calendar origin is the attribute
``time_origin`` and the units of ``time``).
"""

from __future__ import annotations

from typing import Any, Dict

# Open options of the readers: model seconds, no coordinates from the
# `coordinates` attributes (they would move `diameter` out of the data).
OPEN_OPTIONS: Dict[str, Any] = dict(engine="netcdf4", decode_times=False,
                                    decode_timedelta=False, decode_coords=False)

# The names of boxes and components: coordinates, the same in every pair of
# a sweep.
NAME_VARIABLES = ("box_name", "box_role", "gas_box_name", "component_name")

# The second stage's own time in the file, and the name the readers give it.
SECOND_STAGE_TIME = "time_second_stage"


def as_read(ds):
    """``ds`` (one group of the file, as opened with OPEN_OPTIONS) with its
    names as coordinates and its time called ``time``: the second stage's
    ``time_second_stage`` becomes ``time`` (the group's old variable of that
    name, kept in the file for one release, is dropped)."""
    ds = ds.set_coords([v for v in NAME_VARIABLES if v in ds.variables])
    if SECOND_STAGE_TIME in ds.dims:
        ds = ds.drop_vars([v for v in ("time",) if v in ds.variables])
        ds = ds.rename({SECOND_STAGE_TIME: "time"})
    return ds
