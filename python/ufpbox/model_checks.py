"""The inputs of the model's runs from Python checked before they start:
measured starts (``init``: files, observations, datasets) handed to the
program as CSV files, the forcing and the components, every run checked
by the program without running it, and the settings that the second
stage needs (the names of ``ufpbox.model``)."""

from __future__ import annotations

import numbers
import os

import numpy as np

from ._core import run_pairs as _run_pairs


class _InitFiles:
    """The (box, CSV file) pairs of ``init`` for the program: files as they
    are (NetCDF ones written as CSV), observations and datasets written as
    CSV into a temporary folder that lasts as long as the ``with`` block."""

    def __init__(self, init):
        self.init = dict(init or {})
        self.tmp = None
        self.pairs = []

    def _csv(self, box, obs):
        import tempfile
        from .io import observations as _obs
        if self.tmp is None:
            self.tmp = tempfile.TemporaryDirectory(prefix="ufpbox-init-")
        path = os.path.join(self.tmp.name, f"init{box}.csv")
        _obs.write_csv(obs, path, digits=17)
        return path

    def __enter__(self):
        from .io import observations as _obs
        for box, item in self.init.items():
            if not isinstance(box, numbers.Integral) or isinstance(box, bool):
                raise ValueError(f"init: the keys are box numbers (1, 2 or 4), not {box!r}")
            if isinstance(item, (str, os.PathLike)):
                path = os.fspath(item)
                if path.lower().endswith((".nc", ".nc4", ".cdf")):
                    path = self._csv(box, _obs.read(path))
            elif isinstance(item, _obs.Observation):
                path = self._csv(box, item)
            elif hasattr(item, "data_vars") and "dndlog10dp" in item:
                d = np.asarray(item["diameter"], dtype=float)
                edges = (np.asarray(item["diameter_edges"], dtype=float)
                         if "diameter_edges" in item else _obs.default_edges(d))
                path = self._csv(box, _obs.Observation(
                    time=np.asarray(item["time"], dtype=float), diameter=d, edges=edges,
                    dndlog10dp=np.asarray(item["dndlog10dp"], dtype=float)))
            else:
                raise ValueError(f"init[{box}]: a file, an observations.Observation or a dataset "
                                 f"with dndlog10dp is needed, not {type(item).__name__}")
            self.pairs.append((int(box), path))
        return self

    def __exit__(self, *exc):
        if self.tmp is not None:
            self.tmp.cleanup()
        return False


def _forcing(forcing):
    """The forcing file's path for the program, or None."""
    return None if forcing is None else os.fspath(forcing)


def _components(components):
    """The component table's path for the program, or None."""
    return None if components is None else os.fspath(components)


_WARNED = set()  # the warnings about measured starts issued by this process


def _warn_init(record):
    """The program's warnings about measured starts, as Python warnings,
    each once in a process (a fit's runs all read the same file)."""
    import warnings
    from .io import observations as _obs
    for line in record["errors"].split("\n"):
        if line.startswith("ufpbox: warning: ") and line not in _WARNED:
            _WARNED.add(line)
            warnings.warn(line[len("ufpbox: warning: "):], _obs.ObservationWarning, stacklevel=3)


def _message(record):
    """What a run wrote to its error stream, each line without the
    program's "ufpbox: " prefix."""
    lines = record["errors"].rstrip("\n").split("\n")
    return "\n".join(ln[len("ufpbox: "):] if ln.startswith("ufpbox: ") else ln for ln in lines)


def _checked(pairs, sets, jobs, own=None, names=None, init=(), components=None, forcing=None):
    """The check-only runs of the pairs (parameters, settings and initial
    state, no sub-step), with each pair's ``own`` settings when given;
    ValueError when any is bad input."""
    checks = _run_pairs(pairs, sets, jobs, check_only=True,
                        pair_settings=own if own and any(own) else [], init=list(init),
                        components=components, forcing=forcing)
    names = names or [f"signm={p[0]} mu={p[1]}" for p in pairs]
    bad = [(name, _message(c)) for name, c in zip(names, checks) if c["status"] == 2]
    if bad:
        if len(bad) == len(pairs) and len({m for _, m in bad}) == 1:
            raise ValueError(bad[0][1])
        raise ValueError(f"{len(bad)} of {len(pairs)} pairs cannot run:\n"
                         + "\n".join(f"{name}: {m}" for name, m in bad))
    return checks


def _settings_of(record):
    """{name: value} of the settings a run had at its outer loop."""
    return {name: value for name, _, value in record["settings"]}


def _check_second_stage(pairs, sets, checks=None):
    """ValueError unless the runs have the second stage on (they share
    their settings); ``checks`` are their check-only runs, when made."""
    checks = checks or _checked(pairs, sets, 1)
    if _settings_of(checks[0])["park"] == 0:
        raise ValueError("stage 'second': these runs have no second stage (setting park "
                         "is 0; the second stage needs park=1)")


# ---------------------------------------------------------------------------
# Datasets
