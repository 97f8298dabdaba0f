"""``ufpfit sweep``: the points of a grid of settings run on the executor
into one NetCDF file, point by point."""

from __future__ import annotations

import os
import sys

from .ufpfit_fit import _executor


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
