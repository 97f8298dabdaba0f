#!/usr/bin/python3
"""Throughput of the executors of ufpfit (runs per second) and the time of
the worked example's fit.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/fit_throughput.py [WORKERS...]
        runs RUNS (default 24) identical 60-s runs (signm=1.5 mu=7) on threads,
        for each worker count (default 1 4 15), and prints runs per second;
    ... fit_throughput.py --dask WORKERS...
        the same on a LocalCluster of that many one-thread worker processes;
    ... fit_throughput.py --fit [JOBS]
        times `ufpfit fit docs/examples/obs.csv --free signm=0.5:4 --free mu=2:18`.

Timings, not tests: the machine should be otherwise idle.
"""
import os
import subprocess
import sys
import tempfile
import time

from ufpbox import executor

RUNS = int(os.environ.get("RUNS", "24"))
POINT = executor.Point("1.5", "7", [("ntraj", "60")])


def throughput(ex, runs=RUNS):
    executor.run_points(ex, [POINT])                  # warm up (imports, a first run)
    t = time.monotonic()
    results = executor.run_points(ex, [POINT] * runs)
    dt = time.monotonic() - t
    assert all(r[0] == "ok" for r in results)
    return runs / dt


def main(argv):
    if argv[:1] == ["--fit"]:
        jobs = argv[1] if len(argv) > 1 else "15"
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
        with tempfile.TemporaryDirectory() as out:
            t = time.monotonic()
            subprocess.run([sys.executable, os.path.join(root, "tools", "ufpfit.py"), "fit",
                            os.path.join(root, "docs", "examples", "obs.csv"),
                            "--free", "signm=0.5:4", "--free", "mu=2:18", "--jobs", jobs,
                            "--output-dir", os.path.join(out, "fit")], check=True)
            print(f"fit of docs/examples/obs.csv on {jobs} threads: "
                  f"{time.monotonic() - t:.1f} s")
        return 0
    if argv[:1] == ["--dask"]:
        import distributed
        for n in [int(a) for a in argv[1:]] or [1, 4, 15]:
            with distributed.LocalCluster(n_workers=n, threads_per_worker=1, host="127.0.0.1",
                                          dashboard_address=None, silence_logs=50) as c:
                ex = executor.executor("dask", scheduler=c.scheduler_address)
                print(f"dask, {n} workers: {throughput(ex):.2f} runs/s")
                ex.close()
        return 0
    for n in [int(a) for a in argv] or [1, 4, 15]:
        ex = executor.executor("threads", workers=n)
        print(f"threads, {n} workers: {throughput(ex):.2f} runs/s")
        ex.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
