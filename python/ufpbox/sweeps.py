"""``ufpbox.sweeps``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.io.sweeps``."""

from .io.sweeps import (
    SWEEP_INDEX_NAME, _FINISHED, _STATIC_DIMS, Manifest, StrPath, UfpFormatError, UfpWarning,
    _combine_pairs, _json_key, _json_parameter, _pair_name, _read_json, _same_values,
    _sweep_axes, _sweep_dataset, _xarray, is_sweep, np, open_run, open_sweep, read_sweep_index)  # noqa: F401
