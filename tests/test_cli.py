"""Tests of the ``veltrim`` command: exit codes, record formats, bad input, output files written whole
or not at all, checks that gate a pipeline, and the local detection service command. Most run
``main(argv)`` in-process; a few run ``python -m veltrim`` as a user would."""

import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import urllib.request
from pathlib import Path

import pandas as pd
import pytest

from support.openai_server import ChatServer
from veltrim import cli
from veltrim.metrics.registry import known_metrics

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


pytestmark = pytest.mark.usefixtures("no_veltrim_settings")


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    code = cli.main([str(a) for a in argv], stdout=out, stderr=err)
    return code, out.getvalue(), err.getvalue()


@pytest.fixture
def workdir(tmp_path):
    """A folder with a copy of the example RAG table, as CSV, JSON Lines and JSON."""
    shutil.copy(EXAMPLES / "rag.csv", tmp_path / "rag.csv")
    frame = pd.read_csv(tmp_path / "rag.csv", dtype=str)
    frame["contexts"] = frame["contexts"].map(json.loads)
    with open(tmp_path / "rag.jsonl", "w") as handle:
        for row in frame.to_dict(orient="records"):
            handle.write(json.dumps(row) + "\n")
    (tmp_path / "rag.json").write_text(json.dumps(frame.to_dict(orient="records")))
    return tmp_path


def files_in(folder):
    return sorted(p.name for p in folder.iterdir())


def summary_rows(stdout):
    lines = stdout.strip().split("\n\n")[0].splitlines()  # the metric table (a judge block may follow)
    assert lines[0].split()[:4] == ["metric", "provider", "method", "mean"]
    return {line.split()[0]: line.split() for line in lines[1:]}


# ---------------------------------------------------------------------------
# Formats and outputs


def test_the_formats_give_the_same_scores(workdir):
    metrics = ["-m", "faithfulness", "-m", "pii:field=answer", "-m", "context_relevance:method=context_relevance_model"]
    outputs = {}
    for suffix in ("csv", "jsonl", "json"):
        code, out, err = run("evaluate", workdir / f"rag.{suffix}", *metrics, "--out", workdir / f"{suffix}-out.json")
        assert (code, err) == (0, "")
        assert set(summary_rows(out)) == {"faithfulness", "pii", "context_relevance"}
        outputs[suffix] = json.loads((workdir / f"{suffix}-out.json").read_text())["metrics_result"]
    assert outputs["csv"] == outputs["jsonl"] == outputs["json"]
    pii = next(m for m in outputs["csv"] if m["name"] == "pii")
    assert [r["record_id"] for r in pii["record_level_metrics"] if r["value"]] == ["q4"]


def test_csv_output_has_a_row_per_record_and_metric(workdir):
    code, out, _ = run("evaluate", workdir / "rag.csv", "-m", "answer_correctness", "-m", "hap", "-o", workdir / "s.csv")
    assert code == 0
    table = pd.read_csv(workdir / "s.csv", dtype={"record_id": str})
    records = pd.read_csv(workdir / "rag.csv", dtype=str)
    assert len(table) == 2 * len(records)
    assert table[table["name"] == "hap"]["record_id"].tolist() == records["record_id"].tolist()
    mean = table[table["name"] == "answer_correctness"]["value"].mean()
    assert float(summary_rows(out)["answer_correctness"][3]) == pytest.approx(mean, abs=5e-5)


@pytest.mark.parametrize("suffix", [".json", ".csv"])
def test_streamed_output_is_the_document_of_the_whole_result(workdir, suffix):
    import veltrim

    metrics = ["pii:field=answer", "faithfulness", "keyword:keywords=turtles|Paris,field=answer"]
    argv = [option for metric in metrics for option in ("-m", metric)]
    code, _, _ = run("evaluate", workdir / "rag.csv", *argv, "--chunk-size", "2", "-o", workdir / f"out{suffix}")
    assert code == 0
    result = veltrim.evaluate(workdir / "rag.csv", metrics, chunk_size=2)
    expected = result.to_json() if suffix == ".json" else result.to_csv()
    assert (workdir / f"out{suffix}").read_text() == expected


