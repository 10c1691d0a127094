"""The metric evaluation driver (compiled module)."""

import datetime as datetime
import os as os
import uuid as uuid
from typing import Any

import pandas as pd

from veltrim.clients.api_client import APIClient as APIClient
from veltrim.config import AgenticAIConfiguration as AgenticAIConfiguration
from veltrim.config import GenAIConfiguration as GenAIConfiguration
from veltrim.entities.enums import MetricGroup as MetricGroup
from veltrim.entities.evaluation_result import MetricsEvaluationResult as MetricsEvaluationResult
from veltrim.entities.metric import GenAIMetric as GenAIMetric
from veltrim.utils.async_util import gather_with_concurrency as gather_with_concurrency
from veltrim.utils.async_util import run_in_event_loop as run_in_event_loop
from veltrim.utils.python_utils import track_duration as track_duration
from veltrim.utils.segment_batch_manager import SegmentBatchManager as SegmentBatchManager

api_client_cache: APIClient | None

def _resolve_metric_dependencies(
    metrics: list[GenAIMetric] = ..., metric_groups: list[MetricGroup] = ...
) -> list[GenAIMetric]: ...
def _evaluate_metrics(
    configuration: GenAIConfiguration | AgenticAIConfiguration,
    data: pd.DataFrame | dict | list[dict],
    metrics: list[GenAIMetric],
    api_client: APIClient | None = None,
    metric_groups: list[MetricGroup] = ...,
    **kwargs: Any,
) -> MetricsEvaluationResult: ...
async def _evaluate_metrics_async(
    configuration: GenAIConfiguration | AgenticAIConfiguration,
    data: pd.DataFrame | dict | list[dict],
    metrics: list[GenAIMetric],
    api_client: APIClient | None = None,
    metric_groups: list[MetricGroup] = ...,
    **kwargs: Any,
) -> MetricsEvaluationResult: ...
