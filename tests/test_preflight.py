"""Tests of the checks made before anything runs (``veltrim.preflight``): columns recognised in any
case, every metric's columns found or reported by name with the closest one, unusable options,
optional packages, the metrics a table supports, and one metric asked for twice."""

import sys

import pytest

import tessel.embeddings
from veltrim import api, preflight
from veltrim.metrics.registry import parse_metric
from veltrim.preflight import MetricSetupError, MissingColumnError

COLUMNS = ["Question", "Answer", "Contexts", "Ground_Truth"]


pytestmark = pytest.mark.usefixtures("no_veltrim_settings")


def config(columns=COLUMNS, overrides=None, tools=None):
    return preflight.resolve_configuration(overrides, columns, tools)


@pytest.mark.parametrize(
    "columns, overrides, expected",
    [
        (COLUMNS, None, {"input_fields": ["Question"], "output_fields": ["Answer"], "context_fields": ["Contexts"],
                         "reference_fields": ["Ground_Truth"]}),
        (["QUERY", "Response", "ID", "Tool_Calls"], None,
         {"input_fields": ["QUERY"], "output_fields": ["Response"], "context_fields": [], "record_id_field": "record_id",
          "tool_calls_field": "Tool_Calls"}),
        (COLUMNS + ["Record_ID"], {"output_fields": "answer", "record_id_field": "record_id"},
         {"output_fields": ["Answer"], "record_id_field": "Record_ID"}),
        (["answer", "Answer", "question"], {"output_fields": ["ANSWER"]}, {"output_fields": ["ANSWER"]}),  # ambiguous
    ],
)
def test_columns_are_recognised_in_any_case(columns, overrides, expected):
    configuration = config(columns, overrides)
    assert {key: getattr(configuration, key) for key in expected} == expected


def test_a_configuration_object_is_matched_to_the_tables_spelling():
    from veltrim.config import GenAIConfiguration

    given = GenAIConfiguration(input_fields=["question"], output_fields=["answer"], context_fields=["contexts"])
    matched = preflight.resolve_configuration(given, COLUMNS)
    assert (matched.input_fields, matched.output_fields, matched.context_fields) == (["Question"], ["Answer"],
                                                                                      ["Contexts"])
    assert given.input_fields == ["question"]  # the caller's object is not changed


@pytest.mark.parametrize(
    "columns, overrides, metric, message",
    [
        (["Question", "Reply", "Contexts"], None, "faithfulness",
         "metric 'faithfulness' needs an answer (output) column; the table has 'Question', 'Reply', 'Contexts'; "
         "name one with output_fields, or call it 'generated_text'"),
        (["Question", "Answers", "Contexts"], {"output_fields": ["Anser"]}, "faithfulness",
         "metric 'faithfulness' needs an answer (output) column 'Anser' (output_fields), which the table lacks; "
         "the table has 'Question', 'Answers', 'Contexts': did you mean 'Answers'?"),
        (["Question", "Answer"], None, "answer_correctness",
         "metric 'answer_correctness' needs a ground-truth (reference) column; the table has 'Question', 'Answer'"),
        (["Question", "Answer", "ctx"], None, "context_relevance:method=context_relevance_model",
         "metric 'context_relevance' needs a contexts column"),
        (["prompt_text", "Answer"], None, "hap",
         "metric 'hap' needs a question (input) column 'input_text' (input_fields), which the table lacks; "
         "the table has 'prompt_text', 'Answer': did you mean 'prompt_text'?"),
        (COLUMNS, None, "pii:field=nosuchcol",
         "metric 'pii' checks the column 'nosuchcol' (field=nosuchcol), which the table lacks"),
        (COLUMNS, {"tools": [{"type": "function", "function": {"name": "f", "parameters": {}}}]},
         "tool_call_accuracy", "metric 'tool_call_accuracy' needs a tool-calls column 'tool_calls'"),
        (COLUMNS, None, "criteria:name=c,prompt=Is {answr} right?,options=Yes=1|No=0",
         "metric 'c' needs the column 'answr' (a {column} of the prompt), which the table lacks; the table has "
         "'Question', 'Answer', 'Contexts', 'Ground_Truth': did you mean 'Answer'?"),
        (COLUMNS, None, "criteria:name=c,description=d,prediction_field=reply,options=Yes=1|No=0",
         "metric 'c' needs the column 'reply' (prediction_field)"),
    ],
)
def test_missing_columns_are_one_line_naming_the_tables_columns(columns, overrides, metric, message):
    configuration = config(columns, overrides)
    with pytest.raises(MissingColumnError) as raised:
        preflight.check_metrics([parse_metric(metric)], configuration, columns)
    assert message in str(raised.value) and "\n" not in str(raised.value)


