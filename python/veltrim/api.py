"""The public entry points: ``evaluate`` and ``evaluate_async`` over a table of records.

::

    import veltrim

    result = veltrim.evaluate("examples/rag.csv", ["faithfulness", "pii:field=answer"])
    print(result.summary_text())
    result.to_df(); result.to_df(wide=True); result.to_json("scores.json"); result.to_csv("scores.csv")

Both entry points share one preparation (``prepare``), which checks everything before the
first metric runs: the records are read, every metric's columns are found in the table
(case does not matter), options and optional packages are checked, judges and the detection
service are found. Then the table is evaluated in parts of ``chunk_size`` records through the
evaluation driver, and the parts' results are combined into the result of the whole table
(``veltrim.combine``); a progress bar advances as each metric finishes each part.

Defaults that need nothing configured:

- detection metrics ("hap", "pii", ...) run against a local detection service
  started in-process on a loopback port for the evaluation and stopped after
  it, unless an API client is given or ``VELTRIM_URL`` names a service (which
  must be reachable: ``ServiceUnreachableError`` otherwise, before anything runs);
- library metrics use sentence embeddings ("sentence_bert_mini_lm") where the
  embeddings extra is installed, else their lexical method ("token_recall"),
  unless another method is asked for;
- judge metrics use the ``judge`` argument, the configuration's ``llm_judge``,
  or the ``VELTRIM_JUDGE_*`` endpoint (``veltrim.judges``);
- with no metrics named, the metrics the table's columns support.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import secrets
import socket
import uuid
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, AsyncIterator, Iterator, Mapping, Sequence
from urllib.parse import urlsplit

from tessel.memo import evaluation_memo
from veltrim.combine import MetricTally
from veltrim.entities.metric import GenAIMetric
from veltrim.judges import (
    JUDGE_ENV_API_KEY,
    JUDGE_ENV_MODEL,
    JUDGE_ENV_URL,
    JudgeNotConfiguredError,
    apply_judge,
    judge_from_environment,
)
from veltrim.preflight import (
    MetricSetupError,
    MissingColumnError,
    check_metrics,
    infer_configuration,
    match_metric_columns,
    metric_labels,
    resolve_configuration,
    resolve_metrics,
    supported_metrics,
    text_columns,
)
from veltrim.progress import Progress, ReportingMetric
from veltrim.records import RECORD_FORMATS, DataInputError, as_table, prepare_table, read_records
from veltrim.result import EvaluationResult, OutputError, ResultFiles, Summary, build_result, write_atomically

if TYPE_CHECKING:  # pragma: no cover
    import pandas as pd

    from veltrim.clients.api_client import APIClient
    from veltrim.config import AgenticAIConfiguration, GenAIConfiguration

__all__ = [
    "DEFAULT_CHUNK_SIZE",
    "DataInputError",
    "Evaluation",
    "EvaluationResult",
    "JUDGE_ENV_API_KEY",
    "JUDGE_ENV_MODEL",
    "JUDGE_ENV_URL",
    "JudgeNotConfiguredError",
    "MetricSetupError",
    "MissingColumnError",
    "OutputError",
    "RECORD_FORMATS",
    "ServiceUnreachableError",
    "evaluate",
    "evaluate_async",
    "infer_configuration",
    "judge_from_environment",
    "prepare",
    "read_records",
    "resolve_metrics",
    "write_atomically",
]

SERVICE_ENV_URL = "VELTRIM_URL"
# Records per part: small enough that memory stays bounded and the progress bar moves, large
# enough that the per-part cost (a driver run, an HTTP session per detection metric) is lost
# in the work.
DEFAULT_CHUNK_SIZE = 1000
# How long the reachability check of a configured detection service waits for a connection.
SERVICE_CHECK_TIMEOUT = 5.0
# Processes of its own that the local detection service runs in for an evaluation; 0 runs it on a
# thread of the evaluating process instead (sharing its interpreter lock: slower, but no process).
SERVICE_ENV_WORKERS = "VELTRIM_LOCAL_SERVICE_WORKERS"
DEFAULT_LOCAL_SERVICE_WORKERS = 1


class ServiceUnreachableError(ConnectionError):
    """The detection service that the API client (or ``VELTRIM_URL``) names cannot be reached."""


# ---------------------------------------------------------------------------
# The detection service


def _uses_detection(metrics: Sequence[GenAIMetric]) -> GenAIMetric | None:
    """The first detection metric among ``metrics`` and their dependencies (None: there is none)."""
    from veltrim.metrics.registry import DETECTION_SERVICE, provider_of

    pending = list(metrics)
    while pending:
        metric = pending.pop(0)
        if provider_of(metric) == DETECTION_SERVICE:
            return metric
        pending.extend(metric.metric_dependencies)
    return None


def _service_client(metrics: Sequence[GenAIMetric], api_client: Any) -> tuple[Any, bool]:
    """The API client to pass on, and whether a local detection service must be started instead.

    A given client is used as it is. Without one, detection metrics use the
    service the ``VELTRIM_*`` variables name (a client read from the
    environment now, not one cached from an earlier call) or, when
    ``VELTRIM_URL`` is unset, a local service.
    """
    if api_client is not None or _uses_detection(metrics) is None:
        return api_client, False
    if not os.environ.get(SERVICE_ENV_URL, "").strip():
        return None, True
    from veltrim.clients.api_client import APIClient

    return APIClient(), False


def _check_service(metric: GenAIMetric, configuration: Any, api_client: Any) -> None:
    """Fail before anything runs when the configured detection service cannot be used or reached."""
    from veltrim.metrics.registry import unwrap
    from veltrim.providers.varden import DetectorsProvider

    inner = unwrap(metric)
    try:
        provider = DetectorsProvider(configuration=configuration, metric_name=inner.name,
                                     metric_display_name=inner.shown_name(), metric_method=inner.method,
                                     api_client=api_client)
    except Exception as error:  # the provider's own words: no client, no service instance id, unknown URL
        text = " ".join(str(error).split()).removeprefix("Error while computing metrics: ")
        raise MetricSetupError(f"the detection service cannot be used: {text}") from None
    parts = urlsplit(provider.base_url)
    port = parts.port or (443 if parts.scheme == "https" else 80)
    try:
        socket.create_connection((parts.hostname, port), timeout=SERVICE_CHECK_TIMEOUT).close()
    except OSError as error:
        reason = error.strerror or " ".join(str(error).split()) or type(error).__name__
        raise ServiceUnreachableError(
            f"cannot reach the detection service at {parts.scheme}://{parts.netloc} ({reason}); "
            f"check {SERVICE_ENV_URL} (unset it to use the local detection service)"
        ) from None


def _asks_judge(metric: GenAIMetric) -> bool:
    """Whether a metric asks a judge model (a criteria metric, a library metric with method llm_as_judge)."""
    from veltrim.metrics.criteria import CriteriaJudgeMetric
    from veltrim.metrics.library import LibraryMetric
    from veltrim.metrics.registry import unwrap

    inner = unwrap(metric)
    return isinstance(inner, CriteriaJudgeMetric) or (isinstance(inner, LibraryMetric)
                                                      and inner.method == "llm_as_judge")


def _judge_counters(metrics: Sequence[GenAIMetric], labels: Sequence[str]) -> dict[str, Any]:
    """A ``tessel.inference.Usage`` per judge metric's label, charged with what its requests cost."""
    from tessel.inference import Usage

    return {label: Usage() for metric, label in zip(metrics, labels) if _asks_judge(metric)}


