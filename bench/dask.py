"""One process against a local Dask cluster: records per second on the embedding metrics, and the
cost of the cluster path on a small table.

    python bench/dask.py [--records 100000] [--workers 2] [--small 200] [--chunk-size 1000]

1. Throughput: the embedding metrics (sentence embeddings, all-MiniLM-L6-v2) over ``--records``
   records, in this process and on a ``LocalCluster`` of ``--workers`` worker processes (one
   thread each, started before the clock runs; every process has loaded the model before it
   does). Prints records per second of both and their ratio, and whether both runs gave the
   same record values.
2. Overhead: a lexical and a keyword metric over ``--small`` records, in this process and on the
   warm cluster (best of ``--repeats``): the time the cluster path adds (reading the first
   records, the survey of the partitions, shipping metrics and results).

Needs the embeddings and dask extras. On a machine with fewer cores than workers the ratio
says what the cores allow, not what the cluster path costs; the numbers printed include the
machine's core count.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

# this file is named like the library: keep its folder off the import path so that "import dask" finds Dask
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry or os.curdir) != _HERE]

import pandas as pd  # noqa: E402

import veltrim  # noqa: E402

EMBEDDING_METRICS = ["faithfulness:method=sentence_bert_mini_lm", "answer_relevance:method=sentence_bert_mini_lm"]
SMALL_METRICS = ["faithfulness:method=token_recall", "keyword:keywords=red|blue"]
COLOURS = ["blue", "red", "green", "grey", "yellow"]


def table(count: int) -> pd.DataFrame:
    rows = []
    for i in range(count):
        colour, other = COLOURS[i % 5], COLOURS[(i * 7 + 3) % 5]
        rows.append({
            "record_id": f"r{i}",
            "question": f"What colour is item {i} and where was it made?",
            "answer": f"Item {i} is {colour}; it was made in workshop {i % 37} by the {other} team.",
            "contexts": [f"Item {i} is {colour} and was made in workshop {i % 37}.",
                         f"The {other} team works in building {i % 11}."],
            "ground_truth": f"Item {i} is {colour}.",
            "record_timestamp": "2026-01-01T00:00:00",
        })
    return pd.DataFrame(rows)


def to_dask(frame: pd.DataFrame, partitions: int):
    import dask
    import dask.dataframe as dd

    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_pandas(frame, npartitions=partitions, sort=False)


def timed(run) -> tuple[float, object]:
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def values(result) -> list[list[object]]:
    return [[record.value for record in aggregate.record_level_metrics] for aggregate in result.metrics_result]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--small", type=int, default=200)
    parser.add_argument("--chunk-size", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    big, small = table(args.records), table(args.small)
    partitions = max(args.workers * 2, -(-args.records // (args.chunk_size * 5)))
    print(f"cores: {os.cpu_count()}; workers: {args.workers}; records: {args.records} in {partitions} partitions; "
          f"chunk size {args.chunk_size}")
    veltrim.evaluate(big.head(8), EMBEDDING_METRICS)  # this process loads the model before the clock runs
    one_time, one = timed(lambda: veltrim.evaluate(big, EMBEDDING_METRICS, chunk_size=args.chunk_size))

    start = time.perf_counter()
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        print(f"cluster start: {time.perf_counter() - start:.2f} s")
        warm = to_dask(big.head(args.workers * 8), args.workers)  # every worker loads the model
        veltrim.evaluate(warm, EMBEDDING_METRICS, chunk_size=8, client=client)
        many_time, many = timed(lambda: veltrim.evaluate(to_dask(big, partitions), EMBEDDING_METRICS,
                                                         chunk_size=args.chunk_size, client=client))
        one_rate, many_rate = args.records / one_time, args.records / many_time
        print(f"embedding metrics, one process: {one_rate:,.1f} records/s ({one_time:.1f} s)")
        print(f"embedding metrics, {args.workers} workers: {many_rate:,.1f} records/s ({many_time:.1f} s)")
        print(f"ratio ({args.workers} workers / one process): {many_rate / one_rate:.2f}")
        print(f"same record values: {values(many) == values(one)}")

        local, remote = [], []
        for _ in range(args.repeats):
            local.append(timed(lambda: veltrim.evaluate(small, SMALL_METRICS))[0])
            remote.append(timed(lambda: veltrim.evaluate(to_dask(small, args.workers), SMALL_METRICS,
                                                         client=client))[0])
        print(f"small table ({args.small} records, {', '.join(SMALL_METRICS)}), best of {args.repeats}: "
              f"one process {min(local) * 1000:.0f} ms, cluster {min(remote) * 1000:.0f} ms, "
              f"overhead {(min(remote) - min(local)) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
