"""Progress of long jobs: plain lines at their interval when the stream is
no terminal (also while nothing finishes), a tqdm bar when it is one, and
ufpbox.run / ufpbox.sweep with progress=True, whose results are those of a
run without it, bit for bit."""

import contextlib
import io
import re
import time
import unittest
from unittest import mock

import numpy as np

from ufpbox import progress
from tests.core import require_core

try:
    import ufpbox
    from ufpbox import _core  # noqa: F401
    _MISSING = None
except ImportError as e:
    _MISSING = str(e)


class Reporter(unittest.TestCase):
    def test_plain_lines_at_the_interval_even_while_nothing_finishes(self):
        out = io.StringIO()
        job = progress.Reporter("grid", 5, stream=out, prefix="ufpfit: ", interval=0.05,
                                bar=False)
        time.sleep(0.3)                     # no run finishes meanwhile
        job.update(2, note="best 3.1")
        time.sleep(0.15)
        job.update(5)
        job.close(last_line=True)
        job.close()                         # once only
        lines = out.getvalue().splitlines()
        self.assertNotIn("\r", out.getvalue())
        self.assertRegex(lines[0], r"^ufpfit: grid: 0/5 runs, elapsed 0:00:00$")
        self.assertTrue(any(re.fullmatch(r"ufpfit: grid: 2/5 runs, elapsed 0:00:00, about "
                                         r"0:00:00 left, best 3\.1", l) for l in lines), lines)
        self.assertRegex(lines[-1], r"^ufpfit: grid: 5/5 runs, .*, best 3\.1$")
        self.assertEqual(sum(l.startswith("ufpfit: grid: 5/5") for l in lines), 1, lines)
        # Not every quarter interval: the timer writes at most once per interval.
        self.assertLess(len(lines), 0.45 / 0.05 + 3, lines)

    def test_a_short_job_writes_nothing_unless_asked(self):
        out = io.StringIO()
        with progress.Reporter("grid", 3, stream=out, bar=False) as job:
            job.update(3)
        self.assertEqual(out.getvalue(), "")

    def test_bar_at_a_terminal(self):
        out = io.StringIO()
        out.isatty = lambda: True
        with progress.Reporter("mcmc", 4, unit="steps", stream=out) as job:
            for k in range(1, 5):
                job.update(k, note=f"acceptance 0.{k}")
        text = out.getvalue()
        self.assertIn("\r", text)
        self.assertIn("4/4", text)
        self.assertIn("acceptance 0.4", text)




class ModelProgress(unittest.TestCase):
    def setUp(self):
        require_core(_MISSING)

    def shown(self, call, *args, **kw):
        err = io.StringIO()
        with mock.patch.object(progress, "INTERVAL", 0.02), contextlib.redirect_stderr(err):
            got = call(*args, progress=True, **kw)
        return got, err.getvalue().splitlines()

    def test_run_shows_its_steps_and_gives_the_same_bits(self):
        settings = {"ntraj": 30}
        ds, lines = self.shown(ufpbox.run, 2, 9.5, settings)
        plain = ufpbox.run(2, 9.5, settings)
        for name in ("number", "mass", "diameter", "gas"):
            np.testing.assert_array_equal(ds[name].values.view(np.uint64),
                                          plain[name].values.view(np.uint64), name)
        steps = [int(m.group(1)) for m in
                 (re.match(r"ufpbox\.run: (\d+)/30 steps, elapsed", l) for l in lines) if m]
        self.assertTrue(steps, lines)
        self.assertEqual(steps, sorted(steps))
        self.assertEqual(steps[-1], 30, lines)

    def test_sweep_counts_the_runs_ended(self):
        _, lines = self.shown(ufpbox.sweep, "1,2", "9.5,12", {"ntraj": 10}, jobs=2)
        self.assertRegex(lines[-1], r"^ufpbox\.sweep: 40/40 steps, elapsed \S+, about \S+ "
                                    r"left, 4/4 runs ended$")
