"""``ufpbox.sensitivity_analysis``, the path this module had before the package
was ordered by concern: the same objects, from ``ufpbox.fit.sensitivity``."""

from .fit.sensitivity import (
    CONFIDENCE, DECIDING, DEFAULT_BOOTSTRAP, DEFAULT_ESTIMATOR, DEFAULT_SAMPLES, DESIGN,
    ESTIMATORS, MAIN_BOXES, MAX_LOST, MAX_RUNS, RECORD, SAMPLE_FILE, WRITE_INTERVAL, Analysis,
    Input, OutputSpec, RecordedRuns, SensitivityError, SensitivityFailed, _api_executor,
    _api_folder, _api_progress, _api_run, _estimate, _finite_or_none, _float, _Folder, _indices,
    _inputs_of, _KeepSignals, _openturns, _reduce, _unit_design, _utc_now, base_rows,
    check_design, estimate, parse_outputs, parse_vary, plot_indices, plot_scatter, run_outputs,
    sensitivity, sobol_indices, unit_design)  # noqa: F401

__all__ = ["ESTIMATORS", "DEFAULT_ESTIMATOR", "Input", "SensitivityError", "SensitivityFailed", "parse_vary",
           "parse_outputs", "unit_design", "estimate", "sobol_indices", "Analysis", "run_outputs",
           "MAX_LOST"]
