"""The evaluation-library provider: construction, mapping, library runs, lock, results, judges,
engine cache and the scorer patch."""

from __future__ import annotations

import asyncio
import json
import logging
import sys
import threading
import time
import types

import numpy as np
import pandas as pd
import pytest

from support.openai_server import ChatServer
from tessel.metrics import overlap_scores
from veltrim.config import GenAIConfiguration
from veltrim.entities.credentials import (
    AWSBedrockCredentials,
    GoogleAIStudioCredentials,
    OpenAICredentials,
    PortKeyCredentials,
    VertexAICredentials,
    ZarAIGatewayCredentials,
    ZpAICredentials,
)
from veltrim.entities.enums import EvaluationProvider, ModelProviderType
from veltrim.entities.foundation_model import (
    AWSBedrockFoundationModel,
    AWSBedrockModelProvider,
    CustomFoundationModel,
    FoundationModel,
    GoogleAIStudioFoundationModel,
    GoogleAIStudioModelProvider,
    ModelProvider,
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
from veltrim.entities.metric_threshold import MetricThreshold
from veltrim.providers import quillon
from veltrim.providers.inference_engines.custom_inference_engine import CustomFunctionInferenceEngine
from veltrim.providers.quillon import TesselColumnMapping, TesselProvider

PREFIX = "metrics.rag"


@pytest.fixture
def cfg():
    return GenAIConfiguration(
        input_fields=["q"], output_fields=["a"], context_fields=["c1", "c2"], reference_fields=["g"], record_id_field="id"
    )


@pytest.fixture
def df():
    return pd.DataFrame(
        {
            "q": ["what is the capital of France", "who wrote Hamlet", "how tall is the tower"],
            "a": ["Paris is the capital of France", "Hamlet was written by Shakespeare", "very tall"],
            "c1": ["Paris is the capital and largest city", "Hamlet is a tragedy", "the tower is 330 metres"],
            "c2": ["France is in Europe", "Shakespeare wrote it", "it is in Paris"],
            "g": ["['Paris']", "Shakespeare", "['330 metres', 'about 330 m']"],
            "id": ["r1", "r2", "r3"],
        }
    )


def provider(cfg, name="answer_relevance", method="token_recall", **kw):
    return TesselProvider(cfg, name, name.replace("_", " "), method, PREFIX, **kw)


def openai_judge(url, key="k"):
    return LLMJudge(
        model=OpenAIFoundationModel(
            model_id="judge-model", provider=OpenAIModelProvider(credentials=OpenAICredentials(api_key=key, url=url))
        )
    )


def custom_judge(fn, **kw):
    return LLMJudge(model=CustomFoundationModel(scoring_fn=fn, **kw))


# -------------------------------------------------------------------------------------------
# Module setup


def test_library_names_and_verbosity_are_set_at_import():
    import tessel.inference as inference
    import tessel.llm_as_judge as judge

    assert quillon.tessel_imports.__name__ == "lazy_tessel"
    assert quillon.OpenAiInferenceEngine is inference.OpenAiInferenceEngine
    assert quillon.TaskBasedLLMasJudge is judge.TaskBasedLLMasJudge
    assert logging.getLogger("tessel").level == logging.WARNING
    assert quillon._inference_engine_cache.maxsize == 128 and quillon._inference_engine_cache.ttl == 3600


def test_column_mapping_model():
    fields = TesselColumnMapping.model_fields
    assert TesselColumnMapping.__doc__ == "Column mapping expected by tessel"
    for name in ("question", "answer", "contexts", "ground_truths"):
        assert fields[name].default == name
        assert fields[name].description == f"Expected {name} column name by tessel"
    assert TesselColumnMapping(answer="response").answer == "response"


def test_provider_is_a_plain_class_with_shared_lock(cfg):
    assert TesselProvider.__bases__ == (object,)
    assert isinstance(TesselProvider._lock, type(threading.Lock()))
    assert provider(cfg)._lock is provider(cfg)._lock
    assert asyncio.iscoroutinefunction(TesselProvider.evaluate_async)


# -------------------------------------------------------------------------------------------
# Construction


def test_constructor_stores_attributes_in_order(cfg):
    judge = custom_judge(lambda p: "Yes")
    thresholds = [MetricThreshold(value=0.5)]
    p = TesselProvider(cfg, "faithfulness", "Faithfulness", "token_recall", PREFIX, "alias", None, None, judge, thresholds,
                       surplus=1)
    assert list(vars(p)) == [
        "configuration", "configuration_", "metric_name", "metric_display_name", "metric_method", "metric_group",
        "column_mapping", "llm_judge", "metric_alias", "metric_prefix", "thresholds",
    ]
    assert p.configuration_ == {} and p.thresholds is thresholds and p.llm_judge is judge
    assert p.column_mapping == TesselColumnMapping()


def test_judge_comes_from_configuration_when_not_given():
    judge = custom_judge(lambda p: "Yes")
    p = provider(GenAIConfiguration(llm_judge=judge))
    assert p.llm_judge is judge
    assert provider(GenAIConfiguration()).llm_judge is None


@pytest.mark.parametrize(
    "override, message",
    [
        ({"metric_name": None}, "Argument 'metric_name' has incorrect type (expected str, got NoneType)"),
        ({"metric_display_name": 3}, "Argument 'metric_display_name' has incorrect type (expected str, got int)"),
        ({"metric_method": b"x"}, "Argument 'metric_method' has incorrect type (expected str, got bytes)"),
        ({"metric_prefix": ["m"]}, "Argument 'metric_prefix' has incorrect type (expected str, got list)"),
        ({"metric_alias": 1.5}, "Argument 'metric_alias' has incorrect type (expected str, got float)"),
        ({"thresholds": None}, "Argument 'thresholds' has incorrect type (expected list, got NoneType)"),
        ({"thresholds": ()}, "Argument 'thresholds' has incorrect type (expected list, got tuple)"),
    ],
)
def test_constructor_rejects_wrong_types(cfg, override, message):
    kwargs = dict(configuration=cfg, metric_name="n", metric_display_name="d", metric_method="m", metric_prefix="p")
    kwargs.update(override)
    with pytest.raises(TypeError) as info:
        TesselProvider(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, fragment",
    [
        ((1, "n", "d", "m"), {}, "missing 1 required positional argument: 'metric_prefix'"),
        ((1, "n", "d", "m", "p"), {"metric_name": "x"}, "got multiple values for argument 'metric_name'"),
        ((1, "n", "d", "m", "p", None, None, None, None, [], "extra"), {}, "takes from 6 to 11 positional arguments"),
    ],
)
def test_constructor_argument_binding(args, kwargs, fragment):
    with pytest.raises(TypeError, match=fragment.replace("(", r"\(").replace(")", r"\)")):
        TesselProvider(*args, **kwargs)


# -------------------------------------------------------------------------------------------
# Recipes and aliases


@pytest.mark.parametrize(
    "prefix, name, alias, method, recipe",
    [
        ("metrics.rag", "faithfulness", None, "token_recall", "metrics.rag.faithfulness.token_recall"),
        ("metrics.rag", "my_metric", "answer_relevance", "token_precision", "metrics.rag.answer_relevance.token_precision"),
        ("metrics.rag", "my_metric", "", "token_precision", "metrics.rag.my_metric.token_precision"),
        ("p.", ".n", None, "m.", "p...n.m."),
        ("metrics.rag", "caf\u00e9_\ud800", None, "token_recall", "metrics.rag.caf\u00e9_\ud800.token_recall"),
    ],
)
def test_recipe_is_prefix_name_method(cfg, monkeypatch, prefix, name, alias, method, recipe):
    seen = []

    class Recording(quillon.SequentialOperator):
        def __init__(self, steps):
            seen.append(steps)
            super().__init__(steps=["metrics.rag.answer_relevance.token_recall"])

    monkeypatch.setattr(quillon, "SequentialOperator", Recording)
    p = TesselProvider(cfg, name, "d", method, prefix, metric_alias=alias)
    try:
        p.evaluate(pd.DataFrame({"q": ["x"], "a": ["x"], "id": [1]}))
    except Exception as error:
        # pandas backed by pyarrow cannot hold a lone surrogate in a column name; the score
        # table is named by the metric, so there the run ends with that wrapped error
        if "\ud800" not in name or "surrogates not allowed" not in str(error):
            raise
    assert seen == [[recipe]]


def test_alias_names_the_recipe_while_results_use_the_name(cfg, df):
    result = provider(cfg, name="my_relevance", metric_alias="answer_relevance").evaluate(df)
    assert result.name == "my_relevance"
    assert {r.name for r in result.record_level_metrics} == {"my_relevance"}
    with pytest.raises(Exception) as info:
        provider(cfg, name="my_relevance").evaluate(df)
    assert "'metrics.rag.my_relevance.token_recall' is not a metric of the catalogue" in str(info.value)


def test_generate_metric_checks_argument_types(cfg):
    p = provider(cfg)
    with pytest.raises(TypeError, match="Argument 'metric_prefix' has incorrect type"):
        p._TesselProvider__generate_tessel_metric(metric_name="n", metric_prefix=None)


# -------------------------------------------------------------------------------------------
# Pre-processing


def test_pre_process_maps_and_converts_columns(cfg, df):
    before = df.copy()
    mapped = provider(cfg)._TesselProvider__pre_process_data(data=df)
    assert list(mapped.columns) == ["question", "answer", "contexts", "ground_truths", "record_id"]
    assert mapped["contexts"].tolist() == df[["c1", "c2"]].values.tolist()
    assert mapped["ground_truths"].tolist() == [["Paris"], ["Shakespeare"], ["330 metres", "about 330 m"]]
    assert mapped["question"].tolist() == df["q"].tolist()
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "cell, expected",
    [
        (["a", "b"], ["a", "b"]),  # a list cell stays a list
        (None, ["None"]),
        (float("nan"), ["nan"]),
        (7, ["7"]),
    ],
)
def test_single_context_cell_becomes_list_of_text(cell, expected):
    cfg = GenAIConfiguration(input_fields=["q"], output_fields=["a"], context_fields=["c"], reference_fields=[],
                             record_id_field="id")
    data = pd.DataFrame({"q": ["x"], "a": ["y"], "c": [cell], "id": [7]}, dtype=object)
    mapped = provider(cfg)._TesselProvider__pre_process_data(data=data)
    assert mapped["contexts"].tolist() == [expected]
    assert mapped["record_id"].tolist() == ["7"]
    assert "ground_truths" not in mapped.columns


