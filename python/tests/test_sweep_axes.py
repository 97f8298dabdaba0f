"""Sweeps that grid settings: ``ufpbox.sweep(..., axes={NAME: values})``
against single runs (bit for bit), against the program's ``ufpbox sweep
--axis`` read back by ``open_sweep``, and their bad input; ``ufpfit sweep``
checks a setting's values as ``--set`` does.

Needs the compiled extension ufpbox._core (as tests.test_module).
"""

import io
import os
import subprocess
import tempfile
import unittest

import numpy as np

from tests import realruns
from tests.test_module import assert_bits, same_dataset, setUpModule  # noqa: F401

try:
    import ufpbox
    from ufpbox import ufpfit, ufpread
except ImportError:
    pass

SETTINGS = {"ntraj": 3}
AXES = {"an0": [1e4, "2.5e4"], "tempinit": "290:300:10"}
AXIS_COORDS = ["signm", "mu", "an0", "tempinit", "signm_text", "mu_text", "an0_text",
               "tempinit_text", "pair_status"]


class ModuleSweepOverSettings(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.sw = ufpbox.sweep("2", [9.5, 12], SETTINGS, jobs=4, axes=AXES)

    def test_one_dimension_per_axis_after_signm_and_mu(self):
        sw = self.sw
        self.assertEqual(sw.number.dims,
                         ("signm", "mu", "an0", "tempinit", "time", "box", "bin"))
        self.assertEqual(list(sw.an0_text.values), ["10000.0", "2.5e4"])
        self.assertEqual(list(sw.tempinit.values), [290.0, 300.0])
        self.assertEqual(sw.tempinit.attrs["long_name"], "setting tempinit")
        self.assertEqual(sw.pair_status.dims, ("signm", "mu", "an0", "tempinit"))
        self.assertTrue((sw.pair_status.values == "completed").all())
        self.assertEqual(sw.attrs["title"],
                         "ufpbox sweep of 1 signm x 2 mu x 2 an0 x 2 tempinit values, main stage")
        # The gridded settings are coordinates, not common attributes.
        self.assertNotIn("setting_an0", sw.attrs)
        self.assertEqual(sw.attrs["setting_ntraj"], 3)

    def test_every_point_equals_its_single_run(self):
        for mu in ("9.5", "12"):
            for an0 in ("1e4", "2.5e4"):
                for t in ("290", "300"):
                    one = ufpbox.run("2", mu, {**SETTINGS, "an0": an0, "tempinit": t})
                    point = self.sw.sel(signm=2.0, mu=float(mu), an0=float(an0),
                                        tempinit=float(t)).drop_vars(AXIS_COORDS)
                    same_dataset(self, point, one, f"mu={mu} an0={an0} tempinit={t}")

    def test_the_programs_sweep_reads_back_to_the_same_values(self):
        with tempfile.TemporaryDirectory() as folder:
            p = subprocess.run(
                [realruns.program(), "sweep", "--signm", "2", "--mu", "9.5,12",
                 "--axis", "an0=10000.0,2.5e4", "--axis", "tempinit=290:300:10",
                 "--set", "ntraj=3", "--netcdf", "--jobs", "4", "--output-dir", folder],
                capture_output=True, text=True, timeout=300)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertTrue(os.path.isfile(os.path.join(
                folder, "signm=2", "mu=12", "an0=2.5e4", "tempinit=300", "ufpbox.nc")))
            read = ufpread.open_sweep(folder, source="netcdf")
        self.assertEqual(read.number.dims, self.sw.number.dims)
        for c in ("an0", "tempinit", "an0_text", "tempinit_text"):
            np.testing.assert_array_equal(read[c].values, self.sw[c].values, c)
        for v in ("number", "mass", "diameter", "gas"):
            assert_bits(self, read[v].values, self.sw[v].values, v)

    def test_bad_axes_name_the_setting_and_the_value(self):
        cases = (
            ({"axes": {"nosuch": [1]}}, 'unknown setting "nosuch"'),
            ({"axes": {"coagulation": [1.5]}},
             'bad value "1.5" for coagulation: not a 32-bit integer'),
            ({"axes": {"an0": "1,x"}}, 'bad value "x" for an0: not a number'),
            ({"axes": {"an0": [-1, 1]}},
             "signm=2 mu=9.5 an0=-1: bad value -1 for an0: must be >= 0"),
            ({"axes": {"an0": [1]}, "settings": {"an0": 2}}, "an0 is both in axes and in settings"),
            ({"axes": {"mu": [1]}}, "mu is a run parameter"),
            ({"axes": {"an0": [1e4, "1e4"]}}, 'an0 lists the value "10000.0" twice (as "1e4")'),
        )
        for kwargs, says in cases:
            with self.subTest(kwargs):
                settings = kwargs.pop("settings", SETTINGS)
                with self.assertRaises(ValueError) as cm:
                    ufpbox.sweep("2", "9.5", settings, **kwargs)
                self.assertIn(says, str(cm.exception))


class SweepFigureOfGriddedSettings(unittest.TestCase):

    def test_the_overview_takes_one_value_of_each_gridded_setting(self):
        from ufpbox import ufpplot
        sw = ufpbox.sweep("1,2", "9.5,12", SETTINGS, jobs=4, axes={"an0": "1e4,2e4"})
        with self.assertRaises(ValueError) as cm:
            ufpplot.make_sweep_figure(sw)
        self.assertIn("the sweep also grids an0 (2 values): the overview maps signm x mu",
                      str(cm.exception))
        one = sw.sel(an0=[2e4])                        # an axis of one value is dropped
        summary = ufpplot.sweep_summary(one)
        self.assertEqual(summary["total_number"].dims, ("signm", "mu"))
        ufpplot.plt.close(ufpplot.make_sweep_figure(one))


class UfpfitSweepChecksSettings(unittest.TestCase):

    def test_a_setting_axis_is_checked_as_set_checks_it(self):
        with tempfile.TemporaryDirectory() as folder:
            out, err = io.StringIO(), io.StringIO()
            status = ufpfit.main(["sweep", "--axis", "signm=2", "--axis", "mu=9.5",
                                  "--axis", "ntraj=1.5", "--output",
                                  os.path.join(folder, "s.nc")], out, err)
        self.assertEqual(status, 2)
        self.assertIn('bad value "1.5" for ntraj: not a 32-bit integer', err.getvalue())


if __name__ == "__main__":
    unittest.main()
