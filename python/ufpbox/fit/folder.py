"""A fit's folder and its record: the lock of the folder, ``fit.json`` read
back for ``resume``, the files the runs are given, the signals that stop a
fit and what it tells on standard error on the way."""

from __future__ import annotations

import datetime as _dt
import fcntl
import json
import math
import os
import shutil
import signal
import stat
import sys
import time

import numpy as np

from . import executor as _ex
from ..io import observations as _obs
from .. import progress as _progress
from .problem import LOCK_FILE, PROGRESS_INTERVAL, STOP_SIGNALS, FitError, FitFailed, FolderInUse


class Progress:
    """What a fit tells on standard error: a line per event (``say``), and
    the runs of each batch (``batch``) and the steps of the MCMC
    (``steps``) as ``progress.Reporter`` shows them: a bar at a terminal or
    in a notebook, elsewhere (a log file, a batch job's output) a plain line
    every PROGRESS_INTERVAL seconds, also while no run finishes, and one
    when the last run of a batch does."""

    def __init__(self, stream=None):
        self.stream = stream or sys.stderr
        self.t0 = time.monotonic()

    clock = staticmethod(_progress.clock)

    def _reporter(self, desc, total, unit):
        return _progress.Reporter(desc, total, unit=unit, stream=self.stream, prefix="ufpfit: ",
                                  interval=PROGRESS_INTERVAL)

    def batch(self, stage, total):
        """The Reporter of a batch of ``total`` runs of ``stage``."""
        return self._reporter(stage, total, "runs")

    def steps(self, total):
        """The Reporter of the MCMC's ``total`` steps."""
        return self._reporter("mcmc", total, "steps")

    def say(self, text):
        self.stream.write(f"ufpfit: {text} (elapsed {self.clock(time.monotonic() - self.t0)})\n")
        self.stream.flush()


class StopSignals:
    """SIGINT, SIGTERM and SIGHUP (a terminal's Ctrl-C, a batch system's
    stop, a closed session) as one clean stop: the first raises
    KeyboardInterrupt in the main thread, as Ctrl-C does, and is kept in
    ``signum``; while a write is under way (``held``) it waits for the write
    to end.  A second one ends the process at once with status 128 + N of
    the first.  A context manager that restores the handlers it found (it
    sets them only in the main thread, the only one signals reach)."""

    def __init__(self):
        self.signum = None
        self._old = {}
        self._holding = False
        self._pending = False

    @property
    def name(self):
        return signal.Signals(self.signum).name if self.signum else "SIGINT"

    @property
    def status(self):
        """The exit status of the stop, 128 + N."""
        return 128 + (self.signum or signal.SIGINT)

    def _interrupt(self):
        raise KeyboardInterrupt(f"interrupted by {self.name}")

    def _handle(self, signum, frame):
        if self.signum is not None:
            os._exit(self.status)
        self.signum = signum
        if self._holding:
            self._pending = True
            return
        self._interrupt()

    def held(self, write, *, last=False):
        """``write()`` with a first stop signal held back until it returns,
        so that what it writes is whole; ``last``: the write that ends the
        work, after which a stop changes nothing (the signal is dropped)."""
        self._holding = True
        try:
            write()
        finally:
            self._holding = False
        if self._pending:
            self._pending = False
            if last:
                self.signum = None
            else:
                self._interrupt()

    def __enter__(self):
        import threading
        if threading.current_thread() is threading.main_thread():
            for s in STOP_SIGNALS:
                self._old[s] = signal.signal(s, self._handle)
        return self

    def __exit__(self, *exc):
        for s, h in self._old.items():
            signal.signal(s, h)
        return False