def test_parquet_without_pyarrow_is_a_clear_input_error(workdir, monkeypatch):
    path = workdir / "rag.parquet"
    path.write_bytes(b"PAR1 not really parquet PAR1")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "fastparquet", None)
    code, out, err = run("evaluate", path, "-m", "hap", "-o", workdir / "out.json")
    assert (code, out) == (2, "")
    assert "needs pyarrow" in err and err.count("\n") == 1
    assert "out.json" not in files_in(workdir)


def test_parquet_with_pyarrow(workdir):
    pytest.importorskip("pyarrow")
    pd.read_csv(workdir / "rag.csv", dtype=str).to_parquet(workdir / "rag.parquet")
    code, out, _ = run("evaluate", workdir / "rag.parquet", "-m", "answer_correctness")
    assert code == 0 and "answer_correctness" in summary_rows(out)


def test_agentic_table_with_the_example_configuration():
    code, out, err = run("evaluate", EXAMPLES / "agentic.jsonl", "--config", EXAMPLES / "agentic_config.json",
                         "-m", "tool_call_accuracy", "-m", "jailbreak")
    assert (code, err) == (0, "")
    rows = summary_rows(out)
    assert rows["tool_call_accuracy"][7] == "0" and float(rows["tool_call_accuracy"][5]) == 1.0
    assert float(rows["tool_call_accuracy"][4]) < 1.0


def test_configuration_file_in_toml_with_metrics_and_a_tools_file(workdir):
    shutil.copy(EXAMPLES / "agentic.jsonl", workdir)
    shutil.copy(EXAMPLES / "agentic_tools.json", workdir)
    (workdir / "c.toml").write_text('metrics = ["tool_call_accuracy"]\ntools = "agentic_tools.json"\n')
    code, out, _ = run("evaluate", workdir / "agentic.jsonl", "-c", workdir / "c.toml")
    assert code == 0 and set(summary_rows(out)) == {"tool_call_accuracy"}
    code, again, _ = run("evaluate", workdir / "agentic.jsonl", "--tools", workdir / "agentic_tools.json",
                         "-m", "tool_call_accuracy")
    assert code == 0 and again == out


# ---------------------------------------------------------------------------
# Bad input: one line on stderr, the documented exit status, nothing written


