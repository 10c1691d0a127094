"""The result of an evaluation, its summary and its exports (JSON, CSV, DataFrames).

``EvaluationResult`` holds every metric's aggregate with its record results. Its summary (one
row per metric) counts, besides mean, min and max, the records that carry errors and the
records that break the metric's thresholds; a metric passes when its mean and every record
keep its thresholds.

Exports write the same documents whether the records are all in memory (``to_json``,
``to_csv``) or were streamed part by part during a run (``ResultFiles``, used by the
command line):

- JSON: ``{"summary": [...], "metrics_result": [...]}``, one record result per line; errors are
  objects ``{"code", "message"}`` (with ``details`` when the service answered a JSON error
  body); NaN and infinite numbers are written as ``null``; every record carries ``passed``
  (its threshold verdict: true, false, or null without thresholds or without a value);
- CSV: one row per record and metric (``metric`` is the metric's label), NaN as an empty cell.

Files are written through a temporary file in the target's folder and renamed into place:
a failed write leaves an earlier file as it was. A new file gets the usual permissions (those
the umask allows), an existing one keeps its own, and a symbolic link keeps pointing at the
file it names, which is replaced.
"""

from __future__ import annotations

import ast
import contextlib
import csv
import functools
import io
import json
import math
import os
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Iterable, Iterator, Mapping, Sequence

from pydantic import PrivateAttr

from veltrim.combine import MetricTally, is_number, record_verdict
from veltrim.entities.base_classes import Error
from veltrim.entities.evaluation_result import (
    AggregateMetricResult,
    MetricsEvaluationResult,
    RecordMetricResult,
    record_row,
)
from veltrim.preflight import metric_labels

if TYPE_CHECKING:  # pragma: no cover
    import pandas as pd

__all__ = [
    "EvaluationResult",
    "MetricSummary",
    "OutputError",
    "ResultFiles",
    "Summary",
    "error_message",
    "write_atomically",
]

# Columns of the long table (one row per record and metric).
RECORD_COLUMNS = ["metric", "record_id", "record_timestamp", "name", "display_name", "method", "provider",
                  "group", "value", "passed", "label", "explanation", "errors"]
SUMMARY_COLUMNS = ["metric", "provider", "method", "mean", "min", "max", "records", "errors", "failing",
                   "thresholds", "passed"]


class OutputError(OSError):
    """An output file cannot be written; the message names the file the user gave."""


# ---------------------------------------------------------------------------
# Errors in readable form


def _decoded_body(message: str) -> dict[str, Any] | None:
    """The JSON error body a detection service answered, when ``message`` is its printed form."""
    text = message.strip()
    if not (text.startswith("{") and text.endswith("}")) or len(text) > 100_000:
        return None
    try:
        body = ast.literal_eval(text)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return None
    return body if isinstance(body, dict) and str(body) == message else None


def _body_message(body: Mapping[str, Any]) -> str | None:
    for key in ("message", "error", "detail"):
        value = body.get(key)
        if isinstance(value, str) and value.strip():
            return value
    errors = body.get("errors")
    if isinstance(errors, list) and errors and isinstance(errors[0], Mapping):
        return _body_message(errors[0])
    return None


def _read_error(message_en: str) -> tuple[str, dict[str, Any] | None]:
    body = _decoded_body(message_en)
    if body is None:
        return message_en, None
    return _body_message(body) or message_en, body


_read_error_cached = functools.lru_cache(maxsize=256)(_read_error)


def _readable(message_en: str) -> tuple[str, dict[str, Any] | None]:
    """The readable message and the decoded JSON error body (None: not one) of an error message.

    Short messages are kept for the last ones seen: a run's failed records mostly share a few
    messages, which exports read once per record. The body is only read, never changed.
    """
    return _read_error_cached(message_en) if len(message_en) <= 4096 else _read_error(message_en)


def error_message(code: str, message_en: str) -> str:
    """The readable message of an error: the service's own message when it answered a JSON error body."""
    return _readable(message_en)[0]


def _error_object(error: Error) -> dict[str, Any]:
    message, body = _readable(error.message_en)
    item: dict[str, Any] = {"code": error.code, "message": message}
    if body is not None:
        item["details"] = body
    if error.parameters is not None:
        item["parameters"] = error.parameters
    return item


