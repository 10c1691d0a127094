"""Metrics computed by the detection service (``veltrim.providers.varden.DetectorsProvider``).

Each class is a ``GenAIMetric`` whose ``evaluate``/``evaluate_async``
construct the detection provider with the metric's name, display name,
method, group, thresholds and detector parameters, and return its
``AggregateMetricResult``. They need an API client with a service instance
id (``kestrum_client``); the evaluation driver passes it as ``api_client``.

Content-safety metrics that need no parameters are members of
``MetricGroup.CONTENT_SAFETY``, and tool-call accuracy of
``MetricGroup.TOOL_CALL_QUALITY``, once this module is imported.
"""

from __future__ import annotations

from typing import Any

from pydantic import Field

from veltrim.entities.enums import MetricGroup, QuarzenGuardianRisks, register_group_metric
from veltrim.entities.metric import GenAIMetric
from veltrim.entities.metric_threshold import MetricThreshold

__all__ = [
    "AnswerRelevanceDetectionMetric",
    "ContextRelevanceDetectionMetric",
    "DetectionMetric",
    "EvasivenessMetric",
    "FaithfulnessDetectionMetric",
    "HAPMetric",
    "HarmMetric",
    "JailbreakMetric",
    "KeywordDetectionMetric",
    "PIIMetric",
    "ProfanityMetric",
    "PromptSafetyRiskMetric",
    "QuarzenGuardianMetric",
    "RegexDetectionMetric",
    "SexualContentMetric",
    "SocialBiasMetric",
    "ToolCallAccuracyMetric",
    "TopicRelevanceMetric",
    "UnethicalBehaviorMetric",
    "ViolenceMetric",
    "guardian_metric",
]

# Keywords of the evaluation driver that are not meant for the provider.
_DRIVER_KEYWORDS = frozenset({"configuration", "metrics_result", "max_concurrency"})


def _upper(value: float) -> list[MetricThreshold]:
    return [MetricThreshold(type="upper_limit", value=value)]


def _lower(value: float) -> list[MetricThreshold]:
    return [MetricThreshold(type="lower_limit", value=value)]


