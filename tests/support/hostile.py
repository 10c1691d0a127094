"""Hostile calls into the compiled modules, run case by case in a worker process.

The cases are built from the modules themselves: every callable a compiled module defines
(its functions, its classes, every C++ method in a class namespace, static methods and what they
wrap), so a function added later is covered without touching this file. Each callable is called
with a table of argument shapes: plausible arguments, none, one too many, an unknown or repeated
keyword, None everywhere, and, for every parameter in turn, a hostile value in that parameter
while the others hold plausible values (so the call gets past its first check and into the code
behind it). Coroutine functions have their coroutine awaited, and their coroutine objects are
driven with bad `send`/`throw`/`close` calls. A table of regressions adds the inputs that once
crashed a module, each with a check of what the module now does with it.

Outcome of a case: a return value, or an exception of the ``Exception`` family other than
``SystemError`` (a C-API misuse), ``MemoryError`` (a size computed from garbage: no input here is
large) and ``AssertionError`` (a regression's check). A crash, a hang, any other outcome is a
failure.

Worker protocol (``python -m support.hostile MODULE FIRST``, run from the tests folder): runs the
module's cases from index FIRST on, and writes ``START i`` before and ``DONE i outcome`` after each
case to its standard output, flushed, so a crash is pinned to the case that had started.
"""

from __future__ import annotations

import _signal
import asyncio
import dataclasses
import faulthandler
import gc
import importlib
import inspect
import json
import math
import os
import sys
import types
from collections.abc import Callable, Iterator
from typing import Any

MODULES = {
    "calvex": "veltrim.evaluators.impl.calvex",
    "rimsel": "veltrim.evaluators.impl.rimsel",
    "quillon": "veltrim.providers.quillon",
    "varden": "veltrim.providers.varden",
    "brisol": "veltrim.providers.brisol",
    "tollan": "veltrim.utils.tollan",
    "pellis": "veltrim.tools.utils.pellis",
}

CASE_TIMEOUT = float(os.environ.get("VELTRIM_HOSTILE_CASE_TIMEOUT", "60"))
# nothing listens here: a request fails at once with "connection refused"
CLOSED_URL = "http://127.0.0.1:9"


# ---------------------------------------------------------------------------------------------
# Hostile values


class HostileError(Exception):
    """What the hostile objects raise."""


def _raise(*args: Any, **kwargs: Any) -> Any:
    raise HostileError("hostile")


class RaisingStr:
    __str__ = __repr__ = __format__ = _raise


class RaisingEq:
    """Compares by raising; its hash is that of common key texts, so dict and set lookups of
    those texts compare with it."""

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _raise

    def __hash__(self) -> int:
        return hash("answer_relevance")


class RaisingHash:
    __hash__ = _raise  # type: ignore[assignment]


class RaisingIter:
    __iter__ = __getitem__ = _raise

    def __len__(self) -> int:
        return 2


class RaisingAll:
    """Every protocol raises, attribute access included (with a non-AttributeError)."""

    __str__ = __repr__ = __format__ = __bool__ = __len__ = __iter__ = __getitem__ = _raise
    __setitem__ = __delitem__ = __contains__ = __call__ = __await__ = __float__ = __index__ = _raise
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = __round__ = _raise  # type: ignore[assignment]
    __getattr__ = _raise


class EvilStr(str):
    """A str (PyUnicode_Check passes) whose Python-level protocols raise."""

    __eq__ = __ne__ = __hash__ = __str__ = __repr__ = __format__ = _raise  # type: ignore[assignment]
    __getattribute__ = _raise  # type: ignore[assignment]


class EvilList(list):
    """A list (PyList_Check passes) whose Python-level protocols raise."""

    __iter__ = __len__ = __getitem__ = __contains__ = __eq__ = _raise  # type: ignore[assignment]


class EvilDict(dict):
    """A dict (PyDict_Check passes) whose Python-level protocols raise."""

    __iter__ = __len__ = __getitem__ = __contains__ = keys = items = values = get = _raise  # type: ignore[assignment]


class Clearer:
    """Empties the container that holds it whenever it is looked at, then answers normally: a
    C++ loop that keeps a borrowed item or a length across the look reads freed memory."""

    def __init__(self, owner: list | dict) -> None:
        self._owner = owner

    def _clear(self) -> None:
        self._owner.clear()

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        self._clear()
        return []

    def __str__(self) -> str:
        self._clear()
        return "x"

    __repr__ = __str__

    def __eq__(self, other: object) -> bool:
        self._clear()
        return False

    def __hash__(self) -> int:
        self._clear()
        return 0

    def __lt__(self, other: object) -> bool:
        self._clear()
        return False

    __gt__ = __le__ = __ge__ = __lt__

    def __float__(self) -> float:
        self._clear()
        return 0.5

    def __round__(self, ndigits: int | None = None) -> float:
        self._clear()
        return 0.5

    def __bool__(self) -> bool:
        self._clear()
        return True

    def __len__(self) -> int:
        self._clear()
        return 0

    def __iter__(self) -> Iterator[Any]:
        self._clear()
        return iter(())


