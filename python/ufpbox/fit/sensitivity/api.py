"""The sensitivity analysis from Python: ``sensitivity``, which returns the
indices as an xarray dataset (docs/sensitivity.md)."""

from __future__ import annotations

import contextlib
import tempfile


from .. import executor as _ex
from .design import (DEFAULT_BOOTSTRAP, DEFAULT_ESTIMATOR, DEFAULT_SAMPLES, SensitivityError,
                     _openturns, parse_outputs, parse_vary)
from .runs import Analysis, OutputSpec


def _api_executor(jobs, scheduler):
    if scheduler is not None:
        return _ex.DaskExecutor(scheduler)
    return _ex.ThreadExecutor(jobs)


@contextlib.contextmanager
def _api_folder(output_dir, prefix):
    """``output_dir``, or a temporary folder removed afterwards."""
    if output_dir is not None:
        yield output_dir
        return
    with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
        yield tmp


def _api_run(job, jobs, scheduler):
    """The job's check, its runs on threads or Dask, its dataset."""
    job.check()
    job.ex = _api_executor(jobs, scheduler)
    try:
        job.run()
    finally:
        job.ex.close()
    return job.dataset()


def _api_progress(progress):
    import io
    import sys
    from ... import fit
    return fit.Progress(sys.stderr if progress else io.StringIO())


def _inputs_of(vary):
    if isinstance(vary, dict):
        out = []
        for name, rng in vary.items():
            rng = tuple(rng)
            if len(rng) not in (2, 3) or (len(rng) == 3 and rng[2] != "log"):
                raise SensitivityError(f"vary[{name!r}]: (LO, HI) or (LO, HI, \"log\")")
            out.append(parse_vary(f"{name}={float(rng[0])!r}:{float(rng[1])!r}"
                                  + (":log" if len(rng) == 3 else "")))
        return out
    return [parse_vary(t) for t in vary]


def sensitivity(vary, settings=None, *, outputs=("number_below_10nm",), boxes=(1,), times=None,
                samples=DEFAULT_SAMPLES, estimator=DEFAULT_ESTIMATOR,
                bootstrap=DEFAULT_BOOTSTRAP, seed=1, jobs=None, scheduler=None,
                output_dir=None, resume=False, figures=False, progress=False):
    """Sobol' indices of derived quantities of the model, as ``ufpfit
    sensitivity`` computes them; returns an ``xarray.Dataset``: the sample
    (``input_value`` (run, input), ``output_value`` (run, output),
    ``run_status``) and the indices (``first_order``, ``total_order`` and
    their ``_low``/``_high`` 95 % bounds, (output, input)).

    Parameters
    ----------
    vary : dict or list of str
        Inputs and their ranges: ``{"signm": (1.5, 3), "an0": (1e4, 1e5, "log")}``
        or texts as ``--vary`` takes them (``"an0=1e4:1e5:log"``).
    settings : dict, optional
        Fixed run parameters and settings (values or their texts).
    outputs, boxes, times
        Quantities of ``ufpbox.derived.QUANTITIES``, boxes of the main
        stage, output times in s (None: the last output).
    samples, estimator, bootstrap, seed
        Base size N (N (k + 2) runs), ``"saltelli"``, ``"jansen"`` or
        ``"martinez"``, bootstrap resamples, seed of design and bootstrap.
    jobs, scheduler
        Threads of this process, or the address of a Dask scheduler (or a
        ``distributed.Client``).
    output_dir : str, optional
        Where sensitivity.json, sample.nc (and the figures with
        ``figures``) go; None: a temporary folder, removed afterwards.
    resume : bool
        Continue the sensitivity.json in ``output_dir``.
    progress : bool
        Progress lines on standard error.
    """
    from ... import fit
    _openturns()
    inputs = _inputs_of(vary)
    sets = {str(k): _ex.value_text(v) for k, v in (settings or {}).items()}
    fit.check_settings(sets)
    spec = OutputSpec(tuple(outputs), tuple(int(b) for b in boxes),
                      None if times is None else tuple(float(t) for t in times))
    for q in spec.quantities:
        parse_outputs(q)
    with _api_folder(output_dir, "ufpbox-sensitivity-") as folder:
        job = Analysis(inputs, sets, spec, samples=samples, estimator=estimator,
                       bootstrap=bootstrap, seed=seed, output_dir=folder, resume=resume,
                       progress=_api_progress(progress), figures=figures,
                       command=["ufpbox.sensitivity"])
        return _api_run(job, jobs, scheduler)
