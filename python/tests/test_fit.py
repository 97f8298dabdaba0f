"""Fits against synthetic observations made from known settings (independent
truth): a noisy observation of a known (signm, mu, an0) is recovered within
its reported 2 sigma by a fit with the default settings of the fits (the
BDF integrator), a noise-free one of (signm, mu) to 1e-2 relative with
the explicit integrator (its own step noise) and to 1e-3 with the implicit
one (``integrator=1``); Ctrl-C leaves a valid fit.json that --resume finishes
to the same result (a fit on a small grid); bad input gives its message and
status 2; the Dask executor on a local two-worker cluster gives the same bits
as threads.

Needs the compiled extension ufpbox._core (CTest python_fit); without it the
tests are skipped, unless UFP_REQUIRE_CORE is set.  The runs are 60 s long
(ntraj 60) and the bounds narrow, to keep each fit within a minute; the fits
use at most as many threads as the CPUs this process may run on.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

from tests.core import require_core

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
JOBS = str(min(6, len(os.sched_getaffinity(0))))

try:
    import ufpbox
    from ufpbox import _core  # noqa: F401
    from ufpbox import comparison as C, executor as X, fit as F, observations as O
    _MISSING = None
except ImportError as e:
    _MISSING = str(e)

TMP = None
EDGES = np.logspace(np.log10(5), np.log10(400), 25)
TIMES = [20.0, 40.0, 60.0]


def setUpModule():
    global TMP
    require_core(_MISSING)
    TMP = tempfile.TemporaryDirectory()
    clean = ufpbox.run(1.3, 7.4, {"ntraj": 60})
    O.write_csv(C.synthetic(clean, TIMES, EDGES), os.path.join(TMP.name, "clean.csv"),
                digits=17)
    implicit = ufpbox.run(1.45, 6.6, {"ntraj": 60, "integrator": 1})
    O.write_csv(C.synthetic(implicit, TIMES, EDGES), os.path.join(TMP.name, "implicit.csv"),
                digits=17)
    noisy = ufpbox.run(1.3, 7.4, {"ntraj": 60, "an0": 33000.0})
    O.write_csv(C.synthetic(noisy, TIMES, EDGES, noise=0.05, seed=11),
                os.path.join(TMP.name, "noisy.csv"), digits=17)


def tearDownModule():
    if TMP is not None:
        TMP.cleanup()


def ufpfit(*args, **kw):
    env = dict(os.environ, UFPBOX_PYTHON=os.path.dirname(os.path.dirname(ufpbox.__file__)))
    return subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "ufpfit.py"), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env, **kw)


def finish(proc, timeout=900):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def load(folder):
    with open(os.path.join(folder, "fit.json")) as f:
        return json.load(f)


CLEAN_FIT = ["--free", "signm=0.8:2", "--free", "mu=5:9", "--grid", "3", "--profile", "3",
             "--jobs", JOBS]
EXPLICIT = ["--set", "integrator=0"]
# A fit of some 80 short evaluations (the fits' default integrator) on one
# thread: a few seconds, stopped after its grid of 4.
SMALL_FIT = ["--free", "signm=0.8:2", "--free", "mu=5:9", "--grid", "2", "--profile", "2",
             "--jobs", "1"]


class Recovery(unittest.TestCase):
    def test_noisy_three_parameters_within_two_sigma(self):
        out = os.path.join(TMP.name, "noisy")
        rc, stdout, err = finish(ufpfit(
            "fit", os.path.join(TMP.name, "noisy.csv"), "--free", "signm=0.8:2",
            "--free", "mu=5:9.5", "--free", "an0=20000:45000", "--grid", "3",
            "--profile", "3", "--jobs", JOBS, "--output-dir", out))
        self.assertEqual(rc, 0, err)
        fit = load(out)
        self.assertEqual(fit["status"], "completed")
        truth = {"signm": 1.3, "mu": 7.4, "an0": 33000.0}
        for name, value in truth.items():
            best, sigma = fit["best"][name], fit["uncertainty"][name]
            self.assertLessEqual(abs(best - value), 2 * sigma, f"{name}: {best} +- {sigma}")
            self.assertLess(sigma, 0.5 * (fit["inputs"]["free"][list(truth).index(name)]["hi"]
                                          - fit["inputs"]["free"][list(truth).index(name)]["lo"]))
        # The observation's own sigma is used: the reduced chi-square is near 1.
        self.assertEqual(fit["problem"]["uncertainty"], "the observation's sigma")
        self.assertLess(abs(fit["reduced_chi_square"] - 1), 0.5)
        self.assertEqual(fit["degrees_of_freedom"], 72 - 3)
        self.assertEqual(len(fit["covariance"]["matrix"]), 3)
        self.assertEqual(fit["covariance"]["order"], ["signm", "mu", "an0"])
        self.assertEqual(len(fit["inputs"]["observation_sha256"]), 64)
        # The fits' default settings, recorded with the others.
        self.assertEqual(fit["inputs"]["defaults"], {"integrator": "2", "itol": "1e-6"})
        for e in fit["evaluations"]:
            self.assertEqual(set(e["values"]), set(truth))
            for s in (["ntraj", "60"], ["integrator", "2"], ["itol", "1e-6"]):
                self.assertIn(s, e["run"]["settings"])
        for fig in fit["figures"].values():
            self.assertGreater(os.path.getsize(fig), 10000, fig)
        # Profiles re-optimised over the other two: each point's chi-square is
        # that of the run at the point found (its values recorded), no point
        # beats the best fit by more than the searches' tolerance, and at the
        # best value the profile is the best.
        chi_of = {tuple(sorted(e["values"].items())): e["chi_square"]
                  for e in fit["evaluations"] if e["status"] == "ok"}
        for name, p in fit["profiles"].items():
            self.assertEqual(len(p["others"]), len(p["values"]))
            for v, chi, at, runs in zip(p["values"], p["chi_square"], p["others"], p["runs"]):
                self.assertEqual(at[name], v)
                self.assertEqual(chi_of[tuple(sorted(at.items()))], chi)
                self.assertGreaterEqual(chi, fit["chi_square"] * (1 - F.PROFILE_TOLERANCE))
                self.assertGreaterEqual(runs, 1)
            if fit["best"][name] in p["values"]:
                k = p["values"].index(fit["best"][name])
                self.assertLessEqual(p["chi_square"][k], fit["chi_square"] * (1 + 1e-3))
            # Other free parameters move along the profile.
            moved = {o for at in p["others"] for o, x in at.items()
                     if o != name and x != fit["best"][o]}
            self.assertTrue(moved, name)
        self.assertGreater(fit["profile_runs_per_point"], 1)
        self.assertRegex(err, r"ufpfit: profiles: \d+ points, each re-optimised over the "
                              r"other free parameters: \d+ runs, [\d.]+ a point")
        self.assertTrue(os.path.exists(os.path.join(out, "best", "ufpbox.nc")))
        self.assertTrue(os.path.exists(os.path.join(out, "best", "ufpbox-run.json")))

    def test_noise_free_recovered_with_the_explicit_integrator(self):
        whole = os.path.join(TMP.name, "whole")
        rc, stdout, err = finish(ufpfit("fit", os.path.join(TMP.name, "clean.csv"),
                                        *CLEAN_FIT, *EXPLICIT, "--output-dir", whole))
        self.assertEqual(rc, 0, err)
        self.assertRegex(err, r"ufpfit: grid: 9/9 runs, elapsed \d:\d\d:\d\d, about "
                              r"\d:\d\d:\d\d left")
        self.assertRegex(stdout, r"best: signm=1\.3\d* \+- [\d.e-]+ mu=7\.4")
        fit = load(whole)
        for name, value in (("signm", 1.3), ("mu", 7.4)):
            self.assertLess(abs(fit["best"][name] / value - 1), 1e-2, name)
        self.assertLess(fit["chi_square"], 1e-2)
        for e in fit["evaluations"]:
            self.assertIn(["integrator", "0"], e["run"]["settings"])

    def test_resume_after_ctrl_c_ends_where_the_whole_fit_ends(self):
        obs = os.path.join(TMP.name, "clean.csv")
        small = os.path.join(TMP.name, "small")
        rc, _, err = finish(ufpfit("fit", obs, *SMALL_FIT, "--output-dir", small))
        self.assertEqual(rc, 0, err)
        fit = load(small)
        self.assertGreater(len(fit["evaluations"]), 20)

        # The same fit, interrupted after the grid, then resumed.
        part = os.path.join(TMP.name, "part")
        proc = ufpfit("fit", obs, *SMALL_FIT, "--output-dir", part)
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            time.sleep(0.02)
            try:
                if len(load(part)["evaluations"]) >= 6:
                    break
            except (OSError, ValueError, KeyError):
                pass
        proc.send_signal(signal.SIGINT)
        rc, _, err = finish(proc)
        self.assertEqual(rc, 130, err)
        self.assertRegex(err, r"ufpfit: interrupted by SIGINT; .*fit\.json holds the \d+ "
                              r"evaluations finished, and --resume continues the fit")
        partial = load(part)
        self.assertEqual(partial["status"], "interrupted")
        self.assertNotIn("best_run", partial)
        n_partial = len(partial["evaluations"])
        self.assertGreaterEqual(n_partial, 6)
        self.assertLess(n_partial, len(fit["evaluations"]))
        rc, _, err = finish(ufpfit("fit", obs, *SMALL_FIT, "--output-dir", part))
        self.assertEqual(rc, 2)
        self.assertIn("fit.json exists: give --resume", err)
        rc, _, err = finish(ufpfit("fit", obs, *SMALL_FIT, "--output-dir", part, "--resume"))
        self.assertEqual(rc, 0, err)
        self.assertIn(f"resuming {os.path.join(part, 'fit.json')}: {n_partial} evaluations", err)
        resumed = load(part)
        self.assertEqual(resumed["status"], "completed")
        # The search is deterministic: the same points, the same result.
        self.assertEqual(resumed["best"], fit["best"])
        self.assertEqual(resumed["covariance"], fit["covariance"])
        # (recorded in the order they finish, which the threads decide)
        runs = lambda f: sorted(json.dumps(e["run"]) for e in f["evaluations"])
        self.assertEqual(runs(resumed), runs(fit))
        # A resume with other inputs is refused.
        rc, _, err = finish(ufpfit("fit", obs, *SMALL_FIT, "--output-dir", part, "--resume",
                                   "--set", "tempinit=300"))
        self.assertEqual(rc, 2)
        self.assertIn("is a fit with another settings", err)


class ImplicitRecovery(unittest.TestCase):
    def test_noise_free_recovered_to_1e_3_with_the_implicit_integrator(self):
        # The truth lies on no point of the coarse grid (0.8, 1.4, 2 x 5, 7, 9); the
        # fit's runs have the truth's settings (the built-in itol, not the fits' default).
        out = os.path.join(TMP.name, "implicit")
        rc, stdout, err = finish(ufpfit("fit", os.path.join(TMP.name, "implicit.csv"),
                                        *CLEAN_FIT, "--set", "integrator=1",
                                        "--set", "itol=1e-4", "--output-dir", out))
        self.assertEqual(rc, 0, err)
        fit = load(out)
        self.assertEqual(fit["status"], "completed")
        for name, value in (("signm", 1.45), ("mu", 6.6)):
            self.assertLess(abs(fit["best"][name] / value - 1), 1e-3,
                            f"{name}: {fit['best'][name]}")
        self.assertLess(fit["chi_square"], 1e-6)
        for e in fit["evaluations"]:
            self.assertIn(["integrator", "1"], e["run"]["settings"])


class Inputs(unittest.TestCase):
    def test_bad_input_status_2(self):
        obs = os.path.join(TMP.name, "clean.csv")
        cases = [
            (["--free", "signm=2:1", "--free", "mu=5:9"], "--free 'signm=2:1': LO 2 must be "
                                                          "below HI 1"),
            (["--free", "signm=a:1", "--free", "mu=5:9"], "NAME=LO:HI with finite numbers"),
            (["--free", "mu=5:9"], "the run parameter signm is neither free"),
            (["--free", "signm=1:2", "--free", "mu=5:9", "--free", "mu=6:7"], "--free mu given "
                                                                             "twice"),
            (["--free", "signm=1:2", "--free", "mu=5:9", "--free", "coagulation=0:1"],
             "--free coagulation: an integer setting cannot be free"),
            (["--free", "signm=1:2", "--free", "mu=5:9", "--set", "mu=3"], "mu is both free"),
            (["--free", "signm=1:2", "--free", "mu=5:9", "--set", "ntraj=30"],
             "clean.csv:4: time 40 s is outside the run"),
            # A setting the model lacks goes to the model, which names it.
            (["--free", "signm=1:2", "--free", "mu=5:9", "--set", "no_such_setting=1"],
             "no_such_setting"),
            (["--free", "signm=1:2", "--free", "mu=5:9", "--executor", "dask"],
             "--executor dask needs --scheduler ADDRESS"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, _, err = finish(ufpfit("fit", obs, *args, "--output-dir",
                                           os.path.join(TMP.name, "never")))
                self.assertEqual(rc, 2, err)
                self.assertIn(message, err)
                self.assertTrue(err.startswith("ufpfit: "), err)
        self.assertFalse(os.path.exists(os.path.join(TMP.name, "never", "fit.json")))


class OutputEnd(unittest.TestCase):
    def test_steps_that_reach_the_last_observation(self):
        # The run must write a record at or after the observation's last
        # time: at the established marks, or at a multiple of the interval.
        from ufpbox.fit import FitError, output_end
        cases = [(100, 1, 0, 100), (61, 1, 0, 80), (30, 1, 0, 60), (61, 1, 1, 61),
                 (61, 1, 30, 90), (61, 0.5, 30, 180), (7200, 1, 60, 7200), (10800, 2, 600, 5400)]
        for t_last, dtime, interval, steps in cases:
            with self.subTest(t_last=t_last, dtime=dtime, interval=interval):
                self.assertEqual(output_end(t_last, dtime, interval), steps)
        with self.assertRaisesRegex(FitError, "after the main stage's last output at 3600 s"):
            output_end(3700, 1)


class Mcmc(unittest.TestCase):
    def test_posterior_samples_and_corner_plot(self):
        out = os.path.join(TMP.name, "mcmc")
        rc, _, err = finish(ufpfit("fit", os.path.join(TMP.name, "noisy.csv"),
                                   "--free", "signm=1:1.6", "--free", "mu=7:8",
                                   "--set", "an0=33000", "--grid", "2", "--profile", "2",
                                   "--mcmc", "--mcmc-steps", "6", "--mcmc-walkers", "6",
                                   "--jobs", JOBS, "--output-dir", out))
        self.assertEqual(rc, 0, err)
        fit = load(out)
        m = fit["mcmc"]
        self.assertEqual((m["walkers"], m["steps"], m["burn_in"]), (6, 6, 3))
        self.assertEqual(np.array(m["samples"]).shape, (18, 2))
        self.assertTrue(all(1 <= s <= 1.6 and 7 <= u <= 8 for s, u in m["samples"]))
        self.assertGreater(os.path.getsize(fit["figures"]["corner"]), 10000)
        # Redirected, the steps end in one line with the acceptance fraction;
        # no line per step's batch of runs; a chain this short is named so.
        self.assertNotRegex(err, r"mcmc: \d+/\d+ runs")
        self.assertEqual(len(re.findall(r"^ufpfit: mcmc: 6/6 steps, elapsed .*, acceptance "
                                        r"\d\.\d\d", err, re.M)), 1, err)
        self.assertRegex(err, r"warning: the chain of 6 steps is .*; the samples and their "
                              r"contours want at least 50 ")
        self.assertIn("autocorrelation_time", m)


class CornerContours(unittest.TestCase):
    def test_sigma_levels_enclose_their_shares_of_a_gaussian(self):
        # A correlated 2-d Gaussian: the highest-density regions at the two
        # levels hold 1 - exp(-1/2) and 1 - exp(-2) of the samples, and the
        # 1 sigma region is the ellipse of Mahalanobis distance 1.
        rng = np.random.default_rng(5)
        cov = np.array([[1.0, 0.8], [0.8, 1.0]])
        xy = rng.multivariate_normal([0, 0], cov, size=400_000)
        h, xe, ye = np.histogram2d(xy[:, 0], xy[:, 1], bins=120, range=[[-5, 5], [-5, 5]])
        one, two = F.sigma_levels(h)
        self.assertGreater(one, two)
        for level, share in ((one, 0.3935), (two, 0.8647)):
            self.assertAlmostEqual(h[h >= level].sum() / h.sum(), share, delta=0.005)
        xc, yc = np.meshgrid(0.5 * (xe[1:] + xe[:-1]), 0.5 * (ye[1:] + ye[:-1]), indexing="ij")
        d2 = np.einsum("...i,ij,...j", np.stack([xc, yc], -1), np.linalg.inv(cov),
                       np.stack([xc, yc], -1))
        inside = h >= one
        self.assertLess(abs(np.sqrt(d2[inside].max()) - 1.0), 0.15)
        self.assertEqual(F.sigma_levels(np.zeros((3, 3))), [])


class Dask(unittest.TestCase):
    def test_local_cluster_sweep_same_bits_as_threads(self):
        import distributed
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None,
                                           silence_logs=50)
        self.addCleanup(cluster.close)
        settings = {"ntraj": 60}
        axes = {"signm": ["1", "1.5", "2"], "mu": ["4", "6", "8"]}
        ex = X.executor("dask", scheduler=cluster.scheduler_address)
        self.addCleanup(ex.close)
        self.assertEqual(ex.workers, 2)
        remote = X.sweep(axes, settings, ex=ex)
        local = ufpbox.sweep(signm="1,1.5,2", mu="4,6,8", settings=settings, jobs=3)
        for name in ("number", "mass", "total_mass", "diameter", "gas", "initial_number"):
            a = np.ascontiguousarray(remote[name].transpose(*local[name].dims).values)
            b = np.ascontiguousarray(local[name].values)
            self.assertEqual(a.shape, b.shape, name)
            self.assertTrue(np.array_equal(a.view(np.uint64), b.view(np.uint64)), name)
        # The command line: the same file's variables from both executors.
        files = {}
        for kind in ("threads", "dask"):
            files[kind] = os.path.join(TMP.name, f"sweep-{kind}.nc")
            extra = ["--scheduler", cluster.scheduler_address] if kind == "dask" else []
            rc, out, err = finish(ufpfit("sweep", "--axis", "signm=1,2", "--axis",
                                         "tempinit=296:300:4", "--set", "mu=6", "--set",
                                         "ntraj=60", "--executor", kind, *extra,
                                         "--output", files[kind]))
            self.assertEqual(rc, 0, err)
            self.assertIn("4 runs", out)
        import xarray as xr
        with xr.open_dataset(files["threads"]) as a, xr.open_dataset(files["dask"]) as b:
            self.assertEqual(dict(a.sizes)["tempinit"], 2)
            for name in a.data_vars:
                self.assertTrue(np.array_equal(a[name].values, b[name].values, equal_nan=True),
                                name)


if __name__ == "__main__":
    unittest.main()
