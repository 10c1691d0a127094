"""Evaluate the example RAG table from Python, with named metrics and a metric of your own.

    python examples/quickstart.py [RECORDS]

Runs with nothing configured: the detection metrics ("pii" on the answers) use a local detection
service started for the call, the library metrics their lexical method. ``ReferenceRecall`` shows
a user-defined metric: a GenAIMetric subclass returning an AggregateMetricResult with one
RecordMetricResult per record.
"""

import re
import sys
from pathlib import Path

import veltrim
from veltrim.entities.evaluation_result import AggregateMetricResult, RecordMetricResult
from veltrim.entities.metric import GenAIMetric
from veltrim.entities.metric_threshold import MetricThreshold

WORD = re.compile(r"\w+")


def words(text):
    return set(WORD.findall(str(text).lower()))


class ReferenceRecall(GenAIMetric):
    """Share of the reference answer's words that appear in the answer."""

    name: str = "reference_recall"
    method: str = "word_recall"

    def evaluate(self, data, configuration, **kwargs):
        answer = configuration.output_fields[0]
        reference = configuration.reference_fields[0]
        records = []
        for _, row in data.iterrows():
            expected = words(row[reference])
            value = len(expected & words(row[answer])) / len(expected) if expected else 0.0
            records.append(RecordMetricResult(
                name=self.name, display_name=self.display_name, method=self.method, provider="example",
                value=round(value, 4), record_id=row[configuration.record_id_field], thresholds=self.thresholds))
        return AggregateMetricResult.create(records)


def main():
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("rag.csv")
    metrics = [
        "faithfulness",
        "answer_relevance",
        "pii:field=answer",
        ReferenceRecall(thresholds=[MetricThreshold(type="lower_limit", value=0.5)]),
    ]
    result = veltrim.evaluate(path, metrics)
    print(result.summary_text())

    # one row per record: its question and one column per metric
    table = result.to_df(wide=True)
    print()
    print(table[["record_id", "question", *result.labels()]].to_string(index=False))


if __name__ == "__main__":
    main()
