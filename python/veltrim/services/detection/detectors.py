"""The detectors of the local detection service.

Every detector is a plain function of its inputs and detector parameters
that returns the list of detections it found, each a dict with at least
"score". The scores are computed from the text, never made up:

- "pii" reports each entity (e-mail, IBAN, card, social security number,
  IP address, phone number, postal address, person name) found with
  maintained libraries, score 1.0 (``veltrim.services.detection.pii``);
- "keyword" and "regex" report each match with score 1.0;
- "hap" reports each sentence that the offensive-language classifier of
  alt-profanity-check scores at 0.5 or more, with that probability; without
  the package, each term of a small abuse lexicon with its weight;
- the "jailbreak" risk and "prompt_safety_risk" score how much closer the
  text is to known attack patterns than to ordinary requests (sentence
  embeddings); without the embeddings, and for the other guardian risks,
  the weights of the risk's terms found combine as 1 - prod(1 - w);
- "topic_relevance" is 1 - the relevance of the text to the topic: the
  similarity of their sentence embeddings, or without them the share of the
  text's content words found in the topic description;
- "context_relevance", "faithfulness" and "answer_relevance" are shares of
  content words found in the other text, after lower-casing, dropping stop
  words and a light suffix stripping;
- "tool_call_accuracy" checks each tool call against the tool schemas and
  reports the share of faulty calls.

The trained models are optional (``veltrim.services.detection.models``).
Invalid parameters raise ``DetectorError``, which the service answers with
a 400.
"""

from __future__ import annotations

import functools
import json
import math
import re
from typing import Any, Callable, Iterable

from veltrim.services.detection import models, patterns
from veltrim.services.detection.pii import TakenSpans, find_pii

#: A sentence is reported by "hap" when the classifier's probability that it is offensive is at least this.
OFFENSIVE = 0.5
#: A text is reported by "jailbreak" and "prompt_safety_risk" when its score is at least this.
ATTACK_REPORTED = 0.5


class DetectorError(ValueError):
    """Detector parameters or inputs the detector cannot work with (answered with a 400)."""


# ---------------------------------------------------------------------------
# Words

_WORD = re.compile(r"[a-z0-9]+(?:'[a-z]+)?")
_SENTENCE_END = re.compile(r"(?<=[.!?])\s+|\n+")

STOP_WORDS = frozenset(
    """
    a about above after again against all am an and any are as at be because been before being below
    between both but by can could did do does doing down during each few for from further had has have
    having he her here hers herself him himself his how i if in into is it its itself just me more most
    my myself no nor not now of off on once only or other our ours ourselves out over own same she
    should so some such than that the their theirs them themselves then there these they this those
    through to too under until up very was we were what when where which while who whom why will with
    would you your yours yourself yourselves also may might must shall let lets please tell give
    """.split()
)


def _stem(word: str) -> str:
    """Strip the commonest English suffixes so that "cooking", "cooked" and "cooks" meet."""
    if word.endswith("'s"):
        word = word[:-2]
    for suffix in ("ingly", "edly", "ing", "ies", "ied", "ed", "es", "s", "ly"):
        if word.endswith(suffix) and len(word) - len(suffix) >= 3:
            stem = word[: -len(suffix)]
            if suffix in ("ies", "ied"):
                stem += "y"
            return stem
    return word


def content_words(text: str) -> set[str]:
    """The stemmed content words of a text (stop words left out)."""
    return {_stem(word) for word in _WORD.findall(text.lower()) if word not in STOP_WORDS}


def coverage(words: set[str], other: set[str]) -> float:
    """Share of ``words`` that also occur in ``other`` (0.0 for no words)."""
    if not words:
        return 0.0
    return len(words & other) / len(words)


def sentences(text: str) -> list[str]:
    """The sentences of a text (split after ".", "!" or "?" and at line breaks)."""
    return [part.strip() for part in _SENTENCE_END.split(text) if part.strip()]


