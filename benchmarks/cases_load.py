"""The whole study while another process keeps one core busy, against the same
study on an idle machine: drem's threads must pay off or stay out of the way,
so that losing a core slows it down by at most its share (target 2.0).

The other process is a Python loop pinned to the last core this process may
use. It is started with the case's first run, stopped (SIGSTOP) for the idle
runs and continued (SIGCONT) for the busy ones, and killed when the case is
over; it also ends by itself once this process is gone.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

from bench import Case
from cases_analysis import LINES, drem_study, same_study
from corpus import synthetic_corpus

# Spins until its parent is gone (checked every million steps).
HOG = "import os\nparent = os.getppid()\nwhile os.getppid() == parent:\n    for _ in range(10**6): pass"
# Time for the scheduler to see the change before a run starts.
SETTLE = 0.05


class _OtherProcess:
    """One core kept busy by another process, on demand."""

    def __init__(self) -> None:
        self._process: subprocess.Popen | None = None

    def prepare(self, side: str) -> None:
        if side == "done":
            if self._process is not None:
                self._process.kill()
                self._process.wait()
                self._process = None
            return
        if self._process is None:
            self._process = subprocess.Popen([sys.executable, "-c", HOG])
            os.sched_setaffinity(self._process.pid, {max(os.sched_getaffinity(0))})
        os.kill(self._process.pid, signal.SIGCONT if side == "drem" else signal.SIGSTOP)
        time.sleep(SETTLE)


def cases() -> list[Case]:
    if len(os.sched_getaffinity(0)) < 2:
        return []  # with one core there is none to lose
    table = synthetic_corpus(LINES)
    other = _OtherProcess()
    return [
        Case(f"study ({LINES} lines) with one core kept busy by another process vs idle",
             lambda: drem_study(table), lambda: drem_study(table), check=same_study,
             repeats=9, target=2.0, prepare=other.prepare),
    ]
