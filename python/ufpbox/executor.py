"""``ufpbox.executor``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.fit.executor``,
``ufpbox.fit.points``."""

from .fit.executor import (
    ANALYSIS_SETTINGS, DASK_TIMEOUT, MAX_POINTS, RUN_PARAMETERS, _GRID, DaskExecutor,
    ExecutorError, ThreadExecutor, _stack, executor, point_status, run_points, sweep)  # noqa: F401
from .fit.points import (
    Grid, Point, _axis_values, _check_set, _quoted, _run_files, _Subset, analysis_settings,
    point_of, refusal_summary, refused_points, run_point, value_text)  # noqa: F401

__all__ = ["Point", "run_point", "executor", "ThreadExecutor", "DaskExecutor", "run_points",
           "sweep", "point_of", "RUN_PARAMETERS", "ANALYSIS_SETTINGS", "ExecutorError", "MAX_POINTS",
           "DASK_TIMEOUT", "Grid", "refused_points", "refusal_summary", "analysis_settings"]
