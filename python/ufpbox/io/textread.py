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
"""

from __future__ import annotations

import functools
import math
import os
import re
import stat
import warnings
from dataclasses import dataclass
from typing import Optional, Tuple, Union

import numpy as np

from ..errors import IncompleteBlockWarning, StrPath, UfpFormatError

# A run parameter (signm, mu): a number or its text as the program reads it.
Parameter = Union[str, float]

NBINS = 15
NCOMP = 18
FIELD_WIDTHS = (13, 25)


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
    def fields(self) -> Tuple[str, ...]:
        return self.records.dtype.names

    def __len__(self) -> int:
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
    def dlow(self) -> np.ndarray:
        """Lower edge diameter of the slot below each bin, nm (main stage)."""
        if "dlow" not in self.fields:
            raise AttributeError(f"{self.kind} records have no lower edge field")
        return self.records["dlow"]

    @property
    def ninit(self) -> np.ndarray:
        """Initial number per cm3 per unit log10 d (unit 98 only)."""
        if "ninit" not in self.fields:
            raise AttributeError(f"{self.kind} records have no initial number")
        return self.records["ninit"]

    def total_number(self) -> np.ndarray:
        """Particle number of each block, per cm3: sum of dN/dlog d * bw."""
        return (self.dndlogd * self.bw).sum(axis=1)

    def total_mass(self) -> np.ndarray:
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
    def boxes(self) -> Tuple[int, ...]:
        return (2, 3, 4) if self.kind == "gas2" else (1,)

    def box(self, number: int) -> np.ndarray:
        """Gas phase of one box, ug/m3, shape (nrecords, 18)."""
        if number not in self.boxes:
            raise ValueError(f"{self.path} holds boxes {self.boxes}, not {number}")
        if self.kind == "gas2":
            return self.pgas[:, self.boxes.index(number), :]
        return self.pgas


def read_file(path: StrPath, kind: Optional[str] = None,
              strict: bool = False) -> Union[DistributionFile, GasFile]:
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


def read_distribution(path: StrPath, kind: str = "main",
                      strict: bool = False) -> DistributionFile:
    """A distribution file: kind "main" (box 1), "box3" (94) or "box4" (98)."""
    if kind not in ("main", "box3", "box4"):
        raise ValueError(f"{kind!r} is not a distribution kind")
    return read_file(path, kind, strict)  # type: ignore[return-value]


def read_gas(path: StrPath, kind: str = "gas", strict: bool = False) -> GasFile:
    """A gas file: kind "gas" (box 1) or "gas2" (unit 99)."""
    if kind not in ("gas", "gas2"):
        raise ValueError(f"{kind!r} is not a gas kind")
    return read_file(path, kind, strict)  # type: ignore[return-value]


def parameter_value(x: Parameter, name: str = "run parameter") -> float:
    """Value of a run parameter given as a number or as its text (which may
    have the exponent letter D or d, as the program reads it)."""
    try:
        v = float(x.strip().replace("D", "e").replace("d", "e") if isinstance(x, str) else x)
    except (TypeError, ValueError):
        raise ValueError(f"{name} {x!r} is not a number") from None
    if not math.isfinite(v):
        raise ValueError(f"{name} {x!r} is not a finite number")
    return v


def main_units(signm: Parameter, mu: Parameter) -> Tuple[int, int]:
    """Distribution and gas unit of the main stage for run parameters
    ``signm`` and ``mu`` (numbers or their text): each truncated toward zero
    on its own, then 100*ns + nm and 20 above it."""
    ns = math.trunc(parameter_value(signm, "signm"))
    nm = math.trunc(parameter_value(mu, "mu"))
    n1 = 100 * ns + nm
    return n1, n1 + 20


def unit_path(directory: StrPath, unit: int) -> str:
    return os.path.join(str(directory), f"fort.{int(unit)}")


def read_unit(directory: StrPath, unit: int, kind: Optional[str] = None,
              strict: bool = False) -> Union[DistributionFile, GasFile]:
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


def read_run(directory: StrPath, signm: Parameter = 2, mu: Parameter = 9.5,
             strict: bool = False) -> Run:
    """Both main-stage files of a run with parameters ``signm`` and ``mu``."""
    n1, n2 = main_units(signm, mu)
    return Run(str(directory), n1, n2,
               read_distribution(unit_path(directory, n1), "main", strict),
               read_gas(unit_path(directory, n2), "gas", strict))


def read_second_stage(directory: StrPath, strict: bool = False) -> SecondStage:
    """Units 94, 98 and 99 of a run with the second stage switched on."""
    return SecondStage(str(directory),
                       read_distribution(unit_path(directory, 94), "box3", strict),
                       read_distribution(unit_path(directory, 98), "box4", strict),
                       read_gas(unit_path(directory, 99), "gas2", strict))
