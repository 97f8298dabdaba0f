"""``ufpbox.observations``, the path this module had before the package was
ordered by concern: the same objects, from ``ufpbox.io.observations``,
``ufpbox.io.observations_netcdf``."""

from .io.observations import (
    MEMORY_BUDGET, _MISSING, Observation, ObservationError, ObservationWarning, _budget_text,
    _csv_cells, _csv_edges, _csv_header, _is_missing, _iso_seconds, _not_text, _number, _origin,
    _read_csv_rows, _sha256, _where, check_against_run, default_edges, np, read, read_csv,
    write_csv)  # noqa: F401
from .io.observations_netcdf import (
    _SECONDS, _SINCE, _netcdf_seconds, _netcdf_values, read_netcdf)  # noqa: F401

__all__ = ["Observation", "ObservationError", "ObservationWarning", "read", "read_csv", "read_netcdf",
           "write_csv", "default_edges", "check_against_run", "MEMORY_BUDGET"]
