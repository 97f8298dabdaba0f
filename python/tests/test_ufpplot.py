"""Figures of real runs, of a ufpbox.nc and of a sweep folder."""

import io
import math
import os
import re
import subprocess
import sys
import tempfile
import unittest

import matplotlib

matplotlib.use("Agg")
import matplotlib.image as mpimg  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from tests import ncwriter  # noqa: E402
from tests import realruns  # noqa: E402
from ufpbox import comparison  # noqa: E402
from ufpbox import sizedist  # noqa: E402
from ufpbox import ufpplot  # noqa: E402
from ufpbox import ufpread  # noqa: E402

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools")

# C* = p0 M / (R T) * 1e9 ug m-3 at 298 K, worked out by hand from the
# component table: component: (p0 Pa, M kg/mol, C*).
HAND_CSTAR = {2: (7.43e-8, 0.4509, 1.352e-2), 10: (1.27e-4, 0.3386, 17.36),
              18: (0.275, 0.226, 2.508e4)}


def coloured_fraction(img):
    """Share of pixels with a clear colour (not white, grey or black)."""
    rgb = img[..., :3]
    return float(np.mean(rgb.max(axis=-1) - rgb.min(axis=-1) > 0.25))


def texts_of(fig):
    return [t.get_text() for t in fig.findobj(matplotlib.text.Text) if t.get_text()]


def label_cstar(label):
    """The C* value a legend label shows, e.g. "2: $C^*$ = $1.4\\times10^{-2}$"."""
    m = re.search(r"(\d\.\d)\\times10\^\{(-?\d+)\}", label)
    return float(f"{m.group(1)}e{m.group(2)}") if m else None


class FigureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.dir = cls._tmp.name

    @classmethod
    def tearDownClass(cls):
        plt.close("all")
        cls._tmp.cleanup()

    def assert_no_path(self, fig, *folders):
        """No text of the figure names a folder or any part of its path."""
        parts = set()
        for folder in folders:
            parts.add(os.path.abspath(folder))
            parts.update(p for p in os.path.abspath(folder).split(os.sep) if len(p) >= 4)
        for text in texts_of(fig):
            for part in parts:
                self.assertNotIn(part, text)

    def main(self, *args):
        err = io.StringIO()
        rc = ufpplot.main(list(args), out=io.StringIO(), err=err)
        return rc, err.getvalue()


