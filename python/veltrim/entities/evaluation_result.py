"""Result types of a metric evaluation: per record, per metric and per run."""

from __future__ import annotations

import math
from datetime import datetime
from typing import TYPE_CHECKING, Annotated, Any, Iterable, TypeGuard

from pydantic import BaseModel, BeforeValidator, ConfigDict

from veltrim.entities.base_classes import Error
from veltrim.entities.enums import MetricGroup
from veltrim.entities.metric_threshold import MetricThreshold

if TYPE_CHECKING:  # pragma: no cover
    import pandas as pd


def to_python_scalar(value: Any) -> Any:
    """Turn numpy scalars (``numpy.float64``, ``numpy.int64``, ``numpy.bool_``) into Python ones.

    Table cells and pandas reductions hand us numpy scalars; the result types
    keep plain Python values so they compare, print and serialise as expected.
    """
    if type(value).__module__ == "numpy" and getattr(value, "ndim", None) == 0:
        try:
            return value.item()
        except (TypeError, ValueError):
            return value
    return value


_Scalar = Annotated[float | int | str | bool | None, BeforeValidator(to_python_scalar)]
_Number = Annotated[float | int | None, BeforeValidator(to_python_scalar)]
_RecordKey = Annotated[str | int | float | None, BeforeValidator(to_python_scalar)]
_Timestamp = Annotated[str | int | float | datetime | None, BeforeValidator(to_python_scalar)]

# Every keyword set that the providers build results with is declared below,
# so unknown keywords are rejected: a misspelt keyword fails loudly.
_RESULT_CONFIG = ConfigDict(extra="forbid", arbitrary_types_allowed=True)


class _ElidedRecords:
    """Stands for a long list of record results in an aggregate's repr."""

    def __init__(self, count: int) -> None:
        self.count = count

    def __repr__(self) -> str:
        return f"[... {self.count} RecordMetricResult]"


# An aggregate's repr shows its records only when there are this few: a table of thousands of
# records printed in full helps nobody (and asyncio prints a finished task's result twice when
# `asyncio.run` restores its signal handler, which made such reprs a real cost).
_REPR_RECORDS = 5


def is_number(value: Any) -> TypeGuard[int | float]:
    """A value that counts in a mean: an int or float, not a boolean, not NaN."""
    return (
        isinstance(value, (int, float))
        and not isinstance(value, bool)
        and not (isinstance(value, float) and math.isnan(value))
    )


class RecordMetricResult(BaseModel):
    """The value of one metric on one record."""

    model_config = _RESULT_CONFIG

    name: str
    display_name: str | None = None
    method: str | None = None
    group: MetricGroup | None = None
    provider: str | None = None
    value: _Scalar = None
    record_id: _RecordKey = None
    record_timestamp: _Timestamp = None
    thresholds: list[MetricThreshold] = []
    errors: list[Error] | None = None
    evidences: list[Any] | None = None
    # Set by judge metrics: the chosen option, the judge's reasoning and
    # extra details ("feedback", "input_tokens", "output_tokens").
    label: str | None = None
    explanation: str | None = None
    additional_info: dict[str, Any] | None = None


class AggregateMetricResult(BaseModel):
    """The value of one metric over a table, with the per-record results it summarises."""

    model_config = _RESULT_CONFIG

    # None only for the aggregate of an empty record list (see ``create``).
    name: str | None = None
    display_name: str | None = None
    method: str | None = None
    group: MetricGroup | None = None
    provider: str | None = None
    value: _Scalar = None
    total_records: int = 0
    record_level_metrics: list[RecordMetricResult] = []
    min: _Number = None
    max: _Number = None
    mean: _Number = None
    thresholds: list[MetricThreshold] = []
    errors: list[Error] | None = None

    def __repr_args__(self):
        for name, value in super().__repr_args__():
            if name == "record_level_metrics" and len(value) > _REPR_RECORDS:
                value = _ElidedRecords(len(value))
            yield name, value

    @classmethod
    def create(cls, record_level_metrics: list[RecordMetricResult]) -> "AggregateMetricResult":
        """Aggregate a list of record results of one metric.

        ``mean`` (rounded to 4 decimal places), ``min`` and ``max`` are computed
        over the records whose value is a number; None, text, booleans and NaN
        are skipped. Without any numeric value the three statistics and
        ``value`` are None. ``value`` is the mean. Name, display name, method,
        group, provider and thresholds come from the first record;
        ``total_records`` counts all records. An empty list gives an aggregate
        with no name, ``total_records`` 0 and no statistics.

        Raises a TypeError when the argument is not a list of ``RecordMetricResult``.
        """
        if not isinstance(record_level_metrics, list):
            raise TypeError(
                "Argument 'record_level_metrics' has incorrect type "
                f"(expected list, got {type(record_level_metrics).__name__})"
            )
        for record in record_level_metrics:
            if not isinstance(record, RecordMetricResult):
                raise TypeError(
                    "AggregateMetricResult.create expects RecordMetricResult items, "
                    f"got {type(record).__name__}"
                )
        if not record_level_metrics:
            return cls(total_records=0, record_level_metrics=[])

        first = record_level_metrics[0]
        numbers = [record.value for record in record_level_metrics if is_number(record.value)]
        mean: float | None = None
        minimum: float | int | None = None
        maximum: float | int | None = None
        if numbers:
            mean = round(sum(numbers) / len(numbers), 4)
            minimum, maximum = min(numbers), max(numbers)
        return cls(
            name=first.name,
            display_name=first.display_name,
            method=first.method,
            group=first.group,
            provider=first.provider,
            value=mean,
            total_records=len(record_level_metrics),
            record_level_metrics=record_level_metrics,
            min=minimum,
            max=maximum,
            mean=mean,
            thresholds=first.thresholds,
        )


_RECORD_COLUMNS = [
    "record_id",
    "record_timestamp",
    "name",
    "display_name",
    "method",
    "provider",
    "group",
    "value",
    "label",
    "explanation",
    "errors",
]


def _errors_text(errors: Iterable[Error] | None) -> str | None:
    if not errors:
        return None
    return "; ".join(str(error) for error in errors)


def record_row(record: RecordMetricResult) -> dict[str, Any]:
    """One record result as a row of ``MetricsEvaluationResult.to_df`` (the group as its text value,
    the errors as "code: message" joined by "; ")."""
    return {
        "record_id": record.record_id,
        "record_timestamp": record.record_timestamp,
        "name": record.name,
        "display_name": record.display_name,
        "method": record.method,
        "provider": record.provider,
        "group": record.group.value if record.group is not None else None,
        "value": record.value,
        "label": record.label,
        "explanation": record.explanation,
        "errors": _errors_text(record.errors),
    }


class MetricsEvaluationResult(BaseModel):
    """All metric results of one evaluation run."""

    model_config = ConfigDict(extra="forbid", arbitrary_types_allowed=True)

    metrics_result: list[AggregateMetricResult] = []

    def to_df(self) -> "pd.DataFrame":
        """Return one row per record and metric.

        Columns: record_id, record_timestamp, name, display_name, method,
        provider, group (its text value), value, label, explanation and errors
        (the record's errors as "code: message" joined by "; ", or None).
        Metrics appear in result order, records in their order within the metric.
        """
        import pandas as pd

        rows = [record_row(record) for aggregate in self.metrics_result for record in aggregate.record_level_metrics]
        return pd.DataFrame(rows, columns=_RECORD_COLUMNS)

    def to_dict(self) -> dict[str, Any]:
        """Return the whole result as JSON-ready Python data (enums as their values)."""
        return self.model_dump(mode="json")
