"""Runs of the model in this process, as ``xarray`` datasets.

``run(signm, mu, settings)`` makes one run and ``sweep(signm=[...],
mu=[...], settings, jobs=N, axes={NAME: [...]})`` the runs of every
combination of the value lists of the run parameters (and of any settings)
on ``jobs`` threads.  They write no file: the values are the model's own doubles
at every output call, for every box of the stage, in the variables, units
and dimensions of ``ufpbox.nc`` (docs/formats.md), so a dataset of ``run``
is what ``ufpread.open_run`` gives for the same run written with
``--netcdf``, and one of ``sweep`` what ``ufpread.open_sweep`` gives.

The runs themselves are made by the extension ``ufpbox._core``; while they
go on, the GIL is released and Ctrl-C (KeyboardInterrupt) stops them within
one sub-step.
"""

from __future__ import annotations

import numbers
import os
import shlex
import time
from typing import TYPE_CHECKING, Mapping, Optional, Sequence, Tuple, Union, cast

import numpy as np

from .io import variables as _variables
from ._core import builtin_institution as _institution
from ._core import parse_list as _parse_list, run_pairs as _run_pairs, version as _version
from .model_checks import (_WARNED, _check_second_stage, _checked, _components,  # noqa: F401
                           _forcing, _InitFiles, _message, _settings_of, _warn_init)

if TYPE_CHECKING:
    import xarray

__all__ = ["run", "sweep"]

# A run parameter: its text as the environment variable would give it, a
# number (handed over as its shortest text), or None (unset).
Parameter = Union[str, float, int, None]
# Settings by name, as --set NAME=VALUE takes them.
Settings = Optional[Mapping[str, Union[str, float, int]]]
# Sweep values: one value, a sequence of them, or a LIST text.
Values = Union[str, float, int, Sequence[Union[str, float, int]]]
Result = Union["xarray.Dataset", Tuple["xarray.Dataset", "xarray.Dataset"]]

# Measured initial distributions by box: a file, an Observation or a dataset.
Init = Optional[Mapping[int, object]]

STAGES = ("main", "second", "both")

_NBIN, _NCOMP = 15, 18
_FINISHED = ("completed", "time-limit")


def run(signm: Parameter, mu: Parameter, settings: Settings = None, *,
        stage: str = "main", init: Init = None,
        components: Optional[Union[str, os.PathLike]] = None,
        forcing: Optional[Union[str, os.PathLike]] = None,
        progress: bool = False) -> Result:
    """One run of the model in this process; returns its ``stage`` as an
    ``xarray.Dataset``.

    Parameters
    ----------
    signm, mu : str, float, int or None
        The run parameters. A ``str`` is handed to the run exactly as the
        environment variable would be (the run reads its first 16
        characters); a number is handed over as its shortest text, which
        must fit those 16 characters and read back to the number; None is a
        parameter left unset.
    settings : mapping, optional
        Setting names to values, as ``--set NAME=VALUE`` gives them
        (``ufpbox --list-settings``): ints for integer settings, numbers for
        real ones, or the value's text as a ``str``.
    stage : {"main", "second", "both"}
        "main" (boxes 1 and 2), "second" (boxes 3 and 4 and the gas of boxes
        2 to 4; runs with ``park`` on), as ``open_run`` takes it, or "both"
        for the tuple (main, second) of one run.
    init : mapping, optional
        Boxes (1, 2, and 4 with the second stage) to their measured initial
        size distributions, as ``--init BOX=FILE`` gives them: a file in the
        observation formats (CSV; NetCDF is read here and handed over as
        CSV), an ``observations.Observation`` or an ``xarray.Dataset`` with
        ``time``, ``diameter`` and ``dndlog10dp`` (and optionally
        ``diameter_edges``).  The program's warnings about it (bins outside
        the grid, missing cells) are issued as
        ``observations.ObservationWarning``.
    components : str or path, optional
        A component table file (``--components FILE``: the 18 components'
        properties and mode fractions in place of the built-in table;
        ``ufpbox --print-components`` writes the built-in one).
    forcing : str or path, optional
        A forcing file (``--forcing FILE``: settings in time, the
        scenarios page).
    progress : bool
        Show the outer steps as they are done: a tqdm bar in a notebook or at
        a terminal, otherwise a plain line on standard error every 10 s.

    Returns
    -------
    xarray.Dataset or tuple of two
        The variables of ``ufpbox.nc`` with the model's own doubles, bit for
        bit those of the program; no file is written.

    Raises
    ------
    ValueError
        A bad run parameter or setting (what makes the program exit with
        status 2), with the program's message without its "ufpbox: " prefix.
    RuntimeError
        A run that cannot finish (status 1: a collapsed sub-step, a value
        that is not finite, ...), with its message.

    Examples
    --------
    >>> ds = ufpbox.run(2, 9.5, {"ntraj": 60, "integrator": 2})  # doctest: +SKIP
    >>> ds.number.sizes  # doctest: +SKIP
    Frozen({'time': 2, 'box': 2, 'bin': 15})
    """
    stages = _stages(stage)
    pair = (_run_text(signm, "signm"), _run_text(mu, "mu"))
    sets = _setting_texts(settings)
    if "second" in stages:
        _check_second_stage([pair], sets)
    with _InitFiles(init) as files:
        record = _run_with_progress("ufpbox.run", [pair], sets, 1, progress, init=files.pairs,
                                    components=_components(components),
                                    forcing=_forcing(forcing))[0]
    _warn_init(record)
    if record["status"] != 0:
        raise (ValueError if record["status"] == 2 else RuntimeError)(_message(record))
    attrs = _run_attrs(record, *pair, sets)
    datasets = tuple(_stage_dataset(record, s, attrs) for s in stages)
    return cast(Result, datasets if stage == "both" else datasets[0])


