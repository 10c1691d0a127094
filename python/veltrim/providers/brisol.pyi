"""The criteria-judge provider: user-defined criteria with scored options, or a custom prompt,
judged by an LLM through the criteria judge."""

import asyncio as asyncio
import functools as functools
import re as re
import types
from typing import Any, Callable

import pandas as pd
import tiktoken as tiktoken

from veltrim.entities.criteria import Option as Option
from veltrim.entities.enums import EvaluationProvider as EvaluationProvider
from veltrim.entities.enums import MetricGroup as MetricGroup
from veltrim.entities.evaluation_result import AggregateMetricResult as AggregateMetricResult
from veltrim.entities.evaluation_result import RecordMetricResult as RecordMetricResult
from veltrim.entities.foundation_model import AWSBedrockFoundationModel as AWSBedrockFoundationModel
from veltrim.entities.foundation_model import AzureOpenAIFoundationModel as AzureOpenAIFoundationModel
from veltrim.entities.foundation_model import GoogleAIStudioFoundationModel as GoogleAIStudioFoundationModel
from veltrim.entities.foundation_model import OpenAIFoundationModel as OpenAIFoundationModel
from veltrim.entities.foundation_model import PortKeyGateway as PortKeyGateway
from veltrim.entities.foundation_model import VertexAIFoundationModel as VertexAIFoundationModel
from veltrim.entities.foundation_model import ZpAIFoundationModel as ZpAIFoundationModel
from veltrim.entities.llm_judge import LLMJudge as LLMJudge
from veltrim.entities.metric_threshold import MetricThreshold as MetricThreshold
from veltrim.providers.inference_engines.google_inference_engine import (
    GoogleStudioInferenceEngine as GoogleStudioInferenceEngine,
)
from veltrim.providers.inference_engines.portkey_inference_engine import (
    PortKeyInferenceEngine as PortKeyInferenceEngine,
)
from veltrim.utils.async_util import start_event_loop_run_func as start_event_loop_run_func
from veltrim.utils.environment import get_tessle_enable_inference_cache as get_tessle_enable_inference_cache
from veltrim.utils.environment import get_zephra_concurrency_limit as get_zephra_concurrency_limit
from arbitra.judges import Criteria as ABCriteria
from arbitra.judges import CriteriaOption as ABCriteriaOption
from arbitra.judges import DirectJudge as DirectJudge
from arbitra.judges import Instance as Instance
from tessel.inference import CrossProviderInferenceEngine as CrossProviderInferenceEngine

LazyModule: type[types.ModuleType]
load: Callable[[types.ModuleType], None]

VARIABLES_PATTERN: str
"""A placeholder made of an identifier in single braces; group 1 is the identifier."""

ab_imports: types.ModuleType
"""The judging library's names and the cross-provider engine, imported when this module is."""

class ArbitraProvider:
    """Computes one criteria-based LLM-as-judge metric over a table of records.

    With a ``criteria_description`` the judge scores every record's ``prediction_field``
    (with its ``context_fields``) against the criterion and its options; otherwise
    ``prompt_template`` is rendered for every record and the judge picks one option name
    per prompt. The chosen option's ``value`` becomes the record's score.
    """

    metric_name: str
    display_name: str
    value_type: str
    llm_judge: LLMJudge | None
    criteria_description: str | None
    prompt_template: str | None
    options: list[Option]
    context_fields: list[str]
    prediction_field: str | None
    metric_group: MetricGroup | None
    metric_method: str | None
    thresholds: list[MetricThreshold]
    record_id_field: str
    record_timestamp_field: str
    compute_token_count: bool
    encoding: tiktoken.Encoding
    """Set when results are post-processed with token counting."""

    def __init__(
        self,
        metric_name: str,
        display_name: str,
        value_type: str,
        llm_judge: LLMJudge | None,
        options: list[Option],
        criteria_description: str | None = None,
        prompt_template: str | None = None,
        context_fields: list[str] = ...,
        prediction_field: str | None = None,
        metric_group: MetricGroup | None = None,
        metric_method: str | None = None,
        thresholds: list[MetricThreshold] = ...,
        **kwargs: Any,
    ) -> None:
        """Store the metric's definition.

        Text arguments must be ``str`` (or None where optional) and list arguments
        ``list``; anything else raises TypeError naming the argument. Keywords read from
        ``kwargs``: ``record_id_field`` (default "record_id"), ``record_timestamp_field``
        (default "record_timestamp") and ``compute_token_count`` (default False); further
        keyword arguments are ignored.
        """

    def evaluate(self, data: pd.DataFrame) -> AggregateMetricResult:
        """Judge every row of ``data`` and return the aggregate with one record result per row.

        Any failure is raised as ``Exception("Error while computing metrics: <metric>.
        Reason: <cause>")`` with the cause attached.
        """

    async def evaluate_async(self, data: pd.DataFrame) -> AggregateMetricResult:
        """Run ``evaluate(data)`` on a worker thread of the running loop's default executor."""

    def _ArbitraProvider__get_judge(self) -> DirectJudge: ...
    def _ArbitraProvider__get_inference_engine_params(self) -> dict[str, Any]: ...
    def _ArbitraProvider__get_criteria(self, prediction_field: str, context_fields: list[str]) -> ABCriteria: ...
    def _ArbitraProvider__get_instances(
        self, data: pd.DataFrame, prediction_field: str, context_fields: list[str]
    ) -> list[Instance]: ...
    def _ArbitraProvider__post_process(self, results: list[Any], data: pd.DataFrame) -> AggregateMetricResult: ...
