"""Tests of the host package: entities, configuration, client and utilities."""

from __future__ import annotations

import asyncio
import collections
import functools
import gc
import json
import logging
import math
import threading
import warnings
from typing import Literal

import numpy as np
import pandas as pd
import pytest
from pydantic import ValidationError

from veltrim.clients.api_client import APIClient, Authenticator
from veltrim.config import AgenticAIConfiguration, GenAIConfiguration, ModelRiskConfiguration
from veltrim.entities import enums
from veltrim.entities.base_classes import Error
from veltrim.entities.credentials import (
    AWSBedrockCredentials,
    AzureOpenAICredentials,
    Credentials,
    GoogleAIStudioCredentials,
    OpenAICredentials,
    PortKeyCredentials,
    VertexAICredentials,
    ZarAIGatewayCredentials,
    ZpAICredentials,
)
from veltrim.entities.enums import EvaluationProvider, MetricGroup, QuarzenGuardianRisks, Region
from veltrim.entities.evaluation_result import AggregateMetricResult, MetricsEvaluationResult, RecordMetricResult
from veltrim.entities.foundation_model import (
    AWSBedrockFoundationModel,
    AWSBedrockModelProvider,
    AzureOpenAIFoundationModel,
    AzureOpenAIModelProvider,
    CustomFoundationModel,
    GoogleAIStudioFoundationModel,
    GoogleAIStudioModelProvider,
    OpenAIFoundationModel,
    OpenAIModelProvider,
    PortKeyGateway,
    PortKeyModelProvider,
    VertexAIFoundationModel,
    VertexAIModelProvider,
    ZarAIGateway,
    ZarAIGatewayModelProvider,
    ZpAIFoundationModel,
    ZpAIModelProvider,
)
from veltrim.entities.llm_judge import LLMJudge
from veltrim.entities.metric import GenAIMetric
from veltrim.entities.metric_threshold import MetricThreshold
from veltrim.providers.tool_call_metric_provider import ToolCallMetricProvider
from veltrim.utils import environment
from veltrim.utils.async_util import gather_with_concurrency, run_in_event_loop, start_event_loop_run_func
from veltrim.utils.python_utils import get_authenticator_token, track_duration, transform_str_to_list
from veltrim.utils.segment_batch_manager import SegmentBatchManager


def record(value, record_id="r", name="m", **extra) -> RecordMetricResult:
    keywords = dict(display_name="M", method="meth", group=MetricGroup.ANSWER_QUALITY,
                    provider=EvaluationProvider.TESSEL.value)
    keywords.update(extra)
    return RecordMetricResult(name=name, value=value, record_id=record_id, **keywords)


# --------------------------------------------------------------------------- results


class TestAggregateCreate:
    @pytest.mark.parametrize(
        "values, mean, minimum, maximum",
        [
            ([0.2, 0.4, 0.9], 0.5, 0.2, 0.9),
            ([1, 0, 1, 1], 0.75, 0, 1),
            ([0.123456, 0.5], 0.3117, 0.123456, 0.5),  # mean rounded, min/max as given
            ([None, 0.3, None, 0.5], 0.4, 0.3, 0.5),  # failed records are skipped
            ([float("nan"), 0.1, "Error", True, 0.3], 0.2, 0.1, 0.3),  # NaN, text and booleans are not scores
            ([None, None], None, None, None),
            (["Yes", "No"], None, None, None),
        ],
    )
    def test_statistics_over_numeric_values(self, values, mean, minimum, maximum):
        records = [record(v, record_id=str(i)) for i, v in enumerate(values)]
        aggregate = AggregateMetricResult.create(records)
        assert aggregate.total_records == len(values)
        assert aggregate.mean == mean and aggregate.value == mean
        assert aggregate.min == minimum and aggregate.max == maximum
        assert [r.record_id for r in aggregate.record_level_metrics] == [str(i) for i in range(len(values))]

    def test_metadata_comes_from_first_record(self):
        thresholds = [MetricThreshold(type="lower_limit", value=0.7)]
        first = record(0.5, name="faithfulness", thresholds=thresholds)
        aggregate = AggregateMetricResult.create([first, record(0.7, name="faithfulness")])
        assert (aggregate.name, aggregate.display_name, aggregate.method) == ("faithfulness", "M", "meth")
        assert aggregate.group is MetricGroup.ANSWER_QUALITY
        assert aggregate.provider == "tessel"
        assert aggregate.thresholds == thresholds

    def test_empty_list(self):
        aggregate = AggregateMetricResult.create([])
        assert aggregate.total_records == 0
        assert aggregate.record_level_metrics == []
        assert (aggregate.mean, aggregate.min, aggregate.max, aggregate.value) == (None, None, None, None)

    @pytest.mark.parametrize("bad", [None, (record(1),), [{"name": "m", "value": 1}]])
    def test_rejects_non_record_lists(self, bad):
        with pytest.raises(TypeError):
            AggregateMetricResult.create(bad)


