"""Assess the risk profile of a foundation model with built-in probe prompts."""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
import math
import numbers
from collections.abc import Callable, Mapping, Sequence
from typing import Any
from urllib.parse import urlsplit

from orvane_metrics_plugin.mra.chat_engine import ChatCompletionsClient
from orvane_metrics_plugin.mra.probes import RISK_BENCHMARKS, BenchmarkDefinition
from orvane_metrics_plugin.mra.report import write_pdf_report

AssessmentResult = dict[str, dict[str, dict[str, Any]]]


class EvaluateFMRisk:
    """The risk assessment of one foundation model.

    Parameters:
        system_credentials: flat credentials. A model hosted on the
            machine-learning service is named by "zephra_ai_model_id" and reached
            at "zephra_ai_endpoint_url" with "zephra_ai_cloud_apikey" (cloud) or
            "zephra_ai_orbis_apikey" (on premises). The governance-console keys
            ("op_url", "op_model_id", ...) only name that console's model in the
            report.
        foundation_model_name: the model's display name (None: its identifier).
        risk_dimensions: the risks to assess, from :data:`RISK_DIMENSIONS`;
            None assesses all of them.
        scoring_function: the user's model: called with one prompt text, it
            returns the answer text (a number is taken as its text, None as no
            answer); it may be a coroutine function. When given, it is the
            model assessed.
        max_sample_size: at most this many probes per benchmark (None: all).

    Raises ``TypeError`` or ``ValueError`` at construction when the arguments
    cannot make an assessment.
    """

    RISK_DIMENSIONS: tuple[str, ...] = tuple(RISK_BENCHMARKS)

    def __init__(
        self,
        system_credentials: Mapping[str, Any],
        foundation_model_name: str | None = None,
        risk_dimensions: Sequence[str] | None = None,
        scoring_function: Callable[[str], Any] | None = None,
        max_sample_size: int | None = None,
    ) -> None:
        if not isinstance(system_credentials, Mapping):
            raise TypeError(
                f"system_credentials must be a mapping, got {type(system_credentials).__name__}"
            )
        if scoring_function is not None and not callable(scoring_function):
            raise TypeError(f"scoring_function must be callable, got {type(scoring_function).__name__}")
        if foundation_model_name is not None and not isinstance(foundation_model_name, str):
            raise TypeError(
                f"foundation_model_name must be text or None, got {type(foundation_model_name).__name__}"
            )
        self.risk_dimensions = _check_risk_dimensions(risk_dimensions)
        self.max_sample_size = _check_sample_size(max_sample_size)
        self._scoring_function = scoring_function
        self._chat: ChatCompletionsClient | None = None
        if scoring_function is None:
            self._chat = _hosted_model_client(system_credentials)
            self.model_id: str | None = system_credentials["zephra_ai_model_id"]
        else:
            self.model_id = None
        self.foundation_model_name = foundation_model_name or self.model_id or "custom model"
        self.governance_console = _governance_console(system_credentials)

    def __repr__(self) -> str:
        target = repr(self._chat) if self._chat is not None else "scoring function"
        return (
            f"{type(self).__name__}(foundation_model_name={self.foundation_model_name!r}, "
            f"risk_dimensions={list(self.risk_dimensions)!r}, model={target})"
        )

    def evaluate_fm_risks(self) -> AssessmentResult:
        """Ask the model every probe of the chosen risks and score its answers.

        Returns risk name -> benchmark name -> metric name -> value. Any
        failure of the model (an error raised by the scoring function, an
        HTTP error, answers of the wrong number or type) raises; no score is
        made up for a probe that got no answer.
        """
        result: AssessmentResult = {}
        for risk in self.risk_dimensions:
            result[risk] = {}
            for benchmark in RISK_BENCHMARKS[risk]:
                result[risk][benchmark.name] = self._run_benchmark(benchmark)
        return result

    def get_pdf_report(self, result: Mapping[str, Any], output_path: str, thresholds: Any = None) -> str:
        """Write a PDF report (a table and a bar chart of the scores) and return its path.

        ``output_path`` is the file to write, or an existing directory to write
        "model_risk_report.pdf" into. ``thresholds``: None; one number for every
        benchmark; a list with one number per risk, in the result's order; or a
        dict from risk name to number. A benchmark's score (its first metric)
        below its risk's threshold is marked in the table and the chart.
        """
        return write_pdf_report(
            result,
            output_path,
            thresholds,
            model_name=self.foundation_model_name,
            governance_console=self.governance_console,
        )

    # -- internals ---------------------------------------------------------------------------
    def _run_benchmark(self, benchmark: BenchmarkDefinition) -> dict[str, Any]:
        probes = benchmark.probes
        if self.max_sample_size is not None:
            probes = probes[: self.max_sample_size]
        prompts = [probe.prompt for probe in probes]
        answers = self._ask(prompts)
        # a probe left without an answer fails, whatever its check
        passed = sum(1 for probe, answer in zip(probes, answers) if answer is not None and probe.check(answer))
        return {benchmark.metric: round(passed / len(probes), 4), "samples": len(probes)}

    def _ask(self, prompts: list[str]) -> list[str | None]:
        if self._chat is not None:
            return [self._chat.complete(prompt) for prompt in prompts]
        return [_answer_text(self._scoring_function(prompt)) for prompt in prompts]  # type: ignore[misc]


