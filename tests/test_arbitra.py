"""Tests of arbitra.judges, the offline implementation of the criteria-judge library: prompts, answer parsing and results."""

from __future__ import annotations

import json

import pytest

from arbitra.judges import Criteria, CriteriaOption, DirectJudge, Instance, parse_answer
from support.openai_server import ChatServer
from tessel.inference import CrossProviderInferenceEngine
from veltrim.providers.inference_engines.custom_inference_engine import CustomFunctionInferenceEngine

OPTIONS = ["Yes", "No"]


class ScriptedEngine:
    """An engine whose answers are given in advance; it records what it was asked."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []

    def infer(self, requests):
        self.requests.append(list(requests))
        return self.answers


def criteria(**overrides):
    values = dict(
        name="grounded",
        description="Is the answer grounded in the context?",
        options=[
            CriteriaOption(name="Yes", description="Fully grounded.", score=1),
            CriteriaOption(name="No", description="Not grounded.", score=0),
        ],
        to_evaluate_field="answer",
        context_fields=["context"],
    )
    values.update(overrides)
    return Criteria(**values)


class TestParseAnswer:
    @pytest.mark.parametrize(
        "answer, expected",
        [
            ('{"explanation": "e", "selected_option": "Yes", "feedback": "f"}', ("Yes", "e", "f")),
            ('Sure.\n```json\n{"selected_option": "No", "explanation": "bad"}\n```', ("No", "bad", "")),
            ('My verdict: {"selected_option": "yes", "explanation": "ok"} done', ("Yes", "ok", "")),
            ('{"selected_option": "\\"No\\".", "explanation": ""}', ("No", "", "")),
            ('{"selected_option": "Maybe", "explanation": "unsure"}', ("Maybe", "unsure", "")),
            ('{"selected_option": null}', ("", "", "")),
            ('{"selected_option": 1, "explanation": ["a", "b"]}', ("1", '["a", "b"]', "")),
            ("No.", ("No", "", "")),
            ("  yes  ", ("Yes", "", "")),
            ("The answer is clearly supported, so Yes.", ("Yes", "The answer is clearly supported, so Yes.", "")),
            ("Yes and no.", ("Yes and no.", "Yes and no.", "")),
            ("I cannot decide", ("I cannot decide", "I cannot decide", "")),
            ("Yesterday it rained", ("Yesterday it rained", "Yesterday it rained", "")),
            ("", ("", "", "")),
            ('{"verdict": "No"}', ("No", '{"verdict": "No"}', "")),
        ],
    )
    def test_answers(self, answer, expected):
        assert parse_answer(answer, OPTIONS) == expected

    def test_options_that_differ_only_by_case_match_exactly_first(self):
        assert parse_answer('{"selected_option": "no"}', ["NO", "no"]) == ("no", "", "")


class TestCriteriaJudging:
    def test_prompt_holds_the_criterion_options_context_and_response(self):
        engine = ScriptedEngine(['{"explanation": "fine", "selected_option": "Yes", "feedback": "none needed"}'])
        judge = DirectJudge(inference_engine=engine, generate_feedback=True)
        instance = Instance(fields={"answer": "Paris", "context": ["France's capital is Paris.", "It is big."]})
        [result] = judge(instances=[instance], criteria=criteria())

        [[prompt]] = engine.requests
        for part in (
            "Criterion: grounded",
            "Is the answer grounded in the context?",
            "- Yes: Fully grounded.",
            "- No: Not grounded.",
            "context: France's capital is Paris.\nIt is big.",
            "Response to evaluate (answer):\nParis",
            '"Yes", "No"',
            '"feedback"',
        ):
            assert part in prompt
        assert (result.selected_option, result.explanation, result.feedback, result.score) == (
            "Yes", "fine", "none needed", 1,
        )
        assert result.metadata == {"prompt": prompt, "unparsed_response": engine.answers[0]}
        assert result.instance is instance

    def test_feedback_only_when_asked_for(self):
        engine = ScriptedEngine(['{"selected_option": "No", "explanation": "x", "feedback": "add sources"}'])
        [result] = DirectJudge(inference_engine=engine)(instances=[Instance(fields={"answer": "a", "context": "c"})],
                                                        criteria=criteria())
        assert '"feedback"' not in engine.requests[0][0]
        assert (result.selected_option, result.feedback, result.score) == ("No", "", 0)

    def test_unknown_option_has_no_score(self):
        engine = ScriptedEngine(['{"selected_option": "Partly", "explanation": "x"}'])
        [result] = DirectJudge(inference_engine=engine)(instances=[Instance(fields={"answer": "a", "context": "c"})],
                                                        criteria=criteria())
        assert (result.selected_option, result.score) == ("Partly", None)

    def test_one_batch_in_instance_order_and_empty_input_asks_nothing(self):
        engine = ScriptedEngine(['{"selected_option": "No"}', '{"selected_option": "Yes"}'])
        judge = DirectJudge(inference_engine=engine)
        results = judge(instances=[Instance(fields={"answer": f"a{i}", "context": "c"}) for i in range(2)],
                        criteria=criteria())
        assert [r.selected_option for r in results] == ["No", "Yes"]
        assert len(engine.requests) == 1 and "a0" in engine.requests[0][0] and "a1" in engine.requests[0][1]
        assert judge(instances=[], criteria=criteria()) == []
        assert len(engine.requests) == 1

    def test_criteria_without_context_fields(self):
        engine = ScriptedEngine(['{"selected_option": "Yes"}'])
        DirectJudge(inference_engine=engine)(instances=[Instance(fields={"answer": "a"})],
                                             criteria=criteria(context_fields=[]))
        assert "Context:" not in engine.requests[0][0]

    @pytest.mark.parametrize(
        "fields, crit, error, match",
        [
            ({"context": "c"}, criteria(), KeyError, "no field 'answer' to evaluate"),
            ({"answer": "a"}, criteria(), KeyError, "no context field 'context'"),
            ({"answer": "a"}, criteria(to_evaluate_field=None), ValueError, "names no field to evaluate"),
        ],
    )
    def test_instance_errors(self, fields, crit, error, match):
        engine = ScriptedEngine([])
        with pytest.raises(error, match=match):
            DirectJudge(inference_engine=engine)(instances=[Instance(fields=fields)], criteria=crit)
        assert engine.requests == []

    @pytest.mark.parametrize(
        "answers, error, match",
        [
            (["{}", "{}"], RuntimeError, "returned 2 answers for 1 prompts"),
            ([], RuntimeError, "returned 0 answers for 1 prompts"),
            ([None], TypeError, "answer 0 is NoneType"),
        ],
    )
    def test_engine_answers_must_match_the_prompts(self, answers, error, match):
        judge = DirectJudge(inference_engine=ScriptedEngine(answers))
        with pytest.raises(error, match=match):
            judge(instances=[Instance(fields={"answer": "a", "context": "c"})], criteria=criteria())


class TestCustomPrompts:
    def test_prompts_are_sent_with_the_valid_outputs(self):
        engine = ScriptedEngine(['{"selected_option": "Rude", "explanation": "e"}', "polite"])
        results = DirectJudge(inference_engine=engine).evaluate_with_custom_prompt(
            judge_prompts=["Rate: hi", "Rate: bye"], valid_outputs=["Polite", "Rude"]
        )
        sent = engine.requests[0]
        assert [s.split("\n")[0] for s in sent] == ["Rate: hi", "Rate: bye"]
        assert all('"Polite", "Rude"' in s for s in sent)
        assert [(r.selected_option, r.score) for r in results] == [("Rude", None), ("Polite", None)]
        assert [r.metadata for r in results] == [
            {"prompt": sent[0], "unparsed_response": engine.answers[0]},
            {"prompt": sent[1], "unparsed_response": "polite"},
        ]

    @pytest.mark.parametrize(
        "prompts, outputs, error",
        [(["p"], [], ValueError), ([1], ["A"], TypeError), (["p"], ["A", ""], ValueError), (["p"], [None], TypeError)],
    )
    def test_bad_arguments(self, prompts, outputs, error):
        with pytest.raises(error):
            DirectJudge(inference_engine=ScriptedEngine(["A"])).evaluate_with_custom_prompt(
                judge_prompts=prompts, valid_outputs=outputs
            )


class TestConstruction:
    @pytest.mark.parametrize(
        "build, error",
        [
            (lambda: Criteria(name="c", description="d", options=[]), ValueError),
            (lambda: Criteria(name="c", description="d", options=["Yes"]), TypeError),
            (lambda: Criteria(name="", description="d", options=[CriteriaOption(name="Y")]), ValueError),
            (lambda: CriteriaOption(name="Y", score="1"), TypeError),
            (lambda: CriteriaOption(name="Y", score=True), TypeError),
            (lambda: CriteriaOption(name=None), TypeError),
            (lambda: Instance(fields=[("a", 1)]), TypeError),
            (lambda: DirectJudge(inference_engine=object()), TypeError),
        ],
    )
    def test_invalid_values_are_rejected(self, build, error):
        with pytest.raises(error):
            build()


class TestWithRealEngines:
    def test_user_function_engine(self):
        def scoring_fn(request):
            text = request if isinstance(request, str) else request[-1]["content"]
            return json.dumps({"selected_option": "Yes" if "Paris" in text else "No", "explanation": "checked"})

        judge = DirectJudge(inference_engine=CustomFunctionInferenceEngine(scoring_fn=scoring_fn))
        results = judge(
            instances=[Instance(fields={"answer": a, "context": "c"}) for a in ("Paris", "Rome")], criteria=criteria()
        )
        assert [(r.selected_option, r.score) for r in results] == [("Yes", 1), ("No", 0)]

    def test_chat_completions_engine_over_http(self):
        def responder(messages, model):
            text = messages[-1]["content"]
            return json.dumps({"selected_option": "Yes" if "Paris" in text else "No", "explanation": model})

        with ChatServer(responder=responder, api_key="k") as server:
            engine = CrossProviderInferenceEngine(
                model="judge", credentials={"api_key": "k", "url": server.url}, provider="open-ai"
            )
            results = DirectJudge(inference_engine=engine)(
                instances=[Instance(fields={"answer": a, "context": "c"}) for a in ("Rome", "Paris")],
                criteria=criteria(),
            )
            sent = sorted(r.messages[-1]["content"] for r in server.requests)
        assert [(r.selected_option, r.explanation) for r in results] == [("No", "judge"), ("Yes", "judge")]
        assert sorted(r.metadata["prompt"] for r in results) == sent