BAD_INPUTS = [
    # (files to write, argv, exit status, message)
    (None, ["evaluate", "missing.csv", "-m", "hap"], 2, "missing.csv: no such file"),
    (None, ["evaluate", "rag.txt", "-m", "hap"], 2, "unknown record format '.txt'"),
    ({"qa.csv": 'Question,Reply,Contexts\nq,a,"[""c""]"\n'}, ["evaluate", "qa.csv", "-m", "faithfulness"], 2,
     "metric 'faithfulness' needs an answer (output) column; the table has 'Question', 'Reply', 'Contexts'; "
     "name one with output_fields"),
    ({"c.json": '{"output_fields": ["Anser"]}', "qa.csv": "Question,Answers\nq,a\n"},
     ["evaluate", "qa.csv", "-m", "answer_relevance", "-c", "c.json"], 2,
     "needs an answer (output) column 'Anser' (output_fields), which the table lacks; the table has 'Question', "
     "'Answers': did you mean 'Answers'?"),
    (None, ["evaluate", "rag.csv", "-m", "pii:field=nosuchcol"], 2,
     "metric 'pii' checks the column 'nosuchcol' (field=nosuchcol), which the table lacks"),
    ({"nogt.csv": "question,answer\nq,a\n"}, ["evaluate", "nogt.csv", "-m", "answer_correctness"], 2,
     "metric 'answer_correctness' needs a ground-truth (reference) column; the table has 'question', 'answer'"),
    (None, ["evaluate", "rag.csv", "-m", "regex:pattern=(unclosed"], 2,
     "metric 'regex': pattern '(unclosed' is not a valid regular expression"),
    ({"calls.jsonl": '{"input_text": "hi", "tool_calls": []}\n'},
     ["evaluate", "calls.jsonl", "-m", "tool_call_accuracy"], 2,
     "metric 'tool_call_accuracy' needs the agent's tools: give --tools FILE"),
    (None, ["evaluate", "rag.csv", "-m", "faithfulness:method=sentence_bert_bge"], 2,
     "cannot use the method 'sentence_bert_bge'"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "-m", "hap"], 2,
     "'hap' is asked for more than once with the display name 'HAP': give each one a display_name of its own"),
    (None, ["evaluate", "rag.csv", "-m", "faithfulness:method=llm_as_judge"], 2, "needs a judge model"),
    (None, ["evaluate", "rag.csv", "-m", "hapx"], 2, "unknown metric 'hapx' (did you mean 'hap'?); known metrics:"),
    (None, ["evaluate", "rag.csv", "-m", "keyword:foo=1"], 2, "unknown option 'foo' for metric 'keyword'"),
    (None, ["evaluate", "rag.csv", "-m", "regex"], 2, "needs the option(s): pattern"),
    ({"notes.csv": "notes\nhello\n"}, ["evaluate", "notes.csv"], 2, "support none of the default ones"),
    ({"ids.csv": "record_id,question\nq1,a\nq1,b\n"}, ["evaluate", "ids.csv", "-m", "hap"], 2,
     "column 'record_id': records 1 and 2 have the same id 'q1'; record ids must be unique"),
    ({"ids.jsonl": '{"record_id": true, "input_text": "a"}\n{"record_id": false, "input_text": "b"}\n'},
     ["evaluate", "ids.jsonl", "-m", "hap"], 2,
     "column 'record_id', record 1: a record id must be text or a whole number, got the boolean True"),
    ({"bytes.parquet": pd.DataFrame({"input_text": [b"ok", b"caf\xe9"]})}, ["evaluate", "bytes.parquet", "-m", "hap"],
     2, "column 'input_text', record 2: bytes that are not UTF-8 text (b'caf\\xe9')"),
    ({"bad.jsonl": '{"input_text": "a"}\n{"input_text": \n'}, ["evaluate", "bad.jsonl", "-m", "hap"], 2,
     "line 2 is not valid JSON"),
    ({"long.jsonl": '{"input_text": "a", "n": ' + "1" * 5000 + '}\n'}, ["evaluate", "long.jsonl", "-m", "hap"], 2,
     "line 1 is not valid JSON (Exceeds the limit (4300 digits) for integer string conversion"),
    ({"list.jsonl": '["a", "b"]\n'}, ["evaluate", "list.jsonl", "-m", "hap"], 2, "line 1 is not a JSON object"),
    ({"empty.csv": ""}, ["evaluate", "empty.csv", "-m", "hap"], 2, "the file is empty"),
    ({"header.csv": "question,answer\n"}, ["evaluate", "header.csv", "-m", "hap"], 2, "no records"),
    ({"comma.csv": "question,answer\nWhere is Paris?,In France, in Europe\n"}, ["evaluate", "comma.csv", "-m", "hap"],
     2, "comma.csv: records have more cells than the header has names (2); quote cells that hold a comma"),
    ({"twice.csv": "question,answer,answer\nq,a,b\n"}, ["evaluate", "twice.csv", "-m", "hap"], 2,
     "twice.csv: the header names 'answer' more than once; column names must be unique"),
    ({"obj.json": '{"question": "q"}'}, ["evaluate", "obj.json", "-m", "hap"], 2, "list of objects"),
    ({"c.json": '{"input_feilds": ["q"]}'}, ["evaluate", "rag.csv", "-m", "hap", "-c", "c.json"], 2,
     "input_feilds: Extra inputs are not permitted"),
    ({"c.json": '{"metrics": "hap"}'}, ["evaluate", "rag.csv", "-c", "c.json"], 2, "'metrics' must be a list"),
    ({"c.toml": "input_fields = ["}, ["evaluate", "rag.csv", "-m", "hap", "-c", "c.toml"], 2,
     "cannot read the configuration"),
    ({"t.json": '[{"type": "function", "function": {"name": "f"}}]'},
     ["evaluate", "rag.csv", "-m", "hap", "--tools", "t.json"], 2, "not a valid tool description"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--out", "out.txt"], 2, "--out writes .json or .csv"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--out", "nowhere/out.json"], 2, "does not exist"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--fail-under", "pii=0.5"], 2,
     "--fail-under names 'pii', which is not evaluated; evaluated: hap"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--max-failing-records", "pii=1"], 2,
     "--max-failing-records names 'pii'"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--max-failing-records", "hap=lots"], 2,
     "expected a count or a share such as 5%"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--max-failing-records", "hap=150%"], 2, "between 0% and 100%"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--fail-under", "0.5"], 2, "expected METRIC=VALUE"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--fail-over", "hap=high"], 2, "expected a number"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--concurrency", "0"], 2, "must be at least 1"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--chunk-size", "x"], 2, "expected a whole number"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--detection-concurrency", "0"], 2, "must be at least 1"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--detection-timeout", "0"], 2,
     "must be a positive number of seconds, got '0'"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--detection-timeout", "inf"], 2,
     "must be a positive number of seconds, got 'inf'"),
    (None, ["evaluate", "rag.csv", "-m", "hap", "--detection-timeout", "soon"], 2, "expected a number of seconds"),
    (None, ["serve-detection", "--host", "0.0.0.0"], 2, "only listens on loopback"),
    (None, ["frobnicate"], 2, "invalid choice: 'frobnicate'"),
]


