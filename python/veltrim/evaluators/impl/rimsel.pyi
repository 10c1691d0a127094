"""Model-risk evaluation: assesses the risk profile of a foundation model."""

import inspect as inspect
from typing import Any, Callable
from urllib.parse import urlsplit as urlsplit

from orvane_metrics_plugin.mra.evaluate_fm_risk import EvaluateFMRisk as EvaluateFMRisk
from orvane_zephra_ai.client import APIClient as ZephraAIAPIClient
from orvane_zephra_ai.credentials import Credentials as ZephraAICredentials
from orvane_zephra_ai.foundation_models_manager import FoundationModelsManager as FoundationModelsManager
from veltrim.clients.api_client import APIClient as APIClient
from veltrim.config import ModelRiskConfiguration as ModelRiskConfiguration
from veltrim.entities.credentials import Credentials
from veltrim.entities.credentials import ZpAICredentials as ZpAICredentials
from veltrim.entities.foundation_model import CustomFoundationModel as CustomFoundationModel
from veltrim.entities.foundation_model import ZpAIFoundationModel as ZpAIFoundationModel
from veltrim.entities.model_risk_result import Benchmark as Benchmark
from veltrim.entities.model_risk_result import ModelRiskResult as ModelRiskResult
from veltrim.entities.model_risk_result import Risk as Risk
from veltrim.entities.model_risk_result import RiskMetric as RiskMetric
from veltrim.utils.tollan import KESTRUM_TOLLAN as KESTRUM_TOLLAN

def _evaluate_model_risk(
    configuration: ModelRiskConfiguration, api_client: APIClient | None = None
) -> ModelRiskResult:
    """Assess the configured model and return its risks, benchmarks and metric values.

    ``api_client`` None (or falsy): a new ``APIClient()`` supplies the governance
    credentials. The raw assessment result is printed to standard output. With
    ``configuration.pdf_report_output_path`` set, a PDF report is written and its
    path is the result's ``output_file_path``.

    Raises ValueError "The Model ID provided is not supported for your environment. ..."
    for a hosted model the service does not offer; AttributeError (about
    ``lumo_url``, naming the URL) when cloud credentials carry a governance URL of no
    known deployment; Exception "Error while evaluating FM risks. Reason: ..." when the
    assessment or the report fails; ValueError "Failed to parse model risk result. ..."
    when the assessment's answer is not a mapping of risks to benchmarks to metrics.
    """

def build_system_credentials(
    configuration: ModelRiskConfiguration, credentials: Credentials
) -> tuple[dict[str, Any], Callable[..., Any] | None]:
    """The assessment library's flat credentials and the custom model's scoring function (or None)."""

def get_zpai_credentials(zpgov_credentials: Credentials) -> ZephraAIAPIClient:
    """A machine-learning service client made from the governance credentials."""

def check_if_model_id_is_valid(model_id: str, zpai_client: ZephraAIAPIClient) -> None:
    """Raise ValueError listing the offered models unless the service offers ``model_id``."""
