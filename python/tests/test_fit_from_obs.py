"""Fits that start from the observation (ufpfit fit --init-from-obs, --init,
--components, --forcing): a synthetic campaign made by the model from a
three-mode start that is not the built-in one under a temperature ramp is
recovered within 2 sigma with a reduced chi-square near 1 by a fit under
the same ramp; the fit over a user's component table recovers the
parameters of a campaign made with that table; a changed component table
or forcing file refuses --resume; an observation that does not start at 0 s
is refused; compare --init-from-obs leaves the start out and compare
--forcing checks the run's forcing.

Needs the compiled extension ufpbox._core, as test_fit does.
"""

import csv
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from tests.core import require_core

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
EXE = os.environ.get("UFPBOX", "ufpbox")

try:
    import ufpbox
    from ufpbox import _core  # noqa: F401
    from ufpbox import comparison as C, observations as O
    _MISSING = None
except ImportError as e:
    _MISSING = str(e)

TMP = None
EDGES = 6.0 * 10 ** (np.arange(0, 58) / 32)       # 32 bins a decade, 6 to 360 nm
TIMES = np.arange(0, 601, 60.0)
TRUTH = (2.4, 10.5)
# The ramp campaign: 20 minutes of cooling from 298 K to 288 K (over 10
# minutes the misfit's valley along signm is too flat for the linearised
# uncertainty to hold).
RAMP_TIMES = np.arange(0, 1201, 60.0)
RAMP = "time,tempinit (K)\n0,298\n1200,288\n"


def three_modes():
    """dN/dlog10Dp of a nucleation, an Aitken and an accumulation mode."""
    d = np.sqrt(EDGES[:-1] * EDGES[1:])
    out = 0
    for n, dg, sg in ((9000, 11, 1.5), (14000, 35, 1.7), (2500, 110, 1.6)):
        ls = np.log10(sg)
        out = out + n / (ls * np.sqrt(2 * np.pi)) * np.exp(-0.5 * (np.log10(d / dg) / ls) ** 2)
    return d, out


def campaign(name, times=TIMES, settings=(), **run):
    """The observation file of a campaign made by the model from the
    three-mode start, 5 % noise, its first scan the start itself."""
    d, start = three_modes()
    first = os.path.join(TMP.name, "start.csv")
    O.write_csv(O.Observation(time=np.array([0.0]), diameter=d, edges=EDGES,
                              dndlog10dp=start[None, :]), first, digits=17)
    truth = ufpbox.run(*TRUTH, {"ntraj": str(int(times[-1])), **dict(settings)},
                       init={1: first}, **run)
    obs = C.synthetic(truth, times, EDGES, noise=0.05, seed=3)
    obs.dndlog10dp[0] = start
    obs.sigma[0] = 0.05 * start
    path = os.path.join(TMP.name, name)
    O.write_csv(obs, path, digits=17)
    return path


def setUpModule():
    global TMP
    require_core(_MISSING)
    TMP = tempfile.TemporaryDirectory()


def tearDownModule():
    if TMP is not None:
        TMP.cleanup()


def ufpfit(*args):
    env = dict(os.environ, UFPBOX_PYTHON=os.path.dirname(os.path.dirname(ufpbox.__file__)))
    p = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "ufpfit.py"), *args],
                       capture_output=True, text=True, env=env, timeout=900)
    return p.returncode, p.stdout, p.stderr


def within_two_sigma(test, record):
    for name, true in zip(("signm", "mu"), TRUTH):
        best, sigma = record["best"][name], record["uncertainty"][name]
        test.assertGreater(sigma, 0, name)
        test.assertLess(abs(best - true), 2 * sigma, f"{name} {best} +- {sigma}, truth {true}")
    test.assertLess(record["reduced_chi_square"], 1.5)


def fit_from_obs(test, obs, name, *files):
    """A fit of ``obs`` from its own first scan with the ``files`` options
    (``--forcing F``, ``--components F``), checked to have recovered the
    truth; (its argument list, output folder, fit.json)."""
    out = os.path.join(TMP.name, name)
    args = ["fit", obs, "--init-from-obs", *files, "--free", "signm=1:4", "--free", "mu=8:13",
            "--output-dir", out, "--jobs", "3"]
    status, _, err = ufpfit(*args)
    test.assertEqual(status, 0, err)
    with open(os.path.join(out, "fit.json")) as f:
        record = json.load(f)
    within_two_sigma(test, record)
    return args, out, record


