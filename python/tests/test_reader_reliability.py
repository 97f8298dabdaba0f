"""Readers that never hide a failed run, and observations read as they are
meant, end to end with real runs of the program, real files and real
processes:

* runs that did not finish (killed with SIGKILL mid-run; stopped by a file
  size limit) opened by ``open_run`` (both sources), the xarray engine (the
  folder and its ufpbox.nc), ``compare`` and ``ufpfit compare``: each warns
  and keeps every record the run wrote, ``strict`` refuses;
* NetCDF observation times in seconds or CF calendar units, with and
  without the run's time origin;
* CSV files with a byte-order mark or in UTF-16, sigmas of 0, a NetCDF file
  that declares more than the memory budget;
* compare with cells near the largest double, with metrics that are not
  numbers (null in compare.json), a box the run does not have, and more
  observation times than the metrics take at once;
* ``python -m ufpbox.ufpfit`` / ``ufpread`` / ``ufpplot``.

The program is named by the environment variable UFPBOX.
"""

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
import warnings

import numpy as np

import ufpbox
from ufpbox import comparison as C
from ufpbox import observations as O
from ufpbox import ufpread
from ufpbox.backend import UfpboxBackendEntrypoint
from ufpbox.errors import RunStatusError, RunStatusWarning
from tests import realruns

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(ufpbox.__file__)))


def module(name, *args, cwd=None, limit_as=None, timeout=300):
    """``python -m ufpbox.NAME ARGS`` of the package under test, in a
    process of its own (``limit_as``: its address space, bytes)."""
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    pre = None
    if limit_as:
        pre = lambda: resource.setrlimit(resource.RLIMIT_AS, (limit_as, limit_as))
    return subprocess.run([sys.executable, "-m", f"ufpbox.{name}", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout, preexec_fn=pre)


def strict_json(path):
    """The JSON document in ``path``, refusing NaN and infinities (which
    are not JSON)."""
    def refuse(word):
        raise AssertionError(f"{path}: {word} is not JSON")
    with open(path) as f:
        return json.load(f, parse_constant=refuse)


def write_csv(path, text, encoding="utf-8"):
    with open(path, "w", encoding=encoding, newline="") as f:
        f.write(text)
    return path


# An observation inside the grid at 0 and 60 s (both runs below write them).
OBS = "time,10,20,40\n0,1000,2000,500\n60,900,1800,450\n"


def _block_bytes(path):
    with open(path, "rb") as f:
        return 15 * len(f.readline())


def killed_run(folder):
    """A --netcdf run killed with SIGKILL once its text files hold four
    output times (its manifest stays "running")."""
    args = [realruns.program(), "--signm", "2", "--mu", "9.5", "--netcdf",
            "--set", "ntraj=600", "--output-dir", folder]
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dist = os.path.join(folder, "fort.209")
    deadline = time.monotonic() + 300
    try:
        while time.monotonic() < deadline and p.poll() is None:
            if os.path.exists(dist) and os.path.getsize(dist) > 0 and \
                    os.path.getsize(dist) >= 4 * _block_bytes(dist):
                break
            time.sleep(0.02)
        if p.poll() is not None:
            raise AssertionError(f"the run ended (status {p.returncode}) before it was killed")
        p.send_signal(signal.SIGKILL)
    finally:
        p.wait()
    return folder


def limited_run(folder):
    """A --netcdf run under a file size limit of 240 KiB (ulimit -f 240): it
    fails (status 1) when ufpbox.nc cannot grow, after some output times."""
    limit = 240 * 1024
    args = [realruns.program(), "--signm", "2", "--mu", "9.5", "--netcdf",
            "--set", "ntraj=600", "--output-dir", folder]
    done = subprocess.run(args, capture_output=True, text=True, timeout=600,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE,
                                                                (limit, limit)))
    if done.returncode != 1:
        raise AssertionError(f"the run under ulimit -f ended with {done.returncode}: "
                             f"{done.stderr[-2000:]}")
    return folder


