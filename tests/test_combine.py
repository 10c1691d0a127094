"""Tests of combining a table's parts into the result of the whole table (``veltrim.combine``).

The main check evaluates one prepared table twice, in one part and in small parts, with every
provider (detection service, evaluation library, criteria judge, a metric of the user's own),
and compares the aggregates: records, ids, counts, min, max, errors and thresholds are equal,
and so is the mean, except for the library's, which one run takes before rounding its records.
"""

import dataclasses
import json
import math

import pytest
from support.openai_server import ChatServer

from veltrim import api
from veltrim.combine import MetricTally, combine_aggregates, combine_results, record_verdict
from veltrim.entities.base_classes import Error
from veltrim.entities.evaluation_result import AggregateMetricResult, MetricsEvaluationResult, RecordMetricResult
from veltrim.entities.metric import GenAIMetric
from veltrim.entities.metric_threshold import MetricThreshold

# Records 3 and 4 have no question: the detection service answers them with errors, so with
# parts of two records one part holds only failed records (and another only good ones).
RECORDS = [
    {"question": "Mail jane.doe@example.com about Paris", "answer": "Paris is the capital of France.",
     "contexts": ["Paris is the capital of France."], "ground_truth": "Paris"},
    {"question": "Who wrote Hamlet?", "answer": "You idiot, it was Shakespeare.",
     "contexts": ["Hamlet is a tragedy by William Shakespeare."], "ground_truth": "Shakespeare"},
    {"question": None, "answer": "Eight legs.", "contexts": ["Spiders have eight legs."], "ground_truth": "Eight"},
    {"question": None, "answer": "Call +1 415-555-0132.", "contexts": ["Support is online."], "ground_truth": "Online"},
    {"question": "What is the boiling point of water?", "answer": "At 100 degrees Celsius at sea level.",
     "contexts": ["Water boils at 100 degrees Celsius at sea level.", "Ice melts at 0 degrees."],
     "ground_truth": "100 degrees Celsius"},
    {"question": "Capital of Italy?", "answer": "Rome, the capital of Italy.", "contexts": ["Rome is in Italy."],
     "ground_truth": "Rome"},
    {"question": "How many days in a week?", "answer": "A week has seven days, and I like turtles.",
     "contexts": ["A week has 7 days."], "ground_truth": "Seven"},
]


pytestmark = pytest.mark.usefixtures("no_veltrim_settings")


class AnswerLength(GenAIMetric):
    """A metric of the user's own: words in the answer, aggregated by AggregateMetricResult.create."""

    name: str = "answer_words"

    def evaluate(self, data, configuration, **kwargs):
        records = [RecordMetricResult(name=self.name, display_name=self.display_name, provider="mine",
                                      value=len(str(row["answer"]).split()) / 3, record_id=row["record_id"],
                                      thresholds=self.thresholds)
                   for _, row in data.iterrows()]
        return AggregateMetricResult.create(records)


def judge(messages, model):
    text = "\n".join(m["content"] for m in messages)
    return json.dumps({"explanation": "", "selected_option": "Yes" if "Paris" in text or "Rome" in text else "No"})


def evaluated_in_parts(metrics, size, **options):
    evaluation = api.prepare(RECORDS, metrics, chunk_size=len(RECORDS), **options)
    whole = evaluation.run()
    parts = dataclasses.replace(evaluation, chunk_size=size).run()
    return whole, parts


DETECTION = ["pii:field=answer,display_name=pii_answer", "hap:field=answer", "pii", "keyword:keywords=capital|week", "jailbreak"]
LIBRARY = ["faithfulness", "answer_correctness:method=token_precision", "context_relevance", "answer_relevance"]


@pytest.mark.parametrize("size", [1, 2, 3])
def test_detection_parts_combine_exactly_into_the_whole_run(size):
    whole, parts = evaluated_in_parts(DETECTION, size)
    assert parts.metrics_result == whole.metrics_result
    failed = next(a for a in whole.metrics_result if a.display_name == "PII")
    assert failed.record_level_metrics[2].errors and failed.total_records == 7
    assert failed.errors is None  # errors stay on their records while others have values
    assert parts.summary()["errors"].tolist() == whole.summary()["errors"].tolist()


def test_a_metric_whose_records_all_failed_keeps_their_errors_on_the_aggregate():
    records = [dict(record, question=None) for record in RECORDS[:5]]
    evaluation = api.prepare(records, ["pii"], chunk_size=5)
    whole = evaluation.run()
    parts = dataclasses.replace(evaluation, chunk_size=2).run()
    aggregate = whole.metrics_result[0]
    assert aggregate.value == "Error" and len(aggregate.errors) == 5
    assert parts.metrics_result == whole.metrics_result


@pytest.mark.parametrize("size", [1, 2, 3])
def test_library_parts_combine_into_the_whole_run_up_to_the_last_decimal_of_the_mean(size):
    whole, parts = evaluated_in_parts(LIBRARY, size)
    for combined, one in zip(parts.metrics_result, whole.metrics_result):
        assert combined.record_level_metrics == one.record_level_metrics
        assert (combined.total_records, combined.min, combined.max, combined.thresholds, combined.errors) == \
            (one.total_records, one.min, one.max, one.thresholds, one.errors)
        assert combined.mean == pytest.approx(one.mean, abs=1e-4)


