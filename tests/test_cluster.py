"""Evaluating on a Dask cluster: two worker processes on loopback against a one-process run."""

import asyncio
import importlib
import io
import json
import os
import pickle
import signal
import subprocess
import sys
from pathlib import Path
from typing import Any

import pandas as pd
import pytest
from support.openai_server import ChatServer

pytest.importorskip("distributed")
dd = pytest.importorskip("dask.dataframe")
from distributed import Client, LocalCluster  # noqa: E402

import veltrim  # noqa: E402
from veltrim import cli, cluster  # noqa: E402
from veltrim.config import GenAIConfiguration  # noqa: E402
from veltrim.entities.metric import GenAIMetric  # noqa: E402
from veltrim.metrics.registry import parse_metric  # noqa: E402
from veltrim.records import DataInputError  # noqa: E402

STAMP = "2026-01-01T00:00:00"
ANSWERS = [
    "Item {i} is blue.",
    "Item {i} is red, write to owner{i}@example.com for more.",
    "It is blue, call 415-555-01{i:02d} to ask.",
    "Nobody knows what item {i} looks like.",
    "Item {i} is a blue and red thing of size {i}.",
]


def make_table(count: int, ids: bool = True) -> pd.DataFrame:
    rows = []
    for i in range(count):
        row = {
            "question": f"What colour is item {i}?",
            "answer": ANSWERS[i % len(ANSWERS)].format(i=i % 100),
            "contexts": [f"Item {i} is blue.", f"Item {i} was made in {1900 + i}."],
            "ground_truth": f"Item {i} is blue." if i % 3 else f"Item {i} is red.",
            "record_timestamp": STAMP,
        }
        if ids:
            row = {"record_id": f"rec-{i:04d}", **row}
        rows.append(row)
    return pd.DataFrame(rows)


def rows_between(bounds: tuple[int, int], count: int = 60, ids: bool = True) -> pd.DataFrame:
    """One partition of ``make_table(count)`` (built again on the worker)."""
    start, stop = bounds
    return make_table(count, ids).iloc[start:stop].reset_index(drop=True)


def partitioned(bounds: list[tuple[int, int]], count: int = 60, ids: bool = True) -> Any:
    return dd.from_map(rows_between, bounds, count=count, ids=ids, meta=make_table(1, ids).iloc[:0],
                       enforce_metadata=False)


def to_dask(table: pd.DataFrame, partitions: int) -> Any:
    """``table`` in ``partitions`` partitions, its cells as they are (Dask would turn object columns to text)."""
    import dask

    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_pandas(table, npartitions=partitions, sort=False)


def judge_function(prompt: Any) -> str:
    return "Yes" if "blue" in str(prompt) else "No"


def chat_responder(messages: list[dict[str, Any]], model: str) -> str:
    text = "\n".join(message["content"] for message in messages)
    return json.dumps({"explanation": "", "selected_option": "Yes" if "blue" in text else "No"})


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0") as local, Client(local) as connected:
        yield connected


@pytest.fixture(scope="module")
def chat_judge():
    from veltrim.entities.credentials import OpenAICredentials
    from veltrim.entities.foundation_model import OpenAIFoundationModel, OpenAIModelProvider

    with ChatServer(responder=chat_responder, api_key="judge-key") as server:
        yield OpenAIFoundationModel(model_id="judge", provider=OpenAIModelProvider(
            credentials=OpenAICredentials(api_key="judge-key", url=server.url)))


@pytest.fixture(autouse=True)
def _no_settings(no_veltrim_settings):
    """The shell's VELTRIM_* variables reach neither this process nor (through it) the runs."""


LEXICAL = ["faithfulness:method=token_recall", "answer_correctness:method=token_precision",
           "context_relevance:method=token_recall", "answer_relevance:method=token_recall"]
DETECTION = ["pii:field=answer", "keyword:keywords=red|blue", "regex:pattern=[0-9]{3}-", "hap"]
CRITERIA = ["criteria:name=blue,description=Is the {answer} about a blue thing?,options=Yes=1|No=0"]


