"""The runs of a sensitivity analysis: the outputs each run is reduced to
where it ran (``run_outputs``), the analysis's folder and its record
``sensitivity.json`` (``RecordedRuns``, also the prediction's), and the
analysis itself (``Analysis``)."""

from __future__ import annotations

import datetime as _dt
import functools
import json
import math
import os
import time
from dataclasses import dataclass
from typing import Dict, Optional, Sequence, Tuple

import numpy as np

from ...analysis import derived as _derived
from .. import executor as _ex
from .design import (CONFIDENCE, DECIDING, DEFAULT_BOOTSTRAP, DEFAULT_ESTIMATOR, DEFAULT_SAMPLES,
                     DESIGN, ESTIMATORS, MAIN_BOXES, MAX_LOST, RECORD, SAMPLE_FILE, WRITE_INTERVAL,
                     Input, SensitivityError, SensitivityFailed, check_design, estimate,
                     unit_design)
from ...plot.sensitivity import plot_indices, plot_scatter


@dataclass(frozen=True)
class OutputSpec:
    """What a run is reduced to: each quantity of each box at each time."""
    quantities: Tuple[str, ...]
    boxes: Tuple[int, ...]
    times: Optional[Tuple[float, ...]]      # None: the last output time



def _reduce(ds, spec: OutputSpec):
    """The outputs of one run's dataset, in the order of spec.names();
    ValueError when it lacks a requested time."""
    t = np.asarray(ds["time"].values, dtype=float)
    times = spec.times if spec.times is not None else (float(t[-1]),)
    idx = []
    for want in times:
        hit = np.flatnonzero(np.abs(t - want) <= 1e-9 * max(1.0, abs(want)))
        if hit.size == 0:
            raise ValueError(f"the run has no output at {want:g} s (its outputs are at "
                             f"{', '.join(f'{v:g}' for v in t[:8])}"
                             + (", ..." if t.size > 8 else "") + " s)")
        idx.append(int(hit[0]))
    part = ds.isel(time=idx).sel(box=list(spec.boxes))
    q = _derived.of_run(part, list(spec.quantities), classes=False)
    values = [q[name].transpose("box", "time").values for name in spec.quantities]
    return [float(v) for v in np.concatenate([v.ravel() for v in values])], times


# ``spec`` is always given (by keyword, to the tasks of the executors).
def run_outputs(point, stage="main", spec: OutputSpec = None):  # type: ignore[assignment]
    """("ok", outputs) of one run reduced to ``spec``, or ("error", kind,
    message); a module-level function, so that a Dask worker runs it."""
    result = _ex.run_point(point, stage)
    if result[0] != "ok":
        return result
    ds = result[1]
    if ds.attrs.get("run_status", "completed") != "completed":
        return ("error", "run", f"the run ended {ds.attrs.get('run_status')}: "
                                f"{ds.attrs.get('run_message', '')}")
    try:
        values, _ = _reduce(ds, spec)
    except ValueError as e:
        return ("error", "output", str(e))
    return ("ok", values)


