"""ufpfit sensitivity and ufpbox.sensitivity: the estimators against the
Ishigami function's known indices through the design, estimation and
bootstrap of the model's analysis; a model case with a known answer (an
input of a process that is off gets total index 0; with condensation only
signm and mu hold most of the variance of N < 10 nm); threads and Dask give
the same record bit for bit; --resume after SIGINT gives the uninterrupted
result; failed runs drop their base rows and stop the analysis past 1 %;
bad input exits 2 before any run.

Needs ufpbox._core and OpenTURNS (skipped without them unless
UFP_REQUIRE_CORE is set).
"""

import json
import math
import os
import signal
import subprocess
import sys
import time
import unittest

import numpy as np

from tests import realruns
from tests.realruns import ufpfit_main
from tests.core import require_core

try:
    import ufpbox
    from ufpbox import _core  # noqa: F401
    from ufpbox import executor as X
    from ufpbox import sensitivity_analysis as sa
    from ufpbox import ufpfit
    import openturns  # noqa: F401
    _MISSING = None
except ImportError as e:
    _MISSING = str(e)


def setUpModule():
    require_core(_MISSING)


# Ishigami (a = 7, b = 0.1) on [-pi, pi]^3: the analytic indices.
A, B = 7.0, 0.1
_V = A ** 2 / 8 + B * math.pi ** 4 / 5 + B ** 2 * math.pi ** 8 / 18 + 0.5
_V1 = 0.5 * (1 + B * math.pi ** 4 / 5) ** 2
_V2 = A ** 2 / 8
_V13 = B ** 2 * math.pi ** 8 * (1 / 18 - 1 / 50)
ISHIGAMI_FIRST = [_V1 / _V, _V2 / _V, 0.0]
ISHIGAMI_TOTAL = [(_V1 + _V13) / _V, _V2 / _V, _V13 / _V]


def ishigami(x):
    x = np.asarray(x)
    return np.sin(x[:, 0]) + A * np.sin(x[:, 1]) ** 2 + B * x[:, 2] ** 4 * np.sin(x[:, 0])


def without_run_fields(doc):
    """The record without the fields that say when and how the runs were
    made (its timing and executor)."""
    return {k: v for k, v in doc.items() if k not in ("timing", "executor")}


def read_json(path):
    with open(path) as f:
        return json.load(f)


# A short model case: 60 s of condensation, two inputs that matter and the
# wind speed of the deposition, which is off.
MODEL_ARGS = ["--vary", "signm=1.5:3", "--vary", "mu=8.5:11", "--vary", "ws=0.5:5",
              "--set", "ntraj=60", "--outputs", "number_below_10nm,mean_diameter",
              "--times", "60", "--bootstrap", "40", "--seed", "3", "--no-figures"]


class Ishigami(unittest.TestCase):
    def test_indices_within_003_at_n_4096_for_every_estimator(self):
        inputs = [sa.Input(f"x{i}", -math.pi, math.pi) for i in (1, 2, 3)]
        for estimator in sa.ESTIMATORS:
            r = sa.sobol_indices(ishigami, inputs, 2 ** 12, estimator=estimator,
                                 bootstrap=20, seed=5)[0]
            for i in range(3):
                self.assertAlmostEqual(r["first_order"][i], ISHIGAMI_FIRST[i], delta=0.03,
                                       msg=f"{estimator} S{i + 1}")
                self.assertAlmostEqual(r["total_order"][i], ISHIGAMI_TOTAL[i], delta=0.03,
                                       msg=f"{estimator} T{i + 1}")
                for key in ("first_order", "total_order"):
                    lo, hi = r[f"{key}_interval"][i]
                    self.assertLessEqual(lo, r[key][i] + 1e-12, (estimator, key, i))
                    self.assertGreaterEqual(hi, r[key][i] - 1e-12, (estimator, key, i))

    def test_seed_decides_design_and_bootstrap(self):
        inputs = [sa.Input(f"x{i}", -math.pi, math.pi) for i in (1, 2, 3)]
        one = sa.sobol_indices(ishigami, inputs, 256, bootstrap=30, seed=9)
        again = sa.sobol_indices(ishigami, inputs, 256, bootstrap=30, seed=9)
        other = sa.sobol_indices(ishigami, inputs, 256, bootstrap=30, seed=10)
        self.assertEqual(one, again)
        self.assertNotEqual(one, other)

    def test_log_range_is_uniform_in_the_logarithm(self):
        u = sa.unit_design(1, 1024, 2)[:, 0]
        x = sa.Input("an0", 1e3, 1e5, log=True).value(u)
        self.assertTrue(np.all((x >= 1e3) & (x <= 1e5)))
        self.assertAlmostEqual(float(np.median(np.log10(x))), 4.0, delta=0.05)


