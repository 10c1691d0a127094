"""Evaluating a table on a Dask cluster, partition by partition.

::

    from dask.distributed import Client
    import veltrim

    client = Client("tcp://scheduler:8786")
    result = veltrim.evaluate("records/*.parquet", ["faithfulness", "pii"], client=client)
    written = veltrim.evaluate(ddf, ["hap"], client=client, output="results/")  # records per partition

The table is a Dask DataFrame, or a glob of CSV / JSON Lines / Parquet files (one partition per
file, each read on a worker by ``veltrim.read_records``); any other input of ``veltrim.evaluate``
(a DataFrame, records, one file) is read here and cut into partitions of whole parts. The run
goes in three steps:

1. the first records are read to check everything before anything runs, exactly as a
   one-process run checks its table (columns, metrics, options, judges, the detection service);
2. every partition is surveyed on the workers: its length, its record ids (normalised as a
   one-process run does: whole numbers become text) and whether its timestamps are empty. The
   client gives every record its place in the table, numbers the records "1", "2", ... across
   partitions when the table has no ids, and rejects an id used twice in the whole table (the
   ids travel to the client for this check; the records stay on the workers);
3. every partition is evaluated on a worker with the same metrics and configuration, in the parts
   of ``chunk_size`` records of a one-process run, and the parts' results are folded in table order
   (``veltrim.combine``) into the result of the whole table: records in table order, means,
   minimum, maximum, error counts and reasons, threshold checks on the whole.

Detection metrics use the configured service (the API client, ``VELTRIM_URL``) or, when none is
configured, a local detection service in each worker process, started by the first partition
that needs it and reused by the next ones until the worker exits.

Large tables: with ``output=DIR`` (a folder the workers and the client share) each partition's
record results are written by its worker through a temporary file renamed into place, in a
folder of the run's own inside DIR, and only the per-metric counts travel back; when every
partition has succeeded, the files are moved to ``DIR/part-00000.jsonl`` (or ``.parquet``), ...
and ``DIR/summary.json`` (summary and aggregates) is written last. A partition that fails is
retried by Dask (``retries``; a worker that dies has its tasks moved to another one); a
partition that keeps failing fails the run with ``ClusterEvaluationError`` naming the partition
and the reason, and DIR stays as an earlier run left it. No file is ever half-written.

Parts: a one-process run evaluates its table in parts of ``chunk_size`` records, and so does the
cluster, with the same parts: each partition evaluates the parts that start in it, taking the
first records of the next partition when its last part runs over its end. The parts' results
fold exactly as a one-process run folds them, library means (taken before their record values
are rounded, and combined weighted by record counts) included.

Dask is an optional extra (``pip install 'veltrim[dask]'``), imported only here.
"""

from __future__ import annotations

import atexit
import contextlib
import datetime
import glob as globbing
import json
import os
import shutil
import tempfile
import threading
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterator, Sequence

from veltrim.entities.evaluation_result import MetricsEvaluationResult, RecordMetricResult
from pydantic import PrivateAttr

from veltrim.records import RECORD_FORMATS, DataInputError, read_records
from veltrim.result import RECORD_COLUMNS, EvaluationResult, Summary

if TYPE_CHECKING:  # pragma: no cover
    import pandas as pd

__all__ = [
    "ClusterEvaluationError",
    "PartitionedResult",
    "DEFAULT_RETRIES",
    "PART_FORMATS",
    "is_dask_collection",
    "is_glob",
    "evaluate_on_cluster",
    "local_cluster",
]

# How many times Dask runs a failed partition again before the run fails.
DEFAULT_RETRIES = 2
# Formats of the per-partition record files.
PART_FORMATS = ("jsonl", "parquet")
# Records read from the first partition to check the run before it starts.
_SAMPLE_ROWS = 20
SUMMARY_FILE = "summary.json"


class ClusterEvaluationError(RuntimeError):
    """A partition kept failing on the cluster; ``partition`` is its index (from 0), ``reason`` the error."""

    def __init__(self, partition: int, reason: str) -> None:
        super().__init__(f"partition {partition} failed: {reason}")
        self.partition = partition
        self.reason = reason