class UnfinishedRuns(unittest.TestCase):
    """Runs that did not finish, through every reader: a warning naming the
    status, every record kept; strict refuses."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ufpbox-unfinished-")
        cls.runs = {"running": killed_run(os.path.join(cls.tmp, "killed")),
                    "failed": limited_run(os.path.join(cls.tmp, "limited"))}
        cls.obs = write_csv(os.path.join(cls.tmp, "obs.csv"), OBS)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def readers(self, folder):
        """(name, function of strict) of every way to read the run."""
        import xarray as xr
        nc = os.path.join(folder, "ufpbox.nc")
        engine = UfpboxBackendEntrypoint
        return [
            ("open_run", lambda strict: ufpread.open_run(folder, strict=strict)),
            ("open_run text", lambda strict: ufpread.open_run(folder, source="text",
                                                              strict=strict)),
            ("open_run ufpbox.nc", lambda strict: ufpbox.open_run(nc, strict=strict)),
            ("engine folder", lambda strict: xr.open_dataset(folder, engine=engine,
                                                             strict=strict)),
            ("engine ufpbox.nc", lambda strict: xr.open_dataset(nc, engine=engine,
                                                                strict=strict)),
            ("compare", lambda strict: C.compare(folder, self.obs, strict=strict)),
        ]

    def test_every_reader_warns_and_strict_refuses(self):
        for status, folder in self.runs.items():
            with open(os.path.join(folder, "ufpbox-run.json")) as f:
                self.assertEqual(json.load(f)["status"], status)
            # What the text files hold, read without the manifest: every
            # record the run wrote.
            text_times = ufpread.read_distribution(os.path.join(folder, "fort.209")).time
            for name, read in self.readers(folder):
                with self.subTest(status=status, reader=name):
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter("always")
                        got = read(False)
                    said = [str(w.message) for w in caught
                            if issubclass(w.category, RunStatusWarning)]
                    self.assertEqual(len(said), 1, [str(w.message) for w in caught])
                    self.assertIn(f"ufpbox-run.json: the run's status is '{status}'", said[0])
                    if name == "compare":
                        self.assertEqual(got.run_status, status)
                        self.assertEqual(got.obs.time.tolist(), [0.0, 60.0])
                        continue
                    self.assertEqual(got.attrs["run_status"], status)
                    # Nothing is lost: the NetCDF file holds its whole
                    # records, the text files theirs.
                    times = got.time.values
                    self.assertGreaterEqual(times.size, 3 if "text" in name else 2)
                    np.testing.assert_array_equal(times, text_times[:times.size])
                    with self.assertRaises(RunStatusError) as cm:
                        read(True)
                    self.assertIn(f"the run's status is '{status}'", str(cm.exception))
                    self.assertIn("strict", str(cm.exception))
                    self.assertEqual(cm.exception.status, status)

    def test_ufpfit_compare_warns_and_writes_its_metrics(self):
        for status, folder in self.runs.items():
            with self.subTest(status=status):
                out = os.path.join(self.tmp, f"compare-{status}.json")
                done = module("ufpfit", "compare", folder, self.obs, "--json", out,
                              "--figure", os.path.join(self.tmp, f"compare-{status}.png"))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stderr, r"ufpfit: warning: .*ufpbox-run\.json: the "
                                              f"run's status is '{status}'")
                doc = strict_json(out)
                self.assertEqual(doc["run_status"], status)
                self.assertEqual(doc["time_s"], [0.0, 60.0])


    def test_the_commands_tell_it(self):
        # ufpread's summary and ufpplot's figure: a warning (exit 0), and
        # with --strict an error (exit 1).
        for status, folder in self.runs.items():
            png = os.path.join(self.tmp, f"plot-{status}.png")
            for name, args in (("ufpread", [folder]), ("ufpread", [folder, "--unit", "209"]),
                               ("ufpplot", [folder, "--out", png])):
                with self.subTest(status=status, command=name, args=args[1:]):
                    done = module(name, *args)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertRegex(done.stderr, rf"{name}: warning: .*ufpbox-run\.json: the "
                                                  f"run's status is '{status}'")
                    done = module(name, *args, "--strict")
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(f"the run's status is '{status}'", done.stderr)
                    self.assertIn("strict reading takes only a run that finished", done.stderr)


class EnginePath(unittest.TestCase):
    def test_the_engine_takes_a_runs_file_or_folder_and_names_what_else_it_got(self):
        import xarray as xr
        folder = realruns.run(options=realruns.SHORT + ("--netcdf",))
        nc = os.path.join(folder, "ufpbox.nc")
        a = xr.open_dataset(folder, engine=UfpboxBackendEntrypoint)
        b = xr.open_dataset(nc, engine=UfpboxBackendEntrypoint)
        self.assertEqual(a.attrs["run_status"], "completed")
        self.assertTrue(a.identical(b))
        cases = [(os.path.join(folder, "fort.209"), ValueError,
                  r"fort\.209: not a run folder, nor a run's ufpbox\.nc"),
                 (os.path.join(folder, "nothere"), FileNotFoundError,
                  r"nothere: no such folder or file")]
        for path, error, words in cases:
            with self.subTest(path=path):
                with self.assertRaisesRegex(error, words):
                    xr.open_dataset(path, engine=UfpboxBackendEntrypoint)
        with self.assertRaisesRegex(ValueError, r"source 'text' reads a run folder's text "
                                                r"files, not its ufpbox\.nc"):
            ufpread.open_run(nc, source="text")


class ObservationInput(realruns.TempDirTest):
    def netcdf(self, name, time, units=None, calendar=None, sigma=None, values=None):
        import netCDF4
        path = os.path.join(self.dir, name)
        with netCDF4.Dataset(path, "w") as nc:
            nc.createDimension("time", len(time))
            nc.createDimension("diameter", 2)
            t = nc.createVariable("time", "f8", ("time",))
            t[:] = time
            if units is not None:
                t.units = units
            if calendar is not None:
                t.calendar = calendar
            nc.createVariable("diameter", "f8", ("diameter",))[:] = [10.0, 20.0]
            v = values if values is not None else [[1.0, 2.0]] * len(time)
            nc.createVariable("dndlog10dp", "f8", ("time", "diameter"))[:] = v
            if sigma is not None:
                nc.createVariable("sigma", "f8", ("time", "diameter"))[:] = sigma
        return path

    def test_netcdf_times(self):
        ok = [
            (None, None, None, [0.0, 30.0], [0.0, 30.0]),
            ("s", None, None, [0.0, 30.0], [0.0, 30.0]),
            ("seconds", None, None, [0.0, 30.0], [0.0, 30.0]),
            ("minutes since 2024-01-01", None, "2024-01-01T00:00:00", [0.0, 0.5, 1.0],
             [0.0, 30.0, 60.0]),
            ("minutes since 2024-01-01", None, "2024-01-01T00:00:00Z", [1.0], [60.0]),
            ("hours since 2024-05-02 08:00:00", "proleptic_gregorian",
             "2024-05-02T07:59:00", [0.0, 0.5], [60.0, 1860.0]),
            ("minutes since 2024-01-01 00:00:00 +01:00", None, "2023-12-31T23:00:00Z",
             [0.0, 2.0], [0.0, 120.0]),
            ("days since 2024-01-30", "360_day", "2024-01-29T00:00:00", [0.0], [86400.0]),
        ]
        for units, calendar, origin, raw, seconds in ok:
            with self.subTest(units=units, origin=origin):
                obs = O.read(self.netcdf("t.nc", raw, units, calendar), time_origin=origin)
                np.testing.assert_allclose(obs.time, seconds, rtol=0, atol=1e-6)
        bad = [
            ("minutes since 2024-01-01", None,
             r"t\.nc: variable time: units 'minutes since 2024-01-01' are calendar times, "
             r"which need the run's time origin \(--time-origin"),
            ("minutes", "2024-01-01T00:00:00",
             r"t\.nc: variable time: units 'minutes' are not read"),
            ("furlongs", None, r"t\.nc: variable time: units 'furlongs' are not read"),
            ("furlongs since 2024-01-01", "2024-01-01T00:00:00",
             r"t\.nc: variable time: units 'furlongs since 2024-01-01' .*cannot be decoded: "
             r".*'furlongs'"),
            ("minutes since 2024-01-01", "soon", r"time origin 'soon' is not an ISO 8601 time"),
        ]
        # A time that is text, not numbers.
        import netCDF4
        path = os.path.join(self.dir, "text.nc")
        with netCDF4.Dataset(path, "w") as nc:
            nc.createDimension("time", 1)
            nc.createDimension("diameter", 1)
            nc.createVariable("time", str, ("time",))[0] = "now"
            nc.createVariable("diameter", "f8", ("diameter",))[:] = [10.0]
            nc.createVariable("dndlog10dp", "f8", ("time", "diameter"))[:] = [[1.0]]
        bad.append((None, None, r"text\.nc: variable time: of type str, not numbers"))
        for units, origin, words in bad:
            with self.subTest(units=units, origin=origin):
                with self.assertRaisesRegex(O.ObservationError, words):
                    O.read(path if "text" in words else self.netcdf("t.nc", [0.0, 1.0], units),
                           time_origin=origin)

    def test_ufpfit_compare_places_calendar_times_or_refuses(self):
        folder = realruns.run()
        obs = self.netcdf("obs.nc", [0.0, 1.0], "minutes since 2024-05-02T08:00:00")
        out = os.path.join(self.dir, "c.json")
        common = ["compare", folder, obs, "--json", out, "--figure",
                  os.path.join(self.dir, "c.png")]
        done = module("ufpfit", *common)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("obs.nc: variable time: units 'minutes since 2024-05-02T08:00:00' are "
                      "calendar times", done.stderr)
        self.assertFalse(os.path.exists(out))
        done = module("ufpfit", *common, "--time-origin", "2024-05-02T08:00:00")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(strict_json(out)["time_s"], [0.0, 60.0])

    def test_csv_encodings(self):
        bom = write_csv(os.path.join(self.dir, "bom.csv"), "\ufeff" + OBS)
        obs = O.read(bom)
        self.assertEqual(obs.time.tolist(), [0.0, 60.0])
        self.assertEqual(obs.diameter.tolist(), [10.0, 20.0, 40.0])
        utf16 = write_csv(os.path.join(self.dir, "u16.csv"), OBS, encoding="utf-16")
        with self.assertRaisesRegex(O.ObservationError, r"u16\.csv: not a CSV text file "
                                                        r"\(UTF-16 text"):
            O.read(utf16)
        # A byte-order mark through the command: read as the same file.
        folder = realruns.run()
        out = os.path.join(self.dir, "c.json")
        done = module("ufpfit", "compare", folder, bom, "--json", out, "--figure",
                      os.path.join(self.dir, "c.png"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(strict_json(out)["diameter_nm"], [10.0, 20.0, 40.0])

    def test_sigma_zero(self):
        refused = [
            ("time,10,20,sigma_10,sigma_20\n0,5,6,0.5,0.6\n60,5,6,0,0.6\n",
             r"s\.csv:3: column 4 \(sigma_10\): sigma 0 of the value 5 in column 2"),
            ("time,10,20,sigma_10,sigma_20\n0,5,6,0.5,0\n",
             r"s\.csv:2: column 5 \(sigma_20\): sigma 0 of the value 6 in column 3"),
        ]
        for text, words in refused:
            with self.subTest(text=text):
                with self.assertRaisesRegex(O.ObservationError, words):
                    O.read(write_csv(os.path.join(self.dir, "s.csv"), text))
        # A cell of 0 or without a value does not count: its sigma of 0 is
        # taken as it is.
        obs = O.read(write_csv(os.path.join(self.dir, "s.csv"),
                               "time,10,20,sigma_10,sigma_20\n0,0,,0,0\n60,5,6,0.5,0.6\n"))
        self.assertEqual(obs.sigma[0].tolist(), [0.0, 0.0])
        nc = self.netcdf("s.nc", [0.0], sigma=[[0.1, 0.0]])
        with self.assertRaisesRegex(O.ObservationError, r"s\.nc: variable sigma\[0, 1\] "
                                                        r"\(time 0 s, diameter 20 nm\): 0"):
            O.read(nc)
        # Through the command: bad input, exit 2, the place named.
        folder = realruns.run()
        done = module("ufpfit", "compare", folder,
                      write_csv(os.path.join(self.dir, "s.csv"), refused[0][0]))
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("s.csv:3: column 4 (sigma_10): sigma 0", done.stderr)

    def test_a_variable_beyond_the_memory_budget_is_refused_before_reading(self):
        import netCDF4
        path = os.path.join(self.dir, "huge.nc")
        with netCDF4.Dataset(path, "w") as nc:
            nc.createDimension("time", 200_000)
            nc.createDimension("diameter", 50_000)
            nc.createVariable("time", "f8", ("time",))[:] = np.arange(200_000.0)
            nc.createVariable("diameter", "f8", ("diameter",))[:] = np.arange(1.0, 50_001.0)
            nc.createVariable("dndlog10dp", "f4", ("time", "diameter"), zlib=True,
                              chunksizes=(1000, 1000))
        self.assertLess(os.path.getsize(path), 8 << 20)
        # In 4 GiB of address space: reading the 74.5 GiB would fail.
        done = module("ufpfit", "compare", realruns.run(), path, limit_as=4 << 30)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("huge.nc: variable dndlog10dp declares 200000 x 50000 values (74.5 GiB "
                      "as 8-byte reals", done.stderr)
        self.assertIn("MEMORY_BUDGET", done.stderr)


class CompareOutputs(realruns.TempDirTest):
    def test_cells_near_the_largest_double_and_metrics_that_are_not_numbers(self):
        folder = realruns.run()
        cases = {
            "1e300": ("time,10,20,40\n0,100,1e300,50\n60,100,200,50\n", {}),
            "largest double": ("time,10,20,40\n0,100,1.7e308,50\n60,100,200,50\n", {}),
            # No cell above 0 at 0 s: its RMSE and bias are not numbers.
            "zeros": ("time,10,20,40\n0,0,0,0\n60,100,200,50\n",
                      {0: ("rmse_log10", "bias_log10", "fb_number_below_10nm")}),
        }
        for name, (text, null) in cases.items():
            with self.subTest(case=name):
                obs = write_csv(os.path.join(self.dir, "o.csv"), text)
                out, png = os.path.join(self.dir, "c.json"), os.path.join(self.dir, "c.png")
                done = module("ufpfit", "compare", folder, obs, "--json", out, "--figure", png)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertNotIn("overflow", done.stderr)
                doc = strict_json(out)
                self.assertGreater(os.path.getsize(png), 10000)
                for k, keys in null.items():
                    for key in keys:
                        self.assertIsNone(doc["per_time"][k][key], key)
                # A value of 1e300 and more: the observation is far above the
                # model, each fractional bias of a range holding it is -2.
                if name != "zeros":
                    self.assertAlmostEqual(doc["per_time"][0]["fb_number_total"], -2.0)
                    self.assertAlmostEqual(doc["overall"]["fb_volume"], -2.0)
                    self.assertGreater(doc["per_time"][0]["rmse_log10"], 100)

    def test_a_box_the_run_lacks(self):
        folder = realruns.run(options=realruns.SHORT + ("--netcdf",))
        obs = write_csv(os.path.join(self.dir, "o.csv"), OBS)
        ds = ufpread.open_run(folder)
        for box in (0, 3, "1"):
            with self.subTest(box=box):
                with self.assertRaisesRegex(ValueError, rf"box {box!r}: the run \(.*signm=2 "
                                                        r"mu=9\.5\) has boxes 1, 2"):
                    C.compare(ds, obs, box=box)
                with self.assertRaisesRegex(ValueError, r"has boxes 1, 2"):
                    C.model_at(ds, [0.0], [5.0, 10.0], box)
        # The command refuses the option itself, before it reads anything.
        done = module("ufpfit", "compare", folder, obs, "--box", "3")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("--box needs 1 or 2", done.stderr)
        self.assertIn('not "3"', done.stderr)
        self.assertFalse(os.path.exists(os.path.join(folder, "compare.json")))

    def test_long_observations_give_the_metrics_of_each_time(self):
        # More times than the metrics and the interpolation take at once,
        # against each time on its own (the definition) and the figure's
        # maps as means of runs of scans.
        from tests.test_compare import fake_run
        rng = np.random.default_rng(3)
        ds = fake_run([0.0, 10.0, 20.0], rng.uniform(1, 100, (3, 6)),
                      np.sort(rng.uniform(5, 500, (3, 6)), axis=1))
        nt = 2 * C._CHUNK + 7
        times = np.linspace(0.0, 20.0, nt)
        edges = np.geomspace(4.0, 600.0, 9)
        values = rng.uniform(0, 50, (nt, 8))
        values[::97, 2] = np.nan
        values[5] = 0.0
        obs = O.Observation(time=times, diameter=np.sqrt(edges[1:] * edges[:-1]), edges=edges,
                            dndlog10dp=values, path="long")
        cmp = C.compare(ds, obs)
        for k in (0, 5, C._CHUNK - 1, C._CHUNK, nt - 1):
            one = O.Observation(time=times[k:k + 1], diameter=obs.diameter, edges=edges,
                                dndlog10dp=values[k:k + 1], path="one")
            alone = C.compare(ds, one)
            np.testing.assert_array_equal(cmp.model[k], alone.model[0])
            self.assertEqual(cmp.per_time[k].keys(), alone.per_time[0].keys())
            # The same to round-off (sums of rows at once or alone may
            # add in another order).
            for key, v in alone.per_time[0].items():
                np.testing.assert_allclose(cmp.per_time[k][key], v, rtol=1e-13, atol=0,
                                           err_msg=f"time {k} {key}")
            self.assertEqual(alone.overall["cells"], alone.per_time[0]["cells"])
        self.assertEqual(cmp.overall["cells"], int(np.isfinite(values).sum()))
        out = os.path.join(self.dir, "long.json")
        C.write_json(cmp, out)
        doc = strict_json(out)
        self.assertEqual(len(doc["per_time"]), nt)
        self.assertIsNone(doc["per_time"][5]["rmse_log10"])
        self.assertEqual(doc["per_time"][7], cmp.per_time[7])
        # The maps of more than MAP_COLUMNS scans: means of runs of n scans
        # over the cells with data (n = 9 here), the last run shorter.
        te = C._time_edges(times)
        valid = np.isfinite(values)
        edges_drawn, (mean,), n = C._columns(te, (values,), valid)
        self.assertEqual(n, -(-nt // C.MAP_COLUMNS))
        np.testing.assert_array_equal(edges_drawn, np.append(te[:-1:n], te[-1]))
        for j in (0, 11, mean.shape[0] - 1):
            np.testing.assert_allclose(mean[j], np.nanmean(values[j * n:(j + 1) * n], axis=0),
                                       rtol=1e-12)
        C.plot(cmp, os.path.join(self.dir, "long.png"))
        self.assertGreater(os.path.getsize(os.path.join(self.dir, "long.png")), 10000)


class ModuleCommands(unittest.TestCase):
    def test_python_m_runs_each_command(self):
        for name, words in (("ufpfit", "usage: ufpfit"), ("ufpread", "usage: ufpread"),
                            ("ufpplot", "usage: ufpplot")):
            with self.subTest(name=name):
                done = module(name, "--help")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(words, done.stdout)
        done = module("ufpfit", "compare")
        self.assertEqual(done.returncode, 2)
        self.assertIn("the following arguments are required: run, obs", done.stderr)


if __name__ == "__main__":
    unittest.main()
