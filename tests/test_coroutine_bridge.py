"""Conformance of the compiled modules' coroutines with Python's own coroutines.

Every coroutine of every compiled module (the driver's asynchronous run, the detection
provider's evaluation, session and request coroutines, the two executor-backed providers) is
driven through each of its suspension points: by hand (send, throw, close) and by asyncio tasks
(cancellation). The points are gates: awaitables the module reaches through its module globals
or through recording fakes (sessions, loops, telemetry), which pause only when they are the
point under test and record everything the coroutine forwards to them.
"""

from __future__ import annotations

import asyncio
import ctypes
import functools
import gc
import json
import re
import sys
import types
import warnings
import weakref
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

from veltrim.clients.api_client import APIClient
from veltrim.config import GenAIConfiguration
from veltrim.entities.credentials import Credentials
from veltrim.evaluators.impl import calvex
from veltrim.providers import brisol, quillon, varden

# ---------------------------------------------------------------------------
# Gates


class Boom(Exception):
    """An error thrown in on purpose."""


class Gate:
    """An awaitable standing at one suspension point.

    It gives ``result`` when awaited. When ``pause`` is set it first suspends: driven by hand it
    hands out ``token``; under a running event loop it waits for a future of that loop (which a
    cancellation cancels). ``fail`` makes ``__await__`` itself raise. It records the values sent
    in, the exceptions thrown in and whether it was closed.
    """

    def __init__(self, name: str, result: Any = None, pause: bool = False, fail: BaseException | None = None):
        self.name = name
        self.token = f"paused at {name}"
        self.result = result
        self.pause = pause
        self.fail = fail
        self.started = False
        self.future = None
        self.sent: list = []
        self.thrown: list = []
        self.closed = False

    def __await__(self):
        if self.fail is not None:
            raise self.fail
        return GateIterator(self)


class GateIterator:
    """The iterator of a gate, with the send/throw/close of a generator (not one, so what a
    thrown exception does is exactly what is written here)."""

    def __init__(self, gate: Gate):
        self.gate = gate
        self.paused = False

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        gate = self.gate
        if not self.paused:
            gate.started = True
            if not gate.pause:
                raise StopIteration(gate.result)
            self.paused = True
            try:
                loop = asyncio.get_running_loop()
            except RuntimeError:
                return gate.token
            gate.future = loop.create_future()
            gate.future._asyncio_future_blocking = True  # as a future's own __await__ yields it
            return gate.future
        gate.sent.append(value)
        raise StopIteration(gate.result)

    def throw(self, typ, value=None, tb=None):
        error = typ if isinstance(typ, BaseException) else typ() if value is None else typ(value)
        self.gate.thrown.append(error)
        raise error

    def close(self):
        self.gate.closed = True


class Gates(dict):
    """The gates of one run, by point name; only ``target`` pauses (or fails, with ``fail``)."""

    def __init__(self, points, target=None, fail=None):
        super().__init__()
        for name in points:
            self[name] = Gate(name, pause=name == target and fail is None, fail=fail if name == target else None)


class Leftover(dict):
    """Gates for a run the test let go of: any point, never pausing."""

    def __missing__(self, name):
        return Gate(name)


# ---------------------------------------------------------------------------
# The coroutines under test


@dataclass
class Made:
    coro: Any
    owners: list = field(default_factory=list)  # objects that may point back at the coroutine


class Scenario:
    """One coroutine of one module: its suspension points in order, how to make it with gates
    at those points, what it returns when every gate gives its result, and what becomes of an
    exception of the Exception family raised at a point ("propagate", "wrap", "error value")."""

    name: str
    qualname: str
    points: list[str]
    errors: str = "propagate"
    current: dict  # what the fakes share with the test

    def install(self, monkeypatch) -> None:
        """Replace the module globals the coroutine reaches (once per test)."""

    def forget(self) -> None:
        """Drop the fakes' hold on the current run's gates (so only the run holds them); a
        fake asked for a gate afterwards (a collected run closing its blocks) gets a new one."""
        self.current["gates"] = Leftover()
        self.current.pop("session", None)

    def make(self, gates: Gates) -> Made:
        raise NotImplementedError

    def check_result(self, result, gates: Gates) -> None:
        raise NotImplementedError

    def check_unwound(self, point: str, error: BaseException) -> None:
        """What leaving the run by ``error`` thrown in at ``point`` released on its way out."""


