"""The points of the analysis tools' runs: a point (its run parameters' and
settings' texts), a grid of them checked as ``--set`` checks each value,
the points the model refuses, and ``run_point``, which makes one run (the
executors that run them are ``ufpbox.fit.executor``)."""

from __future__ import annotations

import numbers

RUN_PARAMETERS = ("signm", "mu")
# Settings of every run of the analysis tools (fits, sweeps) unless the user
# sets them: the BDF integrator at a tolerance that keeps each bin's mass
# within a few 1e-6 of the converged answer (docs/numerics.md).
ANALYSIS_SETTINGS = (("integrator", "2"), ("itol", "1e-6"))



class Point(tuple):
    """(signm text, mu text, ((name, value text), ...), ((role, path), ...));
    hashable, so that it keys a cache of evaluations.  The files are those a
    run reads besides its settings: ("init box BOX", CSV file) for a box that
    starts from a measured distribution, ("components", CSV file),
    ("forcing", CSV file of settings in time)."""

    def __new__(cls, signm, mu, settings=(), files=()):
        return super().__new__(cls, (signm, mu, tuple((str(n), str(v)) for n, v in settings),
                                     tuple((str(r), str(p)) for r, p in files)))

    def __getnewargs__(self):           # pickled for a Dask task
        return tuple(self)

    @property
    def signm(self):
        return self[0]

    @property
    def mu(self):
        return self[1]

    @property
    def settings(self):
        return self[2]

    @property
    def files(self):
        return self[3]

    def run_files(self):
        """The keyword arguments of ``model.run`` for the point's files."""
        init = {int(r.split()[-1]): p for r, p in self.files if r.startswith("init ")}
        table = [p for r, p in self.files if r == "components"]
        forcing = [p for r, p in self.files if r == "forcing"]
        return {"init": init, "components": table[0] if table else None,
                "forcing": forcing[0] if forcing else None}

    def file_words(self):
        """The program's options for the point's files."""
        words = []
        for r, p in self.files:
            words += [f"--{r}", p] if r in ("components", "forcing") else \
                ["--init", f"{r.split()[-1]}={p}"]
        return words

    def describe(self):
        words = [f"signm={self.signm}", f"mu={self.mu}"]
        return " ".join(words + [f"{n}={v}" for n, v in self.settings])


def value_text(value):
    """The text a value is handed to a run as: the shortest text of the
    number, str as given."""
    if isinstance(value, str):
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{value!r}: a number or a str")
    if isinstance(value, numbers.Integral):
        return str(int(value))
    return repr(float(value))


def point_of(values, settings=(), files=()):
    """The Point of a mapping of run parameters and settings (any of them
    may be in ``values``; ``settings`` come first, ``values`` override),
    with the run's ``files`` (Point.files)."""
    merged = dict(settings)
    merged.update(values)
    signm = merged.pop("signm", None)
    mu = merged.pop("mu", None)
    return Point(None if signm is None else value_text(signm),
                 None if mu is None else value_text(mu),
                 [(n, value_text(v)) for n, v in merged.items()], files)




# The most points of one grid (a sweep, a design of runs): the cap of the
# program's own sweeps.
MAX_POINTS = 100_000


def analysis_settings(settings, axes=()):
    """``settings`` ((NAME, VALUE) texts) after those of ANALYSIS_SETTINGS
    that neither they nor the ``axes`` (names) give."""
    given = {n for n, _ in settings} | set(axes)
    return [(n, v) for n, v in ANALYSIS_SETTINGS if n not in given] + list(settings)


def _quoted(text):
    return f'"{text}"'


def _check_set(name, text):
    """A fixed setting (or run parameter) of a grid, checked against the
    settings registry as --set checks it."""
    from .. import model
    from ..settings import BY_NAME
    if name not in RUN_PARAMETERS and name not in BY_NAME:
        raise ValueError(f"--set {name}={text}: unknown setting {_quoted(name)} "
                         "(see ufpbox --list-settings)")
    try:
        values = model._parse_list(name, text)
    except ValueError as e:
        raise ValueError(f"--set {name}={text}: {e}") from None
    if len(values) != 1:
        raise ValueError(f"--set {name}={text}: one value, not a list ({len(values)} values)")


def _axis_values(name, values):
    """The (text, value) list of an axis: each value a LIST text as
    ``ufpbox sweep`` reads it, or a number."""
    from .. import model
    if isinstance(values, (str, numbers.Real)):
        values = [values]
    out = []
    for v in values:
        try:
            out += [tuple(p) for p in model._parse_list(name, value_text(v))]
        except ValueError as e:
            raise ValueError(f"--axis {name}: {e}") from None
        if len(out) > MAX_POINTS:
            raise ValueError(f"--axis {name}: the list holds more than {MAX_POINTS} values")
    if not out:
        raise ValueError(f"--axis {name}: no values")
    model.refuse_repeats(name, out)
    return out


