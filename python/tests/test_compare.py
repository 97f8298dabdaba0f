"""The model against an instrument: rebinning over the moving-bin edges
conserves number to round-off, the edges and the time interpolation are the
documented ones, the metrics of a run against itself are zero, and
``ufpfit compare`` on a real run folder writes its metrics and figure (the
last two need the compiled module and the program)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from ufpbox import comparison as C
from ufpbox import observations as O

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))


def fake_run(times, number, diameter):
    """A dataset with the variables compare reads, for one box."""
    import xarray as xr
    number, diameter = np.asarray(number, float), np.asarray(diameter, float)
    return xr.Dataset(
        {"number": (("time", "box", "bin"), number[:, None, :]),
         "diameter": (("time", "box", "bin"), diameter[:, None, :]),
         "boundary": (("slot",), np.array([1.0, 1000.0]))},
        coords={"time": np.asarray(times, float), "box": [1]}, attrs={"title": "fake"})


def core_or_skip(test):
    try:
        from ufpbox import _core  # noqa: F401
    except ImportError as e:
        if os.environ.get("UFP_REQUIRE_CORE"):
            raise
        test.skipTest(f"the extension ufpbox._core is not built ({e})")


class Rebinning(unittest.TestCase):
    def test_edges_are_geometric_midpoints(self):
        d = np.array([40.0, 10.0, 20.0])          # not sorted
        lo, hi = C.model_edges(d)
        np.testing.assert_allclose(10 ** lo, [800 ** 0.5, 10 / 2 ** 0.5, 200 ** 0.5])
        np.testing.assert_allclose(10 ** hi, [40 * 2 ** 0.5, 200 ** 0.5, 800 ** 0.5])

    def test_empty_bins_do_not_count_and_a_lone_bin_has_the_grid_width(self):
        lo, hi = C.model_edges([10.0, 20.0, 40.0], [5.0, 0.0, 5.0])
        np.testing.assert_allclose(10 ** lo[[0, 2]], [10 / 2, 400 ** 0.5])
        self.assertTrue(np.isnan(lo[1]) and np.isnan(hi[1]))
        lo, hi = C.model_edges([10.0, 20.0], [0.0, 3.0], [0.1, 0.2])
        np.testing.assert_allclose(10 ** np.array([lo[1], hi[1]]), [20 / 10 ** 0.1,
                                                                     20 * 10 ** 0.1])

    def test_number_conserved_to_round_off(self):
        rng = np.random.default_rng(7)
        cases = {"random": np.sort(rng.uniform(1, 3, 15))[::-1],
                 "coincident": np.array([1.2, 1.2, 1.5, 1.9, 1.9, 1.9, 2.5, 3.0]),
                 "one bin": np.array([2.0])}
        for name, logd in cases.items():
            with self.subTest(name):
                d = 10 ** logd
                n = rng.uniform(0, 1e4, d.size)
                n[::4] = 0.0                                  # empty bins among them
                if d.size == 1:
                    n[0] = 7.0
                bw = np.full(d.size, 0.13)
                lo, hi = C.model_edges(d, n, bw)
                for edges in (np.logspace(np.nanmin(lo) - 0.3, np.nanmax(hi) + 0.2, 23),
                              np.array([10 ** (np.nanmin(lo) - 1), 10 ** (np.nanmax(hi) + 1)])):
                    got = C.rebin(n, d, edges, bw)
                    self.assertLessEqual(abs(got.sum() - n.sum()), 4e-16 * n.sum() * d.size)
                    self.assertTrue(np.all(got >= 0))

    def test_partial_overlap_is_even_in_log_diameter(self):
        # One bin at 10 nm between neighbours at 1 and 100 nm: edges 10^0.5, 10^1.5.
        d = np.array([1.0, 10.0, 100.0])
        n = np.array([1.0, 90.0, 1.0])          # the neighbours lie outside
        got = C.rebin(n, d, np.array([10 ** 0.5, 10.0, 10 ** 1.25]))
        np.testing.assert_allclose(got, [45.0, 22.5], rtol=1e-14)

    def test_time_interpolation(self):
        d0, d1 = np.array([10.0, 20.0, 40.0]), np.array([8.0, 19.0, 41.0])
        n = np.array([100.0, 50.0, 10.0])
        ds = fake_run([0.0, 60.0], [n, n], [d0, d1])
        edges = np.array([5.0, 12.0, 30.0, 70.0])
        dlog = np.diff(np.log10(edges))
        at = C.model_at(ds, [0.0, 15.0, 60.0], edges)
        r0, r1 = C.rebin(n, d0, edges) / dlog, C.rebin(n, d1, edges) / dlog
        np.testing.assert_array_equal(at[0], r0)
        np.testing.assert_array_equal(at[2], r1)
        np.testing.assert_allclose(at[1], 0.75 * r0 + 0.25 * r1, rtol=1e-15)
        with self.assertRaisesRegex(ValueError, "time 61 s is outside the run's outputs"):
            C.model_at(ds, [61.0], edges)


class Metrics(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        d = np.array([5.0, 9.0, 20.0, 60.0, 150.0])
        n = np.array([300.0, 500.0, 800.0, 400.0, 50.0])
        self.ds = fake_run([0.0, 60.0], [n, n], [d, d * 1.1])
        self.edges = np.logspace(np.log10(4), np.log10(250), 12)

    def test_self_comparison_is_perfect_and_scaled_one_is_not(self):
        obs = C.synthetic(self.ds, [30.0, 60.0], self.edges)
        cmp = C.compare(self.ds, obs)
        for key in ("rmse_log10", "bias_log10", "fb_number_total", "fb_number_below_10nm",
                    "fb_number_10_100nm", "fb_volume"):
            self.assertEqual(cmp.overall[key], 0.0, key)
        obs.dndlog10dp = obs.dndlog10dp * 2.0
        obs.dndlog10dp[0, 3] = np.nan                     # missing: not counted
        cmp = C.compare(self.ds, obs)
        self.assertAlmostEqual(cmp.overall["bias_log10"], -np.log10(2.0), places=12)
        self.assertAlmostEqual(cmp.overall["rmse_log10"], np.log10(2.0), places=12)
        self.assertAlmostEqual(cmp.overall["fb_number_total"], 2 * (1 - 2) / 3, places=12)
        self.assertEqual(cmp.overall["cells"], obs.dndlog10dp.size - 1)
        path = C.plot(cmp, os.path.join(self.tmp.name, "c.png"))
        self.assertGreater(os.path.getsize(path), 10000)


class RealRun(unittest.TestCase):
    def setUp(self):
        core_or_skip(self)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def program_run(self, *sets):
        """The folder of a run of the program (signm 2, mu 9.5, with
        ufpbox.nc) with the settings ``sets`` (NAME=VALUE)."""
        program = os.environ.get("UFPBOX")
        if not program:
            self.skipTest("UFPBOX (the program) not given")
        run = os.path.join(self.tmp.name, "run")
        words = [program, "--signm", "2", "--mu", "9.5", "--netcdf", "--output-dir", run]
        for s in sets:
            words += ["--set", s]
        subprocess.run(words, check=True, capture_output=True)
        return run

    def test_model_edges_are_the_programs_diameter_bounds(self):
        # The comparison rebins on the edges the program writes (its
        # diameter_bounds), not on edges of its own: equal bit for bit.
        program = os.environ.get("UFPBOX")
        if not program:
            self.skipTest("UFPBOX (the program) not given")
        from ufpbox import ufpread
        run = os.path.join(self.tmp.name, "run")
        subprocess.run([program, "--signm", "2", "--mu", "9.5", "--set", "ntraj=80",
                        "--set", "coagulation=1", "--netcdf", "--output-dir", run],
                       check=True, capture_output=True)
        ds = ufpread.open_run(run, source="netcdf")
        n, d, b = ds["number"].values, ds["diameter"].values, ds["diameter_bounds"].values
        bw = ds["bin_width"].values
        self.assertEqual(n.shape[:2], (3, 2))          # outputs at 0, 60, 80 s; two boxes
        for index in np.ndindex(n.shape[:2]):
            lo, hi = C.model_edges(d[index], n[index], bw)
            np.testing.assert_array_equal(lo, np.log10(b[index][:, 0]), str(index))
            np.testing.assert_array_equal(hi, np.log10(b[index][:, 1]), str(index))

    def test_one_grid_extent_for_text_netcdf_and_memory(self):
        # The same run read from its text files (slots 0 to 14 at 4 digits),
        # from ufpbox.nc and made in memory: one grid extent, 3.124 to
        # 795.6 nm, so a comparison keeps the same instrument bins.
        import warnings
        import ufpbox
        from ufpbox import ufpread, variables as V
        run = self.program_run("ntraj=60")
        memory = ufpbox.run(2, 9.5, {"ntraj": 60})
        want = V.grid_extent(memory)
        self.assertAlmostEqual(want[0], 3.1239, places=4)
        self.assertAlmostEqual(want[1], 795.58, places=2)
        obs = C.synthetic(memory, [60.0], np.logspace(np.log10(3.1), np.log10(800), 30),
                          noise=0.0, seed=1)
        kept = {}
        for source in ("text", "netcdf"):
            ds = ufpread.open_run(run, source=source)
            got = V.grid_extent(ds)
            np.testing.assert_allclose(got, want, rtol=2e-4, err_msg=source)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", O.ObservationWarning)
                kept[source] = C.compare(ds, obs).obs.diameter.tolist()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", O.ObservationWarning)
            kept["memory"] = C.compare(memory, obs).obs.diameter.tolist()
        self.assertEqual(kept["text"], kept["netcdf"])
        self.assertEqual(kept["text"], kept["memory"])
        self.assertEqual(len(kept["text"]), 27)   # of 29: the first and the last stick out

    def test_cli_compare_on_a_program_run(self):
        import ufpbox
        run = self.program_run("ntraj=60")
        ds = ufpbox.run(2, 9.5, {"ntraj": 60})
        obs = C.synthetic(ds, [30.0, 60.0], np.logspace(np.log10(2), np.log10(900), 20),
                          noise=0.1, seed=2)
        path = os.path.join(self.tmp.name, "obs.csv")
        O.write_csv(obs, path, digits=17)
        tool = [sys.executable, os.path.join(ROOT, "tools", "ufpfit.py")]
        env = dict(os.environ, UFPBOX_PYTHON=os.path.dirname(os.path.dirname(ufpbox.__file__)))
        done = subprocess.run(tool + ["compare", run, path], capture_output=True, text=True,
                              env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The bins reaching below 3.12 nm or above 795.6 nm lie outside the
        # grid: dropped with a warning.
        self.assertRegex(done.stderr, r"ufpfit: warning: .*obs\.csv: instrument bins 2\.349, "
                                      r"3\.24, 766\.3 nm are outside the model's grid "
                                      r"\(3\.124 to 795\.6 nm\) and are dropped")
        self.assertRegex(done.stdout, r"overall\s+0\.0\d")
        with open(os.path.join(run, "compare.json")) as f:
            metrics = json.load(f)
        self.assertEqual(metrics["time_s"], [30.0, 60.0])
        self.assertEqual(len(metrics["diameter_nm"]), 16)
        self.assertGreater(os.path.getsize(os.path.join(run, "compare.png")), 10000)
        # The file's values are those of the in-memory run: the same metrics.
        mem = C.compare(ds, path)
        self.assertEqual(mem.overall, metrics["overall"])
        bad = os.path.join(self.tmp.name, "bad.csv")
        with open(bad, "w") as f:
            f.write("time,10,20\n30,1,2\n90,1,2\n")
        done = subprocess.run(tool + ["compare", run, bad], capture_output=True, text=True,
                              env=env)
        self.assertEqual(done.returncode, 2)
        self.assertIn("bad.csv:3: time 90 s is outside the run", done.stderr)


if __name__ == "__main__":
    unittest.main()
