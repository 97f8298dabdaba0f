"""The fixed-width text records of the ``fort.N`` files: the fields parsed
as the program writes them, the layouts of the files, and the whole lines
of a file read into a record array, an unfinished last block told apart
from a fault (the format is described in ``ufpbox.io.textread``)."""

from __future__ import annotations

import functools
import math
import os
import re
import stat
import warnings
from dataclasses import dataclass
from typing import Union

import numpy as np

from ..errors import IncompleteBlockWarning, UfpFormatError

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
