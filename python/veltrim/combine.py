"""Combining the results of parts of a table into the result of the whole table.

A table evaluated in parts (chunks of records, one after another, or partitions on several
workers) gives one ``MetricsEvaluationResult`` per part. ``combine_results`` folds them, in
record order, into what one run over the whole table gives:

- per metric, the records of every part in order, ``total_records`` summed, ``min`` and ``max``
  over the parts, the thresholds and descriptive fields of the first part;
- the mean: where each part's mean is the rounded mean of its own record values (detection
  metrics, criteria metrics, metrics built with ``AggregateMetricResult.create``), the rounded
  mean of all record values, exactly as one run computes it. Otherwise (the library metrics take
  their mean before rounding, and some methods before clipping, the record values) it is the mean
  of the parts' means weighted by their counts of values, which can differ from one run's mean
  in the fourth decimal;
- aggregate errors: a metric whose records all failed carries their errors on its aggregate, as
  one run does; parts whose aggregate errors only repeat their failed records drop them when
  another part has values.

``MetricTally`` does the same folding one part at a time, and can keep the counts without the
records (a run that streams its records to a file keeps nothing else in memory). Per-record
verdicts against thresholds are ``record_verdict``.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Iterable, Sequence

from veltrim.entities.base_classes import Error
from veltrim.entities.evaluation_result import (
    AggregateMetricResult,
    MetricsEvaluationResult,
    RecordMetricResult,
    is_number,  # what counts in a mean: the same test as the mean of one run
)

__all__ = ["MetricTally", "combine_aggregates", "combine_results", "is_number", "record_verdict"]

# Distinct error reasons kept per metric (the counts of all errors are kept regardless).
MAX_REASONS = 20


def record_verdict(value: Any, thresholds: Iterable[Any]) -> bool | None:
    """Whether a record's value keeps every threshold: None without thresholds or without a numeric value."""
    thresholds = list(thresholds)
    if not thresholds or not is_number(value):
        return None
    return not any(threshold.is_violated(value) for threshold in thresholds)


def _reason(error: Error) -> tuple[str, str]:
    return (str(error.code), str(error.message_en))


def _errors_of(records: Iterable[RecordMetricResult]) -> list[Error]:
    return [error for record in records for error in (record.errors or [])]


