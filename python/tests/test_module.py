"""The Python module's runs (ufpbox.run, ufpbox.sweep) against the program's
own runs: every value equal, bit for bit, to the --full-precision records of
the same pair; parameter errors with the program's messages; sweeps equal to
single runs; no files; other Python threads run meanwhile; Ctrl-C stops runs.

Needs the compiled extension ufpbox._core (the build tree's package first on
PYTHONPATH, as CTest's python_module gives it); without it the tests are
skipped, unless UFP_REQUIRE_CORE is set.
"""

import faulthandler
import os
import re
import signal
import subprocess
import tempfile
import threading
import unittest

import numpy as np

from tests import realruns
from tests.core import require_core

try:
    import ufpbox
    from ufpbox import _core  # noqa: F401
    from ufpbox import ufpread
    _MISSING = None
except ImportError as e:
    _MISSING = str(e)


def setUpModule():
    require_core(_MISSING)


def assert_bits(test, got, want, what):
    """got and want hold the same doubles, bit for bit."""
    got = np.ascontiguousarray(got, dtype=np.float64)
    want = np.ascontiguousarray(want, dtype=np.float64)
    test.assertEqual(got.shape, want.shape, what)
    differ = got.view(np.uint64) != want.view(np.uint64)
    if differ.any():
        at = tuple(int(k) for k in np.argwhere(differ)[0])
        test.fail(f"{what}: {int(differ.sum())} values differ, first at {at}: "
                  f"{got[at]!r} != {want[at]!r}")


def options_of(settings):
    """The program's options for a settings mapping."""
    words = ["--full-precision"]
    for name, value in settings.items():
        words += ["--set", f"{name}={value}"]
    return tuple(words)


class RecordsTest(unittest.TestCase):
    """Compares a stage of a dataset with the program's records of it, each
    record field formed as the record forms it (divided by the bin width)."""

    def assert_distribution(self, ds, box, f, last=None):
        """Records `f` of one box; `last`: what field 25 holds."""
        v = ds.sel(box=box)
        bw = ds.bin_width.values
        per_bw = lambda a: a / (bw[:, None] if a.ndim == 3 else bw)
        nt = len(ds.time)
        name = f"{os.path.basename(f.path)} (box {box})"
        assert_bits(self, f.time, ds.time.values, f"{name} time")
        assert_bits(self, f.p, per_bw(v.mass.values), f"{name} fields 1-18")
        assert_bits(self, f.ptot, per_bw(v.total_mass.values), f"{name} field 19")
        assert_bits(self, f.dndlogd, per_bw(v.number.values), f"{name} field 20")
        grid = lambda a: np.broadcast_to(a, (nt, len(a)))
        assert_bits(self, f.dsf, grid(ds.diameter_fixed.values), f"{name} field 22")
        assert_bits(self, f.bw, grid(bw), f"{name} field 23")
        assert_bits(self, f.dsd, v.diameter.values, f"{name} field 24")
        if last == "dlow":  # bin j: the boundary of slot j-1
            dlow = ds.boundary.sel(slot=range(0, ufpread.NBINS)).values
            assert_bits(self, f.dlow, grid(dlow), f"{name} field 25")
        elif last == "ninit":
            assert_bits(self, f.ninit, grid(v.initial_number.values / bw), f"{name} field 25")

    def assert_main_stage(self, ds, folder, signm, mu):
        run = ufpread.read_run(folder, signm, mu)
        self.assert_distribution(ds, 1, run.dist, "dlow")
        assert_bits(self, run.gas.pgas, ds.gas.sel(box=1).values, "gas file")
        assert_bits(self, run.gas.time, ds.time.values, "gas file time")

    def assert_second_stage(self, ds, folder):
        s = ufpread.read_second_stage(folder)
        self.assert_distribution(ds, 3, s.box3)
        self.assert_distribution(ds, 4, s.box4, "ninit")
        assert_bits(self, s.gas.pgas, ds.gas.values, "fort.99 (boxes 2, 3, 4)")
        assert_bits(self, s.gas.time, ds.time.values, "fort.99 time")


