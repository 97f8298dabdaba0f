"""The user's own component table (``components=`` of ``ufpbox.run``, the
program's --components FILE): the built-in table written by
--print-components and read back gives the built-in run bit for bit; C*
ten times lower everywhere makes the particles lose less mass (the
direction Raoult's law gives); C* given as cstar is the vapour pressure
p = C* R T / M; bad tables refused with file, line and column.

Needs the compiled extension ufpbox._core, as test_module does.
"""

import csv
import io
import os
import subprocess
import tempfile
import unittest

import numpy as np

from tests.core import require_core

try:
    import ufpbox
    from ufpbox import _core  # noqa: F401
    _MISSING = None
except ImportError as e:
    _MISSING = str(e)

EXE = os.environ.get("UFPBOX", "ufpbox")
SETTINGS = {"ntraj": "60"}


def setUpModule():
    require_core(_MISSING)


def builtin_table():
    return subprocess.run([EXE, "--print-components"], check=True, capture_output=True,
                          text=True).stdout


class Components(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.text = builtin_table()
        cls.rows = list(csv.reader(io.StringIO(cls.text)))
        cls.builtin = ufpbox.run(2, 9.5, SETTINGS)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def write(self, rows, name):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", newline="") as f:
            csv.writer(f, lineterminator="\n").writerows(rows)
        return path

    def test_builtin_table_gives_the_builtin_run(self):
        path = self.write(self.rows, "builtin.csv")
        ds = ufpbox.run(2, 9.5, SETTINGS, components=path)
        for v in ("number", "mass", "gas", "diameter"):
            np.testing.assert_array_equal(ds[v].values, self.builtin[v].values, v)
        again = subprocess.run([EXE, "--components", path, "--print-components"], check=True,
                               capture_output=True, text=True).stdout
        self.assertEqual(again, self.text)

    def lower_volatility(self, how):
        head = self.rows[0]
        k = head.index("vapresinit (Pa)")
        rows = [list(r) for r in self.rows]
        if how == "vapresinit":
            for r in rows[1:]:
                r[k] = repr(float(r[k]) / 10)
        else:  # the same as cstar at 298 K: C* = p M / (R T)
            m = head.index("rmm (kg mol-1)")
            rows[0][k] = "cstar (ug m-3)"
            for r in rows[1:]:
                p, mm = float(r[k]) / 10, float(r[m])
                r[k] = repr(p * mm / (8.314000129699707 * 298.0) / 9.999999717180685e-10)
        return self.write(rows, f"low_{how}.csv")

    def test_lower_saturation_concentration_evaporates_less(self):
        m0 = self.builtin.total_mass.sel(box=1).sum("bin").values
        runs = {how: ufpbox.run(2, 9.5, SETTINGS, components=self.lower_volatility(how))
                for how in ("vapresinit", "cstar")}
        low = runs["vapresinit"].total_mass.sel(box=1).sum("bin").values
        self.assertEqual(low[0], m0[0])        # the same start
        self.assertLess(m0[-1], m0[0])         # the built-in run loses mass,
        self.assertGreater(low[-1], m0[-1])    # the less volatile one less of it
        self.assertLess(m0[0] - low[-1], 0.7 * (m0[0] - m0[-1]))
        # cstar is the same table written as C*, to single precision.
        np.testing.assert_allclose(runs["cstar"].total_mass.values,
                                   runs["vapresinit"].total_mass.values, rtol=1e-5)

    def test_bad_tables(self):
        head, rows = self.rows[0], self.rows[1:]

        def with_cell(row, col, value):
            r = [list(x) for x in self.rows]
            r[row][col] = value
            return r
        k_rmm = head.index("rmm (kg mol-1)")
        k_vp = head.index("vapresinit (Pa)")
        k_m1 = head.index("mfm1bkgr (1)")
        cases = [
            (with_cell(0, 3, "viscosity (Pa s)"),
             r":1: column 4 \(viscosity \(Pa s\)\): unknown column 'viscosity'"),
            (with_cell(0, 2, "deltah (kJ mol-1)"),
             r":1: column 3 \(deltah \(kJ mol-1\)\): unit 'kJ mol-1' is not the column's: "
             r"write deltah \(J mol-1\)"),
            (with_cell(3, k_vp, "-1e-7"),
             r":4: column 5 \(vapresinit \(Pa\)\): vapresinit -1e-7 must be >= 0"),
            (with_cell(2, k_rmm, "heavy"),
             r":3: column 2 \(rmm \(kg mol-1\)\): rmm 'heavy' is not a number"),
            (with_cell(5, k_m1, "0.2"),
             r":1: column \d+ \(mfm1bkgr \(1\)\): the mass fractions sum to 1.06\d*, not 1 "
             r"within 1e-3"),
            (with_cell(4, 0, "7"), r":5: column 1 \(component\): component 7 where component "
                                   r"4 is expected"),
            ([head] + rows[:17], r": 17 rows of components, 18 expected"),
            ([[h for h in head if h != "surftens (N m-1)"]] +
             [[c for i, c in enumerate(r) if i != 3] for r in rows],
             r":1: no column surftens \(N m-1\)"),
        ]
        for n, (table, message) in enumerate(cases):
            with self.subTest(message=message):
                path = self.write(table, f"bad{n}.csv")
                p = subprocess.run([EXE, "--components", path, "--set", "ntraj=1",
                                    "--output-dir", os.path.join(self.tmp.name, f"out{n}")],
                                   capture_output=True, text=True,
                                   env={**os.environ, "signm": "2", "mu": "9.5"})
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertRegex(p.stderr, "^ufpbox: " + path.replace(".", r"\.") + message)
                self.assertEqual(p.stdout, "")
                self.assertFalse(os.path.exists(os.path.join(self.tmp.name, f"out{n}")))
                with self.assertRaisesRegex(ValueError, message):
                    ufpbox.run(2, 9.5, SETTINGS, components=path)


if __name__ == "__main__":
    unittest.main()
