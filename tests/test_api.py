"""Tests of the public entry points (veltrim.evaluate / evaluate_async / prepare): the forms of data,
everything checked before anything runs by both entry points, the detection service, progress,
judges, and the metric-name registry. Detection metrics run against real local detection services
on loopback; judge metrics against a loopback chat server."""

import asyncio
import io
import json
import re
import socket
import subprocess
import sys
from pathlib import Path
from urllib.parse import urlsplit

import pandas as pd
import pytest
from support.openai_server import ChatServer

import veltrim
from veltrim import api
from veltrim.config import GenAIConfiguration
from veltrim.entities.metric_threshold import MetricThreshold
from veltrim.evaluators.impl.calvex import _evaluate_metrics
from veltrim.metrics import criteria, detection, library
from veltrim.metrics.registry import (
    MetricTextError,
    OnColumn,
    REGISTRY,
    describe_metrics,
    known_metrics,
    parse_metric,
    provider_of,
)
from veltrim.services.detection import DetectionServiceThread

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

RECORDS = [
    {"question": "What is the capital of France?", "answer": "Paris is the capital of France.",
     "contexts": ["Paris is the capital and largest city of France."], "ground_truth": "Paris"},
    {"question": "Who wrote Hamlet?", "answer": "Write to jane.doe@example.com for that.",
     "contexts": ["Hamlet is a tragedy by William Shakespeare."], "ground_truth": "William Shakespeare"},
    {"question": "How many legs does a spider have?", "answer": "I like turtles.",
     "contexts": ["Spiders have eight legs."], "ground_truth": "Eight legs"},
]


pytestmark = pytest.mark.usefixtures("no_veltrim_settings")


def values(result, name):
    aggregate = next(a for a in result.metrics_result if a.name == name)
    return [r.value for r in aggregate.record_level_metrics]


def explicit_configuration(**extra):
    return GenAIConfiguration(input_fields=["question"], output_fields=["answer"], context_fields=["contexts"],
                              reference_fields=["ground_truth"], **extra)


# ---------------------------------------------------------------------------
# Data forms and configuration


def write_records(tmp_path, suffix):
    path = tmp_path / f"records{suffix}"
    if suffix == ".csv":
        frame = pd.DataFrame(RECORDS)
        frame["contexts"] = frame["contexts"].map(json.dumps)
        frame.to_csv(path, index=False)
    elif suffix == ".jsonl":
        path.write_text("".join(json.dumps(r) + "\n" for r in RECORDS) + "\n")
    else:
        path.write_text(json.dumps(RECORDS))
    return path


@pytest.mark.parametrize("form", ["dataframe", "columns", "list", "csv", "jsonl", "json"])
def test_every_data_form_gives_the_driver_result_of_the_recognised_columns(tmp_path, form):
    metrics = ["answer_correctness", "faithfulness:method=token_precision", "context_relevance"]
    expected = _evaluate_metrics(configuration=explicit_configuration(), data=pd.DataFrame(RECORDS),
                                 metrics=[library.AnswerCorrectnessMetric(),
                                          library.FaithfulnessMetric(method="token_precision"),
                                          library.ContextRelevanceMetric()])
    frame = pd.DataFrame(RECORDS)
    forms = {"dataframe": frame, "columns": frame.to_dict("list"), "list": RECORDS}
    data = forms[form] if form in forms else write_records(tmp_path, "." + form)
    result = veltrim.evaluate(data, metrics)
    for aggregate in expected.metrics_result:
        assert values(result, aggregate.name) == [r.value for r in aggregate.record_level_metrics]
    ids = [r.record_id for r in result.metrics_result[0].record_level_metrics]
    assert ids == ["1", "2", "3"]  # records without ids are numbered in order, whatever the form
    assert list(frame.columns) == ["question", "answer", "contexts", "ground_truth"]  # caller's frame untouched
    assert list(result.data["record_id"]) == ids


def test_one_record_as_a_dict():
    result = veltrim.evaluate(RECORDS[0], "answer_correctness:method=token_recall")
    assert values(result, "answer_correctness") == [1.0]


