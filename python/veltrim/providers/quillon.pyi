"""The evaluation-library provider: catalogue and LLM-as-judge metrics computed in-process."""

import threading
from typing import Any, Callable, ClassVar

import pandas as pd
from cachetools import TTLCache
from pydantic import BaseModel

from tessel.formats import ChatAPIFormat as ChatAPIFormat, Format as Format
from tessel.inference import (
    AzureOpenAIInferenceEngine as AzureOpenAIInferenceEngine,
    LiteLLMInferenceEngine as LiteLLMInferenceEngine,
    LumoInferenceEngineGeneration as LumoInferenceEngineGeneration,
    OpenAiInferenceEngine as OpenAiInferenceEngine,
)
from tessel.llm_as_judge import TaskBasedLLMasJudge as TaskBasedLLMasJudge
from tessel.operator import SequentialOperator as SequentialOperator
from tessel.stream import MultiStream as MultiStream
from veltrim.config import GenAIConfiguration
from veltrim.entities.enums import MetricGroup
from veltrim.entities.evaluation_result import AggregateMetricResult
from veltrim.entities.llm_judge import LLMJudge
from veltrim.entities.metric_threshold import MetricThreshold

tessel_imports: Any
_inference_engine_cache: TTLCache
_inference_engine_cache_lock: threading.Lock
METRIC_TO_TEMPLATE: dict[str, str]

def set_verbosity(level: str) -> None: ...
def patch_bertscore_overflow() -> None:
    """Cap implausible tokenizer lengths (over 100000 becomes 512) in bert_score, once per process."""

class TesselColumnMapping(BaseModel):
    """Column mapping expected by tessel"""

    question: str
    answer: str
    contexts: str
    ground_truths: str

class TesselProvider:
    CLIP_METRIC_METHODS: ClassVar[dict[str, set[str]]]
    METRIC_METHODS_WITH_LOCKS: ClassVar[set[str]]
    _lock: ClassVar[threading.Lock]

    configuration: GenAIConfiguration
    configuration_: dict
    metric_name: str
    metric_display_name: str
    metric_method: str
    metric_group: MetricGroup | None
    column_mapping: TesselColumnMapping
    llm_judge: LLMJudge | None
    metric_alias: str | None
    metric_prefix: str
    thresholds: list[MetricThreshold]

    def __init__(
        self,
        configuration: GenAIConfiguration,
        metric_name: str,
        metric_display_name: str,
        metric_method: str,
        metric_prefix: str,
        metric_alias: str | None = None,
        metric_group: MetricGroup | None = None,
        column_mapping: TesselColumnMapping | None = None,
        llm_judge: LLMJudge | None = None,
        thresholds: list[MetricThreshold] = [],
        **kwargs: Any,
    ) -> None: ...
    def evaluate(self, data: pd.DataFrame) -> AggregateMetricResult: ...
    async def evaluate_async(self, data: pd.DataFrame) -> AggregateMetricResult: ...
    @staticmethod
    def _create_inference_engine_impl(
        provider: str, model_id: str, use_cache: bool, credentials_json: str, parameters_json: str = ""
    ) -> Any: ...
