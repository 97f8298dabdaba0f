"""Runs that start from measured size distributions (``init=`` of
``ufpbox.run``, the program's --init BOX=FILE): a run's own start written in
the observation format and read back gives its bins again (exactly on
instrument bins that subdivide the model's, within the stated bound on any
other), number kept, composition that of the built-in start; files,
observations and datasets taken alike; refusals.

Needs the compiled extension ufpbox._core, as test_module does.
"""

import os
import subprocess
import tempfile
import unittest
import warnings

import numpy as np

from tests.core import require_core

try:
    import ufpbox
    from ufpbox import _core  # noqa: F401
    from ufpbox import comparison, observations
    _MISSING = None
except ImportError as e:
    _MISSING = str(e)


def setUpModule():
    require_core(_MISSING)


START = {"ntraj": "0"}


class RoundTrip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.built_in = ufpbox.run(2, 9.5, START)
        cls.lo, cls.hi = cls.built_in.boundary.values[2], cls.built_in.boundary.values[17]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start_from(self, edges, box=1):
        obs = comparison.synthetic(self.built_in, [0.0], edges, box=box)
        path = os.path.join(self.tmp.name, f"start{box}.csv")
        observations.write_csv(obs, path, digits=17)
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # the instrument covers the grid: nothing dropped
            ds = ufpbox.run(2, 9.5, START, init={box: path})
        return obs, ds

    def test_subdividing_instrument_gives_the_bins_back(self):
        # Four instrument bins per model bin, on the model's edges.
        edges = self.lo * (self.hi / self.lo) ** (np.arange(61) / 60)
        for box in (1, 2):
            with self.subTest(box=box):
                _, ds = self.start_from(edges, box)
                want = self.built_in.number.isel(time=0).sel(box=box).values
                got = ds.number.isel(time=0).sel(box=box).values
                np.testing.assert_allclose(got, want, rtol=1e-12)
                # Each bin keeps the built-in start's composition, hence its mass.
                np.testing.assert_allclose(ds.mass.isel(time=0).sel(box=box).values,
                                           self.built_in.mass.isel(time=0).sel(box=box).values,
                                           rtol=1e-12, atol=0)

    def test_any_instrument_within_the_stated_bound_and_number_kept(self):
        # 32 bins a decade from 6 nm, unrelated to the model's edges, with
        # the grid's lower edge put in front so that it covers the grid.
        edges = 6.0 * 10 ** (np.arange(0, 65) / 32)
        edges = edges[edges <= self.hi]
        obs, ds = self.start_from(np.concatenate([[self.lo], edges[edges > self.lo]]))
        e = obs.edges
        n_obs = obs.dndlog10dp[0] * np.diff(np.log10(e))
        got = ds.number.isel(time=0, box=0).values
        want = self.built_in.number.isel(time=0, box=0).values
        # Number exactly (to round-off): what the instrument holds.
        self.assertAlmostEqual(got.sum() / n_obs.sum(), 1.0, delta=1e-13)
        # Per bin within the number of the instrument bins across its edges.
        grid = self.built_in.boundary.values[2:18]
        for q in range(15):
            bound = sum(n_obs[k] for k in range(len(e) - 1)
                        if e[k] < grid[q] < e[k + 1] or e[k] < grid[q + 1] < e[k + 1])
            self.assertLessEqual(abs(got[q] - want[q]), bound * (1 + 1e-12) + 1e-9,
                                 f"bin {q + 1}: {got[q]} vs {want[q]}")

    def test_observation_and_dataset_alike(self):
        edges = self.lo * (self.hi / self.lo) ** (np.arange(31) / 30)
        obs = comparison.synthetic(self.built_in, [0.0], edges)
        a = ufpbox.run(2, 9.5, START, init={1: obs})
        import xarray as xr
        dset = xr.Dataset({"dndlog10dp": (("time", "diameter"), obs.dndlog10dp),
                           "diameter_edges": ("edge", obs.edges)},
                          coords={"time": obs.time, "diameter": obs.diameter})
        b = ufpbox.run(2, 9.5, START, init={1: dset})
        np.testing.assert_array_equal(a.number.values, b.number.values)
        np.testing.assert_allclose(a.number.isel(time=0, box=0).values,
                                   self.built_in.number.isel(time=0, box=0).values, rtol=1e-12)


