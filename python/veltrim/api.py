"""The public entry points: ``evaluate`` and ``evaluate_async`` over a table of records.

::

    import veltrim

    result = veltrim.evaluate("examples/rag.csv", ["faithfulness", "pii", "keyword:keywords=refund"])
    print(result.summary_text())
    result.to_df(); result.to_json("scores.json"); result.to_csv("scores.csv")

Defaults that need nothing configured:

- detection metrics ("hap", "pii", ...) run against a local detection service
  started in-process on a loopback port for the evaluation and stopped after
  it, unless an API client is given or ``VELTRIM_URL`` names a service;
- library metrics use their lexical method ("token_recall") unless another
  method is asked for;
- judge metrics (a library metric with ``method="llm_as_judge"``, criteria
  metrics) use the ``judge`` argument, the configuration's ``llm_judge``, or
  the OpenAI-compatible endpoint named by ``VELTRIM_JUDGE_URL``,
  ``VELTRIM_JUDGE_MODEL`` and ``VELTRIM_JUDGE_API_KEY``; with none of these
  they fail before anything runs, with ``JudgeNotConfiguredError``.
"""

from __future__ import annotations

import contextlib
import io
import json
import math
import os
import secrets
import sys
import time
import uuid
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterable, Mapping, Sequence

from pydantic import PrivateAttr

from veltrim.entities.evaluation_result import MetricsEvaluationResult
from veltrim.entities.metric import GenAIMetric

if TYPE_CHECKING:  # pragma: no cover
    import pandas as pd

    from veltrim.clients.api_client import APIClient
    from veltrim.config import AgenticAIConfiguration, GenAIConfiguration
    from veltrim.entities.llm_judge import LLMJudge

__all__ = [
    "DataInputError",
    "EvaluationResult",
    "JUDGE_ENV_API_KEY",
    "JUDGE_ENV_MODEL",
    "JUDGE_ENV_URL",
    "JudgeNotConfiguredError",
    "evaluate",
    "evaluate_async",
    "infer_configuration",
    "judge_from_environment",
    "read_records",
    "resolve_metrics",
    "write_atomically",
]

JUDGE_ENV_URL = "VELTRIM_JUDGE_URL"
JUDGE_ENV_MODEL = "VELTRIM_JUDGE_MODEL"
JUDGE_ENV_API_KEY = "VELTRIM_JUDGE_API_KEY"
SERVICE_ENV_URL = "VELTRIM_URL"


class DataInputError(ValueError):
    """The records cannot be read: a missing or unreadable file, an unknown format, no records."""


class JudgeNotConfiguredError(ValueError):
    """A judge metric is asked for and no judge model is configured."""


# ---------------------------------------------------------------------------
# Reading records

_CSV = (".csv",)
_JSON_LINES = (".jsonl", ".ndjson")
_JSON = (".json",)
_PARQUET = (".parquet", ".pq")
RECORD_FORMATS = _CSV + _JSON_LINES + _JSON + _PARQUET


def _read_json_lines(path: Path) -> list[dict[str, Any]]:
    records = []
    with path.open(encoding="utf-8") as handle:
        for number, line in enumerate(handle, start=1):
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except ValueError as error:
                raise DataInputError(f"{path}: line {number} is not valid JSON ({error.msg})") from None
            if not isinstance(record, dict):
                raise DataInputError(f"{path}: line {number} is not a JSON object")
            records.append(record)
    return records


