"""The observation reader: CSV and NetCDF files of measured size
distributions, each bad input with its message naming file, line and
column, missing data as NaN, and the checks against a run (times outside it
refused, bins outside the grid dropped with a warning)."""

import json
import os
import tempfile
import unittest
import warnings

import numpy as np

from ufpbox import observations as O

GOOD = ("time,10,20,40\n"
        "60,100,200.5,50\n"
        "80,,NaN,40\n")


class ObservationFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def file(self, text, name="obs.csv"):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_csv_read(self):
        obs = O.read(self.file(GOOD))
        np.testing.assert_array_equal(obs.time, [60, 80])
        np.testing.assert_array_equal(obs.diameter, [10, 20, 40])
        np.testing.assert_allclose(obs.edges, [10 / 2 ** 0.5, 200 ** 0.5, 800 ** 0.5,
                                               40 * 2 ** 0.5])
        self.assertEqual(obs.dndlog10dp[0].tolist(), [100, 200.5, 50])
        self.assertTrue(np.isnan(obs.dndlog10dp[1, 0]) and np.isnan(obs.dndlog10dp[1, 1]))
        self.assertEqual(obs.dndlog10dp[1, 2], 40)
        self.assertIsNone(obs.sigma)
        self.assertEqual(len(obs.sha256), 64)
        self.assertEqual(obs.where, [2, 3])

    def test_csv_edges_row_and_sigma_columns(self):
        obs = O.read(self.file("time,10,20,sigma_10,sigma_20\n"
                               "edges,8,15,30\n"
                               "0,1,2,0.1,\n"))
        np.testing.assert_array_equal(obs.edges, [8, 15, 30])
        self.assertEqual(obs.sigma[0, 0], 0.1)
        self.assertTrue(np.isnan(obs.sigma[0, 1]))

    def test_iso_times_need_the_time_origin(self):
        text = "time,10\n2024-05-02T08:01:00,5\n2024-05-02T08:02:30,6\n"
        path = self.file(text)
        with self.assertRaisesRegex(O.ObservationError, r"obs\.csv:2: column 1 \(time\).*"
                                    r"--time-origin"):
            O.read(path)
        obs = O.read(path, time_origin="2024-05-02T08:00:00")
        np.testing.assert_array_equal(obs.time, [60, 150])

    def test_bad_csv(self):
        cases = [
            ("", r"obs\.csv: empty file"),
            ("t,10\n0,1\n", r"obs\.csv:1: column 1: the first column must be 'time'"),
            ("time,10,10\n0,1,2\n", r"obs\.csv:1: column 3 \(10\): duplicates column 2"),
            ("time,10,time\n0,1,2\n", r"obs\.csv:1: column 3: a second 'time' column"),
            ("time,20,10\n0,1,2\n", r"obs\.csv:1: column 3: diameter 10 nm does not increase "
                                    r"after 20 nm in column 2"),
            ("time,10,10.0\n0,1,2\n", r"obs\.csv:1: column 3: .*\(the same diameter\)"),
            ("time,10,abc\n0,1,2\n", r"obs\.csv:1: column 3 \(abc\): diameter 'abc' is not "
                                     r"a number"),
            ("time,-1\n0,1\n", r"obs\.csv:1: column 2: diameter -1 nm must be above 0"),
            ("time\n0\n", r"obs\.csv:1: no diameter columns"),
            ("time,10,20\n0,1\n", r"obs\.csv:2: 2 cells, the header has 3 \(missing cells "
                                  r"from column 3 on\)"),
            ("time,10\n0,1,2\n", r"obs\.csv:2: 3 cells, the header has 2 \(extra"),
            ("time,10,20\n0,1,-2\n", r"obs\.csv:2: column 3 \(20\): negative value -2"),
            ("time,10,20\n0,1,x\n", r"obs\.csv:2: column 3 \(20\): value 'x' is not a number"),
            ("time,10,20\n0,1,inf\n", r"obs\.csv:2: column 3 \(20\): value 'inf' is not finite"),
            ("time,10\n60,1\n60,2\n", r"obs\.csv:3: column 1 \(time\): 60 s does not increase "
                                      r"after 60 s on line 2"),
            ("time,10\n,1\n", r"obs\.csv:2: column 1 \(time\): missing time"),
            ("time,10\nsoon,1\n", r"obs\.csv:2: column 1 \(time\): 'soon' is neither seconds"),
            ("time,10\n", r"obs\.csv: no data rows"),
            ("time,10,20\nedges,5,15\n0,1,2\n", r"obs\.csv:2: the edges row has 2 values, 3 "
                                                r"expected"),
            ("time,10,20\nedges,5,25,30\n0,1,2\n", r"obs\.csv:2: diameter 20 nm \(column 3\) "
                                                   r"is not between its edges 25 and 30 nm"),
            ("time,10,20\nedges,5,4,30\n0,1,2\n", r"obs\.csv:2: column 3: edge 4 nm does not "
                                                  r"increase"),
            ("time,10,20,sigma_10\n0,1,2,3\n", r"obs\.csv:1: sigma columns are given for some "
                                               r"bins but not for 20 nm"),
            ("time,10,sigma_30\n0,1,2\n", r"obs\.csv:1: column 3 \(sigma_30\): no diameter "
                                          r"column 30"),
            ("time,10,sigma_10\n0,1,-3\n", r"obs\.csv:2: column 3 \(sigma_10\): negative sigma"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(O.ObservationError, message):
                    O.read(self.file(text))

    def test_bad_csv_table_shared_with_the_program(self):
        # The table the program's own reader (--init BOX=FILE) is tested
        # against: the same file gives the same message, word for word.
        table = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data",
                             "observation_bad_csv.json")
        with open(table, encoding="utf-8") as f:
            cases = json.load(f)["cases"]
        here = os.getcwd()
        os.chdir(self.tmp.name)
        self.addCleanup(os.chdir, here)
        for case in cases:
            with self.subTest(text=case["text"]):
                with open("obs.csv", "w", encoding="utf-8", newline="") as f:
                    f.write(case["text"])
                with self.assertRaises(O.ObservationError) as e:
                    O.read_csv("obs.csv")
                self.assertEqual(str(e.exception), case["message"])

    def test_missing_file(self):
        with self.assertRaisesRegex(O.ObservationError, r"nothere\.csv: cannot read"):
            O.read(os.path.join(self.tmp.name, "nothere.csv"))

    def write_nc(self, name="obs.nc", time=(60.0, 80.0), diameter=(10.0, 20.0),
                 values=((1.0, 2.0), (np.nan, 4.0)), edges=None, sigma=None):
        import netCDF4
        path = os.path.join(self.tmp.name, name)
        with netCDF4.Dataset(path, "w") as nc:
            nc.createDimension("time", len(time))
            nc.createDimension("diameter", len(diameter))
            nc.createVariable("time", "f8", ("time",))[:] = time
            nc.createVariable("diameter", "f8", ("diameter",))[:] = diameter
            v = nc.createVariable("dndlog10dp", "f8", ("time", "diameter"), fill_value=-999.0)
            v[:] = np.ma.masked_invalid(np.array(values))
            if edges is not None:
                nc.createDimension("edge", len(edges))
                nc.createVariable("diameter_edges", "f8", ("edge",))[:] = edges
            if sigma is not None:
                nc.createVariable("sigma", "f8", ("time", "diameter"))[:] = sigma
        return path

    def test_netcdf_read(self):
        obs = O.read(self.write_nc(edges=(7.0, 14.0, 28.0), sigma=((0.1, 0.2), (0.3, 0.4))))
        np.testing.assert_array_equal(obs.time, [60, 80])
        np.testing.assert_array_equal(obs.edges, [7, 14, 28])
        self.assertTrue(np.isnan(obs.dndlog10dp[1, 0]))
        self.assertEqual(obs.dndlog10dp[1, 1], 4.0)
        self.assertEqual(obs.sigma[1, 1], 0.4)

    def test_bad_netcdf(self):
        cases = [
            (dict(diameter=(20.0, 10.0)), r"obs\.nc: variable diameter\[1\] = 10 does not "
                                          r"increase after 20"),
            (dict(time=(80.0, 60.0)), r"obs\.nc: variable time\[1\] = 60 does not increase"),
            (dict(values=((1.0, -2.0), (3.0, 4.0))),
             r"obs\.nc: variable dndlog10dp\[0, 1\] \(time 60 s, diameter 20 nm\): negative"),
            (dict(edges=(7.0, 25.0, 28.0)), r"obs\.nc: variable diameter_edges"),
        ]
        for kwargs, message in cases:
            with self.subTest(kwargs=kwargs):
                with self.assertRaisesRegex(O.ObservationError, message):
                    O.read(self.write_nc(**kwargs))
        import netCDF4
        path = os.path.join(self.tmp.name, "novar.nc")
        with netCDF4.Dataset(path, "w") as nc:
            nc.createDimension("time", 1)
            nc.createVariable("time", "f8", ("time",))[:] = [0.0]
        with self.assertRaisesRegex(O.ObservationError, r"novar\.nc: no variable 'diameter'"):
            O.read(path)

    def test_against_the_run(self):
        obs = O.read(self.file("time,2,10,20,900\n0,1,2,3,4\n60,1,2,3,4\n90,1,2,3,4\n"))
        with self.assertRaisesRegex(O.ObservationError, r"obs\.csv:4: time 90 s is outside "
                                    r"the run, whose outputs span 0 to 60 s"):
            O.check_against_run(obs, [0, 60], [3.1, 795.6])
        obs = O.read(self.file("time,2,10,20,900\n0,1,2,3,4\n60,1,2,3,5\n"))
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            kept = O.check_against_run(obs, [0, 60], [3.1, 795.6])
        self.assertEqual(len(w), 1)
        self.assertIs(w[0].category, O.ObservationWarning)
        self.assertRegex(str(w[0].message), r"obs\.csv: instrument bins 2, 900 nm are outside "
                                            r"the model's grid .* dropped")
        np.testing.assert_array_equal(kept.diameter, [10, 20])
        np.testing.assert_array_equal(kept.dndlog10dp, [[2, 3], [2, 3]])
        np.testing.assert_array_equal(kept.edges, obs.edges[1:4])

    def test_write_csv_reads_back(self):
        obs = O.read(self.file("time,10,20,sigma_10,sigma_20\nedges,8,15,30\n"
                               "0,1.5,,0.1,0.2\n20,3,4,0.3,0.4\n"))
        out = os.path.join(self.tmp.name, "again.csv")
        O.write_csv(obs, out, digits=17)
        again = O.read(out)
        for name in ("time", "diameter", "edges", "dndlog10dp", "sigma"):
            np.testing.assert_array_equal(getattr(again, name), getattr(obs, name), name)


if __name__ == "__main__":
    unittest.main()
