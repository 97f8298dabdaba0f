"""An xarray backend: ``xarray.open_dataset(folder, engine="ufpbox")`` opens
the output folder of a run (its ``fort.N`` text files, or its
``ufpbox.nc``), or the path of its ``ufpbox.nc``, as ``ufpbox.open_run``
does: a run whose manifest says it did not finish gives a warning
(``strict=True``: an error).  A sweep's folder (with ``sweep.json``) is
opened as ``ufpbox.open_sweep`` opens it.

The name "ufpbox" is registered as an entry point of an installed package
(``pip install ./python``); without one, ``engine=UfpboxBackendEntrypoint``
does the same.
"""

from __future__ import annotations

import os
from typing import Any, Iterable, Optional

from xarray.backends import BackendEntrypoint

from . import ufpread


class UfpboxBackendEntrypoint(BackendEntrypoint):
    """Opens a ufpbox run folder or its ufpbox.nc, or a sweep's folder;
    options as ``ufpread.open_run`` takes them (``stage``, ``signm``,
    ``mu``, ``source``, ``strict``; a sweep takes no ``signm`` or ``mu``)."""

    open_dataset_parameters = ("filename_or_obj", "drop_variables", "stage", "signm", "mu",
                               "source", "strict")
    description = ("ufpbox run folders (fort.N text files or ufpbox.nc), their ufpbox.nc, "
                   "and sweep folders")

    # xarray hands every argument but the file over by keyword, and the
    # engine's own options are keyword-only: narrower than the base class's
    # signature on purpose.
    def open_dataset(self, filename_or_obj: Any, *,  # type: ignore[override]
                     drop_variables: Optional[Iterable[str]] = None,
                     stage: str = "main", signm: Any = None, mu: Any = None,
                     source: str = "auto", strict: bool = False):
        path = os.fspath(filename_or_obj)
        if ufpread.is_sweep(path):
            if signm is not None or mu is not None:
                raise ValueError(f"{path} is a sweep's folder: it holds every pair, so signm "
                                 "and mu choose none (open it whole, or use "
                                 "ufpbox.open_sweep(folder).sel(signm=..., mu=...))")
            ds = ufpread.open_sweep(path, stage, source=source, strict=strict)
        else:
            ds = ufpread.open_run(path, stage, signm=signm, mu=mu, source=source, strict=strict)
        if drop_variables:
            ds = ds.drop_vars(list(drop_variables), errors="ignore")
        return ds

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        try:
            folder = os.fspath(filename_or_obj)
        except TypeError:
            return False
        return os.path.isdir(folder) and (
            os.path.isfile(os.path.join(folder, ufpread.MANIFEST_NAME))
            or os.path.isfile(os.path.join(folder, ufpread.NETCDF_NAME))
            or ufpread.is_sweep(folder))
