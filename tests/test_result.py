"""Tests of the result (``veltrim.result``): the summary with per-record threshold verdicts, the
checks that gate a pipeline, the JSON and CSV exports (NaN, error objects, round trips, the
same document streamed part by part) and how files are written (permissions, symbolic links,
errors naming the user's file, nothing left behind)."""

import json
import math
import os
import stat

import pandas as pd
import pytest

from veltrim import result as result_module
from veltrim.combine import MetricTally
from veltrim.entities.base_classes import Error
from veltrim.entities.evaluation_result import AggregateMetricResult, RecordMetricResult
from veltrim.entities.metric_threshold import MetricThreshold
from veltrim.result import EvaluationResult, OutputError, ResultFiles, Summary, build_result

LOWER = [MetricThreshold(type="lower_limit", value=0.5)]
UPPER = [MetricThreshold(type="upper_limit", value=0.5)]
SERVICE_ERROR = Error(code="400", message_en=str({"code": "invalid_request", "message": "\"input\" must be a text",
                                                  "status_code": 400}))
REFUSED = Error(code="REQUEST_FAILED", message_en="connection refused")


def record(name, value, rid, thresholds=(), errors=None, **extra):
    return RecordMetricResult(name=name, method="m", provider="p", value=value, record_id=rid,
                              thresholds=list(thresholds), errors=errors, **extra)


@pytest.fixture
def built():
    aggregates = [
        AggregateMetricResult.create([record("kept", 0.75, "r1", LOWER), record("kept", 0.5, "r2", LOWER)]),
        AggregateMetricResult.create([record("broken", 0.25, "r1", LOWER), record("broken", 0.5, "r2", LOWER)]),
        # the mean keeps the threshold, one record does not (the PII leak of the example table)
        AggregateMetricResult.create([record("leak", 1.0, "r1", UPPER), record("leak", 0.0, "r2", UPPER),
                                      record("leak", 0.0, "r3", UPPER)]),
        AggregateMetricResult.create([record("plain", 1, "r1"), record("plain", None, "r2", errors=[SERVICE_ERROR])]),
        AggregateMetricResult.create([record("failed", None, "r1", LOWER, [REFUSED]),
                                      record("failed", None, "r2", LOWER, [REFUSED])]),
    ]
    return EvaluationResult(metrics_result=aggregates)


def test_summary_counts_errors_and_records_that_break_thresholds(built):
    summary = built.summary().set_index("metric")
    assert summary["errors"].to_dict() == {"kept": 0, "broken": 0, "leak": 0, "plain": 1, "failed": 2}
    assert summary["failing"].to_dict() == {"kept": 0, "broken": 1, "leak": 1, "plain": 0, "failed": 0}
    assert summary["passed"].to_dict() == {"kept": True, "broken": False, "leak": False, "plain": None,
                                           "failed": False}
    for aggregate in built.metrics_result:
        row = summary.loc[aggregate.name]
        assert row["records"] == aggregate.total_records
        assert (pd.isna(row["mean"]) and aggregate.mean is None) or row["mean"] == aggregate.mean
    assert built.passed is False and EvaluationResult(metrics_result=built.metrics_result[:1]).passed is True
    lines = built.summary_text().splitlines()
    assert lines[0].split() == ["metric", "provider", "method", "mean", "min", "max", "records", "errors", "failing",
                                "thresholds", "status"]
    assert {line.split()[0]: line.split()[-1] for line in lines[1:]} == \
        {"kept": "pass", "broken": "FAIL", "leak": "FAIL", "plain": "-", "failed": "FAIL"}


def test_error_lines_give_counts_and_the_first_distinct_readable_reasons(built):
    lines = built.summary_view().error_lines()
    assert lines == ["plain: 1 of 2 records failed", '  400: "input" must be a text',
                     "failed: 2 of 2 records failed", "  REQUEST_FAILED: connection refused (2 records)"]
    many = AggregateMetricResult.create([record("x", None, str(n), errors=[Error(code="500", message_en=f"e{n}")])
                                         for n in range(6)])
    assert Summary.of([many]).error_lines(reasons=2)[1:] == ["  500: e0", "  500: e1",
                                                            "  ... and 4 more distinct reasons"]


