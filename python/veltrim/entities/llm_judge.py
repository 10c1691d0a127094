"""The LLM judge of judge-based metrics."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict

from veltrim.entities.foundation_model import FoundationModel


class LLMJudge(BaseModel):
    """A foundation model that judges records for LLM-as-judge metrics."""

    model_config = ConfigDict(extra="forbid", arbitrary_types_allowed=True)

    model: FoundationModel