def clearing_list(n: int = 3) -> list:
    items: list = []
    items.extend(Clearer(items) for _ in range(n))
    return items


HOSTILE: dict[str, Callable[[], Any]] = {
    "None": lambda: None,
    "int": lambda: 0,
    "bytes": lambda: b"\xff\xfe",
    "text": lambda: "text",
    "list": lambda: [],
    "dict": lambda: {},
    "nan": lambda: math.nan,
    "raising __str__": RaisingStr,
    "raising __eq__": RaisingEq,
    "raising __hash__": RaisingHash,
    "raising __iter__": RaisingIter,
    "raising everything": RaisingAll,
    "str subclass raising": lambda: EvilStr("answer_relevance"),
    "list subclass raising": lambda: EvilList(["question", "answer"]),
    "dict subclass raising": lambda: EvilDict(question="q"),
    "list emptied when looked at": clearing_list,
    "list of raising": lambda: [RaisingAll()],
}


# ---------------------------------------------------------------------------------------------
# Plausible values: what a caller would pass, so a hostile value in one parameter is reached


def _frame(**columns: Any) -> Any:
    import pandas as pd

    return pd.DataFrame(columns)


def plausible_data() -> Any:
    return _frame(
        question=["what is the capital of France", "who wrote Hamlet"],
        answer=["Paris is the capital", "Shakespeare wrote it"],
        contexts=["['Paris is in France']", "['Hamlet is a play']"],
        ground_truth=["Paris", "Shakespeare"],
        tool_calls=["[]", "[]"],
        record_id=["r1", "r2"],
        record_timestamp=["2026-01-01T00:00:00", "2026-01-02T00:00:00"],
    )


class Cell:
    """A table cell whose text conversion raises."""

    __str__ = __repr__ = __format__ = _raise


# hostile tables: passed wherever a parameter is called `data`
HOSTILE_DATA: dict[str, Callable[[], Any]] = {
    "table of raising cells": lambda: _frame(question=[Cell(), Cell()], answer=[Cell(), Cell()],
                                             contexts=[Cell(), Cell()], ground_truth=[Cell(), Cell()],
                                             tool_calls=[Cell(), Cell()], record_id=[Cell(), Cell()]),
    "table of undecodable bytes": lambda: _frame(question=[b"\xff", b"\xfe"], answer=[b"\xff", b"\xfe"],
                                                 contexts=[b"\xff", b"\xfe"], ground_truth=[b"\xff", b"\xfe"],
                                                 tool_calls=[b"\xff", b"\xfe"], record_id=[b"\xff", b"\xfe"]),
    "table of booleans and missing values": lambda: _frame(question=[True, None], answer=[math.nan, False],
                                                           contexts=[None, True], ground_truth=[None, None],
                                                           tool_calls=[True, None], record_id=[True, False]),
    "table with integer column names": lambda: _frame(**{"0": ["a"]}).rename(columns={"0": 0}),
    "empty table": lambda: _frame(),
    "table with repeated column names": lambda: plausible_data().rename(columns={"answer": "question"}),
    "list of records": lambda: [{"question": "q", "record_id": "r"}],
    "one record": lambda: {"question": "q", "record_id": "r"},
}


class PlausibleMetric:
    """A metric object as the evaluation driver calls it."""

    def __init__(self, name: str = "plausible", dependencies: list | None = None) -> None:
        self.name = name
        self.metric_dependencies = dependencies or []

    def evaluate(self, **kwargs: Any) -> None:
        return None

    async def evaluate_async(self, **kwargs: Any) -> None:
        return None


class FakeResponse:
    def __init__(self, status: int = 200, text: str = '{"detections": []}') -> None:
        self.status = status
        self._text = text

    async def text(self) -> str:
        return self._text

    async def __aenter__(self) -> FakeResponse:
        return self

    async def __aexit__(self, *exc: Any) -> None:
        return None


class FakeSession:
    """An HTTP client session whose every POST answers 200 with no detections."""

    def post(self, **kwargs: Any) -> FakeResponse:
        return FakeResponse()


def _client() -> Any:
    from veltrim.clients.api_client import APIClient
    from veltrim.entities.credentials import Credentials

    return APIClient(Credentials(url=CLOSED_URL, version="local", api_key="key", service_instance_id="instance"),
                     environ={})


def _configuration() -> Any:
    from veltrim.config import GenAIConfiguration

    return GenAIConfiguration(input_fields=["question"], output_fields=["answer"], context_fields=["contexts"],
                              reference_fields=["ground_truth"])


def _options() -> list:
    from veltrim.entities.criteria import Option

    return [Option(name="Yes", description="The {answer} is right.", value=1),
            Option(name="No", description="The {answer} is wrong.", value=0)]


def _risk_configuration() -> Any:
    from veltrim.config import ModelRiskConfiguration
    from veltrim.entities.foundation_model import CustomFoundationModel

    return ModelRiskConfiguration(model_details=CustomFoundationModel(scoring_fn=lambda prompt: "No.", model_name="m"),
                                  risk_dimensions=["harm"], max_sample_size=1)