@pytest.mark.parametrize("metrics, judge, bounds, chunk_size", [
    pytest.param(LEXICAL, None, [(0, 20), (20, 30), (30, 60)], 10, id="lexical"),
    # library means combine their parts' means: parts running over partitions' ends must be those of one run
    # (with parts cut at each partition's end instead, answer_correctness's mean here is 0.4108, not 0.4109)
    pytest.param(LEXICAL, None, [(0, 5), (5, 8), (8, 17), (17, 49), (49, 60)], 3,
                 id="lexical-uneven"),
    pytest.param(DETECTION, None, [(0, 7), (7, 7), (7, 31), (31, 60)], 10, id="detection-uneven-and-empty"),
    pytest.param(CRITERIA, "endpoint", [(0, 13), (13, 40), (40, 60)], 8, id="criteria-endpoint-judge"),
    pytest.param(["faithfulness:method=llm_as_judge"], "function", [(0, 20), (20, 60)], 10,
                 id="library-function-judge"),
])
def test_a_cluster_run_equals_a_one_process_run(client, chat_judge, metrics, judge, bounds, chunk_size):
    judge = {"endpoint": chat_judge, "function": judge_function, None: None}[judge]
    one = veltrim.evaluate(make_table(60), metrics, judge=judge, chunk_size=chunk_size)
    many = veltrim.evaluate(partitioned(bounds), metrics, judge=judge, chunk_size=chunk_size, client=client)
    assert many.metrics_result == one.metrics_result
    assert many.summary_text() == one.summary_text()
    assert [r.record_id for r in many.metrics_result[0].record_level_metrics] == list(make_table(60)["record_id"])


def test_judge_settings_reach_the_workers_and_a_shared_cache_answers_the_second_run(client, chat_judge, tmp_path):
    bounds = [(0, 13), (13, 40), (40, 60)]
    first = veltrim.evaluate(partitioned(bounds), CRITERIA, judge=chat_judge, chunk_size=8, client=client,
                             judge_concurrency=3, cache_dir=tmp_path / "answers")
    again = veltrim.evaluate(partitioned(bounds), CRITERIA, judge=chat_judge, chunk_size=8, client=client,
                             judge_concurrency=3, cache_dir=tmp_path / "answers")
    (label,) = first.judge_usage
    assert first.judge_usage[label]["requests"] == 60 and first.judge_usage[label]["cache_hits"] == 0
    assert again.judge_usage[label]["requests"] == 0 and again.judge_usage[label]["cache_hits"] == 60
    assert again.metrics_result == first.metrics_result


@pytest.mark.parametrize("suffix", [".csv", ".jsonl", ".parquet"])
def test_a_glob_of_files_is_read_one_partition_per_file(client, tmp_path, suffix):
    table = make_table(45, ids=False)
    whole = tmp_path / f"whole{suffix}"
    parts = [table.iloc[:10], table.iloc[10:11], table.iloc[11:45]]
    for number, part in enumerate([table] + parts):
        path = whole if number == 0 else tmp_path / f"part-{number}{suffix}"
        if suffix == ".csv":
            part.assign(contexts=part["contexts"].map(json.dumps)).to_csv(path, index=False)
        elif suffix == ".jsonl":
            part.to_json(path, orient="records", lines=True)
        else:
            part.to_parquet(path, index=False)
    metrics = ["pii:field=answer", "keyword:keywords=red"]
    one = veltrim.evaluate(whole, metrics, chunk_size=4)
    many = veltrim.evaluate(str(tmp_path / f"part-*{suffix}"), metrics, chunk_size=4, client=client)
    assert many.metrics_result == one.metrics_result
    # a table without ids is numbered across the files, in order
    assert [r.record_id for r in many.metrics_result[0].record_level_metrics] == [str(n) for n in range(1, 46)]


