"""The main job end to end, against the bare cost of its scorers and against ordinary Python.

Each job is one function that builds its contenders over one table; every contender computes
the same scores. The first contender is the job as a user runs it (``veltrim.evaluate``); the
others are what it is measured against. Rounds are interleaved (A, B, C, A, B, C, ...), so drift
in the machine's load hits every contender alike; the table shows the best round of each, in
microseconds per record (wall and CPU of this process), and the median over rounds of the first
contender's time over each one's (wall and CPU: the CPU ratio is the steadier on a shared
machine). Peak memory is measured once per contender, in a fresh process that builds the table
and then runs the contender: its peak RSS, and the growth over the RSS it had with the table
built.

Jobs:

- lexical: the four library metrics (answer relevance, context relevance, faithfulness,
  answer correctness) with the lexical method token_recall, contexts held as lists.
  Contenders: veltrim.evaluate; the bare scoring cost (the library's scorers called directly on
  ready records, one metric after another); ordinary Python (column lists, re and Counter, each
  text of a record tokenised once).
  Goal: veltrim.evaluate within 1.5x the bare scoring cost.

A job is a function ``(table) -> list[Contender]`` listed in ``JOBS``; ``table(records)`` builds
the records every job reads.

    python bench/end_to_end.py [--records 100000] [--rounds 3] [--job lexical ...] [--no-rss]
"""

from __future__ import annotations

import argparse
import gc
import json
import random
import re
import statistics
import subprocess
import sys
import time
from collections import Counter
from dataclasses import dataclass
from typing import Any, Callable

import pandas as pd

LIBRARY_METRICS = ("answer_relevance", "context_relevance", "faithfulness", "answer_correctness")


@dataclass
class Contender:
    label: str
    run: Callable[[], Any]  # returns {metric name: list of per-record scores}


# ---------------------------------------------------------------------------------------------
# The records


def table(records: int, seed: int = 11) -> pd.DataFrame:
    """Question-answering records: a question, an answer, three retrieved contexts (a list cell) and a
    ground truth, from a vocabulary with a long tail, as a DataFrame read from JSON Lines holds them."""
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(5000)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]

    def text(low: int, high: int) -> str:
        words = rng.choices(vocabulary, weights, k=rng.randint(low, high))
        return " ".join(words).capitalize() + "."

    return pd.DataFrame({
        "record_id": [f"r{i}" for i in range(records)],
        "question": [text(6, 16) for _ in range(records)],
        "answer": [text(12, 40) for _ in range(records)],
        "contexts": [[text(30, 60) for _ in range(3)] for _ in range(records)],
        "ground_truth": [text(8, 24) for _ in range(records)],
    })


# ---------------------------------------------------------------------------------------------
# The lexical job


def lexical_job(frame: pd.DataFrame) -> list[Contender]:
    import veltrim
    from tessel.catalog import get_metric

    metric_texts = [f"{name}:method=token_recall" for name in LIBRARY_METRICS]

    def end_to_end() -> dict[str, list[float]]:
        result = veltrim.evaluate(frame, metric_texts)
        by_name = {aggregate.name: aggregate for aggregate in result.metrics_result}
        return {name: [r.value for r in by_name[name].record_level_metrics] for name in LIBRARY_METRICS}

    # the records as the library receives them, built before the clock starts
    records = [{"question": q, "answer": a, "contexts": list(c), "ground_truths": [g], "record_id": i}
               for q, a, c, g, i in zip(frame["question"].tolist(), frame["answer"].tolist(),
                                         frame["contexts"].tolist(), frame["ground_truth"].tolist(),
                                         frame["record_id"].tolist())]
    scorers = {name: get_metric(f"metrics.rag.{name}.token_recall") for name in LIBRARY_METRICS}

    def bare() -> dict[str, list[float]]:
        return {name: [scorer.score(record, i) for i, record in enumerate(records)]
                for name, scorer in scorers.items()}

    def plain() -> dict[str, list[float]]:
        return plain_lexical(frame)

    return [
        Contender("veltrim.evaluate", end_to_end),
        Contender("bare scorers", bare),
        Contender("ordinary Python (column lists)", plain),
    ]


_TOKEN = re.compile(r"\w+")


