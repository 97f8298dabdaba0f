"""How sure a prediction is: a fit's uncertainty propagated through the
model (``ufpfit predict FIT.json``, ``ufpbox.predict``; docs/sensitivity.md).

The draws.  A fit with an MCMC chain (``ufpfit fit --mcmc``) gives its
posterior samples: M of them drawn without replacement (with replacement
when M exceeds the chain).  Otherwise the Gaussian of the fit's best values
and covariance, truncated to the free ranges (draws outside them are drawn
again).  A covariance of zero (a degenerate posterior) gives M copies of
the best values.  The seed decides the draws.

Each draw is one run (through the executors of fits: threads or Dask, each
run reduced where it ran to what is kept), giving the size distribution on
the instrument's bins at each observation time (the comparison's rebinning,
``ufpbox.comparison.model_at``) and the derived quantities of ``--outputs``
per box at the observation times.  Over the draws that finished: the median
and the 68 % and 95 % bands (the 16-84 and 2.5-97.5 percentiles).
"""

from __future__ import annotations

import functools
import json
import math
import os
import time
from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np

from ..analysis import derived as _derived
from . import executor as _ex
from . import sensitivity as _sa

__all__ = ["PredictError", "Prediction", "QUANTILES", "load_fit", "predict_outputs"]

QUANTILES = (0.025, 0.16, 0.5, 0.84, 0.975)
QUANTILE_NAMES = ("q025", "q16", "median", "q84", "q975")
RECORD = "predict.json"
BAND_FILE = "predict.nc"
DEFAULT_DRAWS = 200
MAX_RESAMPLE = 1000          # rounds of redrawing the Gaussian draws outside the ranges


class PredictError(ValueError):
    """Bad input: nothing is run."""


@dataclass(frozen=True)
class Fitted:
    """What a fit.json gives the prediction."""
    path: str
    names: Tuple[str, ...]
    lo: np.ndarray
    hi: np.ndarray
    best: np.ndarray
    covariance: Optional[np.ndarray]
    chain: Optional[np.ndarray]
    settings: Tuple[Tuple[str, str], ...]
    box: int
    observation: str


def load_fit(path) -> Fitted:
    """The free parameters, best values, covariance or chain, settings and
    observation of a completed fit; PredictError naming what is missing."""
    path = os.fspath(path)
    try:
        with open(path) as f:
            doc = json.load(f)
    except OSError as e:
        raise PredictError(f"{path}: cannot read it: {e.strerror or e}") from None
    except ValueError as e:
        raise PredictError(f"{path}: not JSON: {e}") from None
    if not isinstance(doc, dict) or doc.get("program") != "ufpfit":
        raise PredictError(f"{path}: not the fit.json of ufpfit fit")
    if doc.get("status") != "completed":
        raise PredictError(f"{path}: the fit is {doc.get('status')!r}, not completed (--resume "
                           "it first)")
    try:
        inputs = doc["inputs"]
        free = inputs["free"]
        names = tuple(f["name"] for f in free)
        lo = np.array([float(f["lo"]) for f in free])
        hi = np.array([float(f["hi"]) for f in free])
        best = np.array([float(doc["best"][n]) for n in names])
        settings = tuple((str(k), str(v)) for k, v in dict(inputs["settings"]).items())
        box = int(inputs.get("box", 1))
        observation = str(inputs["observation"])
    except (KeyError, TypeError, ValueError) as e:
        raise PredictError(f"{path}: incomplete fit record ({type(e).__name__}: {e})") from None
    files = inputs.get("files") or []
    if files:
        # The fit's runs started from a measured distribution, read a user's
        # component table or followed a forcing; runs without them would
        # carry the uncertainty through another model.
        roles = ", ".join(str(f.get("role")) if isinstance(f, dict) else "?" for f in files)
        raise PredictError(f"{path}: the fit's runs read files ({roles}); ufpfit predict "
                           "runs the built-in start, table and constant settings only, so "
                           "its bands would not be this fit's")
    chain = None
    mcmc = doc.get("mcmc")
    if isinstance(mcmc, dict) and mcmc.get("samples"):
        chain = np.array(mcmc["samples"], dtype=float).reshape(-1, len(names))
    cov = None
    c = doc.get("covariance")
    if isinstance(c, dict) and c.get("matrix") is not None:
        order = list(c.get("order", names))
        m = np.array([[math.nan if v is None else v for v in row] for row in c["matrix"]],
                     dtype=float)
        idx = [order.index(n) for n in names]
        cov = m[np.ix_(idx, idx)]
    if chain is None and cov is None:
        raise PredictError(f"{path}: the fit has neither an MCMC chain nor a covariance")
    # cov is not None here: a fit with neither was refused above.
    if chain is None and not np.all(np.isfinite(cov)):  # type: ignore[arg-type]
        raise PredictError(f"{path}: the fit's covariance is not finite (a parameter is not "
                           "identifiable); fit again with --mcmc")
    return Fitted(path, names, lo, hi, best, cov, chain, settings, box, observation)


