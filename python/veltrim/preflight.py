"""What is checked before anything runs: configuration, metric names, columns, options and extras.

- ``infer_configuration`` recognises the columns by name (case-insensitively): "question",
  "answer", "contexts", "ground_truth", ...; configured column names are matched to the table's
  own spelling the same way.
- ``resolve_metrics`` turns metric texts and objects into metric objects; one metric may be asked
  for twice when each has its own ``display_name`` (two methods of faithfulness, PII on the
  question and on the answer).
- ``check_metrics`` makes sure every metric can run on this table: the columns it reads exist
  (``MissingColumnError``, naming the table's columns and the closest one), its options are
  usable (an invalid regular expression, tool-call accuracy without tools) and the optional
  packages of its method are installed (``MetricSetupError``, with the install command).
- ``supported_metrics`` picks the metrics a table's columns support, for a run that names none.
"""

from __future__ import annotations

import difflib
import string
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterable, Mapping, Sequence

from veltrim.records import DataInputError

if TYPE_CHECKING:  # pragma: no cover
    from veltrim.config import AgenticAIConfiguration, GenAIConfiguration
    from veltrim.entities.metric import GenAIMetric

__all__ = [
    "COLUMN_ROLES",
    "MetricSetupError",
    "MissingColumnError",
    "check_metrics",
    "find_column",
    "infer_configuration",
    "match_metric_columns",
    "metric_labels",
    "resolve_configuration",
    "resolve_metrics",
    "supported_metrics",
]


class MissingColumnError(DataInputError):
    """A metric needs a column that the table lacks (or that the configuration names wrongly)."""


class MetricSetupError(ValueError):
    """A metric cannot run as given: a bad option value, missing tools, or an optional package not installed."""


# Column names recognised when no configuration says which column is which (first present wins,
# matched without regard to case).
COLUMN_ROLES: dict[str, tuple[str, ...]] = {
    "input_fields": ("input_text", "question", "input", "prompt", "query"),
    "output_fields": ("generated_text", "answer", "output", "response"),
    "context_fields": ("context", "contexts"),
    "reference_fields": ("ground_truth", "ground_truths", "reference", "expected_answer"),
}

_LIST_FIELDS = tuple(COLUMN_ROLES)
_TEXT_FIELDS = ("record_id_field", "record_timestamp_field", "tool_calls_field")


def find_column(columns: Sequence[str], name: str) -> str | None:
    """The table's column called ``name``: the exact name, else the one column equal to it without regard
    to case; None when there is none (or several differ only in case)."""
    if name in columns:
        return name
    folded = [column for column in columns if column.casefold() == name.casefold()]
    return folded[0] if len(folded) == 1 else None


def _resolved(columns: Sequence[str], name: Any) -> Any:
    if not isinstance(name, str):
        return name
    found = find_column(columns, name)
    return name if found is None else found


def infer_configuration(
    columns: Iterable[str],
    overrides: Mapping[str, Any] | None = None,
) -> "GenAIConfiguration | AgenticAIConfiguration":
    """A configuration for a table with these ``columns``.

    Each role (input, output, context, reference) takes the first present
    column of ``COLUMN_ROLES`` ("question", "answer", "contexts",
    "ground_truth", ...; case does not matter); a role with none is left
    empty, except the input, which keeps the configuration's default column
    ("input_text"). ``overrides`` (configuration fields, as in a configuration
    file) win; the column names they give are matched to the table's spelling.
    The result is an ``AgenticAIConfiguration`` when tools are configured,
    otherwise a ``GenAIConfiguration``.
    """
    from veltrim.config import AgenticAIConfiguration, GenAIConfiguration

    present = list(columns)
    fields: dict[str, Any] = {}
    for role, names in COLUMN_ROLES.items():
        found = [column for column in (find_column(present, name) for name in names) if column][:1]
        # A table without answers, contexts or references has none of them (the input keeps its
        # default column, which every detector reads, so that its absence is reported by name).
        if found or role != "input_fields":
            fields[role] = found
    for name in _TEXT_FIELDS:
        default = (GenAIConfiguration.model_fields[name].default)
        column = _resolved(present, default)
        if column != default:
            fields[name] = column
    fields.update(_resolve_fields(present, dict(overrides or {})))
    kind = AgenticAIConfiguration if fields.get("tools") else GenAIConfiguration
    return kind(**fields)