class Cfg:
    output_fields = None
    record_id_field = "rid"
    record_timestamp_field = "ts"


class Res:
    def __init__(self, name):
        self.name = name


class Owner:
    """Something a caller passes in (a client, a configuration) that may point back."""


class Column:
    def __init__(self, values):
        self.values = values

    def to_list(self):
        return list(self.values)

    def isnull(self):
        return self

    def all(self):
        return any(value is None for value in self.values) and all(value is None for value in self.values)


class Columns(list):
    def to_list(self):
        return list(self)


class Table:
    """The few table operations the coroutines' preparation uses, over plain lists (a
    DataFrame costs milliseconds per run, and these runs are about the coroutines)."""

    empty = False

    def __init__(self, **columns):
        self.data = columns
        self.columns = Columns(columns)

    def __getitem__(self, name):
        return Column(self.data[name])

    def __len__(self):
        return len(next(iter(self.data.values())))


class DriverRun(Scenario):
    name = "calvex._evaluate_metrics_async"
    qualname = "_evaluate_metrics_async"
    points = ["first-pass-event", "dependency", "second-pass-event", "gathering"]

    def install(self, monkeypatch):
        current = {}
        self.current = current

        class Manager:
            def __init__(self):
                current["managers"] += 1
                self.point = "first-pass-event" if current["managers"] == 1 else "second-pass-event"

            def track_event(self, properties):
                return current["gates"][self.point]

        class Result:
            def __init__(self, metrics_result):
                self.metrics_result = metrics_result

        def gather_with_concurrency(coros, max_concurrency):
            current["gathered"] = (list(coros), max_concurrency)
            return current["gates"]["gathering"]

        monkeypatch.setattr(calvex, "api_client_cache", None)
        monkeypatch.setattr(calvex, "SegmentBatchManager", Manager)
        monkeypatch.setattr(calvex, "MetricsEvaluationResult", Result)
        monkeypatch.setattr(calvex, "gather_with_concurrency", gather_with_concurrency)

    def make(self, gates):
        self.current.update(gates=gates, managers=0)
        dependency_result, dependent_result = Res("d"), Res("m")
        gates["dependency"].result = dependency_result
        gates["gathering"].result = [dependent_result]

        class Metric:
            def __init__(self, name, deps, awaitable):
                self.name, self.metric_dependencies, self.awaitable = name, deps, awaitable

            def evaluate_async(self, **kwargs):
                return self.awaitable

        dependency = Metric("d", [], gates["dependency"])
        dependent = Metric("m", [dependency], Gate("m-evaluation", dependent_result))
        cfg, client = Cfg(), Owner()
        table = Table(q=[1], rid=["r"], ts=["t"])
        coro = calvex._evaluate_metrics_async(cfg, table, [dependent], api_client=client)
        return Made(coro, [cfg, client, dependency, dependent, *gates.values()])

    def check_result(self, result, gates):
        assert [r.name for r in result.metrics_result] == ["d", "m"]
        gathered, bound = self.current["gathered"]
        assert bound == 10 and len(gathered) == 1 and gathered[0].name == "m-evaluation"


def detection_client():
    return APIClient(
        Credentials(url="http://127.0.0.1:9", version="local", api_key="k", service_instance_id="i"), environ={}
    )


def detections(score):
    return {"detections": [{"score": score, "text": "t", "start": 0, "end": 1}]}


class Response:
    def __init__(self, session, attempt):
        self.session, self.attempt = session, attempt
        self.status = 503 if attempt == 1 else 200

    def text(self):
        gate = self.session.gates[f"read-{self.attempt}"]
        gate.result = json.dumps({"e": 1} if self.attempt == 1 else detections(0.25))
        return gate