def _judge_options(judge_concurrency: Any, cache_dir: Any) -> tuple[int | None, str | None]:
    """The judge options of a run, checked: requests in flight per judge metric, and the answer cache's folder."""
    if judge_concurrency is not None and (isinstance(judge_concurrency, bool) or not isinstance(judge_concurrency, int)
                                          or judge_concurrency < 1):
        raise ValueError(f"judge_concurrency must be a whole number of at least 1, got {judge_concurrency!r}")
    if cache_dir is None:
        return judge_concurrency, None
    if not isinstance(cache_dir, (str, os.PathLike)):
        raise TypeError(f"cache_dir must be a folder path, got {type(cache_dir).__name__}")
    folder = os.path.expanduser(os.fspath(cache_dir))
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise MetricSetupError(f"cannot use {folder} as the judge answer cache: "
                               f"{error.strerror or type(error).__name__}") from None
    if not os.access(folder, os.W_OK):
        raise MetricSetupError(f"cannot use {folder} as the judge answer cache: the folder is not writable")
    return judge_concurrency, folder


def _local_credentials() -> tuple[str, str]:
    return secrets.token_urlsafe(24), str(uuid.uuid4())


def _local_service_workers() -> int:
    """The processes of the local detection service: ``VELTRIM_LOCAL_SERVICE_WORKERS``, else the default;
    0 (a thread) where processes cannot share a listening socket."""
    raw = os.environ.get(SERVICE_ENV_WORKERS, "").strip()
    if not raw:
        workers = DEFAULT_LOCAL_SERVICE_WORKERS
    elif not raw.isdigit():
        raise ValueError(f"{SERVICE_ENV_WORKERS} must be a whole number of processes (0: a thread), got {raw!r}")
    else:
        workers = int(raw)
    return workers if os.name == "posix" else 0


