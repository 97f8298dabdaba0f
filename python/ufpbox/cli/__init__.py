"""The command lines: ``ufpread`` (``ufpbox.cli.ufpread``), ``ufpplot``
(``ufpbox.cli.ufpplot``) and ``ufpfit`` (``ufpbox.cli.ufpfit``).  The names
of the module ``ufpbox.cli`` that this package was, the command ``ufpread``
and the printing of warnings the commands share, are here as they were.
"""

from .ufpread import (
    NBINS, DistributionFile, GasFile, UfpFormatError, _g, _summary, check_status,
    locate_main_stage, main, read_distribution, read_gas, read_manifest, read_second_stage,
    read_unit, unit_path, warnings_to)  # noqa: F401