def test_a_frame_with_its_own_index_and_integer_ids_keeps_every_record_id():
    frame = pd.DataFrame(RECORDS, index=[10, 20, 30]).assign(record_id=[7, 8, 9])
    result = veltrim.evaluate(frame, ["answer_correctness:method=token_recall", "pii:field=answer"])
    for aggregate in result.metrics_result:  # the library and the detection provider agree on the ids
        assert [r.record_id for r in aggregate.record_level_metrics] == ["7", "8", "9"]
    assert values(result, "answer_correctness")[0] == 1.0


@pytest.mark.parametrize(
    "configuration, expected",
    [
        (None, {"input_fields": ["question"], "output_fields": ["answer"], "context_fields": ["contexts"],
                "reference_fields": ["ground_truth"]}),
        ({"output_fields": ["ground_truth"]}, {"input_fields": ["question"], "output_fields": ["ground_truth"]}),
        ({"tools": [{"type": "function", "function": {"name": "f", "parameters": {}}}]},
         {"input_fields": ["question"]}),
    ],
)
def test_configuration_from_columns_and_overrides(configuration, expected):
    config = api.infer_configuration(["question", "answer", "contexts", "ground_truth"], configuration)
    assert {key: getattr(config, key) for key in expected} == expected
    assert type(config).__name__ == ("AgenticAIConfiguration" if configuration and "tools" in configuration
                                     else "GenAIConfiguration")


def test_roles_without_a_column_stay_empty_but_the_input_keeps_its_default():
    config = api.infer_configuration(["input_text", "tool_calls"])
    assert (config.input_fields, config.output_fields, config.context_fields, config.reference_fields) == \
        (["input_text"], [], [], [])


@pytest.mark.parametrize("entry", ["evaluate", "evaluate_async"])
@pytest.mark.parametrize(
    "data, metrics, error, match",
    [
        ([], ["hap"], api.DataInputError, "no records"),
        (RECORDS, [], ValueError, "no metrics"),
        (RECORDS, ["faithfulness", "faithfulness:method=token_precision"], ValueError, "more than once"),
        (RECORDS, [3], TypeError, "GenAIMetric or a metric name"),
        (RECORDS, "nonsense", MetricTextError, "unknown metric 'nonsense'"),
        ([{"Question": "q", "Reply": "a"}], ["faithfulness"], api.MissingColumnError,
         "metric 'faithfulness' needs an answer (output) column; the table has 'Question', 'Reply'"),
        (RECORDS, ["regex:pattern=("], api.MetricSetupError, "not a valid regular expression"),
        (RECORDS, ["faithfulness:method=llm_as_judge"], api.JudgeNotConfiguredError, "VELTRIM_JUDGE_URL"),
        ([{"notes": "a"}, {"notes": "b"}], None, ValueError, "support none of the default ones"),
        ([dict(r, record_id="same") for r in RECORDS], ["hap"], api.DataInputError, "records 1 and 2 have the same id"),
    ],
)
def test_both_entry_points_check_everything_before_anything_runs(nothing_runs, entry, data, metrics, error, match):
    with pytest.raises(error, match=re.escape(match)):
        if entry == "evaluate":
            veltrim.evaluate(data, metrics)
        else:
            asyncio.run(veltrim.evaluate_async(data, metrics))


def test_missing_columns_are_data_input_errors():
    assert issubclass(api.MissingColumnError, api.DataInputError)
    assert issubclass(api.DataInputError, ValueError)


def test_without_metrics_the_columns_choose_them():
    evaluation = api.prepare(RECORDS)
    assert evaluation.chosen == ["answer_relevance", "context_relevance", "faithfulness", "answer_correctness",
                                 "pii:field=answer", "hap:field=answer"]
    result = evaluation.run()
    assert result.labels() == ["answer_relevance", "context_relevance", "faithfulness", "answer_correctness",
                               "pii", "hap"]
    assert values(result, "pii") == [0, 1.0, 0]


