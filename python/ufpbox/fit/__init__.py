"""Fits of the model to a measured size distribution, the executors that run
their points, the sensitivity analysis and the prediction of a fit's
uncertainty, by concern:

* ``ufpbox.fit.fitting``: the fit itself (how the misfit is defined, the
  search, ``fit.json`` and ``resume``; the whole method is described there);
* ``ufpbox.fit.executor``: the points and grids of runs and the executors
  that run them (threads, a Dask cluster);
* ``ufpbox.fit.sensitivity``: Sobol' indices of the derived quantities;
* ``ufpbox.fit.prediction``: a fit's uncertainty through the model.

Every name the module ``ufpbox.fit`` had is here as it was, each imported
from its module on first use, so that the executors and the sensitivity
analysis (``ufpbox.fit.executor``, ...) do not load the fit.
"""

from __future__ import annotations

from typing import Any, List

from .. import _lazy

# The module (relative to this package) of each name.
_HOMES = {
    ".problem": (
        "_chi", "_cmp", "_ex", "_obs", "_real", "_refuse", "_settings", "_variables", "_whole",
        "AUTOCORRELATION_TIMES", "canonical", "check_options", "check_settings", "DECIDING_INPUTS",
        "DEFAULT_COUNTED_VOLUME", "default_grid", "DEFAULT_RELATIVE_ERROR", "FAILED_RESIDUAL",
        "FitError", "FitFailed", "FolderInUse", "Free", "grid_points", "LOCK_FILE", "MAIN_BOXES",
        "MAX_GRID_POINTS", "MIN_RELATIVE_STEP", "MODEL_FLOOR", "np", "output_end", "OUTPUT_TIMES",
        "parse_free", "parse_set", "Problem", "PROFILE_EVALUATIONS", "PROFILE_TOLERANCE",
        "PROGRESS_INTERVAL", "SIGNIFICANT", "STOP_SIGNALS", "WRITE_INTERVAL",),
    ".folder": (
        "_describe", "_inputs_value", "_jsonable", "_key", "_kind", "_mark_failed_in_place",
        "_progress", "_recorded_float", "_utc_now", "files_record", "find_program", "FitFolder",
        "FolderLock", "load_record", "point_value", "Progress", "run_files", "StopSignals",
        "without_start",),
    ".fitting": ("Fit",),
    ".mcmc": ("_autocorrelation",),
    "..plot.fit": (
        "_edges", "_finite", "_sigma_contours", "FIGURE_DPI", "plot_corner", "plot_profiles",
        "sigma_levels", "SIGMA_SHARES",),
}
_HOME = _lazy.homes(_HOMES)

__all__ = ["Free", "Problem", "Fit", "FitFolder", "StopSignals", "parse_free",
           "parse_set", "check_options", "check_settings", "grid_points", "FitError", "FitFailed",
           "FolderInUse"]


def __getattr__(name: str) -> Any:
    return _lazy.attribute(__name__, globals(), _HOME, name)


def __dir__() -> List[str]:
    return _lazy.names(globals(), _HOME)