class RequestBlock:
    """What session.post gives: entering gives the response, leaving records the exception."""

    def __init__(self, session, attempt):
        self.session, self.attempt = session, attempt

    def __aenter__(self):
        gate = self.session.gates[f"enter-{self.attempt}"]
        gate.result = Response(self.session, self.attempt)
        return gate

    def __aexit__(self, *exc_info):
        self.session.exits.append(exc_info)
        gate = self.session.gates[f"exit-{self.attempt}"]
        gate.result = False
        return gate


class FakeSession:
    """An HTTP client session: each post gives a request block whose entering, body reading
    and leaving are gates; the first answer is 503 (so the back-off wait runs), then 200."""

    def __init__(self, gates):
        self.gates = gates
        self.posts = []
        self.exits = []

    def post(self, **kwargs):
        self.posts.append(kwargs)
        return RequestBlock(self, len(self.posts))


class RequestRun(Scenario):
    name = "varden.send_with_retries"
    qualname = "DetectorsProvider.send_with_retries"
    points = ["enter-1", "read-1", "back-off", "exit-1", "enter-2", "read-2", "exit-2"]
    errors = "error value"

    def install(self, monkeypatch):
        current = {}
        self.current = current

        def sleep(delay):
            current["delays"].append(delay)
            return current["gates"]["back-off"]

        monkeypatch.setattr(varden, "asyncio", types.SimpleNamespace(sleep=sleep, gather=asyncio.gather))
        self.provider = varden.DetectorsProvider(GenAIConfiguration(), "hap", "HAP", api_client=detection_client())

    def make(self, gates):
        session = FakeSession(gates)
        self.current.update(gates=gates, delays=[], session=session)
        coro = self.provider.send_with_retries(json.dumps({"input": "x"}), session)
        return Made(coro, [session, *gates.values()])

    def check_result(self, result, gates):
        assert result == detections(0.25)
        assert self.current["delays"] == [1]
        assert self.current["session"].exits == [(None, None, None)] * 2

    def check_unwound(self, point, error):
        # inside a response block the block is left with the exception
        exits = self.current["session"].exits
        if point.startswith("read") or point == "back-off":
            assert exits[-1][:2] == (type(error), error)


class SessionFakes:
    """aiohttp and asyncio as the session coroutine sees them: the session's entering and
    leaving are gates, and gathering the requests is a gate giving what was gathered."""

    def install(self, monkeypatch):
        current = {}
        self.current = current

        class Session:
            def __aenter__(self):
                return current["gates"]["session-enter"]

            def __aexit__(self, *exc_info):
                current["exits"].append(exc_info)
                current["gates"]["session-exit"].result = False
                return current["gates"]["session-exit"]

        def ClientSession():
            current["session"] = Session()
            return current["session"]

        def gather(*requests, return_exceptions=False):
            assert return_exceptions is True
            current["gates"]["gathering"].result = list(requests)
            return current["gates"]["gathering"]

        monkeypatch.setattr(varden, "aiohttp", types.SimpleNamespace(ClientSession=ClientSession))
        monkeypatch.setattr(varden, "asyncio", types.SimpleNamespace(gather=gather, sleep=asyncio.sleep))

        class Provider(varden.DetectorsProvider):
            def send_with_retries(self, payload, session):
                assert session is current["session"]
                return detections(0.5)  # what the request gives, without a request

        self.provider = Provider(GenAIConfiguration(), "hap", "HAP", api_client=detection_client())


class SessionRun(SessionFakes, Scenario):
    name = "varden.__compute_metric"
    qualname = "DetectorsProvider.__compute_metric"
    points = ["session-enter", "gathering", "session-exit"]

    def make(self, gates):
        self.current.update(gates=gates, exits=[])
        coro = self.provider._DetectorsProvider__compute_metric(['{"input": "x"}', '{"input": "y"}'])
        return Made(coro, [*gates.values()])

    def check_result(self, result, gates):
        assert result == [detections(0.5)] * 2
        assert self.current["exits"] == [(None, None, None)]

    def check_unwound(self, point, error):
        # the session is closed with the exception of the posting (not entered, not closed twice)
        exits = [exc_info[:2] for exc_info in self.current["exits"]]
        assert exits == {"session-enter": [], "gathering": [(type(error), error)],
                         "session-exit": [(None, None)]}[point]


