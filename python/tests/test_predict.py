"""ufpfit predict and ufpbox.predict: a degenerate posterior gives bands of
zero width equal to the single run; a Gaussian gives ordered bands inside
the free ranges; an MCMC chain is drawn from; bad input exits 2 before any
run, nothing written.

Needs ufpbox._core (skipped without it unless UFP_REQUIRE_CORE is set).
"""

import json
import os
import unittest

import numpy as np

from tests import realruns
from tests.realruns import ufpfit_main
from tests.core import require_core

try:
    import ufpbox
    from ufpbox import _core  # noqa: F401
    from ufpbox import comparison, derived, ufpfit
    _MISSING = None
except ImportError as e:
    _MISSING = str(e)

SETTINGS = {"integrator": "2", "itol": "1e-6", "ntraj": "120"}
TIMES = [60.0, 80.0, 120.0]
EDGES = np.logspace(0.6, 2.6, 17)


def setUpModule():
    require_core(_MISSING)


def write_fit(folder, obs, *, covariance=None, chain=None, status="completed", files=None):
    doc = {"program": "ufpfit", "status": status,
           "inputs": {"free": [{"name": "signm", "lo": 1.5, "hi": 3.0},
                               {"name": "mu", "lo": 8.5, "hi": 11.0}],
                      "settings": SETTINGS, "box": 1, "observation": obs,
                      **({"files": files} if files else {})},
           "best": {"signm": 2.0, "mu": 9.5},
           "covariance": {"order": ["signm", "mu"],
                          "matrix": (covariance if covariance is not None
                                     else [[0.0, 0.0], [0.0, 0.0]])}}
    if chain is not None:
        doc["mcmc"] = {"samples": chain}
    path = os.path.join(folder, "fit.json")
    with open(path, "w") as f:
        json.dump(doc, f)
    return path