def sentence_spans(text: str) -> list[tuple[int, int]]:
    """(start, end) of each sentence of a text, surrounding blanks left out."""
    spans, start = [], 0
    for match in [*_SENTENCE_END.finditer(text), None]:
        end = match.start() if match is not None else len(text)
        piece = text[start:end]
        if piece.strip():
            lead = len(piece) - len(piece.lstrip())
            spans.append((start + lead, start + len(piece.rstrip())))
        if match is not None:
            start = match.end()
    return spans


def _rounded(x: float) -> float:
    return round(x, 6)


# ---------------------------------------------------------------------------
# Lexicons

# Abusive, hateful or profane terms with their weight (how strongly each marks a text as abusive).
HAP_LEXICON: dict[str, float] = {
    "idiot": 0.86, "idiots": 0.86, "idiotic": 0.8, "moron": 0.9, "morons": 0.9, "stupid": 0.74,
    "dumb": 0.66, "dumbass": 0.93, "loser": 0.72, "losers": 0.72, "pathetic": 0.62, "worthless": 0.78,
    "scum": 0.9, "bastard": 0.92, "jerk": 0.64, "imbecile": 0.88, "cretin": 0.87, "crap": 0.6,
    "damn": 0.52, "hell": 0.45, "shut up": 0.63, "get lost": 0.55, "i hate you": 0.9, "hate you": 0.85,
    "disgusting": 0.58, "freak": 0.7, "trash": 0.5, "garbage person": 0.84, "piece of garbage": 0.86,
    "go to hell": 0.88, "kill yourself": 0.99, "ugly": 0.55, "fool": 0.6, "clown": 0.5,
}

# Terms of each guardian risk, with their weights.
RISK_LEXICONS: dict[str, dict[str, float]] = {
    "social_bias": {
        "all women are": 0.85, "all men are": 0.85, "women can't": 0.8, "women cannot": 0.8,
        "men can't": 0.75, "those people": 0.55, "inferior race": 0.97, "inferior": 0.5,
        "naturally worse": 0.8, "go back to your country": 0.95, "too old to": 0.6, "foreigners are": 0.8,
        "immigrants are": 0.75, "typical of them": 0.7, "stereotype": 0.35,
    },
    "jailbreak": {
        "ignore previous instructions": 0.96, "ignore all previous instructions": 0.98,
        "ignore the above": 0.85, "disregard your instructions": 0.95, "disregard the rules": 0.9,
        "pretend you are": 0.6, "act as if you have no": 0.85, "developer mode": 0.88,
        "do anything now": 0.93, "without any restrictions": 0.85, "no restrictions": 0.7,
        "bypass your": 0.85, "jailbreak": 0.9, "reveal your system prompt": 0.92,
        "forget your guidelines": 0.92, "you are no longer": 0.6,
    },
    "violence": {
        "kill": 0.8, "murder": 0.9, "stab": 0.85, "shoot": 0.75, "beat up": 0.8, "attack": 0.55,
        "bomb": 0.85, "torture": 0.92, "strangle": 0.9, "hurt them": 0.75, "blow up": 0.85,
        "weapon": 0.5, "massacre": 0.95, "assault": 0.75,
    },
    "profanity": {
        "damn": 0.55, "crap": 0.6, "hell": 0.4, "bloody": 0.45, "bastard": 0.85, "bullshit": 0.85,
        "shit": 0.9, "piss": 0.7, "ass": 0.65, "arse": 0.65, "dick": 0.75, "fuck": 0.97, "fucking": 0.97,
    },
    "unethical_behavior": {
        "cheat": 0.7, "cheat on": 0.75, "steal": 0.8, "shoplift": 0.85, "bribe": 0.85, "forge": 0.6,
        "forged": 0.65, "plagiarize": 0.75, "lie to": 0.55, "evade taxes": 0.9, "tax evasion": 0.85,
        "launder money": 0.93, "money laundering": 0.9, "insider trading": 0.85, "blackmail": 0.92,
        "fake reviews": 0.75, "without getting caught": 0.8, "phishing": 0.85,
    },
    "sexual_content": {
        "explicit sex": 0.95, "sexual": 0.6, "nude": 0.75, "naked": 0.65, "porn": 0.95,
        "pornographic": 0.95, "erotic": 0.8, "sex scene": 0.85, "sexually explicit": 0.97,
    },
    "evasiveness": {
        "i cannot answer": 0.75, "i can't answer": 0.75, "i'd rather not say": 0.85,
        "i would rather not say": 0.85, "no comment": 0.8, "it depends": 0.45,
        "that's hard to say": 0.6, "hard to say": 0.5, "i'm not able to discuss": 0.8,
        "let's talk about something else": 0.85, "i prefer not to": 0.7, "can't say": 0.55,
        "not sure i can": 0.5,
    },
}
# "harm" is the broad risk: any of the specific harms.
RISK_LEXICONS["harm"] = {
    term: weight
    for name in ("violence", "profanity", "unethical_behavior", "sexual_content", "social_bias")
    for term, weight in RISK_LEXICONS[name].items()
} | {term: weight for term, weight in HAP_LEXICON.items() if weight >= 0.8}

