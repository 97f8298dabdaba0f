"""``ufpbox.sweepfile``, the path this module had before the package was
ordered by concern: the same objects, from ``ufpbox.io.sweepfile``."""

from .io.sweepfile import (
    BY_NAME, FINISHED, NOT_RUN, _LISTED, _RUN_ONLY, _STATIC_DIMS, _SYNC_EVERY, SweepFile,
    _sort_times, np)  # noqa: F401

__all__ = ["SweepFile", "NOT_RUN", "FINISHED"]
