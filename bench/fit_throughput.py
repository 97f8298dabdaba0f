#!/usr/bin/python3
"""Throughput of the executors of ufpfit (runs per second) and the time of
the worked example's fit.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/fit_throughput.py [WORKERS...]
        runs RUNS (default 24) identical 60-s runs (signm=1.5 mu=7) on threads,
        for each worker count (default 1 4 15), and prints runs per second;
    ... fit_throughput.py --dask WORKERS...
        the same on a LocalCluster of that many one-thread worker processes;
    ... fit_throughput.py --fit [JOBS]
        times `ufpfit fit docs/examples/obs.csv --free signm=0.5:4 --free mu=2:18`
        with the fits' default settings (integrator=2, itol=1e-6), with the
        implicit integrator (--set integrator=1 --set itol=1e-4, target: 15 s
        on 15 cores) and with the explicit one (reported, not a target);
    ... fit_throughput.py --memory
        the largest resident set of the program idle, with one run and with a
        sweep of 15 runs at once (UFPBOX names the program; needs /usr/bin/time).

Timings, not tests: the machine should be otherwise idle.
"""
import json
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


def max_rss(words):
    """Largest resident set (KiB) of the program running ``words``, as GNU
    time (Debian package time) reports it: a child's own ru_maxrss would
    count the pages it shared with this Python process before its exec."""
    with tempfile.NamedTemporaryFile("r") as rss:
        subprocess.run(["/usr/bin/time", "-o", rss.name, "-f", "%M", *words], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(rss.read().split()[-1])


def memory():
    """Largest resident set of the program: idle (--help), one run, and a
    sweep of 15 runs at once on 15 threads; what a run adds to it."""
    program = os.environ.get("UFPBOX") or "ufpbox"
    with tempfile.TemporaryDirectory() as out:
        idle = max_rss([program, "--help"])
        one = max_rss([program, "--signm", "1.5", "--mu", "7", "--output-dir", out])
        many = max_rss([program, "sweep", "--signm", "1:1.7:0.05", "--mu", "7", "--jobs", "15",
                        "--output-dir", os.path.join(out, "sweep")])
    print(f"max RSS of the program: idle {idle / 1024:.1f} MiB, one run (120 steps) "
          f"{one / 1024:.1f} MiB (+{(one - idle) / 1024:.2f}), a sweep of 15 runs at once "
          f"{many / 1024:.1f} MiB (+{(many - idle) / 1024 / 15:.2f} per run)")
    return 0


def main(argv):
    if argv[:1] == ["--fit"]:
        jobs = argv[1] if len(argv) > 1 else "15"
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
        for name, sets in (("BDF (the fits' default settings)", []),
                           ("implicit (integrator=1)", ["--set", "integrator=1", "--set",
                                                        "itol=1e-4"]),
                           ("explicit", ["--set", "integrator=0"])):
            with tempfile.TemporaryDirectory() as out:
                t = time.monotonic()
                subprocess.run([sys.executable, os.path.join(root, "tools", "ufpfit.py"),
                                "fit", os.path.join(root, "docs", "examples", "obs.csv"),
                                "--free", "signm=0.5:4", "--free", "mu=2:18", *sets,
                                "--jobs", jobs, "--output-dir", os.path.join(out, "fit")],
                               check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                dt = time.monotonic() - t
                with open(os.path.join(out, "fit", "fit.json")) as f:
                    fit = json.load(f)
            print(f"fit of docs/examples/obs.csv, {name}, on {jobs} threads: {dt:.1f} s, "
                  f"{len(fit['evaluations'])} runs, best " +
                  " ".join(f"{k}={v:.6g}" for k, v in fit["best"].items()))
        return 0
    if argv[:1] == ["--memory"]:
        return memory()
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