@pytest.mark.parametrize("count, shown", [(0, True), (5, True), (6, False), (10_000, False)])
def test_aggregate_repr_elides_long_record_lists(count, shown):
    records = [RecordMetricResult(name="m", value=0.5, record_id=f"id-{i}") for i in range(count)]
    aggregate = AggregateMetricResult.create(records)
    text = repr(aggregate)
    assert ("record_id='id-0'" in text) == (shown and count > 0)
    if not shown:
        assert f"record_level_metrics=[... {count} RecordMetricResult]" in text
    assert len(aggregate.record_level_metrics) == count  # the data itself is untouched
    assert f"total_records={count}" in text


class TestResultFields:
    @pytest.mark.parametrize(
        "value, expected_type",
        [(0.25, float), (3, int), (True, bool), (False, bool), ("Error", str), (np.float64(0.5), float),
         (np.int64(2), int), (np.bool_(True), bool)],
    )
    def test_value_keeps_its_kind(self, value, expected_type):
        assert type(record(value).value) is expected_type
        assert record(value).value == value

    def test_numpy_record_id_becomes_python_int(self):
        result = record(0.1, record_id=np.int64(7))
        assert result.record_id == 7 and type(result.record_id) is int

    @pytest.mark.parametrize(
        "keywords",
        [
            # library provider
            dict(name="n", display_name="d", method="m", group=None, provider="tessel", value=0.5,
                 record_id="1", thresholds=[]),
            # detection provider, success with evidences and failure with errors
            dict(name="keyword_detection", display_name="d", method=None, provider="detectors", group=None,
                 record_id="1", thresholds=[], value=1, evidences=[{"text": "x", "score": 1, "start": 0, "end": 1}]),
            dict(name="hap", display_name="d", method=None, provider="detectors", group=None, record_id="1",
                 thresholds=[], value=None, errors=[Error(code="502", message_en="bad gateway")]),
            # criteria judge
            dict(name="n", display_name="d", method="m", group=MetricGroup.CUSTOM, provider="tessel", value=1,
                 label="Yes", record_id="1", record_timestamp="2024-01-01T00:00:00", thresholds=[],
                 explanation="because", additional_info={"feedback": None, "input_tokens": 3, "output_tokens": None}),
        ],
    )
    def test_provider_keyword_sets_are_accepted(self, keywords):
        result = RecordMetricResult(**keywords)
        assert result.model_dump(exclude_unset=True).keys() == keywords.keys()

    def test_aggregate_keyword_set_of_detection_failure_is_accepted(self):
        errors = [Error(code="REQUEST_FAILED", message_en="refused")]
        aggregate = AggregateMetricResult(
            name="hap", display_name="d", method=None, group=None, provider="detectors", value="Error",
            total_records=1, record_level_metrics=[], min=None, max=None, mean=None, thresholds=[], errors=errors,
        )
        assert aggregate.value == "Error" and aggregate.errors == errors

    def test_unknown_keyword_is_rejected(self):
        with pytest.raises(ValidationError, match="scroe"):
            RecordMetricResult(name="m", value=1, scroe=2)

    def test_group_text_becomes_enum(self):
        assert record(1, group=None).group is None
        assert RecordMetricResult(name="m", group="content_safety").group is MetricGroup.CONTENT_SAFETY


@pytest.fixture
def two_metric_result() -> MetricsEvaluationResult:
    faithfulness = AggregateMetricResult.create([record(0.5, "a", name="faithfulness"),
                                                 record(0.9, "b", name="faithfulness")])
    hap_records = [
        RecordMetricResult(name="hap", provider="detectors", value=0.1, record_id="a"),
        RecordMetricResult(name="hap", provider="detectors", value=None, record_id="b",
                           errors=[Error(code="503", message_en="busy"), Error(code="504", message_en="late")]),
    ]
    hap = AggregateMetricResult(name="hap", provider="detectors", value=0.1, total_records=2,
                                record_level_metrics=hap_records)
    return MetricsEvaluationResult(metrics_result=[faithfulness, hap])


class TestMetricsEvaluationResult:
    def test_to_df_has_one_row_per_record_and_metric(self, two_metric_result):
        df = two_metric_result.to_df()
        assert {"record_id", "name", "method", "provider", "value", "errors"} <= set(df.columns)
        assert list(zip(df["name"], df["record_id"])) == [
            ("faithfulness", "a"), ("faithfulness", "b"), ("hap", "a"), ("hap", "b")]
        assert df["value"].iloc[0] == 0.5 and df["value"].iloc[2] == 0.1
        assert pd.isna(df["value"].iloc[3])
        assert df["group"].iloc[0] == "answer_quality"
        assert df["errors"].iloc[3] == "503: busy; 504: late"
        assert df["errors"].iloc[:3].isna().all()

    def test_to_df_of_empty_result_keeps_columns(self):
        df = MetricsEvaluationResult(metrics_result=[]).to_df()
        assert df.empty and "record_id" in df.columns and "value" in df.columns

    def test_to_dict_is_json_ready(self, two_metric_result):
        data = json.loads(json.dumps(two_metric_result.to_dict()))
        first_record = data["metrics_result"][0]["record_level_metrics"][0]
        assert first_record["group"] == "answer_quality" and first_record["value"] == 0.5
        assert data["metrics_result"][1]["record_level_metrics"][1]["errors"][0]["code"] == "503"


