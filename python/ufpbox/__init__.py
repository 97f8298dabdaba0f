"""ufpbox: the street-canyon ultrafine-particle box model, from Python.

Modules:

* ``ufpbox.ufpread`` reads a run's output (the ``fort.N`` text files or
  ``ufpbox.nc``) into numpy arrays or ``xarray`` datasets (``open_run``,
  ``open_sweep``, also as ``ufpbox.open_run`` and ``ufpbox.open_sweep``);
* ``ufpbox.ufpplot`` draws the figures of a run or of a sweep.

``run`` and ``sweep`` run the model itself, in this process, and return
xarray datasets (``ufpbox.model``).  They need the compiled extension
``ufpbox._core``; where it is not built, calling them raises ImportError
saying so.
"""

try:
    from .model import run, sweep  # noqa: F401  (imports ufpbox._core)
except ImportError as _error:
    _CORE_MISSING = (
        "ufpbox.{name} needs the compiled extension ufpbox._core, which could "
        f"not be imported from {__path__[0]!r} ({_error}); build it with CMake "
        "(it is built into the ufpbox package of the build tree) or put the "
        "package that holds it first on sys.path")

    def run(*args, **kwargs):
        """Runs the model (not available: the extension is not built)."""
        raise ImportError(_CORE_MISSING.format(name="run"), name="ufpbox._core")

    def sweep(*args, **kwargs):
        """Runs a parameter sweep (not available: the extension is not built)."""
        raise ImportError(_CORE_MISSING.format(name="sweep"), name="ufpbox._core")

    del _error

__all__ = ["run", "sweep", "open_run", "open_sweep", "compare", "read_observation"]


def __getattr__(name):
    # The readers on first use, so that "import ufpbox" stays light.
    if name in ("open_run", "open_sweep"):
        from . import ufpread
        return getattr(ufpread, name)
    if name in ("compare", "read_observation"):  # ufpbox.comparison, ufpbox.observations
        from . import comparison, observations
        return comparison.compare if name == "compare" else observations.read
    raise AttributeError(f"module 'ufpbox' has no attribute {name!r}")