class DetectionRun(SessionFakes, Scenario):
    name = "varden.evaluate_async"
    qualname = "DetectorsProvider.evaluate_async"
    points = ["session-enter", "gathering", "session-exit"]
    errors = "wrap"

    def make(self, gates):
        self.current.update(gates=gates, exits=[])
        coro = self.provider.evaluate_async(Table(input_text=["x", "y"], record_id=["a", "b"]))
        return Made(coro, [*gates.values()])

    def check_result(self, result, gates):
        assert [(r.record_id, r.value) for r in result.record_level_metrics] == [("a", 0.5), ("b", 0.5)]
        assert result.value == 0.5


class ExecutorFakes(Scenario):
    """A provider whose evaluate_async submits evaluate to the loop's executor: the loop is a
    fake (through the module's asyncio global) whose run_in_executor gives the gate."""

    points = ["executor"]
    module: Any
    loop_getter: str

    def install(self, monkeypatch):
        current = {}
        self.current = current

        class Loop:
            def run_in_executor(self, executor, func):
                current["submitted"] = (executor, func)
                return current["gates"]["executor"]

        fake = types.SimpleNamespace(**{self.loop_getter: lambda: Loop()})
        monkeypatch.setattr(self.module, "asyncio", fake)
        self.provider = self.new_provider()
        self.sentinel = object()

    def make(self, gates):
        self.current["gates"] = gates
        gates["executor"].result = self.sentinel
        return Made(self.provider.evaluate_async(Owner()), [*gates.values()])

    def check_result(self, result, gates):
        assert result is self.sentinel
        executor, func = self.current["submitted"]
        assert executor is None and isinstance(func, functools.partial)


class LibraryRun(ExecutorFakes):
    name = "quillon.evaluate_async"
    qualname = "TesselProvider.evaluate_async"
    module = quillon
    loop_getter = "get_event_loop"

    def new_provider(self):
        return quillon.TesselProvider(GenAIConfiguration(), "answer_relevance", "A", "token_recall", "metrics.rag")


class JudgeRun(ExecutorFakes):
    name = "brisol.evaluate_async"
    qualname = "ArbitraProvider.evaluate_async"
    module = brisol
    loop_getter = "get_running_loop"

    def new_provider(self):
        return brisol.ArbitraProvider("m", "M", "numeric", None, [])


class BoundedRun(Scenario):
    """A request of a detection evaluation with more bodies than places in flight: it takes a
    place (the semaphore's entering), awaits the request, and gives the place back (leaving)."""

    name = "varden.bounded_request"
    qualname = "bounded_request"
    points = ["place", "request", "release"]

    def install(self, monkeypatch):
        current = {}
        self.current = current

        class Places:
            def __init__(self, bound):
                current["bound"] = bound

            def __aenter__(self):
                return current["gates"]["place"]

            def __aexit__(self, *exc_info):
                current["exits"].append(exc_info)
                current["gates"]["release"].result = False
                return current["gates"]["release"]

        class Session:
            async def __aenter__(self):
                return self

            async def __aexit__(self, *exc_info):
                return False

        def gather(*requests, return_exceptions=False):
            assert return_exceptions is True
            current["requests"] = list(requests)
            return Gate("gathering", [])  # the requests are left to the test

        monkeypatch.setattr(varden, "aiohttp", types.SimpleNamespace(ClientSession=Session))
        monkeypatch.setattr(varden, "asyncio", types.SimpleNamespace(gather=gather, Semaphore=Places,
                                                                     sleep=asyncio.sleep))

        class Provider(varden.DetectorsProvider):
            MAX_IN_FLIGHT = 1

            def send_with_retries(self, payload, session):
                return current["gates"]["request"] if payload == '{"input": "x"}' else Gate("spare")

        self.provider = Provider(GenAIConfiguration(), "hap", "HAP", api_client=detection_client())

    def make(self, gates):
        self.current.update(gates=gates, exits=[])
        gates["request"].result = detections(0.5)
        evaluation = self.provider._DetectorsProvider__compute_metric(['{"input": "x"}', '{"input": "y"}'])
        assert outcome(lambda: evaluation.send(None)) == ("return", [])
        assert self.current["bound"] == 1
        first, second = self.current.pop("requests")
        second.close()
        return Made(first, [*gates.values()])

    def check_result(self, result, gates):
        assert result == detections(0.5)
        assert self.current["exits"] == [(None, None, None)]

    def check_unwound(self, point, error):
        # the place is given back with the exception of the request, and only when it was taken
        exits = [exc_info[:2] for exc_info in self.current["exits"]]
        assert exits == {"place": [], "request": [(type(error), error)], "release": [(None, None)]}[point]