class RunFigureTests(FigureTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = realruns.run()
        cls.ds = ufpread.open_run(cls.folder, signm="2", mu="9.5")
        cls.nc = tempfile.mkdtemp(dir=cls.dir)
        cls.model = ncwriter.model_run()
        ncwriter.write_nc(os.path.join(cls.nc, "ufpbox.nc"), cls.model)

    def expect_true_distribution(self, values, edges, ds, b, what):
        """The plotted values over ``edges`` are N / log10(upper / lower) of
        the occupied bins of output time ``b``, on the current edges."""
        n, d = ds["number"].values[b], ds["diameter"].values[b]
        lo, hi = sizedist.edges(n, d, ds["bin_width"].values)
        order = np.argsort(lo)
        np.testing.assert_array_equal(edges, np.append(lo[order], hi[order][-1]), what)
        np.testing.assert_array_equal(values, n[order] / np.log10(hi[order] / lo[order]),
                                      what)
        # Not the number over the fixed width, once the bins have moved.
        if b > 0:
            self.assertFalse(np.allclose(values, (n / ds["bin_width"].values)[order]))

    def test_panels_show_the_data(self):
        ds = self.ds.sel(box=1)
        fig = ufpplot.make_figure(self.ds)
        num, mass, gas = fig.axes[:3]
        steps = [p for p in num.patches if isinstance(p, matplotlib.patches.StepPatch)]
        self.assertEqual(len(steps), 2)
        for b, step in enumerate(steps):
            values, edges, _ = step.get_data()
            self.expect_true_distribution(values, edges, ds, b, f"time {b}")
        # Lines through the current diameters: the same values.
        fig = ufpplot.make_figure(self.ds, style="line")
        for b, line in enumerate(fig.axes[0].lines):
            n, d = ds["number"].values[b], ds["diameter"].values[b]
            lo, hi = sizedist.edges(n, d, ds["bin_width"].values)
            order = np.argsort(lo)
            np.testing.assert_array_equal(line.get_xdata(), np.sqrt(lo * hi)[order])
            np.testing.assert_array_equal(line.get_ydata(),
                                          (n / np.log10(hi / lo))[order])
        # The volatility basis set: particle and gas mass per log10 C* decade
        # at the first and the last time, each component in exactly one bin,
        # so the bars add up to the totals of each phase.
        self.assertEqual(mass.get_yscale(), "log")
        self.assertEqual([t.get_text() for t in mass.get_legend().get_texts()],
                         ["particles, t = 0 s", "particles, t = 60 s", "gas, t = 0 s",
                          "gas, t = 60 s"])
        cstar, _ = ufpread.saturation_concentration(self.ds)
        labels = [t.get_text() for t in mass.get_xticklabels()]
        self.assertEqual(labels[0], "non-volatile")
        decades = sorted({round(math.log10(c)) for c in cstar[1:]})
        self.assertEqual(labels[1:], [str(d) for d in decades])
        lo, _ = mass.get_ylim()
        containers = mass.containers
        self.assertEqual(len(containers), 4)
        for container, (b, phase) in zip(containers, ((0, "particle"), (-1, "particle"),
                                                      (0, "gas"), (-1, "gas"))):
            heights = np.array([r.get_height() for r in container], dtype=float)
            if phase == "particle":
                per_component = np.nan_to_num(ds["mass"].values[b]).sum(axis=0)
            else:
                per_component = np.nan_to_num(ds["gas"].values[b])
            # NaN bars are empty bins (nothing to show on a log axis).
            self.assertAlmostEqual(np.nansum(heights) / per_component.sum(), 1.0, places=12)
            self.assertEqual(heights[0] if phase == "particle" else 0.0,
                             per_component[0] if phase == "particle" else 0.0)
            # Component 10 (C* 17.4 ug m-3, by hand above) is in the decade 1.
            k = labels.index("1")
            members = [c for c in range(18) if cstar[c] > 0 and round(math.log10(cstar[c])) == 1]
            self.assertIn(9, members)
            self.assertAlmostEqual(np.nan_to_num(heights[k]), per_component[members].sum(),
                                   delta=1e-12 * per_component.sum())
        self.assertEqual(len(gas.lines), 18)
        for k, line in enumerate(gas.lines[1:], start=1):   # component 1 has no gas
            np.testing.assert_array_equal(line.get_ydata(), ds["gas"].values[:, k])
            np.testing.assert_array_equal(line.get_xdata(), ds["time"].values)
        self.assertEqual(gas.get_yscale(), "log")
        self.assertIn("2 output times every 60 s (coarse", gas.get_title())
        # One colour bar of log10 C* for the gas lines, no legend of 18 entries.
        bars = [ax for ax in fig.axes if "C^*" in ax.get_ylabel()]
        self.assertEqual(len(bars), 1)
        self.assertIsNone(gas.get_legend())

    def test_no_line_across_a_gap_without_output(self):
        # Outputs at 0, 60, 80, 100, 120 s: the lines stop at 0 s and start
        # again at 60 s, and the title says so.
        ds = ufpread.open_run(realruns.run(options=("--set", "ntraj=120")))
        gas = ufpplot.make_figure(ds).axes[2]
        for line in gas.lines[1:]:
            x = np.asarray(line.get_xdata(), dtype=float)
            np.testing.assert_array_equal(x[:3], [0.0, np.nan, 60.0])
            self.assertTrue(np.isnan(np.asarray(line.get_ydata(), dtype=float)[1]))
        self.assertIn("no line across 0-60 s (no output)", gas.get_title())
        t, where = ufpplot._broken_at_gaps([0.0, 20.0, 40.0, 60.0])
        self.assertEqual(len(where), 0)

    def test_chosen_times_and_the_evolution_panel(self):
        self.assertEqual(ufpplot.chosen_times(np.arange(5.0)), [0, 1, 2, 3, 4])
        self.assertEqual(ufpplot.chosen_times(np.arange(89.0)), [0, 18, 35, 53, 70, 88])
        ds = ufpread.open_run(realruns.run(options=("--set", "ntraj=120")))
        one = ds.sel(box=1)
        fig = ufpplot.make_figure(ds, panel="evolution")
        meshes = [c for c in fig.axes[0].collections
                  if isinstance(c, matplotlib.collections.QuadMesh)]
        self.assertEqual(len(meshes), len(ds["time"]))
        dn, _, _ = ufpplot.size_distribution(one)
        for b, mesh in enumerate(meshes):
            order = np.argsort(one["diameter"].values[b])
            np.testing.assert_array_equal(np.ravel(mesh.get_array()), dn[b][order])
        self.assertEqual(fig.axes[0].get_ylabel(), "time (s)")
        for panel, style in (("nothing", "step"), ("evolution", "dots")):
            with self.assertRaises(ValueError):
                ufpplot.make_figure(ds, panel=panel, style=style)

    def test_sweep_map_axes_are_the_parameter_values(self):
        np.testing.assert_array_equal(ufpplot.cell_edges([1, 2, 4]), [0.5, 1.5, 3, 5])
        np.testing.assert_array_equal(ufpplot.cell_edges([9.5]), [9.0, 10.0])

    def test_labels_carry_the_saturation_concentration(self):
        # From the built-in table for text files (at the run's temperature
        # when a manifest gives it: the vapour pressure by Clausius-Clapeyron
        # from 298 K, the established chain's the table's); from the file's
        # own values for ufpbox.nc.  Component 11 at 273 K, worked by hand:
        # p = 2.124e-6 Pa, C* = 0.3038 ug m-3.
        nc = ufpread.open_run(self.nc)
        cases = [(self.ds, {k: c for k, (_, _, c) in HAND_CSTAR.items()}),
                 (self.ds.assign_attrs(setting_tempinit=310.0, setting_legacy_chain=1),
                  {k: c * 298.0 / 310.0 for k, (_, _, c) in HAND_CSTAR.items()}),
                 (self.ds.assign_attrs(setting_tempinit=273.0, setting_legacy_chain=0),
                  {11: 0.3038}),
                 (nc, {k: self.model["grid"]["saturation_concentration"][k - 1]
                       for k in (2, 10, 18)})]
        for p0, m, c in HAND_CSTAR.values():
            self.assertAlmostEqual(p0 * m / (8.314 * 298.0) * 1e9 / c, 1.0, delta=5e-4)
        self.assertEqual(ufpplot.component_labels(np.array([0.0, 1.352e-2]))[:2],
                         ["1: non-volatile", "2: $C^*$ = $1.4\\times10^{-2}$"])
        for ds, want in cases:
            with self.subTest(source=ds.attrs["data_source"]):
                fig = ufpplot.make_figure(ds)
                cstar, _ = ufpread.saturation_concentration(ds)
                for k, c in want.items():
                    self.assertAlmostEqual(cstar[k - 1] / c, 1.0, delta=5e-4)
                # One colour bar of log10 C* from the least to the most
                # volatile component; each component drawn in its colour,
                # the non-volatile one black.
                bar, = [ax for ax in fig.axes if "C^*" in ax.get_ylabel()]
                lo, hi = bar.get_ylim()
                logc = np.log10(cstar[1:])
                self.assertAlmostEqual(lo, logc.min(), places=12)
                self.assertAlmostEqual(hi, logc.max(), places=12)
                norm = matplotlib.colors.Normalize(logc.min(), logc.max())
                cmap = plt.get_cmap(ufpplot.SEQUENTIAL)
                gas = fig.axes[2]
                self.assertEqual(len(gas.lines), 18)
                for k, line in enumerate(gas.lines):
                    want_colour = (0, 0, 0, 1) if k == 0 else cmap(norm(logc[k - 1]) * 0.92)
                    np.testing.assert_allclose(matplotlib.colors.to_rgba(line.get_color()),
                                               want_colour)
        # Vapour pressures from other settings: the components by number only.
        fig = ufpplot.make_figure(self.ds.assign_attrs(setting_composition=0))
        bar, = [ax for ax in fig.axes if ax.get_ylabel().startswith("component")]
        self.assertIn("no C*", bar.get_ylabel())
        self.assertIn("no C*", fig.axes[1].get_xlabel())
        self.assertEqual([t.get_text() for t in fig.axes[1].get_xticklabels()],
                         [str(k) for k in range(1, 19)])

    def test_no_path_and_parameters_in_title(self):
        # The title is the pair and the times only; the box names the first
        # panel; --no-title leaves the title out.
        cases = [(self.ds, self.folder, "box 1"),
                 (ufpread.open_run(self.nc), self.nc, "box 1"),
                 (ufpread.open_run(realruns.run(options=realruns.SECOND_STAGE), "second"),
                  realruns.run(options=realruns.SECOND_STAGE), "box 3")]
        for ds, folder, box in cases:
            with self.subTest(box=box, folder=folder):
                fig = ufpplot.make_figure(ds)
                t = ds["time"].values
                self.assertEqual(fig._suptitle.get_text(),
                                 f"signm = 2, mu = 9.5, t = {t.min():g} to {t.max():g} s")
                self.assertTrue(fig.axes[0].get_title().startswith(box), fig.axes[0].get_title())
                self.assert_no_path(fig, folder)
                self.assertIsNone(ufpplot.make_figure(ds, title=False)._suptitle)

    def test_command_line(self):
        folder = realruns.copy_of(self.folder, self.dir)
        second = realruns.copy_of(realruns.run(options=realruns.SECOND_STAGE), self.dir)
        # The run's manifest names the figure; without one it is a plain name.
        bare = realruns.copy_of(self.folder, self.dir)
        os.remove(os.path.join(bare, "ufpbox-run.json"))
        cases = [([folder, "--signm", "2", "--mu", "9.5"], folder, "ufp_2_9.5.png", DPI_DEFAULT),
                 ([folder, "--dpi", "50"], folder, "ufp_2_9.5.png", 50),
                 ([bare, "--dpi", "50"], bare, "ufp_run.png", 50),
                 ([second, "--stage", "second", "--box", "4", "--dpi", "80"], second,
                  "ufp_2_9.5_box4.png", 80),
                 ([self.nc, "--box", "2", "--panel", "evolution", "--dpi", "80"], self.nc,
                  "ufp_2_9.5_box2.png", 80)]
        self.assertEqual(DPI_DEFAULT, 300)
        for args, where, name, dpi in cases:
            with self.subTest(args=args[1:]):
                self.assertEqual(self.main(*args), (0, ""))
                img = mpimg.imread(os.path.join(where, name))
                self.assertEqual(img.shape[:2], (round(ufpplot.FIGSIZE[1] * dpi),
                                                 round(ufpplot.FIGSIZE[0] * dpi)))
                self.assertGreater(coloured_fraction(img), 0.02)
        # Vector formats, by --format or by the suffix of --out.
        for args, path, magic in (
                ([folder, "--format", "pdf"], os.path.join(folder, "ufp_2_9.5.pdf"), b"%PDF"),
                ([folder, "--format", "svg", "--style", "line"],
                 os.path.join(folder, "ufp_2_9.5.svg"), b"<?xml"),
                ([folder, "--out", os.path.join(self.dir, "f.pdf")],
                 os.path.join(self.dir, "f.pdf"), b"%PDF")):
            with self.subTest(args=args[1:]):
                self.assertEqual(self.main(*args), (0, ""))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(len(magic)), magic)
        errors = [([os.path.join(self.dir, "nothere")], 1, "nothere: no such folder"),
                  ([folder, "--box", "3"], 2, "box 3 is not in this stage; it has boxes 1"),
                  ([folder, "--stage", "second"], 1, "fort.94"),
                  ([folder, "--dpi", "0"], 2, "--dpi 0: must be above 0")]
        for args, rc, words in errors:
            with self.subTest(args=args[1:]):
                got_rc, err = self.main(*args)
                self.assertEqual(got_rc, rc)
                self.assertIn(words, err)

    def test_launcher_runs(self):
        out = os.path.join(self.dir, "launcher.png")
        env = {k: v for k, v in os.environ.items() if k not in ("MPLBACKEND", "DISPLAY")}
        p = subprocess.run([sys.executable, os.path.join(TOOLS, "ufpplot.py"), self.folder,
                            "--out", out], capture_output=True, text=True, timeout=300, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.strip(), out)
        self.assertGreater(coloured_fraction(mpimg.imread(out)), 0.02)