def read_records(path: str | os.PathLike[str]) -> "pd.DataFrame":
    """Read a table of records from CSV, JSON Lines (.jsonl/.ndjson), JSON (a list of objects) or Parquet.

    CSV cells are read as text (an empty cell is missing); list cells such as
    contexts may be written as JSON or Python list text. Parquet needs pyarrow.
    Raises ``DataInputError`` with a one-line message when the file is missing,
    unreadable, of an unknown format or holds no records.
    """
    import pandas as pd

    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in RECORD_FORMATS:
        raise DataInputError(f"{path}: unknown record format {suffix or '(no extension)'!r}; "
                             f"use one of {', '.join(RECORD_FORMATS)}")
    if not path.is_file():
        raise DataInputError(f"{path}: no such file")
    try:
        if suffix in _CSV:
            frame = pd.read_csv(path, dtype=str, keep_default_na=False, na_values=[""])
        elif suffix in _JSON_LINES:
            frame = pd.DataFrame(_read_json_lines(path))
        elif suffix in _JSON:
            with path.open(encoding="utf-8") as handle:
                try:
                    loaded = json.load(handle)
                except ValueError as error:
                    raise DataInputError(f"{path}: not valid JSON ({error})") from None
            if not isinstance(loaded, list) or not all(isinstance(item, dict) for item in loaded):
                raise DataInputError(f"{path}: a JSON record file holds a list of objects")
            frame = pd.DataFrame(loaded)
        else:
            frame = _read_parquet(path)
    except DataInputError:
        raise
    except pd.errors.EmptyDataError:
        raise DataInputError(f"{path}: the file is empty") from None
    except (pd.errors.ParserError, UnicodeDecodeError, OSError) as error:
        detail = " ".join(str(error).split())
        raise DataInputError(f"{path}: cannot read the file ({detail})") from None
    if frame.empty:
        raise DataInputError(f"{path}: no records")
    return frame


def _read_parquet(path: Path) -> "pd.DataFrame":
    import pandas as pd

    try:
        return pd.read_parquet(path)
    except ImportError:
        raise DataInputError(
            f"{path}: reading Parquet needs pyarrow, which is not installed (pip install pyarrow)"
        ) from None
    except (ValueError, OSError) as error:
        detail = " ".join(str(error).split())
        raise DataInputError(f"{path}: cannot read the Parquet file ({detail})") from None


def _as_frame(data: Any) -> tuple["pd.DataFrame", bool]:
    """The records as a DataFrame of our own (never the caller's object), and whether read from a file."""
    import pandas as pd

    if isinstance(data, (str, os.PathLike)):
        return read_records(data), True
    if isinstance(data, pd.DataFrame):
        frame = data.copy()
    elif isinstance(data, Mapping):
        frame = pd.DataFrame([dict(data)])
    elif isinstance(data, Sequence) and not isinstance(data, (bytes, bytearray)):
        if not all(isinstance(item, Mapping) for item in data):
            raise DataInputError("data given as a list must hold one mapping (dict) per record")
        frame = pd.DataFrame([dict(item) for item in data])
    else:
        raise TypeError(
            "data must be a DataFrame, a dict, a list of dicts or a path to a record file, "
            f"got {type(data).__name__}"
        )
    if frame.empty:
        raise DataInputError("no records to evaluate")
    return frame, False


# ---------------------------------------------------------------------------
# Configuration

# Column names recognised when no configuration says which column is which (first present wins).
COLUMN_ROLES: dict[str, tuple[str, ...]] = {
    "input_fields": ("input_text", "question", "input", "prompt", "query"),
    "output_fields": ("generated_text", "answer", "output", "response"),
    "context_fields": ("context", "contexts"),
    "reference_fields": ("ground_truth", "ground_truths", "reference", "expected_answer"),
}


def infer_configuration(
    columns: Iterable[str],
    overrides: Mapping[str, Any] | None = None,
) -> "GenAIConfiguration | AgenticAIConfiguration":
    """A configuration for a table with these ``columns``.

    Each role (input, output, context, reference) takes the first present
    column of ``COLUMN_ROLES`` ("question", "answer", "contexts",
    "ground_truth", ...); a role with none is left empty, except the input,
    which keeps the configuration's default column ("input_text").
    ``overrides`` (configuration fields, as in a configuration file) win. The
    result is an ``AgenticAIConfiguration`` when tools are configured,
    otherwise a ``GenAIConfiguration``.
    """
    from veltrim.config import AgenticAIConfiguration, GenAIConfiguration

    present = set(columns)
    fields: dict[str, Any] = {}
    for role, names in COLUMN_ROLES.items():
        found = [name for name in names if name in present][:1]
        # A table without answers, contexts or references has none of them (the input keeps its
        # default column, which every detector reads, so that its absence is reported by name).
        if found or role != "input_fields":
            fields[role] = found
    fields.update(overrides or {})
    kind = AgenticAIConfiguration if fields.get("tools") else GenAIConfiguration
    return kind(**fields)


