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

from .fitting import (
    AUTOCORRELATION_TIMES, DECIDING_INPUTS, DEFAULT_COUNTED_VOLUME, DEFAULT_RELATIVE_ERROR,
    FAILED_RESIDUAL, FIGURE_DPI, LOCK_FILE, MAIN_BOXES, MAX_GRID_POINTS, MIN_RELATIVE_STEP,
    MODEL_FLOOR, OUTPUT_TIMES, PROFILE_EVALUATIONS, PROFILE_TOLERANCE, PROGRESS_INTERVAL,
    SIGMA_SHARES, SIGNIFICANT, STOP_SIGNALS, WRITE_INTERVAL, Fit, FitError, FitFailed,
    FitFolder, FolderInUse, FolderLock, Free, Problem, Progress, StopSignals, _autocorrelation,
    _chi, _describe, _edges, _finite, _inputs_value, _jsonable, _key, _kind,
    _mark_failed_in_place, _real, _recorded_float, _refuse, _sigma_contours, _utc_now, _whole,
    canonical, check_options, check_settings, default_grid, files_record, find_program,
    grid_points, load_record, output_end, parse_free, parse_set, plot_corner, plot_profiles,
    point_value, run_files, sigma_levels, without_start)  # noqa: F401

__all__ = ["Free", "Problem", "Fit", "FitFolder", "StopSignals", "parse_free",
           "parse_set", "check_options", "check_settings", "grid_points", "FitError", "FitFailed",
           "FolderInUse"]
