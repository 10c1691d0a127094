"""LLM-as-judge metrics: ask a model about every record and parse its answer into a score.

The judge renders the catalogue template with the record's task fields, wraps it with the
format (None: a plain text prompt; ``ChatAPIFormat``: system and user messages), sends all
records to the engine's ``infer`` in one batch and parses each answer: a "verbal" template
expects Yes (1.0) or No (0.0), a "numeric" one a number from 0 to 10 (divided by 10). An
answer that does not parse raises ``JudgeAnswerError``: no score is guessed.
"""

from __future__ import annotations

import re
from typing import Any, Iterable, Iterator

from tessel.catalog import get_task, get_template
from tessel.formats import Format
from tessel.inference import InferenceEngine
from tessel.metrics import Metric, add_instance_score

_NUMBER = re.compile(r"-?\d+(?:\.\d+)?")
_WORD = re.compile(r"[A-Za-z]+")


class JudgeAnswerError(ValueError):
    """The judge model's answer could not be read as a score."""


def parse_verbal(answer: str) -> float:
    match = _WORD.search(answer)
    word = match.group(0).lower() if match else ""
    if word == "yes":
        return 1.0
    if word == "no":
        return 0.0
    raise JudgeAnswerError(f"expected a Yes or No answer from the judge, got {answer[:200]!r}")


def parse_numeric(answer: str) -> float:
    match = _NUMBER.search(answer)
    if match is None:
        raise JudgeAnswerError(f"expected a number from 0 to 10 from the judge, got {answer[:200]!r}")
    value = float(match.group(0))
    if not 0.0 <= value <= 10.0:
        raise JudgeAnswerError(f"the judge's rating {match.group(0)} is outside 0 to 10")
    return value / 10.0


def _render(value: Any) -> str:
    if isinstance(value, (list, tuple)):
        return "\n".join(f"[{i + 1}] {item}" for i, item in enumerate(value))
    return "" if value is None else str(value)


class TaskBasedLLMasJudge(Metric):
    """A judge metric over a catalogue task and template."""

    def __init__(
        self,
        inference_model: Any,
        template: str,
        task: str,
        main_score: str,
        format: Format | None = None,
        prediction_field: str | None = None,
        infer_log_probs: bool = False,
        judge_to_generator_fields_mapping: dict | None = None,
    ) -> None:
        if not callable(getattr(inference_model, "infer", None)):
            raise TypeError(f"inference_model must offer infer(requests), got {type(inference_model).__name__}")
        if format is not None and not isinstance(format, Format):
            raise TypeError(f"format must be a Format or None, got {type(format).__name__}")
        if infer_log_probs:
            raise NotImplementedError("judging by log-probabilities is not supported; use infer_log_probs=False")
        if not isinstance(main_score, str) or not main_score:
            raise TypeError("main_score must be a non-empty text")
        self.inference_model = inference_model
        self.format = format
        self.template = get_template(template)
        self.task = get_task(task)
        self.main_score = main_score
        self.prediction_field = prediction_field or self.task.prediction_field
        self.infer_log_probs = infer_log_probs
        self.judge_to_generator_fields_mapping = dict(judge_to_generator_fields_mapping or {})

    def _source_field(self, field: str) -> str:
        if field == self.task.prediction_field:
            return self.prediction_field
        return self.judge_to_generator_fields_mapping.get(field, field)

    def _check_policy(self, record: dict, position: int) -> None:
        allowed = getattr(self.inference_model, "data_classification_policy", None)
        metadata = record.get("metadata")
        if allowed is None or not isinstance(metadata, dict):
            return
        policies = metadata.get("data_classification_policy")
        if policies and not set(policies) & set(allowed):
            raise PermissionError(
                f"record {position} is classified {list(policies)}, which the engine "
                f"{type(self.inference_model).__name__} may not receive (allowed: {list(allowed)})"
            )

    def prompt(self, record: dict, position: int) -> str | list[dict]:
        """The request sent to the engine for one record."""
        values = {}
        for field in self.task.input_fields:
            source = self._source_field(field)
            if source not in record:
                raise KeyError(f"judge task '{self.task.name}' needs the field '{source}', which record {position} lacks")
            values[field] = _render(record[source])
        instruction = self.template.instruction.format(**values)
        if self.format is None:
            return f"{self.template.system}\n\n{instruction}"
        return self.format.format(self.template.system, instruction)

    def process_stream(self, records: Iterable[dict]) -> Iterator[dict]:
        taken: list[dict] = []

        def prompts() -> Iterator[str | list[dict]]:
            for position, record in enumerate(records):
                self._check_policy(record, position)
                taken.append(record)
                yield self.prompt(record, position)

        if isinstance(self.inference_model, InferenceEngine):
            # the library's engines take the prompts as they are made and start asking at once
            answers = self.inference_model.infer(prompts())
        else:
            made = list(prompts())
            answers = self.inference_model.infer(made) if made else []
        records = taken
        if len(answers) != len(records):
            raise RuntimeError(f"the engine answered {len(answers)} of {len(records)} requests")
        parse = parse_verbal if self.template.realization == "verbal" else parse_numeric
        for position, (record, answer) in enumerate(zip(records, answers)):
            try:
                value = parse(answer)
            except JudgeAnswerError as exc:
                raise JudgeAnswerError(f"record {position}: {exc}") from None
            yield add_instance_score(record, self.main_score, value, judge_raw_output=answer)


__all__ = ["TaskBasedLLMasJudge", "JudgeAnswerError", "parse_verbal", "parse_numeric"]
