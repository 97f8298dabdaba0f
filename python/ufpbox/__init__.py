"""ufpbox: the street-canyon ultrafine-particle box model, from Python.

One import gives everything:

* ``ufpbox.run`` and ``ufpbox.sweep`` run the model itself, in this process,
  and return xarray datasets (``ufpbox.model``; they need the compiled
  extension ``ufpbox._core``, and where it is not built calling them raises
  ImportError saying so);
* ``ufpbox.open_run`` and ``ufpbox.open_sweep`` read a run's or a sweep's
  output (the ``fort.N`` text files or ``ufpbox.nc``; ``ufpbox.ufpread``),
  also as ``xarray.open_dataset(folder, engine="ufpbox")`` (``ufpbox.backend``),
  and warn when the run's manifest says it did not finish;
* ``ufpbox.sensitivity`` (Sobol' indices of the derived quantities of
  ``ufpbox.derived``) and ``ufpbox.predict`` (a fit's uncertainty through
  the model) return xarray datasets (docs/sensitivity.md);
* ``ufpbox.ufpplot`` draws the figures of a run or of a sweep, from the true
  size distribution on the bins' current edges (``ufpbox.sizedist``).

``ufpbox.__version__`` is the program's version.
"""

from __future__ import annotations

import importlib
from typing import Any

from ._version import __version__

try:
    from .model import run, sweep  # noqa: F401  (imports ufpbox._core)
except ImportError as _error:
    _CORE_MISSING = (
        "ufpbox.{name} needs the compiled extension ufpbox._core, which could "
        f"not be imported from {__path__[0]!r} ({_error}); build it with CMake "
        "(cmake --build --preset release builds it into build/release/python/ufpbox), "
        "install the package with pip install ./python, or put the package that "
        "holds it first on sys.path")

    def run(*args: Any, **kwargs: Any) -> Any:  # type: ignore[misc]
        """Runs the model (not available: the extension is not built)."""
        raise ImportError(_CORE_MISSING.format(name="run"), name="ufpbox._core")

    def sweep(*args: Any, **kwargs: Any) -> Any:  # type: ignore[misc]
        """Runs a parameter sweep (not available: the extension is not built)."""
        raise ImportError(_CORE_MISSING.format(name="sweep"), name="ufpbox._core")

    del _error

__all__ = ["__version__", "run", "sweep", "open_run", "open_sweep",
           "compare", "read_observation", "sensitivity", "predict", "ufpread", "ufpplot",
           "sizedist", "backend", "derived"]

# Modules and functions loaded on first use, so that "import ufpbox" stays
# light (matplotlib, for one, only when a figure is drawn).
_SUBMODULES = ("ufpread", "ufpplot", "sizedist", "backend", "ncfile", "errors", "textread",
               "manifest", "variables", "datasets", "sweeps", "cli", "settings", "derived",
               "sensitivity_analysis", "prediction", "io", "analysis", "fit", "plot")
_READERS = ("open_run", "open_sweep")


def __getattr__(name: str) -> Any:
    if name in _SUBMODULES:
        return importlib.import_module(f".{name}", __name__)
    if name in _READERS:
        from . import ufpread
        return getattr(ufpread, name)
    if name == "sensitivity":  # ufpbox.sensitivity_analysis.sensitivity
        from .fit.sensitivity import sensitivity
        return sensitivity
    if name == "predict":      # ufpbox.prediction.predict
        from .fit.prediction import predict
        return predict
    if name in ("compare", "read_observation"):  # ufpbox.comparison, ufpbox.observations
        from .analysis import comparison
        from .io import observations
        return comparison.compare if name == "compare" else observations.read
    raise AttributeError(f"module 'ufpbox' has no attribute {name!r}")


def __dir__() -> list:
    return sorted(set(globals()) | set(_SUBMODULES) | set(_READERS)
                  | {"compare", "read_observation", "sensitivity", "predict"})
