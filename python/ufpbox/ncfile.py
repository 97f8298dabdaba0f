"""``ufpbox.ncfile``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.io.ncfile``."""

from .io.ncfile import (
    NAME_VARIABLES, NETCDF_NAME, OPEN_OPTIONS, SECOND_STAGE_TIME, _NC_RECORD_VARS, _STATIC_DIMS,
    UfpFormatError, UfpWarning, _check_run_id, _netcdf_dataset, _whole_records, _xarray,
    as_read, np)  # noqa: F401