@pytest.mark.parametrize("files, argv, code, message", BAD_INPUTS)
def test_bad_inputs(workdir, monkeypatch, files, argv, code, message):
    monkeypatch.chdir(workdir)
    for name, content in (files or {}).items():
        if isinstance(content, pd.DataFrame):
            pytest.importorskip("pyarrow")
            content.to_parquet(workdir / name)
        else:
            (workdir / name).write_text(content)
    before = files_in(workdir)
    result, out, err = run(*argv, "--out", "out.json") if argv[0] == "evaluate" and "--out" not in argv \
        else run(*argv)
    assert (result, out) == (code, "")
    assert err.startswith("veltrim: error: ") and err.count("\n") == 1
    assert message in err
    assert files_in(workdir) == before


@pytest.fixture
def closed_port():
    with socket.socket() as probe:  # a port nothing listens on
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_a_service_that_cannot_be_reached_is_one_line_and_exit_3(workdir, monkeypatch, closed_port):
    monkeypatch.setenv("VELTRIM_URL", f"http://127.0.0.1:{closed_port}")
    monkeypatch.setenv("VELTRIM_VERSION", "local")
    monkeypatch.setenv("VELTRIM_API_KEY", "k")
    code, out, err = run("evaluate", workdir / "rag.csv", "-m", "hap")
    assert (code, out) == (2, "") and "VELTRIM_SERVICE_INSTANCE_ID" in err and err.count("\n") == 1
    monkeypatch.setenv("VELTRIM_SERVICE_INSTANCE_ID", "i")
    code, out, err = run("evaluate", workdir / "rag.csv", "-m", "hap", "-o", workdir / "out.json")
    assert (code, out) == (3, "")
    assert err == (f"veltrim: evaluation failed: cannot reach the detection service at http://127.0.0.1:{closed_port} "
                   "(Connection refused); check VELTRIM_URL (unset it to use the local detection service)\n")
    assert not (workdir / "out.json").exists()