# Runs of both kinds: the pair as given to ufpbox.run, its texts for the
# program, the settings.
RUN_CASES = (
    ("short default run", 2, 9.5, "2", "9.5", {"ntraj": 60}),
    ("coagulation and deposition", "1.5", 6.0, "1.5", "6.0",
     {"coagulation": 1, "deposition": 1, "ntraj": 60}),
    ("real settings", 0.75, "12", "0.75", "12",
     {"ntraj": 60, "tempinit": 300.5, "dp1": 2.5e-08, "cflcoe": 0.5}),
    ("implicit condensation", 2, 18, "2", "18", {"integrator": 1, "itol": 1e-5, "ntraj": 60}),
    ("BDF condensation", 2, 9.5, "2", "9.5", {"integrator": 2, "itol": 1e-5, "ntraj": 60}),
)
# A park run with every second-stage process on; the main stage without
# condensation keeps it short.
SECOND_STAGE = {"park": 1, "condensation": 0, "ntraj": 1820, "cond2": 1, "lag2": 0,
                "exchange2": 1, "mix2": 1, "gasdil2": 1, "gasexch2": 1}


class RunEqualsProgram(RecordsTest):
    """ufpbox.run gives the values of the command-line run, bit for bit;
    its runs are made in an empty working folder, which stays empty."""

    @classmethod
    def setUpClass(cls):
        cls._cwd = os.getcwd()
        cls._empty = tempfile.TemporaryDirectory()
        os.chdir(cls._empty.name)
        try:
            cls.datasets = {name: ufpbox.run(signm, mu, settings)
                            for name, signm, mu, _, _, settings in RUN_CASES}
            cls.main2, cls.second = ufpbox.run("2", "9.5", SECOND_STAGE, stage="both")
            cls.left = os.listdir(".")
        finally:
            os.chdir(cls._cwd)

    @classmethod
    def tearDownClass(cls):
        cls._empty.cleanup()

    def test_values_equal_the_full_precision_records(self):
        for name, _, _, signm, mu, settings in RUN_CASES:
            with self.subTest(name):
                folder = realruns.run(signm, mu, options_of(settings))
                self.assert_main_stage(self.datasets[name], folder, signm, mu)

    def test_second_stage_equals_the_records_of_units_94_98_99(self):
        folder = realruns.run("2", "9.5", options_of(SECOND_STAGE))
        self.assert_main_stage(self.main2, folder, "2", "9.5")
        self.assert_second_stage(self.second, folder)
        self.assertEqual(list(self.second.box.values), [3, 4])
        self.assertEqual(list(self.second.gas_box.values), [2, 3, 4])
        self.assertEqual(self.second.time.values[0], 1800.0)

    def test_writes_no_file(self):
        self.assertEqual(self.left, [])

    def test_same_variables_and_attributes_as_open_run(self):
        # open_run of the program's text files has box 1 and slots 0..14 and
        # the record values times the bin width: the same names, dims and
        # attributes, and values equal within a rounding of that product.
        name, _, _, signm, mu, settings = RUN_CASES[1]
        ds = self.datasets[name]
        text = ufpread.open_run(realruns.run(signm, mu, options_of(settings)))
        for v in list(text.data_vars) + list(text.coords):
            with self.subTest(v):
                self.assertIn(v, ds.variables)
                self.assertEqual(ds[v].dims, text[v].dims)
                self.assertEqual(ds[v].attrs, text[v].attrs)
                mine = ds[v].sel({d: text[d].values for d in ("box", "slot") if d in ds[v].dims})
                np.testing.assert_allclose(mine.values, text[v].values, rtol=4e-16, atol=0)
        for a in ("signm", "mu", "signm_text", "mu_text", "source", "run_status", "run_message"):
            self.assertEqual(ds.attrs[a], text.attrs[a], a)
        settings_text = {k: v for k, v in text.attrs.items() if k.startswith("setting_")}
        settings_mine = {k: v for k, v in ds.attrs.items() if k.startswith("setting_")}
        self.assertEqual(settings_mine, settings_text)
        self.assertEqual(ds.attrs["setting_coagulation"].dtype, np.int32)
        # The program's placeholder, never empty.
        self.assertTrue(ds.attrs["institution"].startswith("not given (ufpbox --institution"))


