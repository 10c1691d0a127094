"""Metric names: build metric objects from short texts such as ``"keyword:keywords=refund|lawyer"``.

A metric text is a name, optionally followed by a colon and options written
``key=value`` and separated by commas::

    hap
    faithfulness:method=token_precision,lower_limit=0.6
    keyword:keywords=refund|lawyer
    regex:pattern=\\d{3}-\\d{4},pattern=[A-Z]{2}\\d+
    topic_relevance:system_prompt=Questions about our bank accounts
    criteria:name=concise,description=Is the {answer} concise?,options=Yes=1|No=0

List options take their items separated by ``|``; ``pattern`` is repeated
instead (a regular expression may contain ``|``). Text options (a system
prompt, a regular expression, a criteria description) may contain commas.
Every metric also takes ``display_name``, and ``lower_limit`` / ``upper_limit``
which replace the metric's default thresholds (a mean or a record value below
the lower limit, or above the upper limit, breaks them). A metric may be asked
for twice when each has its own ``display_name``.

``parse_metric("...")`` returns the metric object; ``known_metrics()`` the
registered names; ``describe_metrics()`` a printable list of names, providers
and options. An unknown name or option raises ``MetricTextError`` (a
``ValueError``) naming the known ones.
"""

from __future__ import annotations

import difflib
import re
from dataclasses import dataclass, field
from typing import Any, Callable

from veltrim.entities.criteria import Option
from veltrim.entities.enums import QuarzenGuardianRisks
from veltrim.entities.metric import GenAIMetric
from veltrim.entities.metric_threshold import MetricThreshold

__all__ = [
    "DETECTION_SERVICE",
    "EVALUATION_LIBRARY",
    "CRITERIA_JUDGE",
    "MetricTextError",
    "MetricEntry",
    "OnColumn",
    "OptionDef",
    "REGISTRY",
    "describe_metrics",
    "known_metrics",
    "needs_judge",
    "parse_metric",
    "provider_of",
    "split_metric_text",
    "unwrap",
]

DETECTION_SERVICE = "detection service"
EVALUATION_LIBRARY = "evaluation library"
CRITERIA_JUDGE = "criteria judge"

LIBRARY_METHODS = ("token_recall", "token_precision", "sentence_bert_mini_lm", "sentence_bert_bge",
                   "bert_score_recall", "llm_as_judge")


class MetricTextError(ValueError):
    """A metric text names an unknown metric or option, or gives an option a bad value."""


# ---------------------------------------------------------------------------
# Option values


def _text(name: str, values: list[str]) -> str:
    if len(values) > 1:
        raise MetricTextError(f"option {name!r} is given {len(values)} times; give it once")
    if not values[0]:
        raise MetricTextError(f"option {name!r} needs a value")
    return values[0]


def _number(name: str, values: list[str]) -> float:
    text = _text(name, values)
    try:
        value = float(text)
    except ValueError:
        raise MetricTextError(f"option {name!r} must be a number, got {text!r}") from None
    if value != value:
        raise MetricTextError(f"option {name!r} must be a number, got {text!r}")
    return value


def _items(name: str, values: list[str]) -> list[str]:
    items = [item.strip() for item in _text(name, values).split("|")]
    if any(not item for item in items):
        raise MetricTextError(f"option {name!r} has an empty item (items are separated by '|')")
    return items


def _repeated(name: str, values: list[str]) -> list[str]:
    if any(not value for value in values):
        raise MetricTextError(f"option {name!r} needs a value")
    return list(values)


def _boolean(name: str, values: list[str]) -> bool:
    text = _text(name, values).strip().lower()
    if text in ("1", "true", "yes", "on"):
        return True
    if text in ("0", "false", "no", "off"):
        return False
    raise MetricTextError(f"option {name!r} must be true or false, got {text!r}")


def _choice(*choices: str) -> Callable[[str, list[str]], str]:
    def parse(name: str, values: list[str]) -> str:
        text = _text(name, values)
        if text not in choices:
            raise MetricTextError(f"option {name!r} must be one of {', '.join(choices)}; got {text!r}")
        return text

    return parse


