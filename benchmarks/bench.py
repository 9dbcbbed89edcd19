"""Time drem against the NumPy/SciPy code a user would otherwise write.

Each case pairs a drem call with its reference; both are run once and their
results compared before any timing. Repeats of the two are interleaved so that
machine noise hits both alike, and each case prints the two medians and the
ratio drem time / reference time (below 1: drem is faster). A case with a
target prints it beside the ratio and whether the run met it; a case whose
reference is too slow to repeat is timed against a bound in seconds instead
(its reference runs once, for the comparison).

    python benchmarks/bench.py [substring ...]   # only cases whose name matches
"""

from __future__ import annotations

import dataclasses
import importlib
import pathlib
import statistics
import sys
import time
from typing import Any, Callable

import numpy as np

CASE_MODULES = [
    "cases_adjacency",
    "cases_normalization",
    "cases_modeling",
    "cases_door",
    "cases_trajectory_fit",
    "cases_trajectory_compare",
    "cases_nesting",
    "cases_analysis",
    "cases_threads",
    "cases_load",
]


@dataclasses.dataclass
class Case:
    name: str
    drem: Callable[[], Any]
    reference: Callable[[], Any]
    # Raises AssertionError when the two results differ; default: equal arrays.
    check: Callable[[Any, Any], None] = lambda a, b: np.testing.assert_array_equal(a, b)
    repeats: int = 15
    # At most this drem time / reference time on a quiet run.
    target: float | None = None
    # At most this many seconds of drem time; the reference is then not timed.
    bound: float | None = None
    # Called, untimed, with "drem" or "reference" before each run of that side,
    # and with "done" once the case is over (to set up and end what a side needs).
    prepare: Callable[[str], None] | None = None


def _loops_for(func: Callable[[], Any], budget: float = 0.02) -> int:
    """Calls per timing sample so that one sample lasts about `budget` seconds."""
    start = time.perf_counter()
    func()
    once = max(time.perf_counter() - start, 1e-7)
    return max(1, int(budget / once))


def _sample(func: Callable[[], Any], loops: int) -> float:
    start = time.perf_counter()
    for _ in range(loops):
        func()
    return (time.perf_counter() - start) / loops


def run(case: Case) -> tuple[float, float | None]:
    """Median drem and reference times (None: the reference is not timed)."""
    prepare = case.prepare or (lambda side: None)

    def drem_side() -> Callable[[], Any]:
        prepare("drem")
        return case.drem

    def reference_side() -> Callable[[], Any]:
        prepare("reference")
        return case.reference

    try:
        ours = drem_side()()
        case.check(ours, reference_side()())
        if case.bound is not None:
            return statistics.median(_sample(drem_side(), 1) for _ in range(case.repeats)), None
        loops_drem, loops_ref = _loops_for(drem_side()), _loops_for(reference_side())
        drem_times, ref_times = [], []
        for _ in range(case.repeats):
            drem_times.append(_sample(drem_side(), loops_drem))
            ref_times.append(_sample(reference_side(), loops_ref))
        return statistics.median(drem_times), statistics.median(ref_times)
    finally:
        prepare("done")


def _format(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.1f} ns"


def all_cases() -> list[Case]:
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    cases: list[Case] = []
    for module_name in CASE_MODULES:
        cases.extend(importlib.import_module(module_name).cases())
    return cases


def _verdict(case: Case, drem_time: float, ref_time: float | None) -> tuple[str, str, str]:
    """The ratio drem / reference, the target and whether it was met, as printed."""
    if ref_time is None:
        return "", f"<= {case.bound:g} s", "met" if drem_time <= case.bound else "MISSED"
    ratio = drem_time / ref_time
    if case.target is None:
        return f"{ratio:.3f}", "", ""
    return f"{ratio:.3f}", f"<= {case.target:g}", "met" if ratio <= case.target else "MISSED"


def main(patterns: list[str]) -> None:
    print(f"{'case':84} {'drem':>11} {'reference':>11} {'drem/ref':>8} {'target':>9}")
    for case in all_cases():
        if patterns and not any(p in case.name for p in patterns):
            continue
        drem_time, ref_time = run(case)
        ratio, target, verdict = _verdict(case, drem_time, ref_time)
        reference = _format(ref_time) if ref_time is not None else f"{'(once)':>11}"
        print(f"{case.name:84} {_format(drem_time)} {reference} {ratio:>8} {target:>9} {verdict}",
              flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