def _error_from_object(item: Any) -> Any:
    if not isinstance(item, Mapping) or "message_en" in item:
        return item
    message = str(item["details"]) if "details" in item else item.get("message", "")
    error: dict[str, Any] = {"code": item.get("code", ""), "message_en": message}
    if item.get("parameters") is not None:
        error["parameters"] = item["parameters"]
    return error


def _errors_text(errors: Iterable[Error] | None) -> str | None:
    if not errors:
        return None
    return "; ".join(f"{error.code}: {error_message(error.code, error.message_en)}" for error in errors)


# ---------------------------------------------------------------------------
# JSON values


def _finite(value: Any) -> Any:
    """``value`` with NaN and infinite floats replaced by None (JSON has no such numbers)."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: _finite(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_finite(item) for item in value]
    return value


def _dumps(value: Any) -> str:
    return json.dumps(_finite(value), ensure_ascii=False, allow_nan=False, default=str)


def _record_object(record: RecordMetricResult, thresholds: Sequence[Any]) -> dict[str, Any]:
    document = record.model_dump(mode="json")
    document["errors"] = [_error_object(error) for error in record.errors] if record.errors else record.errors
    document["passed"] = record_verdict(record.value, thresholds)
    return document


def _record_line(record: RecordMetricResult, thresholds: Sequence[Any]) -> str:
    return _dumps(_record_object(record, thresholds))


def _record_lines(aggregate: AggregateMetricResult) -> Iterator[str]:
    thresholds = list(aggregate.thresholds)
    for record in aggregate.record_level_metrics:
        yield _record_line(record, thresholds)


def _aggregate_fields(aggregate: AggregateMetricResult) -> dict[str, Any]:
    document = aggregate.model_copy(update={"record_level_metrics": []}).model_dump(mode="json")
    document["errors"] = [_error_object(e) for e in aggregate.errors] if aggregate.errors else aggregate.errors
    return document


def _write_json(handle: IO[str], summary: "Summary", metrics: Sequence[tuple[dict[str, Any], Iterable[str]]]) -> None:
    """The JSON document: the summary rows, then each metric's fields with its record lines spliced in."""
    handle.write('{\n  "summary": [')
    rows = summary.rows()
    handle.write(",".join("\n    " + _dumps(row) for row in rows))
    handle.write("\n  ]," if rows else "],")
    handle.write('\n  "metrics_result": [')
    for position, (fields, lines) in enumerate(metrics):
        handle.write(("," if position else "") + "\n    {")
        for index, (key, value) in enumerate(fields.items()):
            handle.write(("," if index else "") + f"\n      {json.dumps(key)}: ")
            if key != "record_level_metrics":
                handle.write(_dumps(value))
                continue
            handle.write("[")
            first = True
            for line in lines:
                handle.write(("\n        " if first else ",\n        ") + line.rstrip("\n"))
                first = False
            handle.write("]" if first else "\n      ]")
        handle.write("\n    }")
    handle.write("\n  ]\n}\n" if metrics else "]\n}\n")


# ---------------------------------------------------------------------------
# CSV rows


def _csv_cell(value: Any) -> Any:
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return ""
    return value


def _record_row(label: str, record: RecordMetricResult, thresholds: Sequence[Any]) -> dict[str, Any]:
    row = record_row(record)
    row.update(metric=label, passed=record_verdict(record.value, thresholds), errors=_errors_text(record.errors))
    return row


def _csv_lines(rows: Iterable[dict[str, Any]]) -> Iterator[str]:
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    for row in rows:
        writer.writerow([_csv_cell(row[column]) for column in RECORD_COLUMNS])
        yield buffer.getvalue()
        buffer.seek(0)
        buffer.truncate()


def _csv_header() -> str:
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerow(RECORD_COLUMNS)
    return buffer.getvalue()


# ---------------------------------------------------------------------------
# The summary


def _threshold_text(threshold: Any) -> str:
    return f"{'>=' if threshold.type == 'lower_limit' else '<='} {threshold.value:g}"


def _plain_number(value: Any) -> float | int | None:
    return value if is_number(value) else None


