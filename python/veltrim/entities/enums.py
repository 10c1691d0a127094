"""Enumerations shared by metrics, providers, results and endpoint tables."""

from __future__ import annotations

from enum import Enum
from typing import TYPE_CHECKING, Any, Callable

if TYPE_CHECKING:  # pragma: no cover - imported for annotations only
    from veltrim.entities.metric import GenAIMetric


class EvaluationProvider(str, Enum):
    """Who computed a metric; the ``.value`` is written into every result."""

    TESSEL = "tessel"
    DETECTORS = "detectors"


class Region(str, Enum):
    """Public cloud regions of the governance service."""

    US_SOUTH = "us-south"
    AU_SYD = "au-syd"
    CA_TOR = "ca-tor"
    EU_DE = "eu-de"
    JP_TOK = "jp-tok"
    EU_GB = "eu-gb"
    AP_SOUTH = "ap-south"
    US_GOV_EAST1 = "us-gov-east1"


class ModelProviderType(str, Enum):
    """Kind of provider behind a foundation model used as a judge or assessed for risk."""

    ZEPHRA_AI = "zephra_ai"
    OPENAI = "openai"
    AZURE_OPENAI = "azure_openai"
    VERTEX_AI = "vertex_ai"
    GOOGLE_AI_STUDIO = "google_ai_studio"
    AWS_BEDROCK = "aws_bedrock"
    PORTKEY = "portkey"
    ZAR_AI_GATEWAY = "zar_ai_gateway"
    CUSTOM = "custom"


class QuarzenGuardianRisks(str, Enum):
    """Risks scored by the single guardian-model detector.

    Every metric whose name is one of these values is sent to the detector
    "quarzen_guardian" with the risk named in its parameters.
    """

    HARM = "harm"
    SOCIAL_BIAS = "social_bias"
    JAILBREAK = "jailbreak"
    VIOLENCE = "violence"
    PROFANITY = "profanity"
    UNETHICAL_BEHAVIOR = "unethical_behavior"
    SEXUAL_CONTENT = "sexual_content"
    EVASIVENESS = "evasiveness"

    @classmethod
    def values(cls) -> list[str]:
        """Return the text values of all risks, in declaration order."""
        return [member.value for member in cls]


# Metric factories registered per group, in registration order. A factory is a
# callable with no arguments returning a new metric object (a metric class
# whose fields all have defaults qualifies).
_GROUP_METRIC_FACTORIES: dict["MetricGroup", list[Callable[[], Any]]] = {}


class MetricGroup(str, Enum):
    """Named sets of metrics that can be requested together."""

    RETRIEVAL_QUALITY = "retrieval_quality"
    ANSWER_QUALITY = "answer_quality"
    CONTENT_SAFETY = "content_safety"
    READABILITY = "readability"
    TOOL_CALL_QUALITY = "tool_call_quality"
    CUSTOM = "custom"

    def get_metrics(self) -> list["GenAIMetric"]:
        """Return a new instance of every metric registered for this group.

        The metrics come in registration order; a group without registered
        metrics returns an empty list.
        """
        return [factory() for factory in _GROUP_METRIC_FACTORIES.get(self, [])]


def register_group_metric(group: MetricGroup | str, factory: Callable[[], Any] | None = None):
    """Register a metric factory as a member of ``group``.

    Use it as a call, ``register_group_metric(MetricGroup.ANSWER_QUALITY, MyMetric)``,
    or as a class decorator, ``@register_group_metric(MetricGroup.ANSWER_QUALITY)``.
    Registering the same factory twice for one group keeps one entry.
    Returns the factory (so the decorator leaves the class unchanged).
    """
    group = MetricGroup(group)

    def register(metric_factory: Callable[[], Any]) -> Callable[[], Any]:
        if not callable(metric_factory):
            raise TypeError(
                f"A metric factory must be callable, got {type(metric_factory).__name__}"
            )
        factories = _GROUP_METRIC_FACTORIES.setdefault(group, [])
        if metric_factory not in factories:
            factories.append(metric_factory)
        return metric_factory

    if factory is None:
        return register
    return register(factory)