def program_error(signm, mu, settings):
    """Exit status and first error line (without "ufpbox: ") of the program
    for a pair (None: the variable unset) and settings."""
    env = {k: v for k, v in os.environ.items() if k not in ("signm", "mu")}
    env.update({k: v for k, v in (("signm", signm), ("mu", mu)) if v is not None})
    words = [w for k, v in settings.items() for w in ("--set", f"{k}={v}")]
    with tempfile.TemporaryDirectory() as folder:
        p = subprocess.run([realruns.program(), *words], cwd=folder, env=env,
                           capture_output=True, text=True, timeout=60)
    first = p.stderr.split("\n")[0]
    return p.returncode, first.removeprefix("ufpbox: ")


class SettingsTable(unittest.TestCase):
    def test_module_table_equals_the_packages_copy(self):
        # The extension's rows are the registry itself; the package's copy
        # (ufpbox/_settings_table.py, for the readers) must be the same rows,
        # value for value and type for type.
        from ufpbox import _settings_table, settings
        rows = _core.settings()
        self.assertEqual(len(rows), 63)
        self.assertEqual(len(rows), len(_settings_table.ROWS))
        for got, want in zip(rows, _settings_table.ROWS):
            with self.subTest(setting=want[0]):
                self.assertEqual(got, want)
                self.assertEqual([type(v) for v in got], [type(v) for v in want])
        self.assertEqual(tuple(settings.Setting(*r) for r in rows), settings.SETTINGS)

    def test_built_in_run_has_the_tables_values(self):
        ds = ufpbox.run(2, 9.5, {"ntraj": 0})  # no step: every other setting built in
        for s in ufpbox.settings.SETTINGS:
            if s.name == "ntraj":
                continue
            with self.subTest(setting=s.name):
                self.assertEqual(ds.attrs[f"setting_{s.name}"], s.builtin)


class ParameterErrors(unittest.TestCase):

    # signm, mu (None: unset), settings: what the program refuses (status 2).
    PROGRAM_REFUSES = (
        (None, "9.5", {}),
        ("2", None, {}),
        ("0", "9.5", {}),
        ("abc", "9.5", {}),
        ("2", "1e999", {}),
        ("2", "9.5", {"sigmag": 1}),
        ("2", "9.5", {"nosuch": 1}),
        ("2", "9.5", {"coagulation": 1.5}),
        ("2", "9.5", {"dtime": 0.0}),
        ("1", "-6", {"park": 1}),
    )

    def test_value_error_with_the_programs_message(self):
        for signm, mu, settings in self.PROGRAM_REFUSES:
            with self.subTest(signm=signm, mu=mu, settings=settings):
                status, message = program_error(signm, mu, settings)
                self.assertEqual(status, 2, message)
                with self.assertRaises(ValueError) as caught:
                    ufpbox.run(signm, mu, settings)
                self.assertEqual(str(caught.exception), message)

    def test_sweep_names_the_bad_pairs_before_any_run(self):
        _, message = program_error("0", "5", {})
        with self.assertRaises(ValueError) as caught:
            ufpbox.sweep([0, 2], [5, 9.5])  # default runs of seconds, were they made
        lines = str(caught.exception).split("\n")
        self.assertEqual(lines, ["2 of 4 pairs cannot run:", f"signm=0 mu=5: {message}",
                                 f"signm=0 mu=9.5: {message}"])
        _, message = program_error("2", "9.5", {"sigmag": 1})
        with self.assertRaisesRegex(ValueError, f"^{re.escape(message)}$"):
            ufpbox.sweep([1, 2], 9.5, {"sigmag": 1})

    def test_values_the_module_refuses(self):
        cases = (
            (ValueError, "19 characters", lambda: ufpbox.run(0.30000000000000004, 9.5)),
            (ValueError, "NUL", lambda: ufpbox.run("2\0", 9.5)),
            (TypeError, "not bool", lambda: ufpbox.run(True, 9.5)),
            (TypeError, "setting coagulation", lambda: ufpbox.run(2, 9.5, {"coagulation": True})),
            (TypeError, "mapping", lambda: ufpbox.run(2, 9.5, [("ntraj", 60)])),
            (ValueError, "stage 'box3'", lambda: ufpbox.run(2, 9.5, stage="box3")),
            (ValueError, "park is 0", lambda: ufpbox.run(2, 9.5, {"ntraj": 60}, stage="second")),
            (ValueError, "no output of the second stage",
             lambda: ufpbox.run(2, 9.5, {"park": 1, "condensation": 0, "ntraj": 60},
                                stage="second")),
            (ValueError, 'signm lists the value "2" twice \\(as "2.0"\\)',
             lambda: ufpbox.sweep("2,2.0", 9.5)),
            (ValueError, "step", lambda: ufpbox.sweep("1:2:0", 9.5)),
            (ValueError, "jobs 0", lambda: ufpbox.sweep(2, 9.5, jobs=0)),
        )
        for error, pattern, call in cases:
            with self.subTest(pattern):
                self.assertRaisesRegex(error, pattern, call)

    def test_failed_run_raises_runtime_error(self):
        # A mode of 1e300 particles overflows; the program stops with status 1.
        with self.assertRaisesRegex(RuntimeError, "is \\+Infinity; the block was written"):
            ufpbox.run(2, 9.5, {"an0": 1e300, "ntraj": 0})