def _local_service(api_key: str, instance_id: str) -> Any:
    """The local detection service, not started: in processes of its own, or on a thread."""
    from veltrim.services.detection import DetectionServiceProcess, DetectionServiceThread

    workers = _local_service_workers()
    if workers == 0:
        return DetectionServiceThread(api_key=api_key, instance_id=instance_id)
    return DetectionServiceProcess(api_key=api_key, instance_id=instance_id, workers=workers)


def _local_client(url: str | None, api_key: str, instance_id: str) -> "APIClient":
    from veltrim.clients.api_client import APIClient
    from veltrim.entities.credentials import Credentials

    if url is None:  # the service sets its URL once it listens
        raise RuntimeError("the local detection service has no URL: it is not listening")
    credentials = Credentials(url=url, version="local", api_key=api_key, service_instance_id=instance_id)
    return APIClient(credentials, environ={})


# ---------------------------------------------------------------------------
# A prepared evaluation


@dataclass
class _Collector:
    """Folds each part's results into per-metric tallies, and spools records to a file when asked."""

    keep_records: bool
    labels: dict[tuple[Any, Any], str]
    files: ResultFiles | None = None
    tallies: dict[tuple[Any, Any], MetricTally] = field(default_factory=dict)
    judge_usage: dict[str, Any] = field(default_factory=dict)

    def take(self, raw: Any) -> None:
        for aggregate in raw.metrics_result:
            key = (aggregate.name, aggregate.display_name)
            tally = self.tallies.get(key)
            if tally is None:
                tally = self.tallies[key] = MetricTally(keep_records=self.keep_records)
            tally.add(aggregate)
            if self.files is not None:
                self.files.add(key, self.labels.get(key, str(aggregate.name)), aggregate)

    def usage_counts(self) -> dict[str, dict[str, int]]:
        return {label: usage.as_dict() for label, usage in self.judge_usage.items()}

    def summary(self) -> Summary:
        return Summary.from_tallies(list(self.tallies.values()), self.usage_counts())

    def write(self) -> None:
        """Write the output file of the run from the spooled records and rename it into place."""
        assert self.files is not None
        self.files.finish(self.summary(), [(key, tally.aggregate()) for key, tally in self.tallies.items()])