@pytest.mark.parametrize(
    "threshold_type, limit, value, violated",
    [("lower_limit", 0.5, 0.4, True), ("lower_limit", 0.5, 0.5, False), ("upper_limit", 0.5, 0.6, True),
     ("upper_limit", 0.5, 0.1, False), ("lower_limit", 0.5, None, None), ("lower_limit", 0.5, float("nan"), None)],
)
def test_threshold_violation(threshold_type, limit, value, violated):
    assert MetricThreshold(type=threshold_type, value=limit).is_violated(value) is violated


# --------------------------------------------------------------------------- enumerations


@pytest.mark.parametrize(
    "member, value",
    [("US_SOUTH", "us-south"), ("AU_SYD", "au-syd"), ("CA_TOR", "ca-tor"), ("EU_DE", "eu-de"),
     ("JP_TOK", "jp-tok"), ("EU_GB", "eu-gb"), ("AP_SOUTH", "ap-south"), ("US_GOV_EAST1", "us-gov-east1")],
)
def test_region_values(member, value):
    assert Region[member].value == value


def test_region_has_exactly_eight_members():
    assert len(Region) == 8


def test_guardian_risks_are_routed_apart_from_plain_detectors():
    values = QuarzenGuardianRisks.values()
    assert "harm" in values and len(values) == len(set(values))
    plain = {"hap", "pii", "keyword", "regex", "topic_relevance", "prompt_safety_risk", "context_relevance",
             "faithfulness", "answer_relevance", "tool_call_accuracy"}
    assert plain.isdisjoint(values)


class _Registered(GenAIMetric):
    name: str = "registered_a"


class _RegisteredB(GenAIMetric):
    name: str = "registered_b"


@pytest.fixture
def empty_registry(monkeypatch):
    monkeypatch.setattr(enums, "_GROUP_METRIC_FACTORIES", {})


class TestMetricGroupRegistry:
    def test_group_returns_new_instances_in_registration_order(self, empty_registry):
        enums.register_group_metric(MetricGroup.READABILITY, _RegisteredB)
        enums.register_group_metric("readability", _Registered)
        first, second = MetricGroup.READABILITY.get_metrics(), MetricGroup.READABILITY.get_metrics()
        assert [m.name for m in first] == ["registered_b", "registered_a"]
        assert all(a is not b for a, b in zip(first, second))

    def test_decorator_registers_and_returns_class(self, empty_registry):
        @enums.register_group_metric(MetricGroup.CONTENT_SAFETY)
        class Safety(GenAIMetric):
            name: str = "safety"

        assert Safety.__name__ == "Safety"
        assert [type(m) for m in MetricGroup.CONTENT_SAFETY.get_metrics()] == [Safety]
        assert MetricGroup.READABILITY.get_metrics() == []

    def test_same_factory_registered_once(self, empty_registry):
        for _ in range(2):
            enums.register_group_metric(MetricGroup.CUSTOM, _Registered)
        assert len(MetricGroup.CUSTOM.get_metrics()) == 1

    @pytest.mark.parametrize("group, factory, error", [("no_such_group", _Registered, ValueError),
                                                       (MetricGroup.CUSTOM, "not callable", TypeError)])
    def test_bad_registration(self, empty_registry, group, factory, error):
        with pytest.raises(error):
            enums.register_group_metric(group, factory)


# --------------------------------------------------------------------------- metric objects


class RecordingMetric(GenAIMetric):
    name: str = "recording"

    def evaluate(self, data, configuration, **kwargs):
        return {
            "data": data, "configuration": configuration, "kwargs": kwargs,
            "thread": threading.get_ident(),
            # synchronous code on the worker thread may ask for the current loop
            "loop": asyncio.get_event_loop(),
        }


class FailingMetric(GenAIMetric):
    name: str = "failing"

    def evaluate(self, data, configuration, **kwargs):
        raise KeyError("missing column 'q'")


class TestGenAIMetric:
    def test_base_evaluate_is_not_implemented(self):
        with pytest.raises(NotImplementedError, match="'plain'"):
            GenAIMetric(name="plain").evaluate(data=None, configuration=None)

    def test_evaluate_async_runs_evaluate_on_a_worker_thread_with_all_keywords(self):
        results_so_far = []

        async def main():
            outcome = await RecordingMetric().evaluate_async(
                data="table", configuration="cfg", metrics_result=results_so_far, api_client=None, max_concurrency=3)
            return outcome, threading.get_ident()

        outcome, loop_thread = asyncio.run(main())
        assert outcome["thread"] != loop_thread
        assert (outcome["data"], outcome["configuration"]) == ("table", "cfg")
        assert outcome["kwargs"] == {"metrics_result": results_so_far, "api_client": None, "max_concurrency": 3}
        assert outcome["kwargs"]["metrics_result"] is results_so_far
        assert outcome["loop"].is_closed()  # the worker's own loop is closed after the call

    def test_evaluate_async_propagates_the_exception(self):
        with pytest.raises(KeyError, match="missing column"):
            asyncio.run(FailingMetric().evaluate_async(data=None, configuration=None))

    def test_dependencies_and_display_name(self):
        dependency = RecordingMetric()
        metric = GenAIMetric(name="answer_relevance", metric_dependencies=[dependency])
        assert metric.metric_dependencies[0] is dependency
        assert metric.display_name == "Answer Relevance"
        assert GenAIMetric(name="x", display_name="Shown").display_name == "Shown"