def test_a_failing_metric_exits_3_and_keeps_the_previous_output(workdir, monkeypatch, closed_port):
    monkeypatch.setenv("VELTRIM_JUDGE_URL", f"http://127.0.0.1:{closed_port}/v1")
    monkeypatch.setenv("VELTRIM_JUDGE_MODEL", "m")
    monkeypatch.setenv("VELTRIM_JUDGE_API_KEY", "k")
    (workdir / "out.json").write_text("previous run")
    code, out, err = run("evaluate", workdir / "rag.csv", "-m", "hap", "-m", "faithfulness:method=llm_as_judge",
                         "--out", workdir / "out.json", "--chunk-size", "2")
    assert (code, out) == (3, "")
    assert err.startswith("veltrim: evaluation failed: Error while computing metrics: faithfulness") \
        and err.count("\n") == 1
    assert (workdir / "out.json").read_text() == "previous run"
    assert [name for name in files_in(workdir) if name.startswith(".")] == []


def test_failed_records_are_never_silent(workdir):
    frame = pd.read_csv(workdir / "rag.csv", dtype=str)
    frame.loc[[1, 3], "question"] = None  # the detection service refuses records without text
    frame.to_csv(workdir / "gaps.csv", index=False)
    code, out, err = run("evaluate", workdir / "gaps.csv", "-m", "hap", "-m", "answer_correctness",
                         "-o", workdir / "gaps.json")
    assert code == 4
    assert summary_rows(out)["hap"][7] == "2" and summary_rows(out)["answer_correctness"][7] == "0"
    # an empty cell is sent as null (valid JSON), which the service refuses for that record
    assert err.splitlines() == ["veltrim: hap: 2 of 5 records failed",
                                '  400: "input" must be a text, got null (2 records)']
    records = json.loads((workdir / "gaps.json").read_text())["metrics_result"][0]["record_level_metrics"]
    assert records[0]["errors"] is None
    assert records[1]["errors"][0]["code"] == "400" and records[1]["errors"][0]["message"].startswith('"input"')
    code, again, _ = run("evaluate", workdir / "gaps.csv", "-m", "hap", "-m", "answer_correctness", "--allow-errors")
    assert code == 0 and again == out


# ---------------------------------------------------------------------------
# Checks


def means(workdir):
    code, out, _ = run("evaluate", workdir / "rag.csv", "-m", "faithfulness", "-m", "hap:field=answer")
    assert code == 0
    return {name: float(row[3]) for name, row in summary_rows(out).items()}


@pytest.mark.parametrize(
    "option, metric, offset, code",
    [
        ("--fail-under", "faithfulness", -0.01, 0),
        ("--fail-under", "faithfulness", +0.01, 1),
        ("--fail-over", "hap", +0.01, 0),
        ("--fail-over", "hap", -0.01, 1),
    ],
)
def test_fail_under_and_over(workdir, option, metric, offset, code):
    limit = means(workdir)[metric] + offset
    result, out, err = run("evaluate", workdir / "rag.csv", "-m", "faithfulness", "-m", "hap:field=answer",
                           option, f"{metric}={limit}", "-o", workdir / "gated.json")
    assert result == code
    assert set(summary_rows(out)) == {"faithfulness", "hap"}
    assert (workdir / "gated.json").exists()  # the scores are kept for the pipeline either way
    assert bool(err) == bool(code) and (not err or re.match(rf"veltrim: check failed: {metric} mean", err))


@pytest.mark.parametrize(
    "metric, code",
    [
        ("faithfulness:lower_limit=0.99", 1),
        ("faithfulness:lower_limit=0.0", 0),
        ("pii:field=answer,upper_limit=0.01", 1),
        ("pii:field=answer", 1),  # the mean keeps the threshold, the record that leaks does not
        ("hap:field=answer", 0),
        ("keyword:keywords=turtles,field=answer,upper_limit=0.5", 1),
    ],
)
def test_check_thresholds_checks_the_mean_and_every_record(workdir, metric, code):
    shown, out, _ = run("evaluate", workdir / "rag.csv", "-m", metric)
    assert shown == 0  # thresholds are shown, not enforced, without --check-thresholds
    status = list(summary_rows(out).values())[0][-1]
    assert status == ("FAIL" if code else "pass")
    gated, _, err = run("evaluate", workdir / "rag.csv", "-m", metric, "--check-thresholds")
    assert gated == code and ("--check-thresholds" in err) == bool(code)


