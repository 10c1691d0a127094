"""Result of a model-risk assessment: risks, their benchmarks and metric values."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict


class RiskMetric(BaseModel):
    """One metric of a benchmark, with its value as the assessment reported it."""

    model_config = ConfigDict(extra="forbid")

    name: str
    value: Any = None


class Benchmark(BaseModel):
    """A benchmark that measures one risk."""

    model_config = ConfigDict(extra="forbid")

    name: str
    metrics: list[RiskMetric] = []


class Risk(BaseModel):
    """One risk dimension of the assessed model."""

    model_config = ConfigDict(extra="forbid")

    name: str
    benchmarks: list[Benchmark] = []


class ModelRiskResult(BaseModel):
    """All risks of an assessment and the path of the PDF report, when one was written."""

    model_config = ConfigDict(extra="forbid")

    risks: list[Risk] = []
    output_file_path: str | None = None
