#!/usr/bin/python3
"""The time and memory of a sensitivity analysis of the model.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/sensitivity_analysis.py \\
        [--samples N] [--jobs J] [--dask] [--both]

runs ``ufpfit sensitivity`` on six inputs (signm, mu, an0, dp1, sigmag,
tempinit), N = 1024 by default (N (k + 2) = 8,192 runs of the built-in
processes with integrator=2), number below 10 nm and mean diameter at 60 s,
on J threads (default 15) or on a LocalCluster of J one-thread worker
processes (--dask; --both: one after the other, and their ratio). Prints the
whole-process wall time and the largest resident set of the process (and,
for Dask, of its workers) and checks the targets: 60 s on 15 threads, Dask
within 1.3 x of threads, memory under 1 GB. Timings, not tests: the machine
should be otherwise idle (the load average is printed beside them).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

INPUTS = ["signm=1.5:3", "mu=8.5:11", "an0=1e4:1e5:log", "dp1=1.5e-8:3.5e-8",
          "sigmag=1.4:1.9", "tempinit=283:303"]
TARGET_THREADS_S = 60.0
TARGET_DASK_RATIO = 1.3
TARGET_MEMORY_MB = 1024.0


def words(samples, folder):
    out = [sys.executable, "-m", "ufpbox.ufpfit", "sensitivity"]
    for v in INPUTS:
        out += ["--vary", v]
    return out + ["--outputs", "number_below_10nm,mean_diameter", "--times", "60",
                  "--samples", str(samples), "--no-figures", "--output-dir", folder]


def peak_mb_of(pids):
    """Resident set high-water marks (VmHWM) of live processes, MB."""
    total = 0.0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1]) / 1024
        except OSError:
            pass
    return total


def run(samples, jobs, dask):
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "sa")
        cluster = None
        extra = ["--jobs", str(jobs)]
        if dask:
            import distributed
            cluster = distributed.LocalCluster(n_workers=jobs, threads_per_worker=1,
                                               processes=True, host="127.0.0.1",
                                               dashboard_address=None, silence_logs=50)
            extra = ["--executor", "dask", "--scheduler", cluster.scheduler_address]
        load = os.getloadavg()[0]
        t = time.monotonic()
        # Its progress lines (standard error) pass through, also when redirected.
        proc = subprocess.run(words(samples, folder) + extra, stdout=subprocess.DEVNULL)
        seconds = time.monotonic() - t
        if proc.returncode != 0:
            raise SystemExit(f"ufpfit sensitivity failed ({proc.returncode}); its messages "
                             "are above")
        rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        workers_mb = 0.0
        if cluster:
            pids = [w.process.pid for w in cluster.workers.values()
                    if getattr(w, "process", None) is not None]
            workers_mb = peak_mb_of(pids)
            cluster.close()
        with open(os.path.join(folder, "sensitivity.json")) as f:
            doc = json.load(f)
    kind = f"Dask {jobs} workers" if dask else f"{jobs} threads"
    print(f"{kind}: {doc['inputs']['runs']} runs in {seconds:.1f} s (whole process), "
          f"largest resident set {rss:.0f} MB" + (f", workers {workers_mb:.0f} MB in all"
                                                   if dask else "")
          + f"; load average before {load:.1f}", flush=True)
    return seconds, rss


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--samples", type=int, default=1024)
    ap.add_argument("--jobs", type=int, default=15)
    ap.add_argument("--dask", action="store_true")
    ap.add_argument("--both", action="store_true")
    a = ap.parse_args()
    ok = True
    if a.both or not a.dask:
        t_threads, rss = run(a.samples, a.jobs, False)
        if a.samples == 1024 and a.jobs == 15 and t_threads > TARGET_THREADS_S:
            print(f"  above the target of {TARGET_THREADS_S:g} s on 15 threads")
            ok = False
        if rss > TARGET_MEMORY_MB:
            print(f"  resident set above {TARGET_MEMORY_MB:g} MB")
            ok = False
    if a.both or a.dask:
        t_dask, _ = run(a.samples, a.jobs, True)
        if a.both:
            ratio = t_dask / t_threads
            print(f"Dask / threads: {ratio:.2f} (target at most {TARGET_DASK_RATIO})")
            ok = ok and ratio <= TARGET_DASK_RATIO
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