def _configuration(configuration: Any, frame: "pd.DataFrame", tools: Any) -> Any:
    from veltrim.config import AgenticAIConfiguration, GenAIConfiguration

    if configuration is None or isinstance(configuration, Mapping):
        overrides = dict(configuration or {})
        if tools is not None:
            overrides["tools"] = tools
        return infer_configuration(frame.columns, overrides)
    if not isinstance(configuration, (GenAIConfiguration, AgenticAIConfiguration)):
        raise TypeError(
            "configuration must be a GenAIConfiguration, an AgenticAIConfiguration, a dict of their fields "
            f"or None, got {type(configuration).__name__}"
        )
    if tools is not None:
        configuration = configuration.model_copy(update={"tools": list(tools)})
    return configuration


# ---------------------------------------------------------------------------
# Judges


def judge_from_environment(environ: Mapping[str, str] | None = None) -> "LLMJudge | None":
    """The judge of ``VELTRIM_JUDGE_URL``/``VELTRIM_JUDGE_MODEL``/``VELTRIM_JUDGE_API_KEY`` (None: none set).

    The URL is the base of an OpenAI-compatible chat-completions API (for
    example ``http://127.0.0.1:8000/v1``). Setting only some of the three is
    an error naming the missing ones.
    """
    from veltrim.entities.credentials import OpenAICredentials
    from veltrim.entities.foundation_model import OpenAIFoundationModel, OpenAIModelProvider
    from veltrim.entities.llm_judge import LLMJudge

    env = os.environ if environ is None else environ
    values = {name: env.get(name, "").strip() for name in (JUDGE_ENV_URL, JUDGE_ENV_MODEL, JUDGE_ENV_API_KEY)}
    if not any(values.values()):
        return None
    missing = [name for name, value in values.items() if not value]
    if missing:
        raise JudgeNotConfiguredError(
            f"the judge model is configured only in part: set {', '.join(missing)} as well "
            f"(an API key is needed even by servers that ignore it; any text will do there)"
        )
    return LLMJudge(model=OpenAIFoundationModel(
        model_id=values[JUDGE_ENV_MODEL],
        provider=OpenAIModelProvider(credentials=OpenAICredentials(api_key=values[JUDGE_ENV_API_KEY],
                                                                   url=values[JUDGE_ENV_URL])),
    ))


def _as_judge(judge: Any) -> "LLMJudge":
    from veltrim.entities.foundation_model import CustomFoundationModel, FoundationModel
    from veltrim.entities.llm_judge import LLMJudge

    if isinstance(judge, LLMJudge):
        return judge
    if isinstance(judge, FoundationModel):
        return LLMJudge(model=judge)
    if callable(judge):
        name = getattr(judge, "__name__", None) or type(judge).__name__
        return LLMJudge(model=CustomFoundationModel(scoring_fn=judge, model_name=name))
    raise TypeError(f"judge must be an LLMJudge, a foundation model or a function, got {type(judge).__name__}")


_NO_JUDGE = (
    "needs a judge model and none is configured: set {url}, {model} and {key} to an OpenAI-compatible "
    "chat-completions endpoint, or, from Python, pass judge=... to evaluate() (a function from prompt to answer, "
    "or a foundation model)"
)


def _apply_judge(metrics: list[GenAIMetric], configuration: Any, judge: Any) -> Any:
    """Give the configuration a judge when a metric needs one; fail clearly when there is none."""
    from veltrim.entities.foundation_model import CustomFoundationModel
    from veltrim.metrics.criteria import CriteriaJudgeMetric
    from veltrim.metrics.registry import needs_judge, unwrap

    wanting = [metric for metric in metrics if needs_judge(metric)]
    if not wanting:
        return configuration
    chosen = configuration.llm_judge
    if judge is not None:
        chosen = _as_judge(judge)
    if chosen is None:
        chosen = judge_from_environment()
    names = ", ".join(repr(metric.name) for metric in wanting)
    if chosen is None:
        raise JudgeNotConfiguredError(
            f"metric {names} " + _NO_JUDGE.format(url=JUDGE_ENV_URL, model=JUDGE_ENV_MODEL, key=JUDGE_ENV_API_KEY)
        )
    if isinstance(chosen.model, CustomFoundationModel):
        criteria = [metric.name for metric in wanting if isinstance(unwrap(metric), CriteriaJudgeMetric)]
        if criteria:
            raise JudgeNotConfiguredError(
                f"criteria metric(s) {', '.join(map(repr, criteria))} need a model endpoint as judge "
                "(an OpenAI-compatible one, for example); a Python function judges only the library "
                "metrics with method llm_as_judge"
            )
    if chosen is configuration.llm_judge:
        return configuration
    return configuration.model_copy(update={"llm_judge": chosen})