def draw(fitted: Fitted, m: int, seed: int) -> Tuple[np.ndarray, str]:
    """M draws of the free parameters, and where they come from."""
    rng = np.random.default_rng(seed)
    if fitted.chain is not None:
        c = fitted.chain
        pick = rng.choice(len(c), size=m, replace=m > len(c))
        return c[pick], f"MCMC chain of the fit ({len(c)} samples)"
    # Without a chain the fit has its covariance (load_fit refuses one with neither).
    cov: np.ndarray = fitted.covariance  # type: ignore[assignment]
    if not np.any(cov):
        return np.tile(fitted.best, (m, 1)), "degenerate posterior (covariance 0): the best values"
    out = np.empty((0, len(fitted.names)))
    for _ in range(MAX_RESAMPLE):
        x = rng.multivariate_normal(fitted.best, cov, size=m, method="eigh")
        x = x[np.all((x >= fitted.lo) & (x <= fitted.hi), axis=1)]
        out = np.vstack([out, x])
        if len(out) >= m:
            return out[:m], "Gaussian of the fit's covariance, truncated to the free ranges"
    raise PredictError(f"{fitted.path}: the Gaussian of the covariance lies almost wholly "
                       "outside the free ranges; fit again with --mcmc")


@dataclass(frozen=True)
class PredictSpec:
    """What a run is reduced to: its distribution on the instrument's
    ``edges`` at ``times`` in ``box``, and the derived quantities of
    ``outputs`` (those of the sensitivity analysis: each quantity of each
    box at its times, the last output time when none are given)."""
    times: Tuple[float, ...]
    edges: Tuple[float, ...]
    box: int
    outputs: _sa.OutputSpec

    def output_names(self):
        o = self.outputs
        times = o.times or (None,)
        return [f"{q}_box{b}" + ("" if t is None else f"_t{t:g}")
                for q in o.quantities for b in o.boxes for t in times]


def _reduce(ds, spec):
    from ..analysis import comparison
    dist = comparison.model_at(ds, spec.times, spec.edges, box=spec.box)
    outputs, _ = _sa._reduce(ds, spec.outputs)
    return [float(v) for v in dist.ravel()] + outputs


# ``spec`` is always given (by keyword, to the tasks of the executors).
def predict_outputs(point, stage="main", spec: PredictSpec = None):  # type: ignore[assignment]
    """("ok", values) of one run reduced to ``spec``, or ("error", kind,
    message); module-level for the Dask workers."""
    result = _ex.run_point(point, stage)
    if result[0] != "ok":
        return result
    try:
        return ("ok", _reduce(result[1], spec))
    except ValueError as e:
        return ("error", "output", str(e))


