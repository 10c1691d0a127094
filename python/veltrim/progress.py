"""Progress of a run: a tqdm bar of scored records, advancing as each metric finishes each part.

A run scores every record with every metric, part by part (``chunk_size`` records at a time),
so the bar counts record scores (records x metrics) and shows the rate and the time left; its
label names the metric that finished last. ``progress=True`` draws it on stderr; a stream
draws it there; False draws nothing.
"""

from __future__ import annotations

import asyncio
import functools
import sys
import threading
from typing import Any, Callable

from pydantic import PrivateAttr

from veltrim.entities.metric import GenAIMetric

__all__ = ["Progress", "ReportingMetric"]


class Progress:
    """The bar of one run (``total`` record scores), or nothing when ``stream`` is None."""

    def __init__(self, total: int, stream: Any, description: str = "scoring") -> None:
        self._lock = threading.Lock()
        self.done = 0
        self.bar = None
        if stream is not None:
            from tqdm.auto import tqdm

            self.bar = tqdm(total=total, file=stream, desc=description, unit=" scores",
                            unit_scale=total >= 10_000, dynamic_ncols=True, mininterval=0.2, leave=True)

    def advance(self, metric: str, records: int) -> None:
        """``metric`` has scored ``records`` more records (called from any thread)."""
        with self._lock:
            self.done += records
            if self.bar is not None:
                self.bar.set_postfix_str(metric, refresh=False)
                self.bar.update(records)

    def stage(self, text: str) -> None:
        """Show what the run does now (writing the output, say)."""
        with self._lock:
            if self.bar is not None:
                self.bar.set_postfix_str(text)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()

    @classmethod
    def for_run(cls, total: int, progress: Any) -> "Progress":
        """The bar that ``progress`` asks for: True on stderr, a stream on it, False or None nowhere."""
        if progress is True:
            return cls(total, sys.stderr)
        if not progress:
            return cls(total, None)
        return cls(total, progress)


class ReportingMetric(GenAIMetric):
    """Evaluates ``inner`` unchanged and reports the records it scored when it has finished a part."""

    inner: GenAIMetric
    _report: Callable[[str, int], None] = PrivateAttr()
    _label: str = PrivateAttr()
    _usage: Any = PrivateAttr(default=None)

    @classmethod
    def wrap(cls, inner: GenAIMetric, report: Callable[[str, int], None], label: str,
             usage: Any = None) -> "ReportingMetric":
        """``usage``: a ``tessel.inference.Usage`` charged with the judge requests of the metric (None: not counted)."""
        wrapper = cls(inner=inner, name=inner.name, display_name=inner.display_name, method=inner.method,
                      group=inner.group, thresholds=list(inner.thresholds),
                      metric_dependencies=list(inner.metric_dependencies))
        wrapper._report = report
        wrapper._label = label
        wrapper._usage = usage
        return wrapper

    def evaluate(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        from tessel.inference import metering

        try:
            with metering(self._usage):
                return self.inner.evaluate(data=data, configuration=configuration, **kwargs)
        finally:
            self._report(self._label, len(data))

    async def evaluate_async(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        try:
            if self._usage is None:
                return await self.inner.evaluate_async(data=data, configuration=configuration, **kwargs)
            # A judge metric's asynchronous form is its synchronous one on a worker thread with a loop of
            # its own; run it so here, on a thread that carries this context, so its requests are counted.
            from tessel.inference import metering
            from veltrim.utils.async_util import start_event_loop_run_func

            call = functools.partial(self.inner.evaluate, data=data, configuration=configuration, **kwargs)
            with metering(self._usage):
                return await asyncio.to_thread(start_event_loop_run_func, call)
        finally:
            self._report(self._label, len(data))