def same_dataset(test, got, want, what):
    test.assertEqual(set(got.data_vars), set(want.data_vars), what)
    for v in want.data_vars:
        assert_bits(test, got[v].values, want[v].values, f"{what}: {v}")
        test.assertEqual(got[v].dims, want[v].dims, f"{what}: {v}")
    for c in want.coords:
        np.testing.assert_array_equal(got[c].values, want[c].values, f"{what}: {c}")


class SweepEqualsRuns(unittest.TestCase):

    def test_four_threads_equal_single_runs(self):
        settings = {"ntraj": 60}
        sw = ufpbox.sweep([1, "2"], "5,9.5", settings, jobs=4)
        self.assertEqual(sw.number.dims, ("signm", "mu", "time", "box", "bin"))
        self.assertEqual(list(sw.signm_text.values), ["1", "2"])
        self.assertEqual(list(sw.mu.values), [5.0, 9.5])
        self.assertEqual(sw.attrs["missing_pairs"], [])
        self.assertTrue((sw.pair_status.values == "completed").all())
        for signm in ("1", "2"):
            for mu in ("5", "9.5"):
                one = ufpbox.run(signm, mu, settings)
                pair = sw.sel(signm=float(signm), mu=float(mu)).drop_vars(
                    ["signm", "mu", "signm_text", "mu_text", "pair_status"])
                same_dataset(self, pair, one, f"signm={signm} mu={mu}")

    def test_both_stages_of_a_sweep_equal_single_runs(self):
        # More jobs than pairs; a list with a range in the LIST syntax.
        sweeps = ufpbox.sweep(["1:2:1"], [9.5], SECOND_STAGE, jobs=10**12, stage="both")
        self.assertEqual(list(sweeps[0].signm_text.values), ["1", "2"])
        for signm in (1, 2):
            singles = ufpbox.run(signm, 9.5, SECOND_STAGE, stage="both")
            for sw, one, stage in zip(sweeps, singles, ("main", "second")):
                pair = sw.sel(signm=signm, mu=9.5).drop_vars(
                    ["signm", "mu", "signm_text", "mu_text", "pair_status"])
                same_dataset(self, pair, one, f"signm={signm}, {stage} stage")

    def test_failed_pairs_are_nan_and_listed(self):
        # A tiny Courant factor: the sub-steps of some pairs collapse at once,
        # others run their 1 ms.
        settings = {"cflcoe": 1e-7, "dtime": 0.001, "ntraj": 1}
        main = ufpbox.sweep([1, 3], [2, 18], settings, jobs=4)
        failed = []
        for i, signm in enumerate((1, 3)):
            for j, mu in enumerate((2, 18)):
                pair = main.isel(signm=i, mu=j)
                try:
                    one = ufpbox.run(signm, mu, settings)
                except RuntimeError as e:
                    failed.append(f"signm={signm} mu={mu} (failed, exit status 1: {e})")
                    self.assertEqual(str(pair.pair_status.values), "failed")
                    self.assertTrue(np.isnan(pair.number.values).all())
                    continue
                self.assertEqual(str(pair.pair_status.values), "completed")
                same_dataset(self, pair.drop_vars(["signm", "mu", "signm_text", "mu_text",
                                                   "pair_status"]), one, f"{signm} {mu}")
        self.assertTrue(0 < len(failed) < 4, failed)
        self.assertEqual(main.attrs["missing_pairs"], failed)

    def test_every_pair_failed(self):
        with self.assertRaisesRegex(RuntimeError, "every one of the 2 pairs failed: "
                                    "signm=1 mu=2 .*; signm=1 mu=3 "):
            ufpbox.sweep(1, [2, 3], {"an0": 1e300, "ntraj": 0})


