"""The command line ``ufpread`` (a summary of a run's text files) and the
printing of warnings that the command-line tools share."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import warnings
from typing import Iterator, Optional, Sequence, TextIO

from ..errors import UfpFormatError
from ..io.manifest import check_status, locate_main_stage, read_manifest
from ..io.textread import (NBINS, DistributionFile, GasFile, read_distribution, read_gas,
                       read_second_stage, read_unit, unit_path)


@contextlib.contextmanager
def warnings_to(stream: TextIO, prog: str) -> Iterator[None]:
    """Prints the warnings given inside the block on ``stream``, each as one
    line ``prog: warning: ...``, for the command-line tools."""
    with warnings.catch_warnings(record=True) as caught:
        # Every user-facing warning each time it is given; the filters the
        # libraries set for the rest stay (numpy's for the harmless "ndarray
        # size changed" of extensions built against another numpy release).
        warnings.simplefilter("always", UserWarning)
        try:
            yield
        finally:
            for w in caught:
                print(f"{prog}: warning: {w.message}", file=stream)


def _g(v):
    return f"{v:11.4g}"


def _summary(f, block=-1, out=sys.stdout):
    width = "full precision" if f.width == 25 else "13-character fields"
    p = lambda *a: print(*a, file=out)
    if isinstance(f, DistributionFile):
        p(f"{f.path}: {f.description}, {len(f)} blocks of {NBINS} bins, {width}")
        if not len(f):
            return
        p(f"  {'time s':>11} {'N cm-3':>11} {'M ug m-3':>11}")
        for t, n, m in zip(f.time, f.total_number(), f.total_mass()):
            p(f"  {_g(t)} {_g(n)} {_g(m)}")
        b = range(len(f))[block]
        extra = "dlow" if "dlow" in f.fields else ("ninit" if "ninit" in f.fields else None)
        head = f"  {'bin':>3} {'dsf nm':>11} {'dsd nm':>11} {'bw':>11} " \
               f"{'dN/dlogd':>11} {'dM/dlogd':>11}"
        if extra:
            head += f" {extra:>11}"
        p(f"  block {b + 1}, time {f.time[b]:g} s (N in cm-3, M in ug m-3):")
        p(head)
        for j in range(NBINS):
            r = f.records[b, j]
            row = f"  {j + 1:3d} {_g(r['dsf'])} {_g(r['dsd'])} {_g(r['bw'])} " \
                  f"{_g(r['dndlogd'])} {_g(r['ptot'])}"
            if extra:
                row += f" {_g(r[extra])}"
            p(row)
    else:
        p(f"{f.path}: {f.description}, {len(f)} records, {width}")
        for nb in f.boxes:
            tot = f.box(nb).sum(axis=1)
            label = f"box {nb} total gas ug m-3"
            p(f"  {'time s':>11} {label:>24}")
            for t, g in zip(f.time, tot):
                p(f"  {_g(t)} {_g(g):>24}")


def main(argv: Optional[Sequence[str]] = None, out: Optional[TextIO] = None,
         err: Optional[TextIO] = None) -> int:
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    ap = argparse.ArgumentParser(
        prog="ufpread.py",
        description="Summarise the distribution and gas files of a ufpbox run.")
    ap.add_argument("dir", help="run directory holding the fort.N files")
    ap.add_argument("--signm", help="run parameter signm (default: from the "
                    "run's manifest, or the only run in DIR)")
    ap.add_argument("--mu", help="run parameter mu (likewise)")
    ap.add_argument("--unit", type=int, action="append",
                    help="read this unit instead (may be repeated)")
    ap.add_argument("--second-stage", action="store_true",
                    help="read units 94, 98 and 99 instead")
    ap.add_argument("--block", type=int, default=-1,
                    help="block whose bins are listed (1-based; default: last)")
    ap.add_argument("--strict", action="store_true",
                    help="an incomplete last block, or a run whose manifest says it "
                         "did not finish, is an error (default: a warning, and the "
                         "block is dropped)")
    args = ap.parse_args(argv)
    try:
        with warnings_to(err, "ufpread"):
            if args.unit or args.second_stage:
                manifest = read_manifest(args.dir)
            else:
                manifest, _, (n1, n2) = locate_main_stage(args.dir, args.signm, args.mu)
            # How the run ended comes first: a run that failed is told.
            check_status(manifest, args.strict)
            if args.unit:
                files = [read_unit(args.dir, u, strict=args.strict) for u in args.unit]
            elif args.second_stage:
                s = read_second_stage(args.dir, args.strict)
                files = [s.box3, s.box4, s.gas]
            else:
                files = [read_distribution(unit_path(args.dir, n1), "main", args.strict),
                         read_gas(unit_path(args.dir, n2), "gas", args.strict)]
    except (UfpFormatError, OSError) as e:
        print(f"ufpread: {e}", file=err)
        return 1
    except ValueError as e:   # signm or mu that is no number
        print(f"ufpread: {e}", file=err)
        return 2
    block = args.block - 1 if args.block > 0 else args.block
    for f in files:
        if isinstance(f, DistributionFile) and len(f) and \
                not -len(f) <= block < len(f):
            print(f"ufpread: {f.path} has {len(f)} blocks, no block {args.block}",
                  file=err)
            return 2
    try:
        for f in files:
            _summary(f, block, out)
        dists = [f for f in files if isinstance(f, DistributionFile)]
        gases = [f for f in files if isinstance(f, GasFile)]
        if dists and gases and not args.unit:
            if len(dists[0]) != len(gases[0]):
                print(f"note: {len(dists[0])} distribution blocks but "
                      f"{len(gases[0])} gas records", file=out)
        out.flush()
    except OSError as e:
        # A closed pipe (| head) or a full disk: the summary is cut short.
        if out is sys.stdout:   # nothing more is written at exit
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        if not isinstance(e, BrokenPipeError):
            print(f"ufpread: cannot write the summary: {e.strerror}", file=err)
        return 1
    return 0
