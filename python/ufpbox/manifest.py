"""``ufpbox.manifest``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.io.manifest``."""

from .io.manifest import (
    MANIFEST_NAME, NETCDF_NAME, _FINISHED, _FIXED_UNITS, _KIND_BY_LENGTH, Manifest, Parameter,
    Parameters, RunStatusError, RunStatusWarning, StrPath, UfpFormatError, UfpWarning,
    _check_manifest, _json_key, _json_name, _json_parameter, _main_pair, _read_json,
    _run_parameters, block_times, check_status, locate_main_stage, main_units, np,
    parameter_value, read_manifest)  # noqa: F401