def _import_dask() -> Any:
    try:
        import dask
        import distributed  # noqa: F401
    except ImportError:
        raise ImportError("evaluating on a Dask cluster needs Dask: pip install 'veltrim[dask]'") from None
    from veltrim.pickling import register

    register()
    return dask


def is_dask_collection(data: Any) -> bool:
    """Whether ``data`` is a Dask DataFrame (told without importing Dask)."""
    module = type(data).__module__ or ""
    return module.split(".")[0] in {"dask", "dask_expr"} and hasattr(data, "to_delayed") and hasattr(data, "columns")


def is_glob(data: Any) -> bool:
    """Whether ``data`` is a text with glob characters (``*``, ``?``, ``[``) naming record files."""
    return isinstance(data, (str, os.PathLike)) and any(char in os.fspath(data) for char in "*?[")


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


# ---------------------------------------------------------------------------
# The local detection service of a worker process

_service_lock = threading.Lock()
_service: tuple[Any, Any] | None = None  # (the service thread, its client)


def _stop_worker_service() -> None:
    global _service
    with _service_lock:
        if _service is not None:
            _service[0].stop()
            _service = None


def worker_detection_client() -> Any:
    """The API client of this process's local detection service, started on first use and reused."""
    global _service
    with _service_lock:
        if _service is None:
            from veltrim.api import _local_client, _local_credentials
            from veltrim.services.detection import DetectionServiceThread

            api_key, instance_id = _local_credentials()
            thread = DetectionServiceThread(api_key=api_key, instance_id=instance_id).start()
            assert thread.url is not None  # set once the service listens
            _service = (thread, _local_client(thread.url, api_key, instance_id))
            atexit.register(_stop_worker_service)
        return _service[1]


# ---------------------------------------------------------------------------
# What travels to the workers


@dataclass
class _Plan:
    """Everything a worker needs to evaluate a partition (travels by pickle)."""

    metrics: list[Any]
    labels: list[str]
    configuration: Any
    api_client: Any
    local_service: bool
    chunk_size: int
    options: dict[str, Any]
    text_columns: list[str]
    timestamp: str | None
    ids_given: bool
    output: str | None = None
    part_format: str = "jsonl"
    # the judge settings of the run (the answer cache is a folder the workers share)
    judge_concurrency: int | None = None
    cache_dir: str | None = None


@dataclass
class _Survey:
    """What the client needs to know of a partition before it runs (positions count from 0 in it)."""

    length: int
    columns: list[str]
    ids: list[str | None] | None  # None: no id column, or an empty one; None items: missing ids
    timestamps_missing: bool
    bad_id: tuple[int, Any] | None = None  # the first id that is no text nor whole number
    bad_text: tuple[str, int, bytes] | None = None  # the first bytes cell that is not UTF-8 text


@dataclass
class _Lean:
    """One metric's results of one part without its record results: what a worker that wrote the
    records to a file sends back (the values and errors the combined counts need)."""

    aggregate: Any
    values: list[Any]
    errors: dict[int, list[Any]] = field(default_factory=dict)

    def records(self) -> list[RecordMetricResult]:
        return [RecordMetricResult.model_construct(value=value, errors=self.errors.get(position))
                for position, value in enumerate(self.values)]


def _survey(frame: "pd.DataFrame", id_column: str, timestamp_column: str, text_columns: list[str]) -> _Survey:
    """Look at a partition without changing it: its length, ids, timestamps and the cells a run rejects."""
    from veltrim.records import _id_text, _missing

    frame = frame.reset_index(drop=True)
    survey = _Survey(length=len(frame), columns=[str(c) for c in frame.columns], ids=None,
                     timestamps_missing=timestamp_column not in frame.columns
                     or bool(frame[timestamp_column].isna().all()))
    if id_column in frame.columns and not frame[id_column].isna().all():
        survey.ids = []
        for position, value in enumerate(frame[id_column].tolist()):
            if _missing(value):
                survey.ids.append(None)
                continue
            try:
                survey.ids.append(_id_text(value, id_column, position + 1))
            except DataInputError:
                survey.bad_id = (position, value)
                break
    for column in dict.fromkeys(text_columns):
        if column == id_column or column not in frame.columns or frame[column].dtype != object:
            continue
        for position, value in enumerate(frame[column]):
            if isinstance(value, (bytes, bytearray, memoryview)):
                try:
                    bytes(value).decode("utf-8")
                except UnicodeDecodeError:
                    survey.bad_text = (column, position, bytes(value))
                    return survey
    return survey