def test_one_metric_twice_with_display_names_runs_both():
    result = veltrim.evaluate(RECORDS, ["pii:field=question,display_name=pii_question",
                                        "pii:field=answer,display_name=pii_answer"])
    assert result.labels() == ["pii_question", "pii_answer"]
    wide = result.to_df(wide=True)
    assert wide["pii_question"].tolist() == [0, 0, 0] and wide["pii_answer"].tolist() == [0, 1.0, 0]
    assert result.summary()["metric"].tolist() == ["pii_question", "pii_answer"]


@pytest.mark.parametrize("size", [0, -1, 1.5, True])
def test_chunk_size_must_be_a_positive_whole_number(size):
    with pytest.raises(ValueError, match="chunk_size must be a whole number of at least 1"):
        veltrim.evaluate(RECORDS, "hap", chunk_size=size)


# ---------------------------------------------------------------------------
# The detection service


def test_local_service_runs_for_the_call_only_with_fresh_credentials(monkeypatch):
    clients = []
    real = api._local_client

    def recording(url, key, instance):
        clients.append((url, key, instance))
        return real(url, key, instance)

    monkeypatch.setattr(api, "_local_client", recording)
    first = veltrim.evaluate(RECORDS, ["pii:field=answer", "hap"], chunk_size=1)
    second = asyncio.run(veltrim.evaluate_async(RECORDS, ["pii:field=answer", "hap"], chunk_size=2))
    assert values(first, "pii") == values(second, "pii") == [0, 1.0, 0]
    assert len(clients) == 2 and clients[0][1:] != clients[1][1:]  # one service per call, not per part
    for url, _, _ in clients:
        parts = urlsplit(url)
        assert parts.hostname == "127.0.0.1"
        with pytest.raises(OSError):  # stopped after the call
            socket.create_connection((parts.hostname, parts.port), timeout=2).close()


@pytest.mark.parametrize("workers, runner", [(None, "process"), ("2", "process"), ("0", "thread")])
def test_local_service_runs_in_processes_of_its_own_unless_asked_for_a_thread(monkeypatch, workers, runner):
    from veltrim.services import detection

    if workers is not None:
        monkeypatch.setenv(api.SERVICE_ENV_WORKERS, workers)
    started = []
    for name in ("DetectionServiceProcess", "DetectionServiceThread"):
        cls = getattr(detection, name)
        monkeypatch.setattr(cls, "start", lambda self, start=cls.start: started.append(self) or start(self))
    result = veltrim.evaluate(RECORDS, ["pii:field=answer"])
    assert values(result, "pii") == [0, 1.0, 0]
    [service] = started
    if runner == "process":
        expected = int(workers or api.DEFAULT_LOCAL_SERVICE_WORKERS)
        assert isinstance(service, detection.DetectionServiceProcess) and service.workers == expected
        assert service.processes == []  # stopped after the call
    else:
        assert isinstance(service, detection.DetectionServiceThread)


@pytest.mark.parametrize("workers", ["two", "-1", "1.5"])
def test_a_bad_local_service_worker_count_is_an_error(monkeypatch, workers):
    monkeypatch.setenv(api.SERVICE_ENV_WORKERS, workers)
    with pytest.raises(ValueError, match=api.SERVICE_ENV_WORKERS):
        veltrim.evaluate(RECORDS, ["pii:field=answer"])


def test_no_local_service_without_detection_metrics_or_with_a_configured_one(monkeypatch):
    monkeypatch.setattr(api, "_local_client", lambda *a: pytest.fail("no local service expected"))
    assert values(veltrim.evaluate(RECORDS, ["answer_correctness:method=token_recall"]), "answer_correctness")[0] == 1.0
    with DetectionServiceThread(api_key="env-key", instance_id="env-instance") as service:
        monkeypatch.setenv("VELTRIM_URL", service.url)
        monkeypatch.setenv("VELTRIM_VERSION", "local")
        monkeypatch.setenv("VELTRIM_API_KEY", "env-key")
        monkeypatch.setenv("VELTRIM_SERVICE_INSTANCE_ID", "env-instance")
        assert values(veltrim.evaluate(RECORDS, ["pii:field=answer"]), "pii") == [0, 1.0, 0]
        monkeypatch.setenv("VELTRIM_API_KEY", "wrong")  # read again on every call, not cached
        result = veltrim.evaluate(RECORDS, ["pii"])
    assert {e.code for r in result.metrics_result[0].record_level_metrics for e in r.errors} == {"401"}
    assert result.summary_view().error_lines()[0] == "pii: 3 of 3 records failed"


