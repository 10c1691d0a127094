"""Configuration objects: which columns of the record table mean what, and model-risk settings."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, field_validator

from veltrim.entities.credentials import ZpAICredentials
from veltrim.entities.foundation_model import FoundationModel
from veltrim.entities.llm_judge import LLMJudge


class _RecordTableConfiguration(BaseModel):
    """Column names of the record table, shared by the generative and agentic configurations.

    List fields also accept a single column name, and None as an empty list.
    """

    model_config = ConfigDict(arbitrary_types_allowed=True, extra="forbid")

    record_id_field: str = "record_id"
    record_timestamp_field: str = "record_timestamp"
    input_fields: list[str] = ["input_text"]
    output_fields: list[str] = ["generated_text"]
    context_fields: list[str] = ["context"]
    reference_fields: list[str] = ["ground_truth"]
    # Column holding each record's tool calls; None or "" when there is none.
    tool_calls_field: str | None = "tool_calls"
    # The agent's tools: the tool functions themselves, or ready tool descriptions.
    tools: list[Any] | None = None
    llm_judge: LLMJudge | None = None

    @field_validator("input_fields", "output_fields", "context_fields", "reference_fields", mode="before")
    @classmethod
    def _column_list(cls, value: Any) -> Any:
        if value is None:
            return []
        if isinstance(value, str):
            return [value]
        return value


class GenAIConfiguration(_RecordTableConfiguration):
    """Configuration of a generative-AI evaluation (question answering, RAG, summaries)."""


class AgenticAIConfiguration(_RecordTableConfiguration):
    """Configuration of an agentic-application evaluation (adds nothing yet to the column names)."""


class ZpGcConfiguration(BaseModel):
    """Governance-console settings of a model-risk assessment: credentials and the model identifier."""

    model_config = ConfigDict(extra="forbid", protected_namespaces=())

    credentials: ZpAICredentials
    model_id: str | None = None


class ModelRiskConfiguration(BaseModel):
    """Settings of a model-risk assessment.

    ``model_details`` is the assessed model (a ``ZpAIFoundationModel`` hosted on
    the machine-learning service, or a ``CustomFoundationModel`` with the
    user's scoring function). ``risk_dimensions`` names the risks to assess
    (None: all). ``max_sample_size`` caps the probes per benchmark (None: all).
    ``pdf_report_output_path`` set asks for a PDF report there (a file, or an
    existing directory). ``thresholds`` are handed to the PDF report as they
    are: one number for every risk, a list with one number per risk in the
    result's order, or a dict from risk name to number.
    """

    model_config = ConfigDict(arbitrary_types_allowed=True, extra="forbid", protected_namespaces=())

    model_details: FoundationModel
    risk_dimensions: list[str] | None = None
    max_sample_size: int | None = None
    pdf_report_output_path: str | None = None
    thresholds: float | list[float] | dict[str, float] | None = None
    zp_gc_configuration: ZpGcConfiguration | None = None
