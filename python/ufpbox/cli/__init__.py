"""The command lines: ``ufpread`` (``ufpbox.cli.ufpread``), ``ufpplot``
(``ufpbox.cli.ufpplot``) and ``ufpfit`` (``ufpbox.cli.ufpfit``).  The names
of the module ``ufpbox.cli`` that this package was, the command ``ufpread``
and the printing of warnings the commands share, are here as they were, each
imported on first use (a command loads only what it needs).
"""

from __future__ import annotations

from typing import Any, List

from .. import _lazy

# The module (relative to this package) of each name.
_HOMES = {
    ".ufpread": (
        "_g", "_summary", "check_status", "DistributionFile", "GasFile", "locate_main_stage",
        "main", "NBINS", "read_distribution", "read_gas", "read_manifest", "read_second_stage",
        "read_unit", "UfpFormatError", "unit_path", "warnings_to",),
}
_HOME = _lazy.homes(_HOMES)


def __getattr__(name: str) -> Any:
    return _lazy.attribute(__name__, globals(), _HOME, name)


def __dir__() -> List[str]:
    return _lazy.names(globals(), _HOME)
