"""Thresholds that results carry for the caller's pass/fail decisions."""

from __future__ import annotations

from typing import Literal

from pydantic import BaseModel, ConfigDict


class MetricThreshold(BaseModel):
    """A limit on a metric value.

    ``type`` is "lower_limit" (a value below ``value`` violates the threshold)
    or "upper_limit" (a value above ``value`` violates it).
    """

    model_config = ConfigDict(extra="forbid")

    type: Literal["lower_limit", "upper_limit"] = "lower_limit"
    value: float

    def is_violated(self, metric_value: float | int | None) -> bool | None:
        """Tell whether ``metric_value`` violates this threshold (None when there is no numeric value)."""
        if metric_value is None or isinstance(metric_value, bool) or not isinstance(metric_value, (int, float)):
            return None
        if metric_value != metric_value:  # NaN
            return None
        if self.type == "lower_limit":
            return metric_value < self.value
        return metric_value > self.value