# ---------------------------------------------------------------------------
# Metrics


def resolve_metrics(metrics: Any) -> list[GenAIMetric]:
    """Metric objects for ``metrics``: one metric or metric text, or a list mixing both.

    Texts are read by ``veltrim.metrics.registry.parse_metric``
    ("faithfulness", "keyword:keywords=a|b", ...). Raises ``MetricTextError``
    for an unknown name or option.
    """
    from veltrim.metrics.registry import parse_metric

    if isinstance(metrics, (str, GenAIMetric)):
        metrics = [metrics]
    if not isinstance(metrics, (list, tuple)):
        raise TypeError(f"metrics must be a list of metrics or metric names, got {type(metrics).__name__}")
    if not metrics:
        raise ValueError("no metrics to evaluate")
    resolved: list[GenAIMetric] = []
    for metric in metrics:
        if isinstance(metric, str):
            resolved.append(parse_metric(metric))
        elif isinstance(metric, GenAIMetric):
            resolved.append(metric)
        else:
            raise TypeError(f"a metric must be a GenAIMetric or a metric name, got {type(metric).__name__}")
    names = [metric.name for metric in resolved]
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        raise ValueError(f"metric(s) asked for more than once: {', '.join(repeated)} "
                         "(give one a display_name and a different name, or keep one)")
    return resolved


def _uses_detection(metrics: list[GenAIMetric]) -> bool:
    from veltrim.metrics.registry import DETECTION_SERVICE, provider_of

    pending = list(metrics)
    while pending:
        metric = pending.pop()
        if provider_of(metric) == DETECTION_SERVICE:
            return True
        pending.extend(metric.metric_dependencies)
    return False


def _service_client(metrics: list[GenAIMetric], api_client: Any) -> tuple[Any, bool]:
    """The API client to pass on, and whether a local detection service must be started instead.

    A given client is used as it is. Without one, detection metrics use the
    service the ``VELTRIM_*`` variables name (a client read from the
    environment now, not one cached from an earlier call) or, when
    ``VELTRIM_URL`` is unset, a local service.
    """
    if api_client is not None or not _uses_detection(metrics):
        return api_client, False
    if not os.environ.get(SERVICE_ENV_URL, "").strip():
        return None, True
    from veltrim.clients.api_client import APIClient

    return APIClient(), False


def _local_credentials() -> tuple[str, str]:
    return secrets.token_urlsafe(24), str(uuid.uuid4())


def _local_client(url: str, api_key: str, instance_id: str) -> "APIClient":
    from veltrim.clients.api_client import APIClient
    from veltrim.entities.credentials import Credentials

    credentials = Credentials(url=url, version="local", api_key=api_key, service_instance_id=instance_id)
    return APIClient(credentials, environ={})


# ---------------------------------------------------------------------------
# Progress


class _Progress:
    """A one-line progress bar of finished metrics, redrawn on ``stream``."""

    WIDTH = 24

    def __init__(self, total: int, stream: Any) -> None:
        self.total, self.stream = total, stream
        self.done = 0
        self.started = time.monotonic()
        self._draw("")

    def _draw(self, last: str) -> None:
        filled = self.WIDTH * self.done // max(self.total, 1)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        elapsed = time.monotonic() - self.started
        self.stream.write(f"\r[{bar}] {self.done}/{self.total} metrics {elapsed:5.1f}s {last[:30]:<30}")
        self.stream.flush()

    def advance(self, name: str) -> None:
        self.done += 1
        self._draw(name)

    def close(self) -> None:
        self.stream.write("\n")
        self.stream.flush()