def sweep(signm: Values, mu: Values, settings: Settings = None, *,
          jobs: Optional[int] = None, stage: str = "main",
          axes: Optional[Mapping[str, Values]] = None, init: Init = None,
          components: Optional[Union[str, os.PathLike]] = None,
          forcing: Optional[Union[str, os.PathLike]] = None,
          progress: bool = False) -> Result:
    """The runs of every pair of the ``signm`` x ``mu`` values (x the values
    of each setting in ``axes``), ``jobs`` at a time on threads, as one
    ``xarray.Dataset``.

    Every pair is checked before any runs.

    Parameters
    ----------
    signm, mu : str, float, int or sequence of them
        A number, a sequence of numbers and strings, or a string: a LIST as
        ``ufpbox sweep`` reads it (values kept as written, ranges
        ``start:stop:step``, comma-separated).
    settings : mapping, optional
        As for ``run``; it must not name a setting of ``axes``.
    jobs : int, optional
        Runs at a time (default: the processors this process may use).
    stage : {"main", "second", "both"}
        As for ``run`` ("both" gives a tuple of two datasets).
    axes : mapping, optional
        Setting names (``ufpbox --list-settings``) to values of the same kinds
        as ``signm``, checked as ``--set`` checks them; each run gets them
        after ``settings``.
    init, components, forcing
        As for ``run``: every pair starts from the same measured
        distributions and uses the same component table and forcing.
    progress : bool
        Show the outer steps of all the runs, and the runs ended, as ``run``
        does.

    Returns
    -------
    xarray.Dataset or tuple of two
        The dimensions ``signm``, ``mu`` and one per axis in front of those of
        a run, as ``open_sweep`` gives it for ``ufpbox sweep --axis``. Pairs
        whose run fails are NaN, with their status in ``pair_status`` and the
        reason in the attribute ``missing_pairs``.

    Raises
    ------
    ValueError
        A bad value or setting, with the program's message naming the pairs
        at fault.
    RuntimeError
        Every pair failed.
    """
    stages = _stages(stage)
    sets = _setting_texts(settings)
    grid = [("signm", _sweep_values(signm, "signm")), ("mu", _sweep_values(mu, "mu"))]
    for name, values in _axes(axes, sets):
        grid.append((name, _sweep_values(values, name)))
    shape = tuple(len(items) for _, items in grid)
    keys = list(np.ndindex(*shape))
    texts = [tuple(items[k][0] for (_, items), k in zip(grid, key)) for key in keys]
    pairs = [(t[0], t[1]) for t in texts]
    own = [[(n, t) for (n, _), t in zip(grid[2:], tx[2:])] for tx in texts]
    jobs = min(_jobs(jobs), len(pairs))
    from . import ufpread
    names = {key: ufpread._pair_name(grid, key) for key in keys}
    with _InitFiles(init) as files:
        table = _components(components)
        checks = _checked(pairs, sets, jobs, own, [names[k] for k in keys], files.pairs, table,
                          _forcing(forcing))
        if "second" in stages:
            _check_second_stage(pairs, sets, checks)
        records = _run_with_progress("ufpbox.sweep", pairs, sets, jobs, progress,
                                     pair_settings=own if len(grid) > 2 else [],
                                     init=files.pairs, components=table,
                                     forcing=_forcing(forcing))
    _warn_init(checks[0])

    status = np.empty(shape, dtype=object)
    missing, done = [], {}
    for key, record in zip(keys, records):
        end = record["end"]
        status[key] = end["kind"] if end else "failed"
        if record["status"] == 0 and status[key] in _FINISHED:
            done[key] = record
        else:
            missing.append(f"{names[key]} ({status[key]}, exit status "
                           f"{record['status']}: {_message(record)})")
    if not done:
        raise RuntimeError(f"every one of the {len(pairs)} pairs failed: " + "; ".join(missing))
    at = {key: k for k, key in enumerate(keys)}
    attrs = {key: _run_attrs(r, *pairs[at[key]], sets + own[at[key]])
             for key, r in done.items()}
    result = []
    for s in stages:
        runs = {key: _stage_dataset(r, s, attrs[key]) for key, r in done.items()}
        result.append(ufpread._sweep_dataset(runs, grid, names, status, missing, s))
    return cast(Result, tuple(result) if stage == "both" else result[0])