class Threads(unittest.TestCase):

    def test_pools_of_quick_runs_always_end(self):
        # Runs that end at once (only their checks, or no outer step) finish
        # while the pool is still starting its threads: every pool must still
        # end.  A hang fails the test after a minute instead of blocking.
        faulthandler.dump_traceback_later(60, exit=True)
        try:
            for _ in range(100):
                sw = ufpbox.sweep(signm=[1, 2, 3], mu=[5, 9.5], settings={"ntraj": 0}, jobs=6)
                self.assertEqual(dict(sw.sizes)["signm"], 3)
        finally:
            faulthandler.cancel_dump_traceback_later()

    def test_other_python_threads_run_meanwhile(self):
        # The run holds no GIL: this thread keeps ticking in 1 ms waits while
        # it goes (some 2000 ticks for a run of 2 s; a run that held the GIL
        # would leave only those of the Python code around it, a few dozen).
        done = threading.Event()

        def work():
            try:
                ufpbox.run(2, 9.5, {"ntraj": 60})
            finally:
                done.set()

        worker = threading.Thread(target=work)
        ticks = 0
        worker.start()
        while not done.wait(0.001):
            ticks += 1
        worker.join()
        self.assertGreater(ticks, 500)

    def interrupt_after(self, seconds, call):
        """Sends this process SIGINT during `call`; the KeyboardInterrupt's text."""
        timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            with self.assertRaises(KeyboardInterrupt) as caught:
                call()
        finally:
            timer.cancel()
        return str(caught.exception)

    # The default run takes seconds: it is stopped at a model time before its
    # end at 120 s.
    STOPPED = r"interrupted by SIGINT at model time timeufp = ([0-9.e+-]+) s \(outer step \d+\)"

    def test_ctrl_c_stops_a_run(self):
        message = self.interrupt_after(1.0, lambda: ufpbox.run(2, 9.5))
        # The run kept its records in memory: the message speaks of no files.
        m = re.fullmatch(self.STOPPED, message)
        self.assertIsNotNone(m, message)
        self.assertLess(float(m.group(1)), 120.0)

    def test_ctrl_c_stops_every_run_of_a_sweep(self):
        message = self.interrupt_after(1.0, lambda: ufpbox.sweep([1, 2], 9.5, jobs=2))
        parts = message.split("; ")
        self.assertEqual(len(parts), 2, message)
        self.assertRegex(parts[0], "^signm=1 mu=9.5: " + self.STOPPED + "$")
        self.assertRegex(parts[1], "^signm=2 mu=9.5: " + self.STOPPED + "$")


if __name__ == "__main__":
    unittest.main()