class Grid:
    """The points of every combination of the values of ``axes`` (an
    ordered mapping of run parameter or setting names to their values, each
    a LIST text as ``ufpbox sweep`` reads it, a number, or a sequence of
    them), the last axis varying fastest, each with ``settings`` ((NAME,
    VALUE) pairs or a mapping) for the rest.

    A sequence of Points (``grid[k]``), made as they are asked for, so that
    a grid of MAX_POINTS points costs no memory.  ValueError, naming the
    setting and value, for an unknown setting, a value that --set would
    refuse, a value listed twice, an axis that is also among ``settings``,
    or more than MAX_POINTS points."""

    def __init__(self, axes, settings=()):
        items = settings.items() if hasattr(settings, "items") else settings
        self.settings = [(str(n), value_text(v)) for n, v in items]
        for name, text in self.settings:
            _check_set(name, text)
        names = [str(n) for n in axes]
        fixed = {n for n, _ in self.settings}
        for name in names:
            if name in fixed:
                raise ValueError(f"{name} is both gridded (--axis) and set (--set); give one")
        self.axes = [(name, _axis_values(name, axes[name])) for name in names]
        self.shape = tuple(len(items) for _, items in self.axes)
        self.size = 1
        for n in self.shape:
            self.size *= n
        if self.size > MAX_POINTS:
            raise ValueError(" x ".join(f"{len(items)} {name}" for name, items in self.axes)
                             + f" values make more than {MAX_POINTS} points")

    @property
    def names(self):
        return [name for name, _ in self.axes]

    def __len__(self):
        return self.size

    def key(self, k):
        """The index of point ``k`` along each axis."""
        digits = []
        for n in reversed(self.shape):
            k, d = divmod(k, n)
            digits.append(d)
        return tuple(reversed(digits))

    def texts(self, k):
        """[(axis name, value text)] of point ``k``."""
        return [(name, items[i][0]) for (name, items), i in zip(self.axes, self.key(k))]

    def describe(self, k):
        return " ".join(f"{name}={text}" for name, text in self.texts(k))

    def __getitem__(self, k):
        if not 0 <= k < self.size:
            raise IndexError(k)
        return point_of(dict(self.texts(k)), self.settings)


class _Subset:
    """The points ``ks`` of a grid, as a sequence."""

    def __init__(self, grid, ks):
        self.grid, self.ks = grid, ks

    def __len__(self):
        return len(self.ks)

    def __getitem__(self, i):
        return self.grid[self.ks[i]]


def _run_files(point):
    """The point's files as ``model.run`` takes them (a plain tuple of three
    is a point without files)."""
    return point.run_files() if isinstance(point, Point) else \
        {"init": {}, "components": None, "forcing": None}


def refused_points(grid, jobs=None, chunk=256):
    """{k: message} of the points of ``grid`` that the model refuses as bad
    input (a value out of its range with the point's other settings, a
    component split that is not a number, ...), found by checking each
    point's parameters, settings and initial state without running it (a
    fraction of a millisecond a point), ``chunk`` points at a time."""
    from .. import model
    jobs = model._jobs(jobs)
    refused = {}
    for start in range(0, len(grid), chunk):
        ks = range(start, min(len(grid), start + chunk))
        points = [grid[k] for k in ks]
        files = _run_files(points[0])
        records = model._run_pairs([(p.signm, p.mu) for p in points], [],
                                   min(jobs, len(points)), check_only=True,
                                   pair_settings=[list(p.settings) for p in points],
                                   init=sorted(files["init"].items()),
                                   components=files["components"],
                                   forcing=files["forcing"])
        for k, r in zip(ks, records):
            if r["status"] == 2:
                refused[k] = model._message(r)
    return refused


def refusal_summary(grid, refused, limit=10):
    """The message of the points ``refused`` ({k: message}): one message
    when every point is refused for one reason, else the points' own, at
    most ``limit`` of them."""
    if len(refused) == len(grid) and len(set(refused.values())) == 1:
        return next(iter(refused.values()))
    lines = [f"{grid.describe(k)}: {m}" for k, m in list(refused.items())[:limit]]
    if len(refused) > limit:
        lines.append(f"... and {len(refused) - limit} more")
    return f"{len(refused)} of {len(grid)} points cannot run:\n" + "\n".join(lines)


def run_point(point, stage="main"):
    """("ok", dataset) of one run, or ("error", kind, message): kind
    "input" for bad input (ValueError), "run" for a run that failed."""
    from .. import model
    try:
        ds = model.run(point[0], point[1], dict(point[2]), stage=stage, **_run_files(point))
    except ValueError as e:
        return ("error", "input", str(e))
    except RuntimeError as e:
        return ("error", "run", str(e))
    return ("ok", ds)
