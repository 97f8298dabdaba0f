"""Settings in time (``forcing=`` of ``ufpbox.run`` and ``ufpbox.sweep``, the
program's --forcing FILE): a file of constant columns gives the run of the
same settings bit for bit; a temperature ramp gives what the program writes
for it, at the output interval's times; the sweep's pairs are the single
runs; a bad file is a ValueError with its file, line and column.

The runs are made in this process by the compiled extension ufpbox._core.
"""

import os
import subprocess
import tempfile
import unittest

import numpy as np

from tests.core import core_missing, require_core

try:
    import ufpbox
except ImportError:  # setUpModule says why
    ufpbox = None

EXE = os.environ.get("UFPBOX", "ufpbox")
SETTINGS = {"ntraj": 60, "integrator": 2, "output_interval": 10}


def setUpModule():
    require_core(core_missing())


class Forcing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ramp = cls.write("ramp.csv", "time,tempinit (K)\n0,298\n30,290\n60,288\n")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def write(cls, name, text):
        path = os.path.join(cls.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_constant_columns_give_the_same_settings_run(self):
        path = self.write("constant.csv", "time,tempinit,vent\n0,291.5,12\n60,291.5,12\n")
        forced = ufpbox.run(2, 9.5, SETTINGS, forcing=path)
        fixed = ufpbox.run(2, 9.5, {**SETTINGS, "tempinit": 291.5, "vent": 12})
        for v in ("number", "mass", "gas", "diameter"):
            np.testing.assert_array_equal(forced[v].values, fixed[v].values, v)

    def test_a_ramp_is_what_the_program_writes(self):
        ds = ufpbox.run(2, 9.5, SETTINGS, forcing=self.ramp)
        self.assertEqual(list(ds.time.values), [0, 10, 20, 30, 40, 50, 60])
        out = os.path.join(self.tmp.name, "program")
        sets = [a for k, v in SETTINGS.items() for a in ("--set", f"{k}={v}")]
        subprocess.run([EXE, "--signm", "2", "--mu", "9.5", *sets, "--forcing", self.ramp,
                        "--full-precision", "--output-dir", out], check=True,
                       capture_output=True)
        text = ufpbox.open_run(out)
        np.testing.assert_allclose(ds.number.sel(box=[1]).values, text.number.values,
                                   rtol=1e-15)
        plain = ufpbox.run(2, 9.5, SETTINGS)
        # Cooler air: the particles keep more mass than at a constant 298 K.
        held = ds.total_mass.sum(("box", "bin")).values
        self.assertTrue(np.all(held[1:] > plain.total_mass.sum(("box", "bin")).values[1:]))

    def test_a_sweep_passes_the_file_to_every_pair(self):
        sw = ufpbox.sweep(2, [9.5, 10], SETTINGS, forcing=self.ramp, jobs=2)
        for mu in (9.5, 10):
            one = ufpbox.run(2, mu, SETTINGS, forcing=self.ramp)
            np.testing.assert_array_equal(sw.number.sel(signm=2, mu=mu).values,
                                          one.number.values)

    def test_a_bad_file_names_its_place(self):
        path = self.write("bad.csv", "time,tempinit\n0,298\n60,-4\n")
        with self.assertRaisesRegex(ValueError, "bad.csv:3: column 2 \\(tempinit\\): tempinit -4 "
                                                "must be > 0"):
            ufpbox.run(2, 9.5, SETTINGS, forcing=path)
        with self.assertRaisesRegex(ValueError, "bad.csv:3: column 2"):
            ufpbox.sweep(2, [9.5, 10], SETTINGS, forcing=path)


if __name__ == "__main__":
    unittest.main()