def _resolve_fields(columns: Sequence[str], fields: dict[str, Any]) -> dict[str, Any]:
    for name in _LIST_FIELDS:
        value = fields.get(name)
        if isinstance(value, str):
            fields[name] = _resolved(columns, value)
        elif isinstance(value, (list, tuple)):
            fields[name] = [_resolved(columns, item) for item in value]
    for name in _TEXT_FIELDS:
        if name in fields:
            fields[name] = _resolved(columns, fields[name])
    return fields


def resolve_configuration(configuration: Any, columns: Sequence[str], tools: Any = None) -> Any:
    """The configuration of a run: inferred from ``columns`` (None or a dict of fields over the recognised
    columns) or the given configuration object, with its column names matched to the table's spelling."""
    from veltrim.config import AgenticAIConfiguration, GenAIConfiguration

    if configuration is None or isinstance(configuration, Mapping):
        overrides = dict(configuration or {})
        if tools is not None:
            overrides["tools"] = list(tools)
        return infer_configuration(columns, overrides)
    if not isinstance(configuration, (GenAIConfiguration, AgenticAIConfiguration)):
        raise TypeError(
            "configuration must be a GenAIConfiguration, an AgenticAIConfiguration, a dict of their fields "
            f"or None, got {type(configuration).__name__}"
        )
    update = _resolve_fields(columns, {name: getattr(configuration, name) for name in _LIST_FIELDS + _TEXT_FIELDS})
    if tools is not None:
        update["tools"] = list(tools)
    return configuration.model_copy(update=update)


# ---------------------------------------------------------------------------
# Metrics


def resolve_metrics(metrics: Any) -> "list[GenAIMetric]":
    """Metric objects for ``metrics``: one metric or metric text, or a list mixing both.

    Texts are read by ``veltrim.metrics.registry.parse_metric``
    ("faithfulness", "keyword:keywords=a|b", ...); it raises ``MetricTextError``
    for an unknown name or option. A metric name may appear more than once when
    each of its metrics has its own ``display_name``; results then know them by
    their display names.
    """
    from veltrim.entities.metric import GenAIMetric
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
    metric_labels([(metric.name, metric.display_name) for metric in resolved])
    return resolved


def metric_labels(names: Sequence[tuple[str | None, str | None]]) -> list[str]:
    """The label of each metric given as (name, display name): its name, or, for a name that appears
    more than once, its display name. Raises ValueError when two metrics would get one label."""
    counts: dict[Any, int] = {}
    for name, _ in names:
        counts[name] = counts.get(name, 0) + 1
    labels = []
    for name, display in names:
        labels.append(str(name) if counts[name] == 1 else str(display))
    seen: dict[str, int] = {}
    for position, label in enumerate(labels):
        if label in seen:
            name = names[position][0]
            raise ValueError(
                f"metric {name!r} is asked for more than once with the display name {label!r}: give each one a "
                f"display_name of its own (for example {name}:display_name={name}_2), or keep one"
            )
        seen[label] = position
    return labels


def supported_metrics(configuration: Any, columns: Sequence[str]) -> list[str]:
    """Metric texts for the metrics the table's columns support (for a run that names none).

    The library metrics where their question, answer, context and ground-truth
    columns are present; PII and HAP on the answers (on the questions when there
    are none); tool-call accuracy where tool calls and tools are given.
    """
    present = set(columns)

    def has(field: str) -> bool:
        names = getattr(configuration, field) or []
        return bool(names) and all(name in present for name in names)

    texts = []
    pairs = {
        "answer_relevance": ("input_fields", "output_fields"),
        "context_relevance": ("input_fields", "context_fields"),
        "faithfulness": ("output_fields", "context_fields"),
        "answer_correctness": ("output_fields", "reference_fields"),
    }
    for name, (first, second) in pairs.items():
        if has(first) and has(second):
            texts.append(name)
    checked = (configuration.output_fields[0] if has("output_fields")
               else configuration.input_fields[0] if has("input_fields") else None)
    if checked is not None:
        option = "" if configuration.input_fields[:1] == [checked] else f":field={checked}"
        texts += [f"pii{option}", f"hap{option}"]
    if configuration.tools and configuration.tool_calls_field and configuration.tool_calls_field in present:
        texts.append("tool_call_accuracy")
    return texts