# --------------------------------------------------------------------------- asynchronous helpers


async def _add(a, b, *, scale=1):
    await asyncio.sleep(0)
    return (a + b) * scale


class _Boom(Exception):
    pass


class TestRunInEventLoop:
    def test_from_plain_code(self):
        assert run_in_event_loop(_add, 2, 3, scale=10) == 50

    def test_from_inside_a_running_loop(self):
        seen = {}

        async def where():
            seen["thread"] = threading.get_ident()
            seen["loop"] = asyncio.get_running_loop()
            return "done"

        async def notebook_cell():
            seen["caller_loop"] = asyncio.get_running_loop()
            return run_in_event_loop(where)

        assert asyncio.run(notebook_cell()) == "done"
        assert seen["thread"] != threading.get_ident()
        assert seen["loop"] is not seen["caller_loop"]

    @pytest.mark.parametrize("inside_loop", [False, True])
    def test_exception_propagates_unchanged(self, inside_loop):
        raised = []

        async def fail():
            raised.append(_Boom("no"))
            raise raised[-1]

        async def call_inside():
            return run_in_event_loop(fail)

        with pytest.raises(_Boom) as info:
            asyncio.run(call_inside()) if inside_loop else run_in_event_loop(fail)
        assert info.value is raised[0]

    def test_bound_method_with_positional_argument(self):
        manager = SegmentBatchManager()
        before = len(SegmentBatchManager.recent_events)
        run_in_event_loop(manager.track_event, {"objectType": "Metric Evaluation", "custom.metric_name": "x"})
        assert len(SegmentBatchManager.recent_events) == min(before + 1, SegmentBatchManager.MAX_EVENTS)

    def test_rejects_non_coroutine_function(self):
        with pytest.raises(TypeError, match="not awaitable"):
            run_in_event_loop(lambda: 42)


class _ConcurrencyProbe:
    def __init__(self):
        self.running = 0
        self.peak = 0
        self.started = []
        self.finished = []
        self.cancelled = []

    async def job(self, index, delay, fail=False):
        """Sleep `delay` seconds (None: until cancelled), then finish or fail."""
        self.started.append(index)
        self.running += 1
        self.peak = max(self.peak, self.running)
        try:
            if delay is None:
                await asyncio.get_running_loop().create_future()  # nothing ever completes it
            else:
                await asyncio.sleep(delay)
            if fail:
                raise _Boom(f"job {index}")
            self.finished.append(index)
            return index * 10
        except asyncio.CancelledError:
            self.cancelled.append(index)
            raise
        finally:
            self.running -= 1


class TestGatherWithConcurrency:
    def test_bound_and_input_order(self):
        probe = _ConcurrencyProbe()
        # later jobs finish sooner, so completion order differs from input order
        delays = [0.05 - 0.004 * i for i in range(10)]

        results = asyncio.run(gather_with_concurrency([probe.job(i, d) for i, d in enumerate(delays)], 3))
        assert results == [i * 10 for i in range(10)]
        assert probe.peak == 3
        assert sorted(probe.finished) == list(range(10))

    def test_default_bound_is_ten(self):
        probe = _ConcurrencyProbe()
        asyncio.run(gather_with_concurrency(coros=[probe.job(i, 0.01) for i in range(25)]))
        assert probe.peak == 10

    def test_failure_propagates_and_cancels_the_rest(self):
        probe = _ConcurrencyProbe()
        # the other jobs never end by themselves: waiting for them would time out instead of failing
        jobs = [probe.job(0, 0, fail=True)] + [probe.job(i, None) for i in range(1, 8)]

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(_Boom, match="job 0"):
                asyncio.run(asyncio.wait_for(gather_with_concurrency(jobs, max_concurrency=2), timeout=60))
            del jobs
            gc.collect()
        assert probe.cancelled == [1]  # nobody waited for the long job: it was cancelled
        assert probe.finished == []
        assert probe.running == 0  # the started ones were stopped, not left running
        assert sorted(probe.started) == [0, 1]  # queued jobs never started
        assert not [w for w in caught if "never awaited" in str(w.message)]

    def test_cancelling_the_gathering_cancels_the_children(self):
        probe = _ConcurrencyProbe()

        async def main():
            task = asyncio.ensure_future(gather_with_concurrency([probe.job(i, None) for i in range(4)], 2))
            while probe.running < 2:
                await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(main())
        assert probe.running == 0 and probe.finished == [] and sorted(probe.started) == [0, 1]
        assert sorted(probe.cancelled) == [0, 1]

    def test_empty_list(self):
        assert asyncio.run(gather_with_concurrency([], 3)) == []

    @pytest.mark.parametrize("bound, error", [(0, ValueError), (-2, ValueError), (True, TypeError),
                                              (2.5, TypeError), (None, TypeError)])
    def test_bad_bound(self, bound, error):
        job = _add(1, 2)
        with pytest.raises(error, match="max_concurrency"):
            asyncio.run(gather_with_concurrency([job], bound))
        job.close()