class Refusals(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.path = os.path.join(self.tmp.name, "obs.csv")
        with open(self.path, "w") as f:
            f.write("time,20,40,80\n0,1000,2000,500\n")

    def test_refused_with_the_programs_message(self):
        cases = [
            ({"legacy_chain": "1"}, {1: self.path}, "legacy_chain=1"),
            ({}, {3: self.path}, "box 3 cannot start from a file"),
            ({}, {4: self.path}, "box 4 is the second stage's background, which runs only "
                                 "with park=1"),
            ({}, {1: os.path.join(self.tmp.name, "none.csv")}, "none.csv: cannot read"),
            ({}, {1: 3.5}, r"init\[1\]: a file"),
        ]
        for sets, init, message in cases:
            with self.subTest(init=init, sets=sets):
                with self.assertRaisesRegex(ValueError, message):
                    ufpbox.run(2, 9.5, {**START, **sets}, init=init)

    def test_warnings_once_each(self):
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            ufpbox.run(2, 9.5, START, init={1: self.path})
        texts = [str(x.message) for x in w if issubclass(x.category,
                                                         observations.ObservationWarning)]
        self.assertEqual(len(texts), 1, texts)
        self.assertIn("model bins 1, 2, 11, 12, 13, 14, 15 lie outside", texts[0])
        self.assertIn("start empty", texts[0])


if __name__ == "__main__":
    unittest.main()


class NetcdfFiles(unittest.TestCase):
    """The program's own NetCDF reader: the same start as the same data in
    CSV, byte for byte, and the Python reader's message for a bad file."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def write_nc(self, name, time=(0.0, 60.0), diameter=(10.0, 20.0, 40.0),
                 values=((1000.0, np.nan, 500.0), (900.0, 2000.0, 400.0)), edges=None,
                 units=None):
        """The observation reader's test file, with time units if given."""
        import netCDF4
        from tests.test_observations import ObservationFiles
        path = ObservationFiles.write_nc(self, name, time, diameter, values, edges)
        if units:
            with netCDF4.Dataset(path, "a") as nc:
                nc.variables["time"].units = units
        return path

    def program(self, path, out, origin=None):
        words = [os.environ.get("UFPBOX", "ufpbox"), "--set", "ntraj=5", "--init", f"1={path}",
                 "--output-dir", os.path.join(self.tmp.name, out)]
        if origin:
            words += ["--time-origin", origin]
        return subprocess.run(words, capture_output=True, text=True,
                              env={**os.environ, "signm": "2", "mu": "9.5"})

    def test_the_same_start_as_csv(self):
        nc = self.write_nc("obs.nc", edges=(7.0, 14.0, 28.0, 56.0),
                           time=(-3600.0, 0.0), units="seconds since 2024-05-02 09:00:00")
        csv = os.path.join(self.tmp.name, "obs.csv")
        obs = observations.read(nc, time_origin="2024-05-02T08:00:00Z")
        observations.write_csv(obs, csv, digits=17)
        a = self.program(nc, "a", "2024-05-02T08:00:00Z")
        b = self.program(csv, "b")
        self.assertEqual(a.returncode, 0, a.stderr)
        self.assertEqual(b.returncode, 0, b.stderr)
        with open(os.path.join(self.tmp.name, "a", "fort.209"), "rb") as f1, \
                open(os.path.join(self.tmp.name, "b", "fort.209"), "rb") as f2:
            self.assertEqual(f1.read(), f2.read())
        self.assertIn("obs.nc: time index 0: the cells of 20 nm are missing", a.stderr)

    def test_bad_files_with_the_python_readers_message(self):
        cases = [
            ("decreasing.nc", {"time": (60.0, 0.0)}, None),
            ("negative.nc", {"values": ((1.0, -2.0, 3.0), (1.0, 2.0, 3.0))}, None),
            ("edges.nc", {"edges": (5.0, 15.0, 25.0)}, None),
            ("units.nc", {"units": "fortnights"}, None),
            ("calendar.nc", {"units": "hours since 2024-05-02"}, None),
        ]
        for name, kw, origin in cases:
            with self.subTest(name=name):
                path = self.write_nc(name, **kw)
                with self.assertRaises(observations.ObservationError) as e:
                    observations.read(path, time_origin=origin)
                p = self.program(path, name + ".out", origin)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(p.stderr.strip(), "ufpbox: " + str(e.exception))
                self.assertFalse(os.path.exists(os.path.join(self.tmp.name, name + ".out")))
