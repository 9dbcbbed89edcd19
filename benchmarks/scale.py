"""The whole study over a Parquet corpus on a local Dask cluster, against reading
the same columns on the same cluster: seconds, their ratio, lines per second,
and the workers' and the client's peak memory.

Writes a synthetic corpus (12 binary codes, conversations of 40 lines, 3-4 speakers;
see corpus.py; speaker and condition stored as categories) of --lines lines into
--folder, one file per --partition-lines lines, generated and written by the
cluster's workers themselves. Then, on a LocalCluster of --workers worker
processes (one thread each, --memory-limit each), each run times reading the
columns the study needs (the codes, conversation, --units and condition;
map_partitions(len), no drem: the floor no design can beat) and then the study
itself: drem.accumulate(data, codes, --units (default: conversation speaker),
"conversation") -> drem.project -> drem.compare(by="condition"), the networks
staying on the workers. It prints both times and their ratio, and each
worker's peak resident memory and the client's peak above what it held before
the study (peaks are reset just before it).

--floor also times, in each run, reading plus only the engine's share of the
study on each partition (the code matrix as the bools' bytes, units numbered by
a table, the networks counted, their sums and outer products): what the study
would cost if everything else were free.

--layout by-conversation writes every conversation into one file (no shuffle
needed); scattered splits each conversation over two neighbouring files, so that
the table is shuffled by conversation first. --check compares the networks and
the coordinates with the in-memory study over the same table (default: up to
10^7 lines).

    python benchmarks/scale.py [--lines N] [--layout by-conversation|scattered] [--check]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import sys
import tempfile
import time
import warnings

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


def engine_share(part: pd.DataFrame) -> int:
    """A partition's networks (units: conversation and speaker, window 4) counted
    by the engine and reduced to their sums and outer products, with no more
    Python around it than a few NumPy calls."""
    from drem import _engine
    codes = np.stack([part[name].to_numpy() for name in CODE_NAMES]).view(np.uint8)
    conversation = part["conversation"].to_numpy().astype(np.int64)
    key = conversation * len(SPEAKERS.categories) + part["speaker"].cat.codes.to_numpy()
    low = int(key.min())
    unit, first = _engine.dense_ranks(key, low, int(key.max()) - low + 1)
    counts = _engine.accumulate_counts(codes, np.empty(0, np.int64), conversation, unit,
                                       len(first), 4)
    _engine.network_moments(counts, 1, True)
    return len(part)


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from the current one


def peak_memory() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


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
    parser.add_argument("--floor", action="store_true",
                        help="also time reading plus the engine's share alone (default units, "
                             "NumPy-backed columns)")
    parser.add_argument("--check", action=argparse.BooleanOptionalAction, default=None,
                        help="compare with the in-memory result (default: up to 10^7 lines)")
    args = parser.parse_args()
    if args.floor and (args.arrow or args.units != ["conversation", "speaker"]):
        parser.error("--floor counts units of conversation and speaker in NumPy-backed columns")
    if args.partition_lines % LINES_PER_CONVERSATION:
        parser.error(f"--partition-lines must be a multiple of {LINES_PER_CONVERSATION}")

    import dask
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    import drem

    # The synthetic corpus has a few units without connections; drem's warning
    # about them is not news here.
    warnings.filterwarnings("ignore", message=".*units have no connections")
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
        # The columns the study needs; reading them alone is the floor it is held to.
        columns = [*CODE_NAMES, *dict.fromkeys([*args.units, "conversation", "condition"])]
        print(f"the study (drem.accumulate -> project -> compare by condition on 2 axes), "
              f"{args.workers} workers x 1 thread, limit {args.memory_limit} each, units "
              f"{args.units}, window 4, {'Arrow' if args.arrow else 'NumPy'}-backed columns, "
              f"against reading the same {len(columns)} columns (map_partitions(len))")
        print(f"{'run':>4} {'read (s)':>9} {'study (s)':>10} {'ratio':>6} {'lines/s':>10} "
              f"{'worker peaks (MiB)':>20} {'client extra (MiB)':>19}"
              + (f" {'read+engine (s)':>16} {'ratio':>6}" if args.floor else ""))
        # Warm the workers (imports, first allocations) on one file, untimed.
        first = sorted(pathlib.Path(folder).glob("*.parquet"))[0]
        warm = drem.accumulate(dd.read_parquet(first, columns=columns, **backend), CODE_NAMES,
                               args.units, "conversation")
        drem.compare(drem.project(warm), by="condition")
        del warm
        for run in range(args.repeats):
            start = time.perf_counter()
            dd.read_parquet(folder, columns=columns, **backend).map_partitions(
                len, meta=(None, int)).sum().compute()
            reading = time.perf_counter() - start
            floor = ""
            if args.floor:
                start = time.perf_counter()
                dd.read_parquet(folder, columns=columns, **backend).map_partitions(
                    engine_share, meta=(None, int)).sum().compute()
                engine = time.perf_counter() - start
                floor = f" {engine:16.2f} {engine / reading:6.2f}"
            data = dd.read_parquet(folder, columns=columns, **backend)
            client.run(reset_peak)
            reset_peak()
            before = peak_memory()
            start = time.perf_counter()
            networks = drem.accumulate(data, CODE_NAMES, args.units, "conversation")
            space = drem.project(networks)
            compared = drem.compare(space, by="condition")
            seconds = time.perf_counter() - start
            workers = sorted(client.run(peak_memory).values())
            client_extra = peak_memory() - before
            print(f"{run + 1:>4} {reading:9.2f} {seconds:10.2f} {seconds / reading:6.2f} "
                  f"{lines / seconds:10.3g} {' '.join(f'{w / 2**20:.0f}' for w in workers):>20} "
                  f"{client_extra / 2**20:19.0f}{floor}", flush=True)
            if run + 1 < args.repeats:
                # Otherwise the next run would find these results on the cluster
                # (the same tasks) and take them instead of computing them.
                del networks, space, compared
                time.sleep(1)
        print(f"networks on the cluster: {len(networks)} units x {len(networks.connections)} "
              f"connections ({len(networks) * len(networks.connections) * 8 / 2**20:.0f} MiB "
              "as float64, never on the client)")
        print(compared[["mean1", "mean2", "t", "p_t"]].to_string(float_format="{:.4g}".format))
        check = args.check if args.check is not None else lines <= 10**7
        if check:
            # While the cluster holds the networks: brought to the client only here.
            in_memory, coords = networks.compute(), space.coords.compute()
    if check:
        table = pd.read_parquet(folder)  # NumPy-backed, whatever the Dask frame's columns
        wanted = drem.accumulate(table, CODE_NAMES, args.units, "conversation")
        same = (np.array_equal(in_memory.values, wanted.values)
                and in_memory.units.astype(str).equals(wanted.units.astype(str))
                and np.allclose(coords, drem.project(wanted).coords, rtol=0, atol=1e-9))
        print(f"equal to the in-memory study over the same table: {same}")
        if not same:
            sys.exit(1)
    if args.folder is None and not args.keep:
        shutil.rmtree(folder)
    elif args.keep:
        print(f"corpus kept in {folder}")


if __name__ == "__main__":
    main()