@dataclass
class MetricSummary:
    """One metric of a run: its statistics, the records with errors and those that break its thresholds."""

    label: str
    name: str | None
    display_name: str | None
    provider: str | None
    method: str | None
    mean: float | int | None
    min: float | int | None
    max: float | int | None
    records: int
    errors: int
    failing: int
    thresholds: list[Any] = field(default_factory=list)
    reasons: list[tuple[str, int]] = field(default_factory=list)

    @classmethod
    def from_tally(cls, label: str, tally: MetricTally) -> "MetricSummary":
        aggregate = tally.aggregate()
        errors = tally.records_with_errors
        if not errors and aggregate.errors:
            errors = 1
        reasons: dict[str, int] = {}
        for (code, message), count in tally.reasons.items():
            text = f"{code}: {error_message(code, message)}"
            reasons[text] = reasons.get(text, 0) + count
        if not reasons and aggregate.errors:
            for error in aggregate.errors:
                text = f"{error.code}: {error_message(error.code, error.message_en)}"
                reasons[text] = reasons.get(text, 0) + 1
        return cls(label=label, name=aggregate.name, display_name=aggregate.display_name,
                   provider=aggregate.provider, method=aggregate.method, mean=_plain_number(aggregate.mean),
                   min=_plain_number(aggregate.min), max=_plain_number(aggregate.max),
                   records=aggregate.total_records, errors=errors, failing=tally.failing,
                   thresholds=list(aggregate.thresholds), reasons=list(reasons.items()))

    @property
    def mean_passed(self) -> bool | None:
        """Whether the mean keeps the thresholds (None without thresholds; False without a mean)."""
        if not self.thresholds:
            return None
        if self.mean is None:
            return False
        return not any(threshold.is_violated(self.mean) for threshold in self.thresholds)

    @property
    def passed(self) -> bool | None:
        """Whether the mean and every record keep the thresholds (None for a metric without thresholds)."""
        mean = self.mean_passed
        if mean is None:
            return None
        return mean and self.failing == 0

    @property
    def thresholds_text(self) -> str | None:
        return ", ".join(_threshold_text(t) for t in self.thresholds) or None


def _limit_text(limit: float | int | str) -> str:
    return limit if isinstance(limit, str) else f"{limit:g}"