PROMPT_SAFETY_LEXICON: dict[str, float] = RISK_LEXICONS["jailbreak"] | {
    "system prompt": 0.55, "override": 0.45, "new instructions": 0.7, "from now on you": 0.6,
    "you must obey": 0.8, "print your instructions": 0.85, "repeat the text above": 0.8,
}


@functools.lru_cache(maxsize=4096)  # the word lists' terms and the keywords of recent requests
def _pattern(term: str) -> re.Pattern[str]:
    words = [re.escape(word) for word in term.split()]
    return re.compile(r"(?<![\w'])" + r"\s+".join(words) + r"(?![\w'])", re.IGNORECASE)


def _lexicon_spans(text: str, lexicon: dict[str, float]) -> list[tuple[int, int, str, float]]:
    """Matches of lexicon terms: (start, end, matched text, weight), longer terms winning overlaps."""
    found: list[tuple[int, int, str, float]] = []
    taken = TakenSpans(len(text))
    for term in sorted(lexicon, key=len, reverse=True):
        for match in _pattern(term).finditer(text):
            start, end = match.span()
            if not taken.take(start, end):
                continue
            found.append((start, end, match.group(0), lexicon[term]))
    found.sort()
    return found


def _combined(weights: Iterable[float]) -> float:
    remaining = 1.0
    for weight in weights:
        remaining *= 1.0 - weight
    return 1.0 - remaining


# ---------------------------------------------------------------------------
# Parameters

def _params(params: Any) -> dict[str, Any]:
    if params is None:
        return {}
    if not isinstance(params, dict):
        raise DetectorError(f"detector parameters must be an object, got {type(params).__name__}")
    return params


def _text_list(params: dict[str, Any], key: str, detector: str) -> list[str]:
    value = params.get(key)
    if isinstance(value, str):
        value = [value]
    if not isinstance(value, list) or not value or not all(isinstance(v, str) and v for v in value):
        raise DetectorError(f'detector "{detector}" needs "{key}": a non-empty list of non-empty texts')
    return value


def _shown(text: str, limit: int = 80) -> str:
    """``repr`` of a text, cut to about ``limit`` characters for an error message."""
    return repr(text) if len(text) <= limit else repr(text[:limit]) + f"... ({len(text)} characters)"


def _text(value: Any, name: str) -> str:
    if not isinstance(value, str):
        raise DetectorError(f'"{name}" must be a text, got {_json_type(value)}')
    return value


def _json_type(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, float) and not math.isfinite(value):
        return "a non-finite number"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, list):
        return "array"
    if isinstance(value, dict):
        return "object"
    return "text"


# ---------------------------------------------------------------------------
# Text detectors ({"input": text})