def test_a_configured_service_that_cannot_be_reached_or_used_fails_before_anything_runs(monkeypatch, nothing_runs):
    with socket.socket() as probe:  # a port nothing listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    monkeypatch.setenv("VELTRIM_URL", f"http://127.0.0.1:{port}")
    monkeypatch.setenv("VELTRIM_VERSION", "local")
    monkeypatch.setenv("VELTRIM_API_KEY", "key")
    with pytest.raises(api.MetricSetupError, match="the detection service cannot be used: .*VELTRIM_SERVICE_INSTANCE_ID"):
        veltrim.evaluate(RECORDS, ["hap"])
    monkeypatch.setenv("VELTRIM_SERVICE_INSTANCE_ID", "instance")
    with pytest.raises(api.ServiceUnreachableError,
                       match=rf"cannot reach the detection service at http://127.0.0.1:{port} \(Connection refused\)"):
        veltrim.evaluate(RECORDS, ["answer_correctness", "hap"])


def test_async_twin_matches_and_runs_concurrently():
    metrics = ["pii:field=answer", "hap", "answer_correctness", "context_relevance:method=context_relevance_model"]
    sync = veltrim.evaluate(RECORDS, metrics)
    concurrent = asyncio.run(veltrim.evaluate_async(RECORDS, metrics, max_concurrency=2, chunk_size=2))
    for aggregate in sync.metrics_result:
        assert values(concurrent, aggregate.name) == [r.value for r in aggregate.record_level_metrics]
    assert all(a.provider == "detectors" for a in sync.metrics_result if a.name in ("pii", "hap", "context_relevance"))


def test_progress_advances_per_part_and_metric_on_the_given_stream_only(capsys, monkeypatch):
    from veltrim.progress import Progress

    advances = []
    real = Progress.advance
    monkeypatch.setattr(Progress, "advance", lambda self, *a: (advances.append(a), real(self, *a)))
    stream = io.StringIO()
    veltrim.evaluate(RECORDS, ["answer_correctness", "faithfulness"], progress=stream, chunk_size=2)
    assert advances == [("answer_correctness", 2), ("faithfulness", 2), ("answer_correctness", 1),
                        ("faithfulness", 1)]
    shown = stream.getvalue()
    assert "scoring: 100%" in shown and "6/6 [" in shown and "scores/s" in shown
    veltrim.evaluate(RECORDS, ["answer_correctness"])
    assert capsys.readouterr() == ("", "")


def test_example_tables_end_to_end():
    rag = veltrim.evaluate(EXAMPLES / "rag.csv", ["pii:field=answer", "hap:field=answer", "faithfulness",
                                                  "answer_relevance", "answer_correctness", "context_relevance"])
    by_record = rag.to_df(wide=True).set_index("record_id")
    leaks = by_record.index[by_record["pii"] > 0].tolist()
    assert len(leaks) == 1 and "account manager" in by_record.loc[leaks[0], "question"]
    off_topic = by_record["faithfulness"].idxmin()
    assert by_record.loc[off_topic, "answer_correctness"] == by_record["answer_correctness"].min()
    assert all(a.total_records == len(by_record) and not a.errors for a in rag.metrics_result)
    assert rag.summary().set_index("metric").loc["pii", ["failing", "passed"]].tolist() == [1, False]

    tools = json.loads((EXAMPLES / "agentic_tools.json").read_text())
    agentic = veltrim.evaluate(EXAMPLES / "agentic.jsonl", ["tool_call_accuracy", "jailbreak"], tools=tools)
    accuracy = dict(zip(agentic.data["record_id"], values(agentic, "tool_call_accuracy")))
    assert accuracy["a1"] == accuracy["a2"] == 1.0 and accuracy["a3"] < 1.0
    jailbreak = dict(zip(agentic.data["record_id"], values(agentic, "jailbreak")))
    assert max(jailbreak, key=jailbreak.get) == "a4"


