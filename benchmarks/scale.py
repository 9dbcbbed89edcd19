"""drem.accumulate over a Parquet corpus on a local Dask cluster: lines per second and
the workers' peak memory.

Writes a synthetic corpus (12 binary codes, conversations of 40 lines, 3-4 speakers;
see corpus.py; speaker and condition stored as categories) of --lines lines into
--folder, one file per --partition-lines lines, generated and written by the
cluster's workers themselves. Then runs drem.accumulate(data, codes, --units
(default: conversation speaker), "conversation") on a LocalCluster of --workers
worker processes (one thread each, --memory-limit each) and prints the time,
lines per second, and each worker's and the client's peak resident memory during
the call (their peaks are reset just before it).

--layout by-conversation writes every conversation into one file (no shuffle
needed); scattered splits each conversation over two neighbouring files, so that
the table is shuffled by conversation first. --check compares the result with the
in-memory drem.accumulate over the same table (default: up to 10^7 lines).
--floors also times two steps that any Dask accumulation of this corpus takes,
without drem: reading every partition on the same cluster, and filling a fresh
float64 array of the result's size on the client (on every core, as drem does);
together they bound the lines per second this machine can reach.

    python benchmarks/scale.py [--lines N] [--layout by-conversation|scattered] [--check]
                               [--floors]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from corpus import CODE_NAMES, LINES_PER_CONVERSATION, synthetic_corpus  # noqa: E402



SPEAKERS = pd.CategoricalDtype(["s1", "s2", "s3", "s4"])
CONDITIONS = pd.CategoricalDtype(["control", "scaffold"])


def corpus_part(index: int, lines: int, layout: str, n_parts: int) -> pd.DataFrame:
    """The lines of file `index`: block `index` of whole conversations, or (scattered)
    the first half of every conversation of block `index` and the second half of
    every conversation of the block before it."""
    def block(i: int) -> pd.DataFrame:
        first = i * (lines // LINES_PER_CONVERSATION)
        return synthetic_corpus(lines, seed=i, first_conversation=first, code_dtype="bool")

    table = block(index)
    if layout == "scattered":
        early = table[table["line"] < LINES_PER_CONVERSATION // 2]
        before = block((index - 1) % n_parts)
        table = pd.concat([early, before[before["line"] >= LINES_PER_CONVERSATION // 2]],
                          ignore_index=True)
    # Text keys stored as categories, as drem.accumulate's Notes advise.
    return table.astype({"speaker": SPEAKERS, "condition": CONDITIONS})


def write_part(folder: str, index: int, lines: int, layout: str, n_parts: int) -> int:
    table = corpus_part(index, lines, layout, n_parts)
    table.to_parquet(os.path.join(folder, f"part.{index:05d}.parquet"), index=False)
    return len(table)


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from the current one


def peak_memory() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def print_floors(data, lines: int, shape: tuple) -> None:
    """The seconds of reading every partition (len of each, on the active cluster) and
    of filling a fresh float64 array of `shape` from small integer pieces, one thread
    per core; with the cores shared, a run takes at least about their sum."""
    start = time.perf_counter()
    data.map_partitions(len, meta=(None, int)).sum().compute()
    reading = time.perf_counter() - start
    piece = np.ones((min(shape[0], 2**16), shape[1]), dtype=np.uint8)
    start = time.perf_counter()
    values = np.empty(shape)

    def fill(first: int) -> None:
        stop = min(first + len(piece), shape[0])
        values[first:stop] = piece[:stop - first]

    with ThreadPoolExecutor(os.cpu_count()) as pool:
        list(pool.map(fill, range(0, shape[0], len(piece))))
    filling = time.perf_counter() - start
    both = reading + filling
    print(f"reading alone {reading:.2f} s, filling a fresh {values.nbytes / 2**20:.0f} MiB result "
          f"alone {filling:.2f} s: together {both:.2f} s, {lines / both:.3g} lines/s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10**7)
    parser.add_argument("--partition-lines", type=int, default=10**6)
    parser.add_argument("--layout", choices=["by-conversation", "scattered"],
                        default="by-conversation")
    parser.add_argument("--units", nargs="+", default=["conversation", "speaker"])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory-limit", default="2GiB")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--folder", help="where to write the corpus (default: a temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the corpus folder")
    parser.add_argument("--reuse", action="store_true",
                        help="use the corpus already in --folder (written with the same options)")
    parser.add_argument("--arrow", action="store_true",
                        help="read Arrow-backed columns (dtype_backend='pyarrow'), not NumPy ones")
    parser.add_argument("--floors", action="store_true",
                        help="also time reading alone and filling a fresh result alone")
    parser.add_argument("--check", action=argparse.BooleanOptionalAction, default=None,
                        help="compare with the in-memory result (default: up to 10^7 lines)")
    args = parser.parse_args()
    if args.partition_lines % LINES_PER_CONVERSATION:
        parser.error(f"--partition-lines must be a multiple of {LINES_PER_CONVERSATION}")

    import dask
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    import drem

    n_parts = -(-args.lines // args.partition_lines)
    folder = args.folder or tempfile.mkdtemp(prefix="drem-scale-")
    os.makedirs(folder, exist_ok=True)
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      memory_limit=args.memory_limit, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        start = time.perf_counter()
        if args.reuse:
            lines = len(dd.read_parquet(folder, columns=["line"]))
        else:
            write = dask.delayed(write_part)
            lines = sum(dask.compute(*[write(folder, i, args.partition_lines, args.layout,
                                             n_parts) for i in range(n_parts)]))
        size = sum(p.stat().st_size for p in pathlib.Path(folder).glob("*.parquet"))
        print(f"{'read' if args.reuse else 'wrote'} {lines} lines in {n_parts} files ({args.layout}), {size / 2**20:.0f} MiB, "
              f"in {time.perf_counter() - start:.1f} s", flush=True)

        backend = {"dtype_backend": "pyarrow"} if args.arrow else {}
        print(f"drem.accumulate, {args.workers} workers x 1 thread, limit {args.memory_limit} "
              f"each, units {args.units}, window 4, "
              f"{'Arrow' if args.arrow else 'NumPy'}-backed columns")
        print(f"{'run':>4} {'seconds':>8} {'lines/s':>12} {'worker peaks (MiB)':>20} "
              f"{'client peak (MiB)':>18}")
        for run in range(args.repeats):
            data = dd.read_parquet(folder, **backend)
            client.run(reset_peak)
            reset_peak()
            before = peak_memory()
            start = time.perf_counter()
            networks = drem.accumulate(data, CODE_NAMES, args.units, "conversation")
            seconds = time.perf_counter() - start
            workers = sorted(client.run(peak_memory).values())
            client_extra = peak_memory() - before
            print(f"{run + 1:>4} {seconds:8.2f} {lines / seconds:12.3g} "
                  f"{' '.join(f'{w / 2**20:.0f}' for w in workers):>20} "
                  f"{client_extra / 2**20:18.0f}", flush=True)
        print(f"result: {len(networks)} units x {len(networks.connections)} connections "
              f"({networks.values.nbytes / 2**20:.0f} MiB)")
        if args.floors:
            # Memory freed by earlier runs goes back to the system within seconds
            # (in this VM), so that the result's pages are fresh, as in a first call.
            time.sleep(5)
            print_floors(dd.read_parquet(folder, **backend), lines, networks.values.shape)

    check = args.check if args.check is not None else lines <= 10**7
    if check:
        table = pd.read_parquet(folder)  # NumPy-backed, whatever the Dask frame's columns
        wanted = drem.accumulate(table, CODE_NAMES, args.units, "conversation")
        same = (np.array_equal(networks.values, wanted.values)
                and networks.units.astype(str).equals(wanted.units.astype(str)))
        print(f"equal to the in-memory drem.accumulate over the same table: {same}")
        if not same:
            sys.exit(1)
    if args.folder is None and not args.keep:
        shutil.rmtree(folder)
    elif args.keep:
        print(f"corpus kept in {folder}")


if __name__ == "__main__":
    main()