@pytest.mark.parametrize(
    "question, record_id, questions, record_ids",
    [
        (pd.Series([None, float("nan")], dtype=object), pd.array([7, None], dtype="Int64"), ["None", "nan"], ["7", "<NA>"]),
        (np.array([0.1, 0.25], dtype=np.float32), [7, 8], ["0.1", "0.25"], ["7", "8"]),
        (pd.Series([["a", "b"], {"k": 1}], dtype=object), [1.5, float("nan")], ["['a', 'b']", "{'k': 1}"], ["1.5", "nan"]),
        (pd.Series([True, False]), pd.to_datetime(["2024-01-02 03:04:05", None]), ["True", "False"],
         ["2024-01-02 03:04:05", "NaT"]),
    ],
)
def test_cells_become_the_text_of_their_values(question, record_id, questions, record_ids):
    cfg = GenAIConfiguration(input_fields=["q"], output_fields=["a"], context_fields=[], reference_fields=[],
                             record_id_field="id")
    data = pd.DataFrame({"q": question, "a": ["x", "y"], "id": record_id})
    mapped = provider(cfg)._TesselProvider__pre_process_data(data=data)
    assert mapped["question"].tolist() == questions
    assert mapped["record_id"].tolist() == record_ids
    assert all(type(v) is str for v in mapped["question"].tolist() + mapped["record_id"].tolist())


