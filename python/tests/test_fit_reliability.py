"""ufpfit fit and compare never lose work nor report a failure as success,
end to end with real processes, files and signals: every option is checked
before the first run (status 2, nothing made); one fit per output folder (a
second fit, or a run of the program, is refused naming the holder's
process); SIGTERM, SIGHUP and SIGINT stop a fit cleanly (status 128 + N,
fit.json "interrupted" with every evaluation finished) and --resume goes on
to the uninterrupted fit's result; a fit whose runs all fail, or whose
executor cannot run them, or whose fit.json cannot be written, ends
"failed" with the reason; refused points are recorded as failed and the rest
goes on; a resume of an edited fit.json, of another observation or of other
settings is refused, a resume with other search options is taken, and an
older fit.json keeps the settings it was made with.

Needs the compiled extension ufpbox._core and the program (CTest
python_fit_reliability); the runs use the fits' default BDF integrator and
last 60 s.
"""

import concurrent.futures as cf
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

from tests.core import require_core

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
JOBS = str(min(4, len(os.sched_getaffinity(0))))  # no more threads than CPUs to run them

try:
    import ufpbox
    from ufpbox import _core  # noqa: F401
    from ufpbox import comparison as C, executor as X, fit as F, observations as O
    _MISSING = None
except ImportError as e:
    _MISSING = str(e)

TMP = None
FIT = ["--free", "signm=0.8:2", "--free", "mu=5:9", "--grid", "3", "--profile", "3",
       "--jobs", JOBS]
# A fit of some 470 runs (a grid of 400), long enough to be stopped while it goes.
LONG_FIT = ["--free", "signm=0.8:2", "--free", "mu=5:9", "--grid", "20", "--profile", "3",
            "--jobs", JOBS]
# The same with profiles of 20 points: some 40 more runs after the search.
SIGNAL_FIT = LONG_FIT + ["--profile", "20"]


def setUpModule():
    global TMP
    require_core(_MISSING)
    TMP = tempfile.TemporaryDirectory()
    truth = ufpbox.run(1.3, 7.4, {"ntraj": 60, "integrator": 2, "itol": "1e-6"})
    edges = np.logspace(np.log10(5), np.log10(400), 13)
    O.write_csv(C.synthetic(truth, [20.0, 40.0, 60.0], edges), path("obs.csv"), digits=17)


def tearDownModule():
    if TMP is not None:
        TMP.cleanup()


def path(*names):
    return os.path.join(TMP.name, *names)


def ufpfit(*args, limit=None):
    env = dict(os.environ, UFPBOX_PYTHON=os.path.dirname(os.path.dirname(ufpbox.__file__)))
    pre = None
    if limit is not None:
        def pre():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "ufpfit.py"), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            preexec_fn=pre)


def finish(proc, timeout=600):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def fit(folder, *args, base=FIT, obs="obs.csv", **kw):
    """ufpfit fit of ``obs`` into ``folder`` with the options ``base`` and ``args``."""
    return ufpfit("fit", path(obs), *base, *args, "--output-dir", path(folder), **kw)


def strict_json(file):
    """The JSON of ``file``; NaN, Infinity (not JSON) raise."""
    def bad(constant):
        raise ValueError(f"{file}: {constant} is not JSON")
    with open(file) as f:
        return json.load(f, parse_constant=bad)


def load(folder):
    return strict_json(path(folder, "fit.json"))


def count(folder):
    try:
        return len(load(folder)["evaluations"])
    except (OSError, ValueError, KeyError, TypeError):
        return 0


def wait_for(condition, proc, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not condition():
        if proc.poll() is not None:
            raise AssertionError(f"the fit ended (status {proc.returncode}) before {what}: "
                                 + proc.stderr.read())
        if time.monotonic() > deadline:
            proc.kill()
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.02)


def runs(doc):
    """The recorded runs and their residuals, in the order recorded."""
    return [(json.dumps(e["run"]), e["status"], e["residuals"]) for e in doc["evaluations"]]


