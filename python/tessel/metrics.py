"""Catalogue metrics for retrieval-augmented generation.

Lexical methods score token overlap between a prediction and a reference, counting tokens
with their multiplicity (lower-cased words and numbers):

- ``token_recall``: overlapping tokens / tokens of the reference;
- ``token_precision``: overlapping tokens / tokens of the prediction.

What is compared, per metric (several contexts or ground truths: the best one counts, and
for faithfulness all contexts together form the reference):

| metric | prediction | reference |
|---|---|---|
| answer_relevance | answer | question |
| context_relevance | each context | question |
| faithfulness | answer | all contexts |
| answer_correctness | answer | each ground truth |

Embedding methods ("sentence_bert_mini_lm", "sentence_bert_bge", "bert_score_recall") need an
optional package; without it they raise ``MissingDependencyError`` naming the package.
"""

from __future__ import annotations

import importlib.util
import re
from collections import Counter
from typing import Any, Iterable, Iterator

_TOKEN = re.compile(r"\w+", re.UNICODE)


class MissingDependencyError(ImportError):
    """A metric needs an optional package that is not installed."""


def tokenize(text: str) -> list[str]:
    return _TOKEN.findall(text.lower())


def overlap_scores(prediction: str, reference: str) -> tuple[float, float]:
    """(recall, precision) of the prediction's tokens against the reference's tokens."""
    pred = Counter(tokenize(prediction))
    ref = Counter(tokenize(reference))
    common = sum((pred & ref).values())
    recall = common / sum(ref.values()) if ref else 0.0
    precision = common / sum(pred.values()) if pred else 0.0
    return recall, precision


def _field(record: dict, field: str, metric: str, position: int) -> Any:
    if field not in record:
        raise KeyError(f"metric '{metric}' needs the field '{field}', which record {position} lacks")
    return record[field]


def _texts(value: Any, field: str, metric: str, position: int) -> list[str]:
    if isinstance(value, str):
        return [value]
    if isinstance(value, (list, tuple)):
        return ["" if item is None else str(item) for item in value]
    raise TypeError(
        f"metric '{metric}': field '{field}' of record {position} must be a text or a list of texts, "
        f"got {type(value).__name__}"
    )


def _text(value: Any, field: str, metric: str, position: int) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, (list, tuple)):
        return " ".join(_texts(value, field, metric, position))
    raise TypeError(f"metric '{metric}': field '{field}' of record {position} must be text, got {type(value).__name__}")


def add_instance_score(record: dict, name: str, value: float, **extra: Any) -> dict:
    """Write ``value`` at record["score"]["instance"] under ``name`` and "score"."""
    score = record.setdefault("score", {})
    instance = score.setdefault("instance", {})
    instance[name] = value
    instance["score"] = value
    instance["score_name"] = name
    instance.update(extra)
    return record


class Metric:
    """A step of an operator: turns a stream of records into scored records."""

    def process_stream(self, records: Iterable[dict]) -> Iterator[dict]:  # pragma: no cover - abstract
        raise NotImplementedError


class LexicalOverlapMetric(Metric):
    # metric name -> (prediction field, reference field, how several texts combine)
    PAIRS = {
        "answer_relevance": ("answer", "question", "single"),
        "context_relevance": ("contexts", "question", "best_prediction"),
        "faithfulness": ("answer", "contexts", "joined_reference"),
        "answer_correctness": ("answer", "ground_truths", "best_reference"),
    }
    KINDS = {"token_recall": 0, "token_precision": 1}

    def __init__(self, recipe: str, metric: str, method: str) -> None:
        self.recipe = recipe
        self.metric = metric
        self.method = method
        self.prediction_field, self.reference_field, self.mode = self.PAIRS[metric]
        self.kind = self.KINDS[method]

    def score(self, record: dict, position: int) -> float:
        prediction = _field(record, self.prediction_field, self.recipe, position)
        reference = _field(record, self.reference_field, self.recipe, position)
        if self.mode == "best_prediction":
            ref = _text(reference, self.reference_field, self.recipe, position)
            candidates = [(p, ref) for p in _texts(prediction, self.prediction_field, self.recipe, position)]
        elif self.mode == "best_reference":
            pred = _text(prediction, self.prediction_field, self.recipe, position)
            candidates = [(pred, r) for r in _texts(reference, self.reference_field, self.recipe, position)]
        else:
            candidates = [
                (
                    _text(prediction, self.prediction_field, self.recipe, position),
                    _text(reference, self.reference_field, self.recipe, position),
                )
            ]
        return max((overlap_scores(p, r)[self.kind] for p, r in candidates), default=0.0)

    def process_stream(self, records: Iterable[dict]) -> Iterator[dict]:
        for position, record in enumerate(records):
            yield add_instance_score(record, self.recipe, self.score(record, position))


class EmbeddingMetric(Metric):
    """Similarity with a sentence-embedding or BERT scorer: needs an optional package."""

    PACKAGES = {
        "sentence_bert_mini_lm": "sentence_transformers",
        "sentence_bert_bge": "sentence_transformers",
        "bert_score_recall": "bert_score",
    }

    def __init__(self, recipe: str, metric: str, method: str) -> None:
        self.recipe = recipe
        self.metric = metric
        self.method = method
        self.package = self.PACKAGES[method]

    def process_stream(self, records: Iterable[dict]) -> Iterator[dict]:
        if importlib.util.find_spec(self.package) is None:
            raise MissingDependencyError(
                f"metric '{self.recipe}' needs the optional package '{self.package}', which is not installed"
            )
        raise MissingDependencyError(
            f"metric '{self.recipe}': the package '{self.package}' is installed, but this library has no "
            f"offline model for the method '{self.method}'"
        )
        yield  # pragma: no cover - makes this a generator


__all__ = [
    "MissingDependencyError",
    "Metric",
    "LexicalOverlapMetric",
    "EmbeddingMetric",
    "tokenize",
    "overlap_scores",
    "add_instance_score",
]
