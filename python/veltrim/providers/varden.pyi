"""Detection-service provider: computes metrics with the machine-learning service's text-detection
endpoints, one request per record, a bounded number in flight at once, with retries."""

from typing import Any, Coroutine

import aiohttp
import pandas as pd

from veltrim.config import GenAIConfiguration
from veltrim.entities.enums import MetricGroup
from veltrim.entities.evaluation_result import AggregateMetricResult
from veltrim.entities.metric_threshold import MetricThreshold

DETECTION_URL: str
DETECTION_GENERATED_URL: str
DETECTION_CONTEXT_URL: str
DETECTION_CHAT_URL: str

ACCURACY_METRICS: list[str]
RAG_EVIDENCE_METRICS: list[str]
RAG_SMALL_MODELS: list[str]
EVIDENCES: list[str]

DEFAULT_MAX_IN_FLIGHT: int
DEFAULT_REQUEST_TIMEOUT: float
MAX_IN_FLIGHT_VARIABLE: str
REQUEST_TIMEOUT_VARIABLE: str

class DetectorsProvider:
    """Computes one metric with the detection service."""

    RETRY_AFTER_STATUS_CODES: list[int]
    RETRY_COUNT: int
    BACK_OFF_FACTOR: float
    # None: the environment variable, else the default
    MAX_IN_FLIGHT: int | None
    REQUEST_TIMEOUT: float | None

    kestrum_client: Any
    verify: bool
    base_url: str
    configuration: GenAIConfiguration
    configuration_: dict[str, Any]
    metric_name: str
    metric_display_name: str
    metric_method: str | None
    metric_group: MetricGroup | None
    service_instance_id: str
    thresholds: list[MetricThreshold]
    detector_params: Any

    def __init__(
        self,
        configuration: GenAIConfiguration,
        metric_name: str,
        metric_display_name: str,
        metric_method: str | None = None,
        metric_group: MetricGroup | None = None,
        thresholds: list[MetricThreshold] = [],
        **kwargs: Any,
    ) -> None: ...
    def get_detector_url(self, api_client: Any) -> str: ...
    def get_service_instance_id(self, api_client: Any) -> str: ...
    def set_metric_name(self, metric_name: str) -> str: ...
    def get_tool_calls_content(self, data: pd.DataFrame) -> list[list[dict[str, Any]]]: ...
    def get_tools_catalog_content(self) -> Any: ...
    def evaluate(self, data: pd.DataFrame) -> AggregateMetricResult: ...
    def evaluate_async(self, data: pd.DataFrame) -> Coroutine[Any, Any, AggregateMetricResult]: ...
    def send_with_retries(
        self, payload: str, session: aiohttp.ClientSession
    ) -> Coroutine[Any, Any, dict[str, Any] | None]: ...
    def _DetectorsProvider__get_base_url(self, metric_name: str) -> str: ...
    def _DetectorsProvider__get_headers(self) -> dict[str, str]: ...
    def _DetectorsProvider__pre_process_data(self, data: pd.DataFrame) -> tuple[list[str], list[Any]]: ...
    def _DetectorsProvider__get_json_payloads(
        self,
        input_contents: list[Any],
        output_contents: list[Any] | None,
        context_contents: list[Any] | None,
        tools_catalog_content: list[Any] | None,
        tool_calls_content: list[Any] | None,
    ) -> list[str]: ...
    def _DetectorsProvider__compute_metric(self, api_payloads: list[str]) -> Coroutine[Any, Any, list[Any]]: ...
    def _DetectorsProvider__post_process(self, results: list[Any], record_ids: list[Any]) -> AggregateMetricResult: ...
    def _DetectorsProvider__get_additional_info(self, results: list[dict[str, Any]]) -> list[Any]: ...