@dataclass
class Evaluation:
    """An evaluation checked and ready to run: the table, the metrics, the configuration and the service.

    Made by ``prepare``; ``run()`` (or ``await run_async()``) evaluates it and
    returns an ``EvaluationResult``; ``run_to(path)`` streams the record results
    to a .json or .csv file as the parts finish and returns only the ``Summary``
    (memory then stays bounded whatever the table's size).
    """

    table: "pd.DataFrame" = field(repr=False)
    metrics: list[GenAIMetric]
    labels: list[str]
    configuration: Any
    api_client: Any
    local_service: bool
    chunk_size: int
    options: dict[str, Any]
    chosen: list[str] | None = None
    judge_concurrency: int | None = None
    cache_dir: str | None = None
    # per judge metric label, what its judge requests cost in the last run
    judge_usage: dict[str, Any] = field(default_factory=dict)

    @property
    def records(self) -> int:
        """How many records the table holds."""
        return len(self.table)

    def _parts(self) -> Iterator["pd.DataFrame"]:
        for start in range(0, len(self.table), self.chunk_size):
            # each part numbered from 0: providers align their results on the row index
            yield self.table.iloc[start:start + self.chunk_size].reset_index(drop=True)

    def _collector(self, keep_records: bool, files: ResultFiles | None) -> _Collector:
        keys = [(metric.name, metric.display_name) for metric in self.metrics]
        return _Collector(keep_records=keep_records, labels=dict(zip(keys, self.labels)), files=files)

    @contextlib.contextmanager
    def _scoring(self, collector: _Collector, progress: Any) -> Iterator[list[GenAIMetric]]:
        """The metrics, each reporting to the run's progress bar; the output file is written after the block."""
        from tessel.inference import judge_settings

        bar = Progress.for_run(self.records * len(self.metrics), progress)
        self.judge_usage = _judge_counters(self.metrics, self.labels)
        collector.judge_usage = self.judge_usage
        try:
            with judge_settings(concurrency=self.judge_concurrency, cache_dir=self.cache_dir):
                yield [ReportingMetric.wrap(metric, bar.advance, label, self.judge_usage.get(label))
                       for metric, label in zip(self.metrics, self.labels)]
            if collector.files is not None:
                bar.stage("writing the results")
                collector.write()
        finally:
            bar.close()

    @contextlib.contextmanager
    def _client(self) -> Iterator[Any]:
        """The detection service's client for the run: a local service runs for the block when one is needed."""
        if not self.local_service:
            yield self.api_client
            return
        api_key, instance_id = _local_credentials()
        with _local_service(api_key, instance_id) as service:
            yield _local_client(service.url, api_key, instance_id)

    @contextlib.asynccontextmanager
    async def _client_async(self) -> AsyncIterator[Any]:
        """``_client`` with the local service on the running event loop."""
        if not self.local_service:
            yield self.api_client
            return
        api_key, instance_id = _local_credentials()
        service = _local_service(api_key, instance_id)
        # started and stopped beside the event loop (a process takes a moment to start); stop() waits
        # for a start still under way, so a cancelled start leaves nothing running
        try:
            await asyncio.to_thread(service.start)
            yield _local_client(service.url, api_key, instance_id)
        finally:
            await asyncio.shield(asyncio.to_thread(service.stop))

    def _run_sync(self, collector: _Collector, progress: Any) -> None:
        from veltrim.evaluators.impl.calvex import _evaluate_metrics

        with self._scoring(collector, progress) as metrics, self._client() as client:
            for part in self._parts():
                with evaluation_memo():  # the metrics of a part share its prepared records
                    collector.take(_evaluate_metrics(configuration=self.configuration, data=part, metrics=metrics,
                                                     api_client=client, **self.options))

    async def _run_async(self, collector: _Collector, progress: Any, max_concurrency: int) -> None:
        from veltrim.evaluators.impl.calvex import _evaluate_metrics_async

        with self._scoring(collector, progress) as metrics:
            async with self._client_async() as client:
                for part in self._parts():
                    with evaluation_memo():
                        collector.take(await _evaluate_metrics_async(
                            configuration=self.configuration, data=part, metrics=metrics, api_client=client,
                            max_concurrency=max_concurrency, **self.options))

    @contextlib.contextmanager
    def _streamed(self, path: str | os.PathLike[str] | None) -> Iterator[_Collector]:
        """A collector that keeps no records (spooling them to ``path``, when given); on failure the file is
        discarded and an earlier one stays as it was."""
        files = ResultFiles(path) if path is not None else None
        try:
            yield self._collector(False, files)
        except BaseException:
            if files is not None:
                files.discard()
            raise

    def _result(self, collector: _Collector) -> EvaluationResult:
        return build_result([tally.aggregate() for tally in collector.tallies.values()], self.table,
                            self.configuration.record_id_field, judge_usage=collector.usage_counts())

    def run(self, progress: Any = False) -> EvaluationResult:
        """Evaluate every metric over every record, one metric after another, part by part."""
        collector = self._collector(True, None)
        self._run_sync(collector, progress)
        return self._result(collector)

    async def run_async(self, progress: Any = False, max_concurrency: int = 10) -> EvaluationResult:
        """Evaluate part by part, with up to ``max_concurrency`` metrics of a part at a time."""
        collector = self._collector(True, None)
        await self._run_async(collector, progress, max_concurrency)
        return self._result(collector)

    def run_to(self, path: str | os.PathLike[str] | None, progress: Any = False) -> Summary:
        """Evaluate like ``run``, writing the record results to ``path`` (.json or .csv) as the parts finish,
        and return the ``Summary`` only (with ``path`` None the record results are not kept at all).

        Memory stays bounded whatever the table's size. The file appears (renamed
        into place) only when the whole run has succeeded; on failure an earlier
        file stays as it was. Raises ``OutputError`` naming ``path`` when it cannot
        be written (before anything runs, when its folder is not writable).
        """
        with self._streamed(path) as collector:
            self._run_sync(collector, progress)
        return collector.summary()

    async def run_to_async(self, path: str | os.PathLike[str] | None, progress: Any = False,
                           max_concurrency: int = 10) -> Summary:
        """The asynchronous ``run_to``: up to ``max_concurrency`` metrics of a part at a time."""
        with self._streamed(path) as collector:
            await self._run_async(collector, progress, max_concurrency)
        return collector.summary()