def test_answer_left_out_when_one_output_field_is_missing(df):
    cfg = GenAIConfiguration(input_fields=["q"], output_fields=["a", "absent"], context_fields=["c1"],
                             reference_fields=["g"], record_id_field="id")
    mapped = provider(cfg)._TesselProvider__pre_process_data(data=df)
    assert "answer" not in mapped.columns and "question" in mapped.columns


def test_custom_column_mapping_names_the_fields(cfg, df):
    mapping = TesselColumnMapping(question="prompt", answer="response")
    mapped = provider(cfg, column_mapping=mapping)._TesselProvider__pre_process_data(data=df)
    assert {"prompt", "response"} <= set(mapped.columns)


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text for this cell")

    __repr__ = __str__


@pytest.mark.parametrize(
    "cell, expected",
    [
        (["it's", 'say "hi"'], ["it's", 'say "hi"']),
        (("a", "b"), ["a", "b"]),
        (np.array(["a", "b"]), ["a", "b"]),  # printed, a numpy array would be one text "['a' 'b']"
        ([], []),
        ('["a", "b"]', ["a", "b"]),  # a list written as text is still parsed
        ("plain text", ["plain text"]),
    ],
)
def test_single_list_column_keeps_the_items_of_its_cells(cell, expected):
    cfg = GenAIConfiguration(input_fields=["q"], output_fields=["a"], context_fields=["c"], reference_fields=["c"],
                             record_id_field="id")
    data = pd.DataFrame({"q": ["x"], "a": ["y"], "c": [None], "id": ["r"]}, dtype=object)
    data.at[0, "c"] = cell
    mapped = provider(cfg)._TesselProvider__pre_process_data(data=data)
    assert mapped["contexts"].tolist() == [expected] and mapped["ground_truths"].tolist() == [expected]
    mapped["contexts"].iloc[0].append("changed")
    assert mapped["ground_truths"].iloc[0] == expected  # lists of their own, not the caller's cell
    if isinstance(cell, list):
        assert "changed" not in cell


def test_columns_no_metric_reads_are_left_alone(cfg, df):
    data = df.assign(notes=[Unprintable()] * len(df))
    mapped = provider(cfg)._TesselProvider__pre_process_data(data=data)
    assert list(mapped.columns) == ["question", "answer", "contexts", "ground_truths", "record_id"]
    with pytest.raises(RuntimeError, match="no text for this cell"):
        provider(cfg)._TesselProvider__pre_process_data(data=df.assign(q=[Unprintable()] * len(df)))


# -------------------------------------------------------------------------------------------
# Work shared by the metrics of one evaluation

LEXICAL = ["answer_relevance", "context_relevance", "faithfulness", "answer_correctness"]


def record_lists(monkeypatch):
    """The record lists the providers hand to the library, in call order."""
    seen = []
    real = quillon.MultiStream.from_iterables

    def recording(iterables, copying=False):
        seen.append(iterables["test"])
        return real(iterables, copying=copying)

    monkeypatch.setattr(quillon.MultiStream, "from_iterables", recording)
    return seen


def scores(result):
    return [(r.record_id, r.value) for r in result.record_level_metrics]


def test_metrics_of_one_evaluation_share_the_prepared_records(cfg, df, monkeypatch):
    from tessel.memo import evaluation_memo

    alone = [scores(provider(cfg, name).evaluate(df)) for name in LEXICAL]
    seen = record_lists(monkeypatch)
    with evaluation_memo():
        prepared = [provider(cfg, name)._TesselProvider__pre_process_data(data=df) for name in LEXICAL]
        shared = [scores(provider(cfg, name).evaluate(df)) for name in LEXICAL]
    assert shared == alone
    assert all(table is prepared[0] for table in prepared)
    assert all(records is seen[0] for records in seen) and len(seen) == len(LEXICAL)
    assert [r["metadata"] for r in seen[0]] == [{"data_classification_policy": ["public"]}] * len(df)
    assert "score" not in seen[0][0]  # the library scored copies


