#!/usr/bin/python3
"""Largest resident set of `ufpfit sweep` against the number of points: the
runs are written into the file as they finish, so the memory should not
grow with the points.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/sweep_memory.py [POINTS...]
        sweeps of about POINTS points each (default 200 2000) of NTRAJ-step
        runs (default 3600: integrator=2, itol=1e-6, 89 outputs, 0.45 MiB of
        values a run) on JOBS threads (default 4), and prints the largest
        resident set (GNU time, Debian package time), the file's size and
        what the runs' values add up to.  The files go to a temporary folder
        (about 0.45 MiB a point at 3600 steps; NTRAJ=20 makes runs of one
        output, 6 KiB a point, for grids up to the cap of 100000 points).

A measurement, not a test: the figure is quoted in docs/fitting.md.
"""
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir))
JOBS = os.environ.get("JOBS", "4")
NTRAJ = int(os.environ.get("NTRAJ", "3600"))


def grid(points):
    """--axis options of a grid of about ``points`` points: 100 mu values,
    up to 50 signm values and as many an0 values as the rest needs."""
    an0 = -(-points // 5000)
    signm = -(-points // (100 * an0))
    axes = ["--axis", f"signm=1:{1 + 0.02 * (signm - 1):.2f}:0.02",
            "--axis", "mu=5:9.95:0.05"]
    if an0 > 1:
        axes += ["--axis", f"an0=30000:{30000 + 1000 * (an0 - 1)}:1000"]
    return axes, signm * 100 * an0


def sweep_rss(points, folder):
    """(largest resident set in MiB, file size in MiB, seconds, values of
    one run in MiB, points) of a sweep of about ``points`` points."""
    import ufpbox
    axes, n = grid(points)
    out = os.path.join(folder, f"sweep{n}.nc")
    rss = os.path.join(folder, "rss")
    t = time.monotonic()
    subprocess.run(["/usr/bin/time", "-o", rss, "-f", "%M", sys.executable,
                    os.path.join(ROOT, "tools", "ufpfit.py"), "sweep", *axes,
                    "--set", f"ntraj={NTRAJ}", "--jobs", JOBS, "--output", out],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, UFPBOX_PYTHON=os.path.dirname(
                       os.path.dirname(ufpbox.__file__))))
    seconds = time.monotonic() - t
    with open(rss) as f:
        kib = int(f.read().split()[-1])
    one = ufpbox.run("1", "5", {"ntraj": NTRAJ, "integrator": 2, "itol": "1e-6"}).nbytes
    size = os.path.getsize(out)
    os.remove(out)
    return kib / 1024, size / 2**20, seconds, one / 2**20, n


def main(argv):
    with tempfile.TemporaryDirectory() as folder:
        for points in [int(a) for a in argv] or [200, 2000]:
            rss, size, seconds, one, n = sweep_rss(points, folder)
            print(f"ufpfit sweep of {n} points ({NTRAJ} steps, {JOBS} threads): largest resident "
                  f"set {rss:.0f} MiB; file {size:.0f} MiB; the runs' values {n * one:.0f} "
                  f"MiB ({one:.2f} MiB a run); {seconds:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
