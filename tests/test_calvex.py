"""Tests of the metric evaluation driver, veltrim.evaluators.impl.calvex.

Most tests replace the host names the driver reads from its module
(APIClient, SegmentBatchManager, MetricsEvaluationResult, ...) with recording
fakes, because they are about the calls the driver makes; the concurrency
bound and one end-to-end test per entry point use the real host objects.
"""

import asyncio
import collections.abc
import datetime as dt
import gc
import inspect
import re
import sys
import tracemalloc
import types
import weakref

import numpy as np
import pandas as pd
import pytest

from veltrim.evaluators.impl import calvex

EMPTY_DATA_MESSAGE = "The provided data is empty for metrics computation."
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?$")
NEVER_AWAITED = "ignore:coroutine .* was never awaited:RuntimeWarning"


def resolve(*args, **kwargs):
    return calvex._resolve_metric_dependencies(*args, **kwargs)


def validate_data(**kwargs):
    return getattr(calvex, "__validate_data")(**kwargs)


def populate(**kwargs):
    return getattr(calvex, "__populate_record_id_timestamp")(**kwargs)


def run_sync(*args, **kwargs):
    return calvex._evaluate_metrics(*args, **kwargs)


def run_async(*args, **kwargs):
    return asyncio.run(calvex._evaluate_metrics_async(*args, **kwargs))


# ---------------------------------------------------------------------------
# Fakes
# ---------------------------------------------------------------------------


class Boom(Exception):
    """An error raised on purpose by a fake."""


class Cfg:
    """The configuration fields the driver reads."""

    def __init__(self, output_fields=None, record_id_field="rid", record_timestamp_field="ts"):
        self.output_fields = output_fields
        self.record_id_field = record_id_field
        self.record_timestamp_field = record_timestamp_field


class Res:
    """A metric result; only its identity and name matter to the driver."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Res({self.name!r})"


class Name:
    """A metric name that is not text (hashable, compared by its text)."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"Name({self.text!r})"

    def __eq__(self, other):
        return isinstance(other, Name) and other.text == self.text

    def __hash__(self):
        return hash(self.text)


class Falsy:
    """An API client value that is not None but false."""

    def __bool__(self):
        return False


class ListSubclass(list):
    """A list subclass, which the driver must reject."""


class RecordDict(dict):
    """A dict subclass: one record."""


_DEFAULT = object()


class FakeMetric:
    """A host metric object that records how it is called.

    ``calls`` holds the keyword arguments of every evaluate/evaluate_async call,
    ``seen`` a copy of ``metrics_result`` taken when the evaluation ran, and
    ``awaitables`` weak references to the awaitables evaluate_async returned.
    The shared ``log`` gets ("eval", name) for a synchronous evaluation, and
    ("call", name) when evaluate_async is called and ("run", name) when its
    awaitable starts running.
    """

    def __init__(self, name, deps=(), result=_DEFAULT, error=None, body=None, log=None):
        self.name = name
        self.metric_dependencies = list(deps)
        self.result = Res(name) if result is _DEFAULT else result
        self.error = error
        self.body = body
        self.log = [] if log is None else log
        self.calls = []
        self.seen = []
        self.awaitables = []

    def __repr__(self):
        return f"FakeMetric({self.name!r})"

    def _finish(self, kwargs):
        if "metrics_result" in kwargs:
            self.seen.append(list(kwargs["metrics_result"]))
        if self.error is not None:
            raise self.error
        return self.result

    def evaluate(self, **kwargs):
        self.calls.append(kwargs)
        self.log.append(("eval", self.name))
        return self._finish(kwargs)

    def evaluate_async(self, **kwargs):
        self.calls.append(kwargs)
        self.log.append(("call", self.name))

        async def evaluation():
            self.log.append(("run", self.name))
            if self.body is not None:
                await self.body(self)
            return self._finish(kwargs)

        awaitable = evaluation()
        self.awaitables.append(weakref.ref(awaitable))
        return awaitable


class FakeGroup:
    """A metric group: get_metrics returns its members in order."""

    def __init__(self, *metrics):
        self.metrics = list(metrics)

    def get_metrics(self):
        return list(self.metrics)


class Suspend:
    """An awaitable that hands ``token`` to whoever drives the coroutine.

    What is then sent in is recorded in ``received`` and the awaitable returns
    ``result``; a thrown Boom is recorded and turned into the same return when
    ``catch`` is set; a close is recorded in ``closed``.
    """

    def __init__(self, token, catch=False):
        self.token = token
        self.catch = catch
        self.result = Res("suspended")
        self.received = []
        self.closed = False

    def __await__(self):
        try:
            try:
                value = yield self.token
            except Boom as error:
                if not self.catch:
                    raise
                value = error
            self.received.append(value)
            return self.result
        except GeneratorExit:
            self.closed = True
            raise


class AwaitingMetric:
    """A metric without dependencies whose evaluate_async returns a given awaitable."""

    def __init__(self, name, awaitable):
        self.name = name
        self.metric_dependencies = []
        self.awaitable = awaitable

    def evaluate_async(self, **kwargs):
        return self.awaitable


class RecordingGather:
    """Replaces gather_with_concurrency: records the call, awaits in list order."""

    def __init__(self):
        self.calls = []

    async def __call__(self, *args, **kwargs):
        self.calls.append((args, dict(kwargs), list(kwargs.get("coros", ()))))
        return [await awaitable for awaitable in kwargs["coros"]]


async def sequential_gather(coros, max_concurrency):
    return [await awaitable for awaitable in coros]


def drive(coro):
    """Run a coroutine that never suspends; return its result."""
    try:
        yielded = coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise AssertionError(f"coroutine suspended with {yielded!r}")


def names(result):
    return [entry.name for entry in result.metrics_result]


def events_of(env):
    return [args[0]["custom.metric_name"] for _, args, _ in env.events]


def event_properties(name):
    return {"objectType": "Metric Evaluation", "custom.metric_name": name}


def assert_record_ids(column):
    values = column.tolist()
    assert all(isinstance(value, str) and UUID4.match(value) for value in values), values
    assert len(set(values)) == len(values)


