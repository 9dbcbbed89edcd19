"""The interactive report's size and the time to write it, for the demo data set
and the 200,000-line benchmark corpus (or --lines N):

    .venv/bin/python benchmarks/report.py
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

import drem
import drem.demo
from corpus import CODE_NAMES, synthetic_corpus


def measure(name: str, run, folder: Path) -> None:
    start = time.perf_counter()
    study = run()
    studied = time.perf_counter()
    page = study.to_html(folder / f"{name}.html")
    written = time.perf_counter()
    print(f"{name:<22} {len(study.data):>8} lines {len(study.networks):>7} units   study "
          f"{studied - start:6.1f} s   to_html {written - studied:6.1f} s   "
          f"{page.stat().st_size / 2**20:6.1f} MiB")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=200_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        measure("demo (with text)", drem.demo.run, Path(folder))
        corpus = synthetic_corpus(args.lines)
        for text in (None, "text"):
            if text:   # words of about the demo's length, different on every line
                corpus["text"] = [f"line {i}: what the speaker said, some forty characters"
                                  for i in range(len(corpus))]
            measure(f"corpus {args.lines:,}" + (" + text" if text else ""), lambda: drem.study(
                corpus, CODE_NAMES, ["conversation", "speaker"], "conversation", order="line",
                by="condition", step="line", text=text), Path(folder))


if __name__ == "__main__":
    main()
