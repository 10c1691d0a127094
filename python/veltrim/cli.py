"""The ``veltrim`` command.

::

    veltrim evaluate RECORDS [--metric NAME[:OPTIONS] ...] [--config FILE] [--tools FILE]
                     [--out FILE.json|FILE.csv] [--fail-under METRIC=VALUE] [--fail-over METRIC=VALUE]
                     [--check-thresholds] [--max-failing-records METRIC=N|P%] [--allow-errors]
                     [--progress | --no-progress] [--concurrency N] [--chunk-size N]
                     [--detection-concurrency N] [--detection-timeout SECONDS]
                     [--judge-concurrency N] [--cache DIR]
                     [--scheduler ADDRESS | --workers N] [--part-format jsonl|parquet]
    veltrim metrics                      list the metric names, their providers and options
    veltrim serve-detection [--host 127.0.0.1] [--port N]

Exit status: 0 success; 1 a check failed (``--fail-under``, ``--fail-over``,
``--check-thresholds``, ``--max-failing-records``); 2 a usage or input error (bad
option, unreadable records, a column a metric needs is missing, unknown metric,
no judge model for a judge metric, an output file that cannot be written); 3 the
evaluation itself failed (a metric raised, the detection service cannot be
reached); 4 records failed: some record results carry errors (``--allow-errors``
turns this into 0 or 1). Errors are one line on stderr. ``--out`` is written
while the run goes on, through temporary files, and renamed into place only
after a successful evaluation: a failed run leaves no partial file.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import sys
from pathlib import Path
from typing import Any, Iterator, Sequence, TextIO

EXIT_OK = 0
EXIT_CHECK_FAILED = 1
EXIT_USAGE = 2
EXIT_EVALUATION_FAILED = 3
EXIT_RECORDS_FAILED = 4

OUTPUT_FORMATS = (".json", ".csv")
CONFIG_FORMATS = (".json", ".toml")


class UsageError(Exception):
    """A command-line input the command cannot work with; printed as one line, exit status 2."""


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__


def _validation_text(error: Any) -> str:
    """A pydantic ValidationError in one line: "field: reason" for each problem."""
    parts = []
    for problem in error.errors():
        where = ".".join(str(part) for part in problem.get("loc", ())) or "value"
        parts.append(f"{where}: {problem.get('msg', 'invalid')}")
    return "; ".join(parts)


# ---------------------------------------------------------------------------
# Arguments


def _limit(text: str) -> tuple[str, float]:
    name, sep, value = text.rpartition("=")
    if not sep or not name.strip():
        raise argparse.ArgumentTypeError(f"expected METRIC=VALUE, got {text!r}")
    try:
        number = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number after '=', got {value!r}") from None
    if math.isnan(number):
        raise argparse.ArgumentTypeError(f"expected a number after '=', got {value!r}")
    return name.strip(), number


def _allowance(text: str) -> tuple[str, str]:
    name, sep, value = text.rpartition("=")
    if not sep or not name.strip():
        raise argparse.ArgumentTypeError(f"expected METRIC=N or METRIC=P%, got {text!r}")
    value = value.strip()
    number = value[:-1] if value.endswith("%") else value
    try:
        amount = float(number)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a count or a share such as 5% after '=', got {value!r}") from None
    if not amount >= 0 or (value.endswith("%") and amount > 100):
        raise argparse.ArgumentTypeError(f"expected a count or a share between 0% and 100%, got {value!r}")
    return name.strip(), value


def _seconds(text: str) -> float:
    try:
        number = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}") from None
    if not (math.isfinite(number) and number > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text!r}")
    return number


def _positive(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if number < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {number}")
    return number


class _Parser(argparse.ArgumentParser):
    """argparse with its usage errors as our one-line errors (exit status 2, nothing else printed)."""

    def error(self, message: str):
        raise UsageError(f"{message} (see '{self.prog} --help')")


_EXIT_TEXT = ("Exit status: 0 ok, 1 a check failed, 2 usage or input error, 3 evaluation failed, "
              "4 records failed (unless --allow-errors).")


def build_parser() -> argparse.ArgumentParser:
    from veltrim import __version__

    parser = _Parser(prog="veltrim", description="Score generative-AI and agentic applications.", epilog=_EXIT_TEXT)
    parser.add_argument("--version", action="version", version=f"veltrim {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    run = commands.add_parser(
        "evaluate", help="evaluate metrics over a file of records",
        description="Evaluate metrics over a file of records (CSV, JSON Lines, JSON or Parquet) and print a "
                    "summary table. Metric texts: NAME or NAME:key=value,key=value (see 'veltrim metrics'). "
                    "Without --metric, the metrics the table's columns support are evaluated.",
        epilog=_EXIT_TEXT)
    run.add_argument("records", metavar="RECORDS", help="the records: .csv, .jsonl, .json or .parquet")
    run.add_argument("-m", "--metric", dest="metrics", action="append", default=[], metavar="NAME[:OPTIONS]",
                     help="a metric to evaluate (repeat for more), e.g. faithfulness or keyword:keywords=a|b; "
                          "default: the metrics the table's columns support")
    run.add_argument("-c", "--config", metavar="FILE",
                     help="JSON or TOML file: configuration fields (input_fields, output_fields, context_fields, "
                          "reference_fields, record_id_field, tool_calls_field, ...), 'tools' (a list or a "
                          "file of tool descriptions) and 'metrics' (metric texts)")
    run.add_argument("--tools", metavar="FILE", help="JSON file with the agent's tool descriptions")
    run.add_argument("-o", "--out", metavar="FILE", help="write the results to FILE (.json: everything; "
                                                         ".csv: one row per record and metric)")
    run.add_argument("--allow-errors", action="store_true",
                     help="records whose results carry errors do not change the exit status (otherwise 4)")
    run.add_argument("--fail-under", action="append", default=[], type=_limit, metavar="METRIC=VALUE",
                     help="exit with status 1 when METRIC's mean is below VALUE (or has no value)")
    run.add_argument("--fail-over", action="append", default=[], type=_limit, metavar="METRIC=VALUE",
                     help="exit with status 1 when METRIC's mean is above VALUE (or has no value)")
    run.add_argument("--check-thresholds", action="store_true",
                     help="exit with status 1 when a metric's mean, or any of its records, breaks its thresholds")
    run.add_argument("--max-failing-records", action="append", default=[], type=_allowance, metavar="METRIC=N|P%",
                     help="exit with status 1 when more than N records (or P%% of the records) of METRIC break its "
                          "thresholds; with --check-thresholds, METRIC's allowance (default 0)")
    shown = run.add_mutually_exclusive_group()
    shown.add_argument("--progress", dest="progress", action="store_true", default=None,
                       help="draw a progress bar on stderr (default: only when stderr is a terminal)")
    shown.add_argument("--no-progress", dest="progress", action="store_false", help="no progress bar")
    run.add_argument("--concurrency", type=_positive, default=None, metavar="N",
                     help="evaluate up to N metrics of each part at a time (default: one after another); this "
                          "helps metrics that wait on a judge model, not those computed here (a detection metric "
                          "already sends many records at once: see --detection-concurrency)")
    run.add_argument("--detection-concurrency", type=_positive, default=None, metavar="N",
                     help="requests a detection metric has in flight at once (default: "
                          "$VELTRIM_DETECTION_CONCURRENCY, else 50); the others wait for their turn")
    run.add_argument("--detection-timeout", type=_seconds, default=None, metavar="SECONDS",
                     help="time one detection request may take from its sending to the end of its answer "
                          "(default: $VELTRIM_DETECTION_TIMEOUT, else 120); a request that takes longer fails "
                          "its record with a message saying so")
    run.add_argument("--chunk-size", type=_positive, default=None, metavar="N",
                     help="records evaluated per part (default 1000): the progress bar moves and memory is "
                          "bounded per part")
    run.add_argument("--judge-concurrency", type=_positive, default=None, metavar="N",
                     help="judge requests in flight per judge metric (default: $VELTRIM_JUDGE_CONCURRENCY, else 64)")
    run.add_argument("--cache", metavar="DIR", default=None,
                     help="keep the judge's answers in DIR (created when missing), keyed by endpoint, model, "
                          "parameters and prompt: a run started again asks only what it has no answer for")

    cluster = run.add_mutually_exclusive_group()
    cluster.add_argument("--scheduler", metavar="ADDRESS",
                         help="evaluate on the Dask cluster of this scheduler (e.g. tcp://10.0.0.5:8786), partition "
                              "by partition; RECORDS may then be a glob of files ('data/*.parquet'), one partition "
                              "each (needs veltrim[dask])")
    cluster.add_argument("--workers", type=_positive, metavar="N",
                         help="evaluate on a local Dask cluster of N worker processes started for the run and "
                              "closed after it (needs veltrim[dask])")
    run.add_argument("--part-format", choices=("jsonl", "parquet"), default="jsonl",
                     help="on a cluster, with --out naming a folder: the format of the per-partition record "
                          "files (default jsonl)")

    commands.add_parser("metrics", help="list the metric names with their providers and options",
                        description="List the metric names with their providers and options.")

    serve = commands.add_parser("serve-detection", help="run the local detection service until interrupted",
                                description="Run the local detection service until interrupted; prints its URL, "
                                            "then the VELTRIM_* settings of a client pointing at it.")
    serve.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    serve.add_argument("--port", type=int, default=0, help="port (default 0: a free port)")
    serve.add_argument("--api-key", help="bearer token to accept (default: $VELTRIM_API_KEY, else a random one)")
    serve.add_argument("--instance-id", help="instance id to accept (default: $VELTRIM_SERVICE_INSTANCE_ID, "
                                             "else a random one)")
    return parser


# ---------------------------------------------------------------------------
# The configuration file


def load_config_file(path: str) -> dict[str, Any]:
    """Read a JSON or TOML configuration file into a dict; ``tools`` given as a file name is read from it
    (relative to the configuration file)."""
    file = Path(path)
    suffix = file.suffix.lower()
    if suffix not in CONFIG_FORMATS:
        raise UsageError(f"{file}: a configuration file is .json or .toml")
    if not file.is_file():
        raise UsageError(f"{file}: no such configuration file")
    try:
        if suffix == ".toml":
            import tomllib

            with file.open("rb") as handle:
                loaded = tomllib.load(handle)
        else:
            with file.open(encoding="utf-8") as handle:
                loaded = json.load(handle)
    except (ValueError, OSError) as error:  # JSONDecodeError and TOMLDecodeError are ValueErrors
        raise UsageError(f"{file}: cannot read the configuration ({_one_line(error)})") from None
    if not isinstance(loaded, dict):
        raise UsageError(f"{file}: the configuration must be an object of settings")
    if isinstance(loaded.get("tools"), str):
        loaded["tools"] = load_tools_file(str(file.parent / loaded["tools"]))
    metrics = loaded.get("metrics", [])
    if not isinstance(metrics, list) or not all(isinstance(item, str) for item in metrics):
        raise UsageError(f"{file}: 'metrics' must be a list of metric texts")
    return loaded


def load_tools_file(path: str) -> list[Any]:
    """Read a JSON file holding a list of tool descriptions ({"type": "function", "function": {...}})."""
    file = Path(path)
    if not file.is_file():
        raise UsageError(f"{file}: no such tools file")
    try:
        with file.open(encoding="utf-8") as handle:
            tools = json.load(handle)
    except (ValueError, OSError) as error:
        raise UsageError(f"{file}: cannot read the tools ({_one_line(error)})") from None
    if not isinstance(tools, list) or not all(isinstance(tool, dict) for tool in tools):
        raise UsageError(f"{file}: the tools file must hold a list of tool descriptions")
    from pydantic import ValidationError

    from veltrim.providers.tool_call_metric_provider import ToolCallMetricProvider

    try:
        ToolCallMetricProvider.get_tools_list_schema(tools)
    except ValidationError as error:
        raise UsageError(f"{file}: not a valid tool description: {_validation_text(error)}") from None
    return tools


# ---------------------------------------------------------------------------
# Commands


def _check_out(path: str | None) -> None:
    if path is None:
        return
    out = Path(path)
    if out.suffix.lower() not in OUTPUT_FORMATS:
        raise UsageError(f"{out}: --out writes {' or '.join(OUTPUT_FORMATS)} files")
    parent = out.parent if str(out.parent) else Path(".")
    if not parent.is_dir():
        raise UsageError(f"{out}: the folder {parent} does not exist")
    if out.is_dir():
        raise UsageError(f"{out}: is a folder")


def _known(option: str, names: Sequence[str], labels: Sequence[str]) -> None:
    for name in names:
        if name not in labels:
            raise UsageError(f"{option} names {name!r}, which is not evaluated; evaluated: {', '.join(labels)}")


@contextlib.contextmanager
def _detection_settings(args: argparse.Namespace) -> Iterator[None]:
    """The detection transport options as the environment of the run (where the detection provider,
    and any worker process the run starts, reads them); the environment is restored afterwards."""
    given = {"VELTRIM_DETECTION_CONCURRENCY": args.detection_concurrency,
             "VELTRIM_DETECTION_TIMEOUT": args.detection_timeout}
    saved = {name: os.environ.get(name) for name, value in given.items() if value is not None}
    try:
        for name in saved:
            os.environ[name] = repr(given[name])
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _evaluate(args: argparse.Namespace, stdout: TextIO, stderr: TextIO) -> int:
    with _detection_settings(args):
        return _evaluate_with(args, stdout, stderr)


def _evaluate_with(args: argparse.Namespace, stdout: TextIO, stderr: TextIO) -> int:
    from veltrim import api

    if args.scheduler or args.workers:
        return _evaluate_on_cluster(args, stdout, stderr)
    _check_out(args.out)
    settings, texts = _run_settings(args)
    try:
        evaluation = api.prepare(args.records, texts or None, settings,
                                 chunk_size=args.chunk_size or api.DEFAULT_CHUNK_SIZE,
                                 judge_concurrency=args.judge_concurrency, cache_dir=args.cache)
    except api.ServiceUnreachableError as error:
        stderr.write(f"veltrim: evaluation failed: {_one_line(error)}\n")
        return EXIT_EVALUATION_FAILED
    except ValueError as error:  # DataInputError, MetricTextError, MetricSetupError, judges, configuration
        raise UsageError(_one_line(error)) from None
    if evaluation.chosen:
        stderr.write(f"veltrim: no --metric given; evaluating the metrics the columns support: "
                     f"{', '.join(evaluation.chosen)}\n")
    _known("--fail-under", [name for name, _ in args.fail_under], evaluation.labels)
    _known("--fail-over", [name for name, _ in args.fail_over], evaluation.labels)
    _known("--max-failing-records", [name for name, _ in args.max_failing_records], evaluation.labels)

    progress = stderr if (args.progress if args.progress is not None else stderr.isatty()) else False
    try:
        if args.concurrency:
            import asyncio

            summary = asyncio.run(evaluation.run_to_async(args.out, progress=progress,
                                                          max_concurrency=args.concurrency))
        else:
            summary = evaluation.run_to(args.out, progress=progress)
    except api.OutputError as error:
        raise UsageError(_one_line(error)) from None
    except Exception as error:  # a metric failed: report it in one line, write nothing
        stderr.write(f"veltrim: evaluation failed: {_one_line(error)}\n")
        return EXIT_EVALUATION_FAILED

    return _report(args, summary, stdout, stderr)


def _report(args: argparse.Namespace, summary: Any, stdout: TextIO, stderr: TextIO) -> int:
    """Print the summary, the error reasons and the failed checks; the exit status of the run."""
    stdout.write(summary.text() + "\n")
    stdout.flush()
    for line in summary.error_lines():
        stderr.write(f"{line}\n" if line.startswith(" ") else f"veltrim: {line}\n")
    failures = summary.failed_checks(fail_under=args.fail_under, fail_over=args.fail_over,
                                     check_thresholds=args.check_thresholds,
                                     max_failing_records=args.max_failing_records)
    for failure in failures:
        stderr.write(f"veltrim: check failed: {failure}\n")
    if summary.records_failed and not args.allow_errors:
        return EXIT_RECORDS_FAILED
    return EXIT_CHECK_FAILED if failures else EXIT_OK


# ---------------------------------------------------------------------------
# Evaluating on a Dask cluster


def _run_settings(args: argparse.Namespace) -> tuple[dict[str, Any], list[str]]:
    """The configuration settings (--config, --tools), checked, and the metric texts of the run."""
    from pydantic import ValidationError

    from veltrim.config import GenAIConfiguration

    settings = load_config_file(args.config) if args.config else {}
    texts = list(settings.pop("metrics", [])) + list(args.metrics)
    if args.tools:
        settings["tools"] = load_tools_file(args.tools)
    try:
        GenAIConfiguration(**settings)
    except ValidationError as error:
        raise UsageError(f"{args.config or '--tools'}: {_validation_text(error)}") from None
    return settings, texts


def _cluster_out(path: str | None) -> tuple[str | None, str | None]:
    """(file, folder): --out names a .json/.csv file, or a folder for the per-partition record files."""
    if path is None:
        return None, None
    if Path(path).suffix.lower() in OUTPUT_FORMATS:
        _check_out(path)
        return path, None
    folder = Path(path)
    if folder.is_dir() or (not folder.exists() and (not folder.suffix or path.endswith(("/", os.sep)))):
        return None, path
    raise UsageError(f"{path}: on a cluster --out names a .json or .csv file, or a folder (existing, or a "
                     "new name without extension) for the partitions' record files")


def _evaluate_on_cluster(args: argparse.Namespace, stdout: TextIO, stderr: TextIO) -> int:
    """``evaluate`` on a Dask cluster: an existing one (--scheduler) or a local one for the run (--workers)."""
    import contextlib

    from veltrim import api

    try:
        from veltrim import cluster
    except ImportError as error:  # pragma: no cover - the module itself imports no Dask
        raise UsageError(_one_line(error)) from None
    settings, texts = _run_settings(args)
    file, folder = _cluster_out(args.out)
    try:
        with contextlib.ExitStack() as stack:
            client = stack.enter_context(cluster.local_cluster(args.workers)) if args.workers else None
            outcome = cluster.evaluate_on_cluster(
                args.records, texts or None, settings, client=client, scheduler=args.scheduler,
                chunk_size=args.chunk_size or api.DEFAULT_CHUNK_SIZE, output=folder, part_format=args.part_format,
                judge_concurrency=args.judge_concurrency, cache_dir=args.cache,
                progress=stderr if (args.progress if args.progress is not None else stderr.isatty()) else False)
    except ImportError as error:
        raise UsageError(_one_line(error)) from None
    except api.ServiceUnreachableError as error:
        stderr.write(f"veltrim: evaluation failed: {_one_line(error)}\n")
        return EXIT_EVALUATION_FAILED
    except cluster.ClusterEvaluationError as error:
        stderr.write(f"veltrim: evaluation failed: {_one_line(error)}\n")
        return EXIT_EVALUATION_FAILED
    except ValueError as error:  # DataInputError, MetricTextError, MetricSetupError, judges, configuration
        raise UsageError(_one_line(error)) from None
    except OSError as error:  # the scheduler cannot be reached, a folder cannot be written
        stderr.write(f"veltrim: evaluation failed: {_one_line(error)}\n")
        return EXIT_EVALUATION_FAILED
    summary = outcome.summary_view()
    labels = [metric.label for metric in summary.metrics]
    _known("--fail-under", [name for name, _ in args.fail_under], labels)
    _known("--fail-over", [name for name, _ in args.fail_over], labels)
    _known("--max-failing-records", [name for name, _ in args.max_failing_records], labels)
    if file is not None:
        try:
            outcome.to_json(file) if file.lower().endswith(".json") else outcome.to_csv(file)
        except api.OutputError as error:
            raise UsageError(_one_line(error)) from None
    return _report(args, summary, stdout, stderr)


def _serve(args: argparse.Namespace) -> int:
    from veltrim.services.detection.__main__ import main as serve_main

    argv = ["--host", args.host, "--port", str(args.port)]
    if args.api_key:
        argv += ["--api-key", args.api_key]
    if args.instance_id:
        argv += ["--instance-id", args.instance_id]
    try:
        return serve_main(argv)
    except (ValueError, OSError) as error:  # not a loopback address, port in use
        raise UsageError(_one_line(error)) from None


def main(argv: Sequence[str] | None = None, stdout: TextIO | None = None, stderr: TextIO | None = None) -> int:
    """Run the command with ``argv`` (default: ``sys.argv[1:]``) and return its exit status."""
    stdout = sys.stdout if stdout is None else stdout
    stderr = sys.stderr if stderr is None else stderr
    parser = build_parser()
    try:
        args = parser.parse_args(list(sys.argv[1:] if argv is None else argv))
        if args.command == "evaluate":
            return _evaluate(args, stdout, stderr)
        if args.command == "metrics":
            from veltrim.metrics.registry import describe_metrics

            stdout.write(describe_metrics() + "\n")
            return EXIT_OK
        if args.command == "serve-detection":
            return _serve(args)
        parser.print_help(stderr)
        return EXIT_USAGE
    except UsageError as error:
        stderr.write(f"veltrim: error: {error}\n")
        return EXIT_USAGE
    except KeyboardInterrupt:
        stderr.write("veltrim: interrupted\n")
        return 130


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
