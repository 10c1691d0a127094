"""Base class of metric objects: what the evaluation driver calls."""

from __future__ import annotations

import asyncio
import functools
from typing import Any

from pydantic import BaseModel, ConfigDict, model_validator

from veltrim.entities.enums import MetricGroup
from veltrim.entities.metric_threshold import MetricThreshold


class GenAIMetric(BaseModel):
    """A metric that evaluates itself over a table of records.

    Subclasses implement ``evaluate`` (and may override ``evaluate_async``),
    typically by constructing the provider of their kind with the metric's
    name, method, group and thresholds and returning its
    ``AggregateMetricResult``.

    Both methods receive, as keywords, the table ``data``, the
    ``configuration``, the ``api_client``, for dependent metrics (and every
    metric of an asynchronous run) the ``metrics_result`` gathered so far,
    and any further keyword the caller of the evaluation passed.

    ``metric_dependencies`` lists metrics whose results this metric needs;
    they are evaluated before it.
    """

    model_config = ConfigDict(arbitrary_types_allowed=True, protected_namespaces=())

    name: str
    display_name: str | None = None
    method: str | None = None
    group: MetricGroup | None = None
    thresholds: list[MetricThreshold] = []
    metric_dependencies: list["GenAIMetric"] = []

    @model_validator(mode="after")
    def _default_display_name(self) -> "GenAIMetric":
        if self.display_name is None:
            self.display_name = self.shown_name()
        return self

    def shown_name(self) -> str:
        """The display name, or the one made from ``name`` when none is set ("answer_relevance" -> "Answer Relevance")."""
        return self.display_name if self.display_name is not None else self.name.replace("_", " ").title()

    def evaluate(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        """Compute the metric over ``data`` and return its ``AggregateMetricResult`` (or None)."""
        raise NotImplementedError(
            f"Metric {self.name!r} ({type(self).__name__}) does not implement evaluate(); "
            "subclasses of GenAIMetric must override it."
        )

    async def evaluate_async(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        """Asynchronous form of ``evaluate``.

        By default runs ``evaluate`` on a worker thread of the running loop's
        default executor (with an event loop of that thread's own), so the
        caller's loop stays free; exceptions reach the caller unchanged.
        """
        from veltrim.utils.async_util import start_event_loop_run_func

        call = functools.partial(self.evaluate, data=data, configuration=configuration, **kwargs)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, functools.partial(start_event_loop_run_func, call))