def _utc_now():
    return _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _finite_or_none(x):
    if isinstance(x, float) and not math.isfinite(x):
        return None
    if isinstance(x, dict):
        return {k: _finite_or_none(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [_finite_or_none(v) for v in x]
    if isinstance(x, np.generic):
        return _finite_or_none(x.item())
    return x


def _float(x):
    return math.nan if x is None else float(x)


class _Folder:
    """The analysis's output folder, locked as fits lock theirs (one flock
    on the folder, the lock file naming the process)."""

    def __init__(self, path, resume, record=RECORD, what="analysis"):
        from ... import fit
        self.path = os.fspath(path)
        self.record_path = os.path.join(self.path, record)
        if resume and not os.path.isfile(self.record_path):
            raise SensitivityError(f"--resume: no {self.record_path} to continue")
        try:
            os.makedirs(self.path, exist_ok=True)
        except OSError as e:
            raise SensitivityFailed(f"cannot create output folder \"{self.path}\": "
                                    f"{e.strerror}") from None
        self._lock = fit.FolderLock(self.path)
        self.record = None
        if resume:
            try:
                with open(self.record_path) as f:
                    self.record = json.load(f)
            except (OSError, ValueError) as e:
                raise SensitivityError(f"--resume: cannot read {self.record_path}: {e}") from None
            if not isinstance(self.record, dict) or "inputs" not in self.record:
                raise SensitivityError(f"--resume: {self.record_path} is not the record of a "
                                       f"{what}")
        elif os.path.lexists(self.record_path):
            raise SensitivityError(f"{self.record_path} exists: give --resume to continue that "
                                   f"{what}, or another --output-dir")

    def release(self):
        self._lock.release()


class RecordedRuns:
    """What a sensitivity analysis and a prediction share: their runs,
    each reduced by a task to a list of outputs and kept by its row
    (``outputs``, ``failures``), the record rewritten as they finish and
    when the job ends, the job's end recorded however it ends."""

    def _run_rows(self, rows, task, label, after=None):
        """The runs of ``rows`` (self.point(row)) on the executor."""
        done = [0]

        def finished(i, result, elapsed):
            row = rows[i]
            if result[0] == "ok":
                self.outputs[row] = result[1]
            else:
                self.failures[row] = (result[1], result[2])
            done[0] += 1
            shown.update(done[0])
            if after:
                after()
            if time.monotonic() - self.written >= WRITE_INTERVAL:
                self.write()

        if rows:
            shown = self.progress.batch(label, len(rows))
            try:
                _ex.run_points(self.ex, [self.point(r) for r in rows], finished, keep=False,
                               task=task)
            finally:
                shown.close(last_line=done[0] == len(rows))

    def _recorded(self, body):
        """``body()`` with the record written first and the end recorded:
        completed, failed (SensitivityFailed goes on) or interrupted
        (KeyboardInterrupt goes on)."""
        if self.folder is None:
            self.start()
        try:
            self.write()
            body()
        except KeyboardInterrupt:
            self._end("interrupted", f"interrupted by {self.stop.name}" if self.stop
                      else "interrupted")
            raise
        except (SensitivityFailed, _ex.ExecutorError) as e:
            self._end("failed", str(e))
            raise SensitivityFailed(str(e)) from None
        self._end("completed", None)
        return self.results

    def _end(self, status, reason):
        self.status, self.reason = status, reason
        if self.folder is not None:
            held = self.stop.held if self.stop else (lambda w, last=False: w())
            held(self.write, last=True)
            self.folder.release()

    def _take_runs(self, old, rows, outputs, run_key):
        """The runs a resumed record ``old`` holds (the outputs of ``rows``,
        its failures by their ``run_key``), with this resume added to its
        list; returns how many runs it held."""
        for row, values in zip(rows, outputs):
            self.outputs[int(row)] = [_float(v) for v in values]
        for f in old.get("failures", []):
            self.failures[int(f[run_key])] = (f["kind"], f["message"])
        recorded = len(self.outputs) + len(self.failures)
        self.resumes = list((old.get("timing") or {}).get("resumes", []))
        self.resumes.append({"at": _utc_now(), "status": old.get("status"),
                             "runs_recorded": recorded})
        return recorded

    def _run_fields(self, doc):
        """The record's fields of when and how the runs were made."""
        doc["timing"] = {"started": self.started, "written": _utc_now(),
                         "seconds": round(time.monotonic() - self.t0, 3),
                         "resumes": self.resumes}
        doc["executor"] = {"kind": getattr(self.ex, "kind", None),
                           "workers": getattr(self.ex, "workers", None),
                           "command": self.command}
        return doc

    def write(self):
        path = self.folder.record_path
        tmp = path + ".tmp"
        try:
            with open(tmp, "w") as f:
                json.dump(_finite_or_none(self.document()), f, indent=1, allow_nan=False)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
            self.written = time.monotonic()
        except OSError as e:
            raise SensitivityFailed(f"cannot write {path}: {e.strerror or e}") from None

    def _save(self, ds, name):
        """``ds`` as the NetCDF file ``name`` of the folder, replaced whole."""
        path = os.path.join(self.folder.path, name)
        ds.to_netcdf(path + ".tmp", engine="netcdf4")
        os.replace(path + ".tmp", path)


class Analysis(RecordedRuns):
    """One sensitivity analysis of the model: ``run()`` makes the design's
    runs (those a resumed record holds are taken from it), estimates the
    indices and writes sensitivity.json, the sample file and the figures
    into ``output_dir``."""

    def __init__(self, inputs: Sequence[Input], settings: Dict[str, str], spec: OutputSpec, *,
                 samples=DEFAULT_SAMPLES, estimator=DEFAULT_ESTIMATOR,
                 bootstrap=DEFAULT_BOOTSTRAP, seed=1, ex=None, output_dir="sensitivity",
                 resume=False, progress=None, stop=None, command=None, figures=True):
        from ... import fit
        self.inputs = list(inputs)
        names = [i.name for i in self.inputs]
        if len(set(names)) != len(names):
            raise SensitivityError("--vary: an input named twice")
        fixed = [n for n in names if n in settings]
        if fixed:
            raise SensitivityError(f"--vary {fixed[0]} and --set {fixed[0]}: an input is "
                                   "either varied or set")
        if estimator not in ESTIMATORS:
            raise SensitivityError(f"--estimator {estimator!r}: one of {', '.join(ESTIMATORS)}")
        self.k = len(self.inputs)
        self.n = samples
        check_design(self.k, samples, bootstrap, seed)
        for b in spec.boxes:
            if b not in MAIN_BOXES:
                raise SensitivityError(f"--box {b}: a box of the main stage (1 or 2)")
        self.settings = _ex.analysis_settings(sorted(settings.items()), names)
        self.spec = spec
        self.estimator, self.bootstrap, self.seed = estimator, bootstrap, seed
        self.ex = ex
        self.progress = progress or fit.Progress()
        self.stop = stop
        self.command = command or []
        self.figures = figures
        self.output_dir = output_dir
        self.resume = resume
        self.status, self.reason = "running", None
        self.outputs: dict = {}      # design row -> list of output values
        self.failures: dict = {}     # design row -> (kind, message)
        self.results: dict = {}
        self.times = None
        self.started = _utc_now()
        self.t0 = time.monotonic()
        self.resumes: list = []
        self.written = -math.inf
        self.folder = None
        self.unit = None

    # -- the design and its points
    def values(self, row):
        from ..fitting import canonical
        return {inp.name: canonical(float(inp.value(self.unit[row, i])))
                for i, inp in enumerate(self.inputs)}

    def point(self, row):
        return _ex.point_of(self.values(row), self.settings)

    def centre(self):
        from ..fitting import canonical
        mid = {i.name: canonical(float(i.value(0.5))) for i in self.inputs}
        return _ex.point_of(mid, self.settings)

    def inputs_record(self):
        from ... import model
        version, commit = model._version()
        return {"vary": [i.record() for i in self.inputs],
                "settings": [list(s) for s in self.settings],
                "outputs": list(self.spec.quantities), "boxes": list(self.spec.boxes),
                "times": None if self.spec.times is None else list(self.spec.times),
                "samples": self.n, "runs": self.n * (self.k + 2), "seed": self.seed,
                "estimator": self.estimator, "bootstrap": self.bootstrap,
                "confidence": CONFIDENCE, "design": DESIGN, "version": version,
                "commit": commit}

    # -- checks before any run of the design
    def check(self):
        """Bad input (SensitivityError) before any run of the design: each
        input's ends with the others at their centres, checked by the model
        without running; then one run at the centre, which must give every
        output."""
        from ..fitting import canonical
        probes = []
        for i in self.inputs:
            for end in (i.lo, i.hi):
                v = {j.name: canonical(float(j.value(0.5))) for j in self.inputs}
                v[i.name] = canonical(end)
                probes.append(_ex.point_of(v, self.settings))
        refused = _ex.refused_points(probes)
        if refused:
            k, message = next(iter(refused.items()))
            raise SensitivityError(f"the model refuses the point {probes[k].describe()}: "
                                   f"{message}")
        result = run_outputs(self.centre(), "main", self.spec)
        if result[0] != "ok":
            raise SensitivityError(f"the run at the centre of the ranges "
                                   f"({self.centre().describe()}) fails: {result[2]}")
        self.centre_outputs = result[1]

    # -- running
    def start(self):
        self.folder = _Folder(self.output_dir, self.resume)
        try:
            self.unit = unit_design(self.k, self.n, self.seed)
            if self.resume:
                self._take(self.folder.record)
        except BaseException:
            self.folder.release()
            raise

    def _take(self, old):
        where = f"--resume: {self.folder.record_path}"
        now = json.loads(json.dumps(_finite_or_none(self.inputs_record())))
        for key in DECIDING:
            if old["inputs"].get(key) != now.get(key):
                raise SensitivityError(f"{where} is an analysis with another {key} "
                                       f"({old['inputs'].get(key)!r}, now {now.get(key)!r}): "
                                       "its runs are not this analysis's")
        sample = old.get("sample") or {}
        recorded = self._take_runs(old, sample.get("row", []), sample.get("output", []), "run")
        self.started = (old.get("timing") or {}).get("started", self.started)
        self.progress.say(f"resuming {self.folder.record_path}: {recorded} runs recorded, "
                          f"status {old.get('status')}")

    def run(self):
        """The runs, the estimation, the files; returns the results.
        KeyboardInterrupt is recorded (status interrupted) and goes on."""

        def body():
            total = self.n * (self.k + 2)
            todo = [r for r in range(total) if r not in self.outputs and r not in self.failures]
            self._run_rows(todo, functools.partial(run_outputs, spec=self.spec), "sensitivity",
                           self._check_lost)
            self._check_lost()
            self._estimate()
            self.status = "completed"
            self._files()

        return self._recorded(body)

    def _lost(self):
        return sorted({r % self.n for r in self.failures})

    def _check_lost(self):
        lost = self._lost()
        if len(lost) > MAX_LOST * self.n:
            kinds = {}
            for kind, message in self.failures.values():
                kinds.setdefault(message, 0)
                kinds[message] += 1
            first = max(kinds, key=kinds.get)
            raise SensitivityFailed(
                f"{len(lost)} of the {self.n} base rows lost to failed runs (more than "
                f"{MAX_LOST:.0%}): the indices would not be of the design; most often: "
                f"{first} ({kinds[first]} runs); sensitivity.json lists the failures")

    def _estimate(self):
        lost = self._lost()
        keep = np.ones(self.n, dtype=bool)
        keep[lost] = False
        m = len(self.output_records())
        y = np.full((self.n * (self.k + 2), m), math.nan)
        for row, values in self.outputs.items():
            y[row] = values
        est = estimate(self.unit, y, self.n, self.k, estimator=self.estimator,
                       bootstrap=self.bootstrap, seed=self.seed, keep=keep)
        names = [i.name for i in self.inputs]
        indices = {}
        for out, e in zip(self.output_records(), est):
            entry = {"mean": e["mean"], "variance": e["variance"]}
            for key in ("first_order", "total_order"):
                entry[key] = dict(zip(names, e[key]))
                if f"{key}_interval" in e:
                    entry[f"{key}_interval"] = dict(zip(names, e[f"{key}_interval"]))
            if "note" in e:
                entry["note"] = e["note"]
            indices[out["name"]] = entry
        self.results = {"base_rows_used": int(keep.sum()), "base_rows_lost": len(lost),
                        "indices": indices}

    def output_records(self):
        units = {q: _derived.QUANTITIES[q][0] for q in self.spec.quantities}
        times = self.spec.times or ("last",)
        return [{"name": (f"{q}_box{b}_t{t:g}" if t != "last" else f"{q}_box{b}"),
                 "quantity": q, "box": b, "time": t, "units": units[q]}
                for q in self.spec.quantities for b in self.spec.boxes for t in times]

    # -- the record and the files
    def document(self):
        rows = sorted(self.outputs)
        doc = {"program": "ufpfit sensitivity", "status": self.status}
        if self.reason:
            doc["reason"] = self.reason
        doc.update(inputs=self.inputs_record(), outputs=self.output_records())
        doc.update(self.results)
        doc["failures"] = [{"run": r, "base_row": r % self.n, "block": self._block(r),
                            "values": self.values(r), "kind": self.failures[r][0],
                            "message": self.failures[r][1]} for r in sorted(self.failures)]
        doc["sample"] = {"row": rows, "output": [self.outputs[r] for r in rows]}
        return self._run_fields(doc)

    def _block(self, row):
        b = row // self.n
        return "A" if b == 0 else "B" if b == 1 else f"A_B^{self.inputs[b - 2].name}"

    def dataset(self):
        """The sample and the indices as one xarray.Dataset."""
        import xarray as xr
        total = self.n * (self.k + 2)
        outs = self.output_records()
        names = [i.name for i in self.inputs]
        values = np.array([[self.values(r)[n] for n in names] for r in range(total)])
        y = np.full((total, len(outs)), math.nan)
        for r, v in self.outputs.items():
            y[r] = v
        status = np.array(["ok" if r in self.outputs else "failed" if r in self.failures
                           else "not run" for r in range(total)])
        ds = xr.Dataset(
            {"input_value": (("run", "input"), values, {"long_name": "value of the input in "
                                                        "the run"}),
             "output_value": (("run", "output"), y, {"long_name": "output of the run (NaN: "
                                                     "failed)"}),
             "base_row": (("run",), np.arange(total) % self.n),
             "block": (("run",), np.arange(total) // self.n,
                       {"long_name": "block of the design: 0 A, 1 B, 1 + i A_B^i"}),
             "run_status": (("run",), status)},
            coords={"run": np.arange(total), "input": names,
                    "output": [o["name"] for o in outs],
                    "output_units": (("output",), [o["units"] for o in outs])})
        for key in ("first_order", "total_order"):
            a = np.full((len(outs), self.k), math.nan)
            lo = np.full_like(a, math.nan)
            hi = np.full_like(a, math.nan)
            for i, o in enumerate(outs):
                e = self.results.get("indices", {}).get(o["name"], {})
                for j, n in enumerate(names):
                    a[i, j] = _float(e.get(key, {}).get(n))
                    iv = e.get(f"{key}_interval", {}).get(n)
                    if iv:
                        lo[i, j], hi[i, j] = _float(iv[0]), _float(iv[1])
            ds[key] = (("output", "input"), a, {"long_name": f"{key.replace('_', ' ')} Sobol' "
                                                             "index"})
            ds[f"{key}_low"] = (("output", "input"), lo, {"long_name": "lower end of the 95 % "
                                                                       "bootstrap interval"})
            ds[f"{key}_high"] = (("output", "input"), hi, {"long_name": "upper end of the 95 % "
                                                                        "bootstrap interval"})
        rec = self.inputs_record()
        ds.attrs.update(title="ufpbox sensitivity analysis", estimator=self.estimator,
                        samples=self.n, seed=self.seed, bootstrap=self.bootstrap,
                        design=DESIGN, source=f"ufpbox {rec['version']} (commit "
                                              f"{rec['commit']})", status=self.status,
                        Conventions="CF-1.10")
        for i in self.inputs:
            ds.attrs[f"range_{i.name}"] = [i.lo, i.hi]
            ds.attrs[f"scale_{i.name}"] = "log" if i.log else "linear"
        return ds

    def _files(self):
        ds = self.dataset()
        self._save(ds, SAMPLE_FILE)
        files = {"sample": SAMPLE_FILE}
        if self.figures:
            files["indices_figure"] = plot_indices(ds, os.path.join(self.folder.path,
                                                                    "indices.png"))
            files["scatter_figure"] = plot_scatter(ds, os.path.join(self.folder.path,
                                                                    "scatter.png"))
        self.results["files"] = files


# -- figures ----------------------------------------------------------------