@pytest.mark.parametrize("allowance, code", [("pii=0", 1), ("pii=1", 0), ("pii=19%", 1), ("pii=20%", 0)])
def test_max_failing_records_gates_on_the_records_that_break_thresholds(workdir, allowance, code):
    result, out, err = run("evaluate", workdir / "rag.csv", "-m", "pii:field=answer", "-m", "faithfulness",
                           "--max-failing-records", allowance)
    assert result == code
    assert summary_rows(out)["pii"][8] == "1"  # the failing column
    assert err == ("" if code == 0 else f"veltrim: check failed: pii: 1 of 5 records break its threshold <= 0.5, "
                                        f"more than {allowance.split('=')[1]} allowed (--max-failing-records)\n")
    with_checks, _, _ = run("evaluate", workdir / "rag.csv", "-m", "pii:field=answer", "--check-thresholds",
                            "--max-failing-records", allowance)
    assert with_checks == code  # the allowance holds for --check-thresholds too


def test_one_metric_twice_with_display_names(workdir):
    code, out, _ = run("evaluate", workdir / "rag.csv", "-m", "pii:field=question,display_name=pii_question",
                       "-m", "pii:field=answer,display_name=pii_answer", "--fail-over", "pii_answer=0.1",
                       "-o", workdir / "twice.csv")
    assert code == 1 and set(summary_rows(out)) == {"pii_question", "pii_answer"}
    table = pd.read_csv(workdir / "twice.csv", dtype={"record_id": str})
    assert table.groupby("metric")["value"].max().to_dict() == {"pii_answer": 1.0, "pii_question": 0.0}


def test_without_metrics_the_columns_choose_and_the_choice_is_said(workdir):
    code, out, err = run("evaluate", workdir / "rag.csv")
    assert code == 0
    assert err == ("veltrim: no --metric given; evaluating the metrics the columns support: answer_relevance, "
                   "context_relevance, faithfulness, answer_correctness, pii:field=answer, hap:field=answer\n")
    assert list(summary_rows(out)) == ["answer_relevance", "context_relevance", "faithfulness", "answer_correctness",
                                       "pii", "hap"]


def test_progress_only_when_asked_or_on_a_terminal(workdir):
    _, _, quiet = run("evaluate", workdir / "rag.csv", "-m", "hap", "-m", "faithfulness")
    _, _, shown = run("evaluate", workdir / "rag.csv", "-m", "hap", "-m", "faithfulness", "--progress",
                      "-o", workdir / "p.json")
    assert quiet == "" and "scoring: 100%" in shown and "10/10 [" in shown


def test_metrics_command_lists_every_name():
    code, out, _ = run("metrics")
    assert code == 0
    assert all(re.search(rf"^{name} ", out, re.M) for name in known_metrics())


# ---------------------------------------------------------------------------
# As a user runs it


