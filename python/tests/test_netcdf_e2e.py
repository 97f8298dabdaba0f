"""open_run on the ufpbox.nc that the real program writes (--netcdf): the
file and the full-precision text files of the same run read as the same
dataset, the text values being the file's divided by the bin width (as the
program forms the records) and multiplied back by the reader."""

import os
import unittest

import numpy as np

from tests import realruns
from ufpbox import ufpread

NETCDF = ("--netcdf", "--full-precision")


def _bits(a):
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).view(np.uint64)


def _netcdf_run(options):
    try:
        return realruns.run(options=options + NETCDF)
    except AssertionError as e:
        if "built without NetCDF support" in str(e):
            raise unittest.SkipTest("ufpbox was built without NetCDF (UFP_NETCDF=OFF)")
        raise


class NetCDFRunTests(unittest.TestCase):
    def assert_bits_equal(self, a, b, what):
        self.assertEqual(np.shape(a), np.shape(b), what)
        differ = np.argwhere(_bits(a) != _bits(b))
        if differ.size:
            i = tuple(differ[0])
            self.fail(f"{what} differs at {i}: {np.asarray(a)[i]!r} and {np.asarray(b)[i]!r}")

    def check_stage(self, folder, stage, boxes):
        nc = ufpread.open_run(folder, stage)
        text = ufpread.open_run(folder, stage, source="text")
        self.assertEqual(nc.attrs["data_source"], "ufpbox.nc")
        self.assertIn("17 significant digits", text.attrs["data_precision"])
        np.testing.assert_array_equal(text["box"], boxes)
        np.testing.assert_array_equal(nc["time"], text["time"])
        bw = nc["bin_width"]
        for name in text.data_vars:
            a, b = text[name], nc[name]
            with self.subTest(stage=stage, variable=name):
                self.assertEqual((a.dims, a.attrs["units"]), (b.dims, b.attrs["units"]))
                if "box" in b.dims:
                    b = b.sel(box=boxes)
                if name == "boundary":          # the records carry slots 0..14
                    b = b.sel(slot=text["slot"])
                if name == "initial_number":    # only box 4 carries it
                    a, b = a.sel(box=[4]), b.sel(box=[4])
                if name in ("number", "mass", "total_mass", "initial_number"):
                    # record = value / bw, read back as record * bw
                    b = (b / bw) * bw
                self.assert_bits_equal(a.transpose(*b.dims), b, f"{stage} {name}")
        # What the text files do not carry: box 2 (main stage) and the
        # component table, the run's own attributes.
        self.assertFalse(np.isnan(nc["number"]).any())
        self.assertIn("saturation_concentration", nc)
        self.assertEqual(nc.attrs["Conventions"], "CF-1.10")
        return nc

    def test_main_stage_equals_the_text_records(self):
        folder = _netcdf_run(realruns.SHORT)
        nc = self.check_stage(folder, "main", [1])
        np.testing.assert_array_equal(nc["box"], [1, 2])
        np.testing.assert_array_equal(nc["time"], [0.0, 60.0])
        self.assertEqual(nc.attrs["setting_ntraj"], 60)
        self.assertEqual(nc.attrs["signm_text"], "2")
        with self.assertRaises(ufpread.UfpFormatError) as cm:
            ufpread.open_run(folder, "second")
        self.assertIn("has no group second_stage", str(cm.exception))

    def test_second_stage_equals_the_text_records(self):
        folder = _netcdf_run(realruns.SECOND_STAGE)
        nc = self.check_stage(folder, "second", [3, 4])
        np.testing.assert_array_equal(nc["gas_box"], [2, 3, 4])
        np.testing.assert_array_equal(nc["time"], [1800.0, 1820.0])
        self.check_stage(folder, "main", [1])
        self.assertTrue(os.path.exists(os.path.join(folder, "fort.98")))


if __name__ == "__main__":
    unittest.main()