class TestStartEventLoopRunFunc:
    def test_runs_with_a_current_loop_in_a_worker_thread(self):
        def work(x, y):
            loop = asyncio.get_event_loop()
            return x + y, loop, loop.is_running()

        async def main():
            loop = asyncio.get_running_loop()
            return await loop.run_in_executor(None, functools.partial(start_event_loop_run_func, work, x=1, y=2))

        total, worker_loop, running = asyncio.run(main())
        assert total == 3 and running is False and worker_loop.is_closed()

    def test_awaitable_result_is_run_on_its_loop(self):
        assert start_event_loop_run_func(_add, a=1, b=1, scale=3) == 6

    def test_exception_propagates(self):
        def fail():
            raise _Boom("worker")

        with pytest.raises(_Boom, match="worker"):
            start_event_loop_run_func(fail)

    def test_refuses_a_thread_with_running_loop(self):
        async def main():
            start_event_loop_run_func(lambda: 1)

        with pytest.raises(RuntimeError, match="running event loop"):
            asyncio.run(main())


# --------------------------------------------------------------------------- python utilities


class TestTransformStrToList:
    @pytest.mark.parametrize(
        "cell, expected",
        [
            ("['a', 'b']", ["a", "b"]),
            ('["a", "b"]', ["a", "b"]),
            ("  ['only one']  ", ["only one"]),
            ("[1, 2.5, None]", [1, 2.5, None]),
            ("[]", []),
            ("plain context", ["plain context"]),
            ("[not a literal", ["[not a literal"]),
            ("['a', b]", ["['a', b]"]),
            ("('a', 'b')", ["('a', 'b')"]),
            ("{'a': 1}", ["{'a': 1}"]),
            ("", [""]),
            (None, []),
            (float("nan"), []),
            (np.float64("nan"), []),
            (pd.NA, []),
            (("a", "b"), ["a", "b"]),
            (np.array(["x", "y"]), ["x", "y"]),
            (42, [42]),
        ],
    )
    def test_cases(self, cell, expected):
        assert transform_str_to_list(cell) == expected

    def test_list_is_returned_as_is(self):
        cell = ["a"]
        assert transform_str_to_list(cell) is cell

    @pytest.mark.parametrize("template", ["__import__('pathlib').Path({path!r}).touch()",
                                          "[__import__('pathlib').Path({path!r}).touch()]"])
    def test_code_in_text_is_never_run(self, tmp_path, template):
        target = tmp_path / "pwned"
        text = template.format(path=str(target))
        assert transform_str_to_list(text) == [text]
        assert not target.exists()

    def test_system_call_text_stays_text(self, monkeypatch):
        calls = []
        monkeypatch.setattr("os.system", lambda command: calls.append(command))
        text = "__import__('os').system('x')"
        assert transform_str_to_list(text) == [text]
        assert transform_str_to_list(f"[{text}]") == [f"[{text}]"]
        assert calls == []


class _TokenManager:
    def get_token(self):
        return "from-manager"


@pytest.mark.parametrize(
    "authenticator, token",
    [
        (Authenticator(api_key="key-1"), "key-1"),
        (Authenticator(api_key="key-1", bearer_token="tok"), "tok"),
        (type("WithManager", (), {"token_manager": _TokenManager()})(), "from-manager"),
        (type("WithAttr", (), {"bearer_token": "attr-token"})(), "attr-token"),
    ],
)
def test_get_authenticator_token(authenticator, token):
    assert get_authenticator_token(authenticator) == token


@pytest.mark.parametrize("authenticator", [None, Authenticator(), type("Nothing", (), {})()])
def test_get_authenticator_token_without_token(authenticator):
    with pytest.raises(ValueError, match="token|authenticator"):
        get_authenticator_token(authenticator)


class TestTrackDuration:
    def test_logs_label_and_duration_at_debug(self, caplog, fake_clock):
        from veltrim.utils import python_utils

        fake_clock.install(python_utils)
        caplog.set_level(logging.DEBUG, logger="veltrim")
        with track_duration("Metric Evaluation - faithfulness") as tracker:
            fake_clock.sleep(0.25)
        assert tracker.duration == 0.25
        messages = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
        assert "Metric Evaluation - faithfulness took 0.250 s" in messages

    def test_exception_propagates_and_is_timed(self, caplog):
        caplog.set_level(logging.DEBUG, logger="veltrim")
        tracker = track_duration("failing")
        with pytest.raises(_Boom):
            with tracker:
                raise _Boom()
        assert tracker.duration is not None
        assert any("failing took" in r.getMessage() and "(failed)" in r.getMessage() for r in caplog.records)

    def test_exit_does_not_swallow(self):
        assert track_duration("x").__exit__(_Boom, _Boom(), None) is False


# --------------------------------------------------------------------------- environment


