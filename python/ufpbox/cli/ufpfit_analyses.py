"""``ufpfit sensitivity`` and ``ufpfit predict``: the recorded jobs of the
sensitivity analysis and of a fit's prediction."""

from __future__ import annotations

import os
import sys

from .ufpfit_fit import _boxes, _executor, _leave, _times


def _recorded_job(make, what, args, out, err):
    """A sensitivity analysis or prediction: ``make(stop)`` builds the job
    (every option checked), ``job.check()`` makes its one trial run, then
    the folder is locked and the runs made; returns (status, job, results),
    results None when it did not complete."""
    from .. import fit
    from ..fit import sensitivity as sa
    # OpenTURNS sets a handler of SIGINT of its own when it is imported (one
    # that aborts the process from C++): imported first, so that the stop
    # signals' handlers replace it.
    sa._openturns()
    with fit.StopSignals() as stop:
        job = make(stop, fit.Progress(err), ["ufpfit"] + (sys.argv[1:] or []))
        try:
            job.check()
        except KeyboardInterrupt:
            print(f"ufpfit: interrupted by {stop.name}", file=err)
            return stop.status, job, None
        ex = _executor(args)
        job.ex = ex
        try:
            job.start()
            r = job.run()
        except KeyboardInterrupt:
            print(f"ufpfit: interrupted by {stop.name}; {job.folder.record_path} holds the "
                  f"{len(job.outputs) + len(job.failures)} runs finished, and --resume "
                  f"continues the {what}", file=err)
            return _leave(ex, stop.status, out, err), job, None
        except sa.SensitivityFailed as e:
            print(f"ufpfit: the {what} failed: {e}", file=err)
            ex.close()
            return 1, job, None
        except BaseException:
            ex.close()
            raise
        ex.close()
    return 0, job, r


def _wrote(job, r, out):
    print(f"wrote {job.folder.record_path}, " + ", ".join(
        os.path.join(job.folder.path, f) for f in r["files"].values()), file=out)


def _sensitivity(args, out, err):
    from .. import fit
    from ..fit import sensitivity as sa

    def make(stop, progress, command):
        inputs = [sa.parse_vary(t) for t in args.vary]
        sets = dict(fit.parse_set(t) for t in args.set)
        fit.check_settings(sets)
        times = _times(args.times)
        spec = sa.OutputSpec(tuple(sa.parse_outputs(args.outputs)), _boxes(args.box),
                             None if times is None else tuple(times))
        return sa.Analysis(inputs, sets, spec, samples=args.samples, estimator=args.estimator,
                           bootstrap=args.bootstrap, seed=args.seed, output_dir=args.output_dir,
                           resume=args.resume, progress=progress, stop=stop, command=command,
                           figures=not args.no_figures)

    status, job, r = _recorded_job(make, "sensitivity analysis", args, out, err)
    if r is not None:
        _indices_table(job, r, out)
        _wrote(job, r, out)
    return status


def _predict(args, out, err):
    from ..fit import prediction as pr
    from ..fit import sensitivity as sa

    def make(stop, progress, command):
        return pr.Prediction(args.fit, draws=args.draws,
                             outputs=tuple(sa.parse_outputs(args.outputs)),
                             boxes=_boxes(args.box), times=_times(args.times), seed=args.seed,
                             output_dir=args.output_dir, resume=args.resume, progress=progress,
                             stop=stop, command=command, figures=not args.no_figures)

    status, job, r = _recorded_job(make, "prediction", args, out, err)
    if r is None:
        return status
    print(f"{r['runs_used']} runs of draws from the {job.source}"
          + (f" ({r['runs_failed']} failed, predict.json lists them)" if r["runs_failed"]
             else ""), file=out)
    print(f"{'output':>36} {'2.5 %':>12} {'16 %':>12} {'median':>12} {'84 %':>12} "
          f"{'97.5 %':>12}", file=out)
    for name, b in r["outputs"].items():
        print(f"{name:>36} " + " ".join(f"{b[q]:>12.5g}" for q in pr.QUANTILE_NAMES), file=out)
    _wrote(job, r, out)
    return 0


def _indices_table(job, r, out):
    names = [i.name for i in job.inputs]
    width = max(12, max(len(n) for n in names) + 2)
    for o, e in r["indices"].items():
        print(f"{o}: mean {e['mean']:.6g}, variance {e['variance']:.6g}"
              + (f" ({e['note']})" if "note" in e else ""), file=out)
        print(f"{'input':>{width}} {'first order':>24} {'total':>24}", file=out)
        for n in names:
            cells = []
            for key in ("first_order", "total_order"):
                v = e[key][n]
                iv = e.get(f"{key}_interval", {}).get(n)
                cells.append(f"{v:8.3f}" + (f" [{iv[0]:6.3f}, {iv[1]:6.3f}]" if iv else
                                             " " * 16))
            print(f"{n:>{width}} " + " ".join(f"{c:>24}" for c in cells), file=out)
    if r["base_rows_lost"]:
        print(f"{r['base_rows_lost']} base rows lost to failed runs (sensitivity.json lists "
              "them)", file=out)
