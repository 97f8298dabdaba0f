"""`ufpfit sweep` as a user meets it, with real processes, files and signals:
a point the model refuses keeps the rest (recorded as failed, exit status
1); bad grids are refused before any run (exit status 2, no file); a sweep
stopped by SIGINT, SIGTERM or SIGHUP keeps the points finished (128+N); a
Dask scheduler without workers, out of reach, or whose workers keep dying
ends the sweep as failed, naming the scheduler, with the points finished
kept.  The values in the file are bit for bit those of single runs with the
same settings (the analysis settings integrator=2, itol=1e-6 unless given).

Needs the compiled extension ufpbox._core (CTest python_sweep_reliability);
without it the tests are skipped, unless UFP_REQUIRE_CORE is set.  The runs
use the BDF integrator (a few hundredths of a second each).
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

from tests.core import require_core

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
JOBS = "2"

try:
    import ufpbox
    from ufpbox import _core  # noqa: F401
    from ufpbox import executor as X
    import xarray as xr
    _MISSING = None
except ImportError as e:
    _MISSING = str(e)

TMP = None


def setUpModule():
    global TMP
    require_core(_MISSING)
    TMP = tempfile.TemporaryDirectory()


def tearDownModule():
    if TMP is not None:
        TMP.cleanup()


def _env():
    return dict(os.environ, UFPBOX_PYTHON=os.path.dirname(os.path.dirname(ufpbox.__file__)))


def ufpfit(*args):
    return subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "ufpfit.py"), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=_env())


def finish(proc, timeout=600):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def sweep(*args, output):
    return finish(ufpfit("sweep", *args, "--jobs", JOBS, "--output", output))


def leftovers(path):
    folder = os.path.dirname(path)
    return [n for n in os.listdir(folder) if n.startswith(os.path.basename(path))]


class Refusals(unittest.TestCase):
    def test_bad_grids_refused_before_any_run(self):
        cases = [
            # Two texts of one value, also through a range.
            (["--axis", "signm=1,2,1.0", "--axis", "mu=7"],
             'signm lists the value "1" twice (as "1.0"); give each value once'),
            (["--axis", "signm=1.5", "--axis", "mu=5:7:1,6"],
             'mu lists the value "6" twice (as "6")'),
            (["--axis", "ntraj=60,90", "--set", "ntraj=60", "--set", "signm=1.5",
              "--set", "mu=7"], "ntraj is both gridded (--axis) and set (--set); give one"),
            (["--axis", "mu=7", "--set", "signm=1", "--axis", "mu=8"], "--axis mu given twice"),
            # The cap of ufpbox sweep, before the points are made.
            (["--axis", "signm=1:400:1", "--axis", "mu=1:300:1"],
             "400 signm x 300 mu values make more than 100000 points"),
            (["--axis", "signm=1.5", "--axis", "nosuch=1,2", "--set", "mu=7"],
             '--axis nosuch: unknown setting "nosuch"'),
            (["--axis", "signm=1.5", "--axis", "ntraj=60,abc", "--set", "mu=7"],
             '--axis ntraj: bad value "abc" for ntraj: not a 32-bit integer'),
            (["--axis", "signm=1.5", "--set", "mu=7", "--set", "ntraj=abc"],
             '--set ntraj=abc: bad value "abc" for ntraj'),
            (["--axis", "signm=1.5", "--set", "mu=7", "--set", "nosuch=1"],
             '--set nosuch=1: unknown setting "nosuch"'),
            # A setting out of its range in every point: the model's message.
            (["--axis", "signm=1.5", "--set", "mu=7", "--set", "integrator=3"],
             "bad value 3 for integrator: must be 0, 1 or 2"),
            # Every point refused by the model.
            (["--axis", "mu=57,58", "--set", "signm=1"],
             "2 of 2 points cannot run:\nmu=57: signm = 1 and mu = 57 give a component "
             "split that is not a number"),
            (["--axis", "signm=1.5", "--set", "mu=7", "--dask-timeout", "0"],
             "argument --dask-timeout: a number of seconds above 0, not '0'"),
        ]
        for k, (args, message) in enumerate(cases):
            with self.subTest(args=args):
                out = os.path.join(TMP.name, f"refused{k}.nc")
                rc, stdout, err = sweep(*args, output=out)
                self.assertEqual(rc, 2, err)
                self.assertIn(message, err)
                self.assertNotIn(" runs, elapsed", err)     # nothing ran
                self.assertEqual(leftovers(out), [])


class KeepsWork(unittest.TestCase):
    def test_refused_points_recorded_and_the_rest_kept(self):
        # The model refuses signm = 1 with mu = 57 or 58 (every Gaussian
        # weight of the component split underflows).
        with self.assertRaisesRegex(ValueError, "component split that is not a number"):
            ufpbox.run("1", "57", {"ntraj": 60})
        out = os.path.join(TMP.name, "refused-pair.nc")
        rc, stdout, err = sweep("--axis", "signm=1,2", "--axis", "mu=56:58:1", "--set",
                                "ntraj=60", output=out)
        self.assertEqual(rc, 1, err)
        self.assertIn("2 of 6 points cannot run", err)
        self.assertIn(f"wrote {out}: 6 runs; failed: 2 points", stdout)
        self.assertEqual(leftovers(out), [os.path.basename(out)])
        with xr.open_dataset(out) as ds:
            self.assertEqual(ds.point_status.values.tolist(),
                             [["completed", "failed", "failed"], ["completed"] * 3])
            self.assertEqual(ds.point_exit_status.values.tolist(), [[0, 2, 2], [0, 0, 0]])
            self.assertIn("component split that is not a number",
                          str(ds.point_message.sel(signm=1, mu=57).values))
            self.assertEqual((ds.attrs["sweep_status"], ds.attrs["points_finished"],
                              ds.attrs["points_failed"]), ("completed", 4, 2))
            # The analysis settings, recorded.
            self.assertEqual(ds.attrs["sweep_settings"], "integrator=2 itol=1e-6 ntraj=60")
            self.assertEqual((ds.attrs["setting_integrator"], ds.attrs["setting_itol"]),
                             (2, 1e-6))
            self.assertTrue(np.isnan(ds.mass.sel(signm=1, mu=[57, 58]).values).all())
            for s, m in (("1", "56"), ("2", "57"), ("2", "58")):
                run = ufpbox.run(s, m, {"integrator": 2, "itol": "1e-6", "ntraj": 60})
                for name in ("number", "mass", "gas", "diameter", "initial_number"):
                    a = ds[name].sel(signm=float(s), mu=float(m)).values
                    self.assertTrue(np.array_equal(a.view(np.uint64),
                                                   run[name].values.view(np.uint64)), name)

    def test_the_user_settings_win_and_every_run_kept_whole(self):
        # An integrator and a tolerance given by the user (one of them as an
        # axis) replace the analysis settings; runs of other lengths and
        # steps share one increasing time coordinate (one thread: the
        # shorter run is written first); a component variable that a
        # gridded temperature changes gets the axes.
        out = os.path.join(TMP.name, "times.nc")
        rc, stdout, err = finish(ufpfit(
            "sweep", "--axis", "dtime=0.7,1", "--axis", "itol=1e-5,1e-7", "--axis",
            "tempinit=290,298", "--set", "integrator=1", "--set", "ntraj=200", "--set",
            "signm=2", "--set", "mu=9.5", "--jobs", "1", "--output", out))
        self.assertEqual(rc, 0, err)
        with xr.open_dataset(out) as ds:
            self.assertEqual(ds.attrs["sweep_settings"], "integrator=1 ntraj=200 signm=2 mu=9.5")
            self.assertEqual(ds.attrs["setting_integrator"], 1)
            self.assertNotIn("setting_itol", ds.attrs)
            self.assertTrue(np.all(np.diff(ds.time.values) > 0))
            self.assertEqual(ds.saturation_concentration.dims,
                             ("dtime", "itol", "tempinit", "component"))
            self.assertEqual(ds.molar_mass.dims, ("component",))
            for dtime in ("0.7", "1"):
                for itol in ("1e-5", "1e-7"):
                    for tempinit in ("290", "298"):
                        run = ufpbox.run("2", "9.5", {"integrator": 1, "ntraj": 200,
                                                      "dtime": dtime, "itol": itol,
                                                      "tempinit": tempinit})
                        at = ds.sel(dtime=float(dtime), itol=float(itol),
                                    tempinit=float(tempinit))
                        self.assertTrue(np.array_equal(at.mass.sel(time=run.time).values,
                                                       run.mass.values))
                        others = ~np.isin(ds.time.values, run.time.values)
                        self.assertTrue(np.isnan(at.mass.values[others]).all())
                        self.assertTrue(np.array_equal(at.saturation_concentration.values,
                                                       run.saturation_concentration.values))

    def test_module_sweep_keeps_the_rest(self):
        ds = X.sweep({"mu": "56,57"}, {"signm": "1", "ntraj": "60"},
                     ex=X.executor("threads", workers=2))
        self.assertEqual(ds.point_status.values.tolist(), ["completed", "failed"])
        self.assertEqual(ds.point_exit_status.values.tolist(), [0, 2])
        self.assertIn("mu=57 (failed, exit status 2): signm = 1 and mu = 57",
                      ds.attrs["missing_points"])
        self.assertTrue(np.isnan(ds.mass.sel(mu=57)).all())
        self.assertFalse(np.isnan(ds.mass.sel(mu=56)).any())


class Signals(unittest.TestCase):
    def test_a_signal_stops_cleanly_and_keeps_the_finished_points(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                out = os.path.join(TMP.name, f"stopped-{sig.name}.nc")
                proc = ufpfit("sweep", "--axis", "signm=1:2:0.05", "--axis", "mu=5:9.5:0.25",
                              "--set", "ntraj=3600", "--jobs", JOBS, "--output", out)
                # The first progress line comes after a tenth of the points.
                line = ""
                while " runs, elapsed" not in line:
                    line = proc.stderr.readline()
                    self.assertTrue(line, "no progress before the end")
                done = int(line.split(": ")[2].split("/")[0])
                proc.send_signal(sig)
                rc, _, err = finish(proc)
                self.assertEqual(rc, 128 + sig, err)
                self.assertRegex(err, rf"ufpfit: interrupted by {sig.name}; {out} holds the "
                                      r"\d+ points finished, \d+ not run")
                self.assertEqual(leftovers(out), [os.path.basename(out)])
                with xr.open_dataset(out) as ds:
                    status = ds.point_status.values
                    finished = status == "completed"
                    self.assertGreaterEqual(finished.sum(), done)
                    self.assertTrue(finished.sum() < status.size)
                    self.assertEqual(set(status[~finished].tolist()), {"not run"})
                    self.assertEqual(ds.attrs["sweep_status"], f"interrupted by {sig.name}")
                    self.assertEqual(ds.attrs["points_not_run"], (~finished).sum())
                    number = ds.number.values
                    self.assertFalse(np.isnan(number[finished]).any())
                    self.assertTrue(np.isnan(number[~finished]).all())


class Files(unittest.TestCase):
    def test_output_that_cannot_be_written(self):
        # A folder for a name, a folder that does not exist: before any run.
        for output, message in ((TMP.name, f"--output {TMP.name}: a folder"),
                                (os.path.join(TMP.name, "no", "such.nc"),
                                 "cannot write the sweep file")):
            with self.subTest(output=output):
                rc, _, err = sweep("--axis", "signm=1.5,2", "--set", "mu=7", "--set",
                                   "ntraj=60", output=output)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertNotIn(" runs, elapsed", err)
        # A file that cannot grow (a size limit, as a full disk): the sweep
        # stops failed and says where the points written are.
        import resource
        out = os.path.join(TMP.name, "limited.nc")
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (2 << 20, 2 << 20))
        proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "ufpfit.py"),
                                 "sweep", "--axis", "signm=1:2:0.05", "--axis", "mu=5:9.5:0.25",
                                 "--set", "ntraj=3600", "--jobs", JOBS, "--output", out],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=_env(), preexec_fn=limit)
        rc, _, err = finish(proc)
        self.assertEqual(rc, 1, err)
        part = f"{out}.part-{proc.pid}"
        self.assertIn(f"ufpfit: cannot write the sweep file {part}: ", err)
        self.assertIn(f"{part} may hold the points written before", err)
        self.assertEqual(leftovers(out), [os.path.basename(part)])


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Dask(unittest.TestCase):
    def _scheduler(self, **env):
        """A scheduler process; its address."""
        info = os.path.join(tempfile.mkdtemp(dir=TMP.name), "scheduler.json")
        proc = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                 "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                 "--scheduler-file", info], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, **env))
        self.addCleanup(lambda: (proc.terminate(), proc.wait()))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with open(info) as f:
                    return json.load(f)["address"], info
            except (OSError, ValueError, KeyError):
                time.sleep(0.1)
        self.fail("the scheduler did not start")

    def test_scheduler_without_workers(self):
        address, _ = self._scheduler()
        out = os.path.join(TMP.name, "no-workers.nc")
        rc, _, err = sweep("--axis", "signm=1,2", "--set", "mu=7", "--set", "ntraj=60",
                           "--executor", "dask", "--scheduler", address,
                           "--dask-timeout", "2", output=out)
        self.assertEqual(rc, 1, err)
        self.assertIn(f"ufpfit: the Dask scheduler {address} has had no workers for 2 s "
                      f"(--dask-timeout); {out} holds the 0 points finished, 2 not run", err)
        with xr.open_dataset(out) as ds:
            self.assertEqual(ds.attrs["sweep_status"], "failed")
            self.assertIn(address, ds.attrs["sweep_message"])
            self.assertEqual(ds.point_status.values.tolist(), ["not run"] * 2)

    def test_scheduler_out_of_reach(self):
        address = f"tcp://127.0.0.1:{_free_port()}"
        out = os.path.join(TMP.name, "unreachable.nc")
        rc, _, err = sweep("--axis", "signm=1,2", "--set", "mu=7", "--executor", "dask",
                           "--scheduler", address, "--dask-timeout", "1", output=out)
        self.assertEqual(rc, 1, err)
        self.assertIn(f"ufpfit: cannot reach the Dask scheduler {address} within 1 s", err)
        self.assertEqual(leftovers(out), [])

    def test_workers_that_keep_dying(self):
        import distributed
        # A task may kill one worker; the second death ends it (KilledWorker).
        address, info = self._scheduler(DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="1")
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                   "--scheduler-file", info, "--nthreads", "1", "--nworkers",
                                   "1", "--no-dashboard", "--host", "127.0.0.1"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=_env())
        self.addCleanup(lambda: (worker.terminate(), worker.wait()))
        client = distributed.Client(address, timeout=60)
        self.addCleanup(client.close)
        client.wait_for_workers(1, timeout=60)
        out = os.path.join(TMP.name, "dying.nc")
        # Explicit runs of 600 steps: seconds each, long enough to be killed in.
        proc = ufpfit("sweep", "--axis", "signm=1.5,2", "--set", "mu=7", "--set", "ntraj=600",
                      "--set", "integrator=0", "--executor", "dask", "--scheduler", address,
                      "--output", out)
        kills, deadline = 0, time.monotonic() + 120
        while kills < 2 and time.monotonic() < deadline and proc.poll() is None:
            busy = [w for w, tasks in client.processing().items() if tasks]
            if busy:
                pid = client.run(os.getpid, workers=busy[:1])[busy[0]]
                os.kill(pid, signal.SIGKILL)
                kills += 1
                while busy[0] in client.scheduler_info()["workers"]:
                    time.sleep(0.1)
            time.sleep(0.1)
        rc, _, err = finish(proc)
        self.assertEqual(kills, 2, err)
        self.assertEqual(rc, 1, err)
        self.assertIn(f"ufpfit: the Dask workers of the scheduler {address} keep dying: the "
                      "point signm=", err)
        self.assertRegex(err, rf"{out} holds the 0 points finished, 2 not run")
        with xr.open_dataset(out) as ds:
            self.assertEqual(ds.attrs["sweep_status"], "failed")
            self.assertIn("keep dying", ds.attrs["sweep_message"])


if __name__ == "__main__":
    unittest.main()