@pytest.mark.parametrize(
    "other",
    [
        lambda cfg, df: (cfg.model_copy(update={"context_fields": ["c1"]}), df),  # other fields
        lambda cfg, df: (cfg, df.copy()),  # an equal table, but another object
    ],
)
def test_only_the_same_table_mapped_the_same_way_is_shared(cfg, df, other):
    from tessel.memo import evaluation_memo

    other_cfg, other_df = other(cfg, df)
    with evaluation_memo():
        first = provider(cfg)._TesselProvider__pre_process_data(data=df)
        second = provider(other_cfg)._TesselProvider__pre_process_data(data=other_df)
    assert first is not second


@pytest.mark.parametrize("scoped", [False, True])
def test_a_table_changed_between_evaluations_is_prepared_again(cfg, df, scoped):
    from tessel.memo import evaluation_memo

    def evaluate():
        if not scoped:
            return scores(provider(cfg).evaluate(df))
        with evaluation_memo():
            return scores(provider(cfg).evaluate(df))

    before = evaluate()
    df.loc[0, "a"] = df.loc[0, "q"]  # the answer now repeats the question
    after = evaluate()
    assert before[0][1] < 1.0 and after[0] == ("r1", 1.0) and after[1:] == before[1:]


def test_asynchronous_metrics_share_the_records_of_their_evaluation(cfg, df, monkeypatch):
    from tessel.memo import evaluation_memo

    seen = record_lists(monkeypatch)

    async def run_all():
        with evaluation_memo():
            return await asyncio.gather(*(provider(cfg, name).evaluate_async(df) for name in LEXICAL))

    results = asyncio.run(run_all())
    assert [scores(r) for r in results] == [scores(provider(cfg, name).evaluate(df)) for name in LEXICAL]
    assert len(seen) == 2 * len(LEXICAL)
    assert all(records is seen[0] for records in seen[:len(LEXICAL)])
    assert all(records is not seen[0] for records in seen[len(LEXICAL):])  # outside the scope: built each time


# -------------------------------------------------------------------------------------------
# Post-processing: clipping and rounding


@pytest.mark.parametrize(
    "name, method, scores, values, mean",
    [
        ("answer_relevance", "token_recall", [0.123456, 0.5], [0.1235, 0.5], round((0.123456 + 0.5) / 2, 4)),
        ("context_relevance", "sentence_bert_bge", [-0.25, 0.5], [0.0, 0.5], round(0.25 / 2, 4)),
        ("context_relevance", "sentence_bert_mini_lm", [float("nan"), 0.3], [0.0, 0.3], 0.3),
        ("faithfulness", "sentence_bert_bge", [-0.25, 0.5], [-0.25, 0.5], 0.125),
        ("faithfulness", "sentence_bert_mini_lm", [-0.123456, 0.00004], [0.0, 0.0], round((-0.123456 + 0.00004) / 2, 4)),
        ("answer_correctness", "sentence_bert_mini_lm", [-1.0, 2.0], [0.0, 2.0], 0.5),
    ],
)
def test_post_process_clips_and_rounds(cfg, name, method, scores, values, mean):
    thresholds = [MetricThreshold(value=0.2)]
    p = provider(cfg, name=name, method=method, thresholds=thresholds)
    table = pd.DataFrame({name: scores, "record_id": ["a", "b"]})
    result = p._TesselProvider__post_process(result=table)
    assert [r.value for r in result.record_level_metrics] == values
    assert [r.record_id for r in result.record_level_metrics] == ["a", "b"]
    assert result.mean == mean and result.value == mean
    assert result.min == min(values) and result.max == max(values) and result.total_records == 2
    assert result.provider == EvaluationProvider.TESSEL.value
    assert all(r.thresholds == thresholds and r.method == method for r in result.record_level_metrics)


def test_post_process_of_no_rows_fails_before_results(cfg):
    with pytest.raises(ValueError, match="no scores"):
        provider(cfg)._TesselProvider__post_process(result=pd.DataFrame({"answer_relevance": [], "record_id": []}))


# -------------------------------------------------------------------------------------------
# End to end, record identifiers


def expected_recall(question, answer):
    return round(overlap_scores(answer, question)[0], 4)


@pytest.mark.parametrize("index", [[0, 1, 2], [2, 0, 1], [10, 20, 30]])
def test_record_ids_follow_their_records_whatever_the_index(cfg, df, index):
    data = df.set_axis(index)
    result = provider(cfg).evaluate(data)
    by_id = {r.record_id: r.value for r in result.record_level_metrics}
    assert by_id == {row.id: expected_recall(row.q, row.a) for row in df.itertuples()}


@pytest.mark.parametrize("change", [lambda records: records[:-1], lambda records: records + records[:1]])
def test_scores_not_one_per_record_are_refused(cfg, df, monkeypatch, change):
    class LosingOperator(quillon.SequentialOperator):
        def __call__(self, stream):
            return {"test": change(list(super().__call__(stream)["test"]))}

    monkeypatch.setattr(quillon, "SequentialOperator", LosingOperator)
    with pytest.raises(Exception) as info:
        provider(cfg).evaluate(df)
    assert type(info.value) is Exception
    assert f"the library returned {len(change([0, 1, 2]))} scores for 3 records" in str(info.value)