@pytest.mark.parametrize("sizes", [[5], [2, 2, 1]])
def test_a_metric_that_failed_as_a_whole_counts_every_record_of_its_parts(sizes):
    # a metric of the user's own that answers a part with an aggregate error and no record results
    tally = MetricTally(keep_records=False)
    for size in sizes:
        tally.add(AggregateMetricResult(name="judged", total_records=size,
                                        errors=[Error(code="500", message_en="the judge is down")]))
    summary = Summary.from_tallies([tally])
    assert summary.records_failed == 5
    assert summary.error_lines() == ["judged: 5 of 5 records failed", "  500: the judge is down (5 records)"]


@pytest.mark.parametrize(
    "options, failures",
    [
        ({}, []),
        ({"check_thresholds": True}, ["broken mean 0.3750 breaks its threshold >= 0.5 (--check-thresholds)",
                                      "broken: 1 of 2 records break its threshold >= 0.5, more than 0 allowed",
                                      "leak: 1 of 3 records break its threshold <= 0.5, more than 0 allowed",
                                      "failed no value breaks its threshold >= 0.5"]),
        ({"max_failing_records": [("leak", "1")]}, []),
        ({"max_failing_records": [("leak", "0")]}, ["leak: 1 of 3 records break its threshold <= 0.5, more than 0 "
                                                    "allowed (--max-failing-records)"]),
        ({"max_failing_records": [("leak", "33%")]}, ["leak: 1 of 3 records break its threshold <= 0.5, more than "
                                                      "33% allowed"]),
        ({"max_failing_records": [("leak", "34%")]}, []),
        ({"max_failing_records": [("leak", "0.5")]}, []),
        ({"fail_under": [("kept", 0.7)], "fail_over": [("plain", 0.9), ("failed", 0.1)]},
         ["kept mean 0.6250 is below 0.7 (--fail-under)", "plain mean 1.0000 is above 0.9 (--fail-over)",
          "failed has no value to compare with 0.1 (--fail-over)"]),
    ],
)
def test_checks(built, options, failures):
    found = built.summary_view().failed_checks(**options)
    assert len(found) == len(failures)
    assert all(expected in message for expected, message in zip(failures, found))


def test_long_and_wide_tables(built):
    long = built.to_df()
    assert list(long.columns) == result_module.RECORD_COLUMNS
    leak = long[long["metric"] == "leak"]
    assert leak["passed"].tolist() == [False, True, True]
    errors = long[long["metric"] == "plain"]["errors"].tolist()
    assert pd.isna(errors[0]) and errors[1] == '400: "input" must be a text'
    wide = built.to_df(wide=True)
    assert wide["record_id"].tolist() == ["r1", "r2", "r3"]
    assert wide["leak"].tolist() == [1.0, 0.0, 0.0] and wide["kept"].tolist()[:2] == [0.75, 0.5]


def test_wide_table_keeps_the_input_columns_and_labels_repeated_names():
    data = pd.DataFrame({"record_id": ["b", "a"], "question": ["q1", "q2"]})
    aggregates = [AggregateMetricResult.create([record("pii", v, i, display_name=d) for i, v in (("a", 1), ("b", 0))])
                  for d in ("pii_q", "pii_a")]
    wide = build_result(aggregates, data).to_df(wide=True)
    assert wide.to_dict("list") == {"record_id": ["b", "a"], "question": ["q1", "q2"], "pii_q": [0, 1],
                                    "pii_a": [0, 1]}


