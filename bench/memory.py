"""Peak memory of ``veltrim evaluate --out`` over a large record file, against the input's size.

    python bench/memory.py [--rows 100000] [--rounds 2] [--metric NAME ...]

Writes a CSV of RAG records (questions, answers, two contexts, a ground truth; about 370 bytes
a record) and runs, each in a fresh process, in alternated rounds:

- floor: reading the CSV into a DataFrame, nothing else (the table any run holds);
- veltrim: ``veltrim evaluate FILE -m ... --out scores.json`` (evaluated in parts, the record
  results streamed to the output);
- one part: the same with ``--chunk-size`` as large as the table (one driver run over the whole
  table, still streamed out);
- small: the same command over 100 records, the constant part of the cost (interpreter,
  libraries, the local detection service).

It prints each peak resident set size (the lowest of the rounds), the peak over the input size,
and the growth over the input size: (peak - small) / input, which the goal bounds by 4.
"""

from __future__ import annotations

import argparse
import random
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WORDS = ("the of and to in is was for on that with as by at from his her an which are this be has had not "
         "but were they their one all also can more other new some time year people city river capital "
         "country king war music water system number company school world state family church music album "
         "film series team season game river mountain island population government university language").split()
# the lexical method: this measures the pipeline's memory, not the embedding model's speed
DEFAULT_METRICS = ["faithfulness:method=token_recall", "answer_relevance:method=token_recall", "pii:field=answer",
                   "hap:field=answer"]


def sentence(rng: random.Random, words: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(words)).capitalize() + "."


def write_records(path: Path, rows: int, seed: int = 7) -> None:
    import csv
    import json

    rng = random.Random(seed)
    with path.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["question", "answer", "contexts", "ground_truth"])
        for _ in range(rows):
            writer.writerow([sentence(rng, 8), sentence(rng, 14),
                             json.dumps([sentence(rng, 12), sentence(rng, 12)]), sentence(rng, 6)])


FLOOR = "import sys, pandas as pd; pd.read_csv(sys.argv[1], dtype=str, keep_default_na=False, na_values=[''])"


def peak_of(command: list[str]) -> tuple[int, float]:
    """Peak RSS in bytes of ``command`` run in a child process of a fresh helper, and its wall time."""
    probe = ("import resource, subprocess, sys, time; t = time.perf_counter(); "
             "code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode; "
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, time.perf_counter() - t, code)")
    done = subprocess.run([sys.executable, "-c", probe, *command], capture_output=True, text=True, check=True)
    kib, seconds, code = done.stdout.split()
    if int(code) not in (0, 1):
        raise SystemExit(f"{' '.join(command)} exited with {code}: {done.stderr.strip()}")
    return int(kib) * 1024, float(seconds)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--metric", action="append", dest="metrics")
    args = parser.parse_args()
    metrics = [option for name in (args.metrics or DEFAULT_METRICS) for option in ("-m", name)]
    assert resource.RUSAGE_CHILDREN  # Unix only

    with tempfile.TemporaryDirectory() as folder:
        folder_path = Path(folder)
        big, small = folder_path / "records.csv", folder_path / "small.csv"
        write_records(big, args.rows)
        write_records(small, 100)
        size = big.stat().st_size
        veltrim = [sys.executable, "-m", "veltrim", "evaluate"]
        runs = {
            "floor": [sys.executable, "-c", FLOOR, str(big)],
            "veltrim": [*veltrim, str(big), *metrics, "--out", str(folder_path / "a.json")],
            "one part": [*veltrim, str(big), *metrics, "--out", str(folder_path / "b.json"),
                         "--chunk-size", str(args.rows)],
            "small": [*veltrim, str(small), *metrics, "--out", str(folder_path / "c.json")],
        }
        peaks: dict[str, list[tuple[int, float]]] = {name: [] for name in runs}
        started = time.perf_counter()
        for _ in range(args.rounds):
            for name, command in runs.items():  # alternated: every round runs each once
                peaks[name].append(peak_of(command))
        best = {name: min(values) for name, values in peaks.items()}
        print(f"{args.rows} records, input {size / 1e6:.1f} MB, metrics {' '.join(metrics[1::2])}, "
              f"{args.rounds} alternated rounds in {time.perf_counter() - started:.0f} s")
        print(f"{'run':<10} {'peak MB':>9} {'peak/input':>11} {'(peak-small)/input':>19} {'seconds':>8}")
        for name, (peak, seconds) in best.items():
            growth = (peak - best['small'][0]) / size
            print(f"{name:<10} {peak / 1e6:9.1f} {peak / size:11.2f} {growth:19.2f} {seconds:8.1f}")
        ratio = (best["veltrim"][0] - best["small"][0]) / size
        print(f"veltrim peak = small + {ratio:.2f} x input (goal: at most 4 x input)")


if __name__ == "__main__":
    main()