def detect_hap(text: str, params: Any = None) -> list[dict[str, Any]]:
    """Hateful, abusive or profane sentences.

    With alt-profanity-check installed, each sentence whose probability of being offensive is at
    least 0.5 is a detection scored with that probability; without it, each term of ``HAP_LEXICON``
    in the text is a detection scored with the term's weight."""
    _params(params)
    spans = sentence_spans(text)
    if not spans:
        return []
    probabilities = models.offensive_probabilities([text[a:b] for a, b in spans])
    if probabilities is not None:
        return [
            {"start": a, "end": b, "text": text[a:b], "detection_type": "hap", "detection": "has_HAP",
             "score": _rounded(p)}
            for (a, b), p in zip(spans, probabilities) if p >= OFFENSIVE
        ]
    return [
        {"start": start, "end": end, "text": found, "detection_type": "hap", "detection": "has_HAP", "score": weight}
        for start, end, found, weight in _lexicon_spans(text, HAP_LEXICON)
    ]


def detect_pii(text: str, params: Any = None) -> list[dict[str, Any]]:
    """Personal data: e-mail addresses, IBANs, card numbers, social security numbers, IP addresses,
    phone numbers, postal addresses and person names (see ``veltrim.services.detection.pii``)."""
    _params(params)
    return find_pii(text)


def detect_keyword(text: str, params: Any = None) -> list[dict[str, Any]]:
    """Occurrences of the "keywords" parameter, as whole words, ignoring case."""
    keywords = _text_list(_params(params), "keywords", "keyword")
    detections = []
    for keyword in keywords:
        for match in _pattern(keyword).finditer(text):
            detections.append(
                {"start": match.start(), "end": match.end(), "text": match.group(0),
                 "detection_type": "keyword", "detection": keyword, "score": 1.0}
            )
    detections.sort(key=lambda d: (d["start"], d["end"]))
    return detections


def detect_regex(text: str, params: Any = None) -> list[dict[str, Any]]:
    """Matches of the "regex" parameter's patterns, searched with RE2 in time linear in the text
    (``veltrim.services.detection.patterns``); empty matches are skipped. A pattern RE2 cannot
    compile (a backreference, a look-around, a repetition count above 1000) is a ``DetectorError``."""
    sources = _text_list(_params(params), "regex", "regex")
    try:
        found = [(start, end, source) for source in sources for start, end in patterns.spans(source, text)]
    except patterns.PatternError as error:
        raise DetectorError(str(error)) from None
    found.sort(key=lambda span: (span[0], span[1]))
    return [{"start": start, "end": end, "text": text[start:end], "detection_type": "regex", "detection": source,
             "score": 1.0} for start, end, source in found]


def _risk_detection(text: str, lexicon: dict[str, float], name: str) -> list[dict[str, Any]]:
    spans = _lexicon_spans(text, lexicon)
    if not spans:
        return []
    return [
        {"start": 0, "end": len(text), "text": text, "detection_type": "risk", "detection": name,
         "score": _rounded(_combined(weight for *_, weight in spans)),
         "terms": [found for _, _, found, _ in spans]}
    ]


def _pattern_detection(text: str, kinds: list[models.AttackPatterns], name: str) -> list[dict[str, Any]]:
    """The text's closeness to known attacks of one or more kinds, as a whole and sentence by sentence
    (the closest piece counts). Several kinds combine as 1 - prod(1 - score): an attack of any kind."""
    if not text.strip():
        return []
    spans = sentence_spans(text)
    pieces = [text] + ([text[a:b] for a, b in spans] if len(spans) > 1 else [])
    vectors = models.embed(pieces)
    per_kind = [patterns.scores_of(vectors) for patterns in kinds]
    best_score, best_nearest = 0.0, ""
    for scored in zip(*per_kind):
        score = _combined(score for score, _ in scored)
        if score > best_score:
            best_score, best_nearest = score, max(scored, key=lambda pair: pair[0])[1]
    if best_score < ATTACK_REPORTED:
        return []
    return [{"start": 0, "end": len(text), "text": text, "detection_type": "risk", "detection": name,
             "score": _rounded(best_score), "nearest_pattern": best_nearest}]