def _run_with_progress(desc, pairs, sets, jobs, progress, **kw):
    """The runs of ``_run_pairs``; with ``progress`` a Reporter follows their
    outer steps (the total from the steps the started runs plan, scaled to
    every pair)."""
    if not progress:
        return _run_pairs(pairs, sets, jobs, **kw)
    from .progress import Reporter
    with Reporter(desc, unit="steps") as bar:
        def tell(c):
            total = (c["steps_planned"] * c["pairs"] // c["started"]) if c["started"] else None
            note = f"{c['ended']}/{c['pairs']} runs ended" if c["pairs"] > 1 else None
            bar.update(c["steps_done"], total, note)
        return _run_pairs(pairs, sets, jobs, progress=tell, **kw)


# ---------------------------------------------------------------------------
# Arguments

def _stages(stage):
    if stage not in STAGES:
        raise ValueError(f"stage {stage!r}: one of {', '.join(STAGES)}")
    return ("main", "second") if stage == "both" else (stage,)


def _axes(axes, sets):
    """The (name, values) of the gridded settings of ``sweep``."""
    if axes is None:
        return []
    try:
        items = list(axes.items())
    except AttributeError:
        raise TypeError("axes: a mapping of setting names to values, not "
                        f"{type(axes).__name__}") from None
    set_names = {n for n, _ in sets}
    for name, _ in items:
        if name in ("signm", "mu"):
            raise ValueError(f"axes: {name} is a run parameter; give its values as the "
                             f"argument {name}")
        if name in set_names:
            raise ValueError(f"{name} is both in axes and in settings; give it once")
    return [(str(n), v) for n, v in items]


def _number_text(value, name):
    """The shortest text of a number, which must read back to it as the
    program reads a run parameter (in its 16 characters), or be a value of
    the setting ``name`` that --set takes."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number or a str, not {type(value).__name__}")
    text = str(int(value)) if isinstance(value, numbers.Integral) else repr(float(value))
    try:
        (_, read), = _parse_list(name, text)
    except ValueError as e:
        raise ValueError(f"{name} {value!r}: its shortest text {text!r} cannot be handed to "
                         f"a run ({e}); give the text as a str") from None
    # A single-precision setting stores the float nearest to the value.
    if read != value and name in ("signm", "mu"):
        raise ValueError(f"{name} {value!r}: its shortest text {text!r} reads as {read!r}; "
                         "give the text as a str")
    return text


def _run_text(value, name):
    """The text a run gets for a parameter of ``run`` (None: unset)."""
    if value is None:
        return None
    if isinstance(value, str):
        if "\0" in value:
            raise ValueError(f"{name} {value!r} holds a NUL character, which no "
                             "environment variable can hold")
        return value
    return _number_text(value, name)


def _sweep_values(values, name):
    """The (text, value) list of a sweep parameter."""
    if isinstance(values, (str, numbers.Real)):
        values = [values]
    out = []
    for v in values:
        if isinstance(v, str):
            out += [tuple(p) for p in _parse_list(name, v)]
        else:
            text = _number_text(v, name)
            # The value the run has (for a single-precision setting the
            # float nearest to the number).
            value = float(v) if name in ("signm", "mu") else _parse_list(name, text)[0][1]
            out.append((text, value))
    if not out:
        raise ValueError(f"{name}: no values")
    refuse_repeats(name, out)
    return out


def refuse_repeats(name, values):
    """Two texts of one value ("5", "5.0") in the (text, value) list of a
    gridded parameter would be two points of one run, which one dimension
    cannot tell apart: refused, naming both, as ``ufpbox sweep`` does."""
    seen = {}
    for text, value in values:
        if value in seen:
            raise ValueError(f"{name} lists the value \"{seen[value]}\" twice (as "
                             f"\"{text}\"); give each value once")
        seen[value] = text


def _setting_text(name, value):
    if isinstance(value, str):
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"setting {name}: a number or a str, not {type(value).__name__}")
    return str(int(value)) if isinstance(value, numbers.Integral) else repr(float(value))


def _setting_texts(settings):
    """The (NAME, VALUE) texts of ``--set``, in the order of the mapping."""
    if settings is None:
        return []
    try:
        items = settings.items()
    except AttributeError:
        raise TypeError("settings: a mapping of setting names to values, not "
                        f"{type(settings).__name__}") from None
    return [(str(k), _setting_text(k, v)) for k, v in items]


def _jobs(jobs):
    if jobs is None:
        try:
            return len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            return os.cpu_count() or 1
    if isinstance(jobs, bool) or not isinstance(jobs, numbers.Integral) or jobs < 1:
        raise ValueError(f"jobs {jobs!r}: a whole number of at least 1")
    return int(jobs)


def _utc_now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def _run_attrs(record, signm_text, mu_text, sets):
    """The global attributes of ufpbox.nc for one run, and how it ended."""
    version, commit = _version()
    words = ["ufpbox", "--signm", signm_text or "", "--mu", mu_text or ""]
    for name, value in sets:
        words += ["--set", f"{name}={value}"]
    attrs = {
        "title": f"ufpbox run signm={signm_text} mu={mu_text}",
        "institution": _institution,
        "source": f"ufpbox {version} (commit {commit})",
        "history": f"{_utc_now()} ufpbox.run in Python, as the command line: "
                   + shlex.join(words),
        "Conventions": _variables.CF_CONVENTIONS,
        "signm": record["signm"], "mu": record["mu"],
        "signm_text": signm_text, "mu_text": mu_text,
    }
    for name, integer, value in record["settings"]:
        attrs[f"setting_{name}"] = np.int32(value) if integer else np.float64(value)
    attrs.update(data_source="ufpbox.run, in memory",
                 data_precision="double (the model's values)",
                 run_status=record["end"]["kind"], run_message=record["end"]["message"])
    return attrs


def _stage_dataset(record, stage, attrs):
    """One stage of a run in the variables, dimensions and attributes of
    ufpbox.nc; the second stage with the grid and the component properties
    of the run, as ufpread.open_run reads it."""
    from . import ufpread
    xr = ufpread._xarray()
    values, grid = record[stage], record["grid"]
    if values is None:
        settings = _settings_of(record)
        raise ValueError(f"the run made no output of the {stage} stage (it ended at outer "
                         f"step ntraj = {settings['ntraj']:g}, the second stage runs from "
                         f"step handover = {settings['handover']:g} on)")
    gas_dim = "box" if stage == "main" else "gas_box"
    dims = {"diameter_fixed": ("bin",), "bin_width": ("bin",), "boundary": ("slot",),
            "molar_mass": ("component",), "saturation_vapour_pressure": ("component",),
            "saturation_concentration": ("component",),
            "enthalpy_of_vaporisation": ("component",), "surface_tension": ("component",),
            "number": ("time", "box", "bin"), "mass": ("time", "box", "bin", "component"),
            "total_mass": ("time", "box", "bin"), "diameter": ("time", "box", "bin"),
            "gas": ("time", gas_dim, "component"), "initial_number": ("box", "bin")}
    data = {name: (d, grid[name] if name in grid else values[name], ufpread._attrs(name))
            for name, d in dims.items()}
    index = lambda v: np.asarray(v, dtype=np.int32)
    coords = {"time": values["time"], "box": index(values["box"]),
              "bin": index(np.arange(1, _NBIN + 1)),
              "component": index(np.arange(1, _NCOMP + 1)), "slot": index(grid["slot"])}
    if stage != "main":
        coords["gas_box"] = index(values["gas_box"])
    ds = xr.Dataset(data, coords=coords, attrs=dict(attrs))
    for c in ds.coords:
        ds[c].attrs.update(ufpread._attrs(c))
    return ds
