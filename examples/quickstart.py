"""Evaluate a small table of question-answering records through the evaluation driver.

    python examples/quickstart.py [RECORDS.csv]

The metric here is a small one of our own (how many of the reference answer's words the answer
contains), written as any user-defined metric is: a GenAIMetric subclass that returns an
AggregateMetricResult with one RecordMetricResult per record.
"""

import asyncio
import re
import sys
from pathlib import Path

import pandas as pd

from veltrim.config import GenAIConfiguration
from veltrim.entities.evaluation_result import AggregateMetricResult, RecordMetricResult
from veltrim.entities.metric import GenAIMetric
from veltrim.entities.metric_threshold import MetricThreshold
from veltrim.evaluators.impl.calvex import _evaluate_metrics, _evaluate_metrics_async

WORD = re.compile(r"\w+")


def words(text):
    return set(WORD.findall(str(text).lower()))


class ReferenceRecall(GenAIMetric):
    """Share of the reference answer's words that appear in the answer."""

    name: str = "reference_recall"
    method: str = "token_recall"

    def evaluate(self, data, configuration, **kwargs):
        answer = configuration.output_fields[0]
        reference = configuration.reference_fields[0]
        records = []
        for _, row in data.iterrows():
            expected = words(row[reference])
            value = len(expected & words(row[answer])) / len(expected) if expected else 0.0
            records.append(RecordMetricResult(
                name=self.name, display_name=self.display_name, method=self.method, provider="tessel",
                value=round(value, 4), record_id=row[configuration.record_id_field], thresholds=self.thresholds))
        return AggregateMetricResult.create(records)


def main():
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("rag_records.csv")
    data = pd.read_csv(path)
    configuration = GenAIConfiguration(
        input_fields=["question"], output_fields=["answer"], context_fields=["contexts"],
        reference_fields=["ground_truth"])
    metric = ReferenceRecall(thresholds=[MetricThreshold(type="lower_limit", value=0.5)])

    result = _evaluate_metrics(configuration=configuration, data=data, metrics=[metric])
    again = asyncio.run(_evaluate_metrics_async(configuration=configuration, data=data, metrics=[metric]))
    assert [r.value for r in again.metrics_result[0].record_level_metrics] == \
        [r.value for r in result.metrics_result[0].record_level_metrics]

    frame = result.to_df()
    frame["question"] = frame["record_id"].map(data.set_index("record_id")["question"])
    with pd.option_context("display.width", 120, "display.max_colwidth", 48):
        print(frame[["question", "name", "value"]].to_string(index=False))
    aggregate = result.metrics_result[0]
    print(f"\n{aggregate.name}: mean {aggregate.mean}, min {aggregate.min}, max {aggregate.max} "
          f"over {aggregate.total_records} records")


if __name__ == "__main__":
    main()