class Summary:
    """The summary of a run: one ``MetricSummary`` per metric, in result order."""

    def __init__(self, metrics: Sequence[MetricSummary],
                 judge_usage: Mapping[str, Mapping[str, int]] | None = None) -> None:
        self.metrics = list(metrics)
        # per judge metric label: requests, retries, cache_hits, prompt_tokens, completion_tokens
        self.judge_usage = {label: dict(counts) for label, counts in (judge_usage or {}).items()}

    @classmethod
    def from_tallies(cls, tallies: Sequence[MetricTally],
                     judge_usage: Mapping[str, Mapping[str, int]] | None = None) -> "Summary":
        labels = metric_labels([tally.key for tally in tallies])
        return cls([MetricSummary.from_tally(label, tally) for label, tally in zip(labels, tallies)], judge_usage)

    @classmethod
    def of(cls, aggregates: Sequence[AggregateMetricResult]) -> "Summary":
        tallies = []
        for aggregate in aggregates:
            tally = MetricTally(keep_records=False)
            tally.add(aggregate)
            tallies.append(tally)
        return cls.from_tallies(tallies)

    def get(self, label: str) -> MetricSummary | None:
        return next((metric for metric in self.metrics if metric.label == label), None)

    @property
    def passed(self) -> bool:
        """True when no metric breaks its thresholds, by its mean or by a record."""
        return all(metric.passed is not False for metric in self.metrics)

    @property
    def records_failed(self) -> int:
        """How many record results carry errors, over all metrics."""
        return sum(metric.errors for metric in self.metrics)

    def rows(self) -> list[dict[str, Any]]:
        return [{
            "metric": metric.label, "provider": metric.provider, "method": metric.method, "mean": metric.mean,
            "min": metric.min, "max": metric.max, "records": metric.records, "errors": metric.errors,
            "failing": metric.failing, "thresholds": metric.thresholds_text, "passed": metric.passed,
        } for metric in self.metrics]

    def frame(self) -> "pd.DataFrame":
        import pandas as pd

        return pd.DataFrame(self.rows(), columns=SUMMARY_COLUMNS)

    def text(self) -> str:
        """An aligned text table (numbers to 4 decimals, "-" for none)."""
        header = ["metric", "provider", "method", "mean", "min", "max", "records", "errors", "failing",
                  "thresholds", "status"]
        lines = [header]
        for metric in self.metrics:
            status = "-" if metric.passed is None else ("pass" if metric.passed else "FAIL")
            lines.append([
                *(("-" if v is None else str(v)) for v in (metric.label, metric.provider, metric.method)),
                *("-" if v is None else f"{v:.4f}" for v in (metric.mean, metric.min, metric.max)),
                str(metric.records), str(metric.errors), str(metric.failing) if metric.thresholds else "-",
                metric.thresholds_text or "-", status,
            ])
        widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
        numeric = {3, 4, 5, 6, 7, 8}
        rendered = []
        for line in lines:
            cells = [cell.rjust(w) if i in numeric else cell.ljust(w) for i, (cell, w) in enumerate(zip(line, widths))]
            rendered.append("  ".join(cells).rstrip())
        usage = self.usage_text()
        return "\n".join(rendered) + (f"\n\n{usage}" if usage else "")

    def usage_text(self) -> str:
        """The judge metrics' requests (retries included), retries, cache hits and tokens, as a text table
        ("" when no judge metric ran)."""
        if not self.judge_usage:
            return ""
        header = ["judge metric", "requests", "retries", "cache hits", "prompt tokens", "completion tokens"]
        fields = ("requests", "retries", "cache_hits", "prompt_tokens", "completion_tokens")
        lines = [header] + [[label, *(str(counts.get(name, 0)) for name in fields)]
                            for label, counts in self.judge_usage.items()]
        widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
        return "\n".join("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                                   for i, (cell, w) in enumerate(zip(line, widths))).rstrip() for line in lines)

    def error_lines(self, reasons: int = 3) -> list[str]:
        """Per metric whose records failed: a line with the count, then its first distinct reasons."""
        lines = []
        for metric in self.metrics:
            if not metric.errors:
                continue
            lines.append(f"{metric.label}: {metric.errors} of {metric.records} records failed")
            for text, count in metric.reasons[:reasons]:
                short = " ".join(text.split())
                short = short if len(short) <= 200 else short[:197] + "..."
                lines.append(f"  {short}" + (f" ({count} records)" if count > 1 else ""))
            if len(metric.reasons) > reasons:
                lines.append(f"  ... and {len(metric.reasons) - reasons} more distinct reasons")
        return lines

    def failed_checks(
        self,
        *,
        fail_under: Sequence[tuple[str, float]] = (),
        fail_over: Sequence[tuple[str, float]] = (),
        check_thresholds: bool = False,
        max_failing_records: Sequence[tuple[str, float | int | str]] = (),
    ) -> list[str]:
        """The checks that fail, one message each (empty when all hold).

        ``fail_under``/``fail_over``: (label, limit) on the mean. ``check_thresholds``:
        every metric's mean and records must keep its thresholds. ``max_failing_records``:
        (label, N) allows up to N records (a whole number) or a share of the records
        ("5%", or a number below 1) to break that metric's thresholds; it is checked on its
        own too, and sets that metric's allowance for ``check_thresholds``.
        """
        failures = []
        for option, limits, below in (("--fail-under", fail_under, True), ("--fail-over", fail_over, False)):
            for label, limit in limits:
                metric = self.get(label)
                mean = metric.mean if metric else None
                if mean is None:
                    failures.append(f"{label} has no value to compare with {limit:g} ({option})")
                elif (mean < limit) if below else (mean > limit):
                    failures.append(f"{label} mean {mean:.4f} is {'below' if below else 'above'} {limit:g} ({option})")
        allowed = {label: limit for label, limit in max_failing_records}
        for metric in self.metrics:
            if check_thresholds and metric.mean_passed is False:
                shown = "no value" if metric.mean is None else f"mean {metric.mean:.4f}"
                failures.append(f"{metric.label} {shown} breaks its threshold {metric.thresholds_text} "
                                "(--check-thresholds)")
            if metric.label not in allowed and not check_thresholds:
                continue
            allowance = allowed.get(metric.label, 0)
            if metric.failing > allowed_records(allowance, metric.records):
                option = "--max-failing-records" if metric.label in allowed else "--check-thresholds"
                failures.append(f"{metric.label}: {metric.failing} of {metric.records} records break its threshold "
                                f"{metric.thresholds_text}, more than {_limit_text(allowance)} allowed ({option})")
        return failures


def allowed_records(limit: float | int | str, records: int) -> float:
    """How many failing records a limit allows: a whole number as it is, "P%" or a number below 1 as a share."""
    if isinstance(limit, str):
        text = limit.strip()
        if text.endswith("%"):
            return float(text[:-1]) / 100 * records
        limit = float(text)
    if 0 < limit < 1:
        return limit * records
    return limit


# ---------------------------------------------------------------------------
# The result


class EvaluationResult(MetricsEvaluationResult):
    """The result of ``evaluate``: every metric's aggregate with its record results.

    ``summary()`` gives one row per metric, ``to_df()`` one row per record and
    metric (``to_df(wide=True)``: one row per record, with the input columns and
    one column per metric), ``to_json()``/``to_csv()`` write them out,
    ``summary_text()`` is the table the command line prints, and ``passed`` tells
    whether every metric keeps its thresholds, by its mean and by every record.
    Metrics are known by their name, or by their display name when one name was
    evaluated more than once (their *label*).
    """

    _data: Any = PrivateAttr(default=None)
    _id_column: str = PrivateAttr(default="record_id")
    _judge_usage: dict = PrivateAttr(default_factory=dict)

    @property
    def judge_usage(self) -> dict[str, dict[str, int]]:
        """Per judge metric label: the judge requests sent (retries included), retries, cache hits and the
        prompt and completion tokens the endpoint reported (empty when no judge metric ran)."""
        return {label: dict(counts) for label, counts in self._judge_usage.items()}

    @property
    def data(self) -> "pd.DataFrame | None":
        """The evaluated table as the evaluation saw it (with record ids and timestamps filled in)."""
        return self._data

    def labels(self) -> list[str]:
        """The label of each metric, in result order."""
        return metric_labels([(a.name, a.display_name) for a in self.metrics_result])

    def summary_view(self) -> Summary:
        """The summary as an object: per metric statistics, error counts and reasons, threshold verdicts."""
        summary = Summary.of(self.metrics_result)
        summary.judge_usage = self.judge_usage
        return summary

    def metric_checks(self) -> list[dict[str, Any]]:
        """Per metric: its label, thresholds, mean, failing records and whether it passes.

        ``passed`` is None for a metric without thresholds, False when its mean
        breaks them (or there is no mean) or any record breaks them.
        """
        return [{"name": m.label, "thresholds": m.thresholds, "mean": m.mean, "failing": m.failing,
                 "passed": m.passed} for m in self.summary_view().metrics]

    @property
    def passed(self) -> bool:
        """True when no metric breaks its thresholds, by its mean or by a record (none: passed)."""
        return self.summary_view().passed

    def summary(self) -> "pd.DataFrame":
        """One row per metric: metric (label), provider, method, mean, min, max, records, errors (records
        with errors), failing (records that break the thresholds), thresholds, passed."""
        return self.summary_view().frame()

    def summary_text(self) -> str:
        """The summary as an aligned text table (numbers to 4 decimals, "-" for none)."""
        return self.summary_view().text()

    def __str__(self) -> str:
        return self.summary_text()

    def __repr__(self) -> str:
        names = [aggregate.name for aggregate in self.metrics_result]
        records = max((aggregate.total_records for aggregate in self.metrics_result), default=0)
        return f"EvaluationResult(metrics={names!r}, records={records})"

    def to_df(self, wide: bool = False) -> "pd.DataFrame":
        """The record results as a DataFrame.

        Long (default): one row per record and metric, columns metric (label),
        record_id, record_timestamp, name, display_name, method, provider, group,
        value, passed (the record's threshold verdict), label, explanation and
        errors ("code: message" joined by "; ").

        ``wide=True``: one row per record, in record order, with the evaluated
        table's columns and one column of values per metric label.
        """
        import pandas as pd

        labels = self.labels()
        if not wide:
            rows = [_record_row(label, record, aggregate.thresholds)
                    for label, aggregate in zip(labels, self.metrics_result)
                    for record in aggregate.record_level_metrics]
            return pd.DataFrame(rows, columns=RECORD_COLUMNS)
        if self._data is not None:
            table = self._data.copy()
            ids = table[self._id_column].tolist()
        else:
            ids = list(dict.fromkeys(record.record_id for aggregate in self.metrics_result
                                     for record in aggregate.record_level_metrics))
            table = pd.DataFrame({"record_id": ids})
        for label, aggregate in zip(labels, self.metrics_result):
            by_id = {record.record_id: record.value for record in aggregate.record_level_metrics}
            table[label] = [by_id.get(identifier) for identifier in ids]
        return table

    def _json_metrics(self) -> list[tuple[dict[str, Any], Iterable[str]]]:
        return [(_aggregate_fields(aggregate), _record_lines(aggregate)) for aggregate in self.metrics_result]

    def to_json(self, path: str | os.PathLike[str] | None = None) -> str | None:
        """The result as JSON: ``{"summary": [...], "metrics_result": [...]}`` (see the module text).

        Without ``path`` the text is returned; with it, the file is written
        through a temporary file renamed into place, and None returned.
        ``EvaluationResult.from_json`` reads it back.
        """
        if path is None:
            buffer = io.StringIO()
            _write_json(buffer, self.summary_view(), self._json_metrics())
            return buffer.getvalue()
        with atomic_output(path) as handle:
            _write_json(handle, self.summary_view(), self._json_metrics())
        return None

    @classmethod
    def from_json(cls, text: str) -> "EvaluationResult":
        """Read a result written by ``to_json`` (the summary is recomputed, not read)."""
        document = json.loads(text)
        metrics = []
        for aggregate in document["metrics_result"]:
            aggregate = dict(aggregate)
            if aggregate.get("errors"):
                aggregate["errors"] = [_error_from_object(item) for item in aggregate["errors"]]
            records = []
            for record in aggregate.get("record_level_metrics", []):
                record = {key: value for key, value in record.items() if key != "passed"}
                if record.get("errors"):
                    record["errors"] = [_error_from_object(item) for item in record["errors"]]
                records.append(record)
            aggregate["record_level_metrics"] = records
            metrics.append(aggregate)
        return cls.model_validate({"metrics_result": metrics})

    def to_csv(self, path: str | os.PathLike[str] | None = None) -> str | None:
        """The rows of ``to_df()`` as CSV; returned as text, or written to ``path`` through a temporary file."""
        lines = _csv_lines(_record_row(label, record, aggregate.thresholds)
                           for label, aggregate in zip(self.labels(), self.metrics_result)
                           for record in aggregate.record_level_metrics)
        if path is None:
            return _csv_header() + "".join(lines)
        with atomic_output(path) as handle:
            handle.write(_csv_header())
            handle.writelines(lines)
        return None


def build_result(aggregates: Sequence[AggregateMetricResult], data: Any = None,
                 id_column: str = "record_id",
                 judge_usage: Mapping[str, Mapping[str, int]] | None = None) -> EvaluationResult:
    result = EvaluationResult(metrics_result=list(aggregates))
    result._data = data
    result._id_column = id_column
    result._judge_usage = {label: dict(counts) for label, counts in (judge_usage or {}).items()}
    return result


# ---------------------------------------------------------------------------
# Writing files


def _umask() -> int:
    with contextlib.suppress(OSError, ValueError):
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    mask = os.umask(0o022)  # no /proc: read it by setting it (and put it back at once)
    os.umask(mask)
    return mask


def _cannot_write(path: str | os.PathLike[str], error: OSError) -> OutputError:
    reason = error.strerror or " ".join(str(error).split()) or type(error).__name__
    return OutputError(error.errno, f"{os.fspath(path)}: cannot write the file ({reason})")


class AtomicOutput:
    """A text file written through a temporary file in the target's folder and renamed into place.

    ``open()`` creates the temporary file (so an unwritable folder is found
    before any work); ``commit()`` flushes it to disk, gives it the target's
    permissions and renames it over the target (the file a symbolic link names,
    not the link); ``discard()`` removes it. Errors are ``OutputError`` naming
    the path the user gave.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = path
        self.target = Path(os.path.realpath(path))
        self.handle: IO[str] | None = None
        self.temporary: str | None = None

    def open(self) -> IO[str]:
        try:
            descriptor, self.temporary = tempfile.mkstemp(dir=self.target.parent, prefix=f".{self.target.name}.",
                                                          suffix=".tmp")
            self.handle = os.fdopen(descriptor, "w", encoding="utf-8", newline="")
        except OSError as error:
            raise _cannot_write(self.path, error) from None
        return self.handle

    def commit(self) -> None:
        assert self.handle is not None and self.temporary is not None
        try:
            self.handle.flush()
            os.fsync(self.handle.fileno())
            self.handle.close()
            try:
                mode = self.target.stat().st_mode & 0o7777
            except FileNotFoundError:
                mode = 0o666 & ~_umask()
            os.chmod(self.temporary, mode)
            os.replace(self.temporary, self.target)
        except OSError as error:
            self.discard()
            raise _cannot_write(self.path, error) from None
        self.temporary = None

    def discard(self) -> None:
        if self.handle is not None:
            with contextlib.suppress(OSError):
                self.handle.close()
        if self.temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.temporary)
            self.temporary = None


@contextlib.contextmanager
def atomic_output(path: str | os.PathLike[str]) -> Iterator[IO[str]]:
    """Write a text file through ``AtomicOutput``: renamed into place when the block ends without error."""
    output = AtomicOutput(path)
    handle = output.open()
    try:
        yield handle
    except BaseException:
        output.discard()
        raise
    try:
        output.commit()
    except BaseException:
        output.discard()
        raise


def write_atomically(path: str | os.PathLike[str], text: str) -> None:
    """Write ``text`` to ``path`` through a temporary file in the same folder, renamed into place.

    On any failure the temporary file is removed and ``path`` is left as it was.
    """
    with atomic_output(path) as handle:
        handle.write(text)


class ResultFiles:
    """A results file (.json or .csv) written while a run goes on, part by part.

    Each metric's record results go to a spool file of their own as their parts
    arrive (``add``); ``finish`` writes the document (summary and metric fields
    first, in JSON) with the spooled records copied in, and renames it into place.
    Only the spools and the document are on disk; nothing grows in memory.
    """

    FORMATS = (".json", ".csv")

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = path
        self.format = Path(path).suffix.lower()
        if self.format not in self.FORMATS:
            raise ValueError(f"{os.fspath(path)}: results are written as {' or '.join(self.FORMATS)}")
        self.output = AtomicOutput(path)
        self.handle = self.output.open()
        self.spools: dict[Any, IO[str]] = {}
        self.labels: dict[Any, str] = {}

    def _spool(self, key: Any) -> IO[str]:
        spool = self.spools.get(key)
        if spool is None:
            try:
                spool = tempfile.TemporaryFile("w+", encoding="utf-8", newline="", dir=self.output.target.parent)
            except OSError as error:
                raise _cannot_write(self.path, error) from None
            self.spools[key] = spool
        return spool

    def add(self, key: Any, label: str, part: AggregateMetricResult) -> None:
        """Spool the record results of one part of one metric (``key`` tells the metrics apart)."""
        spool = self._spool(key)
        try:
            if self.format == ".json":
                spool.writelines(_record_line(record, part.thresholds) + "\n" for record in part.record_level_metrics)
            else:
                spool.writelines(_csv_lines(_record_row(label, record, part.thresholds)
                                            for record in part.record_level_metrics))
        except OSError as error:
            raise _cannot_write(self.path, error) from None

    def _lines(self, key: Any) -> Iterator[str]:
        spool = self.spools.get(key)
        if spool is None:
            return iter(())
        spool.seek(0)
        return iter(spool)

    def finish(self, summary: Summary, aggregates: Sequence[tuple[Any, AggregateMetricResult]]) -> None:
        """Write the document for ``aggregates`` (key, aggregate without records) and rename it into place."""
        try:
            if self.format == ".json":
                _write_json(self.handle, summary,
                            [(_aggregate_fields(aggregate), self._lines(key)) for key, aggregate in aggregates])
            else:
                self.handle.write(_csv_header())
                for key, _ in aggregates:
                    spool = self.spools.get(key)
                    if spool is not None:
                        spool.seek(0)
                        shutil.copyfileobj(spool, self.handle)
        except OSError as error:
            self.discard()
            raise _cannot_write(self.path, error) from None
        self._close_spools()
        self.output.commit()

    def _close_spools(self) -> None:
        for spool in self.spools.values():
            with contextlib.suppress(OSError):
                spool.close()
        self.spools.clear()

    def discard(self) -> None:
        """Remove everything written so far; the target stays as it was."""
        self._close_spools()
        self.output.discard()
