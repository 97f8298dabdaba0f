"""The errors and warnings of ufpbox's readers: a file that does not hold
well-formed records (UfpFormatError), a run that did not finish read with
``strict`` (RunStatusError), and what a reader works around and says
(UfpWarning, IncompleteBlockWarning, RunStatusWarning)."""

from __future__ import annotations

import os
from typing import Optional, Union

# A file's path as the readers take it and as their faults name it.
StrPath = Union[str, os.PathLike]


class UfpFormatError(ValueError):
    """A file that does not hold well-formed records.

    ``path``, ``line`` and ``column`` (1-based) locate the fault when known.
    """

    def __init__(self, message: str, path: Optional[StrPath] = None,
                 line: Optional[int] = None, column: Optional[int] = None) -> None:
        self.reason = message
        self.path = path
        self.line = line
        self.column = column
        where = ""
        if path is not None:
            where = str(path)
            if line is not None:
                where += f":{line}"
                if column is not None:
                    where += f":{column}"
            where += ": "
        super().__init__(where + message)


class RunStatusError(UfpFormatError):
    """A run whose manifest says that it did not finish (a status other
    than completed or time-limit), read with ``strict``; ``status`` is the
    manifest's status."""

    def __init__(self, message: str, path: Optional[StrPath] = None,
                 status: Optional[str] = None) -> None:
        self.status = status
        super().__init__(message, path)


class UfpWarning(UserWarning):
    """Something in a run's files that the reader works around, told aloud.

    ``path`` and ``line`` locate it when known.
    """

    def __init__(self, message: str, path: Optional[StrPath] = None,
                 line: Optional[int] = None) -> None:
        self.path = path
        self.line = line
        where = ""
        if path is not None:
            where = str(path) + (f":{line}" if line is not None else "") + ": "
        super().__init__(where + message)


class IncompleteBlockWarning(UfpWarning):
    """The last block of a file was cut while it was being written (a run
    that stopped, or a file copied while the run still wrote it); the reader
    drops it and keeps the whole blocks before it."""


class RunStatusWarning(UfpWarning):
    """The run's manifest says that it did not finish (failed, interrupted,
    still running or killed): its files hold what it wrote before it
    stopped."""