@pytest.mark.parametrize("how", ["table-with-client", "file-with-scheduler", "dask-frame-without-client"])
def test_other_inputs_are_cut_into_whole_parts_and_a_run_without_client_runs_here(
        client, tmp_path, monkeypatch, how):
    import distributed

    table, metrics = make_table(60), LEXICAL + ["keyword:keywords=red"]
    bar = io.StringIO()
    options: dict[str, Any] = {"chunk_size": 7, "progress": bar}
    if how == "table-with-client":
        data, options["client"] = table, client
    elif how == "file-with-scheduler":
        data, options["scheduler"] = tmp_path / "records.jsonl", client.scheduler.address
        table.to_json(data, orient="records", lines=True)
    else:
        def no_client(*args: Any, **kwargs: Any) -> Any:
            raise ValueError("No clients found")

        monkeypatch.setattr(distributed, "get_client", no_client)
        data = partitioned([(0, 21), (21, 42), (42, 60)])
    many = veltrim.evaluate(data, metrics, **options)
    assert many.metrics_result == veltrim.evaluate(table, metrics, chunk_size=7).metrics_result
    assert f"{60 * len(metrics)}/{60 * len(metrics)}" in bar.getvalue()


def _with_ids(values: list[Any]):
    def change(table: pd.DataFrame) -> pd.DataFrame:
        return table.assign(record_id=values)
    return change


@pytest.mark.parametrize("change", [
    pytest.param(_with_ids(list(range(100, 130))), id="whole-number-ids-become-text"),
    pytest.param(_with_ids([f"a{n}" for n in range(29)] + ["a3"]), id="an-id-repeated-in-another-partition"),
    pytest.param(_with_ids([f"a{n}" for n in range(20)] + [None] * 10), id="ids-missing-in-one-partition"),
    pytest.param(_with_ids([f"a{n}" for n in range(12)] + [True] + [f"b{n}" for n in range(17)]),
                 id="a-boolean-id"),
    pytest.param(lambda t: t.assign(answer=t["answer"].where(t.index != 17, b"\xff\xfe")), id="bytes-not-utf8"),
])
def test_ids_and_cells_are_checked_on_the_whole_table_before_anything_runs(client, change):
    table = change(make_table(30, ids=False))
    metrics = ["keyword:keywords=red"]
    try:
        expected = veltrim.evaluate(table, metrics, chunk_size=5)
    except DataInputError as error:
        with pytest.raises(DataInputError) as raised:
            veltrim.evaluate(to_dask(table, 3), metrics, chunk_size=5, client=client)
        assert str(raised.value) == str(error)
        return
    many = veltrim.evaluate(to_dask(table, 3), metrics, chunk_size=5, client=client)
    assert many.metrics_result == expected.metrics_result


# ---------------------------------------------------------------------------
# Failures


