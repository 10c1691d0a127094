"""Tests of reading records (``veltrim.records``): the accepted forms of input, files read piece by
piece, record ids, and the cells a run cannot use, converted or rejected before anything runs."""

import json

import pandas as pd
import pytest

from veltrim import records
from veltrim.records import DataInputError, as_table, prepare_table, read_records

ROWS = [{"question": f"q{n}", "answer": f"a{n}", "contexts": [f"c{n}", "d"]} for n in range(1, 8)]


@pytest.mark.parametrize(
    "data, expected",
    [
        (pd.DataFrame(ROWS[:2]).to_dict("list"), ROWS[:2]),                      # a dict of columns
        ({"question": ["q1", "q2"], "answer": ("a1", "a2")}, [{"question": "q1", "answer": "a1"},
                                                             {"question": "q2", "answer": "a2"}]),
        (ROWS[0], ROWS[:1]),                                                      # one record, list cells
        ({"question": "q", "contexts": ["a", "b", "c"]}, [{"question": "q", "contexts": ["a", "b", "c"]}]),
        ({"contexts": ["a", "b"], "tool_calls": ["x"]}, [{"contexts": ["a", "b"], "tool_calls": ["x"]}]),
        (ROWS[:3], ROWS[:3]),
        (pd.DataFrame(ROWS[:2], index=[10, 20]), ROWS[:2]),                     # index reset to 0, 1
    ],
)
def test_forms_of_input(data, expected):
    frame, from_file = as_table(data)
    assert frame.to_dict("records") == expected and not from_file
    assert list(frame.index) == list(range(len(expected)))


def test_the_callers_frame_is_never_changed():
    frame = pd.DataFrame(ROWS[:2])
    table, _ = as_table(frame)
    prepare_table(table, "record_id", "record_timestamp")
    assert list(frame.columns) == ["question", "answer", "contexts"]


@pytest.mark.parametrize("suffix", [".csv", ".jsonl"])
def test_files_read_piece_by_piece_give_the_table_read_whole(tmp_path, monkeypatch, suffix):
    path = tmp_path / f"r{suffix}"
    if suffix == ".csv":
        frame = pd.DataFrame(ROWS)
        frame["contexts"] = frame["contexts"].map(json.dumps)
        frame.loc[3, "answer"] = None  # an empty cell is missing
        frame.to_csv(path, index=False)
    else:
        lines = [json.dumps(row) for row in ROWS]
        lines[4] = json.dumps({**ROWS[4], "extra": 1})  # a key only one record has
        path.write_text("\n".join(lines) + "\n\n")
    whole = read_records(path)
    monkeypatch.setattr(records, "_READ_ROWS", 2)
    pieces = read_records(path)
    pd.testing.assert_frame_equal(pieces, whole)
    assert len(pieces) == 7 and (suffix == ".csv" or list(pieces.columns)[-1] == "extra")


@pytest.mark.parametrize(
    "ids, expected",
    [
        (None, ["1", "2", "3"]),
        ([None, None, None], ["1", "2", "3"]),
        (["x", "y", "z"], ["x", "y", "z"]),
        ([7, 8, 9], ["7", "8", "9"]),
        ([7.0, 8.0, 9.0], ["7", "8", "9"]),
        ([b"a", "b", bytearray(b"\xc3\xa9")], ["a", "b", "é"]),
    ],
)
def test_record_ids_become_unique_texts(ids, expected):
    table, _ = as_table(ROWS[:3] if ids is None else [dict(row, record_id=i) for row, i in zip(ROWS, ids)])
    prepare_table(table, "record_id", "record_timestamp")
    assert table["record_id"].tolist() == expected
    assert table["record_timestamp"].nunique() == 1


@pytest.mark.parametrize(
    "ids, message",
    [
        ([True, False, True], "column 'record_id', record 1: a record id must be text or a whole number, got the "
                              "boolean True"),
        (["a", None, "c"], "column 'record_id', record 2: no record id"),
        (["a", "b", "a"], "column 'record_id': records 1 and 3 have the same id 'a'"),
        ([1, 2.5, 3], "column 'record_id', record 2: a record id must be text or a whole number, got float 2.5"),
        (["a", ["b"], "c"], "record 2: a record id must be text or a whole number, got list"),
        (["a", "b", b"\xff\xfe"], "column 'record_id', record 3: bytes that are not UTF-8 text (b'\\xff\\xfe')"),
    ],
)
def test_unusable_record_ids_are_rejected(ids, message):
    table, _ = as_table([dict(row, record_id=i) for row, i in zip(ROWS, ids)])
    with pytest.raises(DataInputError) as raised:
        prepare_table(table, "record_id", "record_timestamp")
    assert message in str(raised.value)


