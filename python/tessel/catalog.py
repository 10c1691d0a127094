"""The catalogue: recipe names of metrics, judge tasks and judge templates.

Metric recipes are "metrics.rag.<metric>.<method>", with <metric> one of answer_relevance,
context_relevance, faithfulness, answer_correctness and <method> one of token_recall,
token_precision (lexical) or sentence_bert_mini_lm, sentence_bert_bge, bert_score_recall
(embedding scorers, optional packages; sentence_bert_mini_lm runs offline with the
``embeddings`` extra).
"""

from __future__ import annotations

from dataclasses import dataclass

from tessel.metrics import EmbeddingMetric, LexicalOverlapMetric, Metric, SentenceEmbeddingMetric

METRIC_PREFIX = "metrics.rag"
RAG_METRICS = ("answer_relevance", "context_relevance", "faithfulness", "answer_correctness")
LEXICAL_METHODS = tuple(LexicalOverlapMetric.KINDS)
EMBEDDING_METHODS = SentenceEmbeddingMetric.METHODS + tuple(EmbeddingMetric.PACKAGES)


class UnknownRecipeError(KeyError):
    """A name that is not in the catalogue."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def get_metric(recipe: str) -> Metric:
    """The catalogue metric named by ``recipe``."""
    if not isinstance(recipe, str):
        raise TypeError(f"a metric recipe is a text, got {type(recipe).__name__}")
    prefix, _, rest = recipe.rpartition(".")
    head, _, metric = prefix.rpartition(".")
    method = rest
    if head == METRIC_PREFIX and metric in RAG_METRICS:
        if method in LEXICAL_METHODS:
            return LexicalOverlapMetric(recipe, metric, method)
        if method in SentenceEmbeddingMetric.METHODS:
            return SentenceEmbeddingMetric(recipe, metric, method)
        if method in EmbeddingMetric.PACKAGES:
            return EmbeddingMetric(recipe, metric, method)
    raise UnknownRecipeError(
        f"'{recipe}' is not a metric of the catalogue; metrics are '{METRIC_PREFIX}.<metric>.<method>' with "
        f"<metric> one of {', '.join(RAG_METRICS)} and <method> one of "
        f"{', '.join(LEXICAL_METHODS + EMBEDDING_METHODS)}"
    )


@dataclass(frozen=True)
class JudgeTask:
    name: str
    metric: str
    input_fields: tuple[str, ...]
    prediction_field: str


@dataclass(frozen=True)
class JudgeTemplate:
    name: str
    metric: str
    system: str
    instruction: str
    realization: str  # "verbal": Yes/No -> 1/0; "numeric": 0..10 -> 0..1


_TASK_FIELDS = {
    "faithfulness": (("question", "contexts", "answer"), "answer"),
    "context_relevance": (("question", "contexts"), "contexts"),
    "answer_correctness": (("question", "answer", "ground_truths"), "answer"),
    "answer_relevance": (("question", "answer"), "answer"),
}

TASKS = {
    f"tasks.rag_eval.{metric}.binary": JudgeTask(f"tasks.rag_eval.{metric}.binary", metric, fields, prediction)
    for metric, (fields, prediction) in _TASK_FIELDS.items()
}

_SYSTEM = "You are a careful evaluator of question-answering systems. Follow the instruction exactly."
_NUMERIC = "Answer with one whole number from 0 to 10 and nothing else."
_VERBAL = "Answer with Yes or No and nothing else."

_TEMPLATE_TEXTS = {
    ("faithfulness", "judge_with_question_simplified"): (
        "Question: {question}\n\nContexts:\n{contexts}\n\nAnswer: {answer}\n\n"
        "Is every claim of the answer supported by the contexts?"
    ),
    ("context_relevance", "judge_context_relevance_ares"): (
        "Question: {question}\n\nContexts:\n{contexts}\n\n"
        "How relevant are the contexts to the question?"
    ),
    ("answer_correctness", "judge_loose_match_no_context"): (
        "Question: {question}\n\nReference answers:\n{ground_truths}\n\nAnswer: {answer}\n\n"
        "How well does the answer match the reference answers?"
    ),
    ("answer_relevance", "judge_answer_relevance"): (
        "Question: {question}\n\nAnswer: {answer}\n\nHow relevant is the answer to the question?"
    ),
}

TEMPLATES: dict[str, JudgeTemplate] = {}
for (metric, base), text in _TEMPLATE_TEXTS.items():
    for realization, closing in (("verbal", _VERBAL), ("numeric", _NUMERIC)):
        name = f"templates.rag_eval.{metric}.{base}_{realization}"
        TEMPLATES[name] = JudgeTemplate(name, metric, _SYSTEM, f"{text}\n{closing}", realization)


def get_task(name: str) -> JudgeTask:
    try:
        return TASKS[name]
    except KeyError:
        raise UnknownRecipeError(f"'{name}' is not a judge task of the catalogue") from None


def get_template(name: str) -> JudgeTemplate:
    try:
        return TEMPLATES[name]
    except KeyError:
        raise UnknownRecipeError(f"'{name}' is not a judge template of the catalogue") from None


__all__ = [
    "METRIC_PREFIX",
    "RAG_METRICS",
    "LEXICAL_METHODS",
    "EMBEDDING_METHODS",
    "UnknownRecipeError",
    "get_metric",
    "get_task",
    "get_template",
    "TASKS",
    "TEMPLATES",
]