class Predict(realruns.TempDirTest):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.root = tempfile.mkdtemp(prefix="ufp-predict-")
        cls.base = ufpbox.run(2.0, 9.5, SETTINGS)
        cls.want = comparison.model_at(cls.base, TIMES, EDGES)
        obs = comparison.synthetic(cls.base, TIMES, EDGES, noise=0.1, seed=4)
        cls.obs = os.path.join(cls.root, "obs.csv")
        with open(cls.obs, "w") as f:
            f.write("time," + ",".join(f"{d!r}" for d in obs.diameter) + "\n")
            f.write("edges," + ",".join(f"{e!r}" for e in EDGES) + "\n")
            for t, row in zip(TIMES, obs.dndlog10dp):
                f.write(f"{t:g}," + ",".join(f"{v!r}" for v in row) + "\n")

    @classmethod
    def tearDownClass(cls):
        import shutil
        shutil.rmtree(cls.root, ignore_errors=True)

    def predict(self, fit, *args):
        folder = self.path("out")
        status, out, err = ufpfit_main(["predict", fit, "--jobs", "3", "--output-dir", folder,
                                        "--outputs", "number_below_10nm,pm01", *args])
        self.assertEqual(status, 0, err)
        with open(os.path.join(folder, "predict.json")) as f:
            return json.load(f), folder

    def test_degenerate_posterior_gives_the_single_run(self):
        doc, folder = self.predict(write_fit(self.path("."), self.obs), "--draws", "4",
                                   "--times", "60,120")
        self.assertEqual(doc["runs_used"], 4)
        dist = doc["distribution"]
        for q in ("q025", "q16", "median", "q84", "q975"):
            np.testing.assert_array_equal(np.array(dist[q]), self.want, err_msg=q)
        q = derived.of_run(self.base.sel(time=[60.0, 120.0], box=[1]),
                           ["number_below_10nm", "pm01"], classes=False)
        for name in ("number_below_10nm", "pm01"):
            for t in (60, 120):
                band = doc["outputs"][f"{name}_box1_t{t}"]
                value = float(q[name].sel(box=1, time=float(t)))
                self.assertEqual(set(band.values()), {value}, (name, t))
        import xarray as xr
        with xr.open_dataset(os.path.join(folder, "predict.nc")) as ds:
            np.testing.assert_array_equal(ds["dN_dlog10D"].sel(quantile=0.5).values, self.want)
        self.assertTrue(os.path.getsize(os.path.join(folder, "predict.png")) > 0)

    def test_gaussian_bands_are_ordered_and_inside_the_ranges(self):
        fit = write_fit(self.path("."), self.obs, covariance=[[0.09, 0.0], [0.0, 0.16]])
        doc, _ = self.predict(fit, "--draws", "24", "--no-figures")
        s, m = np.array(doc["draws"]["signm"]), np.array(doc["draws"]["mu"])
        self.assertTrue(np.all((s >= 1.5) & (s <= 3.0) & (m >= 8.5) & (m <= 11.0)))
        self.assertGreater(np.std(s), 0.1)
        d = doc["distribution"]
        q = [np.array(d[k]) for k in ("q025", "q16", "median", "q84", "q975")]
        for a, b in zip(q, q[1:]):
            self.assertTrue(np.all(a <= b))
        self.assertTrue(np.any(q[4] > q[0]))
        self.assertIn("truncated", doc["inputs"]["source"])

    def test_mcmc_chain_is_drawn_from(self):
        chain = [[1.8, 9.0], [2.2, 10.0], [2.6, 9.8]]
        fit = write_fit(self.path("."), self.obs, chain=chain)
        doc, _ = self.predict(fit, "--draws", "3", "--no-figures")
        drawn = sorted(zip(doc["draws"]["signm"], doc["draws"]["mu"]))
        self.assertEqual(drawn, sorted(map(tuple, chain)))
        self.assertIn("MCMC", doc["inputs"]["source"])

    def test_resume_takes_the_recorded_runs_and_gives_the_same_bands(self):
        fit = write_fit(self.path("."), self.obs, covariance=[[0.04, 0.0], [0.0, 0.09]])
        whole, folder = self.predict(fit, "--draws", "8", "--no-figures")
        # As a stop after three runs leaves it: three runs recorded, interrupted.
        part = dict(whole, status="interrupted")
        part["sample"] = {"draw": whole["sample"]["draw"][:3],
                          "output": whole["sample"]["output"][:3]}
        with open(os.path.join(folder, "predict.json"), "w") as f:
            json.dump(part, f)
        status, _, err = ufpfit_main(["predict", fit, "--draws", "8", "--no-figures",
                                      "--resume", "--jobs", "2", "--output-dir", folder,
                                      "--outputs", "number_below_10nm,pm01"])
        self.assertEqual(status, 0, err)
        self.assertIn("3 runs recorded", err)
        with open(os.path.join(folder, "predict.json")) as f:
            resumed = json.load(f)
        for key in ("distribution", "outputs", "sample", "draws", "inputs"):
            self.assertEqual(resumed[key], whole[key], key)
        # Another number of draws is another prediction.
        status, _, err = ufpfit_main(["predict", fit, "--draws", "9", "--resume",
                                      "--output-dir", folder])
        self.assertEqual(status, 2, err)
        self.assertIn("another draws", err)

    def test_python_api_returns_the_bands(self):
        ds = ufpbox.predict(write_fit(self.path("."), self.obs), draws=2,
                            outputs=["total_number"], output_dir=self.path("api"), jobs=2)
        np.testing.assert_array_equal(ds["dN_dlog10D"].sel(quantile=0.5).values, self.want)
        self.assertEqual(list(ds["output"].values), ["total_number_box1"])

    def test_bad_input_exits_2_before_any_run(self):
        good = write_fit(self.path("."), self.obs)
        os.makedirs(self.path("fits"))
        os.makedirs(self.path("forced"))
        forced = write_fit(self.path("forced"), self.obs,
                           files=[{"role": "forcing", "path": "f.csv", "sha256": "0"}])
        cases = [
            ([self.path("missing.json")], "cannot read it"),
            ([write_fit(self.path("fits"), self.obs, status="interrupted")], "not completed"),
            ([forced], r"the fit's runs read files \(forcing\)"),
            ([good, "--draws", "0"], "--draws needs a whole number of at least 1"),
            ([good, "--outputs", "nothing"], "unknown quantity 'nothing'"),
            ([good, "--box", "3"], "--box 3: a box of the main stage"),
            ([good, "--times", "61"], "no output at 61 s"),
        ]
        for args, message in cases:
            folder = self.path("never")
            status, _, err = ufpfit_main(["predict", *args, "--output-dir", folder])
            self.assertEqual(status, 2, (args, err))
            self.assertRegex(err, message)
            self.assertFalse(os.path.exists(folder), args)


if __name__ == "__main__":
    unittest.main()
