"""Operators: apply steps (catalogue recipes or metric objects) to every stream of a MultiStream."""

from __future__ import annotations

from typing import Any, Sequence

from tessel.catalog import get_metric
from tessel.stream import MultiStream, Stream


def _resolve(step: Any) -> Any:
    if isinstance(step, str):
        return get_metric(step)
    if not hasattr(step, "process_stream"):
        raise TypeError(f"an operator step is a recipe text or a metric, got {type(step).__name__}")
    return step


class SequentialOperator:
    """Runs its steps one after the other on each stream; the result streams are lazy."""

    def __init__(self, steps: Sequence[Any]) -> None:
        if isinstance(steps, (str, bytes)) or not isinstance(steps, Sequence):
            raise TypeError(f"steps must be a list of steps, got {type(steps).__name__}")
        self.steps = [_resolve(step) for step in steps]

    def __call__(self, multi_stream: MultiStream) -> MultiStream:
        if not isinstance(multi_stream, MultiStream):
            raise TypeError(f"an operator is applied to a MultiStream, got {type(multi_stream).__name__}")
        return MultiStream({name: self._apply(stream) for name, stream in multi_stream.items()})

    def _apply(self, stream: Stream) -> Stream:
        steps = self.steps
        # a step that changes values it reads needs records of its own, deep copies
        deep = any(getattr(step, "changes_record_values", True) for step in steps)

        def generate():
            records = stream.iterate(deep=deep)
            for step in steps:
                records = step.process_stream(records)
            return records

        return Stream(generate)


__all__ = ["SequentialOperator"]
