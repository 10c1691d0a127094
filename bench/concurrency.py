"""What ``--concurrency`` buys: wall time of ``veltrim evaluate`` one metric at a time and N at a time.

    python bench/concurrency.py [--rows 5000] [--rounds 3] [--concurrency 4]

Runs, in alternated rounds, seven metrics (four lexical library metrics, PII, HAP and a guardian
risk) over a generated RAG table, against

- the local detection service the command starts in its own process (the default), and
- a detection service in a process of its own (``veltrim serve-detection``), standing in for a
  remote one,

each one metric after another and with ``--concurrency N``, and prints the best wall time of
each and the ratio concurrent / sequential (below 1: concurrency helps).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from memory import write_records  # noqa: E402

METRICS = ["answer_relevance", "context_relevance", "faithfulness", "answer_correctness", "pii:field=answer",
           "hap:field=answer", "jailbreak"]


def timed(command: list[str], env: dict[str, str]) -> float:
    started = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--concurrency", type=int, default=4)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        records = Path(folder) / "records.csv"
        write_records(records, args.rows)
        command = [sys.executable, "-m", "veltrim", "evaluate", str(records),
                   *[option for metric in METRICS for option in ("-m", metric)]]
        server = subprocess.Popen([sys.executable, "-m", "veltrim", "serve-detection", "--api-key", "bench-key",
                                   "--instance-id", "bench-instance"], stdout=subprocess.PIPE, text=True)
        try:
            url = server.stdout.readline().strip()
            local = {key: value for key, value in os.environ.items() if not key.startswith("VELTRIM_")}
            remote = dict(local, VELTRIM_URL=url, VELTRIM_VERSION="local", VELTRIM_API_KEY="bench-key",
                          VELTRIM_SERVICE_INSTANCE_ID="bench-instance")
            runs = {
                ("in-process service", "sequential"): (command, local),
                ("in-process service", f"--concurrency {args.concurrency}"):
                    (command + ["--concurrency", str(args.concurrency)], local),
                ("separate service", "sequential"): (command, remote),
                ("separate service", f"--concurrency {args.concurrency}"):
                    (command + ["--concurrency", str(args.concurrency)], remote),
            }
            times: dict[tuple[str, str], list[float]] = {key: [] for key in runs}
            for _ in range(args.rounds):
                for key, (argv, env) in runs.items():  # alternated: every round runs each once
                    times[key].append(timed(argv, env))
        finally:
            server.terminate()
            server.wait(timeout=20)
    best = {key: min(values) for key, values in times.items()}
    print(f"{args.rows} records x {len(METRICS)} metrics, best of {args.rounds} alternated rounds")
    for service in ("in-process service", "separate service"):
        sequential = best[(service, "sequential")]
        concurrent = best[(service, f"--concurrency {args.concurrency}")]
        print(f"{service:<20} sequential {sequential:6.1f} s   --concurrency {args.concurrency} {concurrent:6.1f} s"
              f"   ratio {concurrent / sequential:.2f}")


if __name__ == "__main__":
    main()
