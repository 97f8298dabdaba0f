"""ufpfit: a run against measurements, and fits of run parameters and
settings to them.

    ufpfit compare RUN OBS [--box N] [--figure PNG] [--json FILE] [--times T,...]
    ufpfit fit OBS --free signm=0.5:4 --free mu=2:18 [--free NAME=LO:HI ...]
               [--set NAME=VALUE ...] [--output-dir DIR] [--resume] [--mcmc]
               [--executor threads|dask] [--scheduler ADDRESS] [--jobs N]
    ufpfit sweep --axis NAME=LIST [--axis ...] [--set NAME=VALUE ...] --output FILE.nc
               [--executor threads|dask] [--scheduler ADDRESS] [--jobs N]
    ufpfit sensitivity --vary NAME=LO:HI[:log] [--vary ...] [--set NAME=VALUE ...]
               [--outputs Q,...] [--box B,...] [--times T,...] [--samples N]
               [--estimator saltelli|jansen|martinez] [--bootstrap B] [--seed S]
               [--output-dir DIR] [--resume] [--executor threads|dask] ...
    ufpfit predict FIT.json [--draws M] [--outputs Q,...] [--box B,...] [--times T,...]
               [--seed S] [--output-dir DIR] [--resume] [--executor threads|dask] ...

Exit status: 0 done; 1 a run or the fit failed (``fit.json`` says
"failed" and why), a sweep point failed (the file lists it), or the output
folder is in use by another fit or run (the message names its process); 2
bad input, nothing run or written (the message names the file, line and
column, or the option, its value and what it needs); 128 + N a fit or sweep
stopped by the signal N: 129 SIGHUP, 130 SIGINT (Ctrl-C), 143 SIGTERM
(``fit.json`` says "interrupted" and holds every evaluation finished so far,
and ``--resume`` continues; a sweep's file holds the points finished).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import warnings

__all__ = ["main"]


def _warnings_to(err):
    def show(message, category, filename, lineno, file=None, line=None):
        print(f"ufpfit: warning: {message}", file=err)
    return show


def _parser():
    ap = argparse.ArgumentParser(prog="ufpfit", description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)

    c = sub.add_parser("compare", help="a run against an observation: metrics and a figure")
    c.add_argument("run", help="a run folder (ufpbox.nc or fort.N files)")
    c.add_argument("obs", help="observation file (CSV or NetCDF)")
    c.add_argument("--box", type=int, default=1, help="model box (default 1)")
    c.add_argument("--figure", help="figure file (default RUN/compare.png)")
    c.add_argument("--json", help="metrics as JSON (default RUN/compare.json)")
    c.add_argument("--times", help="times (s) of the distributions drawn, comma-separated")
    c.add_argument("--time-origin", help="ISO time of the run's start, for ISO times in OBS")
    c.add_argument("--init-from-obs", action="store_true",
                   help="the run started from OBS's first time (ufpbox --init 1=OBS): that "
                        "time is its input, not compared")
    c.add_argument("--forcing", metavar="FILE",
                   help="the forcing file the run was made under: checked against the "
                        "run's manifest (RUN/ufpbox-run.json) before anything is compared")

    f = sub.add_parser("fit", help="fit run parameters and settings to an observation")
    f.add_argument("obs", help="observation file (CSV or NetCDF)")
    f.add_argument("--free", action="append", default=[], metavar="NAME=LO:HI",
                   help="a free run parameter (signm, mu) or real setting with its bounds")
    f.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                   help="a fixed setting or run parameter, as ufpbox --set (repeatable)")
    f.add_argument("--output-dir", default="fit", help="where fit.json, the best run and "
                   "the figures go (default fit)")
    f.add_argument("--resume", action="store_true", help="continue the fit.json there")
    f.add_argument("--init-from-obs", action="store_true",
                   help="box 1 starts from OBS's first time (which must be 0 s), so the fit "
                        "follows the evolution from it; that time is not fitted")
    f.add_argument("--init", action="append", default=[], metavar="BOX=FILE",
                   help="box BOX (2, or 4 with park=1) starts from the measured distribution "
                        "in FILE, as ufpbox --init (repeatable)")
    f.add_argument("--components", metavar="FILE",
                   help="the component table in place of the built-in one, as ufpbox "
                        "--components")
    f.add_argument("--forcing", metavar="FILE",
                   help="settings in time (temperature, pressure, ...) for every run, as "
                        "ufpbox --forcing")
    f.add_argument("--box", type=int, default=1, help="model box compared (default 1)")
    f.add_argument("--grid", type=int, help="coarse grid points per free parameter "
                   "(default 5, 3 with more than two free)")
    f.add_argument("--profile", type=int, default=9, help="points of each profile (9)")
    f.add_argument("--diff-step", type=float, default=1e-2,
                   help="forward-difference step as a fraction of the bounds (1e-2)")
    f.add_argument("--max-evaluations", type=int, default=60,
                   help="least-squares function evaluations at most (60)")
    f.add_argument("--relative-error", type=float, default=0.10,
                   help="default relative error of the observation (0.1)")
    f.add_argument("--counted-volume", type=float, default=1.0,
                   help="cm3 of air counted per bin, for the default Poisson error (1)")
    f.add_argument("--mcmc", action="store_true", help="posterior samples with emcee")
    f.add_argument("--mcmc-steps", type=int, default=100, help="MCMC steps (100)")
    f.add_argument("--mcmc-walkers", type=int, help="MCMC walkers (max(8, 4 x free))")
    f.add_argument("--seed", type=int, default=1, help="seed of the MCMC (1)")
    f.add_argument("--time-origin", help="ISO time of the run's start, for ISO times in OBS")
    _executor_options(f)

    s = sub.add_parser("sweep", help="runs of a grid of any run parameters and settings",
                       description="Runs every point of the grid of the --axis values (at "
                       "most 100000) and writes each run into the NetCDF file as it "
                       "finishes. A point the model refuses or whose run fails is recorded "
                       "as such (point_status, point_message) and the others go on. Exit "
                       "status: 0 every point finished; 1 a point failed or was refused, or "
                       "the executor could not run them; 2 bad input, nothing run; 128+N "
                       "stopped by signal N (the points finished are in the file).")
    s.add_argument("--axis", action="append", default=[], metavar="NAME=LIST",
                   help="a run parameter or setting and its values (a LIST as ufpbox sweep "
                        "reads it: 1,2,5 or 0.5:2:0.5)")
    s.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                   help="a fixed setting or run parameter, as ufpbox --set (repeatable); "
                        "integrator=2 and itol=1e-6 unless set here or gridded")
    s.add_argument("--output", required=True, help="NetCDF file of the sweep")
    _executor_options(s)

    from ..fit import sensitivity as sa
    g = sub.add_parser(
        "sensitivity", help="Sobol' indices of the derived quantities over input ranges",
        description="Global sensitivity analysis (docs/sensitivity.md): N (k + 2) runs of a "
        "randomised Sobol' design over the --vary ranges, first-order and total Sobol' "
        "indices of each output with 95 %% bootstrap intervals. Writes sensitivity.json, "
        "sample.nc, indices.png and scatter.png into --output-dir. Exit status: 0 done; 1 "
        "more than 1 %% of the base rows lost to failed runs, or the executor failed; 2 bad "
        "input, nothing run; 128+N stopped by signal N (--resume continues).")
    g.add_argument("--vary", action="append", default=[], metavar="NAME=LO:HI[:log]",
                   help="an input: signm, mu or a real setting, uniform on LO..HI (:log "
                        "uniform in its logarithm)")
    g.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                   help="a fixed setting or run parameter (repeatable); integrator=2 and "
                        "itol=1e-6 unless set here")
    g.add_argument("--outputs", metavar="Q,...",
                   help="derived quantities (default number_below_10nm): "
                        + ", ".join(_derived_names()))
    g.add_argument("--box", default="1", help="boxes of the main stage, comma-separated (1)")
    g.add_argument("--times", help="output times (s), comma-separated (default: the last)")
    g.add_argument("--samples", type=int, default=sa.DEFAULT_SAMPLES,
                   help=f"base size N of the design, N (k + 2) runs ({sa.DEFAULT_SAMPLES})")
    g.add_argument("--estimator", choices=tuple(sa.ESTIMATORS), default=sa.DEFAULT_ESTIMATOR,
                   help=f"the estimator of the indices ({sa.DEFAULT_ESTIMATOR})")
    g.add_argument("--bootstrap", type=int, default=sa.DEFAULT_BOOTSTRAP,
                   help=f"bootstrap resamples for the 95 %% intervals ({sa.DEFAULT_BOOTSTRAP}; "
                        "0: none)")
    g.add_argument("--seed", type=int, default=1, help="seed of the design and bootstrap (1)")
    g.add_argument("--output-dir", default="sensitivity",
                   help="where the files go (default sensitivity)")
    g.add_argument("--resume", action="store_true",
                   help="continue the sensitivity.json there")
    g.add_argument("--no-figures", action="store_true", help="no figures")
    _executor_options(g)

    from ..fit import prediction as pr
    p = sub.add_parser(
        "predict", help="a fit's uncertainty propagated through the model: bands",
        description="Runs the model at M draws of a fit's posterior (its MCMC chain, else "
        "the Gaussian of its covariance truncated to the free ranges) and writes the median "
        "and the 68 %% and 95 %% bands of the size distribution at the observation times and "
        "of each derived quantity: predict.json, predict.nc, predict.png in --output-dir. "
        "Exit status: 0 done; 1 every run failed or the executor failed; 2 bad input, "
        "nothing run; 128+N stopped by signal N (--resume continues).")
    p.add_argument("fit", metavar="FIT.json", help="fit.json of a completed ufpfit fit")
    p.add_argument("--draws", type=int, default=pr.DEFAULT_DRAWS,
                   help=f"runs, one per draw ({pr.DEFAULT_DRAWS})")
    p.add_argument("--outputs", metavar="Q,...",
                   help="derived quantities (default number_below_10nm)")
    p.add_argument("--box", default="1", help="boxes of the quantities, comma-separated (1)")
    p.add_argument("--times", help="times (s) of the quantities (default: the last output)")
    p.add_argument("--seed", type=int, default=1, help="seed of the draws (1)")
    p.add_argument("--output-dir", default="predict", help="where the files go (predict)")
    p.add_argument("--resume", action="store_true", help="continue the predict.json there")
    p.add_argument("--no-figures", action="store_true", help="no figure")
    _executor_options(p)
    return ap


def _derived_names():
    from ..analysis import derived
    return list(derived.QUANTITIES)


def _seconds(text):
    import math
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"a number of seconds above 0, not {text!r}")
    return value


def _executor_options(p):
    from ..fit.executor import DASK_TIMEOUT
    p.add_argument("--executor", choices=("threads", "dask"), default="threads",
                   help="threads of this process (default) or a Dask cluster")
    p.add_argument("--scheduler", help="address of the Dask scheduler (--executor dask)")
    p.add_argument("--jobs", type=int, help="threads (default: every processor)")
    p.add_argument("--dask-timeout", type=_seconds, default=DASK_TIMEOUT, metavar="SECONDS",
                   help="seconds the Dask scheduler may take to answer, or go without "
                        f"workers, before the job ends as failed ({DASK_TIMEOUT:g})")


def main(argv=None, out=None, err=None):
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    args = _parser().parse_args(argv)
    from ..io import observations
    with warnings.catch_warnings():
        warnings.showwarning = _warnings_to(err)
        warnings.simplefilter("always", observations.ObservationWarning)
        try:
            return {"compare": _compare, "fit": _fit, "sweep": _sweep,
                    "sensitivity": _sensitivity, "predict": _predict}[args.command](
                        args, out, err)
        except KeyboardInterrupt:
            print("ufpfit: interrupted", file=err)
            return 130
        except (observations.ObservationError, ValueError) as e:
            print(f"ufpfit: {e}", file=err)
            return 2
        except (RuntimeError, OSError) as e:
            print(f"ufpfit: {e}", file=err)
            return 1


def _times(text):
    """The times of --times, each a finite number of seconds not below 0."""
    if text is None:
        return None
    times = []
    for item in text.split(","):
        try:
            t = float(item)
        except ValueError:
            t = math.nan
        if not (math.isfinite(t) and t >= 0):
            raise ValueError(f"--times {text}: \"{item.strip()}\" is not a time; the times (s "
                             "from the run's start) of the distributions drawn, finite "
                             "numbers not below 0, comma-separated")
        times.append(t)
    return times


def _compare(args, out, err):
    from ..analysis import comparison
    from .. import fit, ufpread
    from ..io import observations
    fit.check_options([], box=args.box)
    times = _times(args.times)
    if args.forcing is not None:
        _check_run_forcing(args.run, args.forcing)
    ds = ufpread.open_run(args.run)
    obs = observations.read(args.obs, time_origin=args.time_origin)
    if args.init_from_obs:
        obs = fit.without_start(obs)
    cmp = comparison.compare(ds, obs, box=args.box)
    figure = args.figure or os.path.join(args.run, "compare.png")
    js = args.json or os.path.join(args.run, "compare.json")
    comparison.plot(cmp, figure, times=times)
    comparison.write_json(cmp, js)
    _metrics_table(cmp, out)
    print(f"figure {figure}, metrics {js}", file=out)
    return 0


def _check_run_forcing(run, forcing):
    """ValueError unless the run's manifest lists ``forcing`` (same bytes,
    by SHA-256) as the file its settings followed in time: a comparison
    with a run made under another forcing says nothing about this one."""
    from ..io import observations
    if not os.path.isfile(forcing):
        raise ValueError(f"--forcing {forcing}: no such file")
    manifest = os.path.join(run, "ufpbox-run.json")
    try:
        with open(manifest, encoding="utf-8") as f:
            inputs = json.load(f).get("inputs") or []
    except FileNotFoundError:
        raise ValueError(f"--forcing {forcing}: {manifest}: no such file; the run's manifest "
                         "says which forcing it was made under") from None
    except (OSError, ValueError, AttributeError) as e:
        raise ValueError(f"--forcing {forcing}: {manifest}: not a run manifest ({e})") from None
    made = [i for i in inputs if isinstance(i, dict) and i.get("role") == "forcing"]
    if not made:
        raise ValueError(f"--forcing {forcing}: the run {run} was made without a forcing file "
                         f"({manifest})")
    sha = observations._sha256(forcing)
    if made[0].get("sha256") != sha:
        raise ValueError(f"--forcing {forcing}: the run {run} was made under another forcing: "
                         f"{made[0].get('path')} (SHA-256 {made[0].get('sha256')}), this file's "
                         f"SHA-256 is {sha} ({manifest})")


def _metrics_table(cmp, out):
    cols = ("rmse_log10", "bias_log10", "fb_number_total", "fb_number_below_10nm",
            "fb_number_10_100nm", "fb_volume")
    print(f"{'time_s':>10} " + " ".join(f"{c:>20}" for c in cols), file=out)
    for p in cmp.per_time:
        print(f"{p['time_s']:>10g} " + " ".join(f"{p[c]:>20.4g}" for c in cols), file=out)
    print(f"{'overall':>10} " + " ".join(f"{cmp.overall[c]:>20.4g}" for c in cols), file=out)


def _executor(args):
    from ..fit import executor
    return executor.executor(args.executor, workers=args.jobs, scheduler=args.scheduler,
                             timeout=args.dask_timeout)


def _fit(args, out, err):
    from .. import fit
    with fit.StopSignals() as stop:
        try:
            return _fit_run(args, out, err, stop)
        except KeyboardInterrupt:
            # Before the first run: nothing was written.
            print(f"ufpfit: interrupted by {stop.name}", file=err)
            return stop.status


def _fit_run(args, out, err, stop):
    """Every option, setting and input checked before the first run (exit
    status 2, nothing written); then the folder locked, then the fit."""
    from ..fit import executor
    from .. import fit
    from ..io import observations
    free = [fit.parse_free(t) for t in args.free]
    sets = dict(fit.parse_set(t) for t in args.set)
    fit.check_options(free, grid=args.grid, profile=args.profile, diff_step=args.diff_step,
                      max_evaluations=args.max_evaluations, mcmc_steps=args.mcmc_steps,
                      mcmc_walkers=args.mcmc_walkers, seed=args.seed, box=args.box,
                      relative_error=args.relative_error, counted_volume=args.counted_volume)
    fit.check_settings(sets)
    obs = observations.read(args.obs, time_origin=args.time_origin)
    for what, path in [(w, p) for w, p in (("--components", args.components),
                                           ("--forcing", args.forcing)) if p] + \
            [("--init", t.partition("=")[2]) for t in args.init]:
        if path and not os.path.isfile(path):
            raise fit.FitError(f"{what} {path}: no such file")
    files, tmp = fit.run_files(obs, init_from_obs=args.init_from_obs, init=args.init,
                               components=args.components, forcing=args.forcing)
    if args.init_from_obs:
        obs = fit.without_start(obs)
    # A resumed fit keeps the default settings it was made with (none for a
    # fit.json of a version before them); the folder is locked first, so
    # that its fit.json is read under the lock.
    folder = fit.FitFolder(args.output_dir, resume=True) if args.resume else None
    defaults = (folder.record["inputs"].get("defaults") or {}) if folder else \
        dict(executor.ANALYSIS_SETTINGS)
    if not (isinstance(defaults, dict) and all(isinstance(k, str) and isinstance(v, str)
                                                for k, v in defaults.items())):
        raise fit.FitError(f"--resume: {folder.fit_json}: \"inputs\".\"defaults\" is not an "
                           "object of setting texts")
    _, probe = fit.grid_points(free, args.grid or fit.default_grid(free))
    problem = fit.Problem(obs, free, sets, box=args.box, relative_error=args.relative_error,
                          counted_volume=args.counted_volume, defaults=defaults, probe=probe,
                          jobs=args.jobs, files=files)
    if tmp is not None:
        import atexit
        atexit.register(tmp.cleanup)
    ex = _executor(args)
    try:
        folder = folder or fit.FitFolder(args.output_dir)
        job = fit.Fit(problem, ex, folder, grid=args.grid, profile=args.profile,
                      diff_step=args.diff_step, max_evaluations=args.max_evaluations,
                      mcmc=args.mcmc, mcmc_steps=args.mcmc_steps,
                      mcmc_walkers=args.mcmc_walkers, seed=args.seed, resume=args.resume,
                      progress=fit.Progress(err), command=["ufpfit"] + (sys.argv[1:] or []),
                      stop=stop)
    except BaseException:
        ex.close()
        raise
    try:
        r = job.run()
    except KeyboardInterrupt:
        print(f"ufpfit: interrupted by {stop.name}; " + (
            f"{job.path} holds the {len(job.evaluations)} evaluations finished, and --resume "
            "continues the fit" if not job.unrecorded else
            f"{job.path} cannot be written; it keeps its last complete version"), file=err)
        return _leave(ex, stop.status, out, err)
    except fit.FitFailed as e:
        print(f"ufpfit: the fit failed: {e}" + (
            "" if job.unrecorded else f"; {job.path} holds its {len(job.evaluations)} "
            f"evaluations ({job.failed} failed), and --resume continues it"), file=err)
        ex.close()
        return 1
    except BaseException:
        ex.close()
        raise
    ex.close()
    print("best: " + " ".join(f"{n}={v:.6g} +- {r['uncertainty'][n]:.2g}"
                              for n, v in r["best"].items()), file=out)
    print(f"chi-square {r['chi_square']:.6g}, {r['degrees_of_freedom']} degrees of freedom "
          f"(reduced {r['reduced_chi_square']:.4g}); {len(job.evaluations)} runs"
          + (f", {job.failed} of them failed (fit.json lists them)" if job.failed else ""),
          file=out)
    if not r["identifiable"]:
        print("warning: the Jacobian is singular: not every free parameter is identifiable",
              file=out)
    print(f"wrote {job.path}, {r['best_run']['folder']}, "
          + ", ".join(r["figures"].values()), file=out)
    return 0


def _boxes(text):
    try:
        boxes = tuple(int(b) for b in text.split(","))
    except ValueError:
        raise ValueError(f"--box {text}: box numbers, comma-separated (1, 2)") from None
    return boxes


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


def _leave(ex, status, out, err):
    """``status`` of a stopped fit, its executor closed; on threads the
    process ends at once, since runs still going there would be waited for
    at exit: what they would give is not needed, fit.json is written (a
    stop signal of a batch system leaves little time)."""
    err.flush()
    out.flush()
    ex.close()
    if ex.kind == "threads":
        os._exit(status)
    return status


class _SweepProgress:
    """A line per finished run on a terminal (its clock kept going while
    none finishes); otherwise one at every tenth of the points and at least
    every 30 s."""

    def __init__(self, stream, total):
        import time
        from .. import fit
        self.stream, self.total = stream, total
        self.tty = stream.isatty()
        self.clock = fit.Progress.clock
        self.now = time.monotonic
        self.shown = (0, self.now())

    def say(self, text):
        self.stream.write(f"ufpfit: sweep: {text}\n")
        self.stream.flush()

    def update(self, done, failed, elapsed, waiting=False):
        now = self.now()
        if self.tty:
            if waiting and now - self.shown[1] < 1:
                return
        elif done != self.total and now - self.shown[1] < 30 and \
                (waiting or done < self.shown[0] + max(1, self.total // 10)):
            return
        self.shown = (done, now)
        left = elapsed / done * (self.total - done) if done else 0.0
        line = (f"ufpfit: sweep: {done}/{self.total} runs" + (f" ({failed} failed)" if failed
                                                              else "")
                + f", elapsed {self.clock(elapsed)}, about {self.clock(left)} left")
        self.stream.write(("\r" + line + "\x1b[K" + ("\n" if done == self.total else ""))
                          if self.tty else line + "\n")
        self.stream.flush()


def _sweep_checked(grid, args, progress):
    """The points of ``grid`` the model refuses, {index: message}, told on
    standard error; every point refused is bad input."""
    from ..fit import executor
    total = len(grid)
    if total > 1000:
        progress.say(f"checking the {total} points")
    refused = executor.refused_points(grid, args.jobs)
    if len(refused) == total:
        raise ValueError(executor.refusal_summary(grid, refused))
    if refused:
        progress.say(executor.refusal_summary(grid, refused).replace(
            "\n", "\nufpfit: sweep:   ") + "\nufpfit: sweep: they are recorded as failed "
            f"(exit status 2) in {args.output}; the other {total - len(refused)} run")
    return refused


def _sweep(args, out, err):
    import shlex
    import time
    from ..fit import executor
    from .. import fit
    from ..io import sweepfile
    if not args.axis:
        raise ValueError("sweep: give at least one --axis NAME=LIST")
    axes = {}
    for t in args.axis:
        name, eq, values = t.partition("=")
        name = name.strip()
        if not eq or not name:
            raise ValueError(f"--axis {t!r}: NAME=LIST expected")
        if name in axes:
            raise ValueError(f"--axis {name} given twice")
        axes[name] = values.strip()
    # Every value is checked before anything runs; the analysis settings
    # apply unless given or gridded.
    grid = executor.Grid(axes, executor.analysis_settings(
        [fit.parse_set(t) for t in args.set], axes))
    total = len(grid)
    progress = _SweepProgress(err, total)
    with fit.StopSignals() as stop:
        try:
            refused = _sweep_checked(grid, args, progress)
            ex = _executor(args)
        except KeyboardInterrupt:
            print(f"ufpfit: interrupted by {stop.name}; nothing run", file=err)
            return stop.status
        try:
            file = sweepfile.SweepFile(args.output, grid, {
                "sweep_settings": " ".join(f"{n}={v}" for n, v in grid.settings),
                "sweep_axes": " ".join(grid.names),
                "history": time.strftime("%Y-%m-%dT%H:%M:%SZ ", time.gmtime())
                + shlex.join(["ufpfit"] + sys.argv[1:])})
        except KeyboardInterrupt:
            ex.close()
            print(f"ufpfit: interrupted by {stop.name}; nothing run", file=err)
            return stop.status
        except BaseException:
            ex.close()
            raise
        todo = [k for k in range(total) if k not in refused]
        progress.total = len(todo)

        def finished(i, result, elapsed):
            if result[0] == "ok":
                stop.held(lambda: file.add(todo[i], result[1]))
            else:
                stop.held(lambda: file.fail(todo[i], executor.point_status(result)[1],
                                            result[2]))
            progress.update(file.recorded - len(refused),
                            file.recorded - file.done - len(refused), elapsed)

        def waiting(elapsed):
            progress.update(file.recorded - len(refused),
                            file.recorded - file.done - len(refused), elapsed, waiting=True)

        ending, code = ("completed", ""), None
        try:
            for k, message in refused.items():
                file.fail(k, 2, message)
            progress.say(f"{len(todo)} points on "
                         + (f"{ex.workers} threads" if ex.kind == "threads"
                            else f"the Dask scheduler {ex.address}")
                         + ", settings " + " ".join(f"{n}={v}" for n, v in grid.settings))
            executor.run_points(ex, executor._Subset(grid, todo), finished, keep=False,
                                on_wait=waiting)
        except KeyboardInterrupt:
            ending, code = (f"interrupted by {stop.name}", ""), stop.status
        except executor.ExecutorError as e:
            ending, code = ("failed", str(e)), 1
        except OSError as e:
            # The file cannot be written (a full disk): what it holds is
            # kept as far as it can be closed.
            ending, code = ("failed", str(e)), 1
        except BaseException as e:
            # A fault of this program: the points written are kept, and the
            # error goes on.
            try:
                file.close("failed", f"{type(e).__name__}: {e}")
            except Exception:
                pass
            ex.close()
            raise
        if code is None and file.done == 0:
            ending = ("failed", f"none of the {total} points finished")
        try:
            stop.held(lambda: file.close(*ending), last=True)
        except OSError as e:
            # (After a failed write, closing fails the same way.)
            ending, code = ("failed", ending[1] if code == 1 else f"{e}"), 1
            kept = f"{file.part} may hold the points written before"
        else:
            kept = (f"{args.output} holds the {file.done} points finished"
                    + (f", {file.recorded - file.done} failed or refused"
                       if file.recorded > file.done else "")
                    + f", {total - file.recorded} not run")
        finally:
            ex.close()
    if code is not None:
        print(f"ufpfit: {ending[0] if code != 1 else ending[1]}; {kept}", file=err)
        err.flush()
        out.flush()
        if ex.kind == "threads":
            # Runs still going on the threads would be waited for at exit:
            # what they would give is not needed, the file is written.
            os._exit(code)
        return code
    missing = "" if file.done == total else (
        f"{total - file.done} points (point_status, point_message in the file): "
        + "; ".join(file.missing[:3]) + ("; ..." if total - file.done > 3 else ""))
    print(f"wrote {args.output}: {total} runs" + (f"; failed: {missing}" if missing else ""),
          file=out)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