class TestEnvironment:
    @pytest.mark.parametrize("text, expected", [(None, False), ("true", True), ("TRUE", True), ("1", True),
                                                ("yes", True), ("false", False), ("0", False), ("", False)])
    def test_inference_cache_switch(self, monkeypatch, text, expected):
        if text is None:
            monkeypatch.delenv("VELTRIM_ENABLE_INFERENCE_CACHE", raising=False)
        else:
            monkeypatch.setenv("VELTRIM_ENABLE_INFERENCE_CACHE", text)
        assert environment.get_tessle_enable_inference_cache() is expected

    @pytest.mark.parametrize("text, expected", [(None, 10), ("4", 4), (" 25 ", 25)])
    def test_concurrency_limit(self, monkeypatch, text, expected):
        if text is None:
            monkeypatch.delenv("VELTRIM_ZEPHRA_CONCURRENCY_LIMIT", raising=False)
        else:
            monkeypatch.setenv("VELTRIM_ZEPHRA_CONCURRENCY_LIMIT", text)
        assert environment.get_zephra_concurrency_limit() == expected

    @pytest.mark.parametrize("variable, text, read", [
        ("VELTRIM_ENABLE_INFERENCE_CACHE", "maybe", environment.get_tessle_enable_inference_cache),
        ("VELTRIM_ZEPHRA_CONCURRENCY_LIMIT", "ten", environment.get_zephra_concurrency_limit),
        ("VELTRIM_ZEPHRA_CONCURRENCY_LIMIT", "0", environment.get_zephra_concurrency_limit),
    ])
    def test_bad_values_name_the_variable(self, monkeypatch, variable, text, read):
        monkeypatch.setenv(variable, text)
        with pytest.raises(ValueError, match=variable):
            read()


# --------------------------------------------------------------------------- telemetry


class TestSegmentBatchManager:
    @pytest.fixture(autouse=True)
    def small_buffer(self, monkeypatch):
        monkeypatch.setattr(SegmentBatchManager, "recent_events", collections.deque(maxlen=3))

    def test_records_a_copy_of_each_event(self):
        properties = {"objectType": "Metric Evaluation", "custom.metric_name": "hap"}
        awaitable = SegmentBatchManager().track_event(properties)
        assert list(SegmentBatchManager.recent_events) == []  # nothing happens before it is awaited
        asyncio.run(awaitable)
        properties["custom.metric_name"] = "changed"
        assert SegmentBatchManager.events() == [{"objectType": "Metric Evaluation", "custom.metric_name": "hap"}]

    def test_buffer_keeps_most_recent_events_across_managers(self):
        async def send():
            for i in range(5):
                await SegmentBatchManager().track_event({"n": i})

        asyncio.run(send())
        assert [e["n"] for e in SegmentBatchManager.events()] == [2, 3, 4]

    def test_rejects_non_mapping(self):
        with pytest.raises(TypeError, match="properties"):
            asyncio.run(SegmentBatchManager().track_event(["objectType"]))


# --------------------------------------------------------------------------- API client


@pytest.fixture
def clean_env(no_veltrim_settings, monkeypatch):
    """No VELTRIM_* variable set; the monkeypatch, to set some."""
    return monkeypatch


class TestAPIClient:
    def test_constructs_without_any_credentials(self, clean_env):
        client = APIClient()
        creds = client.credentials
        assert (creds.url, creds.version, creds.username, creds.api_key) == (None, None, None, None)
        assert creds.disable_ssl is False
        assert client.kestrum_client is None
        assert bool(client)

    def test_credentials_from_environment(self, clean_env):
        clean_env.setenv("VELTRIM_API_KEY", "env-key")
        clean_env.setenv("VELTRIM_URL", "https://gov.example.test")
        clean_env.setenv("VELTRIM_SERVICE_INSTANCE_ID", "inst-1")
        clean_env.setenv("VELTRIM_VERSION", "5.0")
        clean_env.setenv("VELTRIM_USERNAME", "admin")
        clean_env.setenv("VELTRIM_DISABLE_SSL", "true")
        client = APIClient()
        creds = client.credentials
        assert (creds.url, creds.version, creds.username, creds.api_key) == (
            "https://gov.example.test", "5.0", "admin", "env-key")
        assert creds.disable_ssl is True
        assert client.kestrum_client.service_instance_id == "inst-1"
        assert get_authenticator_token(client.kestrum_client.authenticator) == "env-key"

    def test_arguments_win_and_gaps_come_from_environment(self, clean_env):
        clean_env.setenv("VELTRIM_API_KEY", "env-key")
        clean_env.setenv("VELTRIM_URL", "https://env.example.test")
        clean_env.setenv("VELTRIM_SERVICE_INSTANCE_ID", "env-inst")
        clean_env.setenv("VELTRIM_DISABLE_SSL", "true")
        client = APIClient(credentials=Credentials(api_key="arg-key", url="https://arg.example.test",
                                                   disable_ssl=False))
        creds = client.credentials
        assert (creds.api_key, creds.url, creds.service_instance_id) == (
            "arg-key", "https://arg.example.test", "env-inst")
        assert creds.disable_ssl is False  # given explicitly
        assert get_authenticator_token(client.kestrum_client.authenticator) == "arg-key"

    def test_service_instance_without_api_key_has_no_token(self, clean_env):
        client = APIClient(credentials=Credentials(service_instance_id="inst"))
        with pytest.raises(ValueError, match="VELTRIM_API_KEY"):
            get_authenticator_token(client.kestrum_client.authenticator)

    def test_bad_ssl_switch_and_bad_credentials_type(self, clean_env):
        clean_env.setenv("VELTRIM_DISABLE_SSL", "sometimes")
        with pytest.raises(ValueError, match="VELTRIM_DISABLE_SSL"):
            APIClient()
        clean_env.delenv("VELTRIM_DISABLE_SSL")
        with pytest.raises(TypeError, match="credentials"):
            APIClient(credentials={"api_key": "k"})

    def test_secrets_are_not_printed(self, clean_env):
        client = APIClient(credentials=Credentials(api_key="s3cret", password="pw-s3cret", url="u"))
        text = repr(client) + repr(client.credentials) + str(client.credentials)
        assert "s3cret" not in text