def test_bytes_in_text_columns_are_decoded_or_rejected():
    table, _ = as_table([{"question": b"caf\xc3\xa9?", "answer": "x", "note": b"\xff"},
                         {"question": "plain", "answer": b"y", "note": b"\xff"}])
    prepare_table(table, "record_id", "record_timestamp", ["question", "answer"])
    assert table[["question", "answer"]].to_dict("list") == {"question": ["café?", "plain"], "answer": ["x", "y"]}
    assert table["note"].tolist() == [b"\xff", b"\xff"]  # not read by any metric: left alone
    bad, _ = as_table([{"question": "ok"}, {"question": b"\x80abc"}])
    with pytest.raises(DataInputError, match=r"column 'question', record 2: bytes that are not UTF-8 text"):
        prepare_table(bad, "record_id", "record_timestamp", ["question"])


@pytest.mark.parametrize(
    "data, error, match",
    [
        (pd.DataFrame(), DataInputError, "no records"),
        ([], DataInputError, "no records"),
        ({}, DataInputError, "no records"),
        ([{"a": 1}, "text"], DataInputError, "record 2 is str"),
        (42, TypeError, "data must be"),
        (b"question,answer", TypeError, "data must be"),
        (pd.DataFrame({1: ["a"]}), DataInputError, "column names must be text"),
        (pd.DataFrame([["q", "a", "b"]], columns=["question", "answer", "answer"]), DataInputError,
         "column names must be unique; 'answer' appears more than once"),
        ("missing.csv", DataInputError, "no such file"),
        ("records.xlsx", DataInputError, "unknown record format"),
    ],
)
def test_bad_input(data, error, match):
    with pytest.raises(error, match=match):
        as_table(data)


# ---------------------------------------------------------------------------
# Record ids and missing cells through the evaluation driver, every provider at once


@pytest.fixture(scope="module")
def detection_client():
    from veltrim.clients.api_client import APIClient
    from veltrim.entities.credentials import Credentials
    from veltrim.services.detection import DetectionServiceThread

    with DetectionServiceThread(api_key="key", instance_id="instance") as service:
        yield APIClient(Credentials(url=service.url, version="local", api_key="key", service_instance_id="instance"),
                        environ={})


@pytest.mark.parametrize(
    "ids",
    [
        pytest.param([7, 8, 9], id="whole-numbers"),
        pytest.param([7.0, float("nan"), 9.0], id="numbers-with-an-empty-cell"),
        pytest.param(["a", None, "c"], id="texts-with-an-empty-cell"),
    ],
)
@pytest.mark.parametrize("run", ["sync", "async"])
def test_every_provider_reports_a_record_under_one_text_id(detection_client, ids, run):
    import asyncio

    from veltrim.config import GenAIConfiguration
    from veltrim.evaluators.impl.calvex import _evaluate_metrics, _evaluate_metrics_async
    from veltrim.metrics.detection import HAPMetric, PIIMetric
    from veltrim.metrics.library import AnswerCorrectnessMetric
    from veltrim.result import EvaluationResult, build_result

    frame = pd.DataFrame({"question": ["you idiot", float("nan"), pd.NA], "answer": ["a", "b", "c"],
                          "ground_truth": ["a", "x", "c"], "record_id": ids})
    configuration = GenAIConfiguration(input_fields=["question"], output_fields=["answer"],
                                       reference_fields=["ground_truth"])
    metrics = [AnswerCorrectnessMetric(method="token_recall"), HAPMetric(), PIIMetric()]
    arguments = dict(configuration=configuration, data=frame, metrics=metrics, api_client=detection_client)
    evaluated = _evaluate_metrics(**arguments) if run == "sync" else asyncio.run(_evaluate_metrics_async(**arguments))
    result = build_result(evaluated.metrics_result)

    per_metric = {aggregate.name: [record.record_id for record in aggregate.record_level_metrics]
                  for aggregate in result.metrics_result}
    given = frame["record_id"].tolist()  # the driver wrote the ids it decided into the table
    assert all(isinstance(identifier, str) for identifier in given) and len(set(given)) == 3
    assert per_metric == {"answer_correctness": given, "hap": given, "pii": given}
    assert [identifier for identifier, original in zip(given, ids) if original == original and original is not None] \
        == [str(int(original)) if isinstance(original, (int, float)) else original
            for original in ids if original == original and original is not None]
    # one row per record when pivoted, every metric filled in
    wide = result.to_df().pivot(index="record_id", columns="metric", values="value")
    assert len(wide) == 3 and not wide["answer_correctness"].isna().any()
    # the missing questions went to the service as null, which refuses them for those records only
    by_name = {aggregate.name: aggregate.record_level_metrics for aggregate in result.metrics_result}
    for name in ("hap", "pii"):
        assert [record.errors is None for record in by_name[name]] == [True, False, False]
        assert [record.errors[0].code for record in by_name[name][1:]] == ["400", "400"]
    # the whole result as JSON, and back
    assert EvaluationResult.from_json(result.to_json()).to_df()["record_id"].tolist() == result.to_df()["record_id"].tolist()