def match_metric_columns(metrics: "Sequence[GenAIMetric]", columns: Sequence[str]) -> "list[GenAIMetric]":
    """The metrics with the columns their own options name (``field=``, a criteria metric's
    ``prediction_field`` and ``context_fields``) matched to the table's spelling (copies where changed)."""
    from veltrim.metrics.criteria import CriteriaJudgeMetric
    from veltrim.metrics.registry import OnColumn

    matched = []
    for metric in metrics:
        if isinstance(metric, OnColumn):
            column = _resolved(columns, metric.column)
            if column != metric.column:
                metric = metric.model_copy(update={"column": column})
        elif isinstance(metric, CriteriaJudgeMetric):
            update: dict[str, Any] = {}
            if metric.prediction_field is not None:
                update["prediction_field"] = _resolved(columns, metric.prediction_field)
            if metric.context_fields is not None:
                update["context_fields"] = [_resolved(columns, name) for name in metric.context_fields]
            if any(getattr(metric, key) != value for key, value in update.items()):
                metric = metric.model_copy(update=update)
        matched.append(metric)
    return matched


# ---------------------------------------------------------------------------
# Checks


_ROLES = {
    "input_fields": "a question (input) column",
    "output_fields": "an answer (output) column",
    "context_fields": "a contexts column",
    "reference_fields": "a ground-truth (reference) column",
    "tool_calls_field": "a tool-calls column",
}
_RECOGNISED = {**COLUMN_ROLES, "tool_calls_field": ("tool_calls",)}
# The library's field names and the configuration field that fills each.
_LIBRARY_FIELDS = {"question": "input_fields", "answer": "output_fields", "contexts": "context_fields",
                   "ground_truths": "reference_fields"}


@dataclass(frozen=True)
class _Need:
    """A metric reads the column(s) of a configuration field: only the first entry, or all of them."""

    field: str
    all_entries: bool = False


def _columns_text(columns: Sequence[str]) -> str:
    shown = ", ".join(repr(column) for column in columns[:12])
    return shown + (f", ... ({len(columns)} columns)" if len(columns) > 12 else "")


def _closest(columns: Sequence[str], wanted: Iterable[str]) -> str | None:
    folded = {column.casefold(): column for column in columns}
    for name in wanted:
        match = difflib.get_close_matches(name.casefold(), list(folded), n=1, cutoff=0.6)
        if match:
            return folded[match[0]]
    return None


def _missing_column(label: str, need: _Need, configuration: Any, columns: Sequence[str],
                    field_option: str | None = None) -> str | None:
    """The problem text when the table lacks a column of ``need``; None when all is there."""
    if field_option is not None and need.field == "input_fields":
        if field_option in columns:
            return None
        guess = _closest(columns, [field_option])
        hint = f": did you mean {guess!r}?" if guess else ""
        return (f"metric {label!r} checks the column {field_option!r} (field={field_option}), which the table "
                f"lacks; the table has {_columns_text(columns)}{hint}")
    value = getattr(configuration, need.field)
    names = [value] if isinstance(value, str) else list(value or [])
    if need.field == "tool_calls_field" and not value:
        names = []
    if not need.all_entries:
        names = names[:1]
    absent = [name for name in names if name not in columns]
    role = _ROLES[need.field]
    table = f"the table has {_columns_text(columns)}"
    if not names:
        guess = _closest(columns, _RECOGNISED[need.field])
        hint = f": did you mean {guess!r}? (name it with {need.field})" if guess else \
            f"; name one with {need.field}, or call it {_RECOGNISED[need.field][0]!r}"
        return f"metric {label!r} needs {role}; {table}{hint}"
    if not absent:
        return None
    guess = _closest(columns, absent)
    hint = f": did you mean {guess!r}?" if guess else ""
    return (f"metric {label!r} needs {role} {absent[0]!r} ({need.field}), which the table lacks; "
            f"{table}{hint}")


