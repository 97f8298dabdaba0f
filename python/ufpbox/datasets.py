"""``ufpbox.datasets``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.io.datasets``."""

from .io.datasets import (
    NBINS, NCOMP, NETCDF_NAME, SOURCES, STAGES, DistributionFile, IncompleteBlockWarning,
    Parameter, StrPath, UfpFormatError, _attrs, _check_manifest, _check_run_id, _common_blocks,
    _fixed_row, _listed_times, _netcdf_dataset, _precision, _run_attrs, _run_folder,
    _run_parameters, _same_values, _text_dataset, _xarray, block_times, check_status,
    locate_main_stage, np, open_run, read_distribution, read_gas, read_manifest,
    read_second_stage, unit_path)  # noqa: F401