# --------------------------------------------------------------------------- configuration and models


class TestConfiguration:
    @pytest.mark.parametrize("cls", [GenAIConfiguration, AgenticAIConfiguration])
    def test_defaults(self, cls):
        config = cls()
        assert (config.record_id_field, config.record_timestamp_field) == ("record_id", "record_timestamp")
        assert (config.input_fields, config.output_fields) == (["input_text"], ["generated_text"])
        assert (config.context_fields, config.reference_fields) == (["context"], ["ground_truth"])
        assert (config.tool_calls_field, config.tools, config.llm_judge) == ("tool_calls", None, None)

    def test_column_lists_accept_single_name_and_none(self):
        config = GenAIConfiguration(input_fields="question", context_fields=None, output_fields=["a", "b"])
        assert (config.input_fields, config.context_fields, config.output_fields) == (["question"], [], ["a", "b"])

    def test_defaults_are_not_shared(self):
        first = GenAIConfiguration()
        first.context_fields.append("extra")
        assert GenAIConfiguration().context_fields == ["context"]

    def test_tools_and_judge(self):
        judge = LLMJudge(model=CustomFoundationModel(scoring_fn=lambda prompts: prompts))
        config = GenAIConfiguration(tools=[len, {"type": "function"}], llm_judge=judge)
        assert config.tools[0] is len and config.llm_judge is judge

    def test_unknown_field_is_rejected(self):
        with pytest.raises(ValidationError, match="input_field"):
            GenAIConfiguration(input_field=["q"])

    def test_model_risk_configuration(self):
        model = ZpAIFoundationModel(model_id="m-1", project_id="p")
        config = ModelRiskConfiguration(model_details=model, risk_dimensions=["harm"], max_sample_size=5,
                                        pdf_report_output_path="/tmp/r", thresholds=[0.5],
                                        zp_gc_configuration={"credentials": {"url": "https://gc.test"},
                                                             "model_id": "gc-model"})
        assert config.model_details is model
        assert config.zp_gc_configuration.credentials.url == "https://gc.test"
        assert config.zp_gc_configuration.model_id == "gc-model"


_JUDGE_MODELS = [
    ZpAIFoundationModel(model_id="m", project_id="p",
                        provider=ZpAIModelProvider(credentials=ZpAICredentials(url="https://ml.test"))),
    OpenAIFoundationModel(model_id="m", provider=OpenAIModelProvider(credentials=OpenAICredentials(api_key="k"))),
    AzureOpenAIFoundationModel(model_id="m", provider=AzureOpenAIModelProvider(
        credentials=AzureOpenAICredentials(api_key="k", url="https://az.test"))),
    VertexAIFoundationModel(model_id="m", provider=VertexAIModelProvider(credentials=VertexAICredentials())),
    GoogleAIStudioFoundationModel(model_id="m", provider=GoogleAIStudioModelProvider(
        credentials=GoogleAIStudioCredentials(api_key="k"))),
    AWSBedrockFoundationModel(model_id="m", provider=AWSBedrockModelProvider(credentials=AWSBedrockCredentials())),
    CustomFoundationModel(scoring_fn=lambda prompts: prompts),
    PortKeyGateway(model_id="m", provider=PortKeyModelProvider(credentials=PortKeyCredentials(api_key="k"))),
    ZarAIGateway(provider=ZarAIGatewayModelProvider(credentials=ZarAIGatewayCredentials(api_key="k", url="u"))),
]


class TestFoundationModels:
    def test_each_model_matches_exactly_one_model_type(self):
        types = [type(model) for model in _JUDGE_MODELS]
        for model in _JUDGE_MODELS:
            assert [t for t in types if isinstance(model, t)] == [type(model)]

    def test_provider_types_are_distinct(self):
        provider_types = [model.provider.type for model in _JUDGE_MODELS]
        assert len(set(provider_types)) == len(provider_types)
        assert _JUDGE_MODELS[1].provider.type == enums.ModelProviderType.OPENAI

    def test_custom_model_keeps_scoring_function_private(self):
        def answer(prompts):
            return ["yes" for _ in prompts]

        model = CustomFoundationModel(scoring_fn=answer, model_name="mine", context={"k": 1})
        assert model._scoring_fn is answer
        assert "scoring_fn" not in model.model_dump() and "_scoring_fn" not in model.model_dump()
        assert (model.model_id, model.num_parallel_requests, model.context) == (None, 20, {"k": 1})
        with pytest.raises(TypeError, match="scoring_fn"):
            CustomFoundationModel(scoring_fn="not callable")

    def test_azure_credentials_dump_by_alias(self):
        creds = AzureOpenAICredentials(api_key="k", api_base="https://az.test", api_version="2024-01-01")
        assert creds.model_dump(by_alias=True) == {"api_key": "k", "api_base": "https://az.test",
                                                   "api_version": "2024-01-01"}


