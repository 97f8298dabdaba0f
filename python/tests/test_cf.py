"""ufpbox.nc as a CF-1.10 file: what a plain xarray (decode_cf) and UDUNITS
make of it, the names of boxes and components, and the size distribution
on the current edges of the moving bins."""

import json
import os
import shutil
import subprocess
import unittest
import warnings

import numpy as np
import xarray as xr

from tests import realruns
from ufpbox import sizedist, ufpread

ORIGIN = "2024-06-01T08:00:00Z"
MAIN = realruns.SHORT + ("--netcdf", "--time-origin", ORIGIN, "--institution", "Test Lab")
SECOND = realruns.SECOND_STAGE + ("--netcdf",)


def _open_cf(path, group=None):
    """The file as plain xarray opens it, with every warning it raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with xr.open_dataset(path, group=group) as ds:
            ds.load()
    return ds, caught


def _groups(path):
    main, w1 = _open_cf(path)
    second, w2 = (None, [])
    import netCDF4
    with netCDF4.Dataset(path) as nc:
        if "second_stage" in nc.groups:
            second, w2 = _open_cf(path, "second_stage")
    return [g for g in (main, second) if g is not None], w1 + w2


def _udunits_fault(units):
    """Empty when udunits2 parses ``units``, else its message."""
    p = subprocess.run(["udunits2", "-H", units, "-W", ""], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    return "" if p.returncode == 0 else (p.stderr.strip() or f"status {p.returncode}")


class CFDecodingTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.main_dir = realruns.run(options=MAIN)
        cls.second_dir = realruns.run(options=SECOND)

    def test_times_decode_to_calendar_times_without_warnings(self):
        for folder, origin, seconds, name in (
                (self.main_dir, ORIGIN, [0, 60], "time"),
                (self.second_dir, "2000-01-01T00:00:00Z", [1800, 1820], "time_second_stage")):
            with self.subTest(folder=folder):
                groups, caught = _groups(os.path.join(folder, "ufpbox.nc"))
                self.assertEqual([str(w.message) for w in caught], [])
                ds = groups[-1]
                self.assertIn(name, ds.dims)
                self.assertEqual(ds[name].dtype.kind, "M", ds[name].dtype)
                want = np.datetime64(origin[:-1]) + np.array(seconds, "timedelta64[s]")
                np.testing.assert_array_equal(ds[name].values, want.astype("datetime64[ns]"))

    def test_both_stages_have_distinct_time_names(self):
        groups, _ = _groups(os.path.join(self.second_dir, "ufpbox.nc"))
        main, second = groups
        self.assertIn("time", main.dims)
        self.assertNotIn("time", second.dims)
        self.assertIn("time_second_stage", second.dims)

    def test_every_unit_parses_and_every_variable_is_described(self):
        units = {}
        for folder in (self.main_dir, self.second_dir):
            import netCDF4
            with netCDF4.Dataset(os.path.join(folder, "ufpbox.nc")) as nc:
                for group in [nc] + list(nc.groups.values()):
                    for name, v in group.variables.items():
                        where = f"{group.path}/{name}"
                        self.assertTrue(getattr(v, "long_name", ""), f"{where}: no long_name")
                        if v.dtype is str:      # names of boxes and components
                            continue
                        self.assertTrue(hasattr(v, "units"), f"{where}: no units")
                        units.setdefault(v.units, where)
        self.assertIn("seconds since 2024-06-01 08:00:00", units)
        self.assertIn("cm-3", units)
        self.assertIn("ug m-3", units)
        self.assertIn("m", units)
        for u, where in sorted(units.items()):
            with self.subTest(units=u):
                self.assertEqual(_udunits_fault(u), "", f"{where}: units {u!r}")

    def test_udunits_refuses_what_is_no_unit(self):
        # The check above can fail: udunits2 is strict.
        self.assertNotEqual(_udunits_fault("per bin"), "")

    def test_names_of_boxes_and_components_are_coordinates(self):
        groups, _ = _groups(os.path.join(self.second_dir, "ufpbox.nc"))
        main, second = groups
        self.assertEqual(list(main["box_name"].values), ["street_canyon", "urban_background"])
        self.assertEqual(list(second["box_name"].values),
                         ["handed_over_background", "second_background"])
        self.assertEqual(list(second["gas_box_name"].values),
                         ["urban_background", "handed_over_background", "second_background"])
        for ds in groups:
            self.assertIn("box_role", ds.coords)
        self.assertEqual(main["component_name"].values[0], "c01")
        c = main["log10_saturation_concentration"].values
        self.assertTrue(np.isnan(c[0]))      # the non-volatile core
        np.testing.assert_allclose(10 ** c[1:], main["saturation_concentration"].values[1:],
                                   rtol=1e-14)
        self.assertTrue((np.diff(c[1:]) > 0).all())
        self.assertNotIn("standard_name", main["number"].attrs)
        self.assertEqual(main["time"].attrs["standard_name"], "time")

    def test_fixed_bins_have_diameters_in_metres_with_their_edges(self):
        ds, _ = _open_cf(os.path.join(self.main_dir, "ufpbox.nc"))
        d, b = ds["bin_diameter"].values, ds["bin_diameter_bounds"].values
        np.testing.assert_allclose(d, ds["diameter_fixed"].values * 1e-9, rtol=1e-15)
        self.assertTrue((b[:, 0] < d).all() and (d < b[:, 1]).all())
        np.testing.assert_array_equal(b[1:, 0], b[:-1, 1])
        np.testing.assert_allclose(np.log10(b[:, 1] / b[:, 0]), ds["bin_width"].values,
                                   rtol=1e-12)
        self.assertEqual(ds["bin_diameter"].attrs["bounds"], "bin_diameter_bounds")

    def test_dn_dlog10d_is_the_number_over_the_current_edges(self):
        nc = ufpread.open_run(self.main_dir)
        n, d, b = nc["number"].values, nc["diameter"].values, nc["diameter_bounds"].values
        occupied = n > 0
        self.assertTrue(occupied.all())
        lower, upper = b[..., 0], b[..., 1]
        np.testing.assert_allclose(nc["dN_dlog10D"].values, n / np.log10(upper / lower),
                                   rtol=2e-16 * 8, atol=0)
        # The Python rule gives the file's edges, bit for bit.
        lo, hi = sizedist.edges(n, d, nc["bin_width"].values)
        np.testing.assert_array_equal(lo, lower)
        np.testing.assert_array_equal(hi, upper)
        # Every current diameter lies inside its edges; edges of neighbours touch.
        self.assertTrue(((lower < d) & (d < upper)).all())

    def test_options_reach_the_file_and_the_manifest(self):
        ds = ufpread.open_run(self.main_dir)
        self.assertEqual(ds.attrs["institution"], "Test Lab")
        self.assertEqual(ds.attrs["time_origin"], ORIGIN)
        self.assertEqual(ds.attrs["Conventions"], "CF-1.10")
        self.assertIn("references", ds.attrs)
        with open(os.path.join(self.main_dir, "ufpbox-run.json")) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["time_origin"], ORIGIN)
        self.assertEqual(manifest["institution"], "Test Lab")
        self.assertNotEqual(manifest["start_time"], ORIGIN)

    def test_bad_origin_or_institution_is_refused(self):
        for args, message in (
                (("--time-origin", "2024-06-01 08:00"), "YYYY-MM-DDThh:mm:ssZ"),
                (("--time-origin", "2023-02-29T00:00:00Z"), "not a calendar date"),
                (("--time-origin", "2024-06-01T24:00:00Z"), "not a time of day"),
                (("--institution", "  "), "is blank")):
            with self.subTest(args=args):
                p = subprocess.run([realruns.program(), "--signm", "2", "--mu", "9.5",
                                    "--print-config", *args], capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertIn(args[0], p.stderr)

    def test_budget_group_decodes_and_closes(self):
        # The run's budget is the group "budget": every term per box (and per
        # component for the masses), with units UDUNITS reads and a name; the
        # built-in chain closes it to round-off, so each residual is tiny
        # beside the final amount.
        path = os.path.join(self.main_dir, "ufpbox.nc")
        import netCDF4
        with netCDF4.Dataset(path) as nc:
            self.assertIn("budget", nc.groups, "ufpbox.nc has no group budget")
        ds, caught = _open_cf(path, "budget")
        self.assertEqual([str(w.message) for w in caught], [])
        self.assertEqual(list(ds["box"].values), [1, 2])  # the main stage's boxes
        names = set(ds.data_vars)
        for kind in ("particle_mass", "gas", "number"):
            for term in ("initial", "final", "residual"):
                self.assertIn(f"{kind}_{term}", names)
        for v in names:
            with self.subTest(variable=v):
                self.assertIn("box", ds[v].dims)
                self.assertTrue(ds[v].attrs.get("long_name"))
                self.assertEqual(_udunits_fault(ds[v].attrs["units"]), "")
        for kind in ("particle_mass", "gas"):
            final = ds[f"{kind}_final"].values
            residual = ds[f"{kind}_residual"].values
            self.assertTrue(np.all(np.isfinite(final)) and np.all(final >= 0), kind)
            scale = np.maximum(np.abs(final), np.abs(ds[f"{kind}_initial"].values))
            self.assertLess(float(np.max(np.abs(residual) - 1e-10 * scale)), 1e-300, kind)
        n_final = ds["number_final"].values
        self.assertGreater(float(n_final[0]), 1e3)
        self.assertLess(float(np.max(np.abs(ds["number_residual"].values) - 1e-10 * n_final)),
                        1e-300)


if __name__ == "__main__":
    unittest.main()
