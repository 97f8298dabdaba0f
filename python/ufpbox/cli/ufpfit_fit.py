"""``ufpfit compare`` and ``ufpfit fit``, and the options the commands
share (``--times``, ``--box``, the executor, how a job that stopped ends)."""

from __future__ import annotations

import json
import math
import os
import sys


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
    from .. import fit, ufpread
    from ..analysis import comparison
    from ..io import observations
    from ..plot.comparison import plot as plot_comparison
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
    plot_comparison(cmp, figure, times=times)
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
