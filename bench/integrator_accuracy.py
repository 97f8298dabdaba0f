#!/usr/bin/env python3
"""Accuracy of the condensation integrators against a converged reference.

    bench/integrator_accuracy.py [UFPBOX] [--pairs "2,9.5 2,18 1,6"] [--keep DIR]

For each (signm, mu) pair, full runs of 120 s written with --netcdf, one
after the other (CPU=N in the environment pins them to one CPU):

  reference  integrator=2 at itol 1e-8; its own check: integrator=2 at
             itol 1e-7 and integrator=1 at itol 1e-6 against it
  explicit   integrator=0 at the built-in cflcoe 0.9, and at 0.45 and 0.225
             for the order of convergence in cflcoe
  implicit   integrator=2 at itol 1e-4 and 1e-6, integrator=1 at its
             built-in itol

Errors (bench/implicit_errors.py reads the files), maxima over the output
times t = 60, 80, 100 and 120 s and over the bins of boxes 1 and 2:

  bin      |m - m_ref| / m_ref for every bin whose reference mass m_ref is
           positive: the relative error of a bin's own mass, as large in a
           bin that holds little mass as in one that holds much
  box      |m - m_ref| / (largest m_ref of the box at that time): the same
           error measured against the box's largest bin
  order    log2 of the ratio of the bin errors of the explicit scheme at
           cflcoe c and c/2 (1 for a first-order scheme)

Then, for the explicit run at the built-in cflcoe, the bin whose volatile
mass (every component but a non-volatile core) at 120 s is off most, and the
largest relative error of a bin's diameter over 60-120 s.  Prints Markdown.
--keep leaves the runs in DIR.  Needs python3 with netCDF4 and numpy (Debian python3-netcdf4).
"""
import argparse
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import implicit_errors  # noqa: E402  (beside this script)

REFERENCE = ("reference, integrator 2, itol 1e-8", ["integrator=2", "itol=1e-8"])
CHECKS = [("integrator 2, itol 1e-7", ["integrator=2", "itol=1e-7"]),
          ("integrator 1, itol 1e-6", ["integrator=1", "itol=1e-6"])]
EXPLICIT = [("explicit, cflcoe 0.9 (built-in)", []),
            ("explicit, cflcoe 0.45", ["cflcoe=0.45"]),
            ("explicit, cflcoe 0.225", ["cflcoe=0.225"])]
IMPLICIT = [("integrator 2, itol 1e-4", ["integrator=2", "itol=1e-4"]),
            ("integrator 2, itol 1e-6", ["integrator=2", "itol=1e-6"]),
            ("integrator 1, itol 1e-4 (built-in)", ["integrator=1"])]


