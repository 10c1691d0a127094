"""Criteria-based LLM judges.

A ``Criteria`` describes what to judge: a name, a description, the scored
``CriteriaOption``s the judge chooses from, the instance field holding the
text to evaluate (``to_evaluate_field``) and the fields given as context. An
``Instance`` holds the fields of one record.

``DirectJudge(inference_engine, generate_feedback=False)`` builds one prompt
per instance, asks its engine (any object with ``infer(requests) -> list[str]``)
for all of them in one batch, and parses every answer into a
``DirectInstanceResult``: the chosen option, the judge's explanation, its
feedback (when asked for) and ``metadata`` with the exact "prompt" sent and the
model's "unparsed_response".

The model is asked to answer with a JSON object
``{"explanation": ..., "selected_option": ..., "feedback": ...}``. Answers in
another shape are read as far as they can be without guessing: a bare option
name, or free text naming exactly one option. Anything else is reported as it
was given (its ``selected_option`` is then no option name and its ``score`` None);
no option is ever made up.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from typing import Any, Iterable, Sequence

__all__ = [
    "Criteria",
    "CriteriaOption",
    "DirectInstanceResult",
    "DirectJudge",
    "Instance",
]


def _require_text(value: Any, what: str, allow_empty: bool = False) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, got {type(value).__name__}")
    if not allow_empty and not value.strip():
        raise ValueError(f"{what} must not be empty")
    return value


@dataclass
class CriteriaOption:
    """One verdict of a criterion, with the score it stands for."""

    name: str
    description: str = ""
    score: float | int | None = None

    def __post_init__(self) -> None:
        _require_text(self.name, "CriteriaOption.name")
        if self.description is None:
            self.description = ""
        _require_text(self.description, "CriteriaOption.description", allow_empty=True)
        if self.score is not None and (isinstance(self.score, bool) or not isinstance(self.score, (int, float))):
            raise TypeError(f"CriteriaOption.score must be a number or None, got {type(self.score).__name__}")


@dataclass
class Criteria:
    """What the judge evaluates and the options it chooses from."""

    name: str
    description: str
    options: list[CriteriaOption]
    to_evaluate_field: str | None = None
    context_fields: list[str] | None = None

    def __post_init__(self) -> None:
        _require_text(self.name, "Criteria.name")
        _require_text(self.description, "Criteria.description", allow_empty=True)
        if not isinstance(self.options, (list, tuple)) or not self.options:
            raise ValueError("Criteria.options must be a non-empty list of CriteriaOption")
        for option in self.options:
            if not isinstance(option, CriteriaOption):
                raise TypeError(f"Criteria.options must hold CriteriaOption items, got {type(option).__name__}")
        if self.to_evaluate_field is not None:
            _require_text(self.to_evaluate_field, "Criteria.to_evaluate_field")
        if self.context_fields is None:
            self.context_fields = []
        if not isinstance(self.context_fields, (list, tuple)):
            raise TypeError(f"Criteria.context_fields must be a list, got {type(self.context_fields).__name__}")

    @property
    def option_names(self) -> list[str]:
        return [option.name for option in self.options]

    def score_of(self, option_name: str) -> float | int | None:
        """The score of the option with this name (the last one, if names repeat); None for no option."""
        score = None
        for option in self.options:
            if option.name == option_name:
                score = option.score
        return score


@dataclass
class Instance:
    """The fields of one record: field name to value."""

    fields: dict[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if not isinstance(self.fields, dict):
            raise TypeError(f"Instance.fields must be a dict, got {type(self.fields).__name__}")


@dataclass
class DirectInstanceResult:
    """The verdict on one instance (or one custom prompt)."""

    selected_option: str
    explanation: str
    feedback: str
    metadata: dict[str, Any]
    score: float | int | None = None
    instance: Instance | None = None
    criteria: Criteria | None = None


# ---------------------------------------------------------------------------------------------
# Prompts


def _format_value(value: Any) -> str:
    if isinstance(value, (list, tuple)):
        return "\n".join(_format_value(item) for item in value)
    return "" if value is None else str(value)


def _answer_instructions(option_names: Sequence[str], generate_feedback: bool) -> str:
    choices = ", ".join(json.dumps(name, ensure_ascii=False) for name in option_names)
    keys = [
        '"explanation": "<your reasoning, step by step>"',
        '"selected_option": "<exactly one of the options>"',
    ]
    if generate_feedback:
        keys.append('"feedback": "<how the response could be changed to fully meet the criterion>"')
    return (
        f"The options are: {choices}.\n"
        "Answer with a JSON object and nothing else, in this form:\n"
        "{" + ", ".join(keys) + "}"
    )


def _criteria_prompt(criteria: Criteria, instance: Instance, position: int, generate_feedback: bool) -> str:
    to_evaluate = criteria.to_evaluate_field
    if to_evaluate is None:
        raise ValueError(f"Criteria {criteria.name!r} names no field to evaluate (to_evaluate_field is None)")
    if to_evaluate not in instance.fields:
        raise KeyError(
            f"Instance {position} has no field {to_evaluate!r} to evaluate (its fields: {sorted(map(str, instance.fields))})"
        )
    lines = [
        "You are an impartial judge. Evaluate the response below against the criterion, "
        "then choose the one option that fits best.",
        "",
        f"Criterion: {criteria.name}",
        criteria.description,
        "",
        "Options:",
    ]
    for option in criteria.options:
        lines.append(f"- {option.name}: {option.description}" if option.description else f"- {option.name}")
    context_fields = [name for name in criteria.context_fields or [] if name != to_evaluate]
    if context_fields:
        lines += ["", "Context:"]
        for name in context_fields:
            if name not in instance.fields:
                raise KeyError(f"Instance {position} has no context field {name!r}")
            lines.append(f"{name}: {_format_value(instance.fields[name])}")
    lines += [
        "",
        f"Response to evaluate ({to_evaluate}):",
        _format_value(instance.fields[to_evaluate]),
        "",
        _answer_instructions(criteria.option_names, generate_feedback),
    ]
    return "\n".join(lines)


def _custom_prompt(prompt: str, valid_outputs: Sequence[str], generate_feedback: bool) -> str:
    return prompt.rstrip() + "\n\n" + _answer_instructions(valid_outputs, generate_feedback)


# ---------------------------------------------------------------------------------------------
# Answers

_FENCE = re.compile(r"```(?:json)?\s*(.*?)```", re.DOTALL | re.IGNORECASE)
_EDGE_PUNCTUATION = " \t\r\n\"'`*.,;:!()[]"


def _json_object(answer: str) -> dict | None:
    """The first JSON object in the answer (inside a code fence or in running text), if any."""
    candidates = [match.group(1) for match in _FENCE.finditer(answer)] + [answer]
    decoder = json.JSONDecoder()
    for text in candidates:
        start = text.find("{")
        while start != -1:
            try:
                value, _ = decoder.raw_decode(text, start)
            except ValueError:
                value = None
            if isinstance(value, dict):
                return value
            start = text.find("{", start + 1)
    return None


def _match_option(text: str, option_names: Sequence[str]) -> str | None:
    """The option the text names: exactly, or up to case and surrounding quotes/punctuation."""
    if text in option_names:
        return text
    normalised = text.strip(_EDGE_PUNCTUATION).casefold()
    matches = [name for name in option_names if name.strip(_EDGE_PUNCTUATION).casefold() == normalised]
    return matches[-1] if matches else None


def _options_named_in(text: str, option_names: Sequence[str]) -> set[str]:
    found = set()
    for name in option_names:
        if re.search(r"(?<!\w)" + re.escape(name) + r"(?!\w)", text, re.IGNORECASE):
            found.add(name)
    return found


def _as_text(value: Any) -> str:
    if value is None:
        return ""
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def parse_answer(answer: str, option_names: Sequence[str]) -> tuple[str, str, str]:
    """Read ``(selected_option, explanation, feedback)`` from a model answer.

    A JSON object with "selected_option" gives the option (matched to an option name up to
    case and quotes; otherwise kept as given), "explanation" and "feedback". A bare option
    name, or free text naming exactly one option, selects that option. Otherwise the
    selected option is the answer text itself, which matches no option.
    """
    obj = _json_object(answer)
    if obj is not None and "selected_option" in obj:
        chosen = _as_text(obj.get("selected_option")).strip()
        selected = _match_option(chosen, option_names) or chosen
        return selected, _as_text(obj.get("explanation")), _as_text(obj.get("feedback"))
    text = answer.strip()
    exact = _match_option(text, option_names)
    if exact is not None:
        return exact, "", ""
    named = _options_named_in(text, option_names)
    if len(named) == 1:
        return named.pop(), text, ""
    return text, text, ""


# ---------------------------------------------------------------------------------------------
# The judge


class DirectJudge:
    """Judges instances against a criterion (or custom prompts) with an inference engine."""

    def __init__(self, inference_engine: Any, generate_feedback: bool = False) -> None:
        if not callable(getattr(inference_engine, "infer", None)):
            raise TypeError(
                f"inference_engine must have an infer(requests) method, got {type(inference_engine).__name__}"
            )
        self.inference_engine = inference_engine
        self.generate_feedback = bool(generate_feedback)

    def _ask(self, prompts: list[str]) -> list[str]:
        if not prompts:
            return []
        answers = self.inference_engine.infer(prompts)
        answers = list(answers) if answers is not None else []
        if len(answers) != len(prompts):
            raise RuntimeError(
                f"The inference engine returned {len(answers)} answers for {len(prompts)} prompts"
            )
        for position, answer in enumerate(answers):
            if not isinstance(answer, str):
                raise TypeError(f"The inference engine's answer {position} is {type(answer).__name__}, not text")
        return answers

    def __call__(
        self, instances: Iterable[Instance], criteria: Criteria | Sequence[Criteria]
    ) -> list[DirectInstanceResult]:
        """Judge every instance against the criteria (one criteria for all, or one per instance)."""
        instances = list(instances)
        for position, instance in enumerate(instances):
            if not isinstance(instance, Instance):
                raise TypeError(f"instances must hold Instance items; item {position} is {type(instance).__name__}")
        if isinstance(criteria, Criteria):
            per_instance = [criteria] * len(instances)
        else:
            per_instance = list(criteria)
            if len(per_instance) != len(instances):
                raise ValueError(
                    f"Got {len(per_instance)} criteria for {len(instances)} instances; give one criteria or one per instance"
                )
            for item in per_instance:
                if not isinstance(item, Criteria):
                    raise TypeError(f"criteria must be a Criteria or a list of them, got {type(item).__name__}")

        prompts = [
            _criteria_prompt(item, instance, position, self.generate_feedback)
            for position, (instance, item) in enumerate(zip(instances, per_instance))
        ]
        answers = self._ask(prompts)
        results = []
        for instance, item, prompt, answer in zip(instances, per_instance, prompts, answers):
            selected, explanation, feedback = parse_answer(answer, item.option_names)
            results.append(
                DirectInstanceResult(
                    selected_option=selected,
                    explanation=explanation,
                    feedback=feedback if self.generate_feedback else "",
                    metadata={"prompt": prompt, "unparsed_response": answer},
                    score=item.score_of(selected),
                    instance=instance,
                    criteria=item,
                )
            )
        return results

    def evaluate_with_custom_prompt(
        self, judge_prompts: Iterable[str], valid_outputs: Sequence[str]
    ) -> list[DirectInstanceResult]:
        """Ask every prompt, with the answer restricted to one of ``valid_outputs``."""
        prompts = list(judge_prompts)
        for position, prompt in enumerate(prompts):
            if not isinstance(prompt, str):
                raise TypeError(f"judge_prompts must hold texts; item {position} is {type(prompt).__name__}")
        outputs = list(valid_outputs)
        if not outputs:
            raise ValueError("valid_outputs must name at least one output")
        for output in outputs:
            _require_text(output, "Each of valid_outputs")

        sent = [_custom_prompt(prompt, outputs, self.generate_feedback) for prompt in prompts]
        answers = self._ask(sent)
        results = []
        for prompt, answer in zip(sent, answers):
            selected, explanation, feedback = parse_answer(answer, outputs)
            results.append(
                DirectInstanceResult(
                    selected_option=selected,
                    explanation=explanation,
                    feedback=feedback if self.generate_feedback else "",
                    metadata={"prompt": prompt, "unparsed_response": answer},
                )
            )
        return results
