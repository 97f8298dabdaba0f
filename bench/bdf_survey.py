#!/usr/bin/env python3
"""Survey of the BDF integrator over a sample of the parameter space.

    bench/bdf_survey.py [UFPBOX] [--points 300] [--seed 1] [--timeout 5]
                        [--jobs 6] [--set NAME=VALUE]... [--slowest 10]
                        [--json FILE]

Runs --points points drawn (a seeded, reproducible sample) from

    signm    0.3 - 4        (uniform)
    mu       2 - 25         (uniform)
    an0      a factor 3 either side of its built-in value (log-uniform)
    an02     the same
    tempinit 273 - 310 K    (uniform)
    ntraj    20 - 120       (uniform integer)

each with integrator=2 itol=1e-6 (the analysis tools' settings; --set adds
or overrides settings for every point), --jobs at a time, each with a
wall-clock limit of --timeout seconds.  A point that runs past it is
killed and reported as a stall.  Prints a Markdown summary: how the points
ended (exit status, killed), the slowest points with their wall times and
the condensation solver's steps, and every point that did not end with
status 0, with the first line it wrote to standard error; --json writes
every point's result to FILE.  Exit status 1
when a point was killed, else 0.  Timings are whole-process wall times of
a shared machine: compare them within one survey, not across sessions.
"""
import argparse
import concurrent.futures
import json
import math
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

BUILT_IN_AN0 = 30000.0
BUILT_IN_AN02 = 18000.0


def sample(n, seed):
    """n points of the survey's ranges, the same for the same seed."""
    rng = random.Random(seed)
    points = []
    for _ in range(n):
        points.append({
            "signm": round(rng.uniform(0.3, 4.0), 3),
            "mu": round(rng.uniform(2.0, 25.0), 3),
            "an0": round(BUILT_IN_AN0 * math.exp(rng.uniform(-math.log(3), math.log(3)))),
            "an02": round(BUILT_IN_AN02 * math.exp(rng.uniform(-math.log(3), math.log(3)))),
            "tempinit": round(rng.uniform(273.0, 310.0), 2),
            "ntraj": rng.randint(20, 120),
        })
    return points


def describe(p):
    return (f"signm {p['signm']}, mu {p['mu']}, an0 {p['an0']}, an02 {p['an02']}, "
            f"tempinit {p['tempinit']}, ntraj {p['ntraj']}")


def run_point(exe, work, index, point, sets, timeout):
    out = pathlib.Path(work) / f"p{index}"
    cmd = [exe, "--signm", str(point["signm"]), "--mu", str(point["mu"]),
           "--output-dir", str(out),
           "--set", "integrator=2", "--set", "itol=1e-6"]
    for name in ("an0", "an02", "tempinit", "ntraj"):
        cmd += ["--set", f"{name}={point[name]}"]
    for s in sets:
        cmd += ["--set", s]
    start = time.monotonic()
    try:
        proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True, timeout=timeout)
        status, err = proc.returncode, proc.stderr
    except subprocess.TimeoutExpired as e:
        status = "killed"
        err = e.stderr.decode() if isinstance(e.stderr, bytes) else (e.stderr or "")
    wall = time.monotonic() - start
    steps = None
    try:
        steps = json.loads((out / "ufpbox-run.json").read_text())["substeps"]["main"]
    except (OSError, ValueError, KeyError):
        pass
    shutil.rmtree(out, ignore_errors=True)
    first = next((ln for ln in err.splitlines() if ln.strip()), "")
    return {"index": index, "point": point, "status": status, "wall": wall,
            "steps": steps, "stderr": first}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("exe", nargs="?", default="build/release/ufpbox")
    ap.add_argument("--points", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=5.0)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--set", dest="sets", action="append", default=[])
    ap.add_argument("--slowest", type=int, default=10)
    ap.add_argument("--json")
    args = ap.parse_args()
    exe = str(pathlib.Path(args.exe).resolve())
    points = sample(args.points, args.seed)
    results = []
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = [pool.submit(run_point, exe, work, i, p, args.sets, args.timeout)
                   for i, p in enumerate(points)]
        last = time.monotonic()
        for f in concurrent.futures.as_completed(futures):
            results.append(f.result())
            if time.monotonic() - last > 10 or len(results) == len(points):
                last = time.monotonic()
                print(f"  {len(results)}/{len(points)} points done", file=sys.stderr, flush=True)
    total = time.monotonic() - started
    results.sort(key=lambda r: r["index"])
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(results, indent=1))
    killed = [r for r in results if r["status"] == "killed"]
    failed = [r for r in results if r["status"] not in (0, "killed")]
    ok = [r for r in results if r["status"] == 0]
    settings = {"integrator": "2", "itol": "1e-6"}
    settings.update(s.split("=", 1) for s in args.sets if "=" in s)
    print(f"{len(points)} points (seed {args.seed}), "
          + " ".join(f"{k}={v}" for k, v in settings.items())
          + f", {args.jobs} at a time, limit {args.timeout:g} s each: "
          f"{len(ok)} ended with status 0, {len(failed)} with another status, "
          f"{len(killed)} killed at the limit; {total:.0f} s in all")
    walls = sorted(r["wall"] for r in ok)
    if walls:
        print(f"\nWall time of the points that ended well: median {walls[len(walls) // 2]:.3f} s, "
              f"largest {walls[-1]:.3f} s.")
    print(f"\n| point | wall time (s) | steps | status |\n|---|---|---|---|")
    for r in sorted(results, key=lambda r: -r["wall"])[:args.slowest]:
        steps = f"{r['steps']:,}" if r["steps"] is not None else "–"
        print(f"| {describe(r['point'])} | {r['wall']:.3f} | {steps} | {r['status']} |")
    if killed or failed:
        print("\nPoints that did not end with status 0:\n")
        for r in killed + failed:
            print(f"- {describe(r['point'])}: {r['status']}; {r['stderr']}")
    return 1 if killed else 0


if __name__ == "__main__":
    sys.exit(main())
