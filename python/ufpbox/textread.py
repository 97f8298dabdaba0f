"""``ufpbox.textread``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.io.textread``,
``ufpbox.io.records``, ``ufpbox.errors``."""

from .errors import IncompleteBlockWarning, UfpFormatError  # noqa: F401
from .io.records import (
    _canonical_value, _dtype, _guess_kind, _incomplete_end, _Layout, _length_fault,
    _parse_lines, _read_raw, _split_lines, _to_records, _whole_lines, _width_of, parse_field)  # noqa: F401
from .io.textread import (
    FIELD_WIDTHS, NBINS, NCOMP, _CANONICAL_NUMBER, _DIST_COMMON, _FIXED_UNITS, _KIND_BY_LENGTH,
    _LAYOUTS, _NONFINITE, _NUMBER, DistributionFile, GasFile, Parameter, Run, SecondStage,
    StrPath, _canonical_line, _Fields, main_units, np, parameter_value, read_distribution,
    read_file, read_gas, read_run, read_second_stage, read_unit, unit_path)  # noqa: F401
