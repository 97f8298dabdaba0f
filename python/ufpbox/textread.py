"""``ufpbox.textread``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.io.textread``."""

from .io.textread import (
    FIELD_WIDTHS, NBINS, NCOMP, _CANONICAL_NUMBER, _DIST_COMMON, _FIXED_UNITS, _KIND_BY_LENGTH,
    _LAYOUTS, _NONFINITE, _NUMBER, DistributionFile, GasFile, IncompleteBlockWarning, Parameter,
    Run, SecondStage, StrPath, UfpFormatError, _canonical_line, _canonical_value, _dtype,
    _Fields, _guess_kind, _incomplete_end, _Layout, _length_fault, _parse_lines, _read_raw,
    _split_lines, _to_records, _whole_lines, _width_of, main_units, parameter_value,
    parse_field, read_distribution, read_file, read_gas, read_run, read_second_stage, read_unit,
    unit_path)  # noqa: F401