def _prepared(frame: "pd.DataFrame", plan: _Plan, offset: int) -> "pd.DataFrame":
    """The partition ready for a run: ids and timestamps as a one-process run gives them, bytes decoded
    (the survey has found every cell usable)."""
    from veltrim.records import _decode_bytes, _record_ids

    configuration = plan.configuration
    frame = frame.reset_index(drop=True).copy()
    id_column = configuration.record_id_field
    if plan.ids_given:
        _record_ids(frame, id_column)
    else:
        ids = [str(number) for number in range(offset + 1, offset + len(frame) + 1)]
        if id_column in frame.columns:
            frame[id_column] = ids
        else:
            frame.insert(0, id_column, ids)
    if plan.timestamp is not None:
        frame[configuration.record_timestamp_field] = plan.timestamp
    for column in dict.fromkeys(plan.text_columns):
        if column in frame.columns and column != id_column:
            _decode_bytes(frame, column)
    return frame


def _chunks(frame: "pd.DataFrame", size: int) -> Iterator["pd.DataFrame"]:
    for start in range(0, len(frame), size):
        yield frame.iloc[start:start + size].reset_index(drop=True)


def _part_path(output: str, index: int, part_format: str) -> Path:
    return Path(output) / f"part-{index:05d}.{part_format}"


def _write_part(path: Path, results: Sequence[Any], labels: dict[tuple[Any, Any], str], part_format: str) -> None:
    """Write a partition's record results through a temporary file in the same folder, renamed into place."""
    from veltrim.result import _dumps, _record_object, _record_row, _umask

    descriptor, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        if part_format == "jsonl":
            with os.fdopen(descriptor, "w", encoding="utf-8", newline="") as handle:
                for raw in results:
                    for aggregate in raw.metrics_result:
                        label = labels.get((aggregate.name, aggregate.display_name), str(aggregate.name))
                        thresholds = list(aggregate.thresholds)
                        for record in aggregate.record_level_metrics:
                            document = {"metric": label, **_record_object(record, thresholds)}
                            handle.write(_dumps(document) + "\n")
                handle.flush()
                os.fsync(handle.fileno())
        else:
            import pandas as pd

            from veltrim.result import RECORD_COLUMNS

            os.close(descriptor)
            rows = [_record_row(labels.get((aggregate.name, aggregate.display_name), str(aggregate.name)),
                                record, list(aggregate.thresholds))
                    for raw in results for aggregate in raw.metrics_result
                    for record in aggregate.record_level_metrics]
            table = pd.DataFrame(rows, columns=RECORD_COLUMNS)
            for column in ("value", "passed", "label", "explanation", "errors"):
                table[column] = table[column].astype(object)
            table["value"] = _parquet_values(list(table["value"]))
            table.to_parquet(temporary, index=False)
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _parquet_values(values: list[Any]) -> list[Any]:
    """Record values for one Parquet column: numbers when every value is a number (or missing), else texts."""
    def number(value: Any) -> bool:
        return isinstance(value, (int, float)) and not isinstance(value, bool)

    if all(value is None or number(value) for value in values):
        return [None if value is None else float(value) for value in values]
    return [None if value is None else str(value) for value in values]


def _lean(raw: Any) -> list[_Lean]:
    leaner = []
    for aggregate in raw.metrics_result:
        records = aggregate.record_level_metrics
        leaner.append(_Lean(
            aggregate=aggregate.model_copy(update={"record_level_metrics": []}),
            values=[record.value for record in records],
            errors={position: list(record.errors) for position, record in enumerate(records) if record.errors},
        ))
    return leaner