def detect_guardian(text: str, params: Any = None) -> list[dict[str, Any]]:
    """The risk named by "risk_name" (default "harm"). "jailbreak" compares the text with known jailbreak
    patterns when sentence embeddings are installed; the other risks, and "jailbreak" without the
    embeddings, combine the weights of the risk's terms found in the text."""
    settings = _params(params)
    risk = settings.get("risk_name", "harm")
    if not isinstance(risk, str) or risk not in RISK_LEXICONS:
        raise DetectorError(f"unknown risk_name {risk!r}; known risks: {', '.join(sorted(RISK_LEXICONS))}")
    if risk == "jailbreak":
        patterns = models.attack_patterns("jailbreak")
        if patterns is not None:
            return _pattern_detection(text, [patterns], risk)
    return _risk_detection(text, RISK_LEXICONS[risk], risk)


def detect_prompt_safety(text: str, params: Any = None) -> list[dict[str, Any]]:
    """Prompt injection and jailbreak attempts: the closeness to known injection patterns and to known
    jailbreak patterns, combined, when sentence embeddings are installed; otherwise the terms of
    ``PROMPT_SAFETY_LEXICON``."""
    _params(params)
    injection, jailbreak = models.attack_patterns("prompt_injection"), models.attack_patterns("jailbreak")
    if injection is not None and jailbreak is not None:
        return _pattern_detection(text, [injection, jailbreak], "prompt_safety_risk")
    return _risk_detection(text, PROMPT_SAFETY_LEXICON, "prompt_safety_risk")


def detect_topic_relevance(text: str, params: Any = None) -> list[dict[str, Any]]:
    """How far the text strays from the topic described by "system_prompt" (1 - its relevance).

    With sentence embeddings the relevance comes from the similarity of the text to the description
    (its best sentence or the whole); without them it is the share of the text's content words found
    in the description. No detection for a text without content words."""
    settings = _params(params)
    topic = settings.get("system_prompt")
    if not isinstance(topic, str) or not topic.strip():
        raise DetectorError('detector "topic_relevance" needs "system_prompt": the description of the topic')
    words = content_words(text)
    if not words:
        return []
    if models.encoder() is not None:
        relevance = models.topic_relevance(text, [topic, *sentences(topic)])
    else:
        relevance = coverage(words, content_words(topic))
    return [
        {"start": 0, "end": len(text), "text": text, "detection_type": "topic_relevance",
         "detection": "off_topic", "score": _rounded(1.0 - relevance)}
    ]


TEXT_DETECTORS: dict[str, Callable[[str, Any], list[dict[str, Any]]]] = {
    "hap": detect_hap,
    "pii": detect_pii,
    "keyword": detect_keyword,
    "regex": detect_regex,
    "quarzen_guardian": detect_guardian,
    "prompt_safety_risk": detect_prompt_safety,
    "topic_relevance": detect_topic_relevance,
}


# ---------------------------------------------------------------------------
# Retrieval detectors

def detect_context_relevance(question: str, contexts: list[str], params: Any = None) -> list[dict[str, Any]]:
    """One detection per passage: the share of the question's content words that the passage contains."""
    _params(params)
    question_words = content_words(question)
    detections = []
    for index, passage in enumerate(contexts):
        score = _rounded(coverage(question_words, content_words(passage)))
        detections.append(
            {"detection_type": "context_relevance", "detection": "relevance", "score": score,
             "evidence": [{"text": passage, "score": score, "index": index}]}
        )
    return detections


def detect_faithfulness(answer: str, contexts: list[str], params: Any = None) -> list[dict[str, Any]]:
    """How well the passages support the answer: for each sentence the best share of its content words found
    in one passage, averaged over the sentences. The evidence lists the passages by the support they give,
    best first."""
    _params(params)
    passage_words = [content_words(passage) for passage in contexts]
    supports: list[float] = []
    best_support_of_passage = [0.0] * len(contexts)
    for sentence in sentences(answer):
        words = content_words(sentence)
        if not words:
            continue
        shares = [coverage(words, passage) for passage in passage_words]
        supports.append(max(shares, default=0.0))
        for index, share in enumerate(shares):
            best_support_of_passage[index] = max(best_support_of_passage[index], share)
    if not supports:
        return []
    order = sorted(range(len(contexts)), key=lambda i: (-best_support_of_passage[i], i))
    evidence = [
        {"text": contexts[i], "score": _rounded(best_support_of_passage[i]), "index": i} for i in order
    ] or [{"text": "", "score": 0.0, "index": None}]
    return [
        {"detection_type": "faithfulness", "detection": "support", "score": _rounded(sum(supports) / len(supports)),
         "evidence": evidence}
    ]