def _detection_needs(name: str) -> list[_Need]:
    needs = [_Need("input_fields")]
    if name in ("answer_relevance", "faithfulness"):
        needs.append(_Need("output_fields"))
    if name in ("context_relevance", "faithfulness"):
        needs.append(_Need("context_fields", all_entries=True))
    if name == "tool_call_accuracy":
        needs.append(_Need("tool_calls_field"))
    return needs


def _library_needs(metric: Any) -> list[_Need]:
    from tessel.catalog import TASKS
    from tessel.metrics import PAIRS

    catalogue_name = metric.alias or metric.name
    if metric.method == "llm_as_judge":
        task = TASKS.get(f"tasks.rag_eval.{catalogue_name}.binary")
        fields = list(task.input_fields) if task else []
    else:
        pair = PAIRS.get(catalogue_name)
        fields = list(pair[:2]) if pair else []
    # the library writes the answer only when every output column is present
    return [_Need(_LIBRARY_FIELDS[field], all_entries=field != "question") for field in fields
            if field in _LIBRARY_FIELDS]


def _criteria_problems(label: str, metric: Any, configuration: Any, columns: Sequence[str]) -> list[str]:
    problems = []
    wanted: list[tuple[str, str]] = []
    if metric.criteria_description:
        if metric.prediction_field is not None:
            wanted.append((metric.prediction_field, "prediction_field"))
        else:
            problem = _missing_column(label, _Need("output_fields"), configuration, columns)
            if problem:
                problems.append(problem)
        contexts = metric.context_fields if metric.context_fields is not None else configuration.context_fields
        wanted += [(column, "context_fields") for column in contexts or []]
    else:
        try:
            placeholders = [field for _, field, _, _ in string.Formatter().parse(metric.prompt_template or "")
                            if field]
        except ValueError as error:
            return [f"metric {label!r}: the prompt cannot be filled in ({error}); write a literal brace twice"]
        wanted += [(field, "a {column} of the prompt") for field in dict.fromkeys(placeholders)]
    for column, where in wanted:
        if column not in columns:
            guess = _closest(columns, [column])
            hint = f": did you mean {guess!r}?" if guess else ""
            problems.append(f"metric {label!r} needs the column {column!r} ({where}), which the table lacks; "
                            f"the table has {_columns_text(columns)}{hint}")
    return problems


def _effective(metric: Any, configuration: Any) -> tuple[Any, Any, str | None]:
    """The metric doing the work, the configuration it sees through its wrappers, and the column an
    ``OnColumn`` wrapper points it at (None: no such wrapper)."""
    from veltrim.entities.metric import GenAIMetric
    from veltrim.metrics.registry import OnColumn

    column = None
    while isinstance(getattr(metric, "inner", None), GenAIMetric):
        if isinstance(metric, OnColumn):
            configuration = metric._configuration(configuration)
            column = metric.column if column is None else column
        metric = metric.inner
    return metric, configuration, column


def _regex_problem(label: str, pattern: str) -> str | None:
    # the detection service searches with RE2: what RE2 refuses is refused here, before the run
    from veltrim.services.detection.patterns import PatternError, compile_pattern

    try:
        compile_pattern(pattern)
    except PatternError as error:
        reason = str(error).split(": ", 1)[-1]
        return f"metric {label!r}: pattern {pattern[:80]!r} is not a valid regular expression ({reason})"
    return None


def _method_problem(label: str, metric: Any) -> str | None:
    """Ask the library whether it can run the metric's method here: run its recipe over no records."""
    if metric.method == "llm_as_judge":
        return None
    from tessel.operator import SequentialOperator
    from tessel.stream import MultiStream

    recipe = f"{metric.metric_prefix}.{metric.alias or metric.name}.{metric.method}"
    try:
        list(SequentialOperator(steps=[recipe])(MultiStream.from_iterables({"test": []}))["test"])
    except (ImportError, LookupError, ValueError, RuntimeError) as error:
        reason = " ".join(str(error).split())
        return f"metric {label!r} cannot use the method {metric.method!r}: {reason}"
    return None