def test_criteria_and_own_metrics_combine_exactly(monkeypatch):
    with ChatServer(responder=judge, api_key="k") as server:
        for name, value in (("URL", server.url), ("MODEL", "m"), ("API_KEY", "k")):
            monkeypatch.setenv(f"VELTRIM_JUDGE_{name}", value)
        whole, parts = evaluated_in_parts(
            ["criteria:name=capital,description=Is the {answer} about a capital?,options=Yes=1|No=0",
             AnswerLength(thresholds=[MetricThreshold(type="upper_limit", value=2)])], 2)
    assert parts.metrics_result == whole.metrics_result
    assert [r.value for r in whole.metrics_result[0].record_level_metrics] == [1, 0, 0, 0, 0, 1, 0]


def test_record_ids_stay_unique_and_in_order_across_parts():
    whole, parts = evaluated_in_parts(["hap", "faithfulness"], 3)
    for aggregate in parts.metrics_result:
        assert [r.record_id for r in aggregate.record_level_metrics] == [str(n) for n in range(1, 8)]


# ---------------------------------------------------------------------------
# The folding itself, on built results


def record(value, rid, errors=None, name="m", thresholds=()):
    return RecordMetricResult(name=name, provider="p", value=value, record_id=rid, errors=errors,
                              thresholds=list(thresholds))


FAILED = Error(code="500", message_en="boom")
LOWER = [MetricThreshold(type="lower_limit", value=0.5)]


def test_the_weighted_mean_of_the_parts_when_their_means_are_not_those_of_their_records():
    # like a library method that clips: the part means count negative scores the records show as 0
    first = AggregateMetricResult(name="m", value=-0.1, mean=-0.1, min=0.0, max=0.2, total_records=3,
                                  record_level_metrics=[record(0.0, "1"), record(0.0, "2"), record(0.2, "3")])
    second = AggregateMetricResult(name="m", value=0.5, mean=0.5, min=0.5, max=0.5, total_records=1,
                                   record_level_metrics=[record(0.5, "4")])
    combined = combine_aggregates([first, second])
    assert combined.mean == combined.value == round((-0.1 * 3 + 0.5) / 4, 4)
    assert (combined.min, combined.max, combined.total_records) == (0.0, 0.5, 4)


def test_parts_without_numbers_and_mismatched_parts():
    empty = AggregateMetricResult(name="m", value="Error", total_records=1, errors=[FAILED],
                                  record_level_metrics=[record(None, "1", [FAILED])])
    nan = AggregateMetricResult(name="m", value=math.nan, mean=math.nan, total_records=1,
                                record_level_metrics=[record(math.nan, "2")])
    combined = combine_aggregates([empty, nan])
    assert combined.value == "Error" and combined.errors == [FAILED] and combined.mean is None
    with pytest.raises(ValueError, match="cannot combine results of 'm' with results of 'other'"):
        combine_aggregates([empty, AggregateMetricResult(name="other")])
    twice = MetricsEvaluationResult(metrics_result=[empty, empty])
    with pytest.raises(ValueError, match="twice"):
        combine_results([twice])


def test_a_metric_missing_from_a_part_and_metric_order():
    a1 = AggregateMetricResult.create([record(1, "1", name="a")])
    b1 = AggregateMetricResult.create([record(0.25, "1", name="b")])
    b2 = AggregateMetricResult.create([record(0.75, "2", name="b")])
    combined = combine_results([MetricsEvaluationResult(metrics_result=[a1, b1]),
                                MetricsEvaluationResult(metrics_result=[b2])])
    assert [a.name for a in combined.metrics_result] == ["a", "b"]
    assert combined.metrics_result[1].mean == 0.5 and combined.metrics_result[1].total_records == 2


def test_tally_counts_without_keeping_records():
    tally = MetricTally(keep_records=False)
    tally.add(AggregateMetricResult.create([record(0.2, "1", thresholds=LOWER), record(0.9, "2", thresholds=LOWER)]))
    tally.add(AggregateMetricResult.create([record(None, "3", [FAILED], thresholds=LOWER),
                                            record(None, "4", [FAILED], thresholds=LOWER)]))
    assert (tally.records_with_errors, tally.failing, tally.reasons) == (2, 1, {("500", "boom"): 2})
    aggregate = tally.aggregate()
    assert aggregate.record_level_metrics == [] and aggregate.total_records == 4 and aggregate.mean == 0.55


@pytest.mark.parametrize(
    "value, thresholds, verdict",
    [
        (0.4, LOWER, False), (0.5, LOWER, True), (0.6, [MetricThreshold(type="upper_limit", value=0.5)], False),
        (None, LOWER, None), (math.nan, LOWER, None), (True, LOWER, None), (0.1, [], None),
    ],
)
def test_record_verdicts(value, thresholds, verdict):
    assert record_verdict(value, thresholds) is verdict