class Prediction(_sa.RecordedRuns):
    """``run()`` makes the draws' runs (those a resumed record holds are
    taken from it), the bands, predict.json, predict.nc and the figure."""

    def __init__(self, fit_json, *, draws=DEFAULT_DRAWS, outputs=("number_below_10nm",),
                 boxes=(1,), times=None, seed=1, ex=None, output_dir="predict", resume=False,
                 progress=None, stop=None, command=None, figures=True):
        from .. import fit
        from ..io import observations
        if isinstance(draws, bool) or not isinstance(draws, int) or draws < 1:
            raise PredictError(f"--draws needs a whole number of at least 1, not {draws!r}")
        if draws > _ex.MAX_POINTS:
            raise PredictError(f"--draws {draws}: at most {_ex.MAX_POINTS} runs")
        if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
            raise PredictError(f"--seed needs a whole number of at least 0, not {seed!r}")
        for q in outputs:
            if q not in _derived.QUANTITIES:
                raise PredictError(f"--outputs: unknown quantity {q!r}; known: "
                                   f"{', '.join(_derived.QUANTITIES)}")
        for b in boxes:
            if b not in _sa.MAIN_BOXES:
                raise PredictError(f"--box {b}: a box of the main stage (1 or 2)")
        self.fitted = load_fit(fit_json)
        try:
            self.obs = observations.read(self.fitted.observation)
        except (observations.ObservationError, OSError) as e:
            raise PredictError(f"{fit_json}: its observation cannot be read: {e}") from None
        self.m = draws
        self.seed = seed
        self.spec = PredictSpec(tuple(float(t) for t in self.obs.time),
                                tuple(float(e) for e in self.obs.edges), self.fitted.box,
                                _sa.OutputSpec(tuple(outputs), tuple(boxes),
                                               None if times is None else
                                               tuple(float(t) for t in times)))
        self.values, self.source = draw(self.fitted, draws, seed)
        self.ex = ex
        self.progress = progress or fit.Progress()
        self.stop = stop
        self.command = command or []
        self.figures = figures
        self.output_dir, self.resume = output_dir, resume
        self.status, self.reason = "running", None
        self.outputs, self.failures = {}, {}
        self.results = {}
        self.started = _sa._utc_now()
        self.t0 = time.monotonic()
        self.resumes = []
        self.written = -math.inf
        self.folder = None

    def point(self, i):
        from .fitting import canonical
        v = {n: canonical(float(x)) for n, x in zip(self.fitted.names, self.values[i])}
        return _ex.point_of(v, self.fitted.settings)

    def check(self):
        """One run at the fit's best values, which must give every output
        (PredictError, before any draw's run)."""
        from .fitting import canonical
        best = _ex.point_of({n: canonical(float(x)) for n, x in
                             zip(self.fitted.names, self.fitted.best)}, self.fitted.settings)
        result = predict_outputs(best, "main", self.spec)
        if result[0] != "ok":
            raise PredictError(f"the run at the fit's best values ({best.describe()}) fails: "
                               f"{result[2]}")

    def inputs_record(self):
        from .. import model
        version, commit = model._version()
        return {"fit": os.path.abspath(self.fitted.path), "draws": self.m, "seed": self.seed,
                "source": self.source, "free": list(self.fitted.names),
                "settings": [list(s) for s in self.fitted.settings],
                "observation": self.fitted.observation, "box": self.fitted.box,
                "outputs": list(self.spec.outputs.quantities),
                "boxes": list(self.spec.outputs.boxes),
                "times": None if self.spec.outputs.times is None else
                list(self.spec.outputs.times),
                "quantiles": list(QUANTILES), "version": version, "commit": commit}

    def start(self):
        self.folder = _sa._Folder(self.output_dir, self.resume, RECORD, "prediction")
        try:
            if self.resume:
                self._take(self.folder.record)
        except BaseException:
            self.folder.release()
            raise

    def _take(self, old):
        """The runs of the record being resumed, which must be of this
        prediction."""
        now = json.loads(json.dumps(_sa._finite_or_none(self.inputs_record())))
        for key in ("fit", "draws", "seed", "outputs", "boxes", "times", "version",
                    "commit"):
            if old["inputs"].get(key) != now.get(key):
                raise PredictError(f"--resume: {self.folder.record_path} is a prediction "
                                   f"with another {key}")
        recorded = self._take_runs(old, old["sample"]["draw"], old["sample"]["output"], "draw")
        self.progress.say(f"resuming {self.folder.record_path}: {recorded} runs recorded")

    def run(self):
        """The runs, the bands, the files; returns the results."""

        def body():
            todo = [i for i in range(self.m) if i not in self.outputs and i not in self.failures]
            self._run_rows(todo, functools.partial(predict_outputs, spec=self.spec), "predict")
            if not self.outputs:
                raise _sa.SensitivityFailed("every run of the draws failed; predict.json "
                                            "lists why")
            self._bands()
            self._files()

        return self._recorded(body)

    def _layout(self):
        nt, nb = len(self.spec.times), len(self.spec.edges) - 1
        return nt, nb, len(self.spec.output_names())

    def _stack(self):
        rows = sorted(self.outputs)
        return rows, np.array([self.outputs[r] for r in rows], dtype=float)

    def _bands(self):
        nt, nb, nq = self._layout()
        _, y = self._stack()
        with np.errstate(invalid="ignore"):
            q = np.nanquantile(y, QUANTILES, axis=0) if len(y) else np.full((5, nt * nb + nq),
                                                                             np.nan)
        dist = q[:, :nt * nb].reshape(5, nt, nb)
        outs = q[:, nt * nb:]
        bands = {name: dict(zip(QUANTILE_NAMES, outs[:, k].tolist()))
                 for k, name in enumerate(self.spec.output_names())}
        self.results = {
            "runs_used": len(self.outputs), "runs_failed": len(self.failures),
            "distribution": {"time": list(self.spec.times), "edges": list(self.spec.edges),
                             "box": self.spec.box, "units": "cm-3 (dN/dlog10D)",
                             **{n: dist[i].tolist() for i, n in enumerate(QUANTILE_NAMES)}},
            "outputs": bands}
        self._q = (dist, outs)

    def document(self):
        rows, _ = self._stack()
        doc = {"program": "ufpfit predict", "status": self.status}
        if self.reason:
            doc["reason"] = self.reason
        doc["inputs"] = self.inputs_record()
        doc.update(self.results)
        doc["draws"] = {n: self.values[:, i].tolist() for i, n in enumerate(self.fitted.names)}
        doc["failures"] = [{"draw": r, "kind": k, "message": m}
                           for r, (k, m) in sorted(self.failures.items())]
        doc["sample"] = {"draw": rows, "output": [self.outputs[r] for r in rows]}
        return self._run_fields(doc)

    def dataset(self):
        """The bands as an xarray.Dataset (dims quantile, time, diameter;
        output)."""
        import xarray as xr
        dist, outs = self._q
        edges = np.asarray(self.spec.edges)
        names = list(self.results["outputs"])
        ds = xr.Dataset(
            {"dN_dlog10D": (("quantile", "time", "diameter"), dist,
                            {"units": "cm-3", "long_name": "model dN/dlog10D on the "
                                                           "instrument's bins, quantile over "
                                                           "the draws"}),
             "observed_dN_dlog10D": (("time", "diameter"), self.obs.dndlog10dp,
                                     {"units": "cm-3", "long_name": "observed dN/dlog10D"}),
             "diameter_bounds": (("diameter", "nv"), np.column_stack([edges[:-1], edges[1:]]),
                                 {"units": "nm"}),
             "output_band": (("quantile", "output"), outs,
                             {"long_name": "derived quantity, quantile over the draws"}),
             "draw_value": (("draw", "free"), self.values,
                            {"long_name": "free parameters of each draw"})},
            coords={"quantile": list(QUANTILES), "time": ("time", list(self.spec.times),
                                                          {"units": "s"}),
                    "diameter": ("diameter", np.asarray(self.obs.diameter, dtype=float),
                                 {"units": "nm", "bounds": "diameter_bounds"}),
                    "output": ("output", names), "free": list(self.fitted.names)})
        rec = self.inputs_record()
        ds.attrs.update(title="ufpbox prediction bands", source=f"ufpbox {rec['version']} "
                        f"(commit {rec['commit']})", fit=rec["fit"], draws=self.m,
                        runs_used=len(self.outputs), seed=self.seed, draws_from=self.source,
                        Conventions="CF-1.10")
        return ds

    def _files(self):
        ds = self.dataset()
        self._save(ds, BAND_FILE)
        files = {"bands": BAND_FILE}
        if self.figures:
            files["figure"] = plot_bands(ds, os.path.join(self.folder.path, "predict.png"))
        self.results["files"] = files