def _governance_credentials() -> Any:
    from veltrim.entities.credentials import Credentials
    from veltrim.utils.tollan import KESTRUM_TOLLAN

    return Credentials(url=next(iter(KESTRUM_TOLLAN)), api_key="key", service_instance_id="instance")


def _zpai_client() -> Any:
    from orvane_zephra_ai.client import APIClient
    from orvane_zephra_ai.credentials import Credentials

    return APIClient(Credentials(url=CLOSED_URL, api_key="key"))


def _judge_results() -> list:
    return [types.SimpleNamespace(selected_option="Yes", feedback="f", explanation="e",
                                  metadata={"prompt": "p", "unparsed_response": "Yes"})] * 2


def _detections() -> list:
    return [{"detections": [{"score": 0.5, "text": "x", "start": 0, "end": 1, "evidence": [{"e": 1}]}]}, None]


def _judge() -> Any:
    """An OpenAI-compatible judge model at an address where nothing listens."""
    from veltrim.entities.credentials import OpenAICredentials
    from veltrim.entities.foundation_model import OpenAIFoundationModel, OpenAIModelProvider
    from veltrim.entities.llm_judge import LLMJudge

    credentials = OpenAICredentials(api_key="key", url=CLOSED_URL + "/v1")
    return LLMJudge(model=OpenAIFoundationModel(model_id="judge", provider=OpenAIModelProvider(credentials=credentials)))


def _hosted_risk_configuration() -> Any:
    import orvane_zephra_ai.foundation_models_manager as manager
    from veltrim.config import ModelRiskConfiguration
    from veltrim.entities.foundation_model import ZpAIFoundationModel, ZpAIModelProvider

    model = ZpAIFoundationModel(model_id=manager.FOUNDATION_MODEL_SPECS[1]["model_id"], project_id="project",
                                model_name="hosted", provider=ZpAIModelProvider(credentials=None))
    return ModelRiskConfiguration(model_details=model)


def tessel_provider() -> Any:
    from veltrim.providers.quillon import TesselProvider

    return TesselProvider(_configuration(), "answer_relevance", "Answer relevance", "token_recall", "metrics.rag",
                          llm_judge=_judge())


def detectors_provider() -> Any:
    from veltrim.providers.varden import DetectorsProvider

    provider = DetectorsProvider(_configuration(), "answer_relevance", "Answer relevance", None, api_client=_client())
    provider.RETRY_COUNT = 1
    provider.BACK_OFF_FACTOR = 0
    return provider


def arbitra_provider() -> Any:
    from veltrim.providers.brisol import ArbitraProvider

    return ArbitraProvider("faithful", "Faithful", "numeric", _judge(), _options(),
                           criteria_description="Is the {answer} right?", prediction_field="answer",
                           context_fields=["contexts"])


# an instance of each class with C++ methods, built as its users build it
INSTANCES: dict[str, Callable[[], Any]] = {
    "TesselProvider": tessel_provider,
    "DetectorsProvider": detectors_provider,
    "ArbitraProvider": arbitra_provider,
}

# keywords a plausible call passes through `**kwargs`, by callable label
PLAUSIBLE_KEYWORDS: dict[str, dict[str, Callable[[], Any]]] = {
    "DetectorsProvider": {"api_client": _client},
    "DetectorsProvider.__init__": {"api_client": _client},
}

# plausible value of a parameter: by "Owner.function.parameter", "function.parameter", then name
PLAUSIBLE: dict[str, Callable[[], Any]] = {
    "configuration": _configuration,
    "rimsel.build_system_credentials.configuration": _hosted_risk_configuration,
    "rimsel.check_if_model_id_is_valid.model_id": lambda: _hosted_risk_configuration().model_details.model_id,
    "rimsel._evaluate_model_risk.configuration": _risk_configuration,
    "data": plausible_data,
    "metrics": lambda: [PlausibleMetric()],
    "metric_groups": lambda: [],
    "api_client": _client,
    "metric_name": lambda: "answer_relevance",
    "ArbitraProvider.metric_name": lambda: "faithful",
    "metric_display_name": lambda: "Answer relevance",
    "display_name": lambda: "Faithful",
    "metric_method": lambda: "token_recall",
    "metric_prefix": lambda: "metrics.rag",
    "value_type": lambda: "numeric",
    "options": _options,
    "llm_judge": _judge,
    "criteria_description": lambda: "Is the {answer} right?",
    "prediction_field": lambda: "answer",
    "context_fields": lambda: ["contexts"],
    "thresholds": lambda: [],
    "zpgov_credentials": _governance_credentials,
    "credentials": _governance_credentials,
    "model_id": lambda: "gpt-test",
    "zpai_client": _zpai_client,
    "provider": lambda: "openai",
    "use_cache": lambda: False,
    "credentials_json": lambda: '{"api_key": "key", "url": "http://127.0.0.1:9/v1"}',
    "parameters_json": lambda: "",
    "TesselProvider.__post_process.result": lambda: _frame(answer_relevance=[0.5, 0.25], record_id=["r1", "r2"]),
    "DetectorsProvider.__post_process.results": _detections,
    "DetectorsProvider.__get_additional_info.results": lambda: _detections()[0]["detections"],
    "ArbitraProvider.__post_process.results": _judge_results,
    "record_ids": lambda: ["r1", "r2"],
    "input_contents": lambda: ["q1", "q2"],
    "output_contents": lambda: ["a1", "a2"],
    "context_contents": lambda: [["c1"], ["c2"]],
    "payload": lambda: '{"detectors": {"hap": {}}, "input": "x"}',
    "session": FakeSession,
    "api_payloads": lambda: ['{"detectors": {"hap": {}}, "input": "x"}'],
    "model_type": lambda: "roberta-large",
    "question": lambda: "question",
    "answer": lambda: "answer",
    "contexts": lambda: "contexts",
    "ground_truths": lambda: "ground_truths",
    "iam_url": lambda: CLOSED_URL,
    "zpg_url": lambda: CLOSED_URL,
    "lumo_url": lambda: CLOSED_URL,
    "nexa_url": lambda: CLOSED_URL,
    "region": lambda: "local",
}