def _pieces(lengths: list[int], chunk_size: int) -> list[tuple[int, int, list[tuple[int, int, int]]]]:
    """The work of each partition, in parts that are those of a one-process run.

    A one-process run cuts the table into parts of ``chunk_size`` records from its first record.
    Partition ``p`` evaluates the parts that start in it: from its first part boundary on, up to the
    first boundary of the next partitions (taking their first records when its last part runs over
    its end). Gives (partition, offset in the table, [(partition, start, stop), ...] slices) for every
    partition with work.
    """
    offsets, total = [], 0
    for length in lengths:
        offsets.append(total)
        total += length
    bounds = [min(total, -(-offset // chunk_size) * chunk_size) for offset in offsets] + [total]
    work = []
    for index in range(len(lengths)):
        start, stop = bounds[index], bounds[index + 1]
        if stop <= start:
            continue
        slices, source = [], index
        while source < len(lengths) and offsets[source] < stop:
            first = max(start, offsets[source]) - offsets[source]
            last = min(stop, offsets[source] + lengths[source]) - offsets[source]
            if last > first:
                slices.append((source, first, last))
            source += 1
        work.append((index, start, slices))
    return work


def _joined(slices: list[tuple[int, int, int]], frames: tuple["pd.DataFrame", ...]) -> "pd.DataFrame":
    import pandas as pd

    cut = [frame.reset_index(drop=True).iloc[first:last] for frame, (_, first, last) in zip(frames, slices)]
    return cut[0] if len(cut) == 1 else pd.concat(cut, ignore_index=True)


def _evaluate_partition(plan: _Plan, index: int, offset: int, slices: list[tuple[int, int, int]],
                        *frames: "pd.DataFrame") -> tuple[list[Any], dict[str, dict[str, int]]]:
    """Evaluate the parts of one partition on a worker (``slices`` of ``frames``: see ``_pieces``): the parts'
    results (lean when written to a file), in order, and what each judge metric's requests cost."""
    from tessel.inference import judge_settings
    from veltrim.api import _judge_counters
    from veltrim.evaluators.impl.calvex import _evaluate_metrics
    from veltrim.progress import ReportingMetric

    frame = _prepared(_joined(slices, frames), plan, offset)
    client = worker_detection_client() if plan.local_service else plan.api_client
    usage = _judge_counters(plan.metrics, plan.labels)
    metrics = [ReportingMetric.wrap(metric, _no_progress, label, usage[label]) if label in usage else metric
               for metric, label in zip(plan.metrics, plan.labels)]
    with judge_settings(concurrency=plan.judge_concurrency, cache_dir=plan.cache_dir):
        results = [_evaluate_metrics(configuration=plan.configuration, data=chunk, metrics=metrics,
                                     api_client=client, **plan.options)
                   for chunk in _chunks(frame, plan.chunk_size)]
    counts = {label: cost.as_dict() for label, cost in usage.items()}
    if plan.output is None:
        return results, counts
    keys = [(metric.name, metric.display_name) for metric in plan.metrics]
    _write_part(_part_path(plan.output, index, plan.part_format), results, dict(zip(keys, plan.labels)),
                plan.part_format)
    return [_lean(raw) for raw in results], counts


def _no_progress(label: str, records: int) -> None:
    """Progress on a cluster is reported per partition, by the client."""


def _unlean(part: list[_Lean]) -> MetricsEvaluationResult:
    return MetricsEvaluationResult.model_construct(metrics_result=[
        lean.aggregate.model_copy(update={"record_level_metrics": lean.records()}) for lean in part])


# ---------------------------------------------------------------------------
# The result of a run whose records were written per partition


class PartitionedResult(EvaluationResult):
    """The result of a cluster run that wrote its record results per partition (``output=``).

    It holds the metrics' aggregates without record results; the summary, checks and
    verdicts are those of every record (``summary()``, ``passed``, ``summary_text()``).
    ``parts`` lists the partition files in table order; ``to_df()`` reads them into the long
    table (one row per record and metric, as ``EvaluationResult.to_df``). ``to_json``,
    ``to_csv`` and ``to_df(wide=True)`` need every record in memory and are refused.
    """

    _summary: Any = PrivateAttr(default=None)
    _parts: list[str] = PrivateAttr(default_factory=list)

    @property
    def parts(self) -> list[str]:
        """The partition files, in table order."""
        return list(self._parts)

    def summary_view(self) -> Summary:
        return self._summary

    def to_df(self, wide: bool = False) -> "pd.DataFrame":
        """The record results of every partition file in table order, one row per record and metric
        (the rows of each metric in table order: partitions, then metrics within a partition)."""
        import pandas as pd

        if wide:
            raise ValueError(self._refusal("to_df(wide=True)"))
        frames = [_read_part(Path(path)) for path in self._parts]
        if not frames:
            return pd.DataFrame(columns=RECORD_COLUMNS)
        table = pd.concat(frames, ignore_index=True)
        order = {label: position for position, label in enumerate(self.labels())}
        return (table.assign(_metric=table["metric"].map(order)).sort_values("_metric", kind="stable")
                .drop(columns="_metric").reset_index(drop=True))

    def to_json(self, path: Any = None) -> str | None:
        raise ValueError(self._refusal("to_json()"))

    def to_csv(self, path: Any = None) -> str | None:
        raise ValueError(self._refusal("to_csv()"))

    def _refusal(self, what: str) -> str:
        folder = Path(self._parts[0]).parent if self._parts else "the output folder"
        return (f"{what} needs every record result in memory; this run wrote them per partition to "
                f"{folder} (read them with to_df(), or the files themselves)")


def _read_part(path: Path) -> "pd.DataFrame":
    """One partition file as rows of the long table."""
    import pandas as pd

    from veltrim.entities.evaluation_result import record_row
    from veltrim.result import _error_from_object

    if path.suffix == ".parquet":
        return pd.read_parquet(path)
    rows = []
    with path.open(encoding="utf-8") as handle:
        for line in handle:
            document = json.loads(line)
            fields = {key: value for key, value in document.items() if key not in ("metric", "passed")}
            if fields.get("errors"):
                fields["errors"] = [_error_from_object(item) for item in fields["errors"]]
            row = record_row(RecordMetricResult.model_validate(fields))
            row.update(metric=document["metric"], passed=document["passed"])
            rows.append(row)
    return pd.DataFrame(rows, columns=RECORD_COLUMNS)


# ---------------------------------------------------------------------------
# The client side


# An in-memory table (or one file) is cut into at most about this many partitions.
_TABLE_PARTITIONS = 16


def _partitions(data: Any, client: Any, chunk_size: int) -> tuple[list[Any], list[str] | None]:
    """The partitions as Dask delayed objects (or futures), and the files they are read from (None: one
    table).

    A Dask DataFrame keeps its partitions; a glob gives one partition per file, read on the workers;
    any other input (a DataFrame, records, one file) is read here and cut into partitions whose
    lengths are multiples of ``chunk_size``, so that its parts are those of a one-process run.
    """
    dask = _import_dask()
    if is_dask_collection(data):
        return list(data.to_delayed()), None
    if not is_glob(data) or os.path.exists(os.fspath(data)):
        from veltrim.records import as_table

        table, _ = as_table(data)
        size = chunk_size * max(1, -(-len(table) // (chunk_size * _TABLE_PARTITIONS)))
        pieces = [table.iloc[start:start + size].reset_index(drop=True) for start in range(0, len(table), size)]
        # keys of our own, not hashes of the contents: Dask hashes some slices of one table (text columns of
        # pandas' own string type) alike, and would take them for one piece
        run = uuid.uuid4().hex
        if client is not None:
            return list(client.scatter(pieces, hash=False)), None
        return [dask.delayed(piece, name=f"veltrim-piece-{run}-{index}")
                for index, piece in enumerate(pieces)], None
    pattern = os.fspath(data)
    files = sorted(globbing.glob(pattern))
    if not files:
        raise DataInputError(f"{pattern}: no file matches")
    formats = {Path(name).suffix.lower() for name in files}
    unknown = sorted(formats - set(RECORD_FORMATS))
    if unknown:
        raise DataInputError(f"{pattern}: unknown record format {unknown[0]!r}; use one of {', '.join(RECORD_FORMATS)}")
    return [dask.delayed(read_records, pure=True)(name) for name in files], files


def _where(index: int, files: list[str] | None) -> str:
    return f"partition {index}" + (f" ({files[index]})" if files else "")


def _first_records(parts: list[Any], files: list[str] | None, compute: Any) -> "pd.DataFrame":
    """The first records of the first partition that has any (to check the run against)."""
    dask = _import_dask()
    for part in parts:
        sample = compute([dask.delayed(_head, pure=True)(part)])[0]
        if len(sample):
            return sample.reset_index(drop=True)
    raise DataInputError("no records to evaluate" + (f" in {len(files)} files" if files else ""))


def _head(frame: "pd.DataFrame") -> "pd.DataFrame":
    return frame.head(_SAMPLE_ROWS)


def _check_surveys(surveys: list[_Survey], sample_columns: list[str], id_column: str,
                   files: list[str] | None) -> tuple[list[int], bool, bool]:
    """Offsets of the partitions, whether the table has record ids, whether its timestamps are all empty.

    Raises ``DataInputError`` as a one-process run over the whole table does (records counted from 1
    in the whole table), and for a partition that lacks columns of the first one.
    """
    from veltrim.records import _decoded, _id_text

    offsets, total = [], 0
    for survey in surveys:
        offsets.append(total)
        total += survey.length
    if total == 0:
        raise DataInputError("no records to evaluate")
    for index, survey in enumerate(surveys):
        if not survey.length:
            continue
        missing = [column for column in sample_columns if column not in survey.columns]
        if missing:
            raise DataInputError(f"{_where(index, files)} lacks the columns {', '.join(map(repr, missing[:5]))} "
                                 "of the first partition; every partition needs the same columns")
    with_ids = any(survey.ids is not None for survey in surveys if survey.length)
    for check in ("cells", "repeats") if with_ids else ():
        first: dict[str | None, int] = {}
        for index, survey in enumerate(surveys):
            if not survey.length:
                continue
            ids = survey.ids if survey.ids is not None else [None] * survey.length
            for position, identifier in enumerate(ids, start=offsets[index] + 1):
                if identifier is None and check == "cells":
                    raise DataInputError(
                        f"column {id_column!r}, record {position}: no record id; give every record an id, or "
                        "none at all (records are then numbered 1, 2, ...)")
                if check == "repeats":
                    seen = first.setdefault(identifier, position)
                    if seen != position:
                        raise DataInputError(
                            f"column {id_column!r}: records {seen} and {position} have the same id "
                            f"{identifier!r}; record ids must be unique")
            if survey.bad_id is not None and check == "cells":
                position, value = survey.bad_id
                _id_text(value, id_column, offsets[index] + position + 1)  # raises the one-process error
    for index, survey in enumerate(surveys):
        if survey.bad_text is not None:
            column, position, value = survey.bad_text
            _decoded(value, column, offsets[index] + position + 1)  # raises the one-process error
    timestamps_missing = all(survey.timestamps_missing for survey in surveys if survey.length)
    return offsets, with_ids, timestamps_missing


@contextlib.contextmanager
def _connected(client: Any, scheduler: str | None) -> Iterator[Any]:
    """The client to run on: the given one, one connected to ``scheduler`` for the block, the current
    default client, or None (Dask's synchronous scheduler in this process)."""
    _import_dask()
    if client is not None:
        yield client
        return
    from distributed import Client

    if scheduler:
        with Client(scheduler) as connected:
            yield connected
        return
    try:
        from distributed import get_client

        yield get_client()
    except ValueError:  # no client in this process
        yield None


@contextlib.contextmanager
def local_cluster(workers: int) -> Iterator[Any]:
    """A ``LocalCluster`` of ``workers`` worker processes on loopback (one thread each) and its client,
    closed when the block ends."""
    _import_dask()
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        yield client


def _computer(client: Any) -> Any:
    if client is not None:
        return lambda tasks: client.gather(client.compute(tasks))
    import dask

    return lambda tasks: list(dask.compute(*tasks, scheduler="synchronous"))


def _check_output(output: str | os.PathLike[str] | None, part_format: str) -> str | None:
    if part_format not in PART_FORMATS:
        raise ValueError(f"part_format must be one of {', '.join(PART_FORMATS)}, got {part_format!r}")
    if output is None:
        return None
    path = Path(output)
    if path.exists() and not path.is_dir():
        raise ValueError(f"{path}: output names a file; record results are written per partition into a folder")
    path.mkdir(parents=True, exist_ok=True)
    if part_format == "parquet":
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            raise ValueError("Parquet output needs pyarrow: pip install 'veltrim[parquet]'") from None
    return str(path.resolve())


def _staging(output: str | None) -> str | None:
    """A folder of this run's own inside ``output``: partitions write there, and their files are moved into
    ``output`` once every partition has succeeded (a failed run leaves an earlier run's files as they were)."""
    if output is None:
        return None
    return tempfile.mkdtemp(dir=output, prefix=".veltrim-run-")


def _write_summary(output: str, summary: Any, aggregates: Sequence[Any], parts: list[str]) -> None:
    from veltrim.result import _aggregate_fields, _dumps, write_atomically

    document = {"summary": summary.rows(), "metrics_result": [_aggregate_fields(a) for a in aggregates],
                "parts": parts}
    write_atomically(Path(output) / SUMMARY_FILE, _dumps(document) + "\n")


def evaluate_on_cluster(
    data: Any,
    metrics: Any = None,
    configuration: Any = None,
    *,
    client: Any = None,
    scheduler: str | None = None,
    api_client: Any = None,
    judge: Any = None,
    tools: Sequence[Any] | None = None,
    chunk_size: int | None = None,
    output: str | os.PathLike[str] | None = None,
    part_format: str = "jsonl",
    retries: int = DEFAULT_RETRIES,
    progress: Any = False,
    **kwargs: Any,
) -> "EvaluationResult":
    """Evaluate ``metrics`` over a Dask DataFrame (or a glob of record files) on a Dask cluster.

    ``client``: a ``distributed.Client``; ``scheduler``: the address of a scheduler to connect to for
    the call; neither: the current default client, else Dask's synchronous scheduler in this process
    (the partitions one after another).
    ``output``: a folder where each partition's record results are written (``part_format`` "jsonl"
    or "parquet") instead of being gathered here, and the summary with the aggregates to
    ``summary.json`` last; the result then holds the aggregates and the summary of every record,
    and ``result.to_df()`` reads the files back (see ``PartitionedResult``).
    Without ``output`` it returns an ``EvaluationResult`` with every record result in table order
    (its ``data`` is None: the table stays on the cluster).
    ``retries``: how many times a failed partition runs again. ``progress``: a bar (True: on stderr,
    or a stream) that advances as each partition's results arrive. The other arguments are those
    of ``veltrim.evaluate``.

    Raises the errors of ``veltrim.prepare`` before anything runs, and ``ClusterEvaluationError``
    (naming the partition and the reason) when a partition keeps failing.
    """
    from veltrim.api import DEFAULT_CHUNK_SIZE, _Collector, _judge_counters, prepare
    from veltrim.preflight import text_columns
    from veltrim.progress import Progress
    from veltrim.result import build_result

    if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
        raise ValueError(f"retries must be a whole number of at least 0, got {retries!r}")
    out = _check_output(output, part_format)
    dask = _import_dask()
    with _connected(client, scheduler) as connected:
        parts, files = _partitions(data, connected, chunk_size or DEFAULT_CHUNK_SIZE)
        compute = _computer(connected)
        sample = _first_records(parts, files, compute)
        evaluation = prepare(sample, metrics, configuration, api_client=api_client, judge=judge, tools=tools,
                             chunk_size=chunk_size or DEFAULT_CHUNK_SIZE, **kwargs)
        config = evaluation.configuration
        texts = list(text_columns(evaluation.metrics, config))
        surveys = compute([dask.delayed(_survey, pure=True)(part, config.record_id_field,
                                                             config.record_timestamp_field, texts)
                           for part in parts])
        offsets, ids_given, timestamps_missing = _check_surveys(surveys, list(sample.columns),
                                                                config.record_id_field, files)
        plan = _Plan(metrics=evaluation.metrics, labels=evaluation.labels, configuration=config,
                     api_client=evaluation.api_client, local_service=evaluation.local_service,
                     chunk_size=evaluation.chunk_size, options=evaluation.options,
                     text_columns=texts,
                     timestamp=datetime.datetime.now().isoformat() if timestamps_missing else None,
                     ids_given=ids_given, output=_staging(out), part_format=part_format,
                     judge_concurrency=evaluation.judge_concurrency, cache_dir=evaluation.cache_dir)
        pieces = _pieces([survey.length for survey in surveys], plan.chunk_size)
        work = [(index, dask.delayed(_evaluate_partition, pure=False)(
                    plan, index, offset, slices, *[parts[source] for source, _, _ in slices]))
                for index, offset, slices in pieces]
        records = {index: sum(last - first for _, first, last in slices) for index, _, slices in pieces}
        collector = _Collector(keep_records=out is None,
                               labels=dict(zip([(m.name, m.display_name) for m in plan.metrics], plan.labels)))
        collector.judge_usage = _judge_counters(plan.metrics, plan.labels)
        bar = Progress.for_run(sum(survey.length for survey in surveys) * len(plan.metrics), progress)
        try:
            for index, (raw_parts, counts) in _results(connected, work, retries, files):
                for label, cost in counts.items():
                    collector.judge_usage[label].add(**cost)
                for raw in raw_parts:
                    collector.take(_unlean(raw) if out is not None else raw)
                for label in plan.labels:
                    bar.advance(label, records[index])
            if out is not None:
                bar.stage("writing the summary")
        except BaseException:
            if plan.output is not None:
                shutil.rmtree(plan.output, ignore_errors=True)  # whole files of this run only
            raise
        finally:
            bar.close()
    aggregates = [tally.aggregate() for tally in collector.tallies.values()]
    if out is None or plan.output is None:
        return build_result(aggregates, None, config.record_id_field, judge_usage=collector.usage_counts())
    summary = collector.summary()
    names = [_part_path(out, index, part_format).name for index, _ in work]
    try:
        for name in names:  # each file whole: renamed from the run's own folder
            os.replace(Path(plan.output) / name, Path(out) / name)
        _write_summary(out, summary, aggregates, names)
    finally:
        shutil.rmtree(plan.output, ignore_errors=True)
    result = PartitionedResult(metrics_result=aggregates)
    result._id_column = config.record_id_field
    result._summary = summary
    result._parts = [str(Path(out) / name) for name in names]
    return result


def _results(client: Any, work: list[tuple[int, Any]], retries: int,
             files: list[str] | None) -> Iterator[tuple[int, list[Any]]]:
    """Each partition's results in table order, as they are needed (later ones run meanwhile)."""
    if client is None:
        import dask

        for index, task in work:
            try:
                (result,) = dask.compute(task, scheduler="synchronous")
            except Exception as error:
                raise ClusterEvaluationError(index, _where_reason(index, files, error)) from error
            yield index, result
        return
    futures = client.compute([task for _, task in work], retries=retries)
    try:
        for (index, _), future in zip(work, futures):
            try:
                result = future.result()
            except Exception as error:
                raise ClusterEvaluationError(index, _where_reason(index, files, error)) from error
            future.release()
            yield index, result
    finally:
        for future in futures:
            with contextlib.suppress(Exception):
                future.cancel()


def _where_reason(index: int, files: list[str] | None, error: BaseException) -> str:
    prefix = f"{files[index]}: " if files else ""
    return prefix + _one_line(error)