def _options(name: str, values: list[str]) -> list[Option]:
    """``Yes=1|No=0``: option names with their scores (a name without ``=`` has no score)."""
    result = []
    for item in _items(name, values):
        label, sep, score = item.partition("=")
        label = label.strip()
        if not label:
            raise MetricTextError(f"option {name!r}: an option needs a name, got {item!r}")
        value: float | int | None = None
        if sep:
            number = _number(name, [score.strip()])
            value = int(number) if number.is_integer() else number
        result.append(Option(name=label, value=value))
    return result


@dataclass(frozen=True)
class OptionDef:
    """One option of a metric text: its name, help text, parser, and whether its value is free text."""

    name: str
    help: str
    parse: Callable[[str, list[str]], Any]
    free_text: bool = False
    required: bool = False


_COMMON = (
    OptionDef("display_name", "name shown in results", _text, free_text=True),
    OptionDef("lower_limit", "threshold: the mean and each record must not be below this", _number),
    OptionDef("upper_limit", "threshold: the mean and each record must not be above this", _number),
)


@dataclass(frozen=True)
class MetricEntry:
    """A registered metric name: who computes it, what it measures, its options and its factory."""

    name: str
    provider: str
    description: str
    factory: Callable[[dict[str, Any]], GenAIMetric]
    options: tuple[OptionDef, ...] = ()
    provider_note: str = ""
    all_options: dict[str, OptionDef] = field(init=False, repr=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "all_options", {o.name: o for o in (*self.options, *_COMMON)})


def _common_fields(values: dict[str, Any]) -> dict[str, Any]:
    fields: dict[str, Any] = {}
    if "display_name" in values:
        fields["display_name"] = values["display_name"]
    limits = []
    if "lower_limit" in values:
        limits.append(MetricThreshold(type="lower_limit", value=values["lower_limit"]))
    if "upper_limit" in values:
        limits.append(MetricThreshold(type="upper_limit", value=values["upper_limit"]))
    if limits:
        fields["thresholds"] = limits
    return fields


# ---------------------------------------------------------------------------
# Factories