def test_records_given_to_the_library_carry_metadata(cfg, df, monkeypatch):
    calls = record_lists(monkeypatch)
    provider(cfg).evaluate(df)
    seen = [record for records in calls for record in records]
    assert [r["metadata"] for r in seen] == [{"data_classification_policy": ["public"]}] * 3
    assert seen[0]["metadata"] is not seen[1]["metadata"]
    assert seen[0]["metadata"]["data_classification_policy"] is not seen[1]["metadata"]["data_classification_policy"]


@pytest.mark.parametrize(
    "name, change, reason",
    [
        ("shown", lambda d: d.drop(columns=["id"]), "'id'"),
        ("shown", lambda d: d.drop(columns=["a"]), "needs the field 'answer'"),
        ("shown", lambda d: d.iloc[0:0], "no scores"),
        ("sh\u00f6wn_\udc80", lambda d: d.drop(columns=["id"]), "'id'"),
    ],
)
def test_failures_are_wrapped_in_one_exception(cfg, df, name, change, reason):
    with pytest.raises(Exception) as info:
        provider(cfg, metric_alias="answer_relevance", name=name).evaluate(change(df))
    assert type(info.value) is Exception
    message = str(info.value)
    assert message.startswith(f"Error while computing metrics: {name} with the method token_recall using tessel library. Reason: ")
    assert reason in message
    assert info.value.__context__ is not None


# -------------------------------------------------------------------------------------------
# The process-wide lock


