"""Record preparation: identifiers and timestamps for a large table.

Compares, in one run, the driver's record preparation against a plain-Python rendering of the
same steps (uuid4 per row, isoformat, pandas assignment) and against the floor (assigning ready
columns to the table), in interleaved rounds. Prints the ratios.

    python bench/record_prep.py [ROWS] [REPEATS]
"""

import datetime
import sys
import time
import types
import uuid

import pandas as pd

from veltrim.evaluators.impl import calvex

populate = getattr(calvex, "__populate_record_id_timestamp")
CONFIG = types.SimpleNamespace(record_id_field="record_id", record_timestamp_field="record_timestamp")


def plain_python(configuration, data):
    for field, make in ((configuration.record_id_field, lambda n: [str(uuid.uuid4()) for _ in range(n)]),
                        (configuration.record_timestamp_field, None)):
        if field not in data.columns.to_list() or data[field].isnull().all():
            if make is None:
                data[field] = datetime.datetime.now().isoformat()
            else:
                data[field] = make(len(data))


def floor(ids, stamp):
    def run(configuration, data):
        data[configuration.record_id_field] = ids
        data[configuration.record_timestamp_field] = stamp
    return run


def timed(fn, make_table):
    table = make_table()
    start = time.perf_counter()
    fn(CONFIG, table)
    return time.perf_counter() - start


def interleaved(contenders, make_table, rounds):
    """The best time of each contender over ``rounds`` rounds that run each once, in turn (A, B, C, A, B, C, ...),
    so that drift in the machine's load touches all alike."""
    best = [float("inf")] * len(contenders)
    for _ in range(rounds):
        for index, fn in enumerate(contenders):
            best[index] = min(best[index], timed(fn, make_table))
    return best


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    base = pd.DataFrame({"question": ["what is it?"] * rows, "answer": ["it is"] * rows})

    def make_table():
        return base.copy()

    check = make_table()
    populate(configuration=CONFIG, data=check)
    assert check["record_id"].nunique() == rows and check["record_timestamp"].nunique() == 1

    ids = [str(uuid.uuid4()) for _ in range(rows)]
    t_module, t_python, t_floor = interleaved(
        [lambda c, d: populate(configuration=c, data=d), plain_python, floor(ids, datetime.datetime.now().isoformat())],
        make_table, repeats)

    print(f"rows: {rows:,} (best of {repeats} interleaved rounds)")
    print(f"module:       {t_module * 1000:9.1f} ms")
    print(f"plain Python: {t_python * 1000:9.1f} ms")
    print(f"floor:        {t_floor * 1000:9.1f} ms  (assigning ready columns)")
    print(f"speed-up over plain Python: {t_python / t_module:.1f}x")
    print(f"module / floor:             {t_module / t_floor:.2f}x")


if __name__ == "__main__":
    main()
