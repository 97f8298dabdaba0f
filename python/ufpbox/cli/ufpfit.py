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
import sys
import warnings

from .ufpfit_analyses import _predict, _sensitivity
from .ufpfit_fit import _compare, _fit
from .ufpfit_sweep import _sweep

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