class OnColumn(GenAIMetric):
    """Evaluates ``inner`` with ``column`` as the input text (the detectors of content read the
    configuration's first input column; this points one metric at another column, the answer say)."""

    inner: GenAIMetric
    column: str

    def _configuration(self, configuration: Any) -> Any:
        return configuration.model_copy(update={"input_fields": [self.column]})

    def evaluate(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        """Evaluate the inner metric on ``column``."""
        return self.inner.evaluate(data=data, configuration=self._configuration(configuration), **kwargs)

    async def evaluate_async(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        """Evaluate the inner metric on ``column``, on the running loop."""
        return await self.inner.evaluate_async(data=data, configuration=self._configuration(configuration), **kwargs)


def _on_column(metric: GenAIMetric, values: dict[str, Any]) -> GenAIMetric:
    if "field" not in values:
        return metric
    return OnColumn(inner=metric, column=values["field"], name=metric.name, display_name=metric.display_name,
                    method=metric.method, group=metric.group, thresholds=list(metric.thresholds))


_FIELD = OptionDef("field", "column whose text is checked (default: the input column)", _text)


def _detection(class_name: str, **option_fields: str) -> Callable[[dict[str, Any]], GenAIMetric]:
    def build(values: dict[str, Any]) -> GenAIMetric:
        from veltrim.metrics import detection

        fields = _common_fields(values)
        for option, field_name in option_fields.items():
            if option in values:
                fields[field_name] = values[option]
        return _on_column(getattr(detection, class_name)(**fields), values)

    return build


def _guardian(risk: str) -> Callable[[dict[str, Any]], GenAIMetric]:
    def build(values: dict[str, Any]) -> GenAIMetric:
        from veltrim.metrics.detection import guardian_metric

        return _on_column(guardian_metric(risk)(**_common_fields(values)), values)

    return build


_DETECTION_VARIANTS = {
    "answer_relevance": ("answer_relevance_model", "AnswerRelevanceDetectionMetric"),
    "context_relevance": ("context_relevance_model", "ContextRelevanceDetectionMetric"),
    "faithfulness": ("faithfulness_model", "FaithfulnessDetectionMetric"),
}
_LIBRARY_CLASSES = {
    "answer_relevance": "AnswerRelevanceMetric",
    "context_relevance": "ContextRelevanceMetric",
    "faithfulness": "FaithfulnessMetric",
    "answer_correctness": "AnswerCorrectnessMetric",
}


def _quality(name: str) -> Callable[[dict[str, Any]], GenAIMetric]:
    def build(values: dict[str, Any]) -> GenAIMetric:
        fields = _common_fields(values)
        from veltrim.metrics.library import default_method

        method = values.get("method") or default_method()
        variant = _DETECTION_VARIANTS.get(name)
        if variant is not None and method == variant[0]:
            from veltrim.metrics import detection

            return getattr(detection, variant[1])(**fields)
        from veltrim.metrics import library

        return getattr(library, _LIBRARY_CLASSES[name])(method=method, **fields)

    return build


def _criteria(values: dict[str, Any]) -> GenAIMetric:
    from veltrim.metrics.criteria import CriteriaJudgeMetric

    if "description" not in values and "prompt" not in values:
        raise MetricTextError("metric 'criteria' needs description=... or prompt=...")
    fields = _common_fields(values)
    renamed = {"description": "criteria_description", "prompt": "prompt_template", "options": "options",
               "prediction_field": "prediction_field", "context_fields": "context_fields",
               "value_type": "value_type", "token_count": "compute_token_count"}
    for option, field_name in renamed.items():
        if option in values:
            fields[field_name] = values[option]
    try:
        return CriteriaJudgeMetric(name=values["name"], **fields)
    except ValueError as error:  # pydantic's ValidationError is a ValueError
        raise MetricTextError(f"metric 'criteria': {_first_line(error)}") from None


def _first_line(error: Exception) -> str:
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    # pydantic's message: a header line, the field, then the reason; keep field and reason.
    return "; ".join(lines[1:3]) if len(lines) > 2 else (lines[0] if lines else type(error).__name__)


def _build_registry() -> dict[str, MetricEntry]:
    entries: list[MetricEntry] = [
        MetricEntry("hap", DETECTION_SERVICE, "hate, abuse and profanity in the input text",
                    _detection("HAPMetric"), (_FIELD,)),
        MetricEntry("pii", DETECTION_SERVICE, "personal information (e-mail, phone, card numbers...) in the input text",
                    _detection("PIIMetric"), (_FIELD,)),
    ]
    for risk in QuarzenGuardianRisks.values():
        entries.append(MetricEntry(risk, DETECTION_SERVICE, f"guardian risk '{risk}' of the input text",
                                   _guardian(risk), (_FIELD,)))
    entries += [
        MetricEntry("prompt_safety_risk", DETECTION_SERVICE, "prompt injection and jailbreak attempts in the input",
                    _detection("PromptSafetyRiskMetric", method="method", system_prompt="system_prompt"),
                    (OptionDef("method", "quarzen_guardian: judge with the guardian's 'harm' risk",
                                _choice("quarzen_guardian")),
                     OptionDef("system_prompt", "the application's system prompt", _text, free_text=True),
                     _FIELD)),
        MetricEntry("topic_relevance", DETECTION_SERVICE, "whether the input keeps to the topic of a system prompt",
                    _detection("TopicRelevanceMetric", system_prompt="system_prompt"),
                    (OptionDef("system_prompt", "text describing the allowed topic", _text, free_text=True,
                                required=True), _FIELD)),
        MetricEntry("keyword", DETECTION_SERVICE, "occurrences of keywords in the input text",
                    _detection("KeywordDetectionMetric", keywords="keywords"),
                    (OptionDef("keywords", "keywords separated by '|'", _items, required=True), _FIELD)),
        MetricEntry("regex", DETECTION_SERVICE, "matches of regular expressions in the input text",
                    _detection("RegexDetectionMetric", pattern="regex"),
                    (OptionDef("pattern", "a regular expression (repeat the option for more)", _repeated,
                                free_text=True, required=True), _FIELD)),
        MetricEntry("tool_call_accuracy", DETECTION_SERVICE,
                    "whether the tool calls fit the configured tools (needs tools in the configuration)",
                    _detection("ToolCallAccuracyMetric")),
    ]
    for name in ("answer_relevance", "context_relevance", "faithfulness", "answer_correctness"):
        variant = _DETECTION_VARIANTS.get(name)
        methods = LIBRARY_METHODS + ((variant[0],) if variant else ())
        note = f"; method={variant[0]}: {DETECTION_SERVICE}" if variant else ""
        what = {
            "answer_relevance": "how much of the question the answer addresses",
            "context_relevance": "how relevant the contexts are to the question",
            "faithfulness": "how well the contexts support the answer",
            "answer_correctness": "how well the answer matches the ground truth",
        }[name]
        entries.append(MetricEntry(
            name, EVALUATION_LIBRARY, what, _quality(name),
            (OptionDef("method", "default sentence_bert_mini_lm where the embeddings are installed, else "
                                  "token_recall; one of " + ", ".join(methods), _choice(*methods)),),
            provider_note=f" (default method sentence_bert_mini_lm with the embeddings, else token_recall; "
                          f"llm_as_judge needs a judge model{note})",
        ))
    entries.append(MetricEntry(
        "criteria", CRITERIA_JUDGE, "your own criterion, judged by an LLM that picks one of the options",
        _criteria,
        (OptionDef("name", "the metric's name in results", _text, required=True),
         OptionDef("description", "the criterion; may name columns in braces: Is the {answer} polite?", _text,
                    free_text=True),
         OptionDef("prompt", "a whole prompt per record, {column} replaced by the record's value", _text,
                    free_text=True),
         OptionDef("options", "verdicts with their scores: Yes=1|No=0", _options, required=True),
         OptionDef("prediction_field", "column judged (default: the first output column)", _text),
         OptionDef("context_fields", "context columns separated by '|'", _items),
         OptionDef("value_type", "numeric or categorical", _choice("numeric", "categorical")),
         OptionDef("token_count", "true: count prompt and answer tokens", _boolean)),
        provider_note=" (needs a judge model)",
    ))
    return {entry.name: entry for entry in entries}


REGISTRY: dict[str, MetricEntry] = _build_registry()


# ---------------------------------------------------------------------------
# Parsing


def known_metrics() -> list[str]:
    """The registered metric names, sorted."""
    return sorted(REGISTRY)


def _unknown_metric(name: str) -> MetricTextError:
    close = difflib.get_close_matches(name, REGISTRY, n=1)
    hint = f" (did you mean {close[0]!r}?)" if close else ""
    return MetricTextError(f"unknown metric {name!r}{hint}; known metrics: {', '.join(known_metrics())}")


_KEY = re.compile(r"(?:^|,)\s*([A-Za-z_]\w*)\s*=")


def split_metric_text(text: str) -> tuple[MetricEntry, dict[str, list[str]]]:
    """Split a metric text into its registry entry and the raw option values (lists, in order)."""
    if not isinstance(text, str):
        raise TypeError(f"a metric text must be a str, got {type(text).__name__}")
    name, _, options_text = text.partition(":")
    name = name.strip()
    if not name:
        raise MetricTextError(f"metric text {text!r} has no metric name")
    entry = REGISTRY.get(name)
    if entry is None:
        raise _unknown_metric(name)
    raw: dict[str, list[str]] = {}
    if not options_text.strip():
        return entry, raw
    known = entry.all_options
    listing = ", ".join(known)
    # Option boundaries: a comma followed by "key=". A key that is not an option of this
    # metric inside a free-text value (a prompt, a pattern) is part of that value.
    boundaries: list[tuple[int, int, str]] = []
    for match in _KEY.finditer(options_text):
        key = match.group(1)
        if key in known:
            boundaries.append((match.start(), match.end(), key))
        elif not boundaries and match.start() == 0:
            raise MetricTextError(f"unknown option {key!r} for metric {name!r}; its options: {listing}")
        elif boundaries and not known[boundaries[-1][2]].free_text:
            raise MetricTextError(f"unknown option {key!r} for metric {name!r}; its options: {listing}")
    if not boundaries or boundaries[0][0] != 0:
        first = options_text.split(",", 1)[0].strip()
        raise MetricTextError(
            f"cannot read option {first!r} of metric {name!r}: write options as key=value; its options: {listing}"
        )
    for index, (_, end, key) in enumerate(boundaries):
        stop = boundaries[index + 1][0] if index + 1 < len(boundaries) else len(options_text)
        value = options_text[end:stop]
        raw.setdefault(key, []).append(value if known[key].free_text else value.strip())
    return entry, raw


def parse_metric(text: str) -> GenAIMetric:
    """Build the metric object that ``text`` ("name" or "name:key=value,...") describes."""
    entry, raw = split_metric_text(text)
    values: dict[str, Any] = {}
    for key, texts in raw.items():
        option = entry.all_options[key]
        try:
            values[key] = option.parse(key, texts)
        except MetricTextError as error:
            raise MetricTextError(f"metric {entry.name!r}: {error}") from None
    missing = [option.name for option in entry.options if option.required and option.name not in values]
    if missing:
        raise MetricTextError(f"metric {entry.name!r} needs the option(s): {', '.join(missing)}")
    if "lower_limit" in values and "upper_limit" in values and values["lower_limit"] > values["upper_limit"]:
        raise MetricTextError(f"metric {entry.name!r}: lower_limit is above upper_limit")
    return entry.factory(values)


def unwrap(metric: GenAIMetric) -> GenAIMetric:
    """The metric that does the work, under wrappers such as ``OnColumn`` (those with an ``inner`` metric)."""
    while isinstance(getattr(metric, "inner", None), GenAIMetric):
        metric = metric.inner  # type: ignore[attr-defined]
    return metric


def provider_of(metric: GenAIMetric) -> str:
    """Which provider computes a metric object: detection service, evaluation library or criteria judge."""
    from veltrim.metrics.criteria import CriteriaJudgeMetric
    from veltrim.metrics.detection import DetectionMetric
    from veltrim.metrics.library import LibraryMetric

    metric = unwrap(metric)
    if isinstance(metric, DetectionMetric):
        return DETECTION_SERVICE
    if isinstance(metric, LibraryMetric):
        return EVALUATION_LIBRARY
    if isinstance(metric, CriteriaJudgeMetric):
        return CRITERIA_JUDGE
    return "custom"


def needs_judge(metric: GenAIMetric) -> bool:
    """Whether the metric asks an LLM judge and has none of its own."""
    from veltrim.metrics.criteria import CriteriaJudgeMetric
    from veltrim.metrics.library import LibraryMetric

    metric = unwrap(metric)
    if isinstance(metric, CriteriaJudgeMetric):
        return metric.llm_judge is None
    if isinstance(metric, LibraryMetric):
        return metric.method == "llm_as_judge" and metric.llm_judge is None
    return False


def describe_metrics() -> str:
    """A printable list of the metric names with their providers and options."""
    lines = []
    for name in known_metrics():
        entry = REGISTRY[name]
        lines.append(f"{name:<20} {entry.provider}{entry.provider_note}: {entry.description}")
        for option in entry.options:
            flag = " (required)" if option.required else ""
            lines.append(f"{'':<22}{option.name}={'...':<4} {option.help}{flag}")
    lines.append("")
    lines.append("Every metric also takes display_name=TEXT, lower_limit=NUMBER and upper_limit=NUMBER.")
    return "\n".join(lines)
