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

"sentence_bert_mini_lm" compares the same texts, combined the same way, by the cosine
similarity of their all-MiniLM-L6-v2 sentence embeddings (``tessel.embeddings``, run offline
with onnxruntime), clipped to [0, 1]; faithfulness instead averages, over the sentences of the
answer, each one's best similarity with a sentence of the contexts. A blank prediction or
reference scores 0, as it does lexically. It needs the
optional packages of ``pip install 'veltrim[embeddings]'`` and raises ``MissingDependencyError``
naming them when they are missing. "sentence_bert_bge" and "bert_score_recall" need a package
this library has no offline model for; they raise ``MissingDependencyError`` too.
"""

from __future__ import annotations

import importlib.util
import re
try:
    from collections import _count_elements  # the C helper behind Counter(iterable)
except ImportError:  # pragma: no cover - interpreters without it
    def _count_elements(mapping: dict, iterable: Iterable[str]) -> None:
        get = mapping.get
        for item in iterable:
            mapping[item] = get(item, 0) + 1
from typing import Any, Iterable, Iterator


_TOKEN = re.compile(r"\w+", re.UNICODE)


class MissingDependencyError(ImportError):
    """A metric needs an optional package that is not installed."""


def tokenize(text: str) -> list[str]:
    return _TOKEN.findall(text.lower())


def token_counts(text: str) -> dict[str, int]:
    """The tokens of ``text`` with their counts (a plain dict of texts to ints, which the garbage
    collector neither tracks nor scans)."""
    counts: dict[str, int] = {}
    _count_elements(counts, tokenize(text))
    return counts


def _common(pred: dict[str, int], ref: dict[str, int]) -> int:
    """The size of the multiset intersection of two token counts."""
    if len(ref) < len(pred):
        pred, ref = ref, pred
    get = ref.get
    common = 0
    for token, count in pred.items():
        other = get(token)
        if other:
            common += count if count < other else other
    return common


def overlap_scores(prediction: str, reference: str) -> tuple[float, float]:
    """(recall, precision) of the prediction's tokens against the reference's tokens."""
    pred = token_counts(prediction)
    ref = token_counts(reference)
    common = _common(pred, ref)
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
    """Write ``value`` at record["score"]["instance"] under ``name`` and "score".

    Only the record's own top level is changed: a "score" mapping the record already holds is
    copied, not written into, so a record that shares its values with another stays apart from it.
    """
    score = dict(record.get("score") or {})
    instance = dict(score.get("instance") or {})
    score["instance"] = instance
    record["score"] = score
    instance[name] = value
    instance["score"] = value
    instance["score_name"] = name
    instance.update(extra)
    return record


class Metric:
    """A step of an operator: turns a stream of records into scored records.

    ``changes_record_values``: whether the step changes values it reads (a nested list or
    mapping of a record). A step that only adds keys to each record's top level sets it False,
    and a copying stream then gives it top-level copies of the records rather than deep copies.
    """

    changes_record_values: bool = True

    def process_stream(self, records: Iterable[dict]) -> Iterator[dict]:  # pragma: no cover - abstract
        raise NotImplementedError


# metric name -> (prediction field, reference field, how several texts combine)
PAIRS = {
    "answer_relevance": ("answer", "question", "single"),
    "context_relevance": ("contexts", "question", "best_prediction"),
    "faithfulness": ("answer", "contexts", "joined_reference"),
    "answer_correctness": ("answer", "ground_truths", "best_reference"),
}


def candidate_pairs(recipe: str, metric: str, record: dict, position: int) -> list[tuple[str, str]]:
    """The (prediction, reference) texts a metric compares for one record; the best pair counts."""
    prediction_field, reference_field, mode = PAIRS[metric]
    prediction = _field(record, prediction_field, recipe, position)
    reference = _field(record, reference_field, recipe, position)
    if mode == "best_prediction":
        ref = _text(reference, reference_field, recipe, position)
        return [(p, ref) for p in _texts(prediction, prediction_field, recipe, position)]
    if mode == "best_reference":
        pred = _text(prediction, prediction_field, recipe, position)
        return [(pred, r) for r in _texts(reference, reference_field, recipe, position)]
    return [(_text(prediction, prediction_field, recipe, position), _text(reference, reference_field, recipe, position))]


class LexicalOverlapMetric(Metric):
    changes_record_values = False
    PAIRS = PAIRS
    KINDS = {"token_recall": 0, "token_precision": 1}

    def __init__(self, recipe: str, metric: str, method: str) -> None:
        self.recipe = recipe
        self.metric = metric
        self.method = method
        self.prediction_field, self.reference_field, self.mode = self.PAIRS[metric]
        self.kind = self.KINDS[method]

    def score(self, record: dict, position: int) -> float:
        candidates = candidate_pairs(self.recipe, self.metric, record, position)
        kind = self.kind
        return max((overlap_scores(p, r)[kind] for p, r in candidates), default=0.0)

    def process_stream(self, records: Iterable[dict]) -> Iterator[dict]:
        for position, record in enumerate(records):
            yield add_instance_score(record, self.recipe, self.score(record, position))


_SENTENCE_END = re.compile(r"(?<=[.!?])\s+|\n+")


def split_sentences(text: str) -> list[str]:
    """The sentences of a text (split after ".", "!" or "?" and at line breaks), blanks left out."""
    return [part.strip() for part in _SENTENCE_END.split(text) if part.strip()]


def _clipped(value: float) -> float:
    return min(1.0, max(0.0, value))


class SentenceEmbeddingMetric(Metric):
    """Cosine similarity of all-MiniLM-L6-v2 sentence embeddings, clipped to [0, 1].

    answer_relevance, context_relevance and answer_correctness compare the texts the lexical
    methods compare (the best pair counts). faithfulness is the support the contexts give each
    sentence of the answer: for every answer sentence its best similarity with a sentence of the
    contexts, averaged over the answer's sentences.
    """

    METHODS = ("sentence_bert_mini_lm",)
    changes_record_values = False

    def __init__(self, recipe: str, metric: str, method: str) -> None:
        if method not in self.METHODS:
            raise ValueError(f"no sentence-embedding model for the method '{method}'")
        self.recipe = recipe
        self.metric = metric
        self.method = method

    def _sentence_pairs(self, record: dict, position: int) -> tuple[list[str], list[str]]:
        answer = _text(_field(record, "answer", self.recipe, position), "answer", self.recipe, position)
        contexts = _texts(_field(record, "contexts", self.recipe, position), "contexts", self.recipe, position)
        return split_sentences(answer), [s for context in contexts for s in split_sentences(context)]

    def process_stream(self, records: Iterable[dict]) -> Iterator[dict]:
        from tessel.embeddings import embed_distinct, load_mini_lm

        encoder = load_mini_lm(f"metric '{self.recipe}'")
        records = list(records)
        if self.metric == "faithfulness":
            claims = [self._sentence_pairs(record, position) for position, record in enumerate(records)]
            vectors = embed_distinct(encoder, [t for answer, context in claims for t in (*answer, *context)])
            for record, (answer, context) in zip(records, claims):
                if not answer or not context:
                    value = 0.0
                else:
                    value = sum(max(float(vectors[a] @ vectors[c]) for c in context) for a in answer) / len(answer)
                yield add_instance_score(record, self.recipe, _clipped(value))
            return
        pairs = [candidate_pairs(self.recipe, self.metric, record, position) for position, record in enumerate(records)]
        texts = [text for candidates in pairs for pair in candidates for text in pair if text.strip()]
        vectors = embed_distinct(encoder, texts)

        def cosine(prediction: str, reference: str) -> float:
            if not prediction.strip() or not reference.strip():
                return 0.0
            return float(vectors[prediction] @ vectors[reference])

        for record, candidates in zip(records, pairs):
            value = max((cosine(p, r) for p, r in candidates), default=0.0)
            yield add_instance_score(record, self.recipe, _clipped(value))


class EmbeddingMetric(Metric):
    """Similarity with a sentence-embedding or BERT scorer this library has no offline model for."""

    changes_record_values = False
    PACKAGES = {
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
    "SentenceEmbeddingMetric",
    "EmbeddingMetric",
    "PAIRS",
    "candidate_pairs",
    "tokenize",
    "token_counts",
    "overlap_scores",
    "add_instance_score",
]