SCENARIOS = [DriverRun, RequestRun, SessionRun, DetectionRun, BoundedRun, LibraryRun, JudgeRun]
POINTS = [pytest.param(cls, point, id=f"{cls.name}@{point}") for cls in SCENARIOS for point in cls.points]
EACH = [pytest.param(cls, id=cls.name) for cls in SCENARIOS]


@pytest.fixture(scope="module", autouse=True)
def quick_collections():
    """What exists before these tests is moved out of the collector's sight while they run, so
    that the many gc.collect calls look only at what the tests make."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.fixture
def scenario(request, monkeypatch):
    made = request.param()
    made.install(monkeypatch)
    return made


def parametrize_points(test):
    return pytest.mark.parametrize("scenario, point", POINTS, indirect=["scenario"])(test)


def parametrize_each(test):
    return pytest.mark.parametrize("scenario", EACH, indirect=True)(test)


def outcome(step: Callable[[], Any]) -> tuple[str, Any]:
    """("return", value) when the coroutine finished, ("yield", value) when it suspended
    again, ("raise", exception) when it raised."""
    try:
        return "yield", step()
    except StopIteration as stop:
        return "return", stop.value
    except BaseException as error:  # noqa: BLE001 - what the coroutine raised is the subject
        return "raise", error


def point_back(made: Made) -> list:
    """Make every owner point at the coroutine (a cycle through it); weak references to all."""
    for owner in made.owners:
        owner.owner = made.coro
    return [weakref.ref(made.coro)] + [weakref.ref(owner) for owner in made.owners]


def check_error(scenario: Scenario, error: BaseException, got: tuple[str, Any]) -> None:
    """What an exception of the Exception family raised at a point becomes."""
    kind, value = got
    if scenario.errors == "error value":
        # a request turns any exception into the error value of its record
        assert kind == "return", got
        assert value["error"].code == "REQUEST_FAILED" and value["error"].message_en == str(error)
        return
    assert kind == "raise", got
    if scenario.errors == "wrap":
        assert type(value) is Exception
        assert str(value).startswith("Error while computing metrics: hap. Reason: ")
        value = value.__context__  # what left the session coroutine
    if isinstance(error, StopIteration):
        # a StopIteration may not leave a coroutine: it becomes a RuntimeError
        assert type(value) is RuntimeError and str(value) == "coroutine raised StopIteration"
        assert value.__cause__ is error and value.__suppress_context__
    else:
        assert value is error


# ---------------------------------------------------------------------------
# Driven by hand, at each suspension point


@parametrize_points
def test_send_reaches_the_awaited_object_and_the_run_completes(scenario, point):
    gates = Gates(scenario.points, target=point)
    coro = scenario.make(gates).coro
    assert coro.send(None) == gates[point].token
    assert coro.cr_suspended and not coro.cr_running
    kind, result = outcome(lambda: coro.send("reply"))
    assert kind == "return", result
    assert gates[point].sent == ["reply"]
    scenario.check_result(result, gates)
    assert not coro.cr_suspended
    assert [name for name, gate in gates.items() if not gate.started] == []


@parametrize_points
@pytest.mark.parametrize("error_type", [KeyboardInterrupt, asyncio.CancelledError, SystemExit, Boom])
def test_throw_reaches_the_awaited_object_first(scenario, point, error_type):
    gates = Gates(scenario.points, target=point)
    coro = scenario.make(gates).coro
    coro.send(None)
    error = error_type("thrown in")
    got = outcome(lambda: coro.throw(error))
    assert gates[point].thrown == [error]
    if error_type is Boom:
        check_error(scenario, error, got)
    else:
        # cancellation and exits pass through every module untouched
        assert got == ("raise", error)
        scenario.check_unwound(point, error)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


@parametrize_points
@pytest.mark.parametrize("error_type", [Boom, StopIteration])
def test_error_raised_at_the_await(scenario, point, error_type):
    # the awaited object fails before suspending: the body sees the error at its await (a
    # StopIteration leaving a body ends the coroutine with RuntimeError, as for an async def)
    error = error_type("not awaitable today")
    gates = Gates(scenario.points, target=point, fail=error)
    coro = scenario.make(gates).coro
    check_error(scenario, error, outcome(lambda: coro.send(None)))


@parametrize_points
def test_close_at_suspension(scenario, point):
    gates = Gates(scenario.points, target=point)
    coro = scenario.make(gates).coro
    coro.send(None)
    assert coro.close() is None
    assert gates[point].closed and gates[point].sent == []
    assert coro.close() is None  # closing again does nothing
    for step in (lambda: coro.send(None), lambda: coro.throw(Boom())):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            step()


@parametrize_points
def test_generator_exit_thrown_in_closes_the_awaited_object(scenario, point):
    gates = Gates(scenario.points, target=point)
    coro = scenario.make(gates).coro
    coro.send(None)
    error = GeneratorExit()
    assert outcome(lambda: coro.throw(error)) == ("raise", error)
    assert gates[point].closed and gates[point].thrown == []


@parametrize_points
def test_reference_cycle_through_the_suspended_coroutine_is_collected(scenario, point):
    gates = Gates(scenario.points, target=point)
    made = scenario.make(gates)
    watched = point_back(made)
    assert made.coro.send(None) == gates[point].token
    scenario.forget()
    del made, gates
    gc.collect()
    assert [ref() for ref in watched] == [None] * len(watched)


@parametrize_points
def test_cancellation_reaches_the_awaited_object(scenario, point):
    gates = Gates(scenario.points, target=point)

    async def main():
        task = asyncio.ensure_future(scenario.make(gates).coro)
        for _ in range(100):
            if gates[point].future is not None:
                break
            await asyncio.sleep(0)
        assert gates[point].future is not None, "the run never reached the point"
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = asyncio.run(main())
    assert task.cancelled()
    assert gates[point].future.cancelled()
    assert len(gates[point].thrown) == 1 and isinstance(gates[point].thrown[0], asyncio.CancelledError)


# ---------------------------------------------------------------------------
# The coroutine object, once per coroutine


@parametrize_each
def test_a_coroutine_like_an_async_def(scenario):
    gates = Gates(scenario.points)
    coro = scenario.make(gates).coro
    assert asyncio.iscoroutine(coro)
    assert coro.__qualname__ == scenario.qualname
    assert coro.__name__ == scenario.qualname.rpartition(".")[2]
    assert repr(coro).startswith(f"<coroutine object {scenario.qualname} at ")
    assert not any(gate.started for gate in gates.values())  # no work until awaited
    result = asyncio.run(coro)
    scenario.check_result(result, gates)


@parametrize_each
def test_close_before_start_runs_nothing_and_warns_nothing(scenario):
    gates = Gates(scenario.points)
    coro = scenario.make(gates).coro
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert coro.close() is None
        del coro
        gc.collect()
    assert not any(gate.started for gate in gates.values())


@parametrize_each
def test_never_awaited_warning(scenario):
    coro = scenario.make(Gates(scenario.points)).coro
    with pytest.warns(RuntimeWarning, match=f"^coroutine '{re.escape(scenario.qualname)}' was never awaited$"):
        del coro
        gc.collect()


@parametrize_each
@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
def test_reference_cycle_through_the_created_coroutine_is_collected(scenario):
    made = scenario.make(Gates(scenario.points))
    watched = point_back(made)
    scenario.forget()
    del made
    gc.collect()
    assert [ref() for ref in watched] == [None] * len(watched)


@parametrize_each
@pytest.mark.parametrize("error_type", [Boom, StopIteration, GeneratorExit, KeyboardInterrupt])
def test_throw_before_start_ends_it_unstarted(scenario, error_type):
    gates = Gates(scenario.points)
    coro = scenario.make(gates).coro
    error = error_type("early")
    kind, got = outcome(lambda: coro.throw(error))
    assert kind == "raise"
    if error_type is StopIteration:
        assert type(got) is RuntimeError and got.__cause__ is error
    else:
        assert got is error
    assert not any(gate.started for gate in gates.values())
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


@parametrize_each
def test_protocol_errors_leave_it_unstarted(scenario):
    gates = Gates(scenario.points, target=scenario.points[0])
    coro = scenario.make(gates).coro
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send("too early")
    with pytest.raises(TypeError, match="exceptions must be classes or instances deriving from BaseException"):
        coro.throw(42)
    assert not any(gate.started for gate in gates.values())
    assert coro.send(None) == gates[scenario.points[0]].token
    coro.close()


class Reentering(Gate):
    """A gate whose awaiting tries to resume the coroutine that is awaiting it."""

    coro = None
    refused: list

    def __await__(self):
        try:
            self.coro.send(None)
        except ValueError as error:
            self.refused.append(str(error))
        return GateIterator(self)


@parametrize_each
def test_a_running_coroutine_cannot_be_entered_again(scenario):
    gates = Gates(scenario.points)
    first = scenario.points[0]
    gates[first] = reentering = Reentering(first)
    reentering.refused = []
    reentering.coro = scenario.make(gates).coro
    kind, _ = outcome(lambda: reentering.coro.send(None))
    assert kind == "return"
    assert reentering.refused == ["coroutine already executing"]


@pytest.mark.parametrize("value", [(1, 2), (), StopIteration("a value"), None], ids=["tuple", "empty", "stop", "none"])
@pytest.mark.parametrize("scenario", [pytest.param(LibraryRun, id=LibraryRun.name), pytest.param(JudgeRun, id=JudgeRun.name)],
                         indirect=True)
def test_result_values_come_out_whole(scenario, value):
    # the awaited object's result is the coroutine's result: a tuple or a StopIteration
    # instance is not unpacked or mistaken for the end of the iteration
    gates = Gates(scenario.points)
    scenario.sentinel = value
    kind, got = outcome(lambda: scenario.make(gates).coro.send(None))
    assert kind == "return" and got is value
    assert asyncio.run(scenario.make(Gates(scenario.points)).coro) is value


# ---------------------------------------------------------------------------
# Many cancellations


class Heap:
    """What the process holds: objects the collector tracks, blocks of the interpreter's
    allocators, and bytes of the C heap (where C++ coroutine frames live)."""

    def __init__(self):
        libc = ctypes.CDLL(None)
        self.mallinfo = getattr(libc, "mallinfo2", None)
        if self.mallinfo is not None:
            self.mallinfo.restype = MallInfo

    def measure(self) -> tuple[int, int, int]:
        gc.collect()
        heap = self.mallinfo().uordblks if self.mallinfo is not None else 0
        return len(gc.get_objects()), sys.getallocatedblocks(), heap


class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


@parametrize_each
def test_ten_thousand_cancellations_leave_nothing_behind(scenario):
    """Cancelled midway, at each point in turn: no objects and no memory are left over."""

    def cycle(point):
        gates = Gates(scenario.points, target=point)
        coro = scenario.make(gates).coro
        assert coro.send(None) == gates[point].token
        cancel = asyncio.CancelledError()
        try:
            coro.throw(cancel)
        except asyncio.CancelledError as error:
            assert error is cancel
        else:
            raise AssertionError("the cancellation did not come out")
        assert gates[point].thrown == [cancel]

    def cycles(count):
        for i in range(count):
            cycle(scenario.points[i % len(scenario.points)])

    heap = Heap()
    cycles(1000)  # warm-up: caches, interned names, free lists
    before = heap.measure()
    cycles(10_000)
    after = heap.measure()
    objects, blocks, c_heap = (b - a for a, b in zip(before, after))
    # one object kept per cancelled run would be 10,000 of each
    assert objects < 100, f"{objects} more tracked objects after 10,000 cancelled runs"
    assert blocks < 1000, f"{blocks} more allocated blocks after 10,000 cancelled runs"
    assert c_heap < 256 * 1024, f"{c_heap} more bytes of C heap after 10,000 cancelled runs"
