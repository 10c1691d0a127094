"""No call into a compiled module crashes the interpreter.

Every public callable of the seven modules is called with wrong argument counts and types, None,
and objects whose __str__, __eq__, __hash__ or __iter__ raise (the table and the enumeration
live in support/hostile.py). The cases run in a worker process, one module per worker; a worker
that dies is restarted after the case it had started, so every crash is reported with its case.
A case passes when it returns or raises an ordinary exception (not SystemError or MemoryError).
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from support import hostile

TESTS = Path(__file__).resolve().parent
WORKER_TIMEOUT = 1800  # seconds for one worker run; a hanging case ends sooner (its own timeout)

# the sanitizer run reports with these exit statuses (scripts/sanitize)
EXIT_STATUSES = {86: "AddressSanitizer report (printed at the end of the sanitizer run)",
                 87: "UndefinedBehaviorSanitizer report (printed at the end of the sanitizer run)"}


def _worker_environment() -> dict[str, str]:
    # no configured service or server: the default clients stay offline
    configured = ("VELTRIM_URL", "VELTRIM_API_KEY", "VELTRIM_SERVICE", "VELTRIM_USERNAME", "VELTRIM_PASSWORD",
                  "VELTRIM_VERSION", "VELTRIM_DISABLE", "VELTRIM_JUDGE", "ZEPHRA_")
    env = {k: v for k, v in os.environ.items() if not k.startswith(configured)}
    env["PYTHONFAULTHANDLER"] = "1"
    return env


def _how_it_ended(returncode: int, stderr: str) -> str:
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    if "Timeout (" in stderr:
        return "hung (case timeout)"
    return EXIT_STATUSES.get(returncode, f"exit status {returncode}")


def _excerpt(stderr: str) -> str:
    """The part of a dead worker's error output that tells why: the sanitizer's report or the
    fatal error with its traceback, else the end."""
    for marker in ("==ERROR: ", "runtime error: ", "Fatal Python error", "Timeout ("):
        at = stderr.find(marker)
        if at >= 0:
            return stderr[max(0, stderr.rfind("\n", 0, at) + 1):][:6000]
    return stderr[-3000:]


def run_cases(module: str) -> tuple[int, list[str]]:
    """Run every case of the module; the number of cases run and the failures."""
    ids = [case.id for case in hostile.cases(module)]
    failures: list[str] = []
    first, ran = 0, 0
    while first < len(ids):
        command = [sys.executable, "-m", "support.hostile", module, str(first)]
        try:
            done = subprocess.run(command, cwd=TESTS, env=_worker_environment(), capture_output=True, text=True,
                                  timeout=WORKER_TIMEOUT)
            stdout, stderr, returncode = done.stdout, done.stderr, done.returncode
        except subprocess.TimeoutExpired as expired:
            stdout = expired.stdout.decode() if isinstance(expired.stdout, bytes) else (expired.stdout or "")
            stderr = expired.stderr.decode() if isinstance(expired.stderr, bytes) else (expired.stderr or "")
            returncode = -signal.SIGKILL
        started, finished = None, False
        for line in stdout.splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "START":
                started = int(rest)
            elif kind == "DONE":
                index, status, description = rest.split(" ", 2)
                ran += 1
                started = None
                if status != "ok":
                    failures.append(f"{ids[int(index)]}: {json.loads(description)}")
            elif kind == "END":
                finished = True
        if finished and returncode == 0:
            break
        tail = _excerpt(stderr)
        if started is None:
            failures.append(f"{module}: the worker ended outside any case ({_how_it_ended(returncode, stderr)}):\n{tail}")
            break
        failures.append(f"{ids[started]}: {_how_it_ended(returncode, stderr)}\n{tail}")
        ran += 1
        first = started + 1
    return ran, failures


@pytest.mark.parametrize("module", list(hostile.MODULES))
def test_hostile_calls_never_crash(module):
    ran, failures = run_cases(module)
    # the failures first: a worker that died outside any case stops the run early, and its
    # report says why
    assert not failures, f"{len(failures)} of {ran} cases failed:\n" + "\n".join(failures)
    assert ran == len(hostile.cases(module))


# What the enumeration must find: the documented entry points of every module, so a change in
# how the modules expose their callables cannot silently empty the table.
ENTRY_POINTS = {
    "calvex": {"_evaluate_metrics", "_evaluate_metrics_async*", "_resolve_metric_dependencies",
               "__validate_data", "__populate_record_id_timestamp"},
    "rimsel": {"_evaluate_model_risk", "get_zpai_credentials", "check_if_model_id_is_valid",
               "build_system_credentials"},
    "quillon": {"TesselProvider", "TesselProvider.__init__", "TesselProvider.evaluate",
                "TesselProvider.evaluate_async*", "TesselProvider.__post_process", "TesselColumnMapping",
                "TesselProvider._create_inference_engine_impl.__wrapped__", "patch_bertscore_overflow"},
    "varden": {"DetectorsProvider", "DetectorsProvider.evaluate", "DetectorsProvider.evaluate_async*",
               "DetectorsProvider.send_with_retries*", "DetectorsProvider.__compute_metric*",
               "DetectorsProvider.__post_process", "DetectorsProvider.__get_json_payloads"},
    "brisol": {"ArbitraProvider", "ArbitraProvider.evaluate", "ArbitraProvider.evaluate_async*",
               "ArbitraProvider.__post_process", "ArbitraProvider.__get_instances"},
    "tollan": {"ZpUrls"},
    "pellis": set(),  # tables only
}


@pytest.mark.parametrize("module", list(hostile.MODULES))
def test_the_table_covers_every_entry_point(module):
    found = {target.label + ("*" if target.coroutine else "") for target in hostile.targets(module)}
    assert ENTRY_POINTS[module] <= found
    labels = [case.id for case in hostile.cases(module)]
    assert len(labels) == len(set(labels))  # a crash report names exactly one case
