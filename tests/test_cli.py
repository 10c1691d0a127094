"""Tests of the ``veltrim`` command: exit codes, record formats, bad input, output files written whole
or not at all, checks that gate a pipeline, and the local detection service command. Most run
``main(argv)`` in-process; a few run ``python -m veltrim`` as a user would."""

import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import urllib.request
from pathlib import Path

import pandas as pd
import pytest

from veltrim import cli
from veltrim.metrics.registry import known_metrics

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for name in list(os.environ):
        if name.startswith("VELTRIM_"):
            monkeypatch.delenv(name)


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


def files(folder):
    return sorted(p.name for p in folder.iterdir())


def summary_rows(stdout):
    lines = stdout.strip().splitlines()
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


def test_parquet_without_pyarrow_is_a_clear_input_error(workdir, monkeypatch):
    path = workdir / "rag.parquet"
    path.write_bytes(b"PAR1 not really parquet PAR1")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "fastparquet", None)
    code, out, err = run("evaluate", path, "-m", "hap", "-o", workdir / "out.json")
    assert (code, out) == (2, "")
    assert "needs pyarrow" in err and err.count("\n") == 1
    assert "out.json" not in files(workdir)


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
# Errors: one line on stderr, exit status 2, nothing written


@pytest.mark.parametrize(
    "setup, argv, message",
    [
        (None, ["evaluate", "missing.csv", "-m", "hap"], "missing.csv: no such file"),
        (None, ["evaluate", "rag.csv", "-m", "hapx"], "unknown metric 'hapx' (did you mean 'hap'?); known metrics:"),
        (None, ["evaluate", "rag.csv", "-m", "keyword:foo=1"], "unknown option 'foo' for metric 'keyword'"),
        (None, ["evaluate", "rag.csv", "-m", "regex"], "needs the option(s): pattern"),
        (None, ["evaluate", "rag.csv"], "no metrics"),
        (None, ["evaluate", "rag.csv", "-m", "hap", "-m", "hap"], "more than once: hap"),
        (None, ["evaluate", "rag.csv", "-m", "hap", "--out", "out.txt"], "--out writes .json or .csv"),
        (None, ["evaluate", "rag.csv", "-m", "hap", "--out", "nowhere/out.json"], "does not exist"),
        (None, ["evaluate", "rag.csv", "-m", "hap", "--fail-under", "pii=0.5"], "--fail-under names 'pii'"),
        (None, ["evaluate", "rag.csv", "-m", "hap", "--fail-under", "0.5"], "expected METRIC=VALUE"),
        (None, ["evaluate", "rag.csv", "-m", "hap", "--fail-over", "hap=high"], "expected a number"),
        (None, ["evaluate", "rag.csv", "-m", "hap", "--concurrency", "0"], "must be at least 1"),
        (None, ["evaluate", "rag.csv", "-m", "faithfulness:method=llm_as_judge"], "needs a judge model"),
        (None, ["evaluate", "rag.txt", "-m", "hap"], "unknown record format '.txt'"),
        (("bad.jsonl", '{"input_text": "a"}\n{"input_text": \n'), ["evaluate", "bad.jsonl", "-m", "hap"],
         "line 2 is not valid JSON"),
        (("list.jsonl", '["a", "b"]\n'), ["evaluate", "list.jsonl", "-m", "hap"], "line 1 is not a JSON object"),
        (("empty.csv", ""), ["evaluate", "empty.csv", "-m", "hap"], "the file is empty"),
        (("header.csv", "question,answer\n"), ["evaluate", "header.csv", "-m", "hap"], "no records"),
        (("obj.json", '{"question": "q"}'), ["evaluate", "obj.json", "-m", "hap"], "list of objects"),
        (("c.json", '{"input_feilds": ["q"]}'), ["evaluate", "rag.csv", "-m", "hap", "-c", "c.json"],
         "input_feilds: Extra inputs are not permitted"),
        (("c.json", '{"metrics": "hap"}'), ["evaluate", "rag.csv", "-c", "c.json"], "'metrics' must be a list"),
        (("c.toml", 'input_fields = ['), ["evaluate", "rag.csv", "-m", "hap", "-c", "c.toml"],
         "cannot read the configuration"),
        (("t.json", '[{"type": "function", "function": {"name": "f"}}]'),
         ["evaluate", "rag.csv", "-m", "hap", "--tools", "t.json"], "not a valid tool description"),
        (None, ["serve-detection", "--host", "0.0.0.0"], "only listens on loopback"),
        (None, ["frobnicate"], "invalid choice: 'frobnicate'"),
    ],
)
def test_usage_and_input_errors(workdir, monkeypatch, setup, argv, message):
    monkeypatch.chdir(workdir)
    if setup:
        (workdir / setup[0]).write_text(setup[1])
    before = files(workdir)
    code, out, err = run(*argv, "--out", "out.json") if argv[0] == "evaluate" and "--out" not in argv \
        else run(*argv)
    assert (code, out) == (2, "")
    assert err.startswith("veltrim: error: ") and err.count("\n") == 1
    assert message in err
    assert files(workdir) == before


def test_a_failing_metric_exits_3_and_keeps_the_previous_output(workdir):
    (workdir / "c.json").write_text('{"reference_fields": ["no_such_column"]}')
    (workdir / "out.json").write_text("previous run")
    code, out, err = run("evaluate", workdir / "rag.csv", "-m", "answer_correctness", "-c", workdir / "c.json",
                         "--out", workdir / "out.json")
    assert (code, out) == (3, "")
    assert err.startswith("veltrim: evaluation failed: Error while computing metrics") and err.count("\n") == 1
    assert (workdir / "out.json").read_text() == "previous run"
    assert [name for name in files(workdir) if name.startswith(".")] == []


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
        ("pii:field=answer", 0),
        ("regex:pattern=(,lower_limit=0", 1),  # every record failed: nothing to check is a failure
    ],
)
def test_check_thresholds(workdir, metric, code):
    shown, out, _ = run("evaluate", workdir / "rag.csv", "-m", metric)
    assert shown == 0  # thresholds are shown, not enforced, without --check-thresholds
    status = list(summary_rows(out).values())[0][-1]
    assert status == ("FAIL" if code else "pass")
    gated, _, err = run("evaluate", workdir / "rag.csv", "-m", metric, "--check-thresholds")
    assert gated == code and ("--check-thresholds" in err) == bool(code)


def test_progress_only_when_asked_or_on_a_terminal(workdir):
    _, _, quiet = run("evaluate", workdir / "rag.csv", "-m", "hap", "-m", "faithfulness")
    _, _, shown = run("evaluate", workdir / "rag.csv", "-m", "hap", "-m", "faithfulness", "--progress")
    assert quiet == "" and "2/2 metrics" in shown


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