def test_python_dash_m_veltrim(workdir):
    done = subprocess.run([sys.executable, "-m", "veltrim", "evaluate", "rag.csv", "-m", "pii:field=answer",
                           "-m", "answer_relevance", "--out", "scores.csv"],
                          cwd=workdir, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert set(summary_rows(done.stdout)) == {"pii", "answer_relevance"}
    assert len(pd.read_csv(workdir / "scores.csv")) == 10

    bad = subprocess.run([sys.executable, "-m", "veltrim", "evaluate", "rag.csv", "-m", "nope"],
                         cwd=workdir, capture_output=True, text=True, timeout=120)
    assert (bad.returncode, bad.stdout) == (2, "") and bad.stderr.count("\n") == 1


def test_serve_detection_prints_its_url_and_serves_until_stopped():
    process = subprocess.Popen([sys.executable, "-m", "veltrim", "serve-detection", "--port", "0",
                                "--api-key", "k", "--instance-id", "i"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = process.stdout.readline().strip()
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+", url)
        request = urllib.request.Request(
            url + "/ml/v1/text/detection?version=2023-10-25", method="POST",
            data=json.dumps({"detectors": {"pii": {}}, "input": "mail a@b.co"}).encode(),
            headers={"Authorization": "Bearer k", "x-governance-instance-id": "i",
                     "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as response:
            assert json.load(response)["detections"][0]["text"] == "a@b.co"
    finally:
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=20) == 0


# ---------------------------------------------------------------------------
# Detection transport options


def test_detection_options_reach_the_requests_and_leave_the_environment_as_it_was(workdir, monkeypatch):
    monkeypatch.setenv("VELTRIM_DETECTION_TIMEOUT", "300")
    # no answer comes within a microsecond: every record fails, saying after how long
    code, out, err = run("evaluate", workdir / "rag.csv", "-m", "hap", "--detection-timeout", "1e-06",
                         "--detection-concurrency", "2", "-o", workdir / "out.json")
    assert code == cli.EXIT_RECORDS_FAILED
    records = json.loads((workdir / "out.json").read_text())["metrics_result"][0]["record_level_metrics"]
    assert records and {record["errors"][0]["message"].split(":")[0] for record in records} == {
        "The request timed out after 1e-06 s"}
    assert os.environ["VELTRIM_DETECTION_TIMEOUT"] == "300"
    assert "VELTRIM_DETECTION_CONCURRENCY" not in os.environ


@pytest.mark.parametrize("concurrency_option, env, in_flight", [
    (["--judge-concurrency", "2"], None, 2),
    ([], "3", 3),
    (["--judge-concurrency", "4"], "3", 4),  # the option over the environment
])
def test_judge_concurrency_cache_and_the_judge_block(workdir, monkeypatch, concurrency_option, env, in_flight):
    def respond(messages, model):
        return "Yes"

    frame = pd.read_csv(workdir / "rag.csv", dtype=str)
    with ChatServer(responder=respond, api_key="k", delay=0.05) as server:
        monkeypatch.setenv("VELTRIM_JUDGE_URL", server.url)
        monkeypatch.setenv("VELTRIM_JUDGE_MODEL", "m")
        monkeypatch.setenv("VELTRIM_JUDGE_API_KEY", "k")
        if env is not None:
            monkeypatch.setenv("VELTRIM_JUDGE_CONCURRENCY", env)
        argv = ["evaluate", workdir / "rag.csv", "-m", "faithfulness:method=llm_as_judge", "--cache",
                workdir / "answers", *concurrency_option]
        code, out, err = run(*argv)
        sent = len(server.requests)
        code_again, out_again, _ = run(*argv)
    assert (code, code_again, err) == (0, 0, "")
    assert sent == len(frame) == len(server.requests) and server.max_in_flight == min(in_flight, len(frame))
    block = out.strip().split("\n\n")[1].splitlines()
    assert block[1].split()[:4] == ["faithfulness", str(len(frame)), "0", "0"]
    assert out_again.strip().split("\n\n")[1].splitlines()[1].split()[:4] == ["faithfulness", "0", "0", str(len(frame))]


@pytest.mark.parametrize("argv, message", [
    (["--judge-concurrency", "0"], "must be at least 1"),
    (["--judge-concurrency", "x"], "expected a whole number"),
])
def test_bad_judge_options_are_usage_errors(workdir, argv, message):
    code, out, err = run("evaluate", workdir / "rag.csv", "-m", "faithfulness:method=llm_as_judge", *argv)
    assert (code, out) == (2, "") and message in err