class KillsItsWorkerOnce(GenAIMetric):
    """The inner metric; the first time it sees ``trigger`` the worker process dies (``marker`` remembers)."""

    inner: GenAIMetric
    trigger: str
    marker: str

    def evaluate(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        if self.trigger in set(data["record_id"]) and not os.path.exists(self.marker):
            Path(self.marker).write_text(str(os.getpid()))
            os.kill(os.getpid(), signal.SIGKILL)
        return self.inner.evaluate(data, configuration, **kwargs)


class FailsOn(GenAIMetric):
    """The inner metric, raising on parts holding ``trigger``: always, or only before ``marker`` exists."""

    inner: GenAIMetric
    trigger: str
    marker: str | None = None

    def evaluate(self, data: Any, configuration: Any, **kwargs: Any) -> Any:
        if self.trigger in set(data["record_id"]):
            if self.marker is None:
                raise RuntimeError(f"cannot score the part holding {self.trigger}")
            if not os.path.exists(self.marker):
                Path(self.marker).touch()
                raise RuntimeError(f"a passing fault at {self.trigger}")
        return self.inner.evaluate(data, configuration, **kwargs)


def test_a_worker_killed_mid_run_is_replaced_and_the_result_is_whole(client, tmp_path):
    inner = parse_metric("pii:field=answer")
    marker = tmp_path / "killed"
    killer = KillsItsWorkerOnce(name=inner.name, display_name=inner.display_name, inner=inner,
                                trigger="rec-0035", marker=str(marker))
    before = set(client.scheduler_info()["workers"])
    many = veltrim.evaluate(partitioned([(0, 20), (20, 40), (40, 60)]), [killer], chunk_size=10, client=client)
    assert marker.exists()  # a worker did die
    one = veltrim.evaluate(make_table(60), [inner], chunk_size=10)
    assert many.metrics_result == one.metrics_result
    client.wait_for_workers(2)
    assert set(client.scheduler_info()["workers"]) != before


@pytest.mark.parametrize("fails, retries, partition", [
    ("always", 2, 1),
    ("once", 0, 2),
    ("once", 1, None),
])
def test_a_partition_is_retried_and_one_that_keeps_failing_fails_the_run(client, tmp_path, fails, retries, partition):
    inner = parse_metric("keyword:keywords=red")
    trigger = {"always": "rec-0025", "once": "rec-0045"}[fails]
    metric = FailsOn(name=inner.name, display_name=inner.display_name, inner=inner, trigger=trigger,
                     marker=None if fails == "always" else str(tmp_path / "failed-once"))
    data = partitioned([(0, 20), (20, 40), (40, 60)])
    if partition is None:
        many = veltrim.evaluate(data, [metric], chunk_size=10, client=client, retries=retries)
        assert many.metrics_result == veltrim.evaluate(make_table(60), [inner], chunk_size=10).metrics_result
        return
    with pytest.raises(cluster.ClusterEvaluationError, match=f"partition {partition} failed: RuntimeError: ") as raised:
        veltrim.evaluate(data, [metric], chunk_size=10, client=client, retries=retries)
    assert raised.value.partition == partition and trigger in raised.value.reason


def _part_rows(folder: Path, part_format: str) -> pd.DataFrame:
    frames = []
    for name in json.loads((folder / cluster.SUMMARY_FILE).read_text())["parts"]:
        if part_format == "jsonl":
            lines = (folder / name).read_text().splitlines()
            frames.append(pd.DataFrame([json.loads(line) for line in lines]))
        else:
            frames.append(pd.read_parquet(folder / name))
    return pd.concat(frames, ignore_index=True)


NUMBERS = ["pii:field=answer", "keyword:keywords=red", "faithfulness:method=token_recall"]
TEXTS = ["criteria:name=colour,description=Is the {answer} about a blue thing?,options=Yes|No,value_type=categorical",
         "keyword:keywords=blue"]


@pytest.mark.parametrize("part_format, metrics", [
    ("jsonl", NUMBERS), ("parquet", NUMBERS), ("jsonl", TEXTS), ("parquet", TEXTS)])
def test_record_results_are_written_per_partition(client, chat_judge, tmp_path, part_format, metrics):
    out = tmp_path / "results"
    many = veltrim.evaluate(partitioned([(0, 20), (20, 40), (40, 60)]), metrics, chunk_size=10, client=client,
                            output=out, part_format=part_format, judge=chat_judge)
    one = veltrim.evaluate(make_table(60), metrics, chunk_size=10, judge=chat_judge)
    assert many.summary_view().rows() == one.summary_view().rows() and many.passed == one.passed
    assert [a.model_copy(update={"record_level_metrics": []}) for a in one.metrics_result] == many.metrics_result
    written = json.loads((out / cluster.SUMMARY_FILE).read_text())
    assert written["summary"] == json.loads(json.dumps(one.summary_view().rows()))
    assert sorted(path.name for path in out.iterdir()) == sorted(written["parts"] + [cluster.SUMMARY_FILE])
    assert [Path(path).name for path in many.parts] == written["parts"]
    mine, theirs = many.to_df(), one.to_df()
    for frame in (mine, theirs):
        frame["value"] = [None if pd.isna(v) else v for v in frame["value"]]
        frame["passed"] = [None if pd.isna(v) else bool(v) for v in frame["passed"]]
    pd.testing.assert_frame_equal(mine.astype(object).where(mine.notna(), None),
                                  theirs.astype(object).where(theirs.notna(), None))
    with pytest.raises(ValueError, match="per partition"):
        many.to_json()


def test_a_failed_run_leaves_complete_files_and_the_earlier_summary(client, tmp_path):
    inner = parse_metric("keyword:keywords=red")
    out = tmp_path / "results"
    good = partitioned([(0, 20), (20, 40), (40, 60)])
    veltrim.evaluate(good, [inner], chunk_size=10, client=client, output=out)
    # the failing run evaluates other metrics: its files would differ from the earlier ones
    inner = parse_metric("keyword:keywords=blue")
    def contents() -> dict[str, Any]:
        return {path.name: path.read_bytes() if path.is_file() else sorted(path.iterdir()) for path in out.iterdir()}

    earlier = contents()
    failing = FailsOn(name=inner.name, display_name=inner.display_name, inner=inner, trigger="rec-0050")
    with pytest.raises(cluster.ClusterEvaluationError, match="partition 2 failed"):
        veltrim.evaluate(good, [failing], chunk_size=10, client=client, output=out, retries=0)
    assert contents() == earlier  # the earlier run's files as they were, nothing of the failed run left


# ---------------------------------------------------------------------------
# Detection on the workers


def _service_url() -> str | None:
    return None if cluster._service is None else cluster._service[0].url


def test_each_worker_starts_one_local_detection_service_and_reuses_it(client):
    data = partitioned([(0, 15), (15, 30), (30, 45), (45, 60)])
    veltrim.evaluate(data, ["pii:field=answer"], chunk_size=10, client=client)
    first = client.run(_service_url)
    veltrim.evaluate(data, ["hap"], chunk_size=10, client=client)
    assert client.run(_service_url) == first
    urls = [url for url in first.values() if url is not None]
    assert urls and len(set(urls)) == len(urls)
    assert all(url.startswith("http://127.0.0.1:") for url in urls)


def test_a_configured_detection_service_is_used_by_the_workers(client):
    from veltrim.api import _local_client, _local_credentials
    from veltrim.services.detection import DetectionServiceThread

    api_key, instance_id = _local_credentials()
    data = partitioned([(0, 30), (30, 60)])
    one = veltrim.evaluate(make_table(60), DETECTION, chunk_size=10)
    with DetectionServiceThread(api_key=api_key, instance_id=instance_id) as service:
        configured = _local_client(service.url, api_key, instance_id)
        many = veltrim.evaluate(data, DETECTION, chunk_size=10, client=client, api_client=configured)
    assert many.metrics_result == one.metrics_result
    # the service is gone: a run that needs it fails before anything runs
    with pytest.raises(veltrim.api.ServiceUnreachableError):
        veltrim.evaluate(data, DETECTION, chunk_size=10, client=client, api_client=configured)


# ---------------------------------------------------------------------------
# Pickling


def _tool(city: str) -> str:
    """Look up the weather of a city."""
    return city


def _metric_texts() -> list[str]:
    from veltrim.metrics.registry import known_metrics

    options = {"topic_relevance": ":system_prompt=about colours", "keyword": ":keywords=a|b",
               "regex": ":pattern=a.c", "criteria": ":name=c,description=Is {answer} kind?,options=Yes=1|No=0"}
    return [name + options.get(name, "") for name in known_metrics()]


def _provider_objects() -> list[Any]:
    from veltrim.api import _local_client
    import veltrim.judges
    from veltrim.providers.brisol import ArbitraProvider
    from veltrim.providers.quillon import TesselColumnMapping, TesselProvider
    from veltrim.providers.varden import DetectorsProvider

    criterion = parse_metric("criteria:name=kind,description=Is {answer} kind?,options=Yes=1|No=0")

    configuration = GenAIConfiguration(input_fields=["question"], output_fields=["answer"])
    return [
        DetectorsProvider(configuration=configuration, metric_name="hap", metric_display_name="HAP",
                          api_client=_local_client("http://127.0.0.1:9", "key", "instance")),
        TesselProvider(configuration=configuration, metric_name="faithfulness", metric_display_name="Faithfulness",
                       metric_method="token_recall", metric_prefix="tessel"),
        TesselColumnMapping(question="q", answer="a", contexts="c", ground_truths="g"),
        ArbitraProvider(metric_name="kind", display_name="Kind", value_type="numeric",
                        llm_judge=veltrim.judges.as_judge(judge_function), options=criterion.options,
                        criteria_description="Is {answer} kind?", compute_token_count=True),
    ]


def _state(value: Any) -> Any:
    """What an object holds, down to values that compare by value (pydantic models, texts, numbers)."""
    if hasattr(value, "model_dump") or not hasattr(value, "__dict__") or isinstance(value, type):
        return value
    return {name: _state(item) for name, item in vars(value).items()}


@pytest.mark.parametrize("make", [
    pytest.param(lambda: [parse_metric(text) for text in _metric_texts()], id="every-metric"),
    pytest.param(lambda: [GenAIConfiguration(input_fields="q", tools=[_tool], llm_judge=veltrim.judges.as_judge(
        judge_function))], id="configuration-with-tools-and-function-judge"),
    pytest.param(_provider_objects, id="compiled-module-classes"),
])
def test_configuration_metric_and_compiled_objects_survive_a_pickle_round_trip(make):
    import veltrim.judges  # noqa: F401

    cluster._import_dask()
    for value in make():
        again = pickle.loads(pickle.dumps(value))
        assert type(again) is type(value)
        assert _state(again) == _state(value)


def test_every_compiled_function_pickles_by_reference():
    from veltrim.pickling import COMPILED_MODULES, compiled_functions, register

    register()
    found = [(module, name, function) for module in COMPILED_MODULES
             for name, function in compiled_functions(importlib.import_module(module))]
    assert {module for module, _, _ in found} >= {"veltrim.evaluators.impl.calvex", "veltrim.providers.quillon"}
    for module, name, function in found:
        assert pickle.loads(pickle.dumps(function)) is function, f"{module}.{name}"


# ---------------------------------------------------------------------------
# Entry points


def test_the_asynchronous_entry_point_runs_on_the_cluster(client):
    data = partitioned([(0, 25), (25, 60)])
    many = asyncio.run(veltrim.evaluate_async(data, DETECTION[:2], chunk_size=10, client=client))
    assert many.metrics_result == veltrim.evaluate(make_table(60), DETECTION[:2], chunk_size=10).metrics_result


@pytest.fixture
def records_file(tmp_path):
    path = tmp_path / "records.csv"
    table = make_table(30)
    table.assign(contexts=table["contexts"].map(json.dumps)).to_csv(path, index=False)
    return path


@pytest.mark.parametrize("how", ["workers", "scheduler", "scheduler-out-folder"])
def test_the_command_runs_on_a_cluster(client, records_file, tmp_path, capsys, how):
    base = ["evaluate", str(records_file), "-m", "pii:field=answer", "-m", "keyword:keywords=red", "--no-progress",
            "--chunk-size", "7"]
    assert cli.main(base) == 0
    expected = capsys.readouterr().out
    extra = {"workers": ["--workers", "2"], "scheduler": ["--scheduler", client.scheduler.address],
             "scheduler-out-folder": ["--scheduler", client.scheduler.address, "--out", str(tmp_path / "out")]}[how]
    assert cli.main(base + extra) == 0
    assert capsys.readouterr().out == expected
    if how == "scheduler-out-folder":
        rows = _part_rows(tmp_path / "out", "jsonl")
        assert list(rows["record_id"][rows["metric"] == "pii"]) == list(make_table(30)["record_id"])


@pytest.mark.parametrize("extra, message", [
    (["--workers", "0"], "--workers: must be at least 1"),
    (["--workers", "2", "--scheduler", "tcp://127.0.0.1:9"], "not allowed with argument"),
    (["--workers", "2", "--out", "scores.jsn"], "scores.jsn: on a cluster --out names a .json or .csv file"),
    (["--workers", "2", "--part-format", "csv"], "invalid choice: 'csv'"),
])
def test_cluster_options_of_the_command_are_checked_before_a_cluster_starts(records_file, tmp_path, monkeypatch,
                                                                            capsys, extra, message):
    def no_cluster(workers: int) -> Any:
        raise AssertionError("no cluster may start")

    monkeypatch.setattr(cluster, "local_cluster", no_cluster)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["evaluate", str(records_file), "-m", "keyword:keywords=red"] + extra) == cli.EXIT_USAGE
    assert message in capsys.readouterr().err


def test_dask_is_imported_only_for_a_cluster_run(tmp_path):
    code = ("import sys, veltrim; r = veltrim.evaluate([{'answer': 'red', 'question': 'q'}], "
            "['keyword:keywords=red']); print(r.metrics_result[0].total_records, 'dask' in sys.modules, "
            "'distributed' in sys.modules)")
    env = {key: value for key, value in os.environ.items() if not key.startswith("VELTRIM_")}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "False", "False"]