def _option_problems(label: str, metric: Any, configuration: Any) -> list[str]:
    from veltrim.metrics import detection
    from veltrim.metrics.library import LibraryMetric

    problems = []
    if isinstance(metric, detection.RegexDetectionMetric):
        if not metric.regex:
            problems.append(f"metric {label!r} needs at least one pattern")
        problems += [problem for problem in (_regex_problem(label, p) for p in metric.regex) if problem]
    elif isinstance(metric, detection.KeywordDetectionMetric):
        if not [keyword for keyword in metric.keywords if keyword and keyword.strip()]:
            problems.append(f"metric {label!r} needs at least one keyword")
    elif isinstance(metric, detection.TopicRelevanceMetric):
        if not (metric.system_prompt or "").strip():
            problems.append(f"metric {label!r} needs a system_prompt describing the topic")
    elif isinstance(metric, detection.ToolCallAccuracyMetric):
        if not configuration.tools:
            problems.append(f"metric {label!r} needs the agent's tools: give --tools FILE (or 'tools' in the "
                            "configuration; tools=... from Python)")
        if not configuration.tool_calls_field:
            problems.append(f"metric {label!r} needs a tool-calls column: set tool_calls_field in the configuration")
    elif isinstance(metric, LibraryMetric):
        problem = _method_problem(label, metric)
        if problem:
            problems.append(problem)
    return problems


def check_metrics(metrics: "Sequence[GenAIMetric]", configuration: Any, columns: Sequence[str]) -> None:
    """Make sure every metric can run on a table with ``columns``; raise before anything runs.

    Raises ``MissingColumnError`` when a metric needs a column that is absent,
    and ``MetricSetupError`` for unusable options or a method whose optional
    packages are not installed. The message is one line; several problems are
    joined by "; ". Metrics of your own (``GenAIMetric`` subclasses) are not
    checked: only their own code knows what they read.
    """
    from veltrim.metrics.criteria import CriteriaJudgeMetric
    from veltrim.metrics.detection import DetectionMetric
    from veltrim.metrics.library import LibraryMetric

    columns = list(columns)
    labels = metric_labels([(metric.name, metric.display_name) for metric in metrics])
    missing: list[str] = []
    setup: list[str] = []
    for label, metric in zip(labels, metrics):
        inner, config, column = _effective(metric, configuration)
        if isinstance(inner, DetectionMetric):
            needs = _detection_needs(inner.name)
        elif isinstance(inner, LibraryMetric):
            needs = _library_needs(inner)
        else:
            needs = []
        for need in needs:
            problem = _missing_column(label, need, config, columns, column)
            if problem and problem not in missing:
                missing.append(problem)
        if isinstance(inner, CriteriaJudgeMetric):
            missing += [p for p in _criteria_problems(label, inner, config, columns) if p not in missing]
        setup += _option_problems(label, inner, config)
    if missing:
        raise MissingColumnError(_joined(missing))
    if setup:
        raise MetricSetupError(_joined(setup))


def _joined(problems: list[str]) -> str:
    shown = problems[:3]
    more = f"; and {len(problems) - 3} more" if len(problems) > 3 else ""
    return "; ".join(shown) + more


def text_columns(metrics: "Sequence[GenAIMetric]", configuration: Any) -> list[str]:
    """The columns whose text the metrics read (bytes there are decoded before the run)."""
    names: list[str] = []
    for metric in metrics:
        inner, config, _ = _effective(metric, configuration)
        for field in _LIST_FIELDS:
            names += list(getattr(config, field) or [])
        for attribute in ("prediction_field",):
            value = getattr(inner, attribute, None)
            if isinstance(value, str):
                names.append(value)
        names += list(getattr(inner, "context_fields", None) or [])
    return list(dict.fromkeys(names))
