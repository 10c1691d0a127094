"""tessel, the offline implementation of the evaluation library: streams, catalogue scorers, judge metrics, formats,
logging."""

from __future__ import annotations

import logging

import pytest

from tessel.catalog import TEMPLATES, UnknownRecipeError, get_metric
from tessel.formats import ChatAPIFormat, Format
from tessel.inference import FunctionInferenceEngine
from tessel.llm_as_judge import JudgeAnswerError, TaskBasedLLMasJudge, parse_numeric, parse_verbal
from tessel.logging_utils import set_verbosity
from tessel.metrics import MissingDependencyError
from tessel.operator import SequentialOperator
from tessel.stream import MultiStream


def run(step, records):
    stream = MultiStream.from_iterables({"test": records}, copying=True)
    return list(SequentialOperator(steps=[step])(stream)["test"])


def score(step, record):
    return run(step, [record])[0]["score"]["instance"]["score"]


RECORD = {
    "question": "Who wrote the play Hamlet",
    "answer": "Hamlet was written by Shakespeare",
    "contexts": ["Shakespeare wrote Hamlet around 1600", "The play is a tragedy"],
    "ground_truths": ["William Shakespeare", "Shakespeare wrote Hamlet"],
}


@pytest.mark.parametrize(
    "recipe, expected",
    [
        # answer vs question: overlap {hamlet} -> 1/5 of the question, 1/5 of the answer
        ("metrics.rag.answer_relevance.token_recall", 1 / 5),
        ("metrics.rag.answer_relevance.token_precision", 1 / 5),
        # best context vs question: each context shares 2 of its 5 tokens with the 5 of the question
        ("metrics.rag.context_relevance.token_recall", 2 / 5),
        ("metrics.rag.context_relevance.token_precision", 2 / 5),
        # answer vs all contexts: {hamlet, shakespeare} of 10 context tokens / of 5 answer tokens
        ("metrics.rag.faithfulness.token_recall", 2 / 10),
        ("metrics.rag.faithfulness.token_precision", 2 / 5),
        # answer vs best ground truth: "Shakespeare wrote Hamlet" shares 2 of 3 tokens
        ("metrics.rag.answer_correctness.token_recall", 2 / 3),
        ("metrics.rag.answer_correctness.token_precision", 2 / 5),
    ],
)
def test_lexical_scores(recipe, expected):
    assert score(recipe, RECORD) == pytest.approx(expected)


@pytest.mark.parametrize(
    "record, expected",
    [
        ({"question": "", "answer": "x"}, 0.0),
        ({"question": "a a b", "answer": "a"}, 1 / 3),  # tokens count with multiplicity
        ({"question": "Paris?", "answer": "PARIS!"}, 1.0),  # case and punctuation do not matter
    ],
)
def test_lexical_edge_cases(record, expected):
    assert score("metrics.rag.answer_relevance.token_recall", record) == pytest.approx(expected)


def test_scores_come_in_record_order_and_keep_fields():
    records = [{"question": f"q{i} x", "answer": "x", "id": i} for i in range(5)]
    out = run("metrics.rag.answer_relevance.token_precision", records)
    assert [r["id"] for r in out] == list(range(5))
    assert "score" not in records[0]  # copying: the caller's records stay untouched


@pytest.mark.parametrize(
    "recipe, message",
    [
        ("metrics.rag.fluency.token_recall", "is not a metric of the catalogue"),
        ("metrics.rag.faithfulness.bleu", "is not a metric of the catalogue"),
        ("other.faithfulness.token_recall", "is not a metric of the catalogue"),
    ],
)
def test_unknown_recipes(recipe, message):
    with pytest.raises(UnknownRecipeError, match=message):
        get_metric(recipe)


@pytest.mark.parametrize("installed, message", [
    (False, "needs the optional package '{package}', which is not installed"),
    (True, "the package '{package}' is installed, but this library has no offline model"),
])
@pytest.mark.parametrize(
    "method, package",
    [("sentence_bert_bge", "sentence_transformers"), ("bert_score_recall", "bert_score")],
)
def test_embedding_methods_never_invent_a_score(monkeypatch, method, package, installed, message):
    import types

    import tessel.metrics

    def find_spec(name, *args):
        return object() if installed and name == package else None

    monkeypatch.setattr(tessel.metrics, "importlib", types.SimpleNamespace(util=types.SimpleNamespace(find_spec=find_spec)))
    with pytest.raises(MissingDependencyError, match=message.format(package=package)):
        run(f"metrics.rag.faithfulness.{method}", [RECORD])


