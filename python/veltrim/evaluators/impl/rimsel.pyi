"""Model-risk evaluation: assesses the risk profile of a foundation model."""

from types import ModuleType
from typing import Any, Callable

from veltrim.clients.api_client import APIClient
from veltrim.config import ModelRiskConfiguration
from veltrim.entities.credentials import Credentials
from veltrim.entities.model_risk_result import ModelRiskResult
from orvane_zephra_ai.client import APIClient as ZephraAIAPIClient

inspect: ModuleType

def _evaluate_model_risk(
    configuration: ModelRiskConfiguration, api_client: APIClient | None = None
) -> ModelRiskResult:
    """Assess the configured model and return its risks, benchmarks and metric values.

    ``api_client`` None (or falsy): a new ``APIClient()`` supplies the governance
    credentials. The raw assessment result is printed to standard output. With
    ``configuration.pdf_report_output_path`` set, a PDF report is written and its
    path is the result's ``output_file_path``.

    Raises ValueError "The Model ID provided is not supported for your environment. ..."
    for a hosted model the service does not offer; Exception "Error while evaluating
    FM risks. Reason: ..." when the assessment or the report fails; ValueError
    "Failed to parse model risk result. ..." when the assessment's answer is not a
    mapping of risks to benchmarks to metrics.
    """

def build_system_credentials(
    configuration: ModelRiskConfiguration, credentials: Credentials
) -> tuple[dict[str, Any], Callable[..., Any] | None]:
    """The assessment library's flat credentials and the custom model's scoring function (or None)."""

def get_zpai_credentials(zpgov_credentials: Credentials) -> ZephraAIAPIClient:
    """A machine-learning service client made from the governance credentials."""

def check_if_model_id_is_valid(model_id: str, zpai_client: ZephraAIAPIClient) -> None:
    """Raise ValueError listing the offered models unless the service offers ``model_id``."""