def plot_bands(ds, path, most=6):
    """The measured distributions with the model's median and 68 % and 95 %
    bands, at up to ``most`` observation times."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    t = ds["time"].values
    pick = np.unique(np.linspace(0, t.size - 1, min(most, t.size)).round().astype(int))
    cols = min(3, pick.size)
    rows = int(math.ceil(pick.size / cols))
    fig, axes = plt.subplots(rows, cols, figsize=(3.4 * cols, 2.8 * rows + 0.5),
                             squeeze=False, sharex=True, sharey=True)
    d = ds["diameter"].values
    q = {float(v): ds["dN_dlog10D"].sel(quantile=v).values for v in ds["quantile"].values}
    for ax, i in zip(axes.ravel(), pick):
        ax.fill_between(d, q[0.025][i], q[0.975][i], color="#88ccee", alpha=0.5,
                        label="model 95 %", step="mid")
        ax.fill_between(d, q[0.16][i], q[0.84][i], color="#4477aa", alpha=0.5,
                        label="model 68 %", step="mid")
        ax.step(d, q[0.5][i], where="mid", color="#332288", lw=1.2, label="model median")
        obs = ds["observed_dN_dlog10D"].values[i]
        ax.plot(d, np.where(obs > 0, obs, np.nan), "o", ms=2.5, color="#cc3311",
                label="measured")
        ax.set_xscale("log")
        ax.set_title(f"t = {t[i]:g} s", fontsize=9)
    for ax in axes.ravel()[pick.size:]:
        ax.set_visible(False)
    for ax in axes[-1]:
        ax.set_xlabel("particle diameter $D_p$ (nm)")
    for ax in axes[:, 0]:
        ax.set_ylabel(r"d$N$/dlog$_{10}D_p$ (cm$^{-3}$)")
    axes[0, 0].legend(fontsize=7, loc="best")
    fig.suptitle(f"prediction: {ds.attrs['runs_used']} runs of draws from the "
                 f"{ds.attrs['draws_from'].split(' (')[0]}", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=300)
    plt.close(fig)
    return os.path.basename(path)


def predict(fit_json, *, draws=DEFAULT_DRAWS, outputs=("number_below_10nm",), boxes=(1,),
            times=None, seed=1, jobs=None, scheduler=None, output_dir=None, resume=False,
            figures=False, progress=False):
    """A fit's uncertainty propagated through the model, as ``ufpfit
    predict`` does it; returns an ``xarray.Dataset`` of the bands:
    ``dN_dlog10D`` (quantile, time, diameter) on the observation's bins,
    ``observed_dN_dlog10D``, ``output_band`` (quantile, output) of the derived
    quantities, and ``draw_value`` (draw, free).

    Parameters
    ----------
    fit_json : str
        The fit.json of a completed ``ufpfit fit``.
    draws, seed
        Runs (one per draw) and the seed of the draws.
    outputs, boxes, times
        Quantities of ``ufpbox.derived.QUANTITIES``, boxes of the main
        stage, output times in s (None: the last output).
    jobs, scheduler
        Threads of this process, or the address of a Dask scheduler.
    output_dir : str, optional
        Where predict.json and predict.nc (and with ``figures`` the figure)
        go; None: a temporary folder, removed afterwards.
    resume, progress
        Continue the predict.json in ``output_dir``; progress lines on
        standard error.
    """
    with _sa._api_folder(output_dir, "ufpbox-predict-") as folder:
        job = Prediction(fit_json, draws=draws, outputs=tuple(outputs),
                         boxes=tuple(int(b) for b in boxes), times=times, seed=seed,
                         output_dir=folder, resume=resume, progress=_sa._api_progress(progress),
                         figures=figures, command=["ufpbox.predict"])
        return _sa._api_run(job, jobs, scheduler)