class FromTheObservation(unittest.TestCase):
    def test_recovered_within_two_sigma_under_a_ramp(self):
        forcing = os.path.join(TMP.name, "ramp.csv")
        with open(forcing, "w") as f:
            f.write(RAMP)
        # The truth with the fit's own integrator keeps the test short.
        obs = campaign("campaign.csv", RAMP_TIMES, {"integrator": "2", "itol": "1e-6"},
                       forcing=forcing)
        args, out, record = fit_from_obs(self, obs, "fit", "--forcing", forcing)
        self.assertEqual([f["role"] for f in record["inputs"]["files"]],
                         ["init box 1", "forcing"])
        # The start is the input: the first time is not among the cells.
        self.assertLessEqual(record["problem"]["cells"],
                             (len(RAMP_TIMES) - 1) * (len(EDGES) - 1))
        self.assertNotIn(0.0, [e["time_s"] for e in record.get("per_time", [])])
        # The best run was made by the program from the same start under
        # the same forcing.
        with open(os.path.join(out, "best", "ufpbox-run.json")) as f:
            self.assertEqual([i["role"] for i in json.load(f)["inputs"]],
                             ["init box 1", "forcing"])
        # compare likewise leaves the start out, and checks the forcing.
        cmp = ["compare", os.path.join(out, "best"), obs, "--init-from-obs",
               "--json", os.path.join(TMP.name, "cmp.json"),
               "--figure", os.path.join(TMP.name, "cmp.png")]
        status, text, err = ufpfit(*cmp, "--forcing", forcing)
        self.assertEqual(status, 0, err)
        with open(os.path.join(TMP.name, "cmp.json")) as f:
            times = [p["time_s"] for p in json.load(f)["per_time"]]
        self.assertEqual(times, list(RAMP_TIMES[1:]))
        # The forcing changed: the recorded evaluations are not this fit's,
        # nor is the best run made under it.
        with open(forcing, "w") as f:
            f.write(RAMP.replace("288", "278"))
        os.remove(os.path.join(TMP.name, "cmp.json"))
        status, _, err = ufpfit(*cmp, "--forcing", forcing)
        self.assertEqual(status, 2, err)
        self.assertIn("was made under another forcing", err)
        self.assertFalse(os.path.exists(os.path.join(TMP.name, "cmp.json")))
        status, _, err = ufpfit(*args, "--resume")
        self.assertEqual(status, 2, err)
        self.assertIn("files", err)

    def test_a_start_that_is_not_at_zero_is_refused(self):
        d, start = three_modes()
        path = os.path.join(TMP.name, "late.csv")
        O.write_csv(O.Observation(time=np.array([60.0, 120.0]), diameter=d, edges=EDGES,
                                  dndlog10dp=np.vstack([start, start])), path)
        status, _, err = ufpfit("fit", path, "--init-from-obs", "--free", "signm=1:4",
                                "--set", "mu=9.5", "--output-dir", os.path.join(TMP.name, "x"))
        self.assertEqual(status, 2, err)
        self.assertIn("late.csv:3: --init-from-obs starts the run from the first time, 60 s",
                      err)
        self.assertFalse(os.path.exists(os.path.join(TMP.name, "x")))


class OverTheUsersTable(unittest.TestCase):
    def test_fit_over_a_component_table_and_its_resume(self):
        text = subprocess.run([EXE, "--print-components"], check=True, capture_output=True,
                              text=True).stdout
        rows = list(csv.reader(io.StringIO(text)))
        k = rows[0].index("vapresinit (Pa)")
        for r in rows[1:]:
            r[k] = repr(float(r[k]) / 10)
        table = os.path.join(TMP.name, "low.csv")
        with open(table, "w", newline="") as f:
            csv.writer(f, lineterminator="\n").writerows(rows)
        obs = campaign("low_campaign.csv", components=table)
        args, out, record = fit_from_obs(self, obs, "fit_low", "--components", table)
        self.assertEqual([f["role"] for f in record["inputs"]["files"]],
                         ["init box 1", "components"])
        # The table changed: the recorded evaluations are not this fit's.
        with open(table, "a") as f:
            f.write("\n")
        rows[1][k] = "1e-9"
        with open(table, "w", newline="") as f:
            csv.writer(f, lineterminator="\n").writerows(rows)
        status, _, err = ufpfit(*args, "--resume")
        self.assertEqual(status, 2, err)
        self.assertIn("files", err)


if __name__ == "__main__":
    unittest.main()
