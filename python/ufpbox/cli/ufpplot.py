"""The command line ``ufpplot``: the figure of a run or the overview of a
sweep into a file (the figures are ``ufpbox.plot.run`` and
``ufpbox.plot.sweep``; the command is described in the first)."""

from __future__ import annotations

import argparse
import os
import sys
from typing import List, Optional

import matplotlib
import matplotlib.pyplot as plt

from .. import ufpread
from ..plot.run import DPI, FORMATS, PANELS, STYLES, make_figure
from ..plot.sweep import default_name, make_sweep_figure, parse_selection, save, select_axes


def main(argv: Optional[List[str]] = None, out=None, err=None) -> int:
    matplotlib.use("Agg")  # files only: no display needed
    stdout = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    ap = argparse.ArgumentParser(
        prog="ufpplot",
        description="Plot the size distributions and gas phase of a ufpbox run, "
                    "or the overview of a sweep (a folder with sweep.json).")
    ap.add_argument("dir", help="run folder (ufpbox.nc or fort.N files) or sweep folder")
    ap.add_argument("--stage", choices=ufpread.STAGES, default="main",
                    help="main stage (default) or second stage")
    ap.add_argument("--box", type=int,
                    help="box to draw (default: 1 in the main stage, 3 in the second)")
    ap.add_argument("--signm", help="run parameter signm, to find the text files "
                    "of a run without manifest among others")
    ap.add_argument("--mu", help="run parameter mu (likewise)")
    ap.add_argument("--panel", choices=PANELS, default="distribution",
                    help="number panel: chosen output times (default) or a time x "
                         "diameter map of all of them")
    ap.add_argument("--style", choices=STYLES, default="step",
                    help="distribution drawn as steps over the current edges (default) "
                         "or as lines through the current diameters")
    ap.add_argument("--source", choices=ufpread.SOURCES, default="auto",
                    help="read ufpbox.nc or the text files (default: ufpbox.nc "
                         "when there is one)")
    ap.add_argument("--strict", action="store_true",
                    help="an incomplete last block is an error, not a warning")
    ap.add_argument("--format", choices=FORMATS, default=None,
                    help="file format (default: from --out's suffix, else png)")
    ap.add_argument("--out", help="file to write (default: in DIR, see above)")
    ap.add_argument("--dpi", type=float, default=DPI,
                    help=f"resolution of a PNG (default {DPI} dpi)")
    ap.add_argument("--no-title", dest="title", action="store_false",
                    help="no title over the figure (for a paper's own caption)")
    ap.add_argument("--sel", action="append", metavar="NAME=VALUE",
                    help="for a sweep that also grids settings (ufpbox sweep --axis): the "
                         "value of one of them to draw (once per gridded setting)")
    args = ap.parse_args(argv)
    fmt = args.format
    if fmt is None:
        suffix = os.path.splitext(args.out or "")[1].lstrip(".").lower()
        fmt = suffix if suffix in FORMATS else "png"
    if args.dpi <= 0:
        print(f"ufpplot: --dpi {args.dpi:g}: must be above 0", file=err)
        return 2
    sweep = ufpread.is_sweep(args.dir)
    try:
        chosen = parse_selection(args.sel)
        if chosen and not sweep:
            raise ValueError(f"--sel: {args.dir} is a run, not a sweep")
        with ufpread.warnings_to(err, "ufpplot"):
            if sweep:
                ds = ufpread.open_sweep(args.dir, args.stage, source=args.source,
                                        strict=args.strict)
                fig = make_sweep_figure(select_axes(ds, chosen), args.box, title=args.title)
            else:
                ds = ufpread.open_run(args.dir, args.stage, signm=args.signm, mu=args.mu,
                                      source=args.source, strict=args.strict)
                fig = make_figure(ds, args.box, panel=args.panel, style=args.style,
                                  title=args.title)
    except (ufpread.UfpFormatError, OSError) as e:
        print(f"ufpplot: {e}", file=err)
        return 1
    except ValueError as e:
        print(f"ufpplot: {e}", file=err)
        return 2
    path = args.out or os.path.join(args.dir, default_name(ds, args.box, sweep, fmt,
                                                           chosen if sweep else None))
    try:
        save(fig, path, fmt, args.dpi)
    except OSError as e:
        print(f"ufpplot: cannot write {path}: {e}", file=err)
        return 1
    finally:
        plt.close(fig)
    print(path, file=stdout)
    return 0
