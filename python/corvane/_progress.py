"""Progress of a run on standard error: a bar on a terminal (tqdm, when installed), else a line per tenth."""

import contextlib
import sys
import time


class _Lines:
    """One line per tenth of each phase, for a log (or a terminal without tqdm)."""

    def __init__(self):
        self.phase = None
        self.tenth = -1

    def __call__(self, phase, done, total):
        if phase != self.phase:
            self.phase, self.tenth = phase, -1
        tenth = 10 * done // total if total > 0 else 10
        if tenth > self.tenth:
            self.tenth = tenth
            print(f"corvane: {phase} {10 * tenth} %", file=sys.stderr, flush=True)

    def close(self):
        pass


class _Bars:
    """A tqdm bar per phase."""

    def __init__(self, tqdm):
        self.tqdm = tqdm
        self.bar = None
        self.phase = None
        self.last = 0.0

    def __call__(self, phase, done, total):
        if phase != self.phase:
            self.close()
            self.phase = phase
            self.bar = self.tqdm(total=total, desc=phase, file=sys.stderr, leave=False)
        now = time.monotonic()
        if done >= total or now - self.last > 0.1:
            self.last = now
            self.bar.total = total
            self.bar.n = done
            self.bar.refresh()

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


@contextlib.contextmanager
def progress_callback(progress):
    """The callback that the compiled part calls as (phase, done, total), or None."""
    if progress is None or progress is False:
        yield None
        return
    if callable(progress):
        yield progress
        return
    if progress is not True:
        raise TypeError(f"progress must be True, False or a callable, not {progress!r}")
    shown = _Lines()
    # A bar only on a terminal: in a log its redraws would be one long line.
    if getattr(sys.stderr, "isatty", lambda: False)():
        try:
            from tqdm import tqdm

            shown = _Bars(tqdm)
        except ImportError:
            pass
    try:
        yield shown
    finally:
        shown.close()
