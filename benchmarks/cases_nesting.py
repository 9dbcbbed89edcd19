"""nesting_candidates against the NumPy a user would write.

Timing runs through bench.py. Run this file directly to measure the peak memory
of each call instead, each in a fresh process, relative to the input array:

    python benchmarks/cases_nesting.py
"""

import subprocess
import sys

import numpy as np

from _drem import nesting

FIELDS = ("cooccurrence", "pairs", "containment", "duplicates")


def coded_lines(n_lines: int, n_codes: int, density: float, seed: int = 0) -> np.ndarray:
    """Counts 1-3 on about `density` of the cells, code 0 nested in code 1 and
    codes 2 and 3 identical; built column by column to keep temporaries small."""
    rng = np.random.default_rng(seed)
    codes = np.empty((n_lines, n_codes))
    for k in range(n_codes):
        codes[:, k] = (rng.random(n_lines) < density) * rng.integers(1, 4, n_lines)
    codes[:, 1] = np.maximum(codes[:, 0], codes[:, 1])
    codes[:, 3] = codes[:, 2]
    return codes


def numpy_candidates(codes, threshold=0.95, min_rows=5):
    present = np.isfinite(codes) & (codes > 0)
    p = present.astype(np.float64)
    cooc = (p.T @ p).astype(np.int64)
    n = np.diag(cooc)
    identical = (cooc == n[:, None]) & (cooc == n) & (n[:, None] > 0)
    duplicates = np.argwhere(np.triu(identical, 1))
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = cooc / n[:, None]
    is_pair = ((n[:, None] >= max(min_rows, 1)) & (ratio >= threshold) & (cooc < n)
               & ~np.eye(len(n), dtype=bool))
    return cooc, np.argwhere(is_pair), ratio[is_pair], duplicates


def same_candidates(result, expected) -> None:
    for name, want in zip(FIELDS, expected):
        np.testing.assert_array_equal(getattr(result, name), want, err_msg=name, strict=True)


SIZES = [(1_000_000, 40, 0.15), (100_000, 200, 0.05)]


def cases():
    from bench import Case

    result = []
    for n_lines, n_codes, density in SIZES:
        codes = coded_lines(n_lines, n_codes, density)
        result.append(Case(
            f"nesting_candidates({n_lines}x{n_codes}, {density:.0%}) vs NumPy P.T @ P",
            lambda codes=codes: nesting.nesting_candidates(codes),
            lambda codes=codes: numpy_candidates(codes),
            check=same_candidates, repeats=5))
    return result


# --- peak memory -------------------------------------------------------------

def _kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def _peak_growth_mib(which: str, n_lines: int, n_codes: int, density: float) -> None:
    """In this process: peak resident growth of one call over the state before it."""
    codes = coded_lines(n_lines, n_codes, density)
    call = {"drem": nesting.nesting_candidates, "numpy": numpy_candidates}[which]
    call(codes[:100])  # load everything a first call loads
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # restart the peak (VmHWM) from the current resident size
    before = _kib("VmRSS")
    call(codes)
    growth = (_kib("VmHWM") - before) / 1024
    print(f"{growth:.1f} {codes.nbytes / 2**20:.1f}")


def main() -> None:
    print(f"{'call':40} {'input MiB':>10} {'peak growth MiB':>16} {'/ input':>8}")
    for n_lines, n_codes, density in SIZES:
        for which in ("drem", "numpy"):
            out = subprocess.run(
                [sys.executable, __file__, which, str(n_lines), str(n_codes), str(density)],
                check=True, capture_output=True, text=True).stdout.split()
            growth, size = float(out[0]), float(out[1])
            print(f"{which + f' {n_lines}x{n_codes}, {density:.0%}':40} {size:10.1f} "
                  f"{growth:16.1f} {growth / size:8.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 5:
        _peak_growth_mib(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    else:
        main()
