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

import math
import os
from dataclasses import dataclass
from typing import Optional, Tuple, Union

import numpy as np

from ..errors import StrPath
# The records' names, here too: the names of the reader's module.
from .records import (FIELD_WIDTHS, NBINS, NCOMP, _CANONICAL_NUMBER, _DIST_COMMON, _FIXED_UNITS,
                      _KIND_BY_LENGTH, _LAYOUTS, _NONFINITE, _NUMBER, Parameter, _canonical_line,
                      _canonical_value, _dtype, _guess_kind, _incomplete_end, _Layout,
                      _length_fault, _parse_lines, _read_raw, _split_lines, _to_records,
                      _whole_lines, _width_of, parse_field)  # noqa: F401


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
    f: Union[DistributionFile, GasFile]
    if layout.block > 1:
        f = DistributionFile(path, layout, width, raw)
    else:
        f = GasFile(path, layout, width, raw)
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