def test_json_writes_nan_as_null_and_errors_as_objects_and_reads_back(built):
    odd = AggregateMetricResult.create([record("odd", math.nan, "r1", evidences=[{"score": math.inf}]),
                                        record("odd", 0.5, "r2", additional_info={"x": math.nan})])
    result = EvaluationResult(metrics_result=[*built.metrics_result, odd])
    document = json.loads(result.to_json())
    plain = document["metrics_result"][3]["record_level_metrics"][1]
    assert plain["errors"] == [{"code": "400", "message": '"input" must be a text',
                                "details": {"code": "invalid_request", "message": '"input" must be a text',
                                            "status_code": 400}}]
    odd_records = document["metrics_result"][5]["record_level_metrics"]
    assert odd_records[0]["value"] is None and odd_records[0]["evidences"] == [{"score": None}]
    assert odd_records[1]["additional_info"] == {"x": None}
    assert [r["passed"] for r in document["metrics_result"][2]["record_level_metrics"]] == [False, True, True]
    assert document["summary"][2] == {"metric": "leak", "provider": "p", "method": "m", "mean": 0.3333, "min": 0.0,
                                      "max": 1.0, "records": 3, "errors": 0, "failing": 1,
                                      "thresholds": "<= 0.5", "passed": False}
    again = EvaluationResult.from_json(result.to_json())
    assert again.metrics_result[:5] == built.metrics_result
    assert again.metrics_result[5].record_level_metrics[1].value == 0.5


def test_csv_rows(built, tmp_path):
    built.to_csv(tmp_path / "r.csv")
    read = pd.read_csv(tmp_path / "r.csv", dtype={"record_id": str})
    frame = built.to_df()
    assert list(read.columns) == list(frame.columns)
    assert read["record_id"].tolist() == frame["record_id"].tolist()
    assert read["value"].tolist() == pytest.approx(frame["value"].astype(float).tolist(), nan_ok=True)
    assert built.to_csv() == (tmp_path / "r.csv").read_text()


@pytest.mark.parametrize("suffix", [".json", ".csv"])
def test_streamed_parts_write_the_document_of_the_whole_result(built, tmp_path, suffix):
    whole = tmp_path / f"whole{suffix}"
    (built.to_json if suffix == ".json" else built.to_csv)(whole)
    files = ResultFiles(tmp_path / f"parts{suffix}")
    tallies = []
    for position, aggregate in enumerate(built.metrics_result):
        tally = MetricTally(keep_records=False)
        for start in range(0, aggregate.total_records, 2):
            part = AggregateMetricResult.create(aggregate.record_level_metrics[start:start + 2])
            tally.add(part)
            files.add(position, built.labels()[position], part)
        tallies.append(tally)
    assert not (tmp_path / f"parts{suffix}").exists()  # only the temporary file until finished
    files.finish(Summary.from_tallies(tallies), [(n, t.aggregate()) for n, t in enumerate(tallies)])
    assert (tmp_path / f"parts{suffix}").read_text() == whole.read_text()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([whole.name, f"parts{suffix}"])


# ---------------------------------------------------------------------------
# Writing files


def test_files_get_the_usual_permissions_and_keep_their_own(built, tmp_path):
    old = os.umask(0o027)
    try:
        built.to_json(tmp_path / "new.json")
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "new.json").stat().st_mode) == 0o640
    existing = tmp_path / "existing.csv"
    existing.write_text("old")
    existing.chmod(0o604)
    built.to_csv(existing)
    assert stat.S_IMODE(existing.stat().st_mode) == 0o604 and existing.read_text() != "old"


def test_a_symbolic_link_keeps_pointing_at_the_replaced_file(built, tmp_path):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "scores.json"
    target.write_text("old")
    link = tmp_path / "scores.json"
    link.symlink_to(target)
    built.to_json(link)
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert json.loads(target.read_text())["summary"][0]["metric"] == "kept"
    assert sorted(p.name for p in (tmp_path / "real").iterdir()) == ["scores.json"]


def test_errors_name_the_users_file_and_leave_nothing_behind(built, tmp_path, monkeypatch):
    not_a_folder = tmp_path / "notes.txt"
    not_a_folder.write_text("a file where a folder should be")
    with pytest.raises(OutputError, match=rf"^\[Errno 20\] {not_a_folder}/out.json: cannot write the file "
                                          r"\(Not a directory\)$"):
        built.to_json(not_a_folder / "out.json")

    target = tmp_path / "out.json"
    target.write_text("previous")

    def disk_full(src, dst):
        raise OSError(28, "No space left on device", src)

    monkeypatch.setattr(result_module.os, "replace", disk_full)
    with pytest.raises(OutputError) as raised:
        built.to_json(target)
    assert str(raised.value) == f"[Errno 28] {target}: cannot write the file (No space left on device)"
    assert target.read_text() == "previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes.txt", "out.json"]
