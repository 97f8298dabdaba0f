"""Shared test fixtures: runs of the real program (named by the environment
variable UFPBOX), each made once per test process; the JSON files beside
them written as docs/formats.md describes them (the program does not write
them yet, so the tests write them for the runs they make); a test case with
a temporary folder of its own.
"""

import atexit
import functools
import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest

SHORT = ("--set", "ntraj=60")             # output at 0 and 60 s: two blocks
# The second stage from 1800 s on without main-stage condensation: a run of
# milliseconds with second-stage blocks at 1800 and 1820 s.
SECOND_STAGE = ("--set", "park=1", "--set", "condensation=0", "--set", "ntraj=1820")


def program():
    exe = os.environ.get("UFPBOX")
    if not exe:
        raise AssertionError("UFPBOX is not set: it must name the built ufpbox "
                             "program (e.g. UFPBOX=build/release/ufpbox), whose "
                             "files the tests read")
    if not os.access(exe, os.X_OK):
        raise AssertionError(f"UFPBOX={exe} is not an executable")
    return os.path.abspath(exe)


@functools.lru_cache(maxsize=None)
def _root():
    root = tempfile.mkdtemp(prefix="ufpbox-tests-")
    atexit.register(shutil.rmtree, root, True)
    return root


def _start(folder, signm, mu, options):
    os.makedirs(folder, exist_ok=True)
    env = dict(os.environ, signm=signm, mu=mu)
    with open(os.path.join(folder, "console.txt"), "w") as console:
        return subprocess.Popen([program(), *options], cwd=folder, env=env,
                                stdout=console, stderr=subprocess.PIPE, text=True)


def _finish(proc, what):
    _, err = proc.communicate(timeout=1200)
    if proc.returncode != 0:
        raise AssertionError(f"{what} failed with exit status {proc.returncode}: {err}")


@functools.lru_cache(maxsize=None)
def run(signm="2", mu="9.5", options=SHORT):
    """Folder of a finished run (options a tuple of command-line words)."""
    folder = tempfile.mkdtemp(dir=_root())
    _finish(_start(folder, signm, mu, options), f"signm={signm} mu={mu} {' '.join(options)}")
    return folder


def write_manifest(folder, signm, mu, status="completed", files=(), options=SHORT):
    """A run manifest ufpbox-run.json; ``files`` are (name, unit, blocks)."""
    doc = {
        "program": "ufpbox", "version": "0.2.0", "commit": "0123abc",
        "command_line": ["ufpbox", *options],
        "signm": {"text": signm, "value": float(signm)},
        "mu": {"text": mu, "value": float(mu)},
        "settings": {"urban": 1, "tempinit": 298.0, "composition": 1, "ntraj": 60},
        "output_dir": folder, "full_precision": False, "netcdf": False,
        "files": [{"name": n, "unit": u, "contents": "", "values_per_record": 25,
                   "record_length": 325, "records_per_block": 15, "blocks": b}
                  for n, u, b in files],
        "start_time": "2026-12-24T13:00:00Z", "end_time": "2026-12-24T13:00:02Z",
        "wall_time_s": 1.5, "substeps": {"main": 1000, "second": 0},
        "status": status, "message": "" if status == "completed" else "stopped",
    }
    with open(os.path.join(folder, "ufpbox-run.json"), "w") as f:
        json.dump(doc, f, indent=1)


def write_sweep_index(folder, signms, mus, pairs):
    """sweep.json of a sweep folder; ``pairs`` are (signm, mu, status,
    exit_status), each with its folder signm=S/mu=M."""
    doc = {
        "program": "ufpbox", "version": "0.2.0", "commit": "0123abc",
        "command_line": ["ufpbox", "sweep", "--signm", ",".join(signms),
                         "--mu", ",".join(mus), *SHORT],
        "settings": {"ntraj": 60},
        "signm": [{"text": s, "value": float(s)} for s in signms],
        "mu": [{"text": m, "value": float(m)} for m in mus],
        "pairs": [{"signm": s, "mu": m, "folder": f"signm={s}/mu={m}", "status": st,
                   "exit_status": ex, "wall_time_s": 1.0,
                   "substeps": {"main": 1000, "second": 0}}
                  for s, m, st, ex in pairs],
    }
    with open(os.path.join(folder, "sweep.json"), "w") as f:
        json.dump(doc, f, indent=1)


# The sweep fixture: signm 1, 2 x mu 5, 7, 9.5.  Four pairs run; 2/7 failed
# (its folder holds a console text only) and 1/9.5 is not in the index.
SWEEP_SIGNM = ("1", "2")
SWEEP_MU = ("5", "7", "9.5")
SWEEP_RUN = (("1", "5"), ("1", "7"), ("2", "5"), ("2", "9.5"))
SWEEP_FAILED = ("2", "7")
SWEEP_ABSENT = ("1", "9.5")


@functools.lru_cache(maxsize=None)
def sweep():
    """A sweep folder made of single runs in signm=S/mu=M/ folders."""
    folder = tempfile.mkdtemp(dir=_root())
    procs = [(_start(os.path.join(folder, f"signm={s}", f"mu={m}"), s, m, SHORT), s, m)
             for s, m in SWEEP_RUN]
    for p, s, m in procs:
        _finish(p, f"pair signm={s} mu={m}")
    os.makedirs(os.path.join(folder, "signm=2", "mu=7"))
    pairs = [(s, m, "completed", 0) for s, m in SWEEP_RUN] + [(*SWEEP_FAILED, "failed", 1)]
    write_sweep_index(folder, SWEEP_SIGNM, SWEEP_MU, pairs)
    return folder


def copy_of(folder, parent):
    """A copy of a run folder below ``parent`` (tests change their copies)."""
    dest = tempfile.mkdtemp(dir=parent)
    shutil.copytree(folder, dest, dirs_exist_ok=True)
    return dest


class TempDirTest(unittest.TestCase):
    """A test case with a fresh temporary folder ``self.dir`` per test."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


def ufpfit_main(args):
    """(status, standard output, standard error) of ``ufpfit`` run in this
    process with ``args``."""
    from ufpbox import ufpfit
    out, err = io.StringIO(), io.StringIO()
    status = ufpfit.main(args, out=out, err=err)
    return status, out.getvalue(), err.getvalue()