def test_each_method_asks_for_the_columns_it_reads():
    columns = ["question", "contexts"]  # no answer
    configuration = config(columns)
    for ok in ("context_relevance", "context_relevance:method=context_relevance_model", "hap", "pii"):
        preflight.check_metrics([parse_metric(ok)], configuration, columns)
    for needs_answer in ("faithfulness", "answer_relevance", "faithfulness:method=faithfulness_model",
                         "faithfulness:method=llm_as_judge"):
        with pytest.raises(MissingColumnError, match="answer"):
            preflight.check_metrics([parse_metric(needs_answer)], configuration, columns)


@pytest.mark.parametrize(
    "metric, tools, message",
    [
        ("regex:pattern=(unclosed", None,
         "metric 'regex': pattern '(unclosed' is not a valid regular expression (missing ): (unclosed)"),
        ("regex:pattern=ok,pattern=a{2,1}", None, "pattern 'a{2,1}' is not a valid regular expression"),
        # patterns only a backtracking engine runs are refused before the run, as the service would
        (r"regex:pattern=(a)\1", None, r"pattern '(a)\\1' is not a valid regular expression (invalid escape"),
        ("regex:pattern=a{4294967296}", None, "is above 1000"),
        ("keyword", None, "needs at least one keyword"),
        ("tool_call_accuracy", None, "metric 'tool_call_accuracy' needs the agent's tools: give --tools FILE"),
        ("faithfulness:method=sentence_bert_bge", None,
         "metric 'faithfulness' cannot use the method 'sentence_bert_bge': metric "
         "'metrics.rag.faithfulness.sentence_bert_bge' needs the optional package 'sentence_transformers'"),
    ],
)
def test_unusable_options_are_setup_errors(metric, tools, message):
    from veltrim.metrics.detection import KeywordDetectionMetric

    columns = COLUMNS + ["tool_calls"]
    # a metric object can hold what a metric text cannot
    built = KeywordDetectionMetric(keywords=[" "]) if metric == "keyword" else parse_metric(metric)
    with pytest.raises(MetricSetupError) as raised:
        preflight.check_metrics([built], config(columns, None, tools), columns)
    assert message in str(raised.value)


def test_a_method_whose_packages_are_missing_is_refused_with_the_install_command(monkeypatch, nothing_runs):
    monkeypatch.setattr(tessel.embeddings, "_encoder", None)
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    with pytest.raises(MetricSetupError) as raised:
        api.evaluate([{"question": "q", "answer": "a", "contexts": ["c"]}], ["faithfulness:method=sentence_bert_mini_lm"])
    assert "'onnxruntime'" in str(raised.value) and "pip install 'veltrim[embeddings]'" in str(raised.value)


@pytest.mark.parametrize(
    "columns, tools, expected",
    [
        (COLUMNS, None, ["answer_relevance", "context_relevance", "faithfulness", "answer_correctness",
                         "pii:field=Answer", "hap:field=Answer"]),
        (["question", "answer"], None, ["answer_relevance", "pii:field=answer", "hap:field=answer"]),
        (["input_text", "tool_calls"], [{"type": "function", "function": {"name": "f", "parameters": {}}}],
         ["pii", "hap", "tool_call_accuracy"]),
        (["input_text", "tool_calls"], None, ["pii", "hap"]),
        (["something", "else"], None, []),
    ],
)
def test_the_metrics_a_table_supports(columns, tools, expected):
    assert preflight.supported_metrics(config(columns, None, tools), columns) == expected


@pytest.mark.parametrize(
    "metrics, labels",
    [
        (["pii:field=question,display_name=pii_q", "pii:field=answer,display_name=pii_a", "hap"],
         ["pii_q", "pii_a", "hap"]),
        (["faithfulness", "faithfulness:method=token_precision,display_name=precise"], ["Faithfulness", "precise"]),
    ],
)
def test_one_metric_twice_with_display_names(metrics, labels):
    resolved = preflight.resolve_metrics(metrics)
    assert preflight.metric_labels([(m.name, m.display_name) for m in resolved]) == labels


@pytest.mark.parametrize(
    "metrics, match",
    [
        (["hap", "hap"], "'hap' is asked for more than once with the display name 'HAP': give each one a display_name"),
        (["faithfulness", "faithfulness:method=token_precision"], "display name 'Faithfulness'"),
        (["pii:display_name=hap", "pii", "hap"], "display name 'hap'"),
    ],
)
def test_two_metrics_with_one_label_are_refused(metrics, match):
    with pytest.raises(ValueError, match=match):
        preflight.resolve_metrics(metrics)