# ---------------------------------------------------------------------------------------------
# The callables of a module


@dataclasses.dataclass
class Target:
    """One callable: `owner` is the class name for methods (their first parameter is `self`)."""

    module: str
    label: str  # e.g. "DetectorsProvider.__post_process"
    fn: Callable[..., Any]
    owner: str | None
    params: list[inspect.Parameter]
    coroutine: bool

    @property
    def id(self) -> str:
        return f"{self.module}.{self.label}"


def _unmangle(owner: str, name: str) -> str:
    prefix = f"_{owner.lstrip('_')}__"
    return "__" + name[len(prefix):] if name.startswith(prefix) else name


def _parameters(fn: Callable[..., Any]) -> list[inspect.Parameter]:
    return [p for p in inspect.signature(fn).parameters.values()
            if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


def _defined_here(obj: Any, module_name: str) -> bool:
    return callable(obj) and getattr(obj, "__module__", None) == module_name


def targets(short: str) -> list[Target]:
    """The compiled module's public callables, in namespace order."""
    name = MODULES[short]
    module = importlib.import_module(name)
    found: list[Target] = []

    def add(label: str, fn: Callable[..., Any], owner: str | None) -> None:
        found.append(Target(short, label, fn, owner, _parameters(fn), asyncio.iscoroutinefunction(fn)))
        wrapped = getattr(fn, "__wrapped__", None)
        if wrapped is not None and _defined_here(wrapped, name):  # a memoised C++ function
            found.append(Target(short, label + ".__wrapped__", wrapped, None, _parameters(wrapped),
                                asyncio.iscoroutinefunction(wrapped)))

    for attr, value in vars(module).items():
        if attr.startswith("__") and attr.endswith("__"):
            continue
        if isinstance(value, type) and value.__module__ == name:
            add(attr, value, None)  # the constructor
            for key, member in vars(value).items():
                static = isinstance(member, staticmethod)
                fn = member.__func__ if static else member
                if isinstance(fn, type) or not _defined_here(fn, name):
                    continue
                add(f"{attr}.{_unmangle(attr, key)}", fn, None if static else attr)
        elif _defined_here(value, name) and not isinstance(value, type):
            add(attr, value, None)
    return found


# ---------------------------------------------------------------------------------------------
# Cases


@dataclasses.dataclass
class Case:
    id: str
    run: Callable[[], Any]  # builds fresh arguments, calls, awaits what needs awaiting


def _plausible(target: Target, param: inspect.Parameter) -> Any:
    function = target.label.split(".")[-1]
    keys = [f"{target.label}.{param.name}", f"{target.module}.{function}.{param.name}", f"{function}.{param.name}"]
    if target.owner:
        keys.append(f"{target.owner}.{param.name}")
    keys.append(param.name)
    for key in keys:
        if key in PLAUSIBLE:
            return PLAUSIBLE[key]()
    if param.name == "self" and target.owner in INSTANCES:
        return INSTANCES[target.owner]()
    if param.default is not inspect.Parameter.empty:
        return param.default
    return None


def _call(target: Target, values: dict[str, Any], extra_positional: tuple = (), extra_keywords: dict | None = None):
    positional, keywords = [], {}
    for p in target.params:
        if p.kind is p.KEYWORD_ONLY:
            keywords[p.name] = values[p.name]
        else:
            positional.append(values[p.name])
    for name in PLAUSIBLE_KEYWORDS.get(target.label, {}):  # what goes through **kwargs
        keywords[name] = values[name]
    keywords.update(extra_keywords or {})
    return _settle(target.fn(*positional, *extra_positional, **keywords))


def _settle(result: Any) -> Any:
    """Await what the call returned when it is awaitable (coroutine functions)."""
    if not inspect.isawaitable(result):
        return result

    async def drive() -> Any:
        return await result

    return run_coroutine(drive())


def run_coroutine(coroutine: Any) -> Any:
    """`asyncio.run` without its SIGINT handler: the runner reads the handler back through
    `signal.getsignal`, which formats the handler's repr, and so the repr of the running task and
    of its exception; a case's exception whose repr raises would leave the handler installed."""
    loop = asyncio.new_event_loop()
    try:
        asyncio.set_event_loop(loop)
        return loop.run_until_complete(asyncio.wait_for(coroutine, CASE_TIMEOUT / 2))
    finally:
        try:
            pending = asyncio.all_tasks(loop)
            for task in pending:
                task.cancel()
            loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            asyncio.set_event_loop(None)
            loop.close()


def _values(target: Target, **overrides: Callable[[], Any]) -> dict[str, Any]:
    values = {p.name: overrides[p.name]() if p.name in overrides else _plausible(target, p) for p in target.params}
    for name, make in PLAUSIBLE_KEYWORDS.get(target.label, {}).items():
        values[name] = overrides[name]() if name in overrides else make()
    return values


def _names(target: Target) -> list[str]:
    """The parameters, then the keywords a plausible call passes through **kwargs."""
    return [p.name for p in target.params] + list(PLAUSIBLE_KEYWORDS.get(target.label, {}))


def _argument_cases(target: Target) -> Iterator[Case]:
    t = target
    yield Case(f"{t.id}: plausible arguments", lambda: _call(t, _values(t)))
    yield Case(f"{t.id}: no arguments", lambda: _settle(t.fn()))
    yield Case(f"{t.id}: one positional too many", lambda: _call(t, _values(t), extra_positional=(None,)))
    yield Case(f"{t.id}: unknown keyword", lambda: _call(t, _values(t), extra_keywords={"no_such_keyword": 1}))
    if t.params and t.params[0].kind is not inspect.Parameter.KEYWORD_ONLY:
        first = t.params[0].name
        yield Case(f"{t.id}: repeated argument", lambda: _call(t, _values(t), extra_keywords={first: None}))
    if _names(t):
        yield Case(f"{t.id}: None everywhere", lambda: _call(t, {name: None for name in _names(t)}))
    for name in _names(t):
        table = dict(HOSTILE)
        if name == "data":
            table.update(HOSTILE_DATA)
        if name == "self" and t.owner:
            table["bare instance"] = lambda owner=t.owner, module=t.module: object.__new__(
                getattr(importlib.import_module(MODULES[module]), owner))
        for label, make in table.items():
            yield Case(f"{t.id}: {name}={label}", lambda name=name, make=make: _call(t, _values(t, **{name: make})))


class RaisingConstruction(Exception):
    def __init__(self, *args: Any) -> None:
        raise HostileError("hostile constructor")


class NotAnException(Exception):
    def __new__(cls, *args: Any) -> Any:
        return 42


class UnprintableError(Exception):
    __str__ = __repr__ = _raise


def _coroutine_cases(target: Target) -> Iterator[Case]:
    """Bad uses of the coroutine object of a plausible call, new or suspended at its first await."""
    t = target

    def with_coroutine(steps: Callable[[Any], Any], started: bool) -> Callable[[], Any]:
        def run() -> Any:
            async def drive() -> Any:
                coroutine = t.fn(*[_plausible(t, p) for p in t.params])
                try:
                    if started:
                        try:
                            coroutine.send(None)
                        except StopIteration:
                            pass
                    return steps(coroutine)
                finally:
                    coroutine.close()

            return run_coroutine(drive())

        return run

    steps: dict[str, Callable[[Any], Any]] = {
        "send a value before the start": lambda c: c.send(1),
        "throw a non-exception": lambda c: c.throw(1),
        "throw None": lambda c: c.throw(None),
        "throw with no arguments": lambda c: c.throw(),
        "throw four arguments": lambda c: c.throw(ValueError, None, None, None),
        "throw a class whose constructor raises": lambda c: c.throw(RaisingConstruction),
        "throw a class whose constructor gives a non-exception": lambda c: c.throw(NotAnException),
        "throw an instance with a separate value": lambda c: c.throw(ValueError(), 1),
        "throw a class with a hostile value": lambda c: c.throw(ValueError, RaisingAll()),
        "throw a bad traceback": lambda c: c.throw(ValueError, None, "traceback"),
        "throw an unprintable exception": lambda c: c.throw(UnprintableError()),
        "close twice then send": lambda c: (c.close(), c.close(), c.send(None)),
        "step after the end": lambda c: (c.close(), next(c)),
        "await after close": lambda c: (c.close(), c.__await__().send(None)),
    }
    for label, step in steps.items():
        for started in (False, True):
            when = "started" if started else "new"
            yield Case(f"{t.id}: coroutine ({when}): {label}", with_coroutine(step, started))


def cases(short: str) -> list[Case]:
    """Every case of a module, in a fixed order (the worker and the test build the same list)."""
    found: list[Case] = []
    for target in targets(short):
        found.extend(_argument_cases(target))
        if target.coroutine:
            found.extend(_coroutine_cases(target))
    found.extend(Case(f"{module}: regression: {label}", fn) for module, label, fn in REGRESSIONS if module == short)
    return found


# ---------------------------------------------------------------------------------------------
# Regressions: inputs that once crashed a module, by module

REGRESSIONS: list[tuple[str, str, Callable[[], Any]]] = []


def regression(module: str, label: str) -> Callable[[Callable[[], Any]], Callable[[], Any]]:
    def register(fn: Callable[[], Any]) -> Callable[[], Any]:
        REGRESSIONS.append((module, label, fn))
        return fn

    return register


class Column:
    """A table column as the modules read it: `to_list()` gives the very list it holds (shared, so
    whoever holds the column can change it later), `mean()` its mean."""

    def __init__(self, values: list) -> None:
        self.values = values

    def to_list(self) -> list:
        return self.values

    def mean(self) -> float:
        return 0.5


class Table:
    """A table of Columns. `on_read(name)` runs when a column is read, `on_write(name)` when one
    is written back."""

    def __init__(self, columns: dict[str, list], on_read: Callable[[str], None] = lambda name: None,
                 on_write: Callable[[str], None] = lambda name: None) -> None:
        self.columns = {name: Column(values) for name, values in columns.items()}
        self.on_read, self.on_write = on_read, on_write

    def __getitem__(self, name: str) -> Column:
        self.on_read(name)
        return self.columns[name]

    def __setitem__(self, name: str, value: Any) -> None:
        self.on_write(name)

    def to_dict(self, orient: str) -> list:
        return []


def raises(error: type[BaseException], text: str, call: Callable[[], Any]) -> str:
    """Run `call`, which must raise `error` with `text` in its message; the message."""
    try:
        call()
    except error as raised:
        assert text in str(raised), f"{error.__name__} without {text!r}: {raised}"
        return str(raised)
    raise AssertionError(f"no {error.__name__}")


@regression("quillon", "__post_process with fewer record ids than scores")
def _fewer_ids_than_scores() -> Any:
    result = Table({"answer_relevance": [0.5, 0.25, 0.75], "record_id": ["r1"]})
    return raises(ValueError, "3 scores but 1 record ids",
                  lambda: tessel_provider()._TesselProvider__post_process(result))


@regression("quillon", "__post_process with a score that empties the score list when rounded")
def _score_list_emptied_by_round() -> Any:
    scores: list = [0.5]
    scores.extend(Clearer(scores) for _ in range(3))
    table = Table({"answer_relevance": scores, "record_id": ["r1", "r2", "r3", "r4"]})
    result = tessel_provider()._TesselProvider__post_process(table)
    assert [r.value for r in result.record_level_metrics] == [0.5] * 4  # every score read as given
    return result


@regression("quillon", "__post_process with scores that are not a list")
def _scores_not_a_list() -> Any:
    table = Table({"answer_relevance": (0.5, 0.25), "record_id": ("r1", "r2")})  # type: ignore[dict-item]
    result = tessel_provider()._TesselProvider__post_process(table)
    assert [r.value for r in result.record_level_metrics] == [0.5, 0.25]
    return result


@regression("quillon", "__compute_metric with record ids that are not a list")
def _record_ids_not_a_list() -> Any:
    table = Table({"record_id": None})  # type: ignore[dict-item]
    return raises(TypeError, "not iterable", lambda: tessel_provider()._TesselProvider__compute_metric(table))


def _context_provider(fields: Any, metric: str = "context_relevance") -> Any:
    provider = detectors_provider()
    provider.metric_name = metric
    provider.configuration = types.SimpleNamespace(input_fields=["question"], output_fields=["answer"],
                                                   context_fields=fields, record_id_field="record_id",
                                                   tool_calls_field="tool_calls", tools=None)
    return provider


@regression("varden", "__pre_process_data with a context column emptied when the next one is read")
def _context_column_emptied() -> Any:
    table = Table({"question": ["q1", "q2", "q3"], "c1": ["a", "b", "c"], "c2": ["d", "e", "f"],
                   "record_id": ["r1", "r2", "r3"]},
                  on_read=lambda name: name == "c2" and table.columns["c1"].values.clear())
    bodies, ids = _context_provider(["c1", "c2"])._DetectorsProvider__pre_process_data(table)
    assert [json.loads(body)["context"] for body in bodies] == [["a", "d"], ["b", "e"], ["c", "f"]]
    return bodies


class EmptyFields:
    """Two context fields by its length, none when iterated."""

    def __len__(self) -> int:
        return 2

    def __iter__(self) -> Iterator[str]:
        return iter(())


@regression("varden", "__pre_process_data with context fields of length 2 that iterate as none")
def _context_fields_lie_about_length() -> Any:
    table = Table({"question": ["q1"], "record_id": ["r1"]})
    bodies, ids = _context_provider(EmptyFields())._DetectorsProvider__pre_process_data(table)
    assert bodies == [] and ids == ["r1"]  # no contexts to pair the input with
    return bodies


@regression("varden", "get_tool_calls_content with a tool-calls column emptied when written back")
def _tool_calls_emptied_on_write() -> Any:
    import pandas as pd

    table = Table({"tool_calls": ['[{"function": {"name": "f", "arguments": "{}"}}]'] * 3},
                  on_write=lambda name: table.columns["tool_calls"].values.clear())
    table.columns["tool_calls"].index = pd.RangeIndex(3)  # what the decoded column is built with
    table.columns["tool_calls"].name = "tool_calls"
    calls = _context_provider(["contexts"], "tool_call_accuracy").get_tool_calls_content(table)
    assert calls == [[{"function": {"name": "f", "arguments": {}}}]] * 3
    return calls


class ScoreKey:
    """A key that looks like "score" to a dict (same hash) and empties a list when compared."""

    victim: list = []

    def __hash__(self) -> int:
        return hash("score")

    def __eq__(self, other: object) -> bool:
        self.victim.clear()
        return False


@regression("varden", "__post_process with detections emptied while a detection's score is looked up")
def _detections_emptied_by_lookup() -> Any:
    keys = [ScoreKey() for _ in range(3)]
    detections = [{key: 0, "score": 0.5} for key in keys]  # the key first: a lookup of "score" meets it
    for key in keys:
        key.victim = detections
    result = detectors_provider()._DetectorsProvider__post_process([{"detections": detections}], ["r1"])
    assert result.total_records == 1 and len(result.record_level_metrics) == 1
    return result


class VanishingScore:
    """A score that removes itself from its detection when read as a number, and is not finite."""

    def __init__(self, detection: dict) -> None:
        self.detection = detection

    def __float__(self) -> float:
        self.detection.clear()
        return math.nan

    def __str__(self) -> str:
        return f"vanished from {len(self.detection)} members"


@regression("varden", "__post_process with a non-finite score that removes itself when read")
def _score_removed_while_read() -> Any:
    detection: dict = {}
    detection["score"] = VanishingScore(detection)
    result = detectors_provider()._DetectorsProvider__post_process([{"detections": [detection]}], ["r1"])
    [record] = result.record_level_metrics
    assert "vanished from 0 members, not a finite number" in record.errors[0].message_en
    return result


class ShrinkingScore:
    """A finite score that empties the detections list it is in when read as a number."""

    def __init__(self, detections: list) -> None:
        self.detections = detections

    def __float__(self) -> float:
        self.detections.clear()
        gc.collect()  # what only the list held is freed now
        return 0.5

    def __gt__(self, other: object) -> bool:
        return False


@regression("varden", "__post_process with a score that empties the detections list when read as a number")
def _detections_emptied_by_a_score() -> Any:
    detections: list = []
    detections.extend({"score": ShrinkingScore(detections), "text": "t", "start": 0, "end": 1} for _ in range(4))
    outcome = {"detections": detections}
    result = detectors_provider()._DetectorsProvider__post_process([outcome, {"detections": []}], ["r1", "r2"])
    first, second = result.record_level_metrics
    # the record is refused, not scored from what was left of its list (0, as if nothing was found)
    assert first.value is None and first.errors[0].code == "REQUEST_FAILED"
    assert first.errors[0].message_en == "Malformed detection result: the detections changed while they were read"
    assert second.value == 0 and second.errors is None
    return result


class UseCacheKey:
    """A key that looks like "use_cache" to a dict and raises the first time it is compared."""

    def __init__(self) -> None:
        self.compared = 0

    def __hash__(self) -> int:
        return hash("use_cache")

    def __eq__(self, other: object) -> bool:
        self.compared += 1
        if self.compared == 1:
            raise HostileError("first comparison")
        return False


@regression("brisol", "__get_judge with engine parameters whose key raises when compared")
def _engine_parameter_key_raises() -> Any:
    provider = arbitra_provider()
    provider._ArbitraProvider__get_inference_engine_params = lambda: {UseCacheKey(): 1, "model": "m"}
    return raises(HostileError, "first comparison", provider._ArbitraProvider__get_judge)


class CountingMetric(PlausibleMetric):
    evaluated: list[str] = []

    async def evaluate_async(self, **kwargs: Any) -> None:
        CountingMetric.evaluated.append(self.name)


def _with_resolver(resolver: Callable[..., Any]) -> list[str]:
    """Run the asynchronous driver with its dependency resolver replaced (a module global); the
    names of the metrics it evaluated."""
    from veltrim.evaluators.impl import calvex

    original = calvex._resolve_metric_dependencies
    calvex._resolve_metric_dependencies = resolver
    CountingMetric.evaluated = []
    try:
        _settle(calvex._evaluate_metrics_async(_configuration(), plausible_data(), [], api_client=_client()))
    finally:
        calvex._resolve_metric_dependencies = original
    return CountingMetric.evaluated


@regression("calvex", "asynchronous run whose resolver gives a tuple")
def _run_list_tuple() -> Any:
    evaluated = _with_resolver(lambda **kwargs: (CountingMetric("a"), CountingMetric("b")))
    assert evaluated == ["a", "b"]
    return evaluated


class ListEmptyingMetric(CountingMetric):
    """Empties the run list when asked for its dependencies."""

    def __init__(self, run_list: list) -> None:
        super().__init__("emptying")
        self.run_list = run_list

    @property  # type: ignore[override]
    def metric_dependencies(self) -> list:
        self.run_list.clear()
        return []

    @metric_dependencies.setter
    def metric_dependencies(self, value: list) -> None:
        pass


@regression("calvex", "asynchronous run whose metric empties the run list")
def _run_list_emptied() -> Any:
    run_list: list = []
    run_list.extend([ListEmptyingMetric(run_list), CountingMetric("b")])
    evaluated = _with_resolver(lambda **kwargs: run_list)
    assert evaluated == ["emptying", "b"]  # the run list as the resolver gave it
    return evaluated


class RunListDropper(CountingMetric):
    """Empties the run list, and drops what else held the metrics, when it is evaluated: a driver
    that walks the run list by borrowed references reads freed metrics."""

    def __init__(self, name: str, run_list: list) -> None:
        super().__init__(name)
        self.run_list = run_list

    def _drop(self) -> None:
        CountingMetric.evaluated.append(self.name)
        self.run_list.clear()
        gc.collect()

    def evaluate(self, **kwargs: Any) -> None:
        self._drop()

    async def evaluate_async(self, **kwargs: Any) -> None:
        self._drop()


def _run_list_of_droppers() -> list:
    run_list: list = []
    run_list.extend([RunListDropper("a", run_list), RunListDropper("b", run_list), CountingMetric("c")])
    return run_list


@regression("calvex", "asynchronous run whose metrics empty the run list when evaluated")
def _run_list_dropped_by_evaluate_async() -> Any:
    evaluated = _with_resolver(lambda **kwargs: _run_list_of_droppers())
    assert evaluated == ["a", "b", "c"]  # the run list as the resolver gave it
    return evaluated


def _with_resolver_sync(resolver: Callable[..., Any]) -> list[str]:
    """`_with_resolver` for the synchronous driver."""
    from veltrim.evaluators.impl import calvex

    original = calvex._resolve_metric_dependencies
    calvex._resolve_metric_dependencies = resolver
    CountingMetric.evaluated = []
    try:
        calvex._evaluate_metrics(_configuration(), plausible_data(), [], api_client=_client())
    finally:
        calvex._resolve_metric_dependencies = original
    return CountingMetric.evaluated


class SyncCountingMetric(CountingMetric):
    def evaluate(self, **kwargs: Any) -> None:
        CountingMetric.evaluated.append(self.name)


@regression("calvex", "synchronous run whose metrics empty the run list when evaluated")
def _run_list_dropped_by_evaluate() -> Any:
    run_list: list = []
    run_list.extend([RunListDropper("a", run_list), RunListDropper("b", run_list), SyncCountingMetric("c")])
    evaluated = _with_resolver_sync(lambda **kwargs: run_list)
    assert evaluated == ["a", "b", "c"]
    return evaluated


@regression("calvex", "synchronous run whose resolver gives a tuple")
def _run_list_tuple_sync() -> Any:
    evaluated = _with_resolver_sync(lambda **kwargs: (SyncCountingMetric("a"), SyncCountingMetric("b")))
    assert evaluated == ["a", "b"]
    return evaluated


# ---------------------------------------------------------------------------------------------
# Running


def outcome_of(case: Case) -> tuple[bool, str]:
    """(acceptable, description) of running one case."""
    try:
        return _outcome_of(case)
    finally:
        # a module may run an event loop of its own with asyncio.run, which can leave its SIGINT
        # handler behind (see run_coroutine); set the default back without reading the old one
        _signal.signal(_signal.SIGINT, _signal.default_int_handler)


def _outcome_of(case: Case) -> tuple[bool, str]:
    try:
        result = case.run()
    except (SystemError, MemoryError, AssertionError) as error:  # AssertionError: a regression check
        return False, f"{type(error).__name__}: {error}"
    except Exception as error:  # the expected way out
        try:
            text = str(error)
        except Exception:
            text = "<unprintable>"
        return True, f"raised {type(error).__name__}: {text[:200]}"
    except BaseException as error:
        return False, f"{type(error).__name__} escaped: {error!r}"
    try:
        shown = repr(result)
    except Exception:
        shown = f"<{type(result).__name__}>"
    return True, f"returned {shown[:200]}"


def _quiet() -> Any:
    """Send stray output (the model-risk result is printed) to stderr; the protocol gets stdout."""
    protocol = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return protocol


def main(argv: list[str]) -> int:
    short, first = argv[0], int(argv[1])
    protocol = _quiet()
    faulthandler.enable()
    import warnings

    warnings.simplefilter("ignore")  # never-awaited coroutines and unclosed sessions are expected here
    table = cases(short)
    for index in range(first, len(table)):
        protocol.write(f"START {index}\n")
        faulthandler.dump_traceback_later(CASE_TIMEOUT, exit=True)
        ok, description = outcome_of(table[index])
        faulthandler.cancel_dump_traceback_later()
        if index % 50 == 49:
            gc.collect()  # freed-twice objects show up when the collector walks them
        protocol.write(f"DONE {index} {'ok' if ok else 'BAD'} {json.dumps(description)}\n")
    gc.collect()
    protocol.write("END\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
