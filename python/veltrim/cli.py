"""The ``veltrim`` command.

::

    veltrim evaluate RECORDS --metric NAME[:OPTIONS] [--metric ...] [--config FILE] [--tools FILE]
                     [--out FILE.json|FILE.csv] [--fail-under METRIC=VALUE] [--fail-over METRIC=VALUE]
                     [--check-thresholds] [--progress | --no-progress] [--concurrency N]
    veltrim metrics                      list the metric names, their providers and options
    veltrim serve-detection [--host 127.0.0.1] [--port N]

Exit status: 0 success; 1 a check failed (``--fail-under``, ``--fail-over``,
``--check-thresholds``); 2 a usage or input error (bad option, unreadable
records, unknown metric, no judge model for a judge metric); 3 the
evaluation itself failed (a metric raised). Errors are one line on stderr,
and ``--out`` is written only after a successful evaluation (through a
temporary file renamed into place), so a failed run leaves no partial file.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from pathlib import Path
from typing import Any, Sequence, TextIO

EXIT_OK = 0
EXIT_CHECK_FAILED = 1
EXIT_USAGE = 2
EXIT_EVALUATION_FAILED = 3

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

    def error(self, message: str):  # type: ignore[override]
        raise UsageError(f"{message} (see '{self.prog} --help')")


def build_parser() -> argparse.ArgumentParser:
    from veltrim import __version__

    parser = _Parser(prog="veltrim", description="Score generative-AI and agentic applications.",
                     epilog="Exit status: 0 ok, 1 a check failed, 2 usage or input error, 3 evaluation failed.")
    parser.add_argument("--version", action="version", version=f"veltrim {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    run = commands.add_parser(
        "evaluate", help="evaluate metrics over a file of records",
        description="Evaluate metrics over a file of records (CSV, JSON Lines, JSON or Parquet) and print a "
                    "summary table. Metric texts: NAME or NAME:key=value,key=value (see 'veltrim metrics').",
        epilog="Exit status: 0 ok, 1 a check failed, 2 usage or input error, 3 evaluation failed.")
    run.add_argument("records", metavar="RECORDS", help="the records: .csv, .jsonl, .json or .parquet")
    run.add_argument("-m", "--metric", dest="metrics", action="append", default=[], metavar="NAME[:OPTIONS]",
                     help="a metric to evaluate (repeat for more), e.g. faithfulness or keyword:keywords=a|b")
    run.add_argument("-c", "--config", metavar="FILE",
                     help="JSON or TOML file: configuration fields (input_fields, output_fields, context_fields, "
                          "reference_fields, record_id_field, tool_calls_field, ...), 'tools' (a list or a "
                          "file of tool descriptions) and 'metrics' (metric texts)")
    run.add_argument("--tools", metavar="FILE", help="JSON file with the agent's tool descriptions")
    run.add_argument("-o", "--out", metavar="FILE", help="write the results to FILE (.json: everything; "
                                                         ".csv: one row per record and metric)")
    run.add_argument("--fail-under", action="append", default=[], type=_limit, metavar="METRIC=VALUE",
                     help="exit with status 1 when METRIC's mean is below VALUE (or has no value)")
    run.add_argument("--fail-over", action="append", default=[], type=_limit, metavar="METRIC=VALUE",
                     help="exit with status 1 when METRIC's mean is above VALUE (or has no value)")
    run.add_argument("--check-thresholds", action="store_true",
                     help="exit with status 1 when a metric's mean breaks its thresholds")
    shown = run.add_mutually_exclusive_group()
    shown.add_argument("--progress", dest="progress", action="store_true", default=None,
                       help="draw a progress bar on stderr (default: only when stderr is a terminal)")
    shown.add_argument("--no-progress", dest="progress", action="store_false", help="no progress bar")
    run.add_argument("--concurrency", type=_positive, default=None, metavar="N",
                     help="evaluate up to N metrics at a time (default: one after another)")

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


def _checks(result: Any, args: argparse.Namespace) -> list[str]:
    """The failed checks, one message each."""
    failures = []
    means = {check["name"]: check["mean"] for check in result.metric_checks()}
    for option, limits, below in (("--fail-under", args.fail_under, True), ("--fail-over", args.fail_over, False)):
        for name, limit in limits:
            mean = means.get(name)
            if mean is None:
                failures.append(f"{name} has no value to compare with {limit:g} ({option})")
            elif (mean < limit) if below else (mean > limit):
                failures.append(f"{name} mean {mean:.4f} is {'below' if below else 'above'} {limit:g} ({option})")
    if args.check_thresholds:
        for check in result.metric_checks():
            if check["passed"] is False:
                kept = ", ".join(f"{'>=' if t.type == 'lower_limit' else '<='} {t.value:g}" for t in check["thresholds"])
                shown = "no value" if check["mean"] is None else f"mean {check['mean']:.4f}"
                failures.append(f"{check['name']} {shown} breaks its threshold {kept} (--check-thresholds)")
    return failures


def _evaluate(args: argparse.Namespace, stdout: TextIO, stderr: TextIO) -> int:
    from pydantic import ValidationError

    from veltrim import api
    from veltrim.config import GenAIConfiguration
    from veltrim.metrics.registry import MetricTextError

    _check_out(args.out)
    settings = load_config_file(args.config) if args.config else {}
    texts = list(settings.pop("metrics", [])) + list(args.metrics)
    if args.tools:
        settings["tools"] = load_tools_file(args.tools)
    if not texts:
        raise UsageError("no metrics: give --metric NAME (see 'veltrim metrics')")
    try:
        GenAIConfiguration(**settings)
    except ValidationError as error:
        raise UsageError(f"{args.config or '--tools'}: {_validation_text(error)}") from None
    try:
        metrics = api.resolve_metrics(texts)
    except (MetricTextError, ValueError) as error:
        raise UsageError(_one_line(error)) from None
    names = {metric.name for metric in metrics}
    for option, limits in (("--fail-under", args.fail_under), ("--fail-over", args.fail_over)):
        for name, _ in limits:
            if name not in names:
                raise UsageError(f"{option} names {name!r}, which is not evaluated; evaluated: "
                                 f"{', '.join(sorted(names))}")

    progress = args.progress if args.progress is not None else stderr.isatty()
    try:
        if args.concurrency:
            import asyncio

            result = asyncio.run(api.evaluate_async(args.records, metrics, settings,
                                                    progress=stderr if progress else False,
                                                    max_concurrency=args.concurrency))
        else:
            result = api.evaluate(args.records, metrics, settings, progress=stderr if progress else False)
    except (api.DataInputError, api.JudgeNotConfiguredError, MetricTextError) as error:
        raise UsageError(_one_line(error)) from None
    except Exception as error:  # a metric failed: report it in one line, write nothing
        stderr.write(f"veltrim: evaluation failed: {_one_line(error)}\n")
        return EXIT_EVALUATION_FAILED

    if args.out:
        try:
            if Path(args.out).suffix.lower() == ".json":
                result.to_json(args.out)
            else:
                result.to_csv(args.out)
        except OSError as error:
            raise UsageError(f"{args.out}: cannot write ({_one_line(error)})") from None
    stdout.write(result.summary_text() + "\n")
    failures = _checks(result, args)
    for failure in failures:
        stderr.write(f"veltrim: check failed: {failure}\n")
    return EXIT_CHECK_FAILED if failures else EXIT_OK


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
