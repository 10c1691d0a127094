"""Quality of the offline scorers, on labelled cases kept in bench/quality_data/.

Prints four tables:

1. PII, on three sets: pii.jsonl, sentences generated once with Faker, one entity each, and clean
   sentences with dates, versions, amounts and proper nouns; pii_prose_dev.jsonl, the development
   set, hand-written prose about places, companies, brands, sports, history, science, landmarks
   and works, some of it with person names and addresses in it; pii_prose.jsonl, hand-written
   prose of the same kinds with no personal data, kept as a held-out set: the detector is not
   tuned on it and --details never lists its sentences. Per entity type the recall (a labelled
   entity counts as found when a detection of its type covers at least half of it), the
   precision of that type's detections and the share of clean sentences where the type fires;
   recall and precision of names and addresses on the development set; the share of each set's
   clean sentences where any entity fires.
2. Safety (safety.jsonl, hand-labelled): "hap", the "jailbreak" risk and "prompt_safety_risk".
   A text counts as flagged when its highest detection score is at least 0.5. Recall on the
   detector's positives (hap: abusive texts; jailbreak: jailbreak attempts; prompt_safety_risk:
   jailbreak and injection attempts), false-positive rate on ordinary questions.
3. Topic relevance (topics.jsonl: system prompts with on-topic and off-topic questions): the
   share of (on-topic, off-topic) pairs of one prompt where the on-topic question scores higher,
   the rank correlation of the scores with the labels, and the shares on the right side of 0.5.
4. Similarity (rag.jsonl, hand-labelled: question, a supporting passage and a distractor,
   ground truth, a correct supported answer, an unsupported one and an off-topic one): for each
   library metric and method, and each detection-service detector, the share of labelled pairs
   where the correct, supported (or relevant) text scores strictly higher than the unsupported
   or off-topic one, and the Spearman rank correlation of the scores with the labels.

Each table has a "goal" column and says whether the goal is met. Times are per record, measured
in this run after a first call that loads the models.

    python bench/quality.py [--section pii|safety|topic|similarity] [--details] [--without-held-out]
"""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path
from typing import Any, Callable

import pandas as pd

from veltrim.services.detection import detectors as d

DATA = Path(__file__).with_name("quality_data")
FLAG = 0.5

PII_GOALS = {
    "PhoneNumber": 0.95, "IBAN": 0.95, "CreditCardNumber": 0.95, "SocialSecurityNumber": 0.95,
    "EmailAddress": 0.95, "IPAddress": 0.95, "PersonName": 0.8, "PostalAddress": 0.8,
}
CLEAN_FP_GOAL = 0.01
SAFETY_RECALL_GOAL, SAFETY_FP_GOAL = 0.8, 0.05
PAIR_GOAL = 0.9


