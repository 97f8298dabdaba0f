"""What a fit leaves: the best run's folder made by the program, the
figures, and ``fit.json`` written (methods of ``Fit``)."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time


from ..analysis import comparison as _cmp
from ..plot.comparison import plot as plot_comparison
from ..plot.fit import plot_corner, plot_profiles
from .folder import _describe, _jsonable, _utc_now, find_program
from .problem import FitFailed


class _Report:
    """The best run, the figures and the record, for ``Fit``."""

    def _best_run(self):
        from .. import model
        point = self.p.point(self.best)
        folder = os.path.join(self.dir, "best")
        program = find_program()
        if program:
            os.makedirs(folder, exist_ok=True)
            words = [program, "--netcdf", "--output-dir", folder,
                     "--signm", point.signm, "--mu", point.mu]
            for n, v in point.settings:
                words += ["--set", f"{n}={v}"]
            words += point.file_words()
            with open(os.path.join(folder, "console.txt"), "w") as out:
                status, errors = self._program_run(words, out)
            if status != 0:
                raise RuntimeError(f"the best run ({' '.join(words)}) ended with status "
                                   f"{status}: {errors.strip()}")
            how = "program"
        else:
            os.makedirs(folder, exist_ok=True)
            model.run(point.signm, point.mu, dict(point.settings),
                      **point.run_files()).to_netcdf(
                os.path.join(folder, "ufpbox.nc"))
            how = "in-memory run (no ufpbox program found), ufpbox.nc only"
        ds = model.run(point.signm, point.mu, dict(point.settings), **point.run_files())
        self.comparison = _cmp.compare(ds, self.p.obs, box=self.p.box)
        _cmp.write_json(self.comparison, os.path.join(folder, "comparison.json"))
        self.results["best_run"] = {"folder": folder, "made_by": how,
                                    "run": {"signm": point.signm, "mu": point.mu,
                                            "settings": [list(s) for s in point.settings]},
                                    "metrics": self.comparison.overall}

    def _program_run(self, words, out):
        """The program's run of ``words``: (exit status, standard error).  An
        interruption of the fit is handed on to it (a stop signal of a
        terminal or a batch system usually reaches it too), so that it stops
        as a run does, recording it in its manifest."""
        proc = subprocess.Popen(words, stdout=out, stderr=subprocess.PIPE, text=True)
        try:
            _, errors = proc.communicate()
        except BaseException:
            try:
                proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                proc.send_signal(self.stop.signum if self.stop and self.stop.signum
                                 else signal.SIGINT)
                try:
                    proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            raise
        return proc.returncode, errors

    def _figures(self):
        figs = {"comparison": os.path.join(self.dir, "fit_compare.png"),
                "profiles": os.path.join(self.dir, "fit_profiles.png")}
        plot_comparison(self.comparison, figs["comparison"],
                  title="best fit: " + _describe(self.results["best"]))
        plot_profiles(self, figs["profiles"])
        if self.mcmc:
            figs["corner"] = os.path.join(self.dir, "fit_corner.png")
            m = self.results["mcmc"]
            plot_corner(self.samples, self.p.names, self.results["best"], figs["corner"],
                        tau=m.get("autocorrelation_time"), steps=m.get("steps"))
        self.results["figures"] = figs

    def write(self):
        """fit.json, replaced atomically (valid JSON: a value that is not
        finite is null); FitFailed naming the file when it cannot be
        written, the last complete one staying."""
        doc = {"program": "ufpfit", "status": self.status}
        if self.reason:
            doc["reason"] = self.reason
        doc.update(started=self.started, written=_utc_now(), command=self.command,
                   inputs=self.inputs(), problem=self.p.description(),
                   failed_evaluations=self.failed)
        if self.resumes:
            doc["resumes"] = self.resumes
        doc.update(self.results)
        doc["evaluations"] = [{k: v for k, v in e.items() if k != "resumed"}
                              for e in self.evaluations]
        tmp = self.path + ".tmp"
        try:
            with open(tmp, "w") as f:
                json.dump(_jsonable(doc), f, indent=1, allow_nan=False)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.path)
            self.written = time.monotonic()
        except BaseException as e:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            if isinstance(e, OSError):
                raise FitFailed(f"cannot write {self.path}: {e.strerror or e}") from None
            raise