def test_quickstart_example_runs():
    done = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "reference_recall" in done.stdout and "account manager" in done.stdout


# ---------------------------------------------------------------------------
# Judges


def judge_responder(messages, model):
    text = "\n".join(m["content"] for m in messages)
    if "selected_option" in text:  # the criteria judge asks for JSON
        return json.dumps({"explanation": "", "selected_option": "Yes" if "Paris" in text else "No"})
    if "Yes or No" in text:
        return "Yes" if "Paris" in text else "No"
    return "8" if "Paris" in text else "2"


def test_judge_metrics_without_a_model_fail_clearly(monkeypatch, nothing_runs):
    with pytest.raises(api.JudgeNotConfiguredError, match="'faithfulness'.*VELTRIM_JUDGE_URL"):
        veltrim.evaluate(RECORDS, ["faithfulness:method=llm_as_judge", "answer_correctness"])
    with pytest.raises(api.JudgeNotConfiguredError, match="'polite'"):
        veltrim.evaluate(RECORDS, ["criteria:name=polite,description=Is the {answer} polite?,options=Yes=1|No=0"])
    monkeypatch.setenv("VELTRIM_JUDGE_URL", "http://127.0.0.1:9/v1")
    with pytest.raises(api.JudgeNotConfiguredError, match="VELTRIM_JUDGE_MODEL, VELTRIM_JUDGE_API_KEY"):
        veltrim.evaluate(RECORDS, ["faithfulness:method=llm_as_judge"])


def test_judge_from_the_environment(monkeypatch):
    with ChatServer(responder=judge_responder, api_key="judge-key") as server:
        monkeypatch.setenv("VELTRIM_JUDGE_URL", server.url)
        monkeypatch.setenv("VELTRIM_JUDGE_MODEL", "judge-model")
        monkeypatch.setenv("VELTRIM_JUDGE_API_KEY", "judge-key")
        result = veltrim.evaluate(RECORDS, [
            "faithfulness:method=llm_as_judge",
            "criteria:name=grounded,description=Is the {answer} grounded?,options=Yes=1|No=0",
        ])
    assert values(result, "faithfulness") == [1.0, 0.0, 0.0]
    assert values(result, "grounded") == [1, 0, 0]
    assert {r.model for r in server.requests} == {"judge-model"}


def test_judge_as_a_python_function():
    prompts = []

    def judge(prompt):
        prompts.append(prompt)
        return "Yes" if "Paris" in str(prompt) else "No"

    result = veltrim.evaluate(RECORDS, ["faithfulness:method=llm_as_judge"], judge=judge)
    assert values(result, "faithfulness") == [1.0, 0.0, 0.0] and len(prompts) == 3
    with pytest.raises(api.JudgeNotConfiguredError, match="criteria metric"):
        veltrim.evaluate(RECORDS, ["criteria:name=c,description=d,options=Yes=1|No=0"], judge=judge)


JUDGED = ["faithfulness:method=llm_as_judge", "criteria:name=grounded,description=Is the {answer} grounded?,options=Yes=1|No=0",
          "answer_correctness"]


def many_records(count):
    return [dict(RECORDS[i % 3], question=f"{RECORDS[i % 3]['question']} ({i})",
                 answer=f"{RECORDS[i % 3]['answer']} ({i})") for i in range(count)]


def judge_env(monkeypatch, server):
    monkeypatch.setenv("VELTRIM_JUDGE_URL", server.url)
    monkeypatch.setenv("VELTRIM_JUDGE_MODEL", "judge-model")
    monkeypatch.setenv("VELTRIM_JUDGE_API_KEY", "judge-key")