DPI_DEFAULT = ufpplot.DPI


class SweepFigureTests(FigureTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = realruns.sweep()
        cls.ds = ufpread.open_sweep(cls.folder)

    def test_summary_of_each_pair(self):
        # Against the single runs: sums over the bins at the last time.
        summary = ufpplot.sweep_summary(self.ds)
        for i, s in enumerate(realruns.SWEEP_SIGNM):
            for j, m in enumerate(realruns.SWEEP_MU):
                got = [float(summary[v][i, j]) for v in
                       ("total_number", "number_below_10nm", "mean_diameter")]
                if (s, m) not in realruns.SWEEP_RUN:
                    self.assertTrue(all(math.isnan(g) for g in got))
                    continue
                run = ufpread.open_run(os.path.join(self.folder, f"signm={s}", f"mu={m}"),
                                       signm=s, mu=m).sel(box=1).isel(time=-1)
                n, d = run["number"].values, run["diameter"].values
                # Below 10 nm: what the comparison's rebinning puts below 10 nm
                # on the current edges (not whole bins).
                below = comparison.rebin(n, d, [1e-3, 10.0, 1e6], run["bin_width"].values)[0]
                want = [n.sum(), below, (n * d).sum() / n.sum()]
                np.testing.assert_allclose(got, want, rtol=1e-13, err_msg=f"{s} {m}")
                self.assertGreater(want[1], 0)

    def test_figure(self):
        fig = ufpplot.make_sweep_figure(self.ds)
        summary = ufpplot.sweep_summary(self.ds)
        maps = [ax for ax in fig.axes if ax.get_xlabel() == "mu"]
        # Condensation alone keeps the total number: that map is left out
        # and the title says so.
        self.assertEqual(len(maps), 2)
        self.assertIn("in every pair", fig._suptitle.get_text())
        for ax, name in zip(maps, ("number_below_10nm", "mean_diameter")):
            mesh = ax.collections[0]
            want = np.ma.masked_invalid(summary[name].values.ravel())
            np.testing.assert_array_equal(mesh.get_array().mask, want.mask)
            np.testing.assert_array_equal(mesh.get_array().compressed(), want.compressed())
            # Numeric axes: cells around the real values, ticks at them.
            np.testing.assert_array_equal(ax.get_xticks(), [5, 7, 9.5])
            np.testing.assert_array_equal(ax.get_yticks(), [1, 2])
            self.assertEqual([t.get_text() for t in ax.get_xticklabels()], ["5", "7", "9.5"])
            self.assertEqual([t.get_text() for t in ax.get_yticklabels()], ["1", "2"])
            corners = mesh.get_coordinates()
            np.testing.assert_array_equal(corners[0, :, 0], [4, 6, 8.25, 10.75])
            np.testing.assert_array_equal(corners[:, 0, 1], [0.5, 1.5, 2.5])
            self.assertEqual(sum(t.get_text() == "n/a" for t in ax.texts), 2)
        dist = fig.axes[-1]
        steps = [p for p in dist.patches if isinstance(p, matplotlib.patches.StepPatch)]
        self.assertEqual(len(steps), len(realruns.SWEEP_RUN))
        self.assertEqual(sorted(t.get_text() for t in dist.get_legend().get_texts()),
                         sorted(f"signm = {s}, mu = {m}" for s, m in realruns.SWEEP_RUN))
        title = fig._suptitle.get_text()
        self.assertIn("signm x mu = 2 x 3 pairs", title)
        self.assertIn("2 pairs missing", title)
        self.assert_no_path(fig, self.folder)

    def test_command_line_detects_a_sweep(self):
        folder = realruns.copy_of(self.folder, self.dir)
        rc, err = self.main(folder)
        self.assertEqual(rc, 0)
        self.assertEqual(err, "")
        img = mpimg.imread(os.path.join(folder, "ufp_sweep.png"))
        self.assertEqual(img.shape[:2], (round(ufpplot.SWEEP_FIGSIZE[1] * ufpplot.DPI),
                                         round(ufpplot.SWEEP_FIGSIZE[0] * ufpplot.DPI)))
        self.assertGreater(coloured_fraction(img), 0.05)

    def test_xarray_engine_opens_a_sweep_folder(self):
        import xarray as xr
        from ufpbox import backend
        engine = backend.UfpboxBackendEntrypoint
        self.assertTrue(engine().guess_can_open(self.folder))
        ds = xr.open_dataset(self.folder, engine=engine)
        self.assertTrue(ds.identical(ufpread.open_sweep(self.folder)))
        with self.assertRaisesRegex(ValueError, r"sweep's folder: .*ufpbox\.open_sweep"):
            xr.open_dataset(self.folder, engine=engine, signm="1")

    def test_sel_draws_one_value_of_a_gridded_setting(self):
        folder = os.path.join(self.dir, "axis-sweep")
        subprocess.run([realruns.program(), "sweep", "--signm", "1,2", "--mu", "6,9.5",
                        "--axis", "tempinit=290,298", "--set", "ntraj=60", "--set",
                        "integrator=2", "--jobs", "2", "--output-dir", folder],
                       check=True, capture_output=True)
        ds = ufpread.open_sweep(folder)
        for value in ("290", "290.0", "298"):
            with self.subTest(value=value):
                rc, err = self.main(folder, "--sel", f"tempinit={value}", "--dpi", "30",
                                    "--no-title")
                self.assertEqual((rc, err), (0, ""))
                name = f"ufp_sweep_tempinit{value}.png"
                self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)
        # The map of the selected value is that value's pairs.
        chosen = ufpplot.select_axes(ds, {"tempinit": "298"})
        self.assertNotIn("tempinit", chosen.dims)
        np.testing.assert_array_equal(chosen["number"].values,
                                      ds["number"].sel(tempinit=298.0).values)
        fig = ufpplot.make_sweep_figure(chosen, title=False)
        self.assertIsNone(fig._suptitle)
        errors = [([], "select one value of each (ufpplot --sel NAME=VALUE"),
                  (["--sel", "tempinit=291"], "--sel tempinit=291: not a value of the sweep "
                                              "(its values: 290, 298)"),
                  (["--sel", "mu=6"], "--sel mu: not a gridded setting of this sweep (it "
                                      "grids tempinit)"),
                  (["--sel", "tempinit"], "NAME=VALUE"),
                  (["--sel", "tempinit=290", "--sel", "tempinit=298"], "given twice")]
        for args, words in errors:
            with self.subTest(args=args):
                rc, err = self.main(folder, *args)
                self.assertEqual(rc, 2)
                self.assertIn(words, err)
        rc, err = self.main(realruns.run(), "--sel", "tempinit=290")
        self.assertEqual(rc, 2)
        self.assertIn("is a run, not a sweep", err)


if __name__ == "__main__":
    unittest.main()