def prepare(
    data: "pd.DataFrame | Mapping[str, Any] | Sequence[Mapping[str, Any]] | str | os.PathLike[str]",
    metrics: "GenAIMetric | str | Sequence[GenAIMetric | str] | None" = None,
    configuration: "GenAIConfiguration | AgenticAIConfiguration | Mapping[str, Any] | None" = None,
    *,
    api_client: "APIClient | None" = None,
    judge: Any = None,
    tools: Sequence[Any] | None = None,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    judge_concurrency: int | None = None,
    cache_dir: "str | os.PathLike[str] | None" = None,
    **kwargs: Any,
) -> Evaluation:
    """Read and check everything an evaluation needs, and return it ready to run (see ``evaluate``).

    Raises, before any metric runs: ``DataInputError`` (unreadable records, a
    cell that cannot be used; ``MissingColumnError`` for a column a metric
    needs), ``MetricTextError`` (an unknown metric name or option),
    ``MetricSetupError`` (an unusable option, missing tools, an optional package
    not installed, an unusable detection service configuration),
    ``JudgeNotConfiguredError`` and ``ServiceUnreachableError``.
    """
    if isinstance(chunk_size, bool) or not isinstance(chunk_size, int) or chunk_size < 1:
        raise ValueError(f"chunk_size must be a whole number of at least 1, got {chunk_size!r}")
    judge_concurrency, cache_dir = _judge_options(judge_concurrency, cache_dir)
    table, _ = as_table(data)
    columns = list(table.columns)
    config = resolve_configuration(configuration, columns, tools)
    chosen = None
    if metrics is None:
        chosen = supported_metrics(config, columns)
        if not chosen:
            raise ValueError(
                f"no metrics named, and the table's columns ({', '.join(map(repr, columns[:12]))}) support none "
                "of the default ones (they need question, answer, contexts or ground-truth columns); name the "
                "metrics to evaluate"
            )
        metrics = chosen
    resolved = match_metric_columns(resolve_metrics(metrics), columns)
    labels = metric_labels([(metric.name, metric.display_name) for metric in resolved])
    config = apply_judge(resolved, config, judge)
    if any(_asks_judge(metric) for metric in resolved):
        from tessel.inference import concurrency_from_environment

        concurrency_from_environment()  # a bad VELTRIM_JUDGE_CONCURRENCY fails now, not half-way
    check_metrics(resolved, config, columns)
    prepare_table(table, config.record_id_field, config.record_timestamp_field, text_columns(resolved, config))
    client, local = _service_client(resolved, api_client)
    detection = _uses_detection(resolved)
    if detection is not None and not local:
        _check_service(detection, config, client)
    return Evaluation(table=table, metrics=resolved, labels=labels, configuration=config, api_client=client,
                      local_service=local, chunk_size=chunk_size, options=dict(kwargs), chosen=chosen,
                      judge_concurrency=judge_concurrency, cache_dir=cache_dir)


