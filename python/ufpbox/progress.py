"""Progress of long jobs: a tqdm bar at a terminal or in a notebook, plain
lines elsewhere.

Where the stream is a terminal, or the code runs in a Jupyter kernel, a
tqdm bar (``tqdm.auto``: a widget where ipywidgets is there) follows every
unit of work.  Where it is neither (a log file, a batch job's output) a bar
would be a stream of carriage returns, so a plain line is written at most
every ``interval`` seconds, by a timer, also while no unit finishes, and
one at the end of a job that took longer than that.
"""
import sys
import threading
import time

INTERVAL = 10.0  # s between plain lines


def clock(seconds):
    """``seconds`` as h:mm:ss."""
    s = int(round(max(seconds, 0.0)))
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}"


def in_notebook():
    """True inside a Jupyter kernel (its streams are not terminals, yet
    show a bar)."""
    shell = sys.modules.get("IPython")
    try:
        return shell is not None and type(shell.get_ipython()).__name__ == "ZMQInteractiveShell"
    except AttributeError:
        return False


def _is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


class Reporter:
    """The progress of one job of ``total`` units (None: not known yet).

    ``update(done, total=None, note="")`` says how far it is; ``close()``
    ends it.  ``prefix`` starts each plain line ("ufpfit: " for the
    command), ``desc`` names the job.  ``bar`` forces the tqdm bar (True)
    or the plain lines (False); by default the stream decides.
    """

    def __init__(self, desc, total=None, *, unit="runs", stream=None, prefix="",
                 interval=None, bar=None):
        self.stream = stream if stream is not None else sys.stderr
        self.desc, self.total, self.unit, self.prefix = desc, total, unit, prefix
        self.interval = INTERVAL if interval is None else interval
        self.done, self.note = 0, ""
        self.t0 = time.monotonic()
        self.shown = None  # when the last plain line was written
        self._lock = threading.Lock()
        self._closed = threading.Event()
        if bar is None:
            bar = _is_terminal(self.stream) or in_notebook()
        self._bar = None
        if bar:
            from tqdm.auto import tqdm
            self._bar = tqdm(total=total, desc=desc, unit=unit.rstrip("s") or unit,
                             file=self.stream, leave=True, dynamic_ncols=True)
        elif self.interval > 0:
            self._timer = threading.Thread(target=self._tick, daemon=True)
            self._timer.start()

    def line(self):
        """The plain line of the job as it stands."""
        elapsed = time.monotonic() - self.t0
        text = f"{self.prefix}{self.desc}: {self.done}"
        if self.total:
            text += f"/{self.total}"
        text += f" {self.unit}, elapsed {clock(elapsed)}"
        if self.total and self.done > 0:
            text += f", about {clock(elapsed / self.done * (self.total - self.done))} left"
        return text + (f", {self.note}" if self.note else "")

    def _write(self):
        self.stream.write(self.line() + "\n")
        self.stream.flush()
        self.shown = time.monotonic()

    def _tick(self):
        while not self._closed.wait(self.interval / 4):
            with self._lock:
                if self._closed.is_set():
                    return
                last = self.shown if self.shown is not None else self.t0
                if time.monotonic() - last >= self.interval:
                    self._write()

    def update(self, done, total=None, note=None):
        with self._lock:
            if total is not None:
                self.total = total
            if note is not None:
                self.note = note
            if self._bar is not None:
                if total is not None and self._bar.total != total:
                    self._bar.total = total
                if note is not None:
                    self._bar.set_postfix_str(note, refresh=False)
                self._bar.update(done - self.done)
            self.done = done

    def close(self, last_line=False):
        """Ends the job: the bar's last state, or a last plain line when the
        job took longer than the interval (or ``last_line``)."""
        with self._lock:
            if self._closed.is_set():
                return
            self._closed.set()
            if self._bar is not None:
                self._bar.close()
            elif last_line or (self.interval > 0 and
                               time.monotonic() - self.t0 >= self.interval):
                self._write()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
