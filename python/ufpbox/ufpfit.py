"""``ufpbox.ufpfit``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.cli.ufpfit``,
``ufpbox.cli.ufpfit_fit``, ``ufpbox.cli.ufpfit_analyses``,
``ufpbox.cli.ufpfit_sweep``."""

import sys

from .cli.ufpfit import (
    _derived_names, _executor_options, _parser, _seconds, _warnings_to, main)  # noqa: F401
from .cli.ufpfit_analyses import (
    _indices_table, _predict, _recorded_job, _sensitivity, _wrote)  # noqa: F401
from .cli.ufpfit_fit import (
    _boxes, _check_run_forcing, _compare, _executor, _fit, _fit_run, _leave, _metrics_table,
    _times)  # noqa: F401
from .cli.ufpfit_sweep import _sweep, _sweep_checked, _SweepProgress  # noqa: F401

__all__ = ["main"]


if __name__ == "__main__":
    sys.exit(main())