class HolderLock:
    """The process-wide lock, telling which thread holds it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.holder = None

    def __enter__(self):
        self.lock.acquire()
        self.holder = threading.get_ident()
        return self

    def __exit__(self, *exc):
        self.holder = None
        self.lock.release()
        return False


class ProbeOperator:
    """The library run: records whether its thread held the process-wide lock while it ran. The
    runs named in `meet` wait at a barrier for each other, so they finish only if they run at once."""

    held: dict = {}
    meet: set = set()
    barrier: threading.Barrier

    def __init__(self, steps):
        self.label = steps[0] if isinstance(steps[0], str) else "judge"

    def __call__(self, stream):
        records = list(stream["test"])
        name = self.label.split(".")[2]
        ProbeOperator.held[name] = TesselProvider._lock.holder == threading.get_ident()
        if name in ProbeOperator.meet:
            ProbeOperator.barrier.wait()
        return {"test": [{**r, "score": {"instance": {"score": 0.5}}} for r in records]}


def test_lock_serialises_listed_methods_and_judges_while_others_overlap(cfg, df, monkeypatch):
    monkeypatch.setattr(TesselProvider, "_lock", HolderLock())
    monkeypatch.setattr(quillon, "SequentialOperator", ProbeOperator)
    ProbeOperator.held = {}
    ProbeOperator.meet = {"answer_relevance", "answer_correctness"}
    ProbeOperator.barrier = threading.Barrier(2, timeout=60)  # broken (an error) if the two never run at once
    judged = GenAIConfiguration(**{**cfg.model_dump(exclude={"llm_judge"}), "llm_judge": custom_judge(lambda p: "Yes")})
    providers = [
        provider(cfg, name="context_relevance", method="sentence_bert_bge"),
        provider(judged, name="faithfulness", method="token_recall"),  # judge from the configuration
        provider(cfg, name="answer_relevance", method="token_recall"),
        provider(cfg, name="answer_correctness", method="token_precision"),
    ]

    async def run_all():
        return await asyncio.gather(*(p.evaluate_async(df) for p in providers))

    results = asyncio.run(run_all())
    assert [r.name for r in results] == [p.metric_name for p in providers]
    # the listed method and the judge ran holding the one lock (so never at the same time);
    # the others ran without it, and at the same time (they met at the barrier)
    assert ProbeOperator.held == {"context_relevance": True, "faithfulness": True,
                                  "answer_relevance": False, "answer_correctness": False}


def test_lock_is_released_when_the_run_fails(cfg, df):
    with pytest.raises(Exception, match="optional package"):
        provider(cfg, method="sentence_bert_bge").evaluate(df)
    assert not TesselProvider._lock.locked()


# -------------------------------------------------------------------------------------------
# Judge metrics


def judge_responder(messages, model):
    text = messages[-1]["content"]
    if "Yes or No" in text:
        return "Yes" if "Paris" in text else "No"
    return "8" if "Paris" in text else "2"


@pytest.mark.parametrize(
    "name, template, prediction_field, expected",
    [
        ("faithfulness", "templates.rag_eval.faithfulness.judge_with_question_simplified_verbal", "answer", [1.0, 0.0, 1.0]),
        ("context_relevance", "templates.rag_eval.context_relevance.judge_context_relevance_ares_numeric", "contexts",
         [0.8, 0.2, 0.8]),
        ("answer_correctness", "templates.rag_eval.answer_correctness.judge_loose_match_no_context_numeric", "answer",
         [0.8, 0.2, 0.2]),
        ("answer_relevance", "templates.rag_eval.answer_relevance.judge_answer_relevance_numeric", "answer",
         [0.8, 0.2, 0.2]),
    ],
)
def test_judge_metrics_end_to_end(cfg, df, name, template, prediction_field, expected):
    with ChatServer(responder=judge_responder, api_key="k") as server:
        p = provider(cfg, name=name, method="llm_as_judge", llm_judge=openai_judge(server.url))
        judge = p._TesselProvider__get_llmaj_metric(metric_name=name)
        assert judge.template.name == template
        assert judge.task.name == f"tasks.rag_eval.{name}.binary"
        assert judge.main_score == f"{name}_judge"
        assert judge.prediction_field == prediction_field
        assert isinstance(judge.format, quillon.ChatAPIFormat)
        result = p.evaluate(df)
    assert [r.value for r in result.record_level_metrics] == expected
    chats = [r.messages for r in server.requests]
    assert all(m[0]["role"] == "system" and m[-1]["role"] == "user" for m in chats)
    assert all(r.model == "judge-model" for r in server.requests)


@pytest.mark.parametrize(
    "make_model, key",
    [
        (lambda url: VertexAIFoundationModel(model_id="judge-model", provider=VertexAIModelProvider(
            credentials=VertexAICredentials(project_id="p", location="l", url=url))), None),
        (lambda url: GoogleAIStudioFoundationModel(model_id="judge-model", provider=GoogleAIStudioModelProvider(
            credentials=GoogleAIStudioCredentials(api_key="g", url=url))), "g"),
        (lambda url: AWSBedrockFoundationModel(model_id="judge-model", parameters={"temperature": 0}, provider=
            AWSBedrockModelProvider(credentials=AWSBedrockCredentials(aws_region_name="r", url=url))), None),
    ],
)
def test_judges_of_proxied_providers_reach_their_endpoint(cfg, df, fresh_cache, make_model, key):
    with ChatServer(responder=judge_responder, api_key=key) as server:
        p = provider(cfg, name="faithfulness", method="llm_as_judge", llm_judge=LLMJudge(model=make_model(server.url)))
        assert p._TesselProvider__get_llmaj_format() is None
        result = p.evaluate(df)
    assert [r.value for r in result.record_level_metrics] == [1.0, 0.0, 1.0]
    assert [r.model for r in server.requests] == ["judge-model"] * 3


def test_custom_judge_gets_plain_prompts_and_no_format(cfg, df):
    prompts = []

    def scoring_fn(prompt):
        prompts.append(prompt)
        return "7"

    p = provider(cfg, method="llm_as_judge", llm_judge=custom_judge(scoring_fn, num_parallel_requests=2))
    assert p._TesselProvider__get_llmaj_format() is None
    engine = p._TesselProvider__get_ai_evaluator_inference_engine()
    assert isinstance(engine, CustomFunctionInferenceEngine)
    assert engine.model_name == "custom_fn" and engine.num_parallel_requests == 2
    assert engine is not p._TesselProvider__get_ai_evaluator_inference_engine()  # never cached
    result = p.evaluate(df)
    assert [r.value for r in result.record_level_metrics] == [0.7, 0.7, 0.7]
    assert all(isinstance(x, str) and "who wrote Hamlet" in "".join(prompts) for x in prompts)


@pytest.mark.parametrize(
    "setup, message",
    [
        ("unsupported", "LLM Model provider is not supported."),
        ("no_scope", "Either project or space id is required"),
        ("unknown_metric", "KeyError"),
        ("no_judge", "AttributeError"),
        ("bad_parameter", "got multiple values for keyword argument 'model'"),
    ],
)
def test_judge_failures(cfg, df, setup, message):
    name = "faithfulness"
    if setup == "unsupported":
        judge = LLMJudge(model=FoundationModel(model_id="x", provider=ModelProvider(type=ModelProviderType.CUSTOM)))
    elif setup == "no_scope":
        judge = LLMJudge(model=ZpAIFoundationModel(model_id="m", provider=ZpAIModelProvider(
            credentials=ZpAICredentials(url="http://127.0.0.1:9", api_key="k"))))
    elif setup == "bad_parameter":
        judge = LLMJudge(model=AWSBedrockFoundationModel(model_id="m", parameters={"model": "other"},
                                                         provider=AWSBedrockModelProvider(credentials=AWSBedrockCredentials())))
    else:
        judge = custom_judge(lambda p: "Yes")
    if setup == "unknown_metric":
        name = "toxicity"
    if setup == "no_judge":
        judge = None
    p = provider(cfg, name=name, method="llm_as_judge", llm_judge=judge)
    with pytest.raises(Exception) as info:
        p.evaluate(df)
    assert type(info.value) is Exception
    assert str(info.value).startswith(f"Error while computing metrics: {name} with the method llm_as_judge")
    assert message in str(info.value) or message == type(info.value.__context__).__name__


def test_factory_rejects_unknown_provider_and_wrong_types():
    factory = TesselProvider._create_inference_engine_impl
    for unknown in ("nowhere", "", "OpenAI", "z\u00fcrich_\ud800"):
        with pytest.raises(Exception) as info:
            factory(provider=unknown, model_id="m", use_cache=False, credentials_json="{}")
        assert type(info.value) is Exception
        assert str(info.value) == "LLM Model provider '" + unknown + "' is not supported."
    for kwargs, argument in [
        (dict(provider=1, model_id="m", use_cache=False, credentials_json="{}"), "provider"),
        (dict(provider="openai", model_id=None, use_cache=False, credentials_json="{}"), "model_id"),
        (dict(provider="openai", model_id="m", use_cache=False, credentials_json=b"{}"), "credentials_json"),
        (dict(provider="openai", model_id="m", use_cache=False, credentials_json="{}", parameters_json=2),
         "parameters_json"),
    ]:
        with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
            factory(**kwargs)


# -------------------------------------------------------------------------------------------
# Engine choice and the engine cache


@pytest.fixture
def recorded_factory(monkeypatch):
    calls = []

    def record(**kwargs):
        calls.append(kwargs)
        return object()

    monkeypatch.setattr(TesselProvider, "_create_inference_engine_impl", staticmethod(record))
    return calls


@pytest.mark.parametrize(
    "credentials, project_id, space_id, expected",
    [
        (dict(url="u", api_key="k"), "p", "s", {"url": "u", "api_key": "k", "project_id": "p"}),
        (dict(url="u"), None, "s", {"url": "u", "space_id": "s"}),
        (dict(url="u", api_key="k", version="5.0", username="me", instance_id="i"), "p", None,
         {"url": "u", "api_key": "k", "username": "me", "instance_id": "i", "project_id": "p"}),
        (dict(url="u", version="5.0", username="me", instance_id="i", password="pw"), None, "s",
         {"url": "u", "username": "me", "instance_id": "i", "password": "pw", "space_id": "s"}),
    ],
)
def test_zpai_credentials(cfg, recorded_factory, credentials, project_id, space_id, expected):
    model = ZpAIFoundationModel(model_id="m", project_id=project_id, space_id=space_id,
                                provider=ZpAIModelProvider(credentials=ZpAICredentials(**credentials)))
    provider(cfg, method="llm_as_judge", llm_judge=LLMJudge(model=model))._TesselProvider__get_ai_evaluator_inference_engine()
    (call,) = recorded_factory
    assert call["provider"] == "zpai" and json.loads(call["credentials_json"]) == expected
    assert call["credentials_json"] == json.dumps(expected, sort_keys=True)


@pytest.mark.parametrize(
    "model, provider_name, model_id, extra",
    [
        (ZarAIGateway(provider=ZarAIGatewayModelProvider(credentials=ZarAIGatewayCredentials(api_key="k", url="u"))),
         "zar_gateway", "", {}),
        (AWSBedrockFoundationModel(model_id="b", provider=AWSBedrockModelProvider(credentials=AWSBedrockCredentials())),
         "aws_bedrock", "b", {"parameters_json": "{}"}),
        (AWSBedrockFoundationModel(model_id="b", parameters={"top_p": 0.5, "max_tokens": 9},
                                   provider=AWSBedrockModelProvider(credentials=AWSBedrockCredentials())),
         "aws_bedrock", "b", {"parameters_json": '{"max_tokens": 9, "top_p": 0.5}'}),
        (PortKeyGateway(model_id="pk", provider=PortKeyModelProvider(credentials=PortKeyCredentials(api_key="k"))),
         "portkey", "pk", {}),
    ],
)
def test_engine_choice(cfg, recorded_factory, monkeypatch, model, provider_name, model_id, extra):
    monkeypatch.setenv("VELTRIM_ENABLE_INFERENCE_CACHE", "true")
    p = provider(cfg, method="llm_as_judge", llm_judge=LLMJudge(model=model))
    p._TesselProvider__get_ai_evaluator_inference_engine()
    (call,) = recorded_factory
    assert call["provider"] == provider_name and call["model_id"] == model_id and call["use_cache"] is True
    assert call["credentials_json"] == json.dumps(model.provider.credentials.model_dump(), sort_keys=True)
    assert {k: v for k, v in call.items() if k == "parameters_json"} == extra


@pytest.fixture
def fresh_cache():
    quillon._inference_engine_cache.clear()
    yield quillon._inference_engine_cache
    quillon._inference_engine_cache.clear()


def test_engine_cache_reuses_until_expiry_or_different_credentials(cfg, fresh_cache):
    url = "http://127.0.0.1:9/v1"
    engine = provider(cfg, method="llm_as_judge", llm_judge=openai_judge(url))._TesselProvider__get_ai_evaluator_inference_engine()
    again = provider(cfg, method="llm_as_judge", llm_judge=openai_judge(url))._TesselProvider__get_ai_evaluator_inference_engine()
    assert again is engine
    other = provider(cfg, method="llm_as_judge", llm_judge=openai_judge(url, key="k2"))._TesselProvider__get_ai_evaluator_inference_engine()
    assert other is not engine
    fresh_cache.expire(time.monotonic() + 3601)
    renewed = provider(cfg, method="llm_as_judge", llm_judge=openai_judge(url))._TesselProvider__get_ai_evaluator_inference_engine()
    assert renewed is not engine


def test_engine_cache_key_ignores_credential_key_order_and_skips_failures(fresh_cache):
    factory = TesselProvider._create_inference_engine_impl
    a = factory(provider="openai", model_id="m", use_cache=True, credentials_json=json.dumps({"api_key": "k", "url": "http://h"}, sort_keys=True))
    b = factory(provider="openai", model_id="m", use_cache=True, credentials_json=json.dumps({"url": "http://h", "api_key": "k"}, sort_keys=True))
    assert a is b and a.use_cache is True
    before = len(fresh_cache)
    for _ in range(2):
        with pytest.raises(ValueError, match="no base URL"):
            factory(provider="openai", model_id="m", use_cache=False, credentials_json='{"api_key": "k"}')
    assert len(fresh_cache) == before


def test_litellm_gets_parameters_as_keywords(fresh_cache):
    engine = TesselProvider._create_inference_engine_impl(
        provider="vertexai", model_id="g", use_cache=0, credentials_json='{"api_base": "http://h"}',
        parameters_json='{"temperature": 0.2}')
    assert isinstance(engine, quillon.LiteLLMInferenceEngine)
    assert engine.parameters == {"temperature": 0.2} and engine.use_cache is False


# -------------------------------------------------------------------------------------------
# The scorer patch


class Tokenizer:
    def __init__(self, length):
        if length is not None:
            self.model_max_length = length


@pytest.fixture
def fake_bert_score(monkeypatch):
    calls = []

    def get_tokenizer(model_type, use_fast=False):
        calls.append((model_type, use_fast))
        return Tokenizer(model_type)

    package = types.ModuleType("bert_score")
    utils = types.ModuleType("bert_score.utils")
    scorer = types.ModuleType("bert_score.scorer")
    utils.get_tokenizer = get_tokenizer
    scorer.get_tokenizer = get_tokenizer
    package.utils, package.scorer = utils, scorer
    for name, module in (("bert_score", package), ("bert_score.utils", utils), ("bert_score.scorer", scorer)):
        monkeypatch.setitem(sys.modules, name, module)
    return utils, scorer, calls


@pytest.mark.parametrize(
    "length, expected",
    [(10**30, 512), (100001, 512), (100000, 100000), (512, 512), (None, None)],
)
def test_patch_caps_lengths_once(fake_bert_score, length, expected):
    utils, scorer, calls = fake_bert_score
    quillon.patch_bertscore_overflow()
    patched = utils.get_tokenizer
    quillon.patch_bertscore_overflow()
    assert utils.get_tokenizer is patched and scorer.get_tokenizer is patched
    assert utils._is_patched_for_overflow is True
    tokenizer = patched(length, True)
    assert getattr(tokenizer, "model_max_length", None) == expected
    assert calls == [(length, True)]  # one wrapper: the original factory runs once


def test_patch_without_scorer_does_nothing(cfg, df, monkeypatch):
    monkeypatch.setitem(sys.modules, "bert_score", None)
    assert quillon.patch_bertscore_overflow() is None
    assert provider(cfg).evaluate(df).total_records == 3


# -------------------------------------------------------------------------------------------
# Host metric classes, run by the evaluation driver


def test_library_metrics_through_the_driver(df):
    from veltrim.evaluators.impl.calvex import _evaluate_metrics, _evaluate_metrics_async
    from veltrim.metrics.library import (
        AnswerCorrectnessMetric,
        AnswerRelevanceMetric,
        ContextRelevanceMetric,
        FaithfulnessMetric,
    )

    cfg = GenAIConfiguration(input_fields=["q"], output_fields=["a"], context_fields=["c1", "c2"],
                             reference_fields=["g"], record_id_field="id")
    with ChatServer(responder=judge_responder, api_key="k") as server:
        metrics = [
            AnswerRelevanceMetric(method="token_recall"),
            ContextRelevanceMetric(method="token_precision"),
            FaithfulnessMetric(method="llm_as_judge", llm_judge=openai_judge(server.url)),
            AnswerCorrectnessMetric(method="token_recall", display_name="Correct"),
        ]
        sync = _evaluate_metrics(configuration=cfg, data=df.copy(), metrics=metrics)
        concurrent = asyncio.run(_evaluate_metrics_async(configuration=cfg, data=df.copy(), metrics=metrics))
    for run in (sync, concurrent):
        by_name = {r.name: r for r in run.metrics_result}
        assert set(by_name) == {"answer_relevance", "context_relevance", "faithfulness", "answer_correctness"}
        relevance = {r.record_id: r.value for r in by_name["answer_relevance"].record_level_metrics}
        assert relevance == {row.id: expected_recall(row.q, row.a) for row in df.itertuples()}
        assert [r.value for r in by_name["faithfulness"].record_level_metrics] == [1.0, 0.0, 1.0]
        assert by_name["answer_correctness"].display_name == "Correct"


@pytest.mark.parametrize("chunk_size", [1, 2, 1000])
@pytest.mark.parametrize("concurrent", [False, True])
def test_evaluations_in_parts_score_as_each_metric_alone(chunk_size, concurrent):
    import veltrim
    from veltrim.api import prepare

    data = pd.DataFrame({
        "record_id": ["a", "b", "c"],
        "question": ["who wrote Hamlet", "capital of France", "how tall"],
        "answer": ["Shakespeare wrote Hamlet", "Paris", "tall"],
        "contexts": [["Hamlet is by Shakespeare", "a play"], ["Paris is the capital of France"], []],
        "ground_truth": ["Shakespeare", "Paris", "330 m"],
    })
    names = [f"{name}:method=token_recall" for name in LEXICAL]
    evaluation = prepare(data, names, chunk_size=chunk_size)
    result = asyncio.run(evaluation.run_async()) if concurrent else evaluation.run()
    got = {m.name: scores(m) for m in result.metrics_result}
    cfg = evaluation.configuration
    expected = {name: scores(provider(cfg, name).evaluate(data)) for name in LEXICAL}
    assert got == expected
    assert veltrim.evaluate(data, names, chunk_size=chunk_size).metrics_result[0].value == result.metrics_result[0].value
