"""The derived quantities (ufpbox.derived): the pure-Python port gives the
bits of the program's own functions (ufpbox._core) on hostile and real
distributions, the NetCDF file's variables are those of the port, and the
threshold counts are the number the comparison's rebinning puts below the
cut (which conserves number).

Needs ufpbox._core (skipped without it unless UFP_REQUIRE_CORE is set).
"""

import subprocess
import unittest

import numpy as np

from tests import realruns
from tests.core import require_core

try:
    import ufpbox
    from ufpbox import _core, comparison, derived, sizedist
    _MISSING = None
except ImportError as e:
    _MISSING = str(e)


def setUpModule():
    require_core(_MISSING)


def same_bits(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def random_boxes(seed, count):
    """Distributions that reach every branch: empty, lone, flat (two bins of
    one diameter), bins across the cuts, NaN diameters of empty bins."""
    rng = np.random.default_rng(seed)
    bw = np.full(15, 0.1337)
    for k in range(count):
        d = np.sort(10 ** rng.uniform(0.3, 2.9, 15))
        n = 10 ** rng.uniform(-3, 5, 15)
        n[rng.random(15) < 0.3] = 0.0
        if k % 5 == 1:
            d[7] = d[6]                        # neighbours of one diameter
        if k % 5 == 2:
            n[:] = 0.0
            n[4] = 123.0                       # a lone occupied bin
        if k % 5 == 3:
            n[:] = 0.0                         # empty
        d[(n == 0) & (rng.random(15) < 0.5)] = np.nan
        mass = rng.uniform(0, 1, (15, 18)) * (n > 0)[:, None]
        gas = rng.uniform(0, 2, 18)
        cstar = np.concatenate([[0.0], 10 ** rng.uniform(-13, 13, 17)])
        lo, hi = sizedist.box_edges(n, d, bw)
        yield n, d, lo, hi, mass, gas, cstar


class PortMatchesTheProgram(unittest.TestCase):
    def test_port_gives_the_programs_bits(self):
        for n, d, lo, hi, mass, gas, cstar in random_boxes(7, 60):
            want = _core.size_quantities(n, d, lo, hi)
            got = derived.size_quantities(n, d, lo, hi)
            self.assertEqual(set(got), set(want))
            for k in want:
                self.assertTrue(same_bits(got[k], want[k]), (k, got[k], want[k]))
            want = _core.mass_quantities(n, d, lo, hi, mass, gas, cstar)
            got = derived.mass_quantities(n, d, lo, hi, mass, gas, cstar)
            self.assertEqual(set(got), set(want))
            for k in want:
                self.assertTrue(same_bits(got[k], want[k]), (k, got[k], want[k]))

    def test_cuts_are_the_programs(self):
        self.assertEqual(derived.CUTS_NM, _core.reporting_cuts_nm)
        self.assertEqual(derived.VOLATILITY_CLASS_WIDTH, _core.volatility_class_width)
        self.assertEqual(derived.VOLATILITY_CLASSES, _core.volatility_classes)

    def test_bad_shapes_are_refused_by_name(self):
        with self.assertRaisesRegex(ValueError, "diameter: a 1-d array of 3"):
            _core.size_quantities([1, 2, 3], [1, 2], [1, 2, 3], [1, 2, 3])


class FileAndMemory(realruns.TempDirTest):
    def test_netcdf_variables_are_the_ports_on_the_runs_values(self):
        folder = self.path("run")
        subprocess.run([realruns.program(), "--signm", "2", "--mu", "9.5", "--set",
                        "integrator=2", "--set", "park=1", "--set", "ntraj=1820",
                        "--netcdf", "--output-dir", folder], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for stage in ("main", "second"):
            nc = ufpbox.open_run(folder, source="netcdf", stage=stage)
            mem = ufpbox.run(2, 9.5, {"integrator": 2, "park": 1, "ntraj": 1820}, stage=stage)
            ours = derived.of_run(mem)
            self.assertEqual(set(ours.data_vars), set(derived.QUANTITIES) | set(derived.BY_CLASS))
            for v in ours.data_vars:
                self.assertIn(v, nc, v)
                self.assertTrue(same_bits(ours[v].values, nc[v].values), (stage, v))
                self.assertEqual(nc[v].attrs["units"], ours[v].attrs["units"], v)
            # The text files' 4 digits give the same quantities to about 1e-3.
            text = derived.of_run(ufpbox.open_run(folder, source="text", stage=stage),
                                  ["total_number", "number_below_10nm", "mean_diameter"],
                                  classes=False)
            for v in text.data_vars:
                box = int(text["box"][0])
                np.testing.assert_allclose(text[v].sel(box=box).values,
                                           ours[v].sel(box=box).values, rtol=2e-3,
                                           err_msg=f"{stage} {v}")
            # The particle mass is the budget's total of the bins.
            self.assertTrue(np.allclose(ours["particle_mass"].values,
                                        mem["mass"].sum(("bin", "component")).values,
                                        rtol=1e-13))


class CountsAreTheRebinnedNumber(unittest.TestCase):
    def test_rebinned_on_the_cuts_gives_the_counts_and_conserves_number(self):
        bw = np.full(15, 0.1337)
        for n, d, lo, hi, *_ in random_boxes(11, 40):
            held = np.isfinite(lo) & (n > 0)
            if not held.any():
                continue
            q = derived.size_quantities(n, d, lo, hi)
            edges = np.array([min(np.min(lo[held]) * 0.5, 1.0), 10.0, 23.0, 100.0,
                              max(np.max(hi[held]) * 2.0, 1000.0)])
            r = comparison.rebin(n, d, edges, bw)
            total = q["total_number"]
            self.assertAlmostEqual(r.sum() / total, 1.0, delta=1e-13)
            for got, want in ((r[0], q["number_below_10nm"]),
                              (r[1] + r[2], q["number_10_100nm"]),
                              (r[2] + r[3], q["number_above_23nm"]),
                              (r[3], q["number_above_100nm"])):
                self.assertAlmostEqual(got / total, want / total, delta=1e-13)


class SweepMapResolvesThePairs(unittest.TestCase):
    def test_number_below_10nm_differs_between_neighbouring_pairs(self):
        sw = ufpbox.sweep([1.5, 2.0, 2.5, 3.0, 3.5], [9.0, 9.5, 10.0],
                          {"integrator": 2, "ntraj": 60})
        from ufpbox import ufpplot
        s = ufpplot.sweep_summary(sw)
        values = s["number_below_10nm"].values
        # Whole bins gave 2 values here; the pairs whose distributions hardly
        # move in 60 s (low signm, high mu) may share one.
        self.assertGreaterEqual(len(np.unique(values)), 13, values)


if __name__ == "__main__":
    unittest.main()