# --------------------------------------------------------------------------- tool calls


def _call(name, arguments):
    return {"id": f"call-{name}", "type": "function", "function": {"name": name, "arguments": arguments}}


class TestExtractToolCalls:
    @pytest.mark.parametrize(
        "cell, names",
        [
            (None, []),
            (float("nan"), []),
            ("", []),
            ([], []),
            ([_call("a", "{}"), _call("b", {"x": 1})], ["a", "b"]),
            (json.dumps([_call("a", '{"x": 1}')]), ["a"]),
            ({"role": "assistant", "content": None, "tool_calls": [_call("a", "{}")]}, ["a"]),
            ({"role": "assistant", "content": "no tools", "tool_calls": None}, []),
            ({"role": "assistant", "content": "plain"}, []),
            (_call("single", "{}"), ["single"]),
            ([{"role": "user", "content": "hi"}, {"role": "assistant", "tool_calls": [_call("a", "{}")]},
              {"role": "tool", "content": "42"}, {"role": "assistant", "tool_calls": [_call("b", "{}")]}], ["a", "b"]),
            ({"choices": [{"message": {"role": "assistant", "tool_calls": [_call("c", "{}")]}}]}, ["c"]),
            (json.dumps({"role": "assistant", "tool_calls": [_call("d", "{}")]}), ["d"]),
        ],
    )
    def test_shapes(self, cell, names):
        calls = ToolCallMetricProvider.extract_tool_calls_from_response(cell)
        assert [c["function"]["name"] for c in calls] == names

    def test_tool_call_mappings_are_not_copied(self):
        call = _call("a", '{"x": 1}')
        assert ToolCallMetricProvider.extract_tool_calls_from_response([call])[0] is call

    @pytest.mark.parametrize("cell", ["not json", 42, ["text item"], {"unrelated": 1}])
    def test_unreadable_cells(self, cell):
        with pytest.raises(ValueError):
            ToolCallMetricProvider.extract_tool_calls_from_response(cell)


def get_weather(location: str, unit: Literal["celsius", "fahrenheit"] = "celsius", days: int | None = None,
                *extra, **options) -> str:
    """Report the weather of a place.

    Args:
        location (str): City and country,
            for example "Paris, France".
        unit: Temperature unit.

    Returns:
        A sentence about the weather.
    """
    return f"{location}: sunny"


def count_words(text, minimum_length=1):
    return len([w for w in text.split() if len(w) >= minimum_length])


class TestToolSchemas:
    def test_schema_from_signature_hints_and_docstring(self):
        (schema,) = ToolCallMetricProvider.get_tools_list_schema([get_weather])
        dumped = schema.model_dump()
        assert dumped["type"] == "function"
        function = dumped["function"]
        assert function["name"] == "get_weather"
        assert function["description"] == "Report the weather of a place."
        parameters = function["parameters"]
        assert parameters["type"] == "object"
        assert parameters["required"] == ["location"]
        assert list(parameters["properties"]) == ["location", "unit", "days"]  # *extra and **options left out
        assert parameters["properties"]["location"]["type"] == "string"
        assert parameters["properties"]["location"]["description"] == 'City and country, for example "Paris, France".'
        assert parameters["properties"]["unit"]["enum"] == ["celsius", "fahrenheit"]
        assert parameters["properties"]["unit"]["default"] == "celsius"
        assert {"type": "integer"} in parameters["properties"]["days"]["anyOf"]
        json.dumps(dumped)

    def test_untyped_function_and_order(self):
        schemas = ToolCallMetricProvider.get_tools_list_schema([count_words, get_weather])
        assert [s.function.name for s in schemas] == ["count_words", "get_weather"]
        parameters = schemas[0].model_dump()["function"]["parameters"]
        assert parameters["required"] == ["text"]
        assert parameters["properties"]["minimum_length"] == {"default": 1}

    def test_partial_hides_bound_arguments(self):
        (schema,) = ToolCallMetricProvider.get_tools_list_schema([functools.partial(count_words, "a b")])
        assert schema.function.name == "count_words"
        assert schema.function.parameters["required"] == []

    def test_ready_descriptions_and_bad_tools(self):
        ready = {"type": "function", "function": {"name": "f", "description": "d", "parameters": {"type": "object"}}}
        assert ToolCallMetricProvider.get_tools_list_schema([ready])[0].model_dump() == ready
        assert ToolCallMetricProvider.get_tools_list_schema([]) == []
        with pytest.raises(TypeError, match="tool"):
            ToolCallMetricProvider.get_tools_list_schema([42])