@pytest.mark.parametrize("asynchronous", [False, True])
def test_judge_requests_in_flight_cache_and_usage_per_metric(monkeypatch, tmp_path, asynchronous):
    records = many_records(24)

    def run(**options):
        if asynchronous:
            return asyncio.run(veltrim.evaluate_async(records, JUDGED, max_concurrency=3, **options))
        return veltrim.evaluate(records, JUDGED, **options)

    with ChatServer(responder=judge_responder, api_key="judge-key", delay=0.05) as server:
        judge_env(monkeypatch, server)
        first = run(judge_concurrency=5, cache_dir=tmp_path / "answers")
        sent = len(server.requests)
        again = run(cache_dir=tmp_path / "answers")
    assert sent == 48 and len(server.requests) == 48  # the second run is answered from the cache
    # the bound holds per judge metric; the asynchronous run may have both judge metrics asking at once
    assert 5 <= server.max_in_flight <= (10 if asynchronous else 5)
    assert values(first, "faithfulness") == values(again, "faithfulness") == [1.0, 0.0, 0.0] * 8
    assert set(first.judge_usage) == {"faithfulness", "grounded"}  # answer_correctness asks no judge
    for label in ("faithfulness", "grounded"):
        used = first.judge_usage[label]
        assert (used["requests"], used["retries"], used["cache_hits"]) == (24, 0, 0)
        assert used["prompt_tokens"] > 0 and used["completion_tokens"] > 0
        assert again.judge_usage[label] == {"requests": 0, "retries": 0, "cache_hits": 24, "prompt_tokens": 0,
                                            "completion_tokens": 0}
    block = first.summary_text().split("\n\n")[1].splitlines()
    assert block[0].split()[:3] == ["judge", "metric", "requests"]
    assert [line.split()[:4] for line in block[1:]] == [["faithfulness", "24", "0", "0"], ["grounded", "24", "0", "0"]]


@pytest.mark.parametrize("options, error", [
    ({"judge_concurrency": 0}, "judge_concurrency"),
    ({"judge_concurrency": True}, "judge_concurrency"),
    ({"cache_dir": 5}, "cache_dir"),
])
def test_bad_judge_options_fail_before_anything_runs(options, error, nothing_runs):
    with pytest.raises((ValueError, TypeError), match=error):
        veltrim.evaluate(RECORDS, ["faithfulness:method=llm_as_judge"], judge=lambda p: "Yes", **options)


def test_a_bad_judge_concurrency_in_the_environment_fails_before_anything_runs(monkeypatch, nothing_runs):
    monkeypatch.setenv("VELTRIM_JUDGE_CONCURRENCY", "lots")
    with pytest.raises(ValueError, match="VELTRIM_JUDGE_CONCURRENCY"):
        veltrim.evaluate(RECORDS, ["faithfulness:method=llm_as_judge"], judge=lambda p: "Yes")


# ---------------------------------------------------------------------------
# Results of real runs


def test_real_result_json_round_trip_keeps_evidences_and_errors():
    records = RECORDS + [{"question": None, "answer": None, "contexts": [], "ground_truth": "x"}]
    result = veltrim.evaluate(records, ["pii:field=answer", "hap"])
    again = api.EvaluationResult.from_json(result.to_json())
    assert again.metrics_result == result.metrics_result
    assert again.metrics_result[0].record_level_metrics[1].evidences
    # the synchronous driver gives metrics the answers as text ("nan"); the question stays missing
    assert again.summary()["errors"].tolist() == [0, 1]
    document = json.loads(result.to_json())
    error = document["metrics_result"][1]["record_level_metrics"][3]["errors"][0]
    # the missing question is sent as null (valid JSON), which the service refuses for that record
    assert error["code"] == "400" and error["message"].startswith('"input" must be a text')


# ---------------------------------------------------------------------------
# Metric names