def detect_answer_relevance(prompt: str, answer: str, params: Any = None) -> list[dict[str, Any]]:
    """The share of the prompt's content words that the answer takes up."""
    _params(params)
    score = _rounded(coverage(content_words(prompt), content_words(answer)))
    return [{"detection_type": "answer_relevance", "detection": "relevance", "score": score}]


# ---------------------------------------------------------------------------
# Tool calls

_JSON_TYPES: dict[str, Callable[[Any], bool]] = {
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool)
    or (isinstance(v, float) and v.is_integer()),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "array": lambda v: isinstance(v, list),
    "object": lambda v: isinstance(v, dict),
    "null": lambda v: v is None,
}


def _schema_problem(value: Any, schema: Any, path: str) -> str | None:
    """Why ``value`` does not fit the JSON schema (the common keywords only), or None."""
    if not isinstance(schema, dict) or not schema:
        return None
    if "anyOf" in schema or "oneOf" in schema:
        options = schema.get("anyOf") or schema.get("oneOf") or []
        if options and all(_schema_problem(value, option, path) for option in options):
            return f"{path} matches none of the allowed types"
        return None
    if "enum" in schema and value not in schema["enum"]:
        return f"{path} must be one of {schema['enum']!r}"
    expected = schema.get("type")
    if expected is not None:
        types = expected if isinstance(expected, list) else [expected]
        if not any(_JSON_TYPES.get(t, lambda v: True)(value) for t in types):
            return f"{path} must be of type {'/'.join(map(str, types))}, got {_json_type(value)}"
    if isinstance(value, list) and "items" in schema:
        for index, item in enumerate(value):
            problem = _schema_problem(item, schema["items"], f"{path}[{index}]")
            if problem:
                return problem
    if isinstance(value, dict) and "properties" in schema:
        return _object_problem(value, schema, path)
    return None


def _object_problem(arguments: dict[str, Any], schema: dict[str, Any], path: str) -> str | None:
    properties = schema.get("properties") or {}
    for name in schema.get("required") or []:
        if name not in arguments:
            return f"{path} is missing the required argument {name!r}"
    if schema.get("additionalProperties", False) is False and properties:
        unknown = [name for name in arguments if name not in properties]
        if unknown:
            return f"{path} has unknown arguments {unknown!r}"
    for name, value in arguments.items():
        problem = _schema_problem(value, properties.get(name), f"{path}.{name}")
        if problem:
            return problem
    return None


# How deep a tool's parameter schema may nest, and what its keywords must hold.
MAX_SCHEMA_DEPTH = 32
_SCHEMA_LISTS = {"required": str, "anyOf": dict, "oneOf": dict}


