"""``ufpbox.ufpfit``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.cli.ufpfit``."""

import sys

from .cli.ufpfit import (
    _boxes, _check_run_forcing, _compare, _derived_names, _executor, _executor_options, _fit,
    _fit_run, _indices_table, _leave, _metrics_table, _parser, _predict, _recorded_job,
    _seconds, _sensitivity, _sweep, _sweep_checked, _SweepProgress, _times, _warnings_to,
    _wrote, main)  # noqa: F401

__all__ = ["main"]


if __name__ == "__main__":
    sys.exit(main())
