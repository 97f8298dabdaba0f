#!/usr/bin/python3
"""Memory and time of ``ufpfit compare`` against the size of the observation.

    UFPBOX=build/release/ufpbox PYTHONPATH=python /usr/bin/python3 bench/compare_memory.py [ROWS]

makes a 60-s run of the program (signm=2, mu=9.5, with ufpbox.nc), writes a
CSV observation of ROWS scans (default 120000) of 28 bins from 4 to 450 nm
spread over the run's outputs (7 significant digits a cell: 31 MB for
120000 scans), and runs ``python -m ufpbox.ufpfit compare`` on it and on a
two-scan file of the same bins, each in a process of its own.  It prints,
for both, the largest resident set (GNU time's %M; Debian package time)
and the wall time, and what the long observation adds to the resident set
against its file's size; the target is at most 5 times the file's size
(exit status 1 above it).  The same data as an uncompressed NetCDF file are
measured the same way.

A measurement, not a test: the machine should be otherwise idle.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

TARGET = 5.0          # what the long observation may add, in file sizes
BINS = np.geomspace(4.0, 450.0, 28)


def observation(path, rows, span=60.0):
    """A CSV observation of ``rows`` scans over 0..span s: a log-normal
    mode at 30 nm with 5 % noise."""
    rng = np.random.default_rng(1)
    shape = 1e4 * np.exp(-np.log(BINS / 30.0) ** 2)
    with open(path, "w") as f:
        f.write("time," + ",".join(f"{d:.4g}" for d in BINS) + "\n")
        times = np.linspace(0.0, span, rows)
        for first in range(0, rows, 10000):
            block = times[first:first + 10000]
            values = shape * np.exp(0.05 * rng.standard_normal((block.size, BINS.size)))
            f.writelines(f"{t:.6f}," + ",".join(f"{v:.7g}" for v in row) + "\n"
                         for t, row in zip(block, values))
    return path


def as_netcdf(csv_path, path):
    import netCDF4
    from ufpbox import observations
    obs = observations.read(csv_path)
    with netCDF4.Dataset(path, "w") as nc:
        nc.createDimension("time", obs.time.size)
        nc.createDimension("diameter", obs.diameter.size)
        nc.createVariable("time", "f8", ("time",))[:] = obs.time
        nc.createVariable("diameter", "f8", ("diameter",))[:] = obs.diameter
        nc.createVariable("dndlog10dp", "f8", ("time", "diameter"))[:] = obs.dndlog10dp
    return path


def compare(run, obs, out):
    """(largest resident set in MiB, wall time in s) of ufpfit compare."""
    rss = os.path.join(out, "rss.txt")
    words = ["/usr/bin/time", "-o", rss, "-f", "%M", sys.executable, "-m", "ufpbox.ufpfit",
             "compare", run, obs, "--json", os.path.join(out, "c.json"), "--figure",
             os.path.join(out, "c.png")]
    t = time.monotonic()
    done = subprocess.run(words, capture_output=True, text=True)
    dt = time.monotonic() - t
    if done.returncode != 0 or not os.path.exists(os.path.join(out, "c.json")):
        sys.exit(f"compare_memory: ufpfit compare {obs} failed (exit status "
                 f"{done.returncode}, compare.json written: "
                 f"{os.path.exists(os.path.join(out, 'c.json'))}): {done.stderr[-2000:]}")
    os.remove(os.path.join(out, "c.json"))
    with open(rss) as f:
        return int(f.read().split()[-1]) / 1024.0, dt


def main(argv):
    rows = int(argv[0]) if argv else 120000
    program = os.environ.get("UFPBOX") or "ufpbox"
    with tempfile.TemporaryDirectory() as out:
        run = os.path.join(out, "run")
        subprocess.run([program, "--signm", "2", "--mu", "9.5", "--set", "ntraj=60", "--netcdf",
                        "--output-dir", run], check=True, capture_output=True)
        small = observation(os.path.join(out, "small.csv"), 2)
        big = observation(os.path.join(out, "big.csv"), rows)
        files = {"CSV": (small, big),
                 "NetCDF": (as_netcdf(small, os.path.join(out, "small.nc")),
                            as_netcdf(big, os.path.join(out, "big.nc")))}
        worst = 0.0
        for kind, (a, b) in files.items():
            size = os.path.getsize(b) / 2 ** 20
            base, t0 = compare(run, a, out)
            peak, t1 = compare(run, b, out)
            ratio = (peak - base) / size
            worst = max(worst, ratio)
            print(f"{kind}: {rows} scans x {BINS.size} bins, {size:.1f} MiB; largest resident "
                  f"set {peak:.0f} MiB ({t1:.1f} s) against {base:.0f} MiB ({t0:.1f} s) with 2 "
                  f"scans: {peak - base:.0f} MiB more, {ratio:.2f} times the file "
                  f"(target {TARGET:g})")
    return 0 if worst <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