class FakeRuns(realruns.TempDirTest):
    """The analysis with the model's runs replaced by a function of the
    point (no model runs): the same design, failure and estimation path."""

    def analysis(self, fail_rows=(), n=128, **kw):
        inputs = [sa.Input(f"x{i}", -math.pi, math.pi) for i in (1, 2, 3)]
        job = sa.Analysis(inputs, {}, sa.OutputSpec(("total_number",), (1,), (60.0,)),
                          samples=n, bootstrap=10, seed=1, ex=X.ThreadExecutor(2),
                          output_dir=self.path("out"), figures=False, **kw)
        self.addCleanup(job.ex.close)
        rows = {}

        def fake(point, stage="main", spec=None):
            x = np.array([[float(dict(point.settings)[f"x{i}"]) for i in (1, 2, 3)]])
            key = tuple(x[0])
            if rows.get(key) in fail_rows:
                return ("error", "run", f"made to fail (row {rows[key]})")
            return ("ok", [float(ishigami(x)[0])])

        # Replaced where the analysis looks it up, its module in ufpbox.fit
        # (ufpbox.sensitivity_analysis only names the same function).
        home = sys.modules[sa.Analysis.__module__]
        original = home.run_outputs
        home.run_outputs = fake
        self.addCleanup(setattr, home, "run_outputs", original)
        job.start()
        for r in range(n * 5):
            rows[tuple(job.values(r).values())] = r
        return job

    def test_a_failed_run_drops_its_base_row_from_every_block(self):
        n = 128
        job = self.analysis(fail_rows={n * 3 + 7}, n=n)      # block A_B^2, base row 7
        r = job.run()
        self.assertEqual(r["base_rows_used"], n - 1)
        doc = read_json(os.path.join(self.path("out"), "sensitivity.json"))
        self.assertEqual([(f["run"], f["base_row"], f["block"]) for f in doc["failures"]],
                         [(n * 3 + 7, 7, "A_B^x2")])
        self.assertEqual(doc["status"], "completed")
        # The indices are those of the design without row 7 in any block.
        keep = np.ones(n, dtype=bool)
        keep[7] = False
        y = np.full((n * 5, 1), np.nan)
        for row, v in job.outputs.items():
            y[row] = v
        want = sa.estimate(job.unit, y, n, 3, bootstrap=10, seed=1, keep=keep)[0]
        got = r["indices"]["total_number_box1_t60"]
        self.assertEqual(list(got["total_order"].values()), want["total_order"])

    def test_more_than_one_percent_lost_stops_with_the_reason(self):
        n = 128
        job = self.analysis(fail_rows={1, n + 2}, n=n)      # 2 of 128 base rows
        with self.assertRaisesRegex(sa.SensitivityFailed, "2 of the 128 base rows lost.*"
                                    "made to fail"):
            job.run()
        doc = read_json(os.path.join(self.path("out"), "sensitivity.json"))
        self.assertEqual(doc["status"], "failed")
        self.assertEqual(len(doc["failures"]), 2)