class _Reporting(GenAIMetric):
    """Evaluates ``inner`` unchanged and tells the progress bar when it has finished."""

    inner: GenAIMetric
    _report: Callable[[str], None] = PrivateAttr()

    @classmethod
    def wrap(cls, inner: GenAIMetric, report: Callable[[str], None]) -> "_Reporting":
        wrapper = cls(inner=inner, name=inner.name, display_name=inner.display_name, method=inner.method,
                      group=inner.group, thresholds=list(inner.thresholds),
                      metric_dependencies=list(inner.metric_dependencies))
        wrapper._report = report
        return wrapper

    def evaluate(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        try:
            return self.inner.evaluate(data=data, configuration=configuration, **kwargs)
        finally:
            self._report(self.inner.name)

    async def evaluate_async(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        try:
            return await self.inner.evaluate_async(data=data, configuration=configuration, **kwargs)
        finally:
            self._report(self.inner.name)


@contextlib.contextmanager
def _progress_metrics(metrics: list[GenAIMetric], progress: bool | Any):
    if not progress:
        yield metrics
        return
    stream = sys.stderr if progress is True else progress
    bar = _Progress(len(metrics), stream)
    try:
        yield [_Reporting.wrap(metric, bar.advance) for metric in metrics]
    finally:
        bar.close()


# ---------------------------------------------------------------------------
# The result


def _threshold_text(threshold: Any) -> str:
    return f"{'>=' if threshold.type == 'lower_limit' else '<='} {threshold.value:g}"


def _number(value: Any) -> float | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return None if isinstance(value, float) and math.isnan(value) else value


class EvaluationResult(MetricsEvaluationResult):
    """The result of ``evaluate``: every metric's aggregate with its record results.

    ``to_df()`` gives one row per record and metric, ``summary()`` one row per
    metric, ``to_json()``/``to_csv()`` write them out, ``summary_text()`` is
    the readable table the command line prints, and ``passed`` tells whether
    every metric's thresholds hold.
    """

    _data: Any = PrivateAttr(default=None)

    @property
    def data(self) -> "pd.DataFrame | None":
        """The evaluated table as the evaluation saw it (with record ids and timestamps filled in)."""
        return self._data

    def metric_checks(self) -> list[dict[str, Any]]:
        """Per metric: its thresholds, and whether the mean keeps them.

        ``passed`` is None for a metric without thresholds, and False for a
        metric with thresholds but no numeric mean (nothing could be checked).
        """
        checks = []
        for aggregate in self.metrics_result:
            mean = _number(aggregate.mean)
            thresholds = list(aggregate.thresholds)
            if not thresholds:
                passed = None
            elif mean is None:
                passed = False
            else:
                passed = not any(threshold.is_violated(mean) for threshold in thresholds)
            checks.append({"name": aggregate.name, "thresholds": thresholds, "mean": mean, "passed": passed})
        return checks

    @property
    def passed(self) -> bool:
        """True when no metric breaks its thresholds (metrics without thresholds count as passed)."""
        return all(check["passed"] is not False for check in self.metric_checks())

    def summary(self) -> "pd.DataFrame":
        """One row per metric: name, provider, method, mean, min, max, records, errors, thresholds, passed.

        ``errors`` counts the records whose result carries errors (plus one when
        the metric's aggregate itself carries errors but no record does).
        """
        import pandas as pd

        rows = []
        for aggregate, check in zip(self.metrics_result, self.metric_checks()):
            record_errors = sum(1 for record in aggregate.record_level_metrics if record.errors)
            if not record_errors and aggregate.errors:
                record_errors = 1
            rows.append({
                "metric": aggregate.name,
                "provider": aggregate.provider,
                "method": aggregate.method,
                "mean": _number(aggregate.mean),
                "min": _number(aggregate.min),
                "max": _number(aggregate.max),
                "records": aggregate.total_records,
                "errors": record_errors,
                "thresholds": ", ".join(_threshold_text(t) for t in check["thresholds"]) or None,
                "passed": check["passed"],
            })
        columns = ["metric", "provider", "method", "mean", "min", "max", "records", "errors", "thresholds", "passed"]
        return pd.DataFrame(rows, columns=columns)

    def summary_text(self) -> str:
        """The summary as an aligned text table (numbers to 4 decimals, "-" for none)."""
        frame = self.summary()
        header = ["metric", "provider", "method", "mean", "min", "max", "records", "errors", "thresholds", "status"]
        lines = [header]
        for row in frame.itertuples(index=False):
            status = "-" if _missing(row.passed) else ("pass" if row.passed else "FAIL")
            lines.append([
                *(("-" if _missing(v) else str(v)) for v in (row.metric, row.provider, row.method)),
                *("-" if _missing(v) else f"{v:.4f}" for v in (row.mean, row.min, row.max)),
                str(row.records), str(row.errors), "-" if _missing(row.thresholds) else row.thresholds, status,
            ])
        widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
        numeric = {3, 4, 5, 6, 7}
        rendered = []
        for line in lines:
            cells = [cell.rjust(w) if i in numeric else cell.ljust(w) for i, (cell, w) in enumerate(zip(line, widths))]
            rendered.append("  ".join(cells).rstrip())
        return "\n".join(rendered)

    def __str__(self) -> str:
        return self.summary_text()

    def __repr__(self) -> str:
        names = [aggregate.name for aggregate in self.metrics_result]
        records = max((aggregate.total_records for aggregate in self.metrics_result), default=0)
        return f"EvaluationResult(metrics={names!r}, records={records})"

    def to_json(self, path: str | os.PathLike[str] | None = None, indent: int | None = 2) -> str | None:
        """The result as JSON: ``{"summary": [...], "metrics_result": [...]}``.

        Without ``path`` the text is returned; with it, the file is written
        atomically (a temporary file renamed into place) and None returned.
        ``EvaluationResult.from_json`` reads it back.
        """
        summary = json.loads(self.summary().to_json(orient="records"))
        document = {"summary": summary, **self.to_dict()}
        text = json.dumps(document, indent=indent, ensure_ascii=False, allow_nan=False, default=str) + "\n"
        if path is None:
            return text
        write_atomically(path, text)
        return None

    @classmethod
    def from_json(cls, text: str) -> "EvaluationResult":
        """Read a result written by ``to_json`` (the summary is recomputed, not read)."""
        document = json.loads(text)
        return cls.model_validate({"metrics_result": document["metrics_result"]})

    def to_csv(self, path: str | os.PathLike[str] | None = None) -> str | None:
        """The rows of ``to_df()`` as CSV; returned as text, or written atomically to ``path``."""
        buffer = io.StringIO()
        self.to_df().to_csv(buffer, index=False)
        if path is None:
            return buffer.getvalue()
        write_atomically(path, buffer.getvalue())
        return None


def _missing(value: Any) -> bool:
    return value is None or (isinstance(value, float) and math.isnan(value))


def write_atomically(path: str | os.PathLike[str], text: str) -> None:
    """Write ``text`` to ``path`` through a temporary file in the same folder, renamed into place.

    On any failure the temporary file is removed and ``path`` is left as it was.
    """
    import tempfile

    target = Path(path)
    handle = tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=target.parent or Path("."),
                                         prefix=f".{target.name}.", suffix=".tmp", delete=False, newline="")
    try:
        with handle:
            handle.write(text)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(handle.name, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(handle.name)
        raise


def _result(raw: MetricsEvaluationResult, frame: "pd.DataFrame") -> EvaluationResult:
    result = EvaluationResult(metrics_result=list(raw.metrics_result))
    result._data = frame
    return result


# ---------------------------------------------------------------------------
# Entry points


def _prepare(data: Any, metrics: Any, configuration: Any, judge: Any, tools: Any) -> tuple[Any, list, Any]:
    frame, from_file = _as_frame(data)
    resolved = resolve_metrics(metrics)
    config = _configuration(configuration, frame, tools)
    config = _apply_judge(resolved, config, judge)
    if from_file and config.record_id_field not in frame.columns:
        # Records read from a file are numbered in file order, so results point back at their rows.
        frame.insert(0, config.record_id_field, [str(i) for i in range(1, len(frame) + 1)])
    return frame, resolved, config


def evaluate(
    data: "pd.DataFrame | Mapping[str, Any] | Sequence[Mapping[str, Any]] | str | os.PathLike[str]",
    metrics: "GenAIMetric | str | Sequence[GenAIMetric | str]",
    configuration: "GenAIConfiguration | AgenticAIConfiguration | Mapping[str, Any] | None" = None,
    *,
    api_client: "APIClient | None" = None,
    judge: Any = None,
    tools: Sequence[Any] | None = None,
    progress: bool | Any = False,
    **kwargs: Any,
) -> EvaluationResult:
    """Evaluate ``metrics`` over the records of ``data`` and return an ``EvaluationResult``.

    ``data``: a DataFrame (not modified), one record as a dict, a list of
    dicts, or the path of a CSV, JSON Lines, JSON or Parquet file (records of
    a file without a record id column are numbered "1", "2", ... in order).

    ``metrics``: metric objects and/or metric texts ("hap", "faithfulness:method=token_precision",
    "keyword:keywords=a|b"; see ``veltrim.metrics.registry``).

    ``configuration``: which column is which. None: recognised from the
    column names ("question", "answer", "contexts", "ground_truth", ...); a
    dict: those fields over the recognised ones.

    ``api_client``: the detection service's client. None: the service that
    ``VELTRIM_URL`` (and the other ``VELTRIM_*`` variables) name or, when
    none is named, a local detection service started for this call.

    ``judge``: the judge of judge metrics: a function from prompt to answer, a
    foundation model or an ``LLMJudge``; None: the configuration's
    ``llm_judge`` or the ``VELTRIM_JUDGE_*`` endpoint.

    ``tools``: the agent's tools (functions or tool descriptions) for tool-call metrics.

    ``progress``: True draws a progress bar of finished metrics on stderr (or
    pass a stream). Other keywords go to every metric's ``evaluate``.

    Raises ``DataInputError``, ``MetricTextError`` or ``JudgeNotConfiguredError``
    before anything runs; a metric that fails raises its provider's exception.
    """
    from veltrim.evaluators.impl.calvex import _evaluate_metrics

    frame, resolved, config = _prepare(data, metrics, configuration, judge, tools)
    api_client, local = _service_client(resolved, api_client)
    with _progress_metrics(resolved, progress) as run_metrics:
        if local:
            from veltrim.services.detection import DetectionServiceThread

            api_key, instance_id = _local_credentials()
            with DetectionServiceThread(api_key=api_key, instance_id=instance_id) as service:
                client = _local_client(service.url, api_key, instance_id)
                raw = _evaluate_metrics(configuration=config, data=frame, metrics=run_metrics,
                                        api_client=client, **kwargs)
        else:
            raw = _evaluate_metrics(configuration=config, data=frame, metrics=run_metrics,
                                    api_client=api_client, **kwargs)
    return _result(raw, frame)


async def evaluate_async(
    data: "pd.DataFrame | Mapping[str, Any] | Sequence[Mapping[str, Any]] | str | os.PathLike[str]",
    metrics: "GenAIMetric | str | Sequence[GenAIMetric | str]",
    configuration: "GenAIConfiguration | AgenticAIConfiguration | Mapping[str, Any] | None" = None,
    *,
    api_client: "APIClient | None" = None,
    judge: Any = None,
    tools: Sequence[Any] | None = None,
    progress: bool | Any = False,
    max_concurrency: int = 10,
    **kwargs: Any,
) -> EvaluationResult:
    """Asynchronous ``evaluate``: the metrics run concurrently, at most ``max_concurrency`` at a time.

    A local detection service, when one is needed, runs on the caller's event loop for the call.
    """
    from veltrim.evaluators.impl.calvex import _evaluate_metrics_async

    frame, resolved, config = _prepare(data, metrics, configuration, judge, tools)
    api_client, local = _service_client(resolved, api_client)
    with _progress_metrics(resolved, progress) as run_metrics:
        if local:
            from veltrim.services.detection import detection_service

            api_key, instance_id = _local_credentials()
            async with detection_service(api_key=api_key, instance_id=instance_id) as url:
                client = _local_client(url, api_key, instance_id)
                raw = await _evaluate_metrics_async(configuration=config, data=frame, metrics=run_metrics,
                                                    api_client=client, max_concurrency=max_concurrency, **kwargs)
        else:
            raw = await _evaluate_metrics_async(configuration=config, data=frame, metrics=run_metrics,
                                                api_client=api_client, max_concurrency=max_concurrency, **kwargs)
    return _result(raw, frame)