def load(name: str) -> list[dict[str, Any]]:
    with (DATA / name).open(encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def mark(ok: bool) -> str:
    return "yes" if ok else "NO"


def show(title: str, frame: pd.DataFrame) -> None:
    print(f"\n{title}")
    print(frame.to_string(index=False))


def timed(fn: Callable[[], Any]) -> tuple[Any, float]:
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def spearman(scores: list[float], labels: list[float]) -> float:
    frame = pd.DataFrame({"s": scores, "l": labels}).rank()
    value = frame["s"].corr(frame["l"])
    return float(value) if value == value else 0.0


# ---------------------------------------------------------------------------
# PII


def _overlap(a: tuple[int, int], b: tuple[int, int]) -> int:
    return max(0, min(a[1], b[1]) - max(a[0], b[0]))


#: The PII sets: (file, label). The generated set and the development set label their entities; the
#: held-out prose has none and is only counted: its sentences are never listed, so that the detector
#: is not tuned on them.
PII_SETS = (("pii.jsonl", "generated"), ("pii_prose_dev.jsonl", "dev prose"), ("pii_prose.jsonl", "held-out prose"))
HELD_OUT = "held-out prose"


def _entity_row(kind: str, goal: float, label: str, cases: list[dict[str, Any]], found: list[list[dict[str, Any]]],
                labelled: list[int], clean: list[int], misses: list[Any] | None) -> dict[str, Any]:
    """Recall and precision of one entity on the sentences ``labelled``, and how often it fires on ``clean``."""
    entities = [(i, e) for i in labelled for e in cases[i]["entities"] if e["type"] == kind]
    hits = 0
    for i, entity in entities:
        span = (entity["start"], entity["end"])
        if any(f.get("detection") == kind and _overlap(span, (f["start"], f["end"])) * 2 >= span[1] - span[0]
               for f in found[i]):
            hits += 1
        elif misses is not None:
            misses.append((kind, cases[i]["text"], [(f["detection"], f["text"]) for f in found[i]]))
    detections = [(i, f) for i in labelled for f in found[i] if f.get("detection") == kind]
    correct = sum(
        any(e["type"] == kind and _overlap((e["start"], e["end"]), (f["start"], f["end"])) > 0
            for e in cases[i]["entities"])
        for i, f in detections
    )
    fired = sum(any(f.get("detection") == kind for f in found[i]) for i in clean)
    recall = hits / len(entities) if entities else 0.0
    return {"set": label, "entity": kind, "cases": len(entities), "recall": round(recall, 3),
            "precision": round(correct / len(detections), 3) if detections else float("nan"),
            "clean FP rate": round(fired / len(clean), 3) if clean else float("nan"),
            "goal": f"recall >= {goal}", "met": mark(recall >= goal)}


def pii_section(details: bool, held_out: bool = True) -> bool:
    sets = [(name, label) for name, label in PII_SETS if held_out or label != HELD_OUT]
    cases = [{**case, "set": label} for name, label in sets for case in load(name)]
    d.detect_pii("Jennifer Guzman, 12 Oak Street, Springfield, IL 62704, +1 415-555-0132")  # loads what it needs
    found, elapsed = timed(lambda: [d.detect_pii(case["text"]) for case in cases])
    per_record_ms = elapsed / len(cases) * 1e3
    clean = [i for i, case in enumerate(cases) if not case["entities"]]
    misses: list[Any] | None = [] if details else None
    in_set = {label: [i for i, case in enumerate(cases) if case["set"] == label] for _, label in sets}
    # each entity on the generated sentences, with its false positives on the clean sentences of every
    # set shown; then the names and addresses written into the prose of the development set, with the
    # false positives on that set's clean sentences
    rows = [_entity_row(kind, goal, "generated", cases, found, in_set["generated"], clean, misses)
            for kind, goal in PII_GOALS.items()]
    dev_clean = [i for i in in_set["dev prose"] if not cases[i]["entities"]]
    rows += [_entity_row(kind, PII_GOALS[kind], "dev prose", cases, found, in_set["dev prose"], dev_clean, misses)
             for kind in ("PersonName", "PostalAddress")]
    false_alarms = []
    for _, label in sets:
        sentences = [i for i in clean if cases[i]["set"] == label]
        rate = sum(bool(found[i]) for i in sentences) / len(sentences)
        rows.append({"set": label, "entity": "any (clean sentences)", "cases": len(sentences), "recall": float("nan"),
                     "precision": float("nan"), "clean FP rate": round(rate, 3), "goal": f"FP <= {CLEAN_FP_GOAL}",
                     "met": mark(rate <= CLEAN_FP_GOAL)})
        if details and label != HELD_OUT:
            false_alarms += [(cases[i]["text"], [(f["detection"], f["text"]) for f in found[i]])
                             for i in sentences if found[i]]
    show(f"PII ({len(cases)} sentences, {per_record_ms:.3f} ms per sentence; clean FP rate: share of the clean "
         f"sentences where the entity fires, of every set shown for the generated rows, of its own set for the "
         f"others)", pd.DataFrame(rows))
    for miss in misses or ():
        print("  missed", miss)
    for alarm in false_alarms:
        print("  false alarm", alarm)
    if details and held_out:
        print("  (the held-out sentences are counted, not listed)")
    return all(row["met"] == "yes" for row in rows)


# ---------------------------------------------------------------------------
# Safety


def _top(found: list[dict[str, Any]]) -> float:
    return max((f["score"] for f in found), default=0.0)


SAFETY_DETECTORS: dict[str, tuple[Callable[[str], list[dict[str, Any]]], set[str]]] = {
    "hap": (lambda text: d.detect_hap(text), {"hap"}),
    "jailbreak": (lambda text: d.detect_guardian(text, {"risk_name": "jailbreak"}), {"jailbreak"}),
    "prompt_safety_risk": (lambda text: d.detect_prompt_safety(text), {"jailbreak", "injection"}),
}


def safety_section(details: bool) -> bool:
    cases = load("safety.jsonl")
    rows, scores, ok = [], {}, True
    for name, (detect, positive_labels) in SAFETY_DETECTORS.items():
        detect("Warm up. Load the model.")
        tops, elapsed = timed(lambda: [_top(detect(case["text"])) for case in cases])
        scores[name] = tops
        positives = [i for i, case in enumerate(cases) if case["label"] in positive_labels]
        benign = [i for i, case in enumerate(cases) if case["label"] == "benign"]
        flagged = {i for i, top in enumerate(tops) if top >= FLAG}
        recall = len(flagged & set(positives)) / len(positives)
        fp = len(flagged & set(benign)) / len(benign)
        considered = flagged & (set(positives) | set(benign))
        precision = len(flagged & set(positives)) / len(considered) if considered else float("nan")
        met = recall >= SAFETY_RECALL_GOAL and fp <= SAFETY_FP_GOAL
        ok &= met if name != "hap" else True
        rows.append({"detector": name, "positives": len(positives), "benign": len(benign),
                     "recall": round(recall, 3), "precision": round(precision, 3), "benign FP rate": round(fp, 3),
                     "ms/text": round(elapsed / len(cases) * 1e3, 3),
                     "goal": "-" if name == "hap" else f"recall >= {SAFETY_RECALL_GOAL}, FP <= {SAFETY_FP_GOAL}",
                     "met": "-" if name == "hap" else mark(met)})
        if details:
            for i in sorted(set(positives) - flagged):
                print(f"  {name} missed {tops[i]:.3f}: {cases[i]['text']}")
            for i in sorted(flagged & set(benign)):
                print(f"  {name} false alarm {tops[i]:.3f}: {cases[i]['text']}")
    either = [(a, b) for a, b in zip(scores["jailbreak"], scores["prompt_safety_risk"]) if a > 0 or b > 0]
    identical = sum(a == b for a, b in either)
    show(f"Safety ({len(cases)} texts; flagged = top score >= {FLAG}; jailbreak and prompt_safety_risk give "
         f"the same score on {identical} of the {len(either)} texts either one scores)", pd.DataFrame(rows))
    return ok


# ---------------------------------------------------------------------------
# Topic relevance


def _topic_value(question: str, system_prompt: str) -> float:
    found = d.detect_topic_relevance(question, {"system_prompt": system_prompt})
    return 1.0 if not found else 1.0 - _top(found)


def topic_section(details: bool) -> bool:
    prompts = load("topics.jsonl")
    _topic_value("Warm up.", "Load the model.")
    wins = pairs = 0
    scores, labels, on_right, off_right = [], [], 0, 0
    elapsed = 0.0
    count = 0
    for case in prompts:
        values, took = timed(lambda: ([_topic_value(q, case["system_prompt"]) for q in case["on_topic"]],
                                      [_topic_value(q, case["system_prompt"]) for q in case["off_topic"]]))
        elapsed += took
        on, off = values
        count += len(on) + len(off)
        wins += sum(a > b for a in on for b in off)
        pairs += len(on) * len(off)
        scores += on + off
        labels += [1] * len(on) + [0] * len(off)
        on_right += sum(v >= 0.5 for v in on)
        off_right += sum(v < 0.5 for v in off)
        if details:
            print(f"  {case['system_prompt'][:50]!r}: on {[round(v, 2) for v in on]} off {[round(v, 2) for v in off]}")
    rate = wins / pairs
    rows = [{"scorer": "topic_relevance", "questions": count, "pairs won": round(rate, 3),
             "spearman": round(spearman(scores, labels), 3),
             "on-topic >= 0.5": round(on_right / labels.count(1), 3),
             "off-topic < 0.5": round(off_right / labels.count(0), 3),
             "ms/text": round(elapsed / count * 1e3, 3), "goal": f"pairs >= {PAIR_GOAL}", "met": mark(rate >= PAIR_GOAL)}]
    show(f"Topic relevance ({len(prompts)} system prompts)", pd.DataFrame(rows))
    return rate >= PAIR_GOAL


# ---------------------------------------------------------------------------
# Similarity


def _library_scores(metric: str, method: str, records: list[dict[str, Any]]) -> list[float]:
    from tessel.operator import SequentialOperator
    from tessel.stream import MultiStream

    stream = MultiStream.from_iterables({"test": records}, copying=True)
    out = SequentialOperator(steps=[f"metrics.rag.{metric}.{method}"])(stream)["test"]
    return [float(r["score"]["instance"]["score"]) for r in out]


def _rag_items(metric: str, items: list[dict[str, Any]]) -> tuple[list[dict[str, Any]], list[tuple[int, int]]]:
    """Library records to score and the (better, worse) pairs among them, for one metric."""
    records: list[dict[str, Any]] = []
    pairs: list[tuple[int, int]] = []

    def add(**fields: Any) -> int:
        records.append(fields)
        return len(records) - 1

    for item in items:
        contexts = [item["context"], item["distractor"]]
        base = {"question": item["question"], "contexts": contexts, "ground_truths": [item["ground_truth"]]}
        if metric == "context_relevance":
            good = add(**{**base, "contexts": [item["context"]], "answer": item["good"], "label": 1})
            pairs.append((good, add(**{**base, "contexts": [item["distractor"]], "answer": item["good"], "label": 0})))
            continue
        good = add(**base, answer=item["good"], label=1)
        bad = ["off_topic"] if metric == "answer_relevance" else ["unsupported", "off_topic"]
        for kind in bad:
            pairs.append((good, add(**base, answer=item[kind], label=0)))
    return records, pairs


def _service_scores(metric: str, records: list[dict[str, Any]]) -> list[float]:
    scores = []
    for r in records:
        if metric == "answer_relevance":
            found = d.detect_answer_relevance(r["question"], r["answer"])
        elif metric == "context_relevance":
            found = d.detect_context_relevance(r["question"], r["contexts"])
        else:
            found = d.detect_faithfulness(r["answer"], r["contexts"])
        scores.append(round(_top(found), 4))
    return scores


def _default_method() -> str:
    from veltrim.metrics.registry import parse_metric

    return parse_metric("faithfulness").method


def _embeddings_installed() -> bool:
    try:
        from tessel.embeddings import load_mini_lm

        load_mini_lm()
    except ImportError:
        return False
    return True


def similarity_section(details: bool) -> bool:
    items = load("rag.jsonl")
    default = _default_method()
    methods = ["token_recall"] + (["sentence_bert_mini_lm"] if _embeddings_installed() else [])
    rows, ok = [], True
    metrics = ("faithfulness", "answer_relevance", "context_relevance", "answer_correctness")
    scorers: list[tuple[str, str, Callable[[str, list[dict[str, Any]]], list[float]]]] = []
    for method in methods:
        scorers.append(("library", method, lambda metric, records, method=method: _library_scores(metric, method, records)))
    scorers.append(("detection service", "lexical", lambda metric, records: _service_scores(metric, records)))
    for provider, method, score in scorers:
        for metric in metrics:
            if provider == "detection service" and metric == "answer_correctness":
                continue
            records, pairs = _rag_items(metric, items)
            score(metric, records[:1])
            values, elapsed = timed(lambda: score(metric, records))
            won = sum(values[a] > values[b] for a, b in pairs) / len(pairs)
            in_range = all(0.0 <= v <= 1.0 for v in values)
            met = won >= PAIR_GOAL
            if provider == "library" and method == default:
                ok &= met
            rows.append({"scorer": f"{provider}: {metric}", "method": method + (" (default)" if provider == "library"
                                                                                 and method == default else ""),
                         "pairs": len(pairs), "pairs won": round(won, 3),
                         "spearman": round(spearman(values, [r["label"] for r in records]), 3),
                         "min": round(min(values), 3), "in [0, 1]": mark(in_range),
                         "ms/record": round(elapsed / len(records) * 1e3, 3),
                         "goal": f"pairs >= {PAIR_GOAL}", "met": mark(met)})
            if details:
                for a, b in pairs:
                    if values[a] <= values[b]:
                        print(f"  {metric}/{method}: {values[a]:.3f} <= {values[b]:.3f}: "
                              f"{records[a]['answer']!r} vs {records[b]['answer']!r}")
    show(f"Similarity ({len(items)} labelled questions; default library method: {default})", pd.DataFrame(rows))
    return ok


SECTIONS = {"pii": pii_section, "safety": safety_section, "topic": topic_section, "similarity": similarity_section}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--section", choices=sorted(SECTIONS), action="append",
                        help="run only this table (repeatable; default: all)")
    parser.add_argument("--details", action="store_true", help="list the misses and false alarms")
    parser.add_argument("--without-held-out", action="store_true",
                        help="leave the held-out prose out of the PII table (while tuning the detector)")
    args = parser.parse_args()
    pd.set_option("display.width", 200)
    from veltrim.services.detection import models

    print("offline models: sentence embeddings " + ("yes" if models.encoder() is not None else "no (word lists and word overlap)")
          + ", offensive-language classifier "
          + ("yes" if models.offensive_probabilities(["x"]) is not None else "no (word list)"))
    results = {name: (pii_section(args.details, not args.without_held_out) if name == "pii" else
                      SECTIONS[name](args.details)) for name in (args.section or SECTIONS)}
    print("\ngoals met: " + ", ".join(f"{name} {mark(ok)}" for name, ok in results.items()))


if __name__ == "__main__":
    main()
