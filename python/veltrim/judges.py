"""Judge models for judge metrics: from the ``judge=`` argument, the configuration or the environment.

Judge metrics (a library metric with ``method="llm_as_judge"``, criteria metrics) use the
``judge`` argument of ``evaluate``, the configuration's ``llm_judge``, or the OpenAI-compatible
endpoint named by ``VELTRIM_JUDGE_URL``, ``VELTRIM_JUDGE_MODEL`` and ``VELTRIM_JUDGE_API_KEY``;
with none of these they fail before anything runs, with ``JudgeNotConfiguredError``.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Mapping

if TYPE_CHECKING:  # pragma: no cover
    from veltrim.entities.llm_judge import LLMJudge
    from veltrim.entities.metric import GenAIMetric

__all__ = [
    "JUDGE_ENV_API_KEY",
    "JUDGE_ENV_MODEL",
    "JUDGE_ENV_URL",
    "JudgeNotConfiguredError",
    "apply_judge",
    "as_judge",
    "judge_from_environment",
]

JUDGE_ENV_URL = "VELTRIM_JUDGE_URL"
JUDGE_ENV_MODEL = "VELTRIM_JUDGE_MODEL"
JUDGE_ENV_API_KEY = "VELTRIM_JUDGE_API_KEY"


class JudgeNotConfiguredError(ValueError):
    """A judge metric is asked for and no judge model is configured."""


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


def as_judge(judge: Any) -> "LLMJudge":
    """An ``LLMJudge`` from a judge, a foundation model or a function from prompt to answer."""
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


def apply_judge(metrics: "list[GenAIMetric]", configuration: Any, judge: Any) -> Any:
    """The configuration, with a judge when a metric needs one; fails clearly when there is none."""
    from veltrim.entities.foundation_model import CustomFoundationModel
    from veltrim.metrics.criteria import CriteriaJudgeMetric
    from veltrim.metrics.registry import needs_judge, unwrap

    wanting = [metric for metric in metrics if needs_judge(metric)]
    if not wanting:
        return configuration
    chosen = configuration.llm_judge
    if judge is not None:
        chosen = as_judge(judge)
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