def test_missing_field_is_reported():
    with pytest.raises(KeyError, match="needs the field 'contexts', which record 0 lacks"):
        run("metrics.rag.faithfulness.token_recall", [{"answer": "a"}])


# -------------------------------------------------------------------------------------------
# Judge metrics


def judge(fn, metric="answer_relevance", realization="numeric", fmt=None, **kw):
    template = next(n for n in TEMPLATES if f".{metric}." in n and n.endswith(realization))
    return TaskBasedLLMasJudge(
        inference_model=FunctionInferenceEngine(fn, **kw), format=fmt, template=template,
        task=f"tasks.rag_eval.{metric}.binary", main_score=f"{metric}_judge",
    )


@pytest.mark.parametrize(
    "answer, realization, expected",
    [
        ("Yes", "verbal", 1.0), ("no.", "verbal", 0.0), ("  YES, fully", "verbal", 1.0),
        ("7", "numeric", 0.7), ("Rating: 10", "numeric", 1.0), ("0", "numeric", 0.0), ("4.5/10", "numeric", 0.45),
    ],
)
def test_judge_parses_answers(answer, realization, expected):
    out = run(judge(lambda prompt: answer, realization=realization), [RECORD])
    assert out[0]["score"]["instance"]["answer_relevance_judge"] == expected
    assert out[0]["score"]["instance"]["score"] == expected


@pytest.mark.parametrize(
    "parse, answer", [(parse_verbal, "maybe"), (parse_verbal, ""), (parse_numeric, "eleven"), (parse_numeric, "11")]
)
def test_unparsable_answers_raise(parse, answer):
    with pytest.raises(JudgeAnswerError):
        parse(answer)


def test_judge_prompts_hold_record_and_follow_the_format():
    seen = []

    def fn(request):
        seen.append(request)
        return "Yes"

    run(judge(fn, metric="faithfulness", realization="verbal", fmt=ChatAPIFormat()), [RECORD])
    (messages,) = seen
    assert [m["role"] for m in messages] == ["system", "user"]
    for text in (RECORD["question"], RECORD["answer"], *RECORD["contexts"]):
        assert text in messages[1]["content"]
    seen.clear()
    run(judge(fn, metric="faithfulness", realization="verbal"), [RECORD])
    assert isinstance(seen[0], str) and RECORD["answer"] in seen[0]


def test_judge_prediction_field_reads_mapped_column():
    seen = []
    record = {"question": "q", "response": "the mapped answer"}
    j = TaskBasedLLMasJudge(
        inference_model=FunctionInferenceEngine(lambda p: seen.append(p) or "5"), format=None,
        template="templates.rag_eval.answer_relevance.judge_answer_relevance_numeric",
        task="tasks.rag_eval.answer_relevance.binary", main_score="m", prediction_field="response",
    )
    assert run(j, [record])[0]["score"]["instance"]["m"] == 0.5
    assert "the mapped answer" in seen[0]


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(template="templates.rag_eval.nope"), "is not a judge template"),
        (dict(task="tasks.rag_eval.nope.binary"), "is not a judge task"),
        (dict(infer_log_probs=True), "log-probabilities"),
        (dict(inference_model=object()), "infer"),
    ],
)
def test_judge_construction_errors(kwargs, error):
    base = dict(
        inference_model=FunctionInferenceEngine(lambda p: "1"), format=None,
        template="templates.rag_eval.answer_relevance.judge_answer_relevance_numeric",
        task="tasks.rag_eval.answer_relevance.binary", main_score="m",
    )
    base.update(kwargs)
    with pytest.raises(Exception, match=error):
        TaskBasedLLMasJudge(**base)


def test_judge_refuses_records_outside_the_engine_policy():
    j = judge(lambda p: "1", data_classification_policy=["internal"])
    record = {**RECORD, "metadata": {"data_classification_policy": ["public"]}}
    with pytest.raises(PermissionError, match="may not receive"):
        run(j, [record])


def test_formats():
    assert Format().format("sys", "do it") == "sys\n\ndo it"
    assert ChatAPIFormat().format("", "do it") == [{"role": "user", "content": "do it"}]