# ---------------------------------------------------------------------------
# Dask clusters (veltrim.cluster; Dask is imported only on this path)


def _on_cluster(data: Any, client: Any, scheduler: str | None) -> bool:
    """Whether the call runs on a Dask cluster: a client or scheduler given, a Dask DataFrame or a glob."""
    from veltrim.cluster import is_dask_collection, is_glob

    if client is not None or scheduler:
        return True
    if is_dask_collection(data):
        return True
    return is_glob(data) and not os.path.exists(os.fspath(data))


def _evaluate_on_cluster(data: Any, *args: Any, **kwargs: Any) -> EvaluationResult:
    from veltrim.cluster import evaluate_on_cluster

    return evaluate_on_cluster(data, *args, **kwargs)


def evaluate(
    data: "pd.DataFrame | Mapping[str, Any] | Sequence[Mapping[str, Any]] | str | os.PathLike[str]",
    metrics: "GenAIMetric | str | Sequence[GenAIMetric | str] | None" = None,
    configuration: "GenAIConfiguration | AgenticAIConfiguration | Mapping[str, Any] | None" = None,
    *,
    api_client: "APIClient | None" = None,
    judge: Any = None,
    tools: Sequence[Any] | None = None,
    progress: bool | Any = False,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    judge_concurrency: int | None = None,
    cache_dir: "str | os.PathLike[str] | None" = None,
    client: Any = None,
    scheduler: str | None = None,
    **kwargs: Any,
) -> EvaluationResult:
    """Evaluate ``metrics`` over the records of ``data`` and return an ``EvaluationResult``.

    ``data``: a DataFrame (not modified), a dict of columns (as
    ``DataFrame.to_dict("list")`` gives), one record as a dict, a list of dicts,
    or the path of a CSV, JSON Lines, JSON or Parquet file. Records without
    record ids are numbered "1", "2", ... in order; record ids are text in the
    results (whole numbers become their text); repeated or partly missing ids,
    boolean ids and bytes that are not UTF-8 text are rejected.

    ``metrics``: metric objects and/or metric texts ("hap", "faithfulness:method=token_precision",
    "keyword:keywords=a|b"; see ``veltrim.metrics.registry``). None: the
    metrics the table's columns support (``veltrim.preflight.supported_metrics``).

    ``configuration``: which column is which. None: recognised from the
    column names ("question", "answer", "contexts", "ground_truth", ..., in any
    case); a dict: those fields over the recognised ones.

    ``api_client``: the detection service's client. None: the service that
    ``VELTRIM_URL`` (and the other ``VELTRIM_*`` variables) name or, when
    none is named, a local detection service started for this call.

    ``judge``: the judge of judge metrics: a function from prompt to answer, a
    foundation model or an ``LLMJudge``; None: the configuration's
    ``llm_judge`` or the ``VELTRIM_JUDGE_*`` endpoint.

    ``tools``: the agent's tools (functions or tool descriptions) for tool-call metrics.

    ``progress``: True draws a progress bar of scored records on stderr (or pass
    a stream). ``chunk_size``: records evaluated per part. Other keywords go to
    every metric's ``evaluate``.

    ``judge_concurrency``: judge requests in flight per judge metric (None:
    ``VELTRIM_JUDGE_CONCURRENCY``, else 64). ``cache_dir``: a folder keeping the
    judge's answers on disk (created when missing), keyed by endpoint, model,
    parameters and prompt: a run started again asks only what it has no answer
    for. The requests, retries, cache hits and tokens of each judge metric are in
    ``result.judge_usage`` and under the summary table.
    ``client`` (a ``distributed.Client``) or ``scheduler`` (a Dask scheduler's
    address): evaluate on that Dask cluster, partition by partition. ``data`` may
    then also be a Dask DataFrame or a glob of record files ("data/*.parquet"),
    which go to a cluster even without ``client`` or ``scheduler`` (the current
    Dask client, else Dask's synchronous scheduler here); the keywords ``output``
    (a folder for per-partition record files), ``part_format`` and ``retries``
    apply there (``veltrim.cluster.evaluate_on_cluster``).

    Raises the errors of ``prepare`` before anything runs; a metric that fails
    raises its provider's exception. A record that fails does not raise: its
    result carries the error (see ``summary()["errors"]``).
    """
    if _on_cluster(data, client, scheduler):
        return _evaluate_on_cluster(data, metrics, configuration, client=client, scheduler=scheduler,
                                    api_client=api_client, judge=judge, tools=tools, chunk_size=chunk_size,
                                    progress=progress, judge_concurrency=judge_concurrency,
                                    cache_dir=cache_dir, **kwargs)
    evaluation = prepare(data, metrics, configuration, api_client=api_client, judge=judge, tools=tools,
                         chunk_size=chunk_size, judge_concurrency=judge_concurrency, cache_dir=cache_dir, **kwargs)
    return evaluation.run(progress=progress)