class ModelCase(realruns.TempDirTest):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.root = tempfile.mkdtemp(prefix="ufp-sa-")
        cls.threads = os.path.join(cls.root, "threads")
        status, cls.out, cls.err = ufpfit_main(["sensitivity", *MODEL_ARGS, "--samples", "64",
                                                "--jobs", "3", "--output-dir", cls.threads])
        assert status == 0, cls.err
        cls.doc = read_json(os.path.join(cls.threads, "sensitivity.json"))

    @classmethod
    def tearDownClass(cls):
        import shutil
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_switched_off_process_has_total_index_zero(self):
        for name, e in self.doc["indices"].items():
            # Identical blocks: Jansen's total index and its interval are 0.
            self.assertEqual(e["total_order"]["ws"], 0.0, name)
            self.assertEqual(e["total_order_interval"]["ws"], [0.0, 0.0], name)
            # The inputs that matter have intervals that exclude 0.
            self.assertGreater(e["total_order_interval"]["mu"][0], 0.0, name)

    def test_signm_and_mu_hold_most_of_the_variance_below_10nm(self):
        e = self.doc["indices"]["number_below_10nm_box1_t60"]
        self.assertGreater(e["total_order"]["signm"] + e["total_order"]["mu"], 0.9)
        self.assertGreater(e["first_order"]["signm"] + e["first_order"]["mu"], 0.7)

    def test_record_and_sample_file(self):
        import xarray as xr
        d = self.doc
        self.assertEqual(d["inputs"]["runs"], 64 * 5)
        self.assertEqual(d["inputs"]["estimator"], "jansen")
        self.assertEqual(len(d["sample"]["row"]), 64 * 5)
        self.assertIn("commit", d["inputs"])
        with xr.open_dataset(os.path.join(self.threads, "sample.nc")) as ds:
            self.assertEqual(ds.sizes["run"], 320)
            self.assertEqual(list(ds["input"].values), ["signm", "mu", "ws"])
            got = ds["output_value"].values[d["sample"]["row"]]
            np.testing.assert_array_equal(got, np.array(d["sample"]["output"]))
            self.assertEqual(float(ds["total_order"].sel(output="number_below_10nm_box1_t60",
                                                          input="ws")), 0.0)
        self.assertIn("ws", self.out)

    def test_dask_gives_the_same_record(self):
        import distributed
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None,
                                           silence_logs=50)
        self.addCleanup(cluster.close)
        status, _, err = ufpfit_main(["sensitivity", *MODEL_ARGS, "--samples", "64",
                                      "--executor", "dask", "--scheduler",
                                      cluster.scheduler_address,
                                      "--output-dir", self.path("dask")])
        self.assertEqual(status, 0, err)
        dask = read_json(os.path.join(self.path("dask"), "sensitivity.json"))
        self.assertEqual(dask["executor"]["kind"], "dask")
        self.assertEqual(without_run_fields(dask), without_run_fields(self.doc))

    def test_resume_after_sigint_gives_the_uninterrupted_result(self):
        folder = self.path("resumed")
        env = dict(os.environ)
        words = [sys.executable, "-m", "ufpbox.ufpfit", "sensitivity", *MODEL_ARGS,
                 "--samples", "64", "--output-dir", folder]
        proc = subprocess.Popen(words + ["--jobs", "1"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        record = os.path.join(folder, "sensitivity.json")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                if len(read_json(record)["sample"]["row"]) >= 20:
                    break
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        self.assertIn("--resume continues", err)
        part = read_json(record)
        self.assertEqual(part["status"], "interrupted")
        self.assertLess(len(part["sample"]["row"]), 320)
        done = subprocess.run(words + ["--resume", "--jobs", "3"], env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("resuming", done.stderr)
        self.assertEqual(without_run_fields(read_json(record)), without_run_fields(self.doc))


class PythonAPI(unittest.TestCase):
    def test_sensitivity_returns_the_sample_and_indices(self):
        ds = ufpbox.sensitivity({"signm": (1.5, 3.0), "an0": (1e4, 1e5, "log")},
                                {"mu": 9.5, "ntraj": 60}, outputs=["total_number"],
                                samples=64, bootstrap=5, jobs=3)
        self.assertEqual(ds.sizes["run"], 64 * 4)
        self.assertEqual(list(ds["input"].values), ["signm", "an0"])
        self.assertEqual(ds["first_order"].dims, ("output", "input"))
        # Condensation keeps the total number: an0 alone sets it (N = 64 is
        # a noisy estimate of its total index 1), signm none of it.
        self.assertGreater(float(ds["total_order"].sel(input="an0")), 0.6)
        self.assertEqual(float(ds["total_order"].sel(input="signm")), 0.0)
        self.assertEqual(ds.attrs["scale_an0"], "log")


class BadInput(realruns.TempDirTest):
    def test_refused_with_status_2_before_any_run(self):
        cases = [
            (["--vary", "signm=3:1.5"], "LO 3 must be below HI 1.5"),
            (["--vary", "nosuch=1:2"], "nosuch: no such setting"),
            (["--vary", "ntraj=10:20"], "integer setting or switch"),
            (["--vary", "signm=1:2", "--outputs", "nothing"], "unknown quantity 'nothing'"),
            (["--vary", "signm=1:2", "--samples", "1"], "--samples needs a whole number of "
                                                        "at least 2"),
            (["--vary", "signm=1:2", "--vary", "an0=1e4:2e4", "--samples", "30000"],
             "120000 runs .* at most 100000"),
            (["--vary", "signm=1:2", "--set", "signm=2"], "either varied or set"),
            (["--vary", "an0=-1:2:log"], "log range needs LO above 0"),
            (["--vary", "signm=1:2", "--set", "tempinit=-5"], "tempinit"),
            (["--vary", "signm=1:2", "--times", "61"], "no output at 61 s"),
        ]
        for args, message in cases:
            folder = self.path("never")
            status, out, err = ufpfit_main(["sensitivity", *args, "--set", "mu=9",
                                            "--set", "ntraj=60", "--output-dir", folder])
            self.assertEqual(status, 2, (args, err))
            self.assertRegex(err, message)
            self.assertFalse(os.path.exists(folder), args)


if __name__ == "__main__":
    unittest.main()
