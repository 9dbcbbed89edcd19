"""Peak extra memory of drem.accumulate against its budget: 4 x (code columns + result).

Each measurement runs in a fresh interpreter: the corpus is built, the peak
resident size is reset (/proc/self/clear_refs), the call runs, and the new peak
less the resident size before the call is the call's peak extra memory.

    python benchmarks/memory.py [--lines N ...]
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys

MEASURE = r"""
import gc, sys
sys.path.insert(0, {benchmarks!r})
import drem
from corpus import CODE_NAMES, synthetic_corpus

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

table = synthetic_corpus({lines}, code_dtype={dtype!r})
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident size
before = status("VmRSS:")
networks = drem.accumulate(table, CODE_NAMES, ["conversation", "speaker"], "conversation")
extra = status("VmHWM:") - before
codes = int(table[CODE_NAMES].memory_usage(index=False).sum())
print(extra, codes, networks.values.nbytes)
"""


def measure(lines: int, dtype: str) -> tuple[int, int, int]:
    code = MEASURE.format(benchmarks=str(pathlib.Path(__file__).parent), lines=lines, dtype=dtype)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    extra, codes, result = map(int, out.stdout.split())
    return extra, codes, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, nargs="*", default=[200_000])
    args = parser.parse_args()
    print(f"{'drem.accumulate peak extra memory':44} {'extra':>9} {'budget':>9} {'ratio':>6}")
    for lines in args.lines:
        for dtype in ("int64", "bool"):
            extra, codes, result = measure(lines, dtype)
            budget = 4 * (codes + result)
            name = f"{lines} lines, {dtype} codes"
            print(f"{name:44} {extra / 2**20:7.1f} MiB {budget / 2**20:7.1f} MiB "
                  f"{extra / (codes + result):5.2f}x", flush=True)


if __name__ == "__main__":
    main()