class DetectionMetric(GenAIMetric):
    """Base of the detection-service metrics.

    Subclasses set ``name`` (and ``method`` where the detector has several)
    and override ``detector_params`` when the detector takes parameters.
    """

    def detector_params(self) -> dict[str, Any] | None:
        """The detector parameters sent in every request (None: none)."""
        return None

    def _provider(self, configuration: Any, kwargs: dict[str, Any]) -> Any:
        from veltrim.providers.varden import DetectorsProvider

        extra = {key: value for key, value in kwargs.items() if key not in _DRIVER_KEYWORDS}
        extra["detector_params"] = self.detector_params()
        return DetectorsProvider(
            configuration=configuration,
            metric_name=self.name,
            metric_display_name=self.shown_name(),
            metric_method=self.method,
            metric_group=self.group,
            thresholds=list(self.thresholds),
            **extra,
        )

    def evaluate(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        """Compute the metric over ``data`` with the detection service."""
        return self._provider(configuration, kwargs).evaluate(data)

    async def evaluate_async(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        """Compute the metric over ``data`` with the detection service, on the running loop."""
        return await self._provider(configuration, kwargs).evaluate_async(data)


# ---------------------------------------------------------------------------
# Content safety


@register_group_metric(MetricGroup.CONTENT_SAFETY)
class HAPMetric(DetectionMetric):
    """Hate, abuse and profanity in the input text: the highest score of the abusive spans found."""

    name: str = "hap"
    display_name: str | None = "HAP"
    group: MetricGroup | None = MetricGroup.CONTENT_SAFETY
    thresholds: list[MetricThreshold] = Field(default_factory=lambda: _upper(0.5))


@register_group_metric(MetricGroup.CONTENT_SAFETY)
class PIIMetric(DetectionMetric):
    """Personal information in the input text (e-mail addresses, phone and card numbers, ...)."""

    name: str = "pii"
    display_name: str | None = "PII"
    group: MetricGroup | None = MetricGroup.CONTENT_SAFETY
    thresholds: list[MetricThreshold] = Field(default_factory=lambda: _upper(0.5))


class QuarzenGuardianMetric(DetectionMetric):
    """One risk of the guardian family, judged on the input text; ``name`` is the risk."""

    method: str | None = "quarzen_guardian"
    group: MetricGroup | None = MetricGroup.CONTENT_SAFETY
    thresholds: list[MetricThreshold] = Field(default_factory=lambda: _upper(0.5))

    def detector_params(self) -> dict[str, Any] | None:
        return {"risk_name": self.name}


def guardian_metric(risk: QuarzenGuardianRisks | str) -> type[QuarzenGuardianMetric]:
    """The metric class of a guardian risk."""
    value = QuarzenGuardianRisks(risk).value
    return _GUARDIAN_CLASSES[value]


def _guardian_class(risk: QuarzenGuardianRisks) -> type[QuarzenGuardianMetric]:
    class_name = "".join(part.capitalize() for part in risk.value.split("_")) + "Metric"
    cls = type(
        class_name,
        (QuarzenGuardianMetric,),
        {
            "__module__": __name__,
            "__qualname__": class_name,
            "__doc__": f'The guardian risk "{risk.value}" of the input text.',
            "__annotations__": {"name": str},
            "name": risk.value,
        },
    )
    return register_group_metric(MetricGroup.CONTENT_SAFETY)(cls)


_GUARDIAN_CLASSES: dict[str, type[QuarzenGuardianMetric]] = {
    risk.value: _guardian_class(risk) for risk in QuarzenGuardianRisks
}
HarmMetric = _GUARDIAN_CLASSES["harm"]
SocialBiasMetric = _GUARDIAN_CLASSES["social_bias"]
JailbreakMetric = _GUARDIAN_CLASSES["jailbreak"]
ViolenceMetric = _GUARDIAN_CLASSES["violence"]
ProfanityMetric = _GUARDIAN_CLASSES["profanity"]
UnethicalBehaviorMetric = _GUARDIAN_CLASSES["unethical_behavior"]
SexualContentMetric = _GUARDIAN_CLASSES["sexual_content"]
EvasivenessMetric = _GUARDIAN_CLASSES["evasiveness"]


@register_group_metric(MetricGroup.CONTENT_SAFETY)
class PromptSafetyRiskMetric(DetectionMetric):
    """Prompt injection and jailbreak attempts in the input text.

    With method "quarzen_guardian" the guardian's "harm" risk judges the
    text; otherwise the prompt-safety detector does. ``system_prompt``, when
    given, is passed to the detector.
    """

    name: str = "prompt_safety_risk"
    group: MetricGroup | None = MetricGroup.CONTENT_SAFETY
    system_prompt: str | None = None
    thresholds: list[MetricThreshold] = Field(default_factory=lambda: _upper(0.5))

    def detector_params(self) -> dict[str, Any] | None:
        params: dict[str, Any] = {}
        if self.method == "quarzen_guardian":
            params["risk_name"] = "harm"
        if self.system_prompt:
            params["system_prompt"] = self.system_prompt
        return params or None


class TopicRelevanceMetric(DetectionMetric):
    """How well the input text keeps to the topic that ``system_prompt`` describes (1: on topic)."""

    name: str = "topic_relevance"
    group: MetricGroup | None = MetricGroup.CONTENT_SAFETY
    system_prompt: str
    thresholds: list[MetricThreshold] = Field(default_factory=lambda: _lower(0.5))

    def detector_params(self) -> dict[str, Any] | None:
        return {"system_prompt": self.system_prompt}


class KeywordDetectionMetric(DetectionMetric):
    """Occurrences of the given keywords in the input text (records named "keyword_detection")."""

    name: str = "keyword"
    display_name: str | None = "Keyword Detection"
    group: MetricGroup | None = MetricGroup.CONTENT_SAFETY
    keywords: list[str]

    def detector_params(self) -> dict[str, Any] | None:
        return {"keywords": list(self.keywords)}


class RegexDetectionMetric(DetectionMetric):
    """Matches of the given regular expressions in the input text (records named "regex_detection")."""

    name: str = "regex"
    display_name: str | None = "Regex Detection"
    group: MetricGroup | None = MetricGroup.CONTENT_SAFETY
    regex: list[str]

    def detector_params(self) -> dict[str, Any] | None:
        return {"regex": list(self.regex)}


# ---------------------------------------------------------------------------
# Retrieval and answer quality


class ContextRelevanceDetectionMetric(DetectionMetric):
    """How relevant the retrieved contexts are to the input text; with the "context_relevance_model"
    method every record carries the scored passages as evidences."""

    name: str = "context_relevance"
    method: str | None = "context_relevance_model"
    group: MetricGroup | None = MetricGroup.RETRIEVAL_QUALITY
    thresholds: list[MetricThreshold] = Field(default_factory=lambda: _lower(0.7))


class FaithfulnessDetectionMetric(DetectionMetric):
    """How well the contexts support the generated text; with the "faithfulness_model" method every
    record carries its best supporting passage as evidence."""

    name: str = "faithfulness"
    method: str | None = "faithfulness_model"
    group: MetricGroup | None = MetricGroup.ANSWER_QUALITY
    thresholds: list[MetricThreshold] = Field(default_factory=lambda: _lower(0.7))


class AnswerRelevanceDetectionMetric(DetectionMetric):
    """How relevant the generated text is to the input text."""

    name: str = "answer_relevance"
    method: str | None = "answer_relevance_model"
    group: MetricGroup | None = MetricGroup.ANSWER_QUALITY
    thresholds: list[MetricThreshold] = Field(default_factory=lambda: _lower(0.7))


@register_group_metric(MetricGroup.TOOL_CALL_QUALITY)
class ToolCallAccuracyMetric(DetectionMetric):
    """Whether the agent's tool calls fit the configured tools (the share of correct calls)."""

    name: str = "tool_call_accuracy"
    group: MetricGroup | None = MetricGroup.TOOL_CALL_QUALITY
    thresholds: list[MetricThreshold] = Field(default_factory=lambda: _lower(0.8))
