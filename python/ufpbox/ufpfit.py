"""ufpfit: a run against measurements, and fits of run parameters and
settings to them.

    ufpfit compare RUN OBS [--box N] [--figure PNG] [--json FILE] [--times T,...]
    ufpfit fit OBS --free signm=0.5:4 --free mu=2:18 [--free NAME=LO:HI ...]
               [--set NAME=VALUE ...] [--output-dir DIR] [--resume] [--mcmc]
               [--executor threads|dask] [--scheduler ADDRESS] [--jobs N]
    ufpfit sweep --axis NAME=LIST [--axis ...] [--set NAME=VALUE ...] --output FILE.nc
               [--executor threads|dask] [--scheduler ADDRESS] [--jobs N]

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
    return ap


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
    from .executor import DASK_TIMEOUT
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
    from . import observations
    with warnings.catch_warnings():
        warnings.showwarning = _warnings_to(err)
        warnings.simplefilter("always", observations.ObservationWarning)
        try:
            return {"compare": _compare, "fit": _fit, "sweep": _sweep}[args.command](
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
    from . import comparison, fit, observations, ufpread
    fit.check_options([], box=args.box)
    times = _times(args.times)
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


def _metrics_table(cmp, out):
    cols = ("rmse_log10", "bias_log10", "fb_number_total", "fb_number_below_10nm",
            "fb_number_10_100nm", "fb_volume")
    print(f"{'time_s':>10} " + " ".join(f"{c:>20}" for c in cols), file=out)
    for p in cmp.per_time:
        print(f"{p['time_s']:>10g} " + " ".join(f"{p[c]:>20.4g}" for c in cols), file=out)
    print(f"{'overall':>10} " + " ".join(f"{cmp.overall[c]:>20.4g}" for c in cols), file=out)


def _executor(args):
    from . import executor
    return executor.executor(args.executor, workers=args.jobs, scheduler=args.scheduler,
                             timeout=args.dask_timeout)


def _fit(args, out, err):
    from . import fit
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
    from . import executor, fit, observations
    free = [fit.parse_free(t) for t in args.free]
    sets = dict(fit.parse_set(t) for t in args.set)
    fit.check_options(free, grid=args.grid, profile=args.profile, diff_step=args.diff_step,
                      max_evaluations=args.max_evaluations, mcmc_steps=args.mcmc_steps,
                      mcmc_walkers=args.mcmc_walkers, seed=args.seed, box=args.box,
                      relative_error=args.relative_error, counted_volume=args.counted_volume)
    fit.check_settings(sets)
    obs = observations.read(args.obs, time_origin=args.time_origin)
    if args.init_from_obs or args.init or args.components:
        for what, path in ([("--components", args.components)] if args.components else []) + \
                [("--init", t.partition("=")[2]) for t in args.init]:
            if path and not os.path.isfile(path):
                raise fit.FitError(f"{what} {path}: no such file")
    files, tmp = fit.run_files(obs, init_from_obs=args.init_from_obs, init=args.init,
                               components=args.components)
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
        from . import fit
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
    from . import executor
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
    from . import executor, fit, sweepfile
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
