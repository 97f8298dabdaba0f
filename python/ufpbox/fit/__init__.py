"""Fits of the model to a measured size distribution, the executors that run
their points, the sensitivity analysis and the prediction of a fit's
uncertainty, by concern:

* ``ufpbox.fit.fitting``: the fit itself (how the misfit is defined, the
  search, ``fit.json`` and ``resume``; the whole method is described there);
* ``ufpbox.fit.executor``: the points and grids of runs and the executors
  that run them (threads, a Dask cluster);
* ``ufpbox.fit.sensitivity``: Sobol' indices of the derived quantities;
* ``ufpbox.fit.prediction``: a fit's uncertainty through the model.

Every name the module ``ufpbox.fit`` had is here as it was.
"""

from .fitting import Fit  # noqa: F401
from .folder import (
    FitFolder, FolderLock, Progress, StopSignals, _describe, _inputs_value, _jsonable, _key,
    _kind, _mark_failed_in_place, _progress, _recorded_float, _utc_now, files_record,
    find_program, load_record, point_value, run_files, without_start)  # noqa: F401
from .mcmc import _autocorrelation  # noqa: F401
from .problem import (
    AUTOCORRELATION_TIMES, DECIDING_INPUTS, DEFAULT_COUNTED_VOLUME, DEFAULT_RELATIVE_ERROR,
    FAILED_RESIDUAL, LOCK_FILE, MAIN_BOXES, MAX_GRID_POINTS, MIN_RELATIVE_STEP, MODEL_FLOOR,
    OUTPUT_TIMES, PROFILE_EVALUATIONS, PROFILE_TOLERANCE, PROGRESS_INTERVAL, SIGNIFICANT,
    STOP_SIGNALS, WRITE_INTERVAL, FitError, FitFailed, FolderInUse, Free, Problem, _chi, _cmp,
    _ex, _obs, _real, _refuse, _settings, _variables, _whole, canonical, check_options,
    check_settings, default_grid, grid_points, np, output_end, parse_free, parse_set)  # noqa: F401
from ..plot.fit import (
    FIGURE_DPI, SIGMA_SHARES, _edges, _finite, _sigma_contours, plot_corner, plot_profiles,
    sigma_levels)  # noqa: F401

__all__ = ["Free", "Problem", "Fit", "FitFolder", "StopSignals", "parse_free",
           "parse_set", "check_options", "check_settings", "grid_points", "FitError", "FitFailed",
           "FolderInUse"]
