"""The sensitivity analysis of the model's derived quantities: Sobol' indices
from a pick-freeze design (``design``: the method, the inputs, the design
and the estimators, described there), the runs and the record
(``runs``), the Python API (``api``: ``sensitivity``)."""

from .api import (
    _api_executor, _api_folder, _api_progress, _api_run, _inputs_of, sensitivity)  # noqa: F401
from .design import (
    CONFIDENCE, DECIDING, DEFAULT_BOOTSTRAP, DEFAULT_ESTIMATOR, DEFAULT_SAMPLES, DESIGN,
    ESTIMATORS, MAIN_BOXES, MAX_LOST, MAX_RUNS, RECORD, SAMPLE_FILE, WRITE_INTERVAL, Input,
    SensitivityError, SensitivityFailed, _derived, _estimate, _ex, _indices, _KeepSignals,
    _openturns, _settings, _unit_design, base_rows, check_design, estimate, np, parse_outputs,
    parse_vary, sobol_indices, unit_design)  # noqa: F401
from .runs import (
    Analysis, OutputSpec, RecordedRuns, _finite_or_none, _float, _Folder, _reduce, _utc_now,
    run_outputs)  # noqa: F401
from ...plot.sensitivity import plot_indices, plot_scatter  # noqa: F401

__all__ = ["ESTIMATORS", "DEFAULT_ESTIMATOR", "Input", "SensitivityError", "SensitivityFailed", "parse_vary",
           "parse_outputs", "unit_design", "estimate", "sobol_indices", "Analysis", "run_outputs",
           "MAX_LOST"]
