"""Library post-processing: 100,000 scores to record and aggregate results.

Compares, in one run, the provider's post-processing (clipping, rounding, one
RecordMetricResult per record, the aggregate) against ordinary Python doing the same steps
(over the score table's column lists) and against the floor (building the same result objects
from ready values), in interleaved rounds. Prints the ratios.

    python bench/library.py [ROWS] [REPEATS]
"""

import random
import sys
import time

import pandas as pd

from veltrim.config import GenAIConfiguration
from veltrim.entities.enums import EvaluationProvider
from veltrim.entities.evaluation_result import AggregateMetricResult, RecordMetricResult
from veltrim.entities.metric_threshold import MetricThreshold
from veltrim.providers.quillon import TesselProvider

NAME, METHOD = "context_relevance", "sentence_bert_bge"  # a clipped method: every step runs


def plain_python(provider, result):
    name, method = provider.metric_name, provider.metric_method
    clip = name in provider.CLIP_METRIC_METHODS and method in provider.CLIP_METRIC_METHODS[name]
    display_name, group, thresholds = provider.metric_display_name, provider.metric_group, provider.thresholds
    tessel = EvaluationProvider.TESSEL.value
    records = [RecordMetricResult(
        name=name, display_name=display_name, method=method, group=group, provider=tessel,
        value=round((original if original > 0.0 else 0.0) if clip else original, 4), record_id=str(record_id),
        thresholds=thresholds)
        for original, record_id in zip(result[name].tolist(), result["record_id"].tolist())]
    values = [r.value for r in records]
    mean = round(result[name].mean(), 4)
    return AggregateMetricResult(
        name=name, display_name=provider.metric_display_name, method=method, group=provider.metric_group,
        provider=EvaluationProvider.TESSEL.value, value=mean, total_records=len(values),
        record_level_metrics=records, min=min(values), max=max(values), mean=mean, thresholds=provider.thresholds)


def floor(provider, values, ids, mean):
    def run(_provider, _result):
        records = [RecordMetricResult(
            name=NAME, display_name=provider.metric_display_name, method=METHOD, group=None,
            provider="tessel", value=v, record_id=i, thresholds=provider.thresholds) for v, i in zip(values, ids)]
        return AggregateMetricResult(
            name=NAME, display_name=provider.metric_display_name, method=METHOD, group=None, provider="tessel",
            value=mean, total_records=len(values), record_level_metrics=records, min=min(values), max=max(values),
            mean=mean, thresholds=provider.thresholds)
    return run


def timed(fn, provider, result):
    start = time.perf_counter()
    fn(provider, result)
    return time.perf_counter() - start


def interleaved(contenders, provider, result, rounds):
    """The best time of each contender over ``rounds`` rounds that run each once, in turn (A, B, C, A, B, C, ...),
    so that drift in the machine's load touches all alike."""
    best = [float("inf")] * len(contenders)
    for _ in range(rounds):
        for index, fn in enumerate(contenders):
            best[index] = min(best[index], timed(fn, provider, result))
    return best


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rng = random.Random(7)
    result = pd.DataFrame({NAME: [rng.uniform(-0.5, 1.0) for _ in range(rows)], "record_id": [str(i) for i in range(rows)]})
    provider = TesselProvider(GenAIConfiguration(), NAME, "Context relevance", METHOD, "metrics.rag",
                              thresholds=[MetricThreshold(value=0.5)])
    post_process = provider._TesselProvider__post_process

    module_result = post_process(result=result)
    python_result = plain_python(provider, result)
    assert module_result.model_dump() == python_result.model_dump()

    values = [r.value for r in module_result.record_level_metrics]
    ids = [r.record_id for r in module_result.record_level_metrics]
    t_module, t_python, t_floor = interleaved(
        [lambda p, r: post_process(result=r), plain_python, floor(provider, values, ids, module_result.mean)],
        provider, result, repeats)

    print(f"rows: {rows:,} (best of {repeats} interleaved rounds)")
    print(f"module:       {t_module * 1000:9.1f} ms")
    print(f"plain Python: {t_python * 1000:9.1f} ms")
    print(f"floor:        {t_floor * 1000:9.1f} ms  (building the same result objects from ready values)")
    print(f"speed-up over plain Python: {t_python / t_module:.1f}x")
    print(f"module / floor:             {t_module / t_floor:.2f}x")


if __name__ == "__main__":
    main()
