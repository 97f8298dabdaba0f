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
Full-precision fields hold 17 significant digits, ``3.1758618303603632E-006``.

The program writes each record line together with its line end and flushes
after each output call, so a run that stops (or a copy made while it runs)
leaves whole blocks and at most one unfinished block at the end of a file:
fewer lines than a block, the last possibly cut without its line end.  The
reader drops that block with an IncompleteBlockWarning naming the file and the
line (``strict=True``: a UfpFormatError); anything else malformed is an error.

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

As xarray datasets in the variables of ``ufpbox.nc`` (docs/formats.md), from
``ufpbox.nc`` when the folder has one, else from the text files::

    ds = ufpread.open_run("rundir")                 # main stage
    ds = ufpread.open_run("rundir", "second")       # second stage
    sw = ufpread.open_sweep("sweepdir")             # dims signm, mu, time, ...

As a program: ``ufpread DIR [--signm S --mu M] [--unit N] [--second-stage]
[--strict]`` prints a summary of the run's files.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import json
import math
import os
import re
import stat
import sys
import warnings
from dataclasses import dataclass

import numpy as np

from . import ncfile

NBINS = 15
NCOMP = 18
FIELD_WIDTHS = (13, 25)

__all__ = [
    "NBINS", "NCOMP", "UfpFormatError", "parse_field", "main_units", "unit_path",
    "DistributionFile", "GasFile", "Run", "SecondStage", "read_file",
    "read_distribution", "read_gas", "read_unit", "read_run",
    "read_second_stage", "main", "UfpWarning", "IncompleteBlockWarning",
    "open_run", "open_sweep", "read_manifest", "read_sweep_index", "is_sweep",
    "locate_main_stage", "saturation_concentration", "warnings_to",
    "parameter_value",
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


# A field exactly as the program writes it, without its leading blanks: a
# 0.dddd mantissa with a two-digit lettered or a three-digit bare exponent in
# 13 characters, d. and 16 digits with a three-digit lettered exponent in 25.
_CANONICAL_NUMBER = {13: (r"0\.\d{4}(?:E[+-]\d\d|[+-]\d\d\d)", 10),
                     25: (r"\d\.\d{16}E[+-]\d\d\d", 23)}


@functools.lru_cache(maxsize=None)
def _canonical_line(width, nfields):
    """A line of ``nfields`` fields exactly as the program writes them in
    ``width`` characters (numbers, NaN, Infinity, -Infinity, right-justified).
    Such lines are read by the fast path; any other goes field by field
    through parse_field, which accepts more forms and says what is wrong."""
    number, length = _CANONICAL_NUMBER[width]
    pad = lambda n: f" {{{width - n}}}"
    field = (f"{pad(length)}{number}|{pad(length + 1)}-{number}|"
             f"{pad(3)}NaN|{pad(8)}Infinity|{pad(9)}-Infinity")
    return re.compile(f"(?:{field}){{{nfields}}}")


def _canonical_value(field):
    """Value of a field of a canonical line: float() reads it, once a bare
    three-digit exponent has its letter back."""
    try:
        return float(field)
    except ValueError:
        return float(field[:-4] + "e" + field[-4:])


def _parse_lines(path, lines, width, n):
    """Values of whole lines of ``n`` fields, shape (len(lines), n)."""
    canonical = _canonical_line(width, n)
    if all(canonical.fullmatch(line) for line in lines):
        # Every canonical field starts with a blank, so the words of the
        # lines are their fields; float() fails only on a bare exponent.
        try:
            return np.array(list(map(float, " ".join(lines).split())),
                            dtype=np.float64).reshape(len(lines), n)
        except ValueError:
            pass
    raw = np.empty((len(lines), n), dtype=np.float64)
    starts = range(0, width * n, width)
    for i, line in enumerate(lines):
        if canonical.fullmatch(line):
            raw[i] = [_canonical_value(line[k:k + width]) for k in starts]
            continue
        for k in starts:
            try:
                raw[i, k // width] = parse_field(line[k:k + width])
            except UfpFormatError as e:
                raise UfpFormatError(f"field {k // width + 1}: {e.reason}", path,
                                     i + 1, k + 1) from None
    return raw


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

class UfpWarning(UserWarning):
    """Something in a run's files that the reader works around, told aloud.

    ``path`` and ``line`` locate it when known.
    """

    def __init__(self, message, path=None, line=None):
        self.path = path
        self.line = line
        where = ""
        if path is not None:
            where = str(path) + (f":{line}" if line is not None else "") + ": "
        super().__init__(where + message)


class IncompleteBlockWarning(UfpWarning):
    """The last block of a file was cut while it was being written (a run
    that stopped, or a file copied while the run still wrote it); the reader
    drops it and keeps the whole blocks before it."""


def _split_lines(path):
    """Lines of a file without their line ends, and whether the last line
    has one."""
    # A device or a FIFO in place of a file is refused before it is opened
    # (/dev/zero never ends, a FIFO waits for a writer).
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise UfpFormatError("is not a regular file", path)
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
    terminated = lines[-1] == ""
    if terminated:
        lines.pop()         # the newline that ends the last record
    return [ln[:-1] if ln.endswith("\r") else ln for ln in lines], terminated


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


def _length_fault(line, length, n, width):
    what = "short line" if len(line) < length else "long line"
    return (f"{what}: {len(line)} characters, expected {length} "
            f"({n} fields of {width})"), min(len(line), length) + 1


def _whole_lines(path, lines, terminated):
    """The lines that end with a line end; the program writes every record
    line together with its line end, so a last line without one was cut."""
    complete = lines if terminated else lines[:-1]
    if not complete:
        if not lines:
            raise UfpFormatError("file holds no records", path, 1, 1)
        raise UfpFormatError(
            f"file holds no whole record: its only line has {len(lines[0])} "
            "characters and no line end (cut while it was written)",
            path, 1, len(lines[0]) + 1)
    return complete


def _incomplete_end(path, layout, lines, terminated, length, width):
    """Number of whole lines to keep, and the fault of a cut last block
    (message, line, column) or None.

    Only the end of the file may be incomplete: the lines of the last,
    unfinished block, the last of them possibly cut short without its line
    end.  Any other line of the wrong length is an error.
    """
    n = layout.nfields
    cut = None
    if not terminated:
        last = lines[-1]
        if len(last) > length:
            msg, col = _length_fault(last, length, n, width)
            raise UfpFormatError(msg, path, len(lines), col)
        cut = (f"cut after {len(last)} of its {length} characters, "
               "without its line end", len(lines), len(last) + 1)
    complete = len(lines) - (cut is not None)
    for i in range(complete):
        if len(lines[i]) != length:
            msg, col = _length_fault(lines[i], length, n, width)
            raise UfpFormatError(msg, path, i + 1, col)
    keep = complete - complete % layout.block
    if keep == len(lines):
        return keep, None
    if layout.block == 1:
        return keep, (f"last record {cut[0]}", cut[1], cut[2])
    message = (f"file ends inside block {keep // layout.block + 1} "
               f"({complete - keep} of its {layout.block} lines whole")
    if cut is None:
        return keep, (message + ")", complete + 1, 1)
    return keep, (f"{message}, the next {cut[0]})", cut[1], cut[2])


def _read_raw(path, layout, lines, terminated, strict):
    """Values of the whole blocks, shape (nblocks, block, nfields) or
    (nrecords, nfields), the field width, and the fault of a dropped
    incomplete last block (or None)."""
    complete = _whole_lines(path, lines, terminated)
    width = _width_of(path, complete[0], layout)
    n = layout.nfields
    keep, fault = _incomplete_end(path, layout, lines, terminated, width * n, width)
    unit = "block" if layout.block > 1 else "record"
    if fault is not None and (strict or keep == 0):
        message, line, column = fault
        if keep == 0:
            message = f"file holds no whole {unit}: {message}"
        raise UfpFormatError(message, path, line, column)
    # Whole lines of the dropped block are still checked: only the cut end
    # of a file may be malformed.
    nparse = len(lines) - (not terminated)
    raw = _parse_lines(path, lines[:nparse], width, n)
    if fault is not None:
        warnings.warn(IncompleteBlockWarning(
            f"{fault[0]}; the incomplete last {unit} (from line {keep + 1}) "
            "is dropped", path, fault[1]), stacklevel=3)
    raw = raw[:keep]
    if layout.block > 1:
        raw = raw.reshape(keep // layout.block, layout.block, n)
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
    return raw, width, fault


class _Fields:
    """Named access to the fields of a structured record array."""

    def __init__(self, path, layout, width, raw):
        self.path = str(path)
        self.kind = layout.kind
        self.description = layout.description
        self.width = width
        self.raw = raw
        self.records = _to_records(raw, layout)
        # What ended the file inside its last block (dropped), or None.
        self.incomplete = None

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


def read_file(path, kind=None, strict=False):
    """Reads one output file.  ``kind`` is one of "main", "box3", "box4",
    "gas", "gas2"; by default it follows from the unit number in the file
    name (94, 98, 99) or else from the line length.

    A last block that the run did not finish writing (fewer lines than a
    block, or a last line cut without its line end) is dropped with an
    IncompleteBlockWarning naming the file and the line; with ``strict`` it
    is a UfpFormatError.  Any other malformed line is always an error.
    """
    if kind is not None and kind not in _LAYOUTS:
        raise ValueError(f"unknown record kind {kind!r}; one of "
                         f"{', '.join(_LAYOUTS)}")
    lines, terminated = _split_lines(path)
    if kind is None:
        kind = _guess_kind(path, _whole_lines(path, lines, terminated)[0])
    layout = _LAYOUTS[kind]
    raw, width, fault = _read_raw(path, layout, lines, terminated, strict)
    cls = DistributionFile if layout.block > 1 else GasFile
    f = cls(path, layout, width, raw)
    f.incomplete = None if fault is None else fault[0]
    return f


def read_distribution(path, kind="main", strict=False):
    """A distribution file: kind "main" (box 1), "box3" (94) or "box4" (98)."""
    if kind not in ("main", "box3", "box4"):
        raise ValueError(f"{kind!r} is not a distribution kind")
    return read_file(path, kind, strict)


def read_gas(path, kind="gas", strict=False):
    """A gas file: kind "gas" (box 1) or "gas2" (unit 99)."""
    if kind not in ("gas", "gas2"):
        raise ValueError(f"{kind!r} is not a gas kind")
    return read_file(path, kind, strict)


def parameter_value(x, name="run parameter"):
    """Value of a run parameter given as a number or as its text (which may
    have the exponent letter D or d, as the program reads it)."""
    try:
        v = float(x.strip().replace("D", "e").replace("d", "e") if isinstance(x, str) else x)
    except (TypeError, ValueError):
        raise ValueError(f"{name} {x!r} is not a number") from None
    if not math.isfinite(v):
        raise ValueError(f"{name} {x!r} is not a finite number")
    return v


def main_units(signm, mu):
    """Distribution and gas unit of the main stage for run parameters
    ``signm`` and ``mu`` (numbers or their text): each truncated toward zero
    on its own, then 100*ns + nm and 20 above it."""
    ns = math.trunc(parameter_value(signm, "signm"))
    nm = math.trunc(parameter_value(mu, "mu"))
    n1 = 100 * ns + nm
    return n1, n1 + 20


def unit_path(directory, unit):
    return os.path.join(str(directory), f"fort.{int(unit)}")


def read_unit(directory, unit, kind=None, strict=False):
    """The file of output unit ``unit`` in a run directory."""
    return read_file(unit_path(directory, unit), kind, strict)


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


def read_run(directory, signm=2, mu=9.5, strict=False):
    """Both main-stage files of a run with parameters ``signm`` and ``mu``."""
    n1, n2 = main_units(signm, mu)
    return Run(str(directory), n1, n2,
               read_distribution(unit_path(directory, n1), "main", strict),
               read_gas(unit_path(directory, n2), "gas", strict))


def read_second_stage(directory, strict=False):
    """Units 94, 98 and 99 of a run with the second stage switched on."""
    return SecondStage(str(directory),
                       read_distribution(unit_path(directory, 94), "box3", strict),
                       read_distribution(unit_path(directory, 98), "box4", strict),
                       read_gas(unit_path(directory, 99), "gas2", strict))


# ---------------------------------------------------------------------------
# Run manifests and sweep indexes (JSON, see docs/formats.md)

MANIFEST_NAME = "ufpbox-run.json"
SWEEP_INDEX_NAME = "sweep.json"
NETCDF_NAME = "ufpbox.nc"

# Run statuses whose files hold the whole run.
_FINISHED = ("completed", "time-limit")


def _read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except json.JSONDecodeError as e:
        raise UfpFormatError(f"not valid JSON: {e.msg}", path, e.lineno, e.colno) from None
    except UnicodeDecodeError as e:
        raise UfpFormatError(f"not UTF-8 text: {e.reason} at byte {e.start}", path) from None
    if not isinstance(doc, dict):
        raise UfpFormatError("not a JSON object", path)
    return doc


def _json_key(doc, key, types, path, where=""):
    """doc[key] (doc an object, or a list and key an index), which must be of
    one of ``types`` (true and false are no numbers); ``where`` is the name
    of doc in the message, e.g. "signm[0]"."""
    if isinstance(doc, list):
        value = doc[key] if isinstance(key, int) and 0 <= key < len(doc) else None
    else:
        value = doc.get(key) if isinstance(doc, dict) else None
    if value is None or isinstance(value, bool) or not isinstance(value, types):
        what = {(str,): "a string", (int, float): "a number", (list,): "a list",
                (dict,): "an object"}[types]
        raise UfpFormatError(f"{_json_name(where, key)} is missing or not {what}", path)
    return value


def _json_name(where, key):
    return where + (f"[{key}]" if isinstance(key, int) else f".{key}" if where else key)


def _json_parameter(doc, key, path, where=""):
    """(text, value) of a run parameter written as {"text": ..., "value": ...}."""
    p = _json_key(doc, key, (dict,), path, where)
    name = _json_name(where, key)
    return (_json_key(p, "text", (str,), path, name),
            float(_json_key(p, "value", (int, float), path, name)))


def read_manifest(folder):
    """The run manifest ``ufpbox-run.json`` of a run folder, or None."""
    path = os.path.join(os.fspath(folder), MANIFEST_NAME)
    if not os.path.exists(path):
        return None
    doc = _read_json(path)
    doc["_path"] = path
    return doc


def read_sweep_index(folder):
    """The index ``sweep.json`` of a sweep folder: its parsed JSON object."""
    path = os.path.join(os.fspath(folder), SWEEP_INDEX_NAME)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no sweep index in this folder")
    doc = _read_json(path)
    doc["_path"] = path
    return doc


def is_sweep(folder):
    return os.path.isfile(os.path.join(os.fspath(folder), SWEEP_INDEX_NAME))


# ---------------------------------------------------------------------------
# xarray datasets

STAGES = ("main", "second")
SOURCES = ("auto", "netcdf", "text")

# Units and meanings of the variables, as ufpbox.nc has them.
_ATTRS = {
    "time": ("s", "model time"),
    "box": ("1", "box number"),
    "gas_box": ("1", "box number of the gas phase"),
    "bin": ("1", "bin number"),
    "component": ("1", "component index"),
    "slot": ("1", "grid slot number"),
    "diameter_fixed": ("nm", "fixed bin diameter"),
    "bin_width": ("1", "bin width in decades of diameter (log10)"),
    "boundary": ("nm", "lower boundary diameter of the slot"),
    "number": ("cm-3", "particle number in the bin"),
    "mass": ("ug m-3", "mass of the component in the particles of the bin"),
    "total_mass": ("ug m-3", "total particle mass of the bin"),
    "diameter": ("nm", "current particle diameter of the bin"),
    "gas": ("ug m-3", "gas phase"),
    "initial_number": ("cm-3", "initial particle number"),
    "molar_mass": ("kg mol-1", "molar mass"),
    "saturation_vapour_pressure": ("Pa", "saturation vapour pressure used by the run"),
    "saturation_concentration": ("ug m-3", "saturation concentration p0 M / (R T) * 1e9"),
    "enthalpy_of_vaporisation": ("J mol-1", "enthalpy of vaporisation"),
    "surface_tension": ("N m-1", "surface tension"),
}
_NUMBER_STANDARD_NAME = "number_concentration_of_ambient_aerosol_particles_in_air"

# Dimensions of the variables that describe the grid and the components
# rather than one run's state: the same in every run of one sweep.
_STATIC_DIMS = {"bin", "slot", "component"}


# The built-in component table of the model (components 1..18): molar mass,
# kg mol-1, and saturation vapour pressure, Pa (component 1 non-volatile).
BUILTIN_MOLAR_MASS = np.array([
    0.4509, 0.4509, 0.4368, 0.4228, 0.4088, 0.3948, 0.3807, 0.3667, 0.3527,
    0.3386, 0.3246, 0.3106, 0.296, 0.282, 0.268, 0.254, 0.24, 0.226])
BUILTIN_VAPOUR_PRESSURE = np.array([
    0.0, 7.43e-8, 1.88e-7, 4.74e-7, 1.2e-6, 3.03e-6, 7.68e-6, 1.95e-5, 4.97e-5,
    1.27e-4, 3.25e-4, 8.35e-4, 2.16e-3, 5.61e-3, 1.47e-2, 3.86e-2, 0.103, 0.275])
BUILTIN_TEMPERATURE = 298.0     # K, the built-in tempinit
GAS_CONSTANT = 8.314            # J mol-1 K-1


def saturation_concentration(ds=None):
    """Saturation concentration C* = p0 M / (R T) * 1e9 of each component,
    ug m-3, and where it comes from: the dataset's own variable when it has
    one (ufpbox.nc), else the built-in component table at the run's
    temperature (setting tempinit, 298 K built in).  (None, reason) when the
    run took its vapour pressures from elsewhere (setting composition = 0).
    """
    if ds is not None and "saturation_concentration" in ds:
        return np.asarray(ds["saturation_concentration"].values, dtype=float), \
            "saturation_concentration of the run"
    attrs = ds.attrs if ds is not None else {}
    if attrs.get("setting_composition", 1) == 0:
        return None, ("the run computed its vapour pressures from other "
                      "settings (composition = 0)")
    t = float(attrs.get("setting_tempinit", BUILTIN_TEMPERATURE))
    return (BUILTIN_VAPOUR_PRESSURE * BUILTIN_MOLAR_MASS / (GAS_CONSTANT * t) * 1e9,
            f"built-in component table at {t:g} K")


def _xarray():
    try:
        import xarray
    except ImportError as e:
        raise ImportError("ufpread.open_run and open_sweep need xarray (Debian "
                          f"package python3-xarray): {e}") from None
    return xarray


def _attrs(name):
    units, meaning = _ATTRS[name]
    a = {"units": units, "long_name": meaning}
    if name == "number":
        a["standard_name"] = _NUMBER_STANDARD_NAME
    if name == "time":
        a["axis"] = "T"
    return a


def _same_values(a, b):
    a = np.asarray(a)
    b = np.asarray(b)
    return a.shape == b.shape and bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))


def _fixed_row(f, name, nblocks):
    """The per-bin values of field ``name``, which must be the same in all
    ``nblocks`` blocks of file ``f`` (the grid does not move)."""
    v = f.records[name][:nblocks]
    differ = ~((v == v[:1]) | (np.isnan(v) & np.isnan(v[:1])))
    if differ.any():
        b, j = map(int, np.argwhere(differ)[0])
        raise UfpFormatError(f"{name} of bin {j + 1} is {v[b, j]!r} in block "
                             f"{b + 1} but {v[0, j]!r} in block 1",
                             f.path, b * NBINS + j + 1)
    return v[0]


def _common_blocks(files, strict):
    """Number of output times all files of one stage hold, and their times.

    The program writes the files of an output call one after the other, so a
    run that stopped during the call leaves the later files one block short.
    """
    n = min(len(f) for f in files)
    time = files[0].time[:n]
    for f in files:
        if not _same_values(f.time[:n], time):
            i = int(np.argwhere(~((f.time[:n] == time) | np.isnan(time)))[0][0])
            step = NBINS if isinstance(f, DistributionFile) else 1
            raise UfpFormatError(
                f"output time {f.time[i]!r} of block {i + 1} differs from "
                f"{time[i]!r} in {files[0].path}: the files are not of one run",
                f.path, i * step + 1)
        if len(f) > n:
            short = next(g for g in files if len(g) == n)
            message = (f"holds {len(f)} blocks but {short.path} only {n}; "
                       f"the times after {time[-1]:g} s are dropped")
            if strict:
                raise UfpFormatError(message, f.path)
            warnings.warn(IncompleteBlockWarning(message, f.path), stacklevel=3)
    return n, time


def _precision(files):
    widths = {f.width for f in files}
    if widths == {25}:
        return "17 significant digits (25-character fields, --full-precision)"
    if widths == {13}:
        return "4 significant digits (13-character fields)"
    return "mixed: " + ", ".join(f"{os.path.basename(f.path)} {f.width}-character fields"
                                 for f in files)


def _text_dataset(stage, dists, boxes, gas, attrs, strict):
    """Dataset of one stage from its distribution files (one per box) and
    its gas file, in the variables of ufpbox.nc.  The records are values per
    unit log10 diameter; times the bin width they are the amounts per bin."""
    xr = _xarray()
    n, time = _common_blocks(dists + [gas], strict)
    ref = dists[0]
    grid = {name: _fixed_row(ref, name, n) for name in ("dsf", "bw")}
    for f in dists[1:]:
        for name, row in grid.items():
            other = _fixed_row(f, name, n)
            if not _same_values(other, row):
                raise UfpFormatError(f"{name} differs from that of {ref.path}: "
                                     "the files are not of one run", f.path, 1)

    def per_box(get):
        return np.stack([get(f) for f in dists], axis=1)

    bw = lambda f: f.bw[:n]
    data = {
        "diameter_fixed": (("bin",), grid["dsf"]),
        "bin_width": (("bin",), grid["bw"]),
        "number": (("time", "box", "bin"), per_box(lambda f: f.dndlogd[:n] * bw(f))),
        "mass": (("time", "box", "bin", "component"),
                 per_box(lambda f: f.p[:n] * bw(f)[:, :, None])),
        "total_mass": (("time", "box", "bin"), per_box(lambda f: f.ptot[:n] * bw(f))),
        "diameter": (("time", "box", "bin"), per_box(lambda f: f.dsd[:n])),
    }
    coords = {"time": time, "box": np.array(boxes), "bin": np.arange(1, NBINS + 1),
              "component": np.arange(1, NCOMP + 1)}
    if stage == "main":
        # Field 25 of bin j is the lower boundary of slot j-1: slots 0..14.
        coords["slot"] = np.arange(0, NBINS)
        data["boundary"] = (("slot",), _fixed_row(ref, "dlow", n))
        data["gas"] = (("time", "box", "component"), gas.pgas[:n, None, :])
    else:
        coords["gas_box"] = np.array(gas.boxes)
        data["gas"] = (("time", "gas_box", "component"), gas.pgas[:n])
        # Only the box-4 records carry the initial number (field 25).
        init = np.full((len(boxes), NBINS), np.nan)
        for i, f in enumerate(dists):
            if "ninit" in f.fields:
                init[i] = _fixed_row(f, "ninit", n) * _fixed_row(f, "bw", n)
        data["initial_number"] = (("box", "bin"), init)
    names = [os.path.basename(f.path) for f in dists + [gas]]
    attrs = dict(attrs)
    attrs.update(
        data_source="text files " + ", ".join(names),
        data_precision=_precision(dists + [gas]),
        comment=("Read from the text output files. number, mass, total_mass and "
                 "initial_number are the record values (per unit log10 diameter) "
                 "times the bin width of the record. "
                 + ("The main-stage files hold box 1 only; boundary holds the "
                    "slots 0..14 that the records carry."
                    if stage == "main" else
                    "The second-stage files carry no slot boundaries; only box 4 "
                    "carries the initial number.")))
    ds = xr.Dataset({k: (dims, np.asarray(v, dtype=np.float64), _attrs(k))
                     for k, (dims, v) in data.items()}, coords=coords, attrs=attrs)
    for c in ds.coords:
        ds[c].attrs.update(_attrs(c))
    return ds


def _netcdf_dataset(path, stage):
    """Dataset of one stage from ufpbox.nc, read into memory and closed.
    The second stage gets the grid and the component properties of the root
    group beside its own variables."""
    xr = _xarray()
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no such file")
    opts = ncfile.OPEN_OPTIONS
    try:
        with xr.open_dataset(path, **opts) as root:
            root = ncfile.as_read(root.load())
    except OSError as e:
        # A file the run is still writing is locked by HDF5.
        raise UfpFormatError(f"cannot read it: {e} (a file a run is still writing "
                             "can be read with the environment variable "
                             "HDF5_USE_FILE_LOCKING=FALSE)", path) from None
    if stage == "main":
        ds = root
    else:
        import netCDF4
        with netCDF4.Dataset(path) as nc:
            has = "second_stage" in nc.groups
        if not has:
            raise UfpFormatError("has no group second_stage (the run had the "
                                 "second stage off: park = 0)", path)
        with xr.open_dataset(path, group="second_stage", **opts) as group:
            group = ncfile.as_read(group.load())
        static = [v for v in root.data_vars if set(root[v].dims) <= _STATIC_DIMS]
        ds = xr.merge([group, root[static]], combine_attrs="override")
        ds.attrs = {**root.attrs, **group.attrs}
    ds.attrs["data_source"] = NETCDF_NAME
    ds.attrs["data_precision"] = "double (the model's values)"
    return _whole_records(ds, path)


# The record variables of a stage in ufpbox.nc (those along its time).
_NC_RECORD_VARS = ("time", "number", "mass", "total_mass", "diameter", "gas")


def _whole_records(ds, path):
    """The records of a stage that the writer finished: those its attribute
    valid_records counts, without any that holds NaN (a record cut short by
    a kill or a failed write); what is dropped is warned about."""
    n = ds.sizes.get("time", 0)
    valid = ds.attrs.get("valid_records")
    keep = np.ones(n, dtype=bool)
    if valid is not None and int(valid) < n:
        keep[int(valid):] = False
    for v in _NC_RECORD_VARS:
        if v in ds:
            a = np.asarray(ds[v].values, dtype=np.float64).reshape(n, -1)
            keep &= ~np.isnan(a).any(axis=1)
    if keep.all():
        return ds
    dropped = ", ".join(str(i + 1) for i in np.flatnonzero(~keep))
    warnings.warn(UfpWarning(f"drops incomplete records (output times {dropped}) "
                             f"of {n}: the run was stopped or failed while writing "
                             "them", path), stacklevel=4)
    return ds.isel(time=np.flatnonzero(keep))


def _check_run_id(manifest, ds, path):
    """A NetCDF file beside a manifest must be that run's: both name the same
    run id (files of runs before run ids are taken as they are)."""
    a = manifest.get("run_id") if manifest else None
    b = ds.attrs.get("run_id")
    if isinstance(a, str) and isinstance(b, str) and a != b:
        raise UfpFormatError(f"belongs to run {b}, not to the run {a} that "
                             f"{manifest['_path']} describes (a file of an earlier "
                             "run in the same folder)", path)


def _run_attrs(manifest, params):
    """Dataset attributes of a text-file run: its parameters and, from the
    manifest, the program, the settings and how the run ended."""
    attrs = {}
    if params is not None:
        st, sv, mt, mv = params
        attrs.update(title=f"ufpbox run signm={st} mu={mt}", signm=sv, mu=mv,
                     signm_text=st, mu_text=mt)
    if manifest is None:
        return attrs
    version, commit = manifest.get("version"), manifest.get("commit")
    if isinstance(version, str):
        attrs["source"] = f"ufpbox {version}" + (f" (commit {commit})"
                                                 if isinstance(commit, str) else "")
    settings = manifest.get("settings")
    if isinstance(settings, dict):
        for k, v in settings.items():
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                attrs[f"setting_{k}"] = v
    for key in ("status", "message"):
        if isinstance(manifest.get(key), str):
            attrs[f"run_{key}"] = manifest[key]
    return attrs


def _run_parameters(manifest, signm, mu):
    """(signm text, signm value, mu text, mu value) from the manifest or the
    arguments (which must agree with the manifest), or None."""
    given = None
    if (signm is None) != (mu is None):
        raise ValueError("give both signm and mu, or neither")
    if signm is not None:
        given = (str(signm), parameter_value(signm, "signm"), str(mu),
                 parameter_value(mu, "mu"))
    if manifest is None:
        return given
    path = manifest["_path"]
    st, sv = _json_parameter(manifest, "signm", path)
    mt, mv = _json_parameter(manifest, "mu", path)
    if given is not None and (given[1], given[3]) != (sv, mv):
        raise ValueError(f"{path}: the run has signm={st} and mu={mt}, not the "
                         f"signm={given[0]} and mu={given[2]} asked for")
    return st, sv, mt, mv


def _main_pair(folder):
    """The only pair of a main-stage distribution file fort.N and its gas
    file fort.N+20 in a folder (told by their line lengths)."""
    kinds = {}
    for name in os.listdir(folder):
        m = re.fullmatch(r"fort\.(-?\d+)", name)
        if not m or int(m.group(1)) in _FIXED_UNITS:
            continue
        with open(os.path.join(folder, name), "rb") as f:
            first = f.readline().rstrip(b"\r\n")
        kinds[int(m.group(1))] = _KIND_BY_LENGTH.get(len(first))
    pairs = sorted(u for u, k in kinds.items() if k == "main" and kinds.get(u + 20) == "gas")
    if len(pairs) == 1:
        return pairs[0], pairs[0] + 20
    if not pairs:
        raise FileNotFoundError(f"{folder}: no {NETCDF_NAME}, no {MANIFEST_NAME} and "
                                "no pair of a distribution file fort.N and a gas "
                                "file fort.N+20")
    found = ", ".join(f"fort.{u}/fort.{u + 20}" for u in pairs)
    raise ValueError(f"{folder}: several runs' files ({found}) and no {MANIFEST_NAME}; "
                     "give signm and mu")


def locate_main_stage(folder, signm=None, mu=None):
    """How a run folder's main-stage text files are found: the manifest
    (or None), the run parameters (signm text, value, mu text, value; or
    None) and the distribution and gas unit."""
    manifest = read_manifest(folder)
    params = _run_parameters(manifest, signm, mu)
    units = main_units(params[1], params[3]) if params else _main_pair(folder)
    return manifest, params, units


@contextlib.contextmanager
def warnings_to(stream, prog):
    """Prints the warnings given inside the block on ``stream``, each as one
    line ``prog: warning: ...``, for the command-line tools."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            yield
        finally:
            for w in caught:
                print(f"{prog}: warning: {w.message}", file=stream)


def _check_manifest(manifest, files, strict):
    """Tells how the run ended, and whether every file holds the blocks
    the manifest says the run wrote."""
    if manifest is None:
        return
    path = manifest["_path"]
    status = manifest.get("status")
    if status not in _FINISHED:
        message = manifest.get("message") or ""
        warnings.warn(UfpWarning(f"the run's status is {status!r}"
                                 + (f": {message}" if message else ""), path),
                      stacklevel=3)
    if status == "running":
        return
    listed = {e.get("name"): e for e in manifest.get("files") or []
              if isinstance(e, dict)}
    for f in files:
        blocks = listed.get(os.path.basename(f.path), {}).get("blocks")
        if isinstance(blocks, int) and not isinstance(blocks, bool) and blocks != len(f):
            message = (f"holds {len(f)} whole blocks, but the run wrote {blocks} "
                       f"(as {path} says)")
            if strict:
                raise UfpFormatError(message, f.path)
            warnings.warn(UfpWarning(message, f.path), stacklevel=3)


def open_run(folder, stage="main", *, signm=None, mu=None, source="auto",
             strict=False):
    """One stage of a run as an ``xarray.Dataset`` in the variables of
    ``ufpbox.nc`` (docs/formats.md).

    ``stage`` is "main" or "second".  With ``source="auto"`` the data come
    from ``ufpbox.nc`` when the folder has one, otherwise from the text files
    ("netcdf" or "text" choose).  The text files of the main stage are found
    from the manifest ``ufpbox-run.json``, else from ``signm`` and ``mu``,
    else as the only distribution/gas pair fort.N, fort.N+20 in the folder;
    those of the second stage are units 94, 98 and 99.  From the text files
    the dataset holds what they carry (box 1 only in the main stage), at
    their precision (attribute ``data_precision``).  ``strict`` makes an
    incomplete last block an error instead of a warning.
    """
    if stage not in STAGES:
        raise ValueError(f"stage {stage!r}: one of {', '.join(STAGES)}")
    if source not in SOURCES:
        raise ValueError(f"source {source!r}: one of {', '.join(SOURCES)}")
    folder = os.fspath(folder)
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"{folder}: no such folder")
    nc = os.path.join(folder, NETCDF_NAME)
    if source == "netcdf" or (source == "auto" and os.path.exists(nc)):
        ds = _netcdf_dataset(nc, stage)
        _check_run_id(read_manifest(folder), ds, nc)
        return ds
    if stage == "main":
        manifest, params, (n1, n2) = locate_main_stage(folder, signm, mu)
        dists = [read_distribution(unit_path(folder, n1), "main", strict)]
        boxes = (1,)
        gas = read_gas(unit_path(folder, n2), "gas", strict)
    else:
        manifest = read_manifest(folder)
        params = _run_parameters(manifest, signm, mu)
        s = read_second_stage(folder, strict)
        dists, boxes, gas = [s.box3, s.box4], (3, 4), s.gas
    _check_manifest(manifest, dists + [gas], strict)
    return _text_dataset(stage, dists, boxes, gas, _run_attrs(manifest, params), strict)


def _sweep_axes(index):
    path = index["_path"]
    axes = {}
    for key in ("signm", "mu"):
        items = _json_key(index, key, (list,), path)
        axes[key] = [_json_parameter(items, i, path, key) for i in range(len(items))]
        values = [v for _, v in axes[key]]
        if len(set(values)) != len(values):
            raise UfpFormatError(f"{key} values repeat ({', '.join(t for t, _ in axes[key])}); "
                                 "they cannot index one dimension", path)
    pairs = {}
    for i, p in enumerate(_json_key(index, "pairs", (list,), path)):
        key = tuple(_json_key(p, k, (str,), path, f"pairs[{i}]") for k in ("signm", "mu"))
        pairs[key] = (i, p)
    return axes["signm"], axes["mu"], pairs


def _combine_pairs(xr, runs, shape, names):
    """One dataset from the runs {(i, j): Dataset} of a signm x mu grid of
    ``shape`` (``names`` the pairs' names); missing pairs and times a run
    lacks are NaN."""
    key0, first = next(iter(runs.items()))
    for key, ds in runs.items():
        differ = [d for d in first.dims if d != "time" and
                  (d not in ds.dims or not np.array_equal(ds[d].values, first[d].values))]
        differ += [v for v in first.data_vars if v not in ds or ds[v].dims != first[v].dims]
        if differ:
            raise ValueError(f"pairs {names[key0]} and {names[key]} differ in "
                             f"{', '.join(differ)}: they are not runs of one kind")
    times = np.unique(np.concatenate([ds["time"].values for ds in runs.values()]))
    data = {}
    for name, var in first.data_vars.items():
        if set(var.dims) <= _STATIC_DIMS:
            for key, ds in runs.items():
                if not _same_values(ds[name].values, var.values):
                    raise ValueError(f"{name} differs between pairs {names[key0]} and "
                                     f"{names[key]}: they do not share one grid and "
                                     "component table")
            data[name] = var
            continue
        dims = var.dims
        shape_t = [len(times) if d == "time" else var.sizes[d] for d in dims]
        out = np.full(tuple(shape) + tuple(shape_t), np.nan)
        for (i, j), ds in runs.items():
            v = ds[name]
            if "time" in dims and not np.array_equal(ds["time"].values, times):
                v = v.reindex(time=times)
            out[i, j] = v.values
        data[name] = (("signm", "mu") + dims, out, var.attrs)
    coords = {c: first[c] for c in first.coords if c != "time"}
    coords["time"] = ("time", times, first["time"].attrs)
    ds = xr.Dataset(data, coords=coords)
    common = {k: v for k, v in first.attrs.items()
              if all(k in d.attrs and np.array_equal(d.attrs[k], v) for d in runs.values())}
    for k in ("signm", "mu", "signm_text", "mu_text", "title", "history"):
        common.pop(k, None)
    ds.attrs = common
    return ds


def open_sweep(folder, stage="main", *, source="auto", strict=False):
    """All pairs of a sweep as one ``xarray.Dataset``, with the dimensions
    ``signm`` and ``mu`` (the values of the index ``sweep.json``) in front of
    the dimensions of a run.

    Every pair is read as ``open_run`` reads it from its folder, so its values
    are exactly those of the single run.  Pairs that did not finish, are not
    in the index or cannot be read are NaN; the attribute ``missing_pairs``
    lists them with the reason and the variable ``pair_status`` holds every
    pair's status.  The grid and component variables (no time or box
    dimension) are the same in every pair and kept once.  With ``strict`` a
    pair that the index says finished but that cannot be read is an error.
    """
    _xarray()
    folder = os.fspath(folder)
    index = read_sweep_index(folder)
    signms, mus, pairs = _sweep_axes(index)
    names = {(i, j): f"signm={st} mu={mt}"
             for i, (st, _) in enumerate(signms) for j, (mt, _) in enumerate(mus)}
    runs = {}
    status = np.empty((len(signms), len(mus)), dtype=object)
    missing = []
    for i, (st, _) in enumerate(signms):
        for j, (mt, _) in enumerate(mus):
            number, entry = pairs.get((st, mt), (None, None))
            name = names[i, j]
            status[i, j] = "not in the index" if entry is None else str(entry.get("status"))
            if entry is None or entry.get("status") not in _FINISHED:
                reason = status[i, j]
                if entry is not None and entry.get("exit_status") is not None:
                    reason += f", exit status {entry['exit_status']}"
                missing.append(f"{name} ({reason})")
                continue
            rel = _json_key(entry, "folder", (str,), index["_path"], f"pairs[{number}]")
            sub = os.path.join(folder, rel)
            try:
                # A pair's folder lies below the sweep's, as the sweep writes it.
                if os.path.isabs(rel) or ".." in rel.replace("\\", "/").split("/"):
                    raise UfpFormatError(f"pairs[{number}].folder {rel!r} lies outside "
                                         "the sweep's folder", index["_path"])
                runs[i, j] = open_run(sub, stage, signm=st, mu=mt, source=source,
                                      strict=strict)
            except (UfpFormatError, OSError, ValueError) as e:
                if strict:
                    raise
                warnings.warn(UfpWarning(f"pair {name} cannot be read, its values "
                                         f"are NaN: {e}", index["_path"]), stacklevel=2)
                status[i, j] = "unreadable"
                missing.append(f"{name} (unreadable: {e})")
    if not runs:
        raise UfpFormatError(f"none of the {len(signms) * len(mus)} pairs can be read: "
                             + "; ".join(missing), index["_path"])
    return _sweep_dataset(runs, signms, mus, names, status, missing, stage)


def _sweep_dataset(runs, signms, mus, names, status, missing, stage):
    """The dataset of a sweep from the datasets of its pairs that ran,
    ``runs`` {(i, j): Dataset}; ``signms`` and ``mus`` are the (text,
    value) lists, ``names`` the pairs' names, ``status`` (signm, mu) every
    pair's status and ``missing`` the pairs without values, with the reason."""
    ds = _combine_pairs(_xarray(), runs, (len(signms), len(mus)), names)
    axis = lambda name, items: {name: (name, [v for _, v in items],
                                       {"units": "1", "long_name": f"run parameter {name}"}),
                                f"{name}_text": (name, [t for t, _ in items])}
    ds = ds.assign_coords(**axis("signm", signms), **axis("mu", mus))
    ds["pair_status"] = (("signm", "mu"), np.asarray(status).astype(str))
    ds.attrs.update(title=f"ufpbox sweep of {len(signms)} signm x {len(mus)} mu values, "
                          f"{stage} stage",
                    missing_pairs=missing)
    return ds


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
                    help="an incomplete last block is an error (default: it "
                         "is dropped with a warning)")
    args = ap.parse_args(argv)
    try:
        with warnings_to(err, "ufpread"):
            if args.unit:
                files = [read_unit(args.dir, u, strict=args.strict) for u in args.unit]
            elif args.second_stage:
                s = read_second_stage(args.dir, args.strict)
                files = [s.box3, s.box4, s.gas]
            else:
                _, _, (n1, n2) = locate_main_stage(args.dir, args.signm, args.mu)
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


if __name__ == "__main__":
    sys.exit(main())