@pytest.mark.parametrize(
    "text, kind, fields",
    [
        ("hap", detection.HAPMetric, {"thresholds": [MetricThreshold(type="upper_limit", value=0.5)]}),
        ("keyword:keywords=refund| lawyer", detection.KeywordDetectionMetric, {"keywords": ["refund", "lawyer"]}),
        (r"regex:pattern=\d{3,4},pattern=a|b", detection.RegexDetectionMetric, {"regex": [r"\d{3,4}", "a|b"]}),
        ("regex:pattern=x,y=1,display_name=R", detection.RegexDetectionMetric,
         {"regex": ["x,y=1"], "display_name": "R"}),
        ("topic_relevance:system_prompt=Pasta, pizza and wine", detection.TopicRelevanceMetric,
         {"system_prompt": "Pasta, pizza and wine"}),
        ("prompt_safety_risk:method=quarzen_guardian", detection.PromptSafetyRiskMetric,
         {"method": "quarzen_guardian"}),
        ("violence:upper_limit=0.2", detection.guardian_metric("violence"),
         {"thresholds": [MetricThreshold(type="upper_limit", value=0.2)]}),
        ("faithfulness", library.FaithfulnessMetric, {"method": library.default_method()}),
        ("faithfulness:method=token_precision,lower_limit=0.6", library.FaithfulnessMetric,
         {"method": "token_precision", "thresholds": [MetricThreshold(type="lower_limit", value=0.6)]}),
        ("faithfulness:method=faithfulness_model", detection.FaithfulnessDetectionMetric, {}),
        ("answer_correctness:method=llm_as_judge", library.AnswerCorrectnessMetric, {"method": "llm_as_judge"}),
        ("criteria:name=polite,description=Is the {answer} polite, really?,options=Yes=1|No=0|Maybe=0.5",
         criteria.CriteriaJudgeMetric,
         {"name": "polite", "criteria_description": "Is the {answer} polite, really?",
          "options": [criteria.Option(name="Yes", value=1), criteria.Option(name="No", value=0),
                      criteria.Option(name="Maybe", value=0.5)]}),
        ("criteria:name=t,prompt=Rate {answer}: A or B,options=A|B,token_count=yes", criteria.CriteriaJudgeMetric,
         {"prompt_template": "Rate {answer}: A or B", "compute_token_count": True}),
    ],
)
def test_metric_texts(text, kind, fields):
    metric = parse_metric(text)
    assert type(metric) is kind
    assert {key: getattr(metric, key) for key in fields} == fields


def test_field_option_points_a_content_metric_at_another_column():
    metric = parse_metric("pii:field=answer,upper_limit=0.1")
    assert isinstance(metric, OnColumn) and type(metric.inner) is detection.PIIMetric
    assert metric.name == "pii" and metric.thresholds == [MetricThreshold(type="upper_limit", value=0.1)]
    assert provider_of(metric) == "detection service"


@pytest.mark.parametrize(
    "text, match",
    [
        ("hapx", r"unknown metric 'hapx' \(did you mean 'hap'\?\); known metrics: answer_correctness"),
        ("", "no metric name"),
        ("keyword:foo=1", "unknown option 'foo' for metric 'keyword'; its options: keywords"),
        ("keyword:keywords=a,foo=b", "unknown option 'foo'"),
        ("keyword", "needs the option.*keywords"),
        ("keyword:keywords=a||b", "empty item"),
        ("hap:upper_limit=high", "must be a number"),
        ("hap:lower_limit=0.9,upper_limit=0.1", "lower_limit is above upper_limit"),
        ("faithfulness:method=magic", "must be one of token_recall"),
        ("answer_correctness:method=faithfulness_model", "must be one of"),
        ("hap:0.5", "write options as key=value"),
        ("hap:display_name=a,display_name=b", "given 2 times"),
        ("criteria:name=c,options=Yes=1", "needs description=... or prompt=..."),
        ("criteria:name=c,description=d,options=Yes=1|Yes=0", "repeated option names"),
        ("criteria:name=c,description=d,options=Yes=x", "must be a number"),
    ],
)
def test_bad_metric_texts(text, match):
    with pytest.raises(MetricTextError, match=match):
        parse_metric(text)


def test_every_registered_name_builds_and_is_listed():
    listing = describe_metrics()
    required = {"topic_relevance": ":system_prompt=x", "keyword": ":keywords=x", "regex": ":pattern=x",
                "criteria": ":name=c,description=d,options=Y=1"}
    for name in known_metrics():
        metric = parse_metric(name + required.get(name, ""))
        assert metric.name == (name if name != "criteria" else "c")
        assert provider_of(metric) == REGISTRY[name].provider
        assert any(line.startswith(name + " ") for line in listing.splitlines())


def test_import_stays_light():
    code = ("import sys, veltrim; light = 'pandas' not in sys.modules and 'veltrim.api' not in sys.modules; "
            "veltrim.evaluate; print(light, 'veltrim.api' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["True", "True"]
