"""The run manifest ``ufpbox-run.json`` (docs/formats.md): reading it and the
JSON helpers the sweep index shares, how a run folder's main-stage text files
are found, and whether the files hold what the manifest says."""

from __future__ import annotations

import json
import os
import re
import warnings
from typing import Any, Dict, Optional, Tuple

import numpy as np

from ..errors import RunStatusError, RunStatusWarning, StrPath, UfpFormatError, UfpWarning
from .ncfile import NETCDF_NAME
from .textread import _FIXED_UNITS, _KIND_BY_LENGTH, Parameter, main_units, parameter_value

# A parsed manifest (or sweep index): its JSON object, with the key "_path"
# naming the file it was read from.
Manifest = Dict[str, Any]
# A run's parameters: (signm text, signm value, mu text, mu value).
Parameters = Tuple[str, float, str, float]

MANIFEST_NAME = "ufpbox-run.json"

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


def read_manifest(folder: StrPath) -> Optional[Manifest]:
    """The run manifest ``ufpbox-run.json`` of a run folder, or None."""
    path = os.path.join(os.fspath(folder), MANIFEST_NAME)
    if not os.path.exists(path):
        return None
    doc = _read_json(path)
    doc["_path"] = path
    return doc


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


def locate_main_stage(folder: StrPath, signm: Optional[Parameter] = None,
                      mu: Optional[Parameter] = None
                      ) -> Tuple[Optional[Manifest], Optional[Parameters], Tuple[int, int]]:
    """How a run folder's main-stage text files are found: the manifest
    (or None), the run parameters (signm text, value, mu text, value; or
    None) and the distribution and gas unit."""
    manifest = read_manifest(folder)
    params = _run_parameters(manifest, signm, mu)
    units = main_units(params[1], params[3]) if params else _main_pair(folder)
    return manifest, params, units


def check_status(manifest: Optional[Manifest], strict: bool = False,
                 stacklevel: int = 2) -> None:
    """Tells how the run ended: a status other than completed or time-limit
    gives a RunStatusWarning naming it and the run's message (``strict``: a
    RunStatusError).  Without a manifest nothing is known, nothing told."""
    if manifest is None:
        return
    path = manifest["_path"]
    status = manifest.get("status")
    if status in _FINISHED:
        return
    message = manifest.get("message")
    text = f"the run's status is {status!r}"
    if isinstance(message, str) and message:
        text += f": {message}"
    if status == "running":
        text += (" (it is still running, or it was killed: its files hold what it "
                 "wrote before)")
    else:
        text += " (its files hold what it wrote before it stopped)"
    if strict:
        raise RunStatusError(text + "; strict reading takes only a run that finished",
                             path, status if isinstance(status, str) else None)
    warnings.warn(RunStatusWarning(text, path), stacklevel=stacklevel + 1)


def block_times(manifest: Optional[Manifest], name: str) -> Optional[np.ndarray]:
    """The model time of each block of the run's file ``name`` (fort.N) as
    the manifest lists them, s, or None when it lists none.  The records'
    own time field keeps four significant digits; these are exact."""
    if manifest is None:
        return None
    for e in manifest.get("files") or []:
        if isinstance(e, dict) and e.get("name") == name:
            times = e.get("times")
            if isinstance(times, list) and all(
                    isinstance(t, (int, float)) and not isinstance(t, bool) for t in times):
                return np.asarray(times, dtype=np.float64)
    return None


def _check_manifest(manifest, files, strict):
    """Tells how the run ended, and whether every file holds the blocks
    the manifest says the run wrote."""
    if manifest is None:
        return
    path = manifest["_path"]
    status = manifest.get("status")
    check_status(manifest, strict, stacklevel=3)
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