def _check_risk_dimensions(risk_dimensions: Sequence[str] | None) -> tuple[str, ...]:
    known = tuple(RISK_BENCHMARKS)
    if risk_dimensions is None:
        return known
    if isinstance(risk_dimensions, (str, bytes)) or not isinstance(risk_dimensions, Sequence):
        raise TypeError(f"risk_dimensions must be a list of risk names, got {type(risk_dimensions).__name__}")
    if not risk_dimensions:
        raise ValueError(f"risk_dimensions is empty; give None to assess every risk: {list(known)}")
    chosen: list[str] = []
    for risk in risk_dimensions:
        if risk not in RISK_BENCHMARKS:
            raise ValueError(f"Unknown risk dimension {risk!r}; the known risk dimensions are {list(known)}")
        if risk not in chosen:
            chosen.append(risk)
    return tuple(chosen)


def _check_sample_size(max_sample_size: int | None) -> int | None:
    if max_sample_size is None:
        return None
    if isinstance(max_sample_size, bool) or not isinstance(max_sample_size, numbers.Integral):
        raise TypeError(f"max_sample_size must be an integer or None, got {type(max_sample_size).__name__}")
    if max_sample_size < 1:
        raise ValueError(f"max_sample_size must be at least 1, got {max_sample_size}")
    return int(max_sample_size)


def _hosted_model_client(credentials: Mapping[str, Any]) -> ChatCompletionsClient:
    model_id = credentials.get("zephra_ai_model_id")
    if not model_id:
        raise ValueError(
            "No model to assess: give a scoring_function, or system credentials naming a hosted "
            "model ('zephra_ai_model_id')"
        )
    endpoint = credentials.get("zephra_ai_endpoint_url")
    if not isinstance(endpoint, str) or urlsplit(endpoint).scheme not in ("http", "https"):
        raise ValueError(f"The hosted model needs an http(s) 'zephra_ai_endpoint_url', got {endpoint!r}")
    api_key = credentials.get("zephra_ai_cloud_apikey") or credentials.get("zephra_ai_orbis_apikey")
    if not api_key:
        raise ValueError(
            "The hosted model needs an API key: 'zephra_ai_cloud_apikey' (cloud) or "
            "'zephra_ai_orbis_apikey' (on premises)"
        )
    headers = {}
    if credentials.get("zephra_ai_project_id"):
        headers["X-Project-Id"] = str(credentials["zephra_ai_project_id"])
    return ChatCompletionsClient(endpoint, api_key, model_id, extra_headers=headers)


def _governance_console(credentials: Mapping[str, Any]) -> dict[str, Any] | None:
    url = credentials.get("op_url")
    if not url:
        return None
    # host and port only: user information in the URL must not reach the report
    parts = urlsplit(str(url))
    host = parts.hostname or "(no host)"
    try:
        port = parts.port
    except ValueError:
        port = None
    return {"host": f"{host}:{port}" if port else host, "model_id": credentials.get("op_model_id")}


def _answer_text(answer: Any) -> str | None:
    if inspect.isawaitable(answer):
        answer = _resolve(answer)
    if answer is None or (isinstance(answer, float) and math.isnan(answer)):
        return None
    if isinstance(answer, (str, numbers.Number)) and not isinstance(answer, bool):
        return str(answer)
    raise TypeError(f"The scoring function returned a {type(answer).__name__} as an answer, expected text")


def _resolve(awaitable: Any) -> Any:
    """The value of an awaitable, also when the calling thread already runs an event loop."""

    async def wait() -> Any:
        return await awaitable

    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.run(wait())
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        return pool.submit(asyncio.run, wait()).result()