async def evaluate_async(
    data: "pd.DataFrame | Mapping[str, Any] | Sequence[Mapping[str, Any]] | str | os.PathLike[str]",
    metrics: "GenAIMetric | str | Sequence[GenAIMetric | str] | None" = None,
    configuration: "GenAIConfiguration | AgenticAIConfiguration | Mapping[str, Any] | None" = None,
    *,
    api_client: "APIClient | None" = None,
    judge: Any = None,
    tools: Sequence[Any] | None = None,
    progress: bool | Any = False,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    max_concurrency: int = 10,
    judge_concurrency: int | None = None,
    cache_dir: "str | os.PathLike[str] | None" = None,
    client: Any = None,
    scheduler: str | None = None,
    **kwargs: Any,
) -> EvaluationResult:
    """Asynchronous ``evaluate``: the metrics of each part run concurrently, at most ``max_concurrency`` at a time.

    A local detection service, when one is needed, runs for the call in processes
    of its own (``VELTRIM_LOCAL_SERVICE_WORKERS``; 0: on a thread of this process),
    started and stopped beside the caller's event loop. Concurrency helps metrics
    that wait on a service or a judge model; metrics computed in this process
    (the lexical library methods) share one interpreter and gain nothing.

    ``client``, ``scheduler``, a Dask DataFrame or a glob of files: as in
    ``evaluate``; the cluster run waits on a thread, leaving the loop free.
    """
    if _on_cluster(data, client, scheduler):
        import asyncio
        import functools

        return await asyncio.to_thread(functools.partial(
            _evaluate_on_cluster, data, metrics, configuration, client=client, scheduler=scheduler,
            api_client=api_client, judge=judge, tools=tools, chunk_size=chunk_size, progress=progress,
            judge_concurrency=judge_concurrency, cache_dir=cache_dir, **kwargs))
    evaluation = prepare(data, metrics, configuration, api_client=api_client, judge=judge, tools=tools,
                         chunk_size=chunk_size, judge_concurrency=judge_concurrency, cache_dir=cache_dir, **kwargs)
    return await evaluation.run_async(progress=progress, max_concurrency=max_concurrency)
