#!/usr/bin/python3
"""Read the distribution and gas-phase files that a ufpbox run writes.

A run writes fixed-width text records to files named ``fort.N`` in its working
directory:

* unit 100*trunc(signm) + trunc(mu): the size distribution of box 1, one block
  of 15 lines (bins 1..15) per output time, 25 fields a line;
* 20 units above it: the gas phase of box 1, one line of 19 fields
  (18 components, then the time) per output time;
* second stage: unit 94 (box 3, 24 fields), unit 98 (box 4, 25 fields, the last
  one the initial number), unit 99 (gas phase of boxes 2, 3 and 4 and the time,
  55 fields), with 15-line blocks on units 94 and 98.

Every field is 13 characters wide (25 in a run made with ``--full-precision``;
the width is taken from the line length).  Values look like ``0.1234E+05``;
exponents of three digits drop the letter (``0.1798+309``, ``-0.2225-307``),
which a plain ``float()`` does not accept, and non-finite values are written as
``NaN``, ``Infinity`` and ``-Infinity``.  A value past the double range, such as
``0.1798+309``, reads as infinity, the nearest double under IEEE rounding.

Distribution fields (1-based positions in a line):

====== ========= ======================================================
field  name      meaning
====== ========= ======================================================
1-18   p         mass of each component per unit log10 diameter, ug/m3
19     ptot      total particle mass per unit log10 diameter, ug/m3
20     dndlogd   particle number per cm3 per unit log10 diameter
21     time      model time, s
22     dsf       fixed bin diameter, nm
23     bw        bin width in log10 of diameter
24     dsd       current particle diameter of the bin, nm
25     dlow      lower edge diameter of the slot below the bin, nm
               (main-stage files only)
25     ninit     initial number per cm3 per unit log10 diameter (unit 98)
====== ========= ======================================================

Usage as a library::

    import ufpread
    run = ufpread.read_run("rundir", signm=2, mu=9.5)
    run.dist.time          # (nblocks,)      output times, s
    run.dist.dsd           # (nblocks, 15)   current diameters, nm
    run.dist.p             # (nblocks, 15, 18)
    run.gas.pgas           # (ntimes, 18)

As a program: ``ufpread.py DIR [--signm S] [--mu M] [--unit N]`` prints a
summary of the run's files.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import sys
from dataclasses import dataclass

import numpy as np

NBINS = 15
NCOMP = 18
FIELD_WIDTHS = (13, 25)

__all__ = [
    "NBINS", "NCOMP", "UfpFormatError", "parse_field", "main_units", "unit_path",
    "DistributionFile", "GasFile", "Run", "SecondStage", "read_file",
    "read_distribution", "read_gas", "read_unit", "read_run",
    "read_second_stage", "main",
]


class UfpFormatError(ValueError):
    """A file that does not hold well-formed records.

    ``path``, ``line`` and ``column`` (1-based) locate the fault when known.
    """

    def __init__(self, message, path=None, line=None, column=None):
        self.reason = message
        self.path = path
        self.line = line
        self.column = column
        where = ""
        if path is not None:
            where = str(path)
            if line is not None:
                where += f":{line}"
                if column is not None:
                    where += f":{column}"
            where += ": "
        super().__init__(where + message)


# ---------------------------------------------------------------------------
# Fields

# Mantissa, then either a lettered exponent or, for three-digit exponents,
# a bare sign and digits.
_NUMBER = re.compile(
    r"(?P<mant>[+-]?(?:\d+\.?\d*|\.\d+))"
    r"(?:[EeDd](?P<lexp>[+-]?\d+)|(?P<bexp>[+-]\d+))?")
_NONFINITE = {
    "nan": math.nan, "+nan": math.nan, "-nan": math.nan,
    "inf": math.inf, "+inf": math.inf, "-inf": -math.inf,
    "infinity": math.inf, "+infinity": math.inf, "-infinity": -math.inf,
}


def parse_field(text: str) -> float:
    """Value of one fixed-width field (leading blanks allowed, no trailing ones).

    Raises UfpFormatError (without a location) when the text is no number.
    """
    body = text.lstrip(" ")
    if not body:
        raise UfpFormatError("empty field")
    if body != body.rstrip():
        raise UfpFormatError(f"field {text!r} is not right-justified")
    special = _NONFINITE.get(body.lower())
    if special is not None:
        return special
    m = _NUMBER.fullmatch(body)
    if m is None:
        raise UfpFormatError(f"bad number {text.strip()!r}")
    exp = m.group("lexp") or m.group("bexp")
    if exp is None:
        return float(m.group("mant"))
    return float(m.group("mant") + "e" + exp)


# ---------------------------------------------------------------------------
# Record layouts

@dataclass(frozen=True)
class _Layout:
    kind: str
    nfields: int
    block: int          # lines per output time
    columns: tuple      # (name, first field index 0-based, count or None)
    description: str


_DIST_COMMON = (("p", 0, NCOMP), ("ptot", 18, None), ("dndlogd", 19, None),
                ("time", 20, None), ("dsf", 21, None), ("bw", 22, None),
                ("dsd", 23, None))

_LAYOUTS = {
    "main": _Layout("main", 25, NBINS, _DIST_COMMON + (("dlow", 24, None),),
                    "box 1 size distribution"),
    "box3": _Layout("box3", 24, NBINS, _DIST_COMMON,
                    "box 3 size distribution (second stage)"),
    "box4": _Layout("box4", 25, NBINS, _DIST_COMMON + (("ninit", 24, None),),
                    "box 4 size distribution (second stage)"),
    "gas": _Layout("gas", 19, 1, (("pgas", 0, NCOMP), ("time", 18, None)),
                   "box 1 gas phase"),
    "gas2": _Layout("gas2", 55, 1, (("pgas", 0, 3 * NCOMP), ("time", 54, None)),
                    "gas phase of boxes 2, 3 and 4 (second stage)"),
}

_FIXED_UNITS = {94: "box3", 98: "box4", 99: "gas2"}

# Line length -> kind, for the 13- and the 25-character fields.  The lengths
# of the different layouts never coincide.
_KIND_BY_LENGTH = {}
for _lay in _LAYOUTS.values():
    if _lay.kind == "box4":
        continue  # same length as "main"; told apart by the unit number only
    for _w in FIELD_WIDTHS:
        _KIND_BY_LENGTH[_w * _lay.nfields] = _lay.kind


def _dtype(layout):
    fields = []
    for name, _, count in layout.columns:
        if name == "pgas" and layout.kind == "gas2":
            fields.append((name, np.float64, (3, NCOMP)))
        elif count is None:
            fields.append((name, np.float64))
        else:
            fields.append((name, np.float64, (count,)))
    return np.dtype(fields)


def _to_records(raw, layout):
    rec = np.empty(raw.shape[:-1], dtype=_dtype(layout))
    for name, first, count in layout.columns:
        if count is None:
            rec[name] = raw[..., first]
        else:
            vals = raw[..., first:first + count]
            rec[name] = vals.reshape(rec[name].shape)
    return rec


# ---------------------------------------------------------------------------
# File reading

def _split_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        col = e.start - (data.rfind(b"\n", 0, e.start) + 1) + 1
        raise UfpFormatError(f"byte 0x{data[e.start]:02x} is not a character "
                             "of a record", path, line, col) from None
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()         # the newline that ends the last record
    return [ln[:-1] if ln.endswith("\r") else ln for ln in lines]


def _guess_kind(path, first_line):
    m = re.fullmatch(r"fort\.(-?\d+)", os.path.basename(str(path)))
    if m and int(m.group(1)) in _FIXED_UNITS:
        return _FIXED_UNITS[int(m.group(1))]
    kind = _KIND_BY_LENGTH.get(len(first_line))
    if kind is None:
        known = ", ".join(str(n) for n in sorted(_KIND_BY_LENGTH))
        raise UfpFormatError(
            f"line has {len(first_line)} characters, which fits no record "
            f"layout (known lengths: {known})", path, 1,
            len(first_line) + 1)
    return kind


def _width_of(path, first_line, layout):
    n = layout.nfields
    length = len(first_line)
    for w in FIELD_WIDTHS:
        if length == w * n:
            return w
    short = FIELD_WIDTHS[0] * n
    col = length + 1 if length < short else short + 1
    what = "short line" if length < short else "line length does not fit"
    raise UfpFormatError(
        f"{what}: {length} characters, a record of {n} fields has {short} "
        f"(or {FIELD_WIDTHS[1] * n} at full precision)", path, 1, col)


def _read_raw(path, layout, lines):
    if not lines:
        raise UfpFormatError("file holds no records", path, 1, 1)
    width = _width_of(path, lines[0], layout)
    n = layout.nfields
    length = width * n
    raw = np.empty((len(lines), n), dtype=np.float64)
    for i, line in enumerate(lines):
        lineno = i + 1
        if len(line) != length:
            what = "short line" if len(line) < length else "long line"
            raise UfpFormatError(
                f"{what}: {len(line)} characters, expected {length} "
                f"({n} fields of {width})", path, lineno,
                min(len(line), length) + 1)
        for k in range(n):
            start = k * width
            try:
                raw[i, k] = parse_field(line[start:start + width])
            except UfpFormatError as e:
                raise UfpFormatError(f"field {k + 1}: {e.reason}", path,
                                     lineno, start + 1) from None
    nlines = len(lines)
    if layout.block > 1:
        rest = nlines % layout.block
        if rest:
            raise UfpFormatError(
                f"file ends inside block {nlines // layout.block + 1}: it has "
                f"{rest} of its {layout.block} lines", path, nlines + 1, 1)
        raw = raw.reshape(nlines // layout.block, layout.block, n)
        # Every line of a block carries the same time; a line lost or
        # doubled in the middle of the file shows here first.
        t = raw[:, :, 20]
        same = (t == t[:, :1]) | (np.isnan(t) & np.isnan(t[:, :1]))
        if not same.all():
            b, j = map(int, np.argwhere(~same)[0])
            first = b * layout.block + 1
            raise UfpFormatError(
                f"field 21: time {t[b, j]!r} differs from {t[b, 0]!r} on line "
                f"{first}, the first line of block {b + 1} (line missing or "
                "doubled?)", path, first + j, 20 * width + 1)
    return raw, width


class _Fields:
    """Named access to the fields of a structured record array."""

    def __init__(self, path, layout, width, raw):
        self.path = str(path)
        self.kind = layout.kind
        self.description = layout.description
        self.width = width
        self.raw = raw
        self.records = _to_records(raw, layout)

    @property
    def fields(self):
        return self.records.dtype.names

    def __len__(self):
        return len(self.records)


class DistributionFile(_Fields):
    """The blocks of a distribution file (units N1, 94, 98).

    ``records`` is a structured array of shape (nblocks, 15) with the fields
    ``p`` (18 per bin), ``ptot``, ``dndlogd``, ``time``, ``dsf``, ``bw``,
    ``dsd`` and ``dlow`` (main stage) or ``ninit`` (unit 98); ``raw`` holds
    the values by position, shape (nblocks, 15, nfields).  The properties
    below return the fields as plain arrays.
    """

    time = property(lambda self: self.records["time"][:, 0],
                    doc="output time of each block, s, shape (nblocks,)")
    p = property(lambda self: self.records["p"],
                 doc="component mass per unit log10 d, ug/m3, (nblocks, 15, 18)")
    ptot = property(lambda self: self.records["ptot"],
                    doc="total mass per unit log10 d, ug/m3, (nblocks, 15)")
    dndlogd = property(lambda self: self.records["dndlogd"],
                       doc="number per cm3 per unit log10 d, (nblocks, 15)")
    dsf = property(lambda self: self.records["dsf"],
                   doc="fixed bin diameter, nm, (nblocks, 15)")
    dsd = property(lambda self: self.records["dsd"],
                   doc="current bin diameter, nm, (nblocks, 15)")
    bw = property(lambda self: self.records["bw"],
                  doc="bin width in log10 d, (nblocks, 15)")

    @property
    def dlow(self):
        """Lower edge diameter of the slot below each bin, nm (main stage)."""
        if "dlow" not in self.fields:
            raise AttributeError(f"{self.kind} records have no lower edge field")
        return self.records["dlow"]

    @property
    def ninit(self):
        """Initial number per cm3 per unit log10 d (unit 98 only)."""
        if "ninit" not in self.fields:
            raise AttributeError(f"{self.kind} records have no initial number")
        return self.records["ninit"]

    def total_number(self):
        """Particle number of each block, per cm3: sum of dN/dlog d * bw."""
        return (self.dndlogd * self.bw).sum(axis=1)

    def total_mass(self):
        """Particle mass of each block, ug/m3: sum of dM/dlog d * bw."""
        return (self.ptot * self.bw).sum(axis=1)


class GasFile(_Fields):
    """The records of a gas-phase file (unit N2 or 99).

    ``records`` is a structured array of shape (nrecords,) with the fields
    ``pgas`` (18 values, or 3 x 18 for boxes 2, 3, 4 on unit 99) and ``time``.
    """

    time = property(lambda self: self.records["time"],
                    doc="time of each record, s, shape (nrecords,)")
    pgas = property(lambda self: self.records["pgas"],
                    doc="gas-phase amount, ug/m3, (n, 18) or (n, 3, 18)")

    @property
    def boxes(self):
        return (2, 3, 4) if self.kind == "gas2" else (1,)

    def box(self, number):
        """Gas phase of one box, ug/m3, shape (nrecords, 18)."""
        if number not in self.boxes:
            raise ValueError(f"{self.path} holds boxes {self.boxes}, not {number}")
        if self.kind == "gas2":
            return self.pgas[:, self.boxes.index(number), :]
        return self.pgas


def read_file(path, kind=None):
    """Reads one output file.  ``kind`` is one of "main", "box3", "box4",
    "gas", "gas2"; by default it follows from the unit number in the file
    name (94, 98, 99) or else from the line length."""
    if kind is not None and kind not in _LAYOUTS:
        raise ValueError(f"unknown record kind {kind!r}; one of "
                         f"{', '.join(_LAYOUTS)}")
    lines = _split_lines(path)
    if kind is None:
        if not lines:
            raise UfpFormatError("file holds no records", path, 1, 1)
        kind = _guess_kind(path, lines[0])
    layout = _LAYOUTS[kind]
    raw, width = _read_raw(path, layout, lines)
    cls = DistributionFile if layout.block > 1 else GasFile
    return cls(path, layout, width, raw)


def read_distribution(path, kind="main"):
    """A distribution file: kind "main" (box 1), "box3" (94) or "box4" (98)."""
    if kind not in ("main", "box3", "box4"):
        raise ValueError(f"{kind!r} is not a distribution kind")
    return read_file(path, kind)


def read_gas(path, kind="gas"):
    """A gas file: kind "gas" (box 1) or "gas2" (unit 99)."""
    if kind not in ("gas", "gas2"):
        raise ValueError(f"{kind!r} is not a gas kind")
    return read_file(path, kind)


def main_units(signm, mu):
    """Distribution and gas unit of the main stage for run parameters
    ``signm`` and ``mu`` (numbers or their text): each truncated toward zero
    on its own, then 100*ns + nm and 20 above it."""
    ns = math.trunc(float(signm))
    nm = math.trunc(float(mu))
    n1 = 100 * ns + nm
    return n1, n1 + 20


def unit_path(directory, unit):
    return os.path.join(str(directory), f"fort.{int(unit)}")


def read_unit(directory, unit, kind=None):
    """The file of output unit ``unit`` in a run directory."""
    return read_file(unit_path(directory, unit), kind)


@dataclass
class Run:
    directory: str
    dist_unit: int
    gas_unit: int
    dist: DistributionFile
    gas: GasFile


@dataclass
class SecondStage:
    directory: str
    box3: DistributionFile
    box4: DistributionFile
    gas: GasFile


def read_run(directory, signm=2, mu=9.5):
    """Both main-stage files of a run with parameters ``signm`` and ``mu``."""
    n1, n2 = main_units(signm, mu)
    return Run(str(directory), n1, n2,
               read_distribution(unit_path(directory, n1), "main"),
               read_gas(unit_path(directory, n2), "gas"))


def read_second_stage(directory):
    """Units 94, 98 and 99 of a run with the second stage switched on."""
    return SecondStage(str(directory),
                       read_distribution(unit_path(directory, 94), "box3"),
                       read_distribution(unit_path(directory, 98), "box4"),
                       read_gas(unit_path(directory, 99), "gas2"))


# ---------------------------------------------------------------------------
# Command line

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


def main(argv=None, out=None, err=None):
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    ap = argparse.ArgumentParser(
        prog="ufpread.py",
        description="Summarise the distribution and gas files of a ufpbox run.")
    ap.add_argument("dir", help="run directory holding the fort.N files")
    ap.add_argument("--signm", default="2", help="run parameter signm (default 2)")
    ap.add_argument("--mu", default="9.5", help="run parameter mu (default 9.5)")
    ap.add_argument("--unit", type=int, action="append",
                    help="read this unit instead (may be repeated)")
    ap.add_argument("--second-stage", action="store_true",
                    help="read units 94, 98 and 99 instead")
    ap.add_argument("--block", type=int, default=-1,
                    help="block whose bins are listed (1-based; default: last)")
    args = ap.parse_args(argv)
    try:
        if args.unit:
            files = [read_unit(args.dir, u) for u in args.unit]
        elif args.second_stage:
            s = read_second_stage(args.dir)
            files = [s.box3, s.box4, s.gas]
        else:
            r = read_run(args.dir, args.signm, args.mu)
            files = [r.dist, r.gas]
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
    for f in files:
        _summary(f, block, out)
    dists = [f for f in files if isinstance(f, DistributionFile)]
    gases = [f for f in files if isinstance(f, GasFile)]
    if dists and gases and not args.unit:
        if len(dists[0]) != len(gases[0]):
            print(f"note: {len(dists[0])} distribution blocks but "
                  f"{len(gases[0])} gas records", file=out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
