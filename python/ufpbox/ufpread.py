"""Read the distribution and gas-phase files that a ufpbox run writes: the
reader in one import.

The reader lives in modules by concern; this module gives all their names
as it always has:

* ``ufpbox.io.textread``: the fixed-width text records of the ``fort.N`` files
  (their format is described there), ``read_file``, ``read_run``, ...;
* ``ufpbox.errors``: ``UfpFormatError``, ``UfpWarning``,
  ``IncompleteBlockWarning``;
* ``ufpbox.io.manifest``: the run manifest ``ufpbox-run.json`` and how a run
  folder's main-stage files are found (``locate_main_stage``);
* ``ufpbox.io.ncfile``: reading ``ufpbox.nc``;
* ``ufpbox.io.variables``: the variables' units and meanings, the built-in
  component table (``saturation_concentration``);
* ``ufpbox.io.datasets``: ``open_run``, a run's stage as an xarray dataset;
* ``ufpbox.io.sweeps``: ``open_sweep`` and the sweep index ``sweep.json``;
* ``ufpbox.cli.ufpread``: the command line ``ufpread`` (``main``).

Usage as a library::

    import ufpread
    run = ufpread.read_run("rundir", signm=2, mu=9.5)
    run.dist.time          # (nblocks,)      output times, s
    run.dist.dsd           # (nblocks, 15)   current diameters, nm
    run.dist.p             # (nblocks, 15, 18)
    run.gas.pgas           # (ntimes, 18)

As xarray datasets in the variables of ``ufpbox.nc`` (docs/formats.md), from
``ufpbox.nc`` when the folder has one, else from the text files::

    ds = ufpread.open_run("rundir")                 # main stage
    ds = ufpread.open_run("rundir", "second")       # second stage
    sw = ufpread.open_sweep("sweepdir")             # dims signm, mu, time, ...

As a program: ``ufpread DIR [--signm S --mu M] [--unit N] [--second-stage]
[--strict]`` prints a summary of the run's files.
"""

from __future__ import annotations

import sys

from .cli.ufpread import _g, _summary, main, warnings_to  # noqa: F401
from .errors import IncompleteBlockWarning, UfpFormatError, UfpWarning  # noqa: F401
from .io.datasets import (
    NETCDF_NAME, SOURCES, STAGES, _common_blocks, _fixed_row, _precision, _run_attrs,
    _text_dataset, open_run)  # noqa: F401
from .io.manifest import (
    MANIFEST_NAME, _FINISHED, _check_manifest, _json_key, _json_name, _json_parameter,
    _main_pair, _read_json, _run_parameters, locate_main_stage, read_manifest)  # noqa: F401
from .io.ncfile import (
    _NC_RECORD_VARS, _STATIC_DIMS, _check_run_id, _netcdf_dataset, _whole_records)  # noqa: F401
from .io.records import (
    _canonical_value, _dtype, _guess_kind, _incomplete_end, _Layout, _length_fault,
    _parse_lines, _read_raw, _split_lines, _to_records, _whole_lines, _width_of, parse_field)  # noqa: F401
from .io.sweeps import (
    SWEEP_INDEX_NAME, _combine_pairs, _pair_name, _sweep_axes, _sweep_dataset, is_sweep,
    open_sweep, read_sweep_index)  # noqa: F401
from .io.textread import (
    FIELD_WIDTHS, NBINS, NCOMP, _CANONICAL_NUMBER, _DIST_COMMON, _FIXED_UNITS, _KIND_BY_LENGTH,
    _LAYOUTS, _NONFINITE, _NUMBER, DistributionFile, GasFile, Run, SecondStage, _canonical_line,
    _Fields, main_units, parameter_value, read_distribution, read_file, read_gas, read_run,
    read_second_stage, read_unit, unit_path)  # noqa: F401
from .io.variables import (
    BUILTIN_MOLAR_MASS, BUILTIN_TEMPERATURE, BUILTIN_VAPOUR_PRESSURE, GAS_CONSTANT, _ATTRS,
    _NUMBER_STANDARD_NAME, _attrs, _same_values, _xarray, saturation_concentration)  # noqa: F401

__all__ = [
    "NBINS", "NCOMP", "UfpFormatError", "parse_field", "main_units", "unit_path",
    "DistributionFile", "GasFile", "Run", "SecondStage", "read_file",
    "read_distribution", "read_gas", "read_unit", "read_run",
    "read_second_stage", "main", "UfpWarning", "IncompleteBlockWarning",
    "open_run", "open_sweep", "read_manifest", "read_sweep_index", "is_sweep",
    "locate_main_stage", "saturation_concentration", "warnings_to",
    "parameter_value",
]


if __name__ == "__main__":
    sys.exit(main())
