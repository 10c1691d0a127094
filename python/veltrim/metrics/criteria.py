"""Criteria-based LLM-as-judge metrics: a criterion with scored options, or a custom prompt."""

from __future__ import annotations

from typing import Any, Literal

from pydantic import Field, model_validator

from veltrim.entities.criteria import Option
from veltrim.entities.enums import MetricGroup
from veltrim.entities.llm_judge import LLMJudge
from veltrim.entities.metric import GenAIMetric


class CriteriaJudgeMetric(GenAIMetric):
    """A metric judged by an LLM that picks one of ``options`` for every record.

    Two ways to define it:

    - ``criteria_description``: the judge evaluates the column ``prediction_field``
      (default: the configuration's first output field) with the columns
      ``context_fields`` (default: the configuration's context fields) as context.
      Descriptions may name columns in braces ("Is {generated_text} supported by
      {context}?"); the judge sees the bare column names.
    - ``prompt_template``: one prompt per record, with every "{column}" replaced by the
      record's value (a doubled brace is a literal brace); the judge answers with one
      of the option names.

    The record's value is the chosen option's ``value`` (None when the judge answers
    something that is no option); its label is the chosen option's name. The judge
    model is ``llm_judge``, or the configuration's ``llm_judge`` when not set.
    With ``compute_token_count`` the prompt and answer tokens of every record are
    counted ("cl100k_base") into ``additional_info``.

    Example::

        CriteriaJudgeMetric(
            name="conciseness",
            criteria_description="Is the {generated_text} concise?",
            options=[Option(name="Yes", value=1), Option(name="No", value=0)],
        )
    """

    name: str
    method: str | None = "llm_as_judge"
    group: MetricGroup | None = MetricGroup.CUSTOM
    options: list[Option] = Field(min_length=1)
    criteria_description: str | None = None
    prompt_template: str | None = None
    prediction_field: str | None = None
    context_fields: list[str] | None = None
    llm_judge: LLMJudge | None = None
    value_type: Literal["numeric", "categorical"] = "numeric"
    compute_token_count: bool = False

    @model_validator(mode="after")
    def _check_definition(self) -> "CriteriaJudgeMetric":
        if not self.criteria_description and not self.prompt_template:
            raise ValueError(
                f"Metric {self.name!r} needs a criteria_description or a prompt_template to judge with"
            )
        names = [option.name for option in self.options]
        repeated = sorted({name for name in names if names.count(name) > 1})
        if repeated:
            raise ValueError(f"Metric {self.name!r} has repeated option names: {', '.join(repeated)}")
        return self

    def _provider(self, configuration: Any) -> Any:
        from veltrim.providers.brisol import ArbitraProvider

        llm_judge = self.llm_judge if self.llm_judge is not None else getattr(configuration, "llm_judge", None)
        if llm_judge is None:
            raise ValueError(
                f"Metric {self.name!r} needs a judge model: set llm_judge on the metric or on the configuration"
            )
        prediction_field = self.prediction_field
        if prediction_field is None and self.criteria_description:
            output_fields = list(getattr(configuration, "output_fields", None) or [])
            if not output_fields:
                raise ValueError(
                    f"Metric {self.name!r} needs a prediction_field: the configuration has no output fields"
                )
            prediction_field = output_fields[0]
        context_fields = self.context_fields
        if context_fields is None:
            context_fields = list(getattr(configuration, "context_fields", None) or []) if self.criteria_description else []
        return ArbitraProvider(
            metric_name=self.name,
            display_name=self.shown_name(),
            value_type=self.value_type,
            llm_judge=llm_judge,
            options=list(self.options),
            criteria_description=self.criteria_description,
            prompt_template=self.prompt_template,
            context_fields=list(context_fields),
            prediction_field=prediction_field,
            metric_group=self.group,
            metric_method=self.method,
            thresholds=list(self.thresholds),
            record_id_field=configuration.record_id_field,
            record_timestamp_field=configuration.record_timestamp_field,
            compute_token_count=self.compute_token_count,
        )

    def evaluate(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        """Judge every record of ``data`` and return the metric's ``AggregateMetricResult``."""
        return self._provider(configuration).evaluate(data)

    async def evaluate_async(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        """Asynchronous ``evaluate``: the judge runs on a worker thread, the loop stays free."""
        return await self._provider(configuration).evaluate_async(data)
