"""``ufpbox.sensitivity_analysis``, the path this module had before the package
was ordered by concern: the same objects, from
``ufpbox.fit.sensitivity.design``, ``ufpbox.fit.sensitivity.runs``,
``ufpbox.fit.sensitivity.api``, ``ufpbox.plot.sensitivity``."""

from .fit.sensitivity.api import (
    _api_executor, _api_folder, _api_progress, _api_run, _inputs_of, sensitivity)  # noqa: F401
from .fit.sensitivity.design import (
    CONFIDENCE, DECIDING, DEFAULT_BOOTSTRAP, DEFAULT_ESTIMATOR, DEFAULT_SAMPLES, DESIGN,
    ESTIMATORS, MAIN_BOXES, MAX_LOST, MAX_RUNS, RECORD, SAMPLE_FILE, WRITE_INTERVAL, Input,
    SensitivityError, SensitivityFailed, _derived, _estimate, _ex, _indices, _KeepSignals,
    _openturns, _settings, _unit_design, base_rows, check_design, estimate, np, parse_outputs,
    parse_vary, sobol_indices, unit_design)  # noqa: F401
from .fit.sensitivity.runs import (
    Analysis, OutputSpec, RecordedRuns, _finite_or_none, _float, _Folder, _reduce, _utc_now,
    run_outputs)  # noqa: F401
from .plot.sensitivity import plot_indices, plot_scatter  # noqa: F401

__all__ = ["ESTIMATORS", "DEFAULT_ESTIMATOR", "Input", "SensitivityError", "SensitivityFailed", "parse_vary",
           "parse_outputs", "unit_design", "estimate", "sobol_indices", "Analysis", "run_outputs",
           "MAX_LOST"]