@pytest.mark.parametrize("level, expected", [("warning", logging.WARNING), ("DEBUG", logging.DEBUG)])
def test_set_verbosity(level, expected):
    previous = logging.getLogger("tessel").level
    try:
        set_verbosity(level)
        assert logging.getLogger("tessel").level == expected
    finally:
        logging.getLogger("tessel").setLevel(previous)


def test_set_verbosity_rejects_unknown_levels():
    with pytest.raises(ValueError, match="verbosity must be one of"):
        set_verbosity("loud")


# -------------------------------------------------------------------------------------------
# Copies of the caller's records, and work shared within one evaluation


class AppendingStep:
    """A step that changes a value it reads: it appends to each record's contexts."""

    def process_stream(self, records):
        for record in records:
            record["contexts"].append("added")
            yield record


class ReadingStep(AppendingStep):
    """The same step claiming, wrongly for this test's purpose, that it changes nothing it reads."""

    changes_record_values = False


@pytest.mark.parametrize(
    "step, caller_contexts",
    [
        (AppendingStep(), ["c"]),  # no promise: deep copies, the caller's list stays as it was
        (ReadingStep(), ["c", "added"]),  # the promise is taken: top-level copies share the list
    ],
)
def test_copying_streams_copy_deeply_unless_every_step_reads_only(step, caller_contexts):
    records = [{"contexts": ["c"]}]
    out = run(step, records)
    assert out[0]["contexts"] == ["c", "added"]
    assert records[0]["contexts"] == caller_contexts


@pytest.mark.parametrize("recipe", [f"metrics.rag.{m}.token_recall" for m in
                                    ("answer_relevance", "context_relevance", "faithfulness", "answer_correctness")])
def test_a_scorer_writes_its_score_into_the_copy_only(recipe):
    earlier = {"instance": {"earlier": 0.5}}
    records = [dict(RECORD, score=earlier, metadata={"data_classification_policy": ["public"]})]
    out = run(recipe, records)
    assert out[0]["score"]["instance"]["earlier"] == 0.5 and "score" in out[0]["score"]["instance"]
    assert records[0]["score"] is earlier and earlier == {"instance": {"earlier": 0.5}}
    assert records[0]["contexts"] == RECORD["contexts"] and out[0]["contexts"] is not None


def test_memo_scopes_nest_and_end_with_the_outermost():
    from tessel.memo import current_memo, evaluation_memo

    with evaluation_memo() as outer:
        with evaluation_memo() as inner:
            assert inner is outer is current_memo()
        assert current_memo() is outer
        owner = object()
        outer.shared(owner, "k", lambda: "kept")
        assert outer.shared(owner, "k", lambda: "built again") == "kept"
    assert current_memo() is None
    assert outer.shared(owner, "k", lambda: "built again") == "built again"  # cleared at the end


def test_shared_work_is_per_owner_and_key_and_a_failed_build_is_not_kept():
    from tessel.memo import EvaluationMemo

    memo = EvaluationMemo()
    first, second = object(), object()
    builds = []

    def build(value):
        def make():
            builds.append(value)
            return value
        return make

    assert memo.shared(first, "k", build(1)) == 1
    assert memo.shared(first, "k", build(2)) == 1
    assert memo.shared(first, "other", build(3)) == 3
    assert memo.shared(second, "k", build(4)) == 4
    assert builds == [1, 3, 4]

    def failing():
        raise ValueError("no")

    with pytest.raises(ValueError):
        memo.shared(second, "broken", failing)
    assert memo.shared(second, "broken", build(5)) == 5


def test_callers_of_one_shared_build_wait_for_it():
    import threading

    from tessel.memo import EvaluationMemo

    memo = EvaluationMemo()
    owner = object()
    started, release = threading.Event(), threading.Event()
    builds, results = [], []

    def slow():
        builds.append(1)
        started.set()
        release.wait(5)
        return "table"

    threads = [threading.Thread(target=lambda: results.append(memo.shared(owner, "k", slow))) for _ in range(3)]
    threads[0].start()
    assert started.wait(5)
    for thread in threads[1:]:
        thread.start()
    release.set()
    for thread in threads:
        thread.join(5)
    assert results == ["table"] * 3 and builds == [1]