class BadOptions(unittest.TestCase):
    """Refused before the first run: status 2, a message naming the option,
    the value and the range, nothing made (no folder, no fit.json)."""

    def test_fit_options_and_settings(self):
        cases = [
            (["--profile", "-1"], ['--profile needs a whole number of at least 2', '"-1"']),
            (["--max-evaluations", "0"], ["--max-evaluations needs a whole number of at least 1",
                                          '"0"']),
            (["--mcmc-walkers", "1"], ["--mcmc-walkers needs a whole number of at least 4",
                                       "twice the 2 free parameters", '"1"']),
            (["--mcmc-steps", "0"], ["--mcmc-steps needs a whole number of at least 1", '"0"']),
            (["--diff-step", "0"], ["--diff-step needs a number above 0 and at most 0.5", '"0"']),
            (["--diff-step", "5"], ["--diff-step needs", '"5"']),
            (["--diff-step", "-0.5"], ["--diff-step needs", '"-0.5"']),
            (["--diff-step", "1e-12"], ["--diff-step 1e-12: the step of signm", "cannot resolve"]),
            (["--grid", "-1"], ["--grid needs a whole number of at least 2", '"-1"']),
            (["--grid", "400"], ["--grid 400 with 2 free parameters makes 160000 runs",
                                 "100000"]),
            (["--box", "0"], ["--box needs 1 or 2 (the main stage's boxes)", '"0"']),
            (["--box", "3"], ["--box needs 1 or 2", '"3"']),
            (["--counted-volume", "0"], ["--counted-volume needs a finite number above 0",
                                         '"0"']),
            (["--counted-volume", "-1"], ["--counted-volume needs", '"-1"']),
            (["--relative-error", "-0.5"], ["--relative-error needs a finite number of at "
                                            "least 0", '"-0.5"']),
            (["--seed", "-1"], ["--seed needs a whole number of at least 0", '"-1"']),
            # The settings: the registry's own messages, before anything runs.
            (["--set", "dtime=0"], ['bad value 0 for dtime: must be > 0']),
            (["--set", "ntraj=abc"], ['bad value "abc" for ntraj: not a 32-bit integer',
                                      "--set ntraj=abc"]),
            (["--set", "tempinit=-5"], ["bad value -5 for tempinit: must be > 0"]),
            (["--set", "no_such=1"], ['unknown setting "no_such"']),
            (["--set", "tempinit=290,300"], ["--set tempinit=290,300: one value expected"]),
            # Every point of the grid refused: nothing can run.
            (["--free", "signm=1:2", "--set", "mu=150"],
             ["give a component split that is not a number"]),
        ]
        for extra, words in cases:
            with self.subTest(extra=extra):
                free = [] if "--free" in extra else ["--free", "signm=0.8:2"]
                mu = [] if "mu=150" in extra else ["--free", "mu=5:9"]
                rc, out, err = finish(fit("never", *free, *mu, "--grid", "3", "--jobs", JOBS,
                                          *extra, base=()))
                self.assertEqual(rc, 2, err)
                self.assertTrue(err.startswith("ufpfit: "), err)
                self.assertNotIn("Traceback", err)
                for w in words:
                    self.assertIn(w, err)
                self.assertFalse(os.path.exists(path("never")), err)

    def test_compare_options(self):
        run = path("run")
        done = subprocess.run([F.find_program(), "--netcdf", "--output-dir", run, "--signm",
                               "1.3", "--mu", "7.4", "--set", "ntraj=60", "--set",
                               "integrator=2"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        before = set(os.listdir(run))
        for extra, words in [(["--box", "0"], ["--box needs 1 or 2", '"0"']),
                             (["--box", "3"], ["--box needs 1 or 2", '"3"']),
                             (["--times", "abc"], ['--times abc: "abc" is not a time']),
                             (["--times", "20,nan"], ['"nan" is not a time'])]:
            with self.subTest(extra=extra):
                rc, _, err = finish(ufpfit("compare", run, path("obs.csv"), *extra))
                self.assertEqual(rc, 2, err)
                self.assertNotIn("Traceback", err)
                for w in words:
                    self.assertIn(w, err)
                self.assertEqual(set(os.listdir(run)), before)
        rc, out, err = finish(ufpfit("compare", run, path("obs.csv"), "--box", "2",
                                     "--times", "20,60"))
        self.assertEqual(rc, 0, err)
        self.assertIn("compare.json", out)


class OneFitPerFolder(unittest.TestCase):
    def test_second_fit_and_a_run_refused_naming_the_holder(self):
        a = fit("shared", base=LONG_FIT)
        wait_for(lambda: os.path.exists(path("shared", "fit.json")), a, "fit.json")
        rc, _, err = finish(fit("shared"))
        self.assertEqual(rc, 1, err)
        self.assertIn(f'output folder "{path("shared")}" is in use by another fit or run '
                      f"(process {a.pid})", err)
        # The program's own runs and the fits exclude each other.
        done = subprocess.run([F.find_program(), "--output-dir", path("shared"), "--signm", "1",
                               "--mu", "7", "--set", "ntraj=6"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(f"is in use by another ufpbox run (process {a.pid})", done.stderr)
        rc, _, err = finish(a)
        self.assertEqual(rc, 0, err)
        doc = load("shared")
        self.assertEqual(doc["status"], "completed")
        self.assertEqual(doc["inputs"]["grid"], 20)      # the first fit's, whole
        self.assertEqual(len(doc["evaluations"]), len({json.dumps(e["run"])
                                                       for e in doc["evaluations"]}))
        self.assertFalse(os.path.exists(path("shared", "fort.107")))
        # Once it is done the folder is free: --resume of the whole fit runs nothing.
        rc, _, err = finish(fit("shared", "--resume", base=LONG_FIT))
        self.assertEqual(rc, 0, err)
        self.assertNotIn(" runs, elapsed", err)

    def test_fit_refused_while_a_run_holds_the_folder(self):
        folder = path("held")
        os.makedirs(folder)
        run = subprocess.Popen([F.find_program(), "--output-dir", folder, "--signm", "1",
                                "--mu", "7", "--set", "ntraj=3600"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(run.wait)
        self.addCleanup(run.send_signal, signal.SIGTERM)
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(folder, "ufpbox-run.json")):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        rc, _, err = finish(fit("held"))
        self.assertEqual(rc, 1, err)
        self.assertIn(f"is in use by another fit or run (process {run.pid})", err)
        self.assertFalse(os.path.exists(os.path.join(folder, "fit.json")))


class Signals(unittest.TestCase):
    def test_term_hup_int_then_resume_ends_where_the_whole_fit_ends(self):
        rc, _, err = finish(fit("whole", base=SIGNAL_FIT))
        self.assertEqual(rc, 0, err)
        whole = load("whole")
        before = []
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                resume = ["--resume"] if before else []
                proc = fit("stopped", *resume, base=SIGNAL_FIT)
                n = len(before)
                wait_for(lambda: count("stopped") > n, proc, "a new evaluation")
                proc.send_signal(sig)
                rc, _, err = finish(proc)
                self.assertEqual(rc, 128 + sig, err)
                self.assertIn(f"ufpfit: interrupted by {sig.name}; {path('stopped', 'fit.json')}"
                              " holds the", err)
                doc = load("stopped")
                self.assertEqual(doc["status"], "interrupted")
                self.assertEqual(doc["reason"], f"interrupted by {sig.name}")
                self.assertNotIn("best_run", doc)
                now = runs(doc)
                # Nothing already computed is lost.
                self.assertGreater(len(now), n)
                self.assertEqual(now[:n], before)
                before = now
        rc, out, err = finish(fit("stopped", "--resume", base=SIGNAL_FIT))
        self.assertEqual(rc, 0, err)
        self.assertIn(f"{len(before)} evaluations recorded, status interrupted", err)
        doc = load("stopped")
        self.assertEqual(doc["status"], "completed")
        self.assertNotIn("reason", doc)
        self.assertEqual(runs(doc)[:len(before)], before)
        self.assertEqual(doc["best"], whole["best"])
        self.assertEqual(doc["covariance"], whole["covariance"])
        self.assertEqual(sorted(json.dumps(e["run"]) for e in doc["evaluations"]),
                         sorted(json.dumps(e["run"]) for e in whole["evaluations"]))
        self.assertEqual(len(doc["resumes"]), 3)


class Failures(unittest.TestCase):
    def test_every_run_failing_is_a_failed_fit_and_stays_one_on_resume(self):
        for resume in ([], ["--resume"]):
            with self.subTest(resume=resume):
                rc, out, err = finish(fit("allfail", "--set", "itol=1e-300", *resume))
                self.assertEqual(rc, 1, err)
                self.assertIn("ufpfit: the fit failed: every one of the 9 runs of the grid "
                              "failed: ", err)
                self.assertIn("too much accuracy requested", err)
                self.assertIn("(9 failed), and --resume continues it", err)
                self.assertEqual(out, "")
                doc = load("allfail")
                self.assertEqual(doc["status"], "failed")
                self.assertIn("every one of the 9 runs of the grid failed", doc["reason"])
                self.assertEqual(doc["failed_evaluations"], 9)
                self.assertEqual(len(doc["evaluations"]), 9)
                self.assertNotIn("best", doc)
                for e in doc["evaluations"]:
                    self.assertEqual((e["status"], e["failure"], e["chi_square"]),
                                     ("failed", "run", None))
                    self.assertIn("too much accuracy requested", e["message"])
        self.assertIn("9 evaluations recorded (9 failed), status failed", err)
        self.assertNotIn("grid: 9/9 runs", err)          # nothing run again

    def test_refused_points_are_failed_evaluations_and_the_fit_goes_on(self):
        # signm = 0.5 and mu = 40, a grid point, split the mass into no number.
        rc, out, err = finish(fit("refused", "--set", "signm=0.5", "--free", "mu=2:40",
                                  "--grid", "5", "--profile", "3", "--jobs", JOBS, base=()))
        self.assertEqual(rc, 0, err)
        self.assertIn("grid: 1 of 5 runs failed (fit.json lists them)", err)
        self.assertIn("1 of them failed (fit.json lists them)", out)
        doc = load("refused")
        self.assertEqual(doc["status"], "completed")
        self.assertEqual(doc["failed_evaluations"], 1)
        bad = [e for e in doc["evaluations"] if e["status"] == "failed"]
        self.assertEqual([(e["values"], e["failure"]) for e in bad], [({"mu": 40.0}, "refused")])
        self.assertIn("give a component split that is not a number", bad[0]["message"])
        self.assertEqual(doc["grid"]["chi_square"][-1], None)
        self.assertTrue(all(c is not None for c in doc["grid"]["chi_square"][:-1]))
        self.assertEqual(doc["problem"]["failed_run_residual"], F.FAILED_RESIDUAL)
        self.assertLess(doc["best"]["mu"], 40)

    def test_fit_json_that_cannot_be_written_is_never_left_running(self):
        # 4 KiB: the fit's first fit.json is written, the one after the grid is not.
        rc, out, err = finish(fit("small", limit=4096))
        self.assertEqual(rc, 1, err)
        self.assertIn(f"ufpfit: the fit failed: cannot write {path('small', 'fit.json')}: File "
                      "too large", err)
        self.assertIn('its status made "failed"', err)
        doc = load("small")
        self.assertEqual(doc["status"], "failed")
        self.assertEqual(sorted(os.listdir(path("small"))), [".ufpbox.lock", "fit.json"])

    def test_an_executor_that_cannot_run_points_ends_the_fit_failed(self):
        class NoWorkers(X.ThreadExecutor):
            """Runs two points, then finds its scheduler without workers."""
            kind = "fake"

            def __init__(self):
                super().__init__(1)
                self.given = 0

            def wait_first(self, futures, timeout):
                if self.given == 2:
                    raise X.ExecutorError("the Dask scheduler tcp://192.0.2.1:8786 has had no "
                                          "workers for 60 s (--dask-timeout)")
                done = cf.wait(futures, return_when=cf.FIRST_COMPLETED).done
                self.given += 1
                return {next(iter(done))}

        obs = O.read(path("obs.csv"))
        free = [F.parse_free("signm=0.8:2"), F.parse_free("mu=5:9")]
        _, probe = F.grid_points(free, 3)
        problem = F.Problem(obs, free, defaults=X.ANALYSIS_SETTINGS, probe=probe, jobs=4)
        ex = NoWorkers()
        self.addCleanup(ex.close)
        quiet = open(os.devnull, "w")
        self.addCleanup(quiet.close)
        job = F.Fit(problem, ex, path("noworkers"), grid=3, profile=3,
                    progress=F.Progress(quiet))
        with self.assertRaises(F.FitFailed) as caught:
            job.run()
        self.assertIn("tcp://192.0.2.1:8786 has had no workers", str(caught.exception))
        doc = load("noworkers")
        self.assertEqual(doc["status"], "failed")
        self.assertIn("tcp://192.0.2.1:8786", doc["reason"])
        self.assertEqual([e["status"] for e in doc["evaluations"]], ["ok", "ok"])
        job.folder.release()
        # Resumed where it stopped, on a working executor.
        rc, _, err = finish(fit("noworkers", "--resume"))
        self.assertEqual(rc, 0, err)
        self.assertIn("2 evaluations recorded, status failed", err)
        self.assertEqual(load("noworkers")["status"], "completed")


class Resume(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rc, _, err = finish(fit("done"))
        assert rc == 0, err

    def edited(self, name, edit):
        """A copy of the completed fit with fit.json as ``edit`` leaves it."""
        shutil.copytree(path("done"), path(name))
        doc = load(name)
        doc = edit(doc) or doc
        with open(path(name, "fit.json"), "w") as f:
            json.dump(doc, f)

    def test_edited_fit_json_refused_naming_the_fault(self):
        def drop(key):
            def edit(d):
                del d["evaluations"][3][key]
            return edit

        def setting(d):
            d["evaluations"][1]["run"]["settings"] = [["ntraj"]]
        n = len(load("done")["evaluations"])
        cases = [
            ("list", lambda d: [d], "a JSON object expected, not a list"),
            ("nullevals", lambda d: d.update(evaluations=None),
             '"evaluations" is null, a list expected'),
            ("norun", drop("run"), f'evaluation 4 of {n} has no "run"'),
            ("noresiduals", drop("residuals"), f'evaluation 4 of {n}: "residuals" is not a list'),
            ("badsetting", setting, '"run"."settings" is not a list of [NAME, VALUE] texts'),
            ("noinputs", lambda d: d.update(inputs=[]), '"inputs" is a list, an object'),
            ("other", lambda d: d.update(program="other"), "not a fit of ufpfit"),
        ]
        for name, edit, words in cases:
            with self.subTest(name=name):
                self.edited(name, edit)
                with open(path(name, "fit.json"), "rb") as f:
                    before = f.read()
                rc, _, err = finish(fit(name, "--resume"))
                self.assertEqual(rc, 2, err)
                self.assertIn(f"ufpfit: --resume: {path(name, 'fit.json')}", err)
                self.assertIn(words, err)
                self.assertNotIn("Traceback", err)
                with open(path(name, "fit.json"), "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_other_observation_or_settings_refused(self):
        shutil.copytree(path("done"), path("otherobs"))
        with open(path("obs.csv")) as f:
            lines = f.read().split("\n")
        lines[2] = lines[2].replace(",", ",1", 1)     # one cell of the first row changed
        with open(path("obs2.csv"), "w") as f:
            f.write("\n".join(lines))
        rc, _, err = finish(fit("otherobs", "--resume", obs="obs2.csv"))
        self.assertEqual(rc, 2, err)
        self.assertIn("is a fit of another observation (SHA-256 ", err)
        for extra, words in [(["--set", "itol=1e-5"], "is a fit with another settings"),
                             (["--box", "2"], "is a fit with another box"),
                             (["--relative-error", "0.2"],
                              "is a fit with another relative_error")]:
            with self.subTest(extra=extra):
                rc, _, err = finish(fit("otherobs", *extra, "--resume"))
                self.assertEqual(rc, 2, err)
                self.assertIn(words, err)
        self.assertEqual(load("otherobs"), load("done"))

    def test_recorded_chi_squares_not_trusted_and_search_options_may_change(self):
        # Earlier versions wrote "inf" for a chi-square that is not finite.
        def edit(d):
            for e in d["evaluations"]:
                e["chi_square"] = "inf"
        self.edited("inf", edit)
        rc, out, err = finish(fit("inf", "--profile", "5", "--resume"))
        self.assertEqual(rc, 0, err)
        self.assertNotIn("Unknown format code", err)
        self.assertIn("resumed with profile 5 (the fit was started with 3)", err)
        doc, done = load("inf"), load("done")
        self.assertEqual(doc["best"], done["best"])
        self.assertEqual(doc["chi_square"], done["chi_square"])
        self.assertEqual(doc["resumes"][0]["changed"], {"profile": [3, 5]})
        self.assertEqual(doc["inputs"]["profile"], 5)
        self.assertGreaterEqual(len(doc["profiles"]["signm"]["values"]), 5)

    def test_older_fit_json_keeps_the_settings_it_was_made_with(self):
        # A fit.json of a version before the fits' default settings: the runs
        # had the built-in integrator.  Its last three evaluations are run
        # again, and the best run is made, with its settings.
        def edit(d):
            del d["inputs"]["defaults"]
            d["inputs"]["settings"] = {"ntraj": "60"}
            for e in d["evaluations"]:
                e["run"]["settings"] = [s for s in e["run"]["settings"]
                                        if s[0] not in ("integrator", "itol")]
            del d["evaluations"][-3:]
        self.edited("older", edit)
        rc, _, err = finish(fit("older", "--resume"))
        self.assertEqual(rc, 0, err)
        doc = load("older")
        self.assertEqual(doc["inputs"]["settings"], {"ntraj": "60"})
        self.assertEqual(doc["inputs"]["defaults"], {})
        self.assertEqual(len(doc["evaluations"]), len(load("done")["evaluations"]))
        for e in doc["evaluations"]:
            self.assertEqual([s[0] for s in e["run"]["settings"]], ["ntraj"])
        manifest = strict_json(path("older", "best", "ufpbox-run.json"))
        self.assertEqual(manifest["settings"]["integrator"], 0)


if __name__ == "__main__":
    unittest.main()