def plain_lexical(frame: pd.DataFrame) -> dict[str, list[float]]:
    """The four token-recall scores of every record, as ordinary Python writes them."""
    def counts(text: str) -> Counter:
        return Counter(_TOKEN.findall(text.lower()))

    def recall(prediction: Counter, reference: Counter) -> float:
        total = sum(reference.values())
        return sum((prediction & reference).values()) / total if total else 0.0

    relevance, context_relevance, faithfulness, correctness = [], [], [], []
    for question, answer, contexts, truth in zip(frame["question"].tolist(), frame["answer"].tolist(),
                                                 frame["contexts"].tolist(), frame["ground_truth"].tolist()):
        q, a = counts(question), counts(answer)
        relevance.append(recall(a, q))
        context_relevance.append(max((recall(counts(c), q) for c in contexts), default=0.0))
        faithfulness.append(recall(a, counts(" ".join(contexts))))
        correctness.append(recall(a, counts(truth)))
    return dict(zip(LIBRARY_METRICS, (relevance, context_relevance, faithfulness, correctness)))


JOBS: dict[str, Callable[[pd.DataFrame], list[Contender]]] = {
    "lexical": lexical_job,
}


# ---------------------------------------------------------------------------------------------
# Measuring


def timed(fn: Callable[[], Any]) -> tuple[float, float, Any]:
    gc.collect()
    wall, cpu = time.perf_counter(), time.process_time()
    out = fn()
    return time.perf_counter() - wall, time.process_time() - cpu, out


def same_scores(reference: dict[str, list[float]], other: dict[str, list[float]], label: str) -> None:
    for name, values in reference.items():
        theirs = other[name]
        if len(theirs) != len(values) or any(abs(x - y) > 1e-4 for x, y in zip(values, theirs)):
            raise SystemExit(f"{label} disagrees with {name} of the first contender")


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} in /proc/self/status")


def reset_peak() -> None:
    """Start the peak RSS (VmHWM) again from the current RSS (Linux 4.0 and later)."""
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def child_peak(job: str, index: int, records: int) -> dict[str, int]:
    """Run contender ``index`` of ``job`` once in a fresh process; its peak RSS and growth (KiB)."""
    out = subprocess.run([sys.executable, __file__, "--records", str(records), "--rss-child", job, str(index)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def rss_child(job: str, index: int, records: int) -> None:
    contenders = JOBS[job](table(records))
    gc.collect()
    before = status_kib("VmRSS")
    reset_peak()
    contenders[index].run()
    peak = status_kib("VmHWM")
    print(json.dumps({"peak": peak, "growth": peak - before}))


def run_job(job: str, records: int, rounds: int, with_rss: bool) -> None:
    frame = table(records)
    contenders = JOBS[job](frame)
    first = contenders[0].run()  # also a warm-up: imports, catalogues
    for contender in contenders[1:]:
        same_scores(first, contender.run(), contender.label)

    times: dict[str, list[tuple[float, float]]] = {c.label: [] for c in contenders}
    for _ in range(rounds):
        for contender in contenders:  # interleaved: A, B, C, A, B, C, ...
            wall, cpu, _ = timed(contender.run)
            times[contender.label].append((wall, cpu))

    base = contenders[0].label
    print(f"\n{job}: {records:,} records, {rounds} interleaved rounds (best round; ratios: "
          f"{contenders[0].label} over the contender, median over rounds)")
    print(f"  {'contender':40s} {'wall us/rec':>11s} {'cpu us/rec':>11s} {'wall ratio':>11s} {'cpu ratio':>10s}"
          + (f" {'peak RSS MiB':>13s} {'growth MiB':>11s}" if with_rss else ""))
    for index, contender in enumerate(contenders):
        runs = times[contender.label]
        wall = min(w for w, _ in runs) / records * 1e6
        cpu = min(c for _, c in runs) / records * 1e6
        wall_ratio = statistics.median(b[0] / r[0] for b, r in zip(times[base], runs))
        cpu_ratio = statistics.median(b[1] / r[1] for b, r in zip(times[base], runs))
        line = f"  {contender.label:40s} {wall:11.1f} {cpu:11.1f} {wall_ratio:10.2f}x {cpu_ratio:9.2f}x"
        if with_rss:
            peak = child_peak(job, index, records)
            line += f" {peak['peak'] / 1024:13.0f} {peak['growth'] / 1024:11.0f}"
        print(line)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--job", action="append", choices=sorted(JOBS), help="a job to run (default: all)")
    parser.add_argument("--no-rss", action="store_true", help="skip the peak-memory runs")
    parser.add_argument("--rss-child", nargs=2, metavar=("JOB", "INDEX"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rss_child:
        rss_child(args.rss_child[0], int(args.rss_child[1]), args.records)
        return
    for job in args.job or list(JOBS):
        run_job(job, args.records, args.rounds, not args.no_rss)


if __name__ == "__main__":
    main()