def run(exe, work, signm, mu, sets):
    """One run into a folder of its own; its folder, wall time and steps."""
    name = f"{signm}-{mu}-" + "-".join(sets).replace("=", "_") if sets else f"{signm}-{mu}"
    out = work / name
    cmd = [exe, "--signm", signm, "--mu", mu, "--netcdf", "--output-dir", str(out)]
    for s in sets:
        cmd += ["--set", s]
    if os.environ.get("CPU"):
        cmd = ["taskset", "-c", os.environ["CPU"]] + cmd
    print(f"  running {' '.join(cmd[cmd.index(exe):])}", file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    manifest = json.loads((out / "ufpbox-run.json").read_text())
    return out, manifest["wall_time_s"], manifest["substeps"]["main"]


def errors(folder, ref):
    """(bin, box) errors of a run against the reference (see the top)."""
    _, (ma, _, _), (mb, _, _) = implicit_errors.records(folder / "ufpbox.nc", ref / "ufpbox.nc")
    ma, mb = ma[:, :2], mb[:, :2]
    with np.errstate(divide="ignore", invalid="ignore"):
        per_bin = np.where(mb > 0, np.abs(ma - mb) / mb, 0.0)
    per_box = np.abs(ma - mb) / np.max(mb, axis=2, keepdims=True)
    return float(np.max(per_bin)), float(np.max(per_box))


def worst_bins(folder, ref, core):
    """The explicit run's worst bins: volatile mass at 120 s, diameter over
    60-120 s (box, bin, reference diameter, relative error, time)."""
    times, (_, ca, da), (_, cb, db) = implicit_errors.records(folder / "ufpbox.nc",
                                                              ref / "ufpbox.nc")
    first = 1 if core else 0
    va, vb = ca[-1, :2, :, first:].sum(axis=-1), cb[-1, :2, :, first:].sum(axis=-1)
    # Bins whose reference volatile mass is at least 1e-6 of the box's
    # largest: a bare core's last volatiles are no measure of anything.
    held = (vb > 0) & (vb >= 1e-6 * vb.max(axis=1, keepdims=True))
    with np.errstate(divide="ignore", invalid="ignore"):
        ev = np.where(held, va / vb - 1.0, 0.0)
    b, j = np.unravel_index(np.argmax(np.abs(ev)), ev.shape)
    vol = (b + 1, j + 1, float(db[-1, b, j]), float(ev[b, j]), float(times[-1]))
    ed = da[:, :2] / db[:, :2] - 1.0
    t, b, j = np.unravel_index(np.argmax(np.abs(ed)), ed.shape)
    diam = (b + 1, j + 1, float(db[t, b, j]), float(ed[t, b, j]), float(times[t]))
    return vol, diam


def pct(x):
    return f"{100 * x:+.3g} %"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("ufpbox", nargs="?", default="build/release/ufpbox")
    p.add_argument("--pairs", default="2,9.5 2,18 1,6")
    p.add_argument("--keep", help="leave the runs in this folder")
    a = p.parse_args()
    exe = str(pathlib.Path(a.ufpbox).resolve())
    pairs = [tuple(x.split(",")) for x in a.pairs.split()]
    with tempfile.TemporaryDirectory(prefix="ufpbox-accuracy.") as tmp:
        work = pathlib.Path(a.keep or tmp)
        work.mkdir(parents=True, exist_ok=True)
        print("| pair | run | bin error | box error | order in cflcoe | steps | wall time (s) |")
        print("|---|---|---|---|---|---|---|")
        notes = []
        for signm, mu in pairs:
            pair = f"({signm}, {mu})"
            ref, wall, steps = run(exe, work, signm, mu, REFERENCE[1])
            print(f"| {pair} | {REFERENCE[0]} | – | – | | {steps:,} | {wall:.3g} |", flush=True)
            for label, sets in CHECKS:
                out, wall, steps = run(exe, work, signm, mu, sets)
                eb, ex = errors(out, ref)
                print(f"| {pair} | {label} | {eb:.2g} | {ex:.2g} | | {steps:,} | {wall:.3g} |",
                      flush=True)
            last, explicit = None, None
            for label, sets in EXPLICIT:
                out, wall, steps = run(exe, work, signm, mu, sets)
                eb, ex = errors(out, ref)
                order = f"{math.log2(last / eb):.2f}" if last and eb > 0 else ""
                last, explicit = eb, explicit or out
                print(f"| {pair} | {label} | {eb:.2g} | {ex:.2g} | {order} | {steps:,} | "
                      f"{wall:.3g} |", flush=True)
            for label, sets in IMPLICIT:
                out, wall, steps = run(exe, work, signm, mu, sets)
                eb, ex = errors(out, ref)
                print(f"| {pair} | {label} | {eb:.2g} | {ex:.2g} | | {steps:,} | {wall:.3g} |",
                      flush=True)
            core = json.loads((ref / "ufpbox-run.json").read_text())["settings"]["solid"] != 0
            vol, diam = worst_bins(explicit, ref, core)
            notes.append(f"{pair}, explicit at the built-in cflcoe: volatile mass of box "
                         f"{vol[0]}'s bin {vol[1]} ({vol[2]:.3g} nm) at {vol[4]:.0f} s "
                         f"{pct(vol[3])}; diameter of box {diam[0]}'s bin {diam[1]} "
                         f"({diam[2]:.3g} nm) at {diam[4]:.0f} s {pct(diam[3])}")
        print()
        for n in notes:
            print(f"- {n}")


if __name__ == "__main__":
    main()