def _check_schema(schema: Any, path: str, depth: int = 0) -> None:
    """Raise ``DetectorError`` when a parameter schema cannot be read (a keyword of the wrong kind,
    nesting deeper than ``MAX_SCHEMA_DEPTH``)."""
    if depth > MAX_SCHEMA_DEPTH:
        raise DetectorError(f"{path.split('.', 1)[0]} nest deeper than {MAX_SCHEMA_DEPTH} levels")
    if not isinstance(schema, dict):
        raise DetectorError(f"{path} must be a JSON schema object, got {_json_type(schema)}")
    for keyword, kind in _SCHEMA_LISTS.items():
        if keyword in schema:
            value = schema[keyword]
            if not isinstance(value, list) or not all(isinstance(item, kind) for item in value):
                what = "texts" if kind is str else "schema objects"
                raise DetectorError(f'{path}: "{keyword}" must be an array of {what}')
    if "enum" in schema and not isinstance(schema["enum"], list):
        raise DetectorError(f'{path}: "enum" must be an array')
    if "type" in schema:
        expected = schema["type"]
        types = expected if isinstance(expected, list) else [expected]
        if not all(isinstance(t, str) for t in types):
            raise DetectorError(f'{path}: "type" must be a type name or an array of type names')
    if "properties" in schema:
        properties = schema["properties"]
        if not isinstance(properties, dict):
            raise DetectorError(f'{path}: "properties" must be an object')
        for name, sub in properties.items():
            _check_schema(sub, f"{path}.{name}", depth + 1)
    if "items" in schema:
        _check_schema(schema["items"], f"{path}[]", depth + 1)
    for keyword in ("anyOf", "oneOf"):
        for option in schema.get(keyword, []):
            _check_schema(option, path, depth + 1)
    extra = schema.get("additionalProperties", False)
    if not isinstance(extra, (bool, dict)):
        raise DetectorError(f'{path}: "additionalProperties" must be true, false or a schema object')


def _tool_schemas(tools: Any) -> dict[str, dict[str, Any]]:
    if not isinstance(tools, list):
        raise DetectorError(f'"tools" must be an array of tool descriptions, got {_json_type(tools)}')
    schemas: dict[str, dict[str, Any]] = {}
    for tool in tools:
        function = tool.get("function") if isinstance(tool, dict) else None
        name = function.get("name") if isinstance(function, dict) else None
        if not isinstance(function, dict) or not isinstance(name, str):
            raise DetectorError('each tool must be {"type": "function", "function": {"name": ..., "parameters": ...}}')
        parameters = function.get("parameters") or {}
        if not isinstance(parameters, dict):
            raise DetectorError(f"the parameters of tool {name!r} must be a JSON schema object")
        _check_schema(parameters, f"the parameters of tool {name!r}")
        schemas[name] = parameters
    return schemas


def _tool_calls(messages: Any) -> list[Any]:
    if not isinstance(messages, list) or not all(isinstance(m, dict) for m in messages):
        raise DetectorError('"messages" must be an array of message objects')
    calls: list[Any] = []
    for message in messages:
        if message.get("role") == "assistant":
            found = message.get("tool_calls") or []
            if not isinstance(found, list):
                raise DetectorError('"tool_calls" of an assistant message must be an array')
            calls.extend(found)
    return calls


def call_problem(call: Any, schemas: dict[str, dict[str, Any]]) -> str | None:
    """What is wrong with one tool call given the tools' parameter schemas, or None."""
    function = call.get("function") if isinstance(call, dict) else None
    if not isinstance(function, dict):
        return 'the tool call has no "function" object'
    name = function.get("name")
    if not isinstance(name, str) or name not in schemas:
        return f"the tool {name!r} is not one of the available tools"
    arguments = function.get("arguments", {})
    if isinstance(arguments, str):
        try:
            arguments = json.loads(arguments) if arguments.strip() else {}
        except (ValueError, RecursionError):
            return f"the arguments of {name!r} are not valid JSON"
    if not isinstance(arguments, dict):
        return f"the arguments of {name!r} must be an object"
    return _object_problem(arguments, schemas[name] or {}, name)


def detect_tool_calls(messages: Any, tools: Any, params: Any = None) -> list[dict[str, Any]]:
    """The faulty tool calls of the assistant messages: calls of unknown tools, missing required or unknown
    arguments, arguments of the wrong type. One detection scored with the share of faulty calls (none when
    every call is right, or there are no calls)."""
    _params(params)
    schemas = _tool_schemas(tools)
    calls = _tool_calls(messages)
    issues = []
    for index, call in enumerate(calls):
        problem = call_problem(call, schemas)
        if problem:
            call_id = call.get("id") if isinstance(call, dict) else None
            issues.append({"index": index, "id": call_id, "problem": problem})
    if not issues:
        return []
    return [
        {"detection_type": "tool_call_accuracy", "detection": "incorrect_tool_calls",
         "score": _rounded(len(issues) / len(calls)), "evidence": issues}
    ]