@dataclass
class MetricTally:
    """One metric's results folded part by part (parts in record order).

    ``add`` takes each part's ``AggregateMetricResult``; ``aggregate()`` gives
    the combined one (its record list is empty when ``keep_records`` is False).
    Besides, it counts the records with errors (every record of a part that the
    metric answered with aggregate errors and no record results), the records
    that break the thresholds, and the distinct error reasons (``(code, message)`` with their
    counts, the first ``MAX_REASONS`` kept).
    """

    keep_records: bool = True
    parts: int = 0
    first: AggregateMetricResult | None = None
    records: list[RecordMetricResult] = field(default_factory=list)
    total_records: int = 0
    count: int = 0
    total: float | int = 0
    weighted: float = 0.0
    records_mean_holds: bool = True
    weighted_mean_holds: bool = True
    minimum: Any = None
    maximum: Any = None
    errors: list[tuple[Error, bool]] = field(default_factory=list)
    records_with_errors: int = 0
    failing: int = 0
    reasons: dict[tuple[str, str], int] = field(default_factory=dict)

    @property
    def key(self) -> tuple[str | None, str | None]:
        """(name, display name) of the metric; None before the first part."""
        return (self.first.name, self.first.display_name) if self.first is not None else (None, None)

    def add(self, part: AggregateMetricResult) -> None:
        """Fold in the next part of the metric's results."""
        if self.first is None:
            self.first = part
        elif part.name != self.first.name:
            raise ValueError(f"cannot combine results of {self.first.name!r} with results of {part.name!r}")
        self.parts += 1
        records = list(part.record_level_metrics)
        if self.keep_records:
            self.records.extend(records)
        self.total_records += part.total_records
        numbers = [record.value for record in records if is_number(record.value)]
        part_total: float | int = 0
        for value in numbers:  # left to right, as one run sums its values
            part_total += value
            self.total += value
        self.count += len(numbers)
        if numbers:
            if not is_number(part.mean):
                self.weighted_mean_holds = False
            else:
                self.weighted += part.mean * len(numbers)
                if part.mean != round(part_total / len(numbers), 4):
                    self.records_mean_holds = False
        for bound, pick in (("minimum", min), ("maximum", max)):
            extreme = part.min if bound == "minimum" else part.max
            if is_number(extreme):
                current = getattr(self, bound)
                setattr(self, bound, extreme if current is None else pick(current, extreme))
        if part.errors:
            restated = not numbers and list(part.errors) == _errors_of(records)
            self.errors.extend((error, restated) for error in part.errors)
            if not records and part.total_records:
                # the metric failed on the part as a whole: none of the part's records has a result
                self.records_with_errors += part.total_records
                for reason in dict.fromkeys(_reason(error) for error in part.errors):
                    self._count_reason(reason, part.total_records)
        thresholds = list(part.thresholds)
        for record in records:
            if record.errors:
                self.records_with_errors += 1
                for error in record.errors:
                    self._count_reason(_reason(error), 1)
            if thresholds and record_verdict(record.value, thresholds) is False:
                self.failing += 1

    def _count_reason(self, reason: tuple[str, str], records: int) -> None:
        if reason in self.reasons or len(self.reasons) < MAX_REASONS:
            self.reasons[reason] = self.reasons.get(reason, 0) + records

    def mean(self) -> Any:
        """The combined mean (see the module text for how it matches one run)."""
        first = self.first
        if first is None:
            return None
        if self.count == 0:
            return first.mean
        if self.parts == 1 and is_number(first.mean):
            return first.mean
        if self.records_mean_holds or not self.weighted_mean_holds:
            return round(self.total / self.count, 4)
        return round(self.weighted / self.count, 4)

    def aggregate(self) -> AggregateMetricResult:
        """The combined ``AggregateMetricResult`` (without records unless ``keep_records``)."""
        first = self.first
        if first is None:
            return AggregateMetricResult(total_records=0, record_level_metrics=[])
        if self.parts == 1 and self.keep_records:
            return first
        mean = self.mean()
        kept = [error for error, restated in self.errors if not restated or self.count == 0]
        if kept:
            errors: list[Error] | None = kept
        else:
            errors = [] if self.count == 0 and first.errors is not None else None
        fields: dict[str, Any] = dict(
            name=first.name, display_name=first.display_name, method=first.method, group=first.group,
            provider=first.provider,
            value=mean if self.count else first.value,
            total_records=self.total_records,
            record_level_metrics=self.records if self.keep_records else [],
            min=self.minimum if self.count else first.min,
            max=self.maximum if self.count else first.max,
            mean=mean,
            thresholds=list(first.thresholds),
        )
        if errors is not None:
            fields["errors"] = errors
        return AggregateMetricResult(**fields)


def combine_aggregates(parts: Sequence[AggregateMetricResult]) -> AggregateMetricResult:
    """One metric's results over parts of a table (in record order) as the result over the whole table."""
    tally = MetricTally()
    for part in parts:
        tally.add(part)
    return tally.aggregate()


def combine_results(parts: Sequence[MetricsEvaluationResult]) -> MetricsEvaluationResult:
    """The results of a table's parts (in record order) as the result of one run over the whole table.

    Metrics are matched by name and display name and keep the order in which
    they first appear. Raises ValueError for parts that cannot belong together.
    """
    tallies: dict[tuple[Any, Any], MetricTally] = {}
    for part in parts:
        seen: set[tuple[Any, Any]] = set()
        for aggregate in part.metrics_result:
            key = (aggregate.name, aggregate.display_name)
            if key in seen:
                raise ValueError(f"a part holds the metric {aggregate.name!r} twice under one display name")
            seen.add(key)
            tallies.setdefault(key, MetricTally()).add(aggregate)
    return MetricsEvaluationResult(metrics_result=[tally.aggregate() for tally in tallies.values()])