def frozen_datetime_module(moment):
    """Replaces the datetime module: its datetime.now() returns ``moment``."""

    class FrozenDatetime(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return moment

    module = types.ModuleType("datetime")
    module.__dict__.update({key: value for key, value in vars(dt).items() if not key.startswith("__")})
    module.datetime = FrozenDatetime
    return module


# ---------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------


class Env:
    """What the recording fakes saw during one test."""

    def __init__(self):
        self.log = []
        self.clients = []
        self.sbms = []
        self.events = []
        self.built = []

    def metric(self, name, deps=(), **kwargs):
        return FakeMetric(name, deps, log=self.log, **kwargs)


@pytest.fixture(autouse=True)
def env(monkeypatch):
    """Empty client cache, no ZEPHRA_SERVER, and recording fakes for the client,
    the telemetry manager and the run result."""
    recorder = Env()

    class FakeAPIClient:
        def __init__(self, *args, **kwargs):
            self.init = (args, kwargs)
            recorder.clients.append(self)

    class FakeSegmentBatchManager:
        def __init__(self, *args, **kwargs):
            self.init = (args, kwargs)
            recorder.sbms.append(self)

        async def track_event(self, *args, **kwargs):
            recorder.events.append((self, args, kwargs))
            recorder.log.append(("event", args[0]["custom.metric_name"]))

    class FakeMetricsEvaluationResult:
        def __init__(self, *args, **kwargs):
            self.args = args
            self.kwargs = kwargs
            self.metrics_result = kwargs.get("metrics_result")
            recorder.built.append(self)

    monkeypatch.delenv("ZEPHRA_SERVER", raising=False)
    monkeypatch.setattr(calvex, "api_client_cache", None)
    monkeypatch.setattr(calvex, "APIClient", FakeAPIClient)
    monkeypatch.setattr(calvex, "SegmentBatchManager", FakeSegmentBatchManager)
    monkeypatch.setattr(calvex, "MetricsEvaluationResult", FakeMetricsEvaluationResult)
    return recorder


@pytest.fixture
def df():
    return pd.DataFrame({"question": ["q1", "q2"], "answer": ["a1", "a2"]})


@pytest.fixture(params=["sync", "async"])
def run(request):
    return {"sync": run_sync, "async": run_async}[request.param]


@pytest.fixture
def timing(monkeypatch, env):
    """Recording track_duration; labels put in ``suppress`` have their exit return True."""

    class Timing:
        def __init__(self, label):
            self.label = label

        def __enter__(self):
            env.log.append(("enter", self.label))
            return self

        def __exit__(self, exc_type, exc, tb):
            env.log.append(("exit", self.label, exc))
            return self.label in recorder.suppress

    def track_duration(*args, **kwargs):
        recorder.calls.append((args, kwargs))
        return Timing(args[0])

    recorder = types.SimpleNamespace(calls=[], suppress=set())
    monkeypatch.setattr(calvex, "track_duration", track_duration)
    return recorder


@pytest.fixture
def relay(monkeypatch):
    """Recording run_in_event_loop that runs the telemetry coroutine in place."""
    calls = []

    def run_in_event_loop(*args, **kwargs):
        calls.append((args, kwargs))
        return drive(args[0](*args[1:], **kwargs))

    monkeypatch.setattr(calvex, "run_in_event_loop", run_in_event_loop)
    return calls


@pytest.fixture
def gather(monkeypatch):
    recorder = RecordingGather()
    monkeypatch.setattr(calvex, "gather_with_concurrency", recorder)
    return recorder


# ---------------------------------------------------------------------------
# Run list: dependencies and groups
# ---------------------------------------------------------------------------


RUN_LISTS = [
    pytest.param(["A", "B"], {"A": ["X", "Y"]}, [], ["Y", "X", "A", "B"], id="dependencies-first-reversed"),
    pytest.param(["A", "B"], {"A": ["X", "Y"], "B": ["Z"]}, [], ["Z", "Y", "X", "A", "B"], id="reverse-discovery"),
    pytest.param(["A", "X"], {"A": ["X"]}, [], ["A", "X"], id="requested-dependency-keeps-place"),
    pytest.param(["A", "B"], {"A": ["X"], "B": ["X"]}, [], ["X", "A", "B"], id="shared-dependency-once"),
    pytest.param(["A"], {"A": ["X"], "X": ["W"]}, [], ["X", "A"], id="dependencies-of-dependencies-not-followed"),
    pytest.param(["A", "A", "B"], {}, [], ["A", "A", "B"], id="requested-duplicates-kept"),
    pytest.param(["A", "A"], {"A": ["X"]}, [], ["X", "A", "A"], id="duplicate-with-dependency"),
    pytest.param(["A"], {}, [["A", "C", "C"]], ["A", "C"], id="group-deduplicated"),
    pytest.param(["A"], {}, [["C", "D"], ["D", "E"]], ["A", "C", "D", "E"], id="groups-in-order-across-groups"),
    pytest.param(["A"], {"A": ["X"]}, [["X", "C"]], ["X", "A", "C"], id="group-member-already-a-dependency"),
    pytest.param(["A"], {"G": ["W"]}, [["G"]], ["A", "G"], id="group-member-dependencies-not-resolved"),
    pytest.param([], {}, [["C", "D"]], ["C", "D"], id="groups-only"),
    pytest.param([], {}, [], [], id="both-empty"),
]


class TestResolveMetricDependencies:
    @pytest.mark.parametrize("requested, needs, groups, expected", RUN_LISTS)
    def test_run_list(self, requested, needs, groups, expected):
        every = set(requested) | set(needs) | {n for deps in needs.values() for n in deps}
        every |= {n for group in groups for n in group}
        objects = {}

        def build(name):
            if name not in objects:
                objects[name] = FakeMetric(name, [build(d) for d in needs.get(name, [])])
            return objects[name]

        for name in sorted(every):
            build(name)
        metrics = [objects[n] for n in requested]
        metric_groups = [FakeGroup(*(objects[n] for n in group)) for group in groups]
        metrics_before = list(metrics)

        run_list = resolve(metrics=metrics, metric_groups=metric_groups)

        assert [m.name for m in run_list] == expected
        assert all(m is objects[m.name] for m in run_list)
        assert type(run_list) is list and run_list is not metrics
        assert metrics == metrics_before

    def test_metric_identity_is_the_name(self):
        needed = FakeMetric("X")
        requested_x = FakeMetric("X")
        a = FakeMetric("A", [needed])
        run_list = resolve(metrics=[a, requested_x], metric_groups=[FakeGroup(FakeMetric("A"), FakeMetric("C"))])
        assert [m.name for m in run_list] == ["A", "X", "C"]
        assert run_list[0] is a and run_list[1] is requested_x

    def test_dependency_collection_may_be_any_iterable(self):
        x, y = FakeMetric("X"), FakeMetric("Y")
        a = FakeMetric("A")
        a.metric_dependencies = (x, y)
        assert resolve(metrics=[a]) == [y, x, a]

    def test_shared_defaults_are_never_modified(self):
        first = resolve()
        assert first == []
        first.append(FakeMetric("stray"))
        assert resolve() == []
        assert [m.name for m in resolve(metric_groups=[FakeGroup(FakeMetric("C"))])] == ["C"]
        assert [m.name for m in resolve(metrics=[FakeMetric("A", [FakeMetric("X")])])] == ["X", "A"]
        assert resolve() == []

    @pytest.mark.parametrize(
        "argument, value, type_name",
        [
            ("metrics", (), "tuple"),
            ("metrics", None, "NoneType"),
            ("metrics", ListSubclass(), "ListSubclass"),
            ("metric_groups", (), "tuple"),
            ("metric_groups", None, "NoneType"),
            ("metric_groups", ListSubclass(), "ListSubclass"),
        ],
    )
    def test_arguments_must_be_lists(self, argument, value, type_name):
        with pytest.raises(TypeError) as info:
            resolve(**{argument: value})
        assert str(info.value) == f"Argument '{argument}' has incorrect type (expected list, got {type_name})"

    def test_errors_of_metrics_and_groups_propagate_unchanged(self):
        boom = Boom("no dependencies today")

        class Unreadable:
            def __iter__(self):
                raise boom

        a = FakeMetric("A")
        a.metric_dependencies = Unreadable()
        with pytest.raises(Boom) as info:
            resolve(metrics=[a])
        assert info.value is boom

        group = FakeGroup()
        group.get_metrics = lambda: (_ for _ in ()).throw(boom)
        with pytest.raises(Boom) as info:
            resolve(metrics=[], metric_groups=[group])
        assert info.value is boom


# ---------------------------------------------------------------------------
# Record preparation
# ---------------------------------------------------------------------------


class TestValidateData:
    @pytest.mark.parametrize(
        "make_table",
        [
            pytest.param(pd.DataFrame, id="nothing"),
            pytest.param(lambda: pd.DataFrame([{}]), id="row-without-columns"),
            pytest.param(lambda: pd.DataFrame(columns=["question", "answer"]), id="columns-without-rows"),
        ],
    )
    def test_empty_table_is_rejected(self, make_table):
        with pytest.raises(ValueError) as info:
            validate_data(configuration=None, data=make_table())
        assert str(info.value) == EMPTY_DATA_MESSAGE

    def test_table_with_rows_and_columns_passes(self, df):
        before = df.copy()
        assert validate_data(configuration=None, data=df) is None
        pd.testing.assert_frame_equal(df, before)


COLUMN_STATES = [
    pytest.param([None, None, None], True, id="all-none"),
    pytest.param([np.nan, np.nan, np.nan], True, id="all-nan"),
    pytest.param([pd.NaT, pd.NaT, pd.NaT], True, id="all-nat"),
    pytest.param(["kept", None, "kept too"], False, id="one-missing"),
    pytest.param(["v1", "v2", "v3"], False, id="complete"),
]


class TestRecordIdAndTimestamp:
    MOMENT = dt.datetime(2024, 3, 5, 7, 8, 9, 123456)

    @pytest.fixture
    def frozen(self, monkeypatch):
        monkeypatch.setattr(calvex, "datetime", frozen_datetime_module(self.MOMENT))
        return "2024-03-05T07:08:09.123456"

    def test_missing_columns_are_added_last(self, frozen):
        table = pd.DataFrame({"question": ["a", "b", "c"], "answer": ["x", "y", "z"]})
        assert populate(configuration=Cfg(), data=table) is None
        assert list(table.columns) == ["question", "answer", "rid", "ts"]
        assert_record_ids(table["rid"])
        assert table["ts"].tolist() == [frozen] * 3
        assert table["question"].tolist() == ["a", "b", "c"]

    def test_column_names_come_from_the_configuration(self, frozen):
        table = pd.DataFrame({"q": ["a", "b"]})
        populate(configuration=Cfg(record_id_field="id_of_record", record_timestamp_field="when"), data=table)
        assert list(table.columns) == ["q", "id_of_record", "when"]
        assert_record_ids(table["id_of_record"])

    @pytest.mark.parametrize("field", ["rid", "ts"])
    @pytest.mark.parametrize("values, filled", COLUMN_STATES)
    def test_existing_column_is_filled_only_when_entirely_missing(self, frozen, field, values, filled):
        table = pd.DataFrame({field: values, "question": ["a", "b", "c"]})
        original = table[field].copy()
        populate(configuration=Cfg(), data=table)
        other = "ts" if field == "rid" else "rid"
        assert list(table.columns) == [field, "question", other]
        if not filled and field == "rid":
            # the ids given are kept; a record without one gets a new one
            kept = original.notna()
            assert table[field][kept].tolist() == original[kept].tolist()
            assert_record_ids(table[field][~kept])
        elif not filled:
            pd.testing.assert_series_equal(table[field], original)
        elif field == "rid":
            assert_record_ids(table["rid"])
        else:
            assert table["ts"].tolist() == [frozen] * 3

    @pytest.mark.parametrize(
        "values, texts",
        [
            pytest.param([1, 2, 3], ["1", "2", "3"], id="integers"),
            pytest.param(np.array([7, 8, 9], dtype=np.int64), ["7", "8", "9"], id="numpy-integers"),
            pytest.param([1.0, np.nan, 3.0], ["1", None, "3"], id="numbers-with-a-missing-cell"),
            pytest.param([2.5, 10.0**20, -0.0], ["2.5", "100000000000000000000", "0"], id="floats"),
            pytest.param([b"a", bytearray(b"\xc3\xa9"), b"\xff"], ["a", "\u00e9", "b'\\xff'"], id="bytes"),
            pytest.param([True, "x", None], ["True", "x", None], id="mixed"),
            pytest.param(pd.array(["a", pd.NA, "c"], dtype="string"), ["a", None, "c"], id="string-dtype-with-na"),
        ],
    )
    def test_record_ids_become_text(self, values, texts):
        table = pd.DataFrame({"rid": values, "question": ["q1", "q2", "q3"]})
        populate(configuration=Cfg(), data=table)
        ids = table["rid"].tolist()
        assert all(isinstance(identifier, str) for identifier in ids)
        assert [identifier if text is not None else None for identifier, text in zip(ids, texts)] == texts
        assert_record_ids(pd.Series([identifier for identifier, text in zip(ids, texts) if text is None]))

    @pytest.mark.parametrize(
        "moment, text",
        [
            (dt.datetime(2024, 3, 5, 7, 8, 9, 123456), "2024-03-05T07:08:09.123456"),
            (dt.datetime(1999, 1, 2, 3, 4, 5, 5000), "1999-01-02T03:04:05.005000"),
            (dt.datetime(2031, 12, 31, 23, 59, 59), "2031-12-31T23:59:59"),
        ],
    )
    def test_timestamp_text(self, monkeypatch, moment, text):
        monkeypatch.setattr(calvex, "datetime", frozen_datetime_module(moment))
        table = pd.DataFrame({"q": ["a", "b", "c", "d"]})
        populate(configuration=Cfg(), data=table)
        assert table["ts"].tolist() == [text] * 4

    def test_timestamp_is_local_time_now(self):
        table = pd.DataFrame({"q": ["a", "b"]})
        before = dt.datetime.now()
        populate(configuration=Cfg(), data=table)
        after = dt.datetime.now()
        stamp = table["ts"][0]
        assert TIMESTAMP.match(stamp), stamp
        assert before <= dt.datetime.fromisoformat(stamp) <= after
        assert table["ts"][1] == stamp


# ---------------------------------------------------------------------------
# Both entry points: arguments, preparation, client
# ---------------------------------------------------------------------------

ENTRY_POINTS = ["_evaluate_metrics", "_evaluate_metrics_async"]


class TestArguments:
    @pytest.mark.parametrize("entry", ENTRY_POINTS)
    @pytest.mark.parametrize(
        "argument, make_value, type_name",
        [
            ("metrics", lambda m: (m,), "tuple"),
            ("metrics", lambda m: None, "NoneType"),
            ("metrics", lambda m: ListSubclass([m]), "ListSubclass"),
            ("metric_groups", lambda m: (), "tuple"),
            ("metric_groups", lambda m: None, "NoneType"),
            ("metric_groups", lambda m: ListSubclass(), "ListSubclass"),
        ],
    )
    def test_wrong_list_type_rejected_at_call_before_anything(self, env, df, entry, argument, make_value, type_name):
        metric = env.metric("m")
        arguments = {"configuration": Cfg(), "data": df, "metrics": [metric], "metric_groups": []}
        arguments[argument] = make_value(metric)
        with pytest.raises(TypeError) as info:
            getattr(calvex, entry)(**arguments)  # the async entry point fails here, before a coroutine exists
        assert str(info.value) == f"Argument '{argument}' has incorrect type (expected list, got {type_name})"
        assert env.clients == [] and metric.calls == [] and env.built == []
        assert list(df.columns) == ["question", "answer"]

    @pytest.mark.parametrize("entry", ENTRY_POINTS)
    @pytest.mark.parametrize(
        "positional, keywords, complaint",
        [
            ((), (), "missing 3 required positional arguments: 'configuration', 'data', and 'metrics'"),
            (("configuration",), (), "missing 2 required positional arguments: 'data' and 'metrics'"),
            (("configuration", "data"), (), "missing 1 required positional argument: 'metrics'"),
            ((), ("configuration", "metrics"), "missing 1 required positional argument: 'data'"),
            (("configuration", "data", "metrics"), ("metrics",), "got multiple values for argument 'metrics'"),
        ],
    )
    def test_argument_errors_follow_python(self, env, df, entry, positional, keywords, complaint):
        values = {"configuration": Cfg(), "data": df, "metrics": []}
        with pytest.raises(TypeError) as info:
            getattr(calvex, entry)(*(values[n] for n in positional), **{n: values[n] for n in keywords})
        assert str(info.value) == f"{entry}() {complaint}"
        assert env.clients == []

    def test_all_parameters_by_position(self, env, run, df):
        client = object()
        a, c = env.metric("a"), env.metric("c")
        result = run(Cfg(), df, [a], client, [FakeGroup(c)])
        assert names(result) == ["a", "c"]
        assert a.calls[0]["api_client"] is client

    def test_extra_keywords_reach_every_metric_unchanged(self, env, run, df):
        cfg, client, token, options = Cfg(), object(), object(), {"k": [1]}
        x = env.metric("x")
        a = env.metric("a", deps=[x])
        run(cfg, df, [a, x], api_client=client, token=token, options=options)
        with_results = {"data", "configuration", "metrics_result", "api_client", "token", "options"}
        expected_keys = {
            "x": with_results - {"metrics_result"} if run is run_sync else with_results,
            "a": with_results,
        }
        for metric in (x, a):
            (call,) = metric.calls
            assert set(call) == expected_keys[metric.name]
            assert call["data"] is df and call["configuration"] is cfg and call["api_client"] is client
            assert call["token"] is token and call["options"] is options

    def test_metrics_result_is_one_shared_list(self, env, run, df):
        x, y = env.metric("x"), env.metric("y")
        a, b = env.metric("a", deps=[x]), env.metric("b", deps=[x, y])
        run(Cfg(), df, [a, b])
        metrics = (a, b) if run is run_sync else (x, y, a, b)
        lists = [m.calls[0]["metrics_result"] for m in metrics]
        assert type(lists[0]) is list
        assert all(one is lists[0] for one in lists)


class TestDataNormalisation:
    @pytest.mark.parametrize(
        "make_data, records",
        [
            pytest.param(
                lambda: {"question": "q", "contexts": ["c1", "c2"]},
                [{"question": "q", "contexts": ["c1", "c2"]}],
                id="dict-is-one-row",
            ),
            pytest.param(lambda: RecordDict(question="q", answer="a"), [{"question": "q", "answer": "a"}], id="dict-subclass"),
            pytest.param(
                lambda: [{"question": "q1", "answer": "a1"}, {"question": "q2", "answer": "a2"}],
                [{"question": "q1", "answer": "a1"}, {"question": "q2", "answer": "a2"}],
                id="list-of-dicts",
            ),
            pytest.param(lambda: ListSubclass([{"question": "q1"}, {"question": "q2"}]), [{"question": "q1"}, {"question": "q2"}], id="list-subclass"),
        ],
    )
    def test_records_become_a_table(self, env, run, make_data, records):
        metric = env.metric("m")
        run(Cfg(), make_data(), [metric])
        table = metric.calls[0]["data"]
        assert isinstance(table, pd.DataFrame)
        assert list(table.columns) == list(records[0]) + ["rid", "ts"]
        assert table.drop(columns=["rid", "ts"]).to_dict(orient="records") == records
        assert_record_ids(table["rid"])
        assert table["ts"].nunique() == 1

    def test_caller_dataframe_is_prepared_in_place(self, env, run, df):
        metric = env.metric("m")
        run(Cfg(), df, [metric])
        assert metric.calls[0]["data"] is df
        assert list(df.columns) == ["question", "answer", "rid", "ts"]
        assert_record_ids(df["rid"])

    @pytest.mark.parametrize(
        "make_data",
        [
            pytest.param(list, id="empty-list"),
            pytest.param(dict, id="empty-dict"),
            pytest.param(lambda: [{}], id="list-of-empty-dict"),
            pytest.param(pd.DataFrame, id="empty-frame"),
            pytest.param(lambda: pd.DataFrame(columns=["question"]), id="columns-without-rows"),
            pytest.param(lambda: pd.DataFrame(index=[0, 1]), id="rows-without-columns"),
        ],
    )
    def test_empty_data_stops_the_run_before_any_metric(self, env, run, make_data):
        data = make_data()
        columns = list(data.columns) if isinstance(data, pd.DataFrame) else None
        metric = env.metric("m")
        with pytest.raises(ValueError) as info:
            run(Cfg(), data, [metric])
        assert str(info.value) == EMPTY_DATA_MESSAGE
        assert metric.calls == [] and env.built == []
        if columns is not None:
            assert list(data.columns) == columns

    def test_no_metrics_gives_empty_result_after_preparation(self, env, run, df):
        result = run(Cfg(), df, [])
        assert result.metrics_result == []
        assert result.kwargs == {"metrics_result": []} and result.args == ()
        assert list(df.columns) == ["question", "answer", "rid", "ts"]


class TestDefaultClient:
    @pytest.mark.parametrize("first, second", [(run_sync, run_async), (run_async, run_sync)], ids=["sync-then-async", "async-then-sync"])
    def test_built_once_and_shared_by_both_entry_points(self, env, df, first, second):
        one, two = env.metric("one"), env.metric("two")
        first(Cfg(), df, [one])
        second(Cfg(), df, [two], api_client=None)
        (client,) = env.clients
        assert client.init == ((), {})
        assert calvex.api_client_cache is client
        assert one.calls[0]["api_client"] is client and two.calls[0]["api_client"] is client

    @pytest.mark.parametrize("server", ["", "zar", "ZARX", "OTHER"])
    def test_other_servers_use_the_default_client_also_for_a_falsy_client(self, env, run, df, monkeypatch, server):
        monkeypatch.setenv("ZEPHRA_SERVER", server)
        metric = env.metric("m")
        run(Cfg(), df, [metric], api_client=Falsy())
        (client,) = env.clients
        assert metric.calls[0]["api_client"] is client

    @pytest.mark.parametrize("server", ["ZAR", "ZPAI", "ZPGOV"])
    def test_named_servers_get_no_default_client(self, env, run, df, monkeypatch, server):
        monkeypatch.setenv("ZEPHRA_SERVER", server)
        falsy = Falsy()
        a, b, c = env.metric("a"), env.metric("b"), env.metric("c")
        run(Cfg(), df, [a, b])
        run(Cfg(), df, [c], api_client=falsy)
        assert a.calls[0]["api_client"] is None and b.calls[0]["api_client"] is None
        assert c.calls[0]["api_client"] is falsy
        assert env.clients == [] and calvex.api_client_cache is None

    def test_truthy_client_is_used_as_is(self, env, run, df):
        client = object()
        metric = env.metric("m")
        run(Cfg(), df, [metric], api_client=client)
        assert metric.calls[0]["api_client"] is client
        assert env.clients == [] and calvex.api_client_cache is None

    def test_cached_client_is_reused(self, env, run, df, monkeypatch):
        cached = object()
        monkeypatch.setattr(calvex, "api_client_cache", cached)
        metric = env.metric("m")
        run(Cfg(), df, [metric])
        assert metric.calls[0]["api_client"] is cached and env.clients == []

    def test_failed_construction_leaves_cache_and_next_run_retries(self, env, run, df, monkeypatch):
        boom = Boom("no credentials")
        built = []

        class FlakyClient:
            def __init__(self):
                built.append(self)
                if len(built) == 1:
                    raise boom

        monkeypatch.setattr(calvex, "APIClient", FlakyClient)
        metric = env.metric("m")
        with pytest.raises(Boom) as info:
            run(Cfg(), df, [metric])
        assert info.value is boom
        assert calvex.api_client_cache is None and metric.calls == []
        run(Cfg(), df, [metric])
        assert len(built) == 2
        assert calvex.api_client_cache is built[1]
        assert metric.calls[0]["api_client"] is built[1]


# ---------------------------------------------------------------------------
# Synchronous run
# ---------------------------------------------------------------------------


class TestSyncRun:
    def test_results_follow_the_run_list(self, env, df):
        x, y = env.metric("x"), env.metric("y")
        a, c = env.metric("a", deps=[x]), env.metric("c", deps=[x, y])
        b, d, e = env.metric("b"), env.metric("d"), env.metric("e")
        result = run_sync(Cfg(), df, [a, b, c, d], metric_groups=[FakeGroup(e)])
        order = ["y", "x", "a", "b", "c", "d", "e"]
        assert names(result) == order
        assert [entry[1] for entry in env.log if entry[0] == "eval"] == order
        assert result.kwargs.keys() == {"metrics_result"} and result.args == ()
        # a metric with dependencies sees everything evaluated before it
        assert [[r.name for r in seen] for seen in a.seen] == [["y", "x"]]
        assert [[r.name for r in seen] for seen in c.seen] == [["y", "x", "a", "b"]]

    def test_none_results_are_dropped_but_visible_during_the_run(self, env, run, df):
        quiet = env.metric("quiet", result=None)
        after = env.metric("after", deps=[quiet])
        result = run(Cfg(), df, [quiet, after])
        assert names(result) == ["after"]
        assert after.seen == [[None]]

    @pytest.mark.parametrize(
        "values, dtype, texts",
        [
            pytest.param([None, "x"], object, ["None", "x"], id="none"),
            pytest.param([np.nan, 1.5], "float64", ["nan", "1.5"], id="nan"),
            pytest.param([[1, 2], ["a"]], object, ["[1, 2]", "['a']"], id="lists"),
            pytest.param([3, 4], "int64", ["3", "4"], id="integers"),
        ],
    )
    def test_output_fields_reach_metrics_as_text(self, env, values, dtype, texts):
        answers = pd.Series(values, dtype=dtype)
        table = pd.DataFrame({"question": ["q1", "q2"], "answer": answers, "score": [0.5, 0.25]})
        before = table.copy()
        metric = env.metric("m")
        run_sync(Cfg(output_fields=["answer"]), table, [metric])
        seen = metric.calls[0]["data"]
        assert seen is not table
        assert seen["answer"].tolist() == texts
        assert all(isinstance(v, str) for v in seen["answer"].tolist())
        assert seen["score"].dtype == before["score"].dtype
        assert list(seen.columns) == ["question", "answer", "score", "rid", "ts"]
        # the caller's table keeps its types and values
        pd.testing.assert_frame_equal(table[["question", "answer", "score"]], before)

    @pytest.mark.parametrize("output_fields", [None, []])
    def test_no_output_fields_pass_the_table_itself(self, env, df, output_fields):
        metric = env.metric("m")
        run_sync(Cfg(output_fields=output_fields), df, [metric])
        assert metric.calls[0]["data"] is df

    def test_missing_output_field_fails_before_any_metric(self, env, df):
        metric = env.metric("m")
        with pytest.raises(KeyError, match="generated"):
            run_sync(Cfg(output_fields=["answer", "generated"]), df, [metric])
        assert metric.calls == [] and env.events == []

    def test_each_metric_is_timed_then_reported(self, env, df, timing, relay):
        x = env.metric("x")
        a = env.metric("a", deps=[x])
        run_sync(Cfg(), df, [a])
        assert env.log == [
            ("enter", "Metric Evaluation - x"),
            ("eval", "x"),
            ("exit", "Metric Evaluation - x", None),
            ("event", "x"),
            ("enter", "Metric Evaluation - a"),
            ("eval", "a"),
            ("exit", "Metric Evaluation - a", None),
            ("event", "a"),
        ]
        assert timing.calls == [(("Metric Evaluation - x",), {}), (("Metric Evaluation - a",), {})]
        (sbm,) = env.sbms
        assert sbm.init == ((), {})
        assert [(args[0], len(args), kwargs) for args, kwargs in relay] == [(sbm.track_event, 2, {})] * 2
        assert [args[1] for args, _ in relay] == [event_properties("x"), event_properties("a")]
        assert all(type(args[1]) is dict for args, _ in relay)

    def test_name_that_is_not_text(self, env, df, timing, relay):
        name = Name("custom")
        metric = env.metric(name)
        run_sync(Cfg(), df, [metric])
        assert timing.calls == [(("Metric Evaluation - custom",), {})]
        (args, _), = relay
        assert args[1] == event_properties(name)
        assert args[1]["custom.metric_name"] is name

    def test_metric_error_passes_the_timing_exit_and_stops_the_run(self, env, df, timing, relay):
        boom = Boom("metric failed")
        bad = env.metric("bad", error=boom)
        after = env.metric("after")
        with pytest.raises(Boom) as info:
            run_sync(Cfg(), df, [bad, after])
        assert info.value is boom
        assert ("exit", "Metric Evaluation - bad", boom) in env.log
        assert after.calls == [] and relay == [] and env.built == []

    def test_error_suppressed_by_the_timing_exit_leaves_no_entry(self, env, df, timing, relay):
        boom = Boom("metric failed")
        bad = env.metric("bad", error=boom)
        after = env.metric("after", deps=[bad])
        timing.suppress.add("Metric Evaluation - bad")
        result = run_sync(Cfg(), df, [bad, after])
        assert names(result) == ["after"]
        assert after.seen == [[]]
        assert ("exit", "Metric Evaluation - bad", boom) in env.log
        assert events_of(env) == ["bad", "after"]

    def test_error_of_the_timing_exit_has_the_metric_error_as_context(self, env, df, monkeypatch):
        boom = Boom("metric failed")

        class FailingExit:
            def __enter__(self):
                return self

            def __exit__(self, *exc_info):
                raise OSError("timer broke")

        monkeypatch.setattr(calvex, "track_duration", lambda label: FailingExit())
        with pytest.raises(OSError, match="timer broke") as info:
            run_sync(Cfg(), df, [env.metric("bad", error=boom)])
        # as a `with` block gives it: raised while the metric's error was being handled
        assert info.value.__context__ is boom

    def test_extra_metrics_result_keyword(self, env, df):
        given = ["caller's own"]
        x = env.metric("x")
        a = env.metric("a", deps=[x])
        with pytest.raises(TypeError, match="multiple values for keyword argument 'metrics_result'"):
            run_sync(Cfg(), df, [x, a], metrics_result=given)
        # a metric without dependencies simply receives the caller's keyword
        assert x.calls[0]["metrics_result"] is given
        assert a.calls == []


# ---------------------------------------------------------------------------
# Asynchronous run
# ---------------------------------------------------------------------------


class TestAsyncRun:
    def test_results_dependencies_first_then_gathered_in_list_order(self, env, df):
        x, y = env.metric("x"), env.metric("y")
        a, c = env.metric("a", deps=[x]), env.metric("c", deps=[x, y])
        b, d, e = env.metric("b"), env.metric("d"), env.metric("e")
        result = run_async(Cfg(), df, [a, b, c, d], metric_groups=[FakeGroup(e)])
        # run list y, x, a, b, c, d, e: x awaited for a, y for c; then b, d, e, a, c gathered
        assert names(result) == ["x", "y", "b", "d", "e", "a", "c"]
        assert result.kwargs.keys() == {"metrics_result"} and result.args == ()
        assert [[r.name for r in seen] for seen in x.seen] == [[]]
        assert [[r.name for r in seen] for seen in y.seen] == [["x"]]
        for gathered in (a, b, c, d, e):
            assert [[r.name for r in seen] for seen in gathered.seen] == [["x", "y"]]

    def test_dependency_named_twice_is_awaited_once(self, env, df):
        x = env.metric("x")
        a, b = env.metric("a", deps=[x]), env.metric("b", deps=[x])
        result = run_async(Cfg(), df, [a, b])
        assert names(result) == ["x", "a", "b"]
        assert len(x.calls) == 1 and env.log.count(("run", "x")) == 1
        assert [[r.name for r in seen] for seen in a.seen + b.seen] == [["x"], ["x"]]

    def test_dependency_with_dependencies_is_not_awaited_early(self, env, df):
        c = env.metric("c")
        b = env.metric("b", deps=[c])
        a = env.metric("a", deps=[b])
        result = run_async(Cfg(), df, [a, b, c])
        assert names(result) == ["c", "a", "b"]
        assert env.log.index(("call", "a")) < env.log.index(("run", "c")) < env.log.index(("run", "b"))
        assert [[r.name for r in seen] for seen in a.seen] == [["c"]]

    def test_table_passed_with_its_own_types(self, env, monkeypatch):
        table = pd.DataFrame({"question": ["q1", "q2"], "answer": pd.Series([None, [1, 2]], dtype=object)})
        metric = env.metric("m")
        track = []
        monkeypatch.setattr(calvex, "track_duration", lambda *a, **k: track.append(a))
        run_async(Cfg(output_fields=["answer", "not_a_column"]), table, [metric])
        seen = metric.calls[0]["data"]
        assert seen is table
        assert seen["answer"].tolist() == [None, [1, 2]]
        assert track == []

    def test_telemetry_is_sent_when_scheduled(self, env, df, gather):
        x = env.metric("x")
        a, b = env.metric("a", deps=[x]), env.metric("b")
        run_async(Cfg(), df, [a, b])
        assert env.log == [
            ("call", "x"),
            ("event", "x"),
            ("call", "b"),
            ("event", "b"),
            ("run", "x"),
            ("call", "a"),
            ("event", "a"),
            ("run", "b"),
            ("run", "a"),
        ]
        first, second = env.sbms
        assert first.init == ((), {}) and second.init == ((), {})
        assert [(sbm, args, kwargs) for sbm, args, kwargs in env.events] == [
            (first, (event_properties("x"),), {}),
            (first, (event_properties("b"),), {}),
            (second, (event_properties("a"),), {}),
        ]
        assert all(type(args[0]) is dict for _, args, _ in env.events)

    def test_name_that_is_not_text(self, env, df):
        name = Name("custom")
        run_async(Cfg(), df, [env.metric(name)])
        ((_, args, _),) = env.events
        assert args[0] == event_properties(name) and args[0]["custom.metric_name"] is name

    @pytest.mark.parametrize("extra, bound", [({}, 10), ({"max_concurrency": 3}, 3), ({"max_concurrency": 7}, 7)])
    def test_gathering_call(self, env, df, gather, extra, bound):
        x = env.metric("x")
        a, b = env.metric("a", deps=[x]), env.metric("b")
        run_async(Cfg(), df, [a, b], **extra)
        ((args, kwargs, coros),) = gather.calls
        assert args == () and kwargs.keys() == {"coros", "max_concurrency"}
        assert type(kwargs["coros"]) is list and kwargs["max_concurrency"] == bound
        created = {m.name: m.awaitables[0]() for m in (a, b)}
        assert coros == [created["b"], created["a"]]

    @pytest.mark.parametrize("extra, count, bound", [({"max_concurrency": 3}, 12, 3), ({}, 25, 10)])
    def test_gathering_is_bounded(self, env, df, extra, count, bound):
        in_flight = peak = 0

        async def hold(metric):
            nonlocal in_flight, peak
            in_flight += 1
            peak = max(peak, in_flight)
            await asyncio.sleep(0.01)
            in_flight -= 1

        metrics = [env.metric(f"m{i}", body=hold) for i in range(count)]
        result = run_async(Cfg(), df, metrics, **extra)
        assert peak == bound
        assert names(result) == [m.name for m in metrics]
        for metric in metrics:
            assert metric.calls[0].get("max_concurrency", "absent") == extra.get("max_concurrency", "absent")

    def test_extra_metrics_result_keyword(self, env, df):
        x = env.metric("x")
        with pytest.raises(TypeError, match="multiple values for keyword argument 'metrics_result'"):
            run_async(Cfg(), df, [x], metrics_result=[])
        assert x.calls == []

    @pytest.mark.parametrize(
        "dependencies, error, message",
        [
            (5, TypeError, "'int' object is not iterable"),
            (types.SimpleNamespace(), TypeError, "'types.SimpleNamespace' object is not iterable"),
        ],
        ids=["int", "object"],
    )
    def test_dependencies_that_are_not_iterable(self, env, df, dependencies, error, message):
        # a group member's dependencies are first iterated by the second pass
        odd = env.metric("odd")
        odd.metric_dependencies = dependencies
        with pytest.raises(error) as info:
            run_async(Cfg(), df, [], metric_groups=[FakeGroup(odd)])
        assert str(info.value) == message
        assert odd.calls == [] and env.built == []

    def test_error_while_iterating_dependencies_propagates_unchanged(self, env, df):
        boom = Boom("no dependencies today")

        def failing():
            yield env.metric("x")
            raise boom

        class Dependencies:
            def __bool__(self):
                return True

            def __iter__(self):
                return failing()

        odd = env.metric("odd")
        odd.metric_dependencies = Dependencies()
        with pytest.raises(Boom) as info:
            run_async(Cfg(), df, [], metric_groups=[FakeGroup(odd)])
        assert info.value is boom

    @pytest.mark.filterwarnings(NEVER_AWAITED)
    def test_failing_dependency_drops_pending_evaluations(self, env, df):
        boom = Boom("dependency failed")
        dep = env.metric("dep", error=boom)
        a = env.metric("a", deps=[dep])
        b, c = env.metric("b"), env.metric("c")

        def attempt():
            with pytest.raises(Boom) as info:
                run_async(Cfg(), df, [a, b, c])
            return info.value

        assert attempt() is boom
        boom.__traceback__ = None  # a traceback may hold frames that saw the pending list
        gc.collect()
        assert ("run", "b") not in env.log and ("run", "c") not in env.log
        assert a.calls == [] and env.built == []
        assert len(b.awaitables) == 1 and len(c.awaitables) == 1
        assert b.awaitables[0]() is None and c.awaitables[0]() is None


# ---------------------------------------------------------------------------
# Failures of host calls
# ---------------------------------------------------------------------------


def _fail_client(monkeypatch, env, boom):
    def failing(*args, **kwargs):
        raise boom

    monkeypatch.setattr(calvex, "APIClient", failing)
    return [env.metric("m")]


def _fail_evaluation(monkeypatch, env, boom):
    return [env.metric("ok"), env.metric("m", error=boom)]


def _fail_evaluate_call(monkeypatch, env, boom):
    metric = env.metric("m")

    def evaluate_async(**kwargs):
        raise boom

    metric.evaluate_async = evaluate_async
    return [metric]


def _fail_result(monkeypatch, env, boom):
    def failing(*args, **kwargs):
        raise boom

    monkeypatch.setattr(calvex, "MetricsEvaluationResult", failing)
    return [env.metric("m")]


def _fail_relay(monkeypatch, env, boom):
    def failing(*args, **kwargs):
        raise boom

    monkeypatch.setattr(calvex, "run_in_event_loop", failing)
    return [env.metric("m"), env.metric("later")]


def _fail_timing(monkeypatch, env, boom):
    def failing(*args, **kwargs):
        raise boom

    monkeypatch.setattr(calvex, "track_duration", failing)
    return [env.metric("m")]


def _failing_manager(boom, on_await):
    class FailingManager:
        def track_event(self, properties):
            if not on_await:
                raise boom

            async def fail():
                raise boom

            return fail()

    return FailingManager


def _fail_event_call(monkeypatch, env, boom):
    monkeypatch.setattr(calvex, "SegmentBatchManager", _failing_manager(boom, on_await=False))
    return [env.metric("m")]


def _fail_event_await(monkeypatch, env, boom):
    monkeypatch.setattr(calvex, "SegmentBatchManager", _failing_manager(boom, on_await=True))
    return [env.metric("m")]


def _fail_gather(monkeypatch, env, boom):
    async def failing(coros, max_concurrency):
        raise boom

    monkeypatch.setattr(calvex, "gather_with_concurrency", failing)
    return [env.metric("m")]


HOST_FAILURES = [
    pytest.param(run_sync, _fail_client, id="sync-client"),
    pytest.param(run_sync, _fail_evaluation, id="sync-evaluation"),
    pytest.param(run_sync, _fail_relay, id="sync-telemetry"),
    pytest.param(run_sync, _fail_timing, id="sync-timing"),
    pytest.param(run_sync, _fail_result, id="sync-result"),
    pytest.param(run_async, _fail_client, id="async-client"),
    pytest.param(run_async, _fail_evaluation, id="async-evaluation"),
    pytest.param(run_async, _fail_evaluate_call, id="async-evaluate-call"),
    pytest.param(run_async, _fail_event_call, id="async-telemetry-call"),
    pytest.param(run_async, _fail_event_await, id="async-telemetry-await"),
    pytest.param(run_async, _fail_gather, id="async-gather"),
    pytest.param(run_async, _fail_result, id="async-result"),
]


@pytest.mark.filterwarnings(NEVER_AWAITED)
@pytest.mark.parametrize("runner, arrange", HOST_FAILURES)
def test_host_call_failure_propagates_unchanged(env, monkeypatch, df, runner, arrange):
    boom = Boom("host call failed")
    metrics = arrange(monkeypatch, env, boom)
    with pytest.raises(Boom) as info:
        runner(Cfg(), df, metrics)
    assert info.value is boom
    assert env.built == []
    # nothing after the failing call was evaluated
    assert ("eval", "later") not in env.log


# ---------------------------------------------------------------------------
# The coroutine object
# ---------------------------------------------------------------------------


class TestCoroutine:
    def test_coroutine_function(self):
        assert asyncio.iscoroutinefunction(calvex._evaluate_metrics_async)
        assert not asyncio.iscoroutinefunction(calvex._evaluate_metrics)

    def test_coroutine_does_no_work_until_awaited(self, env, df):
        metric = env.metric("m")
        coro = calvex._evaluate_metrics_async(Cfg(), df, [metric])
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert inspect.isawaitable(coro)
        assert env.clients == [] and metric.calls == [] and env.sbms == []
        assert list(df.columns) == ["question", "answer"]
        result = asyncio.run(coro)
        assert result is env.built[0] and names(result) == ["m"]
        assert len(env.clients) == 1

    def test_preamble_errors_surface_when_awaited(self, env):
        coro = calvex._evaluate_metrics_async(Cfg(), [], [env.metric("m")])
        with pytest.raises(ValueError, match=re.escape(EMPTY_DATA_MESSAGE)):
            asyncio.run(coro)

    def test_runs_gathered_together_overlap(self, env):
        async def main():
            everyone = asyncio.Event()
            started = 0

            async def meet(metric):
                # finishes only once the metrics of all three runs are in flight
                nonlocal started
                started += 1
                if started == 3:
                    everyone.set()
                await asyncio.wait_for(everyone.wait(), 5)

            runs = [
                calvex._evaluate_metrics_async(Cfg(), pd.DataFrame({"q": [i]}), [env.metric(f"m{i}", body=meet)])
                for i in range(3)
            ]
            return await asyncio.gather(*runs)

        results = asyncio.run(main())
        assert [names(result) for result in results] == [["m0"], ["m1"], ["m2"]]
        assert len(env.clients) == 1

    @pytest.mark.parametrize("stage", ["dependency", "gathered"])
    def test_cancellation_reaches_the_blocked_metric(self, env, df, stage):
        cancelled = []
        started = []

        async def block(metric):
            started[0].set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                cancelled.append(metric.name)
                raise

        blocker = env.metric("blocker", body=block)
        other = env.metric("needs", deps=[blocker]) if stage == "dependency" else env.metric("other")

        async def main():
            started.append(asyncio.Event())
            task = asyncio.ensure_future(calvex._evaluate_metrics_async(Cfg(), df, [other, blocker]))
            await asyncio.wait_for(started[0].wait(), 5)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return task

        task = asyncio.run(main())
        assert task.cancelled()
        assert cancelled == ["blocker"]
        assert env.built == []
        if stage == "dependency":
            assert other.calls == []

    @pytest.mark.parametrize("action", ["send", "throw-caught", "throw-raised", "close"])
    def test_driven_by_hand(self, env, df, monkeypatch, action):
        monkeypatch.setattr(calvex, "gather_with_concurrency", sequential_gather)
        suspend = Suspend("token", catch=action == "throw-caught")
        coro = calvex._evaluate_metrics_async(Cfg(), df, [AwaitingMetric("x", suspend)])
        assert coro.send(None) == "token"
        boom = Boom("thrown in")
        if action == "close":
            assert coro.close() is None
            assert suspend.closed and env.built == []
            with pytest.raises(RuntimeError):
                coro.send(None)
            return
        if action == "throw-raised":
            with pytest.raises(Boom) as info:
                coro.throw(boom)
            assert info.value is boom and env.built == []
            return
        with pytest.raises(StopIteration) as stop:
            coro.send("reply") if action == "send" else coro.throw(boom)
        assert suspend.received == (["reply"] if action == "send" else [boom])
        assert stop.value.value is env.built[0]
        assert stop.value.value.metrics_result == [suspend.result]

    def test_stop_iteration_from_a_metric_ends_the_task_with_runtime_error(self, env, df):
        stop = StopIteration("from the metric")

        class Stopping(FakeMetric):
            def evaluate_async(self, **kwargs):
                raise stop

        # driven by an asyncio task: it must finish (a StopIteration handed to the task as it is
        # leaves the task pending forever)
        loop = asyncio.new_event_loop()
        try:
            task = loop.create_task(calvex._evaluate_metrics_async(Cfg(), df, [Stopping("m")]))
            loop.run_until_complete(asyncio.wait([task], timeout=5))
            assert task.done()
            error = task.exception()
        finally:
            loop.close()
        assert type(error) is RuntimeError and str(error) == "coroutine raised StopIteration"
        assert error.__cause__ is stop and error.__suppress_context__
        assert env.built == []

    @pytest.mark.parametrize("ending", ["finished", "failed", "closed-before-start"])
    def test_a_used_coroutine_cannot_be_reused(self, env, df, ending):
        metric = env.metric("m", error=Boom() if ending == "failed" else None)
        coro = calvex._evaluate_metrics_async(Cfg(), df, [metric])
        if ending == "closed-before-start":
            coro.close()
        elif ending == "failed":
            with pytest.raises(Boom):
                asyncio.run(coro)
        else:
            asyncio.run(coro)
        with pytest.raises(RuntimeError):
            coro.send(None)
        with pytest.raises(RuntimeError):
            asyncio.run(coro)
        assert len(metric.calls) == (0 if ending == "closed-before-start" else 1)

    @pytest.mark.filterwarnings(NEVER_AWAITED)
    @pytest.mark.parametrize("state", ["created", "suspended"])
    def test_reference_cycle_through_the_coroutine_is_collected(self, env, df, monkeypatch, state):
        monkeypatch.setattr(calvex, "gather_with_concurrency", sequential_gather)

        class Holder:
            pass

        holder = Holder()
        suspend = Suspend("token")
        coro = calvex._evaluate_metrics_async(Cfg(), df, [AwaitingMetric("x", suspend)], api_client=holder)
        holder.coro = coro
        suspend.owner = coro
        if state == "suspended":
            assert coro.send(None) == "token"
        watched = [weakref.ref(holder), weakref.ref(suspend)]
        del coro, holder, suspend
        gc.collect()
        assert [ref() for ref in watched] == [None, None]


# ---------------------------------------------------------------------------
# References and memory over many metrics
# ---------------------------------------------------------------------------


class Ready:
    """An awaitable that finishes at once with ``value``; one object serves every await."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        raise StopIteration(self.value)


class TinyMetric:
    __slots__ = ("name", "ready")
    metric_dependencies = ()

    def __init__(self, name, ready):
        self.name = name
        self.ready = ready

    def evaluate(self, **kwargs):
        return self.ready.value

    def evaluate_async(self, **kwargs):
        return self.ready


class LeanResult:
    def __init__(self, metrics_result):
        self.metrics_result = metrics_result


class Nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("runner", [run_sync, run_async], ids=["sync", "async"])
def test_no_reference_leak_over_many_metrics(monkeypatch, runner):
    done = Ready(None)
    nothing = Nothing()

    class LeanManager:
        def track_event(self, properties):
            return done

    monkeypatch.setattr(calvex, "SegmentBatchManager", LeanManager)
    monkeypatch.setattr(calvex, "gather_with_concurrency", sequential_gather)
    monkeypatch.setattr(calvex, "run_in_event_loop", lambda func, properties: func(properties))
    monkeypatch.setattr(calvex, "track_duration", lambda label: nothing)
    monkeypatch.setattr(calvex, "MetricsEvaluationResult", LeanResult)

    count = 100_000
    cfg, client, sentinel = Cfg(), object(), object()
    table = pd.DataFrame({"question": ["q1", "q2"]})
    ready = Ready(sentinel)
    metrics = [TinyMetric(f"m{i}", ready) for i in range(count)]
    watched = [cfg, client, sentinel, table, ready, done, metrics, metrics[0], metrics[-1]]

    def once():
        result = runner(cfg, table, metrics, api_client=client)
        assert len(result.metrics_result) == count
        assert result.metrics_result[0] is sentinel and result.metrics_result[-1] is sentinel

    once()  # warm-up: the table gets its record columns
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    once()
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == before

    tracemalloc.start()
    try:
        once()
        gc.collect()
        baseline = tracemalloc.get_traced_memory()[0]
        once()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - baseline
    finally:
        tracemalloc.stop()
    assert growth < 256 * 1024, f"{growth} bytes kept after {count} metrics"


# ---------------------------------------------------------------------------
# With the real host objects
# ---------------------------------------------------------------------------


def test_end_to_end_with_host_objects(monkeypatch, run):
    from veltrim.clients.api_client import APIClient
    from veltrim.config import GenAIConfiguration
    from veltrim.entities.evaluation_result import (
        AggregateMetricResult,
        MetricsEvaluationResult,
        RecordMetricResult,
    )
    from veltrim.entities.metric import GenAIMetric
    from veltrim.utils.segment_batch_manager import SegmentBatchManager

    monkeypatch.setattr(calvex, "APIClient", APIClient)
    monkeypatch.setattr(calvex, "SegmentBatchManager", SegmentBatchManager)
    monkeypatch.setattr(calvex, "MetricsEvaluationResult", MetricsEvaluationResult)

    class AnswerLength(GenAIMetric):
        def evaluate(self, data, configuration, **kwargs):
            answers = data[configuration.output_fields[0]].tolist()
            records = [
                RecordMetricResult(name=self.name, value=float(len(str(text))), record_id=rid, record_timestamp=ts)
                for text, rid, ts in zip(
                    answers, data[configuration.record_id_field], data[configuration.record_timestamp_field]
                )
            ]
            return AggregateMetricResult.create(records)

    cfg = GenAIConfiguration(input_fields=["question"], output_fields=["answer"])
    table = pd.DataFrame({"question": ["q1", "q2"], "answer": ["short", "a longer answer"]})
    result = run(cfg, table, [AnswerLength(name="answer_length")])

    assert isinstance(result, MetricsEvaluationResult)
    (aggregate,) = result.metrics_result
    assert aggregate.name == "answer_length" and aggregate.total_records == 2
    assert [r.value for r in aggregate.record_level_metrics] == [float(len(a)) for a in table["answer"]]
    assert [r.record_id for r in aggregate.record_level_metrics] == table[cfg.record_id_field].tolist()
    assert_record_ids(table[cfg.record_id_field])
    assert isinstance(calvex.api_client_cache, APIClient)
    assert SegmentBatchManager.events()[-1] == event_properties("answer_length")