class FolderLock:
    """An output folder locked for as long as this object lives, the way a
    run of the program locks its own: an exclusive flock on the folder
    itself (released by the kernel when the process ends, however it ends),
    and the file LOCK_FILE there names the holder's process.  The folder
    must exist."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self._fd = None
        self._lock()

    def _lock(self):
        where = f"output folder \"{self.path}\""
        try:
            dfd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY)
        except OSError as e:
            raise FitFailed(f"cannot lock {where}: {e.strerror}") from None
        try:
            fcntl.flock(dfd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(dfd)
            pid = self._holder()
            raise FolderInUse(f"{where} is in use by another fit or run ("
                              + (f"process {pid}" if pid else "process id unknown")
                              + "); two in one folder would mix their files") from None
        except OSError as e:
            os.close(dfd)
            raise FitFailed(f"cannot lock {where}: {e.strerror}") from None
        lock = os.path.join(self.path, LOCK_FILE)
        flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK
        try:
            try:
                fd = os.open(lock, flags, 0o666)
            except PermissionError:
                # One left by another user, which this one cannot write.
                os.unlink(lock)
                fd = os.open(lock, flags, 0o666)
            try:
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    raise FitFailed(f"cannot lock {where}: \"{lock}\" is not a regular file")
                os.ftruncate(fd, 0)
                os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
            finally:
                os.close(fd)
        except OSError as e:
            os.close(dfd)
            raise FitFailed(f"cannot write lock file \"{lock}\": {e.strerror}") from None
        except BaseException:
            os.close(dfd)
            raise
        self._fd = dfd

    def _holder(self):
        try:
            with open(os.path.join(self.path, LOCK_FILE), "rb") as f:
                text = f.read(31).decode("ascii", "replace").strip()
        except OSError:
            return None
        return text if text.isdigit() else None

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


class FitFolder(FolderLock):
    """The output folder of one fit, locked (``FolderLock``) for as long as
    this object lives; a fit and a run of the program in one folder
    therefore exclude each other.  ``resume``: the folder's fit.json, read
    and checked (``record``); else a fit.json there is refused."""

    def __init__(self, path, *, resume=False):
        self.path = os.fspath(path)
        self.fit_json = os.path.join(self.path, "fit.json")
        self.record = None
        self._fd = None
        if resume and not os.path.isdir(self.path):
            raise FitError(f"--resume: no {self.fit_json} to continue (no folder "
                           f"\"{self.path}\")")
        try:
            os.makedirs(self.path, exist_ok=True)
        except OSError as e:
            raise FitFailed(f"cannot create output folder \"{self.path}\": {e.strerror}") from None
        FolderLock.__init__(self, self.path)
        # Under the lock: no other fit writes fit.json meanwhile.
        if resume:
            self.record = load_record(self.fit_json)
        elif os.path.lexists(self.fit_json):
            raise FitError(f"{self.fit_json} exists: give --resume to continue that fit, or "
                           "another --output-dir")


def _kind(x):
    if x is None:
        return "null"
    for t, name in ((bool, "a boolean"), (dict, "an object"), (list, "a list"),
                    (str, "a string"), ((int, float), "a number")):
        if isinstance(x, t):
            return name
    return type(x).__name__


def _recorded_float(x):
    """A recorded number: null and the texts "inf", "-inf", "nan" (written
    for non-finite values by earlier versions) included; None if not one."""
    if x is None:
        return math.nan
    if isinstance(x, str) and x in ("inf", "-inf", "nan"):
        return float(x)
    if isinstance(x, (int, float)) and not isinstance(x, bool):
        return float(x)
    return None


def load_record(path):
    """The fit.json at ``path`` for a resume, its structure checked; FitError
    naming the first fault."""
    try:
        with open(path) as f:
            doc = json.load(f)
    except FileNotFoundError:
        raise FitError(f"--resume: no {path} to continue") from None
    except (OSError, UnicodeDecodeError, ValueError) as err:
        raise FitError(f"--resume: {path} cannot be read: {err}") from None
    where = f"--resume: {path}"
    if not isinstance(doc, dict):
        raise FitError(f"{where}: a JSON object expected, not {_kind(doc)}")
    if doc.get("program") != "ufpfit":
        raise FitError(f"{where}: not a fit of ufpfit (\"program\" is {doc.get('program')!r})")
    for key, want in (("inputs", dict), ("evaluations", list)):
        if not isinstance(doc.get(key), want):
            raise FitError(f"{where}: \"{key}\" is {_kind(doc.get(key))}, "
                           f"{_kind(want())} expected")
    free = doc["inputs"].get("free")
    if not (isinstance(free, list) and all(isinstance(f, dict) and isinstance(f.get("name"), str)
                                           for f in free)):
        raise FitError(f"{where}: \"inputs\".\"free\" is not a list of free parameters with "
                       "their names")
    evs = doc["evaluations"]
    for k, e in enumerate(evs):
        at = f"{where}: evaluation {k + 1} of {len(evs)}"
        if not isinstance(e, dict):
            raise FitError(f"{at} is {_kind(e)}, an object expected")
        run = e.get("run")
        if not isinstance(run, dict):
            raise FitError(f"{at} has " + ("no \"run\"" if "run" not in e else
                                           f"a \"run\" that is {_kind(run)}")
                           + " (the parameters and settings of its run)")
        for p in _ex.RUN_PARAMETERS:
            if not (run.get(p) is None or isinstance(run.get(p), str)):
                raise FitError(f"{at}: \"run\".\"{p}\" is {_kind(run.get(p))}, a string "
                               "expected")
        sets = run.get("settings")
        if not (isinstance(sets, list) and all(
                isinstance(s, list) and len(s) == 2 and all(isinstance(t, str) for t in s)
                for s in sets)):
            raise FitError(f"{at}: \"run\".\"settings\" is not a list of [NAME, VALUE] texts")
        if e.get("status") not in ("ok", "failed"):
            raise FitError(f"{at}: \"status\" is {e.get('status')!r}, \"ok\" or \"failed\" "
                           "expected")
        res = e.get("residuals")
        if not isinstance(res, list) or any(_recorded_float(r) is None for r in res):
            raise FitError(f"{at}: \"residuals\" is not a list of numbers")
        if e["status"] == "ok" and not all(math.isfinite(_recorded_float(r)) for r in res):
            raise FitError(f"{at}: an evaluation of status \"ok\" with residuals that are not "
                           "finite")
    return doc


def _key(point):
    """The cache key of a run: its settings in any order make the same run."""
    return (point.signm, point.mu, tuple(sorted(point.settings)))


def without_start(obs):
    """The observation without its first time, which a run that starts from
    it (--init-from-obs) was given rather than made."""
    import dataclasses
    if obs.time.size < 2:
        raise FitError(f"{obs.path}: --init-from-obs takes the first time as the start, and "
                       "the observation has no later time to compare with")
    return dataclasses.replace(
        obs, time=obs.time[1:], dndlog10dp=obs.dndlog10dp[1:],
        sigma=None if obs.sigma is None else obs.sigma[1:], where=list(obs.where[1:]))


def run_files(obs, *, init_from_obs=False, init=(), components=None, forcing=None):
    """((role, path), ...) of the files every run of a fit reads, and the
    temporary folder that holds any of them written here (or None):
    box 1's start from ``obs`` (``init_from_obs``; its first time must be 0
    s: the run starts from it), the ``init`` texts BOX=FILE, the component
    table.  A NetCDF observation is handed to the runs as CSV, written into
    a temporary folder (a Dask worker on another machine cannot read it
    there: give the observation as CSV), the forcing file (settings in
    time)."""
    files, tmp = [], None
    boxes = {}
    for text in init:
        box, eq, path = str(text).partition("=")
        if not eq or not box.strip().isdigit() or not path:
            raise FitError(f"--init {text}: BOX=FILE expected (box 2, or 4 with park=1)")
        if int(box) in boxes or (int(box) == 1 and init_from_obs):
            raise FitError(f"--init {text}: box {int(box)} is given twice" +
                           (" (--init-from-obs starts box 1)" if int(box) == 1 else ""))
        boxes[int(box)] = os.path.abspath(path)
    if init_from_obs:
        if obs.time[0] != 0:
            raise FitError(f"{_obs._where(obs, 0)}: --init-from-obs starts the run from the "
                           f"first time, {obs.time[0]:g} s, but the run starts at 0 s: count "
                           "the observation's times from it (--time-origin at the first scan)")
        # The first time alone, in seconds, as CSV: what the program reads
        # whatever the observation's format and clock.
        import dataclasses
        import tempfile
        tmp = tempfile.TemporaryDirectory(prefix="ufpfit-init-")
        path = os.path.join(tmp.name, "init_box1.csv")
        _obs.write_csv(dataclasses.replace(obs, time=obs.time[:1], dndlog10dp=obs.dndlog10dp[:1],
                                           sigma=None), path, digits=17)
        files.append(("init box 1", path))
    files += [(f"init box {b}", p) for b, p in sorted(boxes.items())]
    if components is not None:
        files.append(("components", os.path.abspath(components)))
    if forcing is not None:
        files.append(("forcing", os.path.abspath(forcing)))
    return tuple(files), tmp


def files_record(files, obs):
    """The fit record's entry of the runs' files: role, path and SHA-256 of
    each as given (box 1's start from the observation as the observation's
    first time: its SHA-256 is the observation's)."""
    out = []
    for role, path in files:
        if role == "init box 1" and os.path.basename(path) == "init_box1.csv" and \
                os.path.basename(os.path.dirname(path)).startswith("ufpfit-init-"):
            out.append({"role": role, "path": "first time of the observation",
                        "sha256": obs.sha256})
        else:
            out.append({"role": role, "path": path, "sha256": _obs._sha256(path)})
    return out


def _inputs_value(inputs, key):
    if key == "free_names":
        return [f.get("name") for f in inputs.get("free", [])]
    return inputs.get(key)


def _mark_failed_in_place(path):
    """Changes the status "running" that ``Fit.write`` put at the head of
    ``path`` to "failed", in the bytes the file has (one byte shorter, and a
    space after it: still valid JSON), for when the file cannot be rewritten
    (a full disk, a file size limit); True if done."""
    try:
        with open(path, "r+b") as f:
            head = f.read(256)
            k = head.find(b'"status": "running"')
            if k < 0:
                return False
            f.seek(k)
            f.write(b'"status": "failed" ')
            f.flush()
            os.fsync(f.fileno())
    except OSError:
        return False
    return True


def point_value(point, name):
    if name == "signm":
        return float(point.signm)
    if name == "mu":
        return float(point.mu)
    return float(dict(point.settings)[name])


def _describe(values):
    return " ".join(f"{n}={v:.6g}" for n, v in values.items())


def _utc_now():
    return _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _jsonable(x):
    if isinstance(x, dict):
        return {k: _jsonable(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [_jsonable(v) for v in x]
    if isinstance(x, np.ndarray):
        return _jsonable(x.tolist())
    if isinstance(x, (np.floating, float)):
        v = float(x)
        return v if math.isfinite(v) else None
    if isinstance(x, np.integer):
        return int(x)
    if isinstance(x, np.bool_):
        return bool(x)
    return x


def find_program():
    """The ufpbox program: $UFPBOX, the build tree's next to this package,
    the install's next to its bin folder, or on PATH."""
    env = os.environ.get("UFPBOX")
    if env and os.access(env, os.X_OK):
        return env
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # The folder of the package ufpbox, which holds this subpackage:
    # build/release/python/ufpbox -> build/release/ufpbox; an install's
    # PREFIX/lib/pythonX.Y/site-packages/ufpbox -> PREFIX/bin/ufpbox.
    cands = [os.path.join(here, os.pardir, os.pardir, "ufpbox")]
    up = here
    for _ in range(4):
        up = os.path.dirname(up)
        cands.append(os.path.join(up, "bin", "ufpbox"))
    for cand in cands:
        if os.path.isfile(cand) and os.access(cand, os.X_OK):
            return os.path.abspath(cand)
    return shutil.which("ufpbox")
