"""Inference engines against a real OpenAI-compatible server on loopback, and the function engine."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

import tessel.inference as inference
from support.openai_server import ChatServer, ResponderError
from tessel.inference import (
    AzureOpenAIInferenceEngine,
    CrossProviderInferenceEngine,
    InferenceError,
    LiteLLMInferenceEngine,
    LumoInferenceEngineGeneration,
    OpenAiInferenceEngine,
    Usage,
    judge_settings,
    metering,
)
from veltrim.providers.inference_engines.custom_inference_engine import CustomFunctionInferenceEngine
from veltrim.providers.inference_engines.google_inference_engine import GoogleStudioInferenceEngine
from veltrim.providers.inference_engines.portkey_inference_engine import PortKeyInferenceEngine
from veltrim.providers.inference_engines.zar_ai_gateway_inference_engine import ZarAIGatewayInferenceEngine

KEY = "secret"


def echo(messages, model):
    return f"{model}|{messages[-1]['content']}"


# name -> (engine factory given the server, the model the server should see, extra body keys)
ENGINES = {
    "openai": (lambda s, **kw: OpenAiInferenceEngine(model_name="gpt", credentials={"api_key": KEY, "url": s.url}, **kw),
               "gpt", {}),
    "azure": (lambda s, **kw: AzureOpenAIInferenceEngine(
        model_name="dep", credentials={"api_key": KEY, "api_base": s.root, "api_version": "2024-01-01"}, **kw), "dep", {}),
    "lumo": (lambda s, **kw: LumoInferenceEngineGeneration(
        credentials={"url": s.root, "api_key": KEY, "space_id": "sp"}, model_name="granite", **kw), "granite",
             {"space_id": "sp"}),
    "litellm": (lambda s, **kw: LiteLLMInferenceEngine(model="gemini", credentials={"api_base": s.url, "api_key": KEY},
                                                       temperature=0.1, **kw), "gemini", {"temperature": 0.1}),
    "cross": (lambda s, **kw: CrossProviderInferenceEngine(
        model="m", credentials={"api_key": KEY, "url": s.url}, provider="open-ai",
        provider_specific_args={"open-ai": {"temperature": 0}}, seed=36, data_classification_policy=["public"], **kw),
              "m", {"seed": 36, "temperature": 0}),
    "portkey": (lambda s, **kw: PortKeyInferenceEngine(credentials={"api_key": KEY, "url": s.url}, model="pk", **kw),
                "pk", {}),
    "zar": (lambda s, **kw: ZarAIGatewayInferenceEngine(credentials={"api_key": KEY, "url": s.url}, **kw), None, {}),
    "google": (lambda s, **kw: GoogleStudioInferenceEngine(
        model="gem", credentials={"api_key": KEY, "url": s.url}, provider="google-ai-studio",
        provider_specific_args={"google-ai-studio": {"top_p": 0.9}}, seed=36, **kw), "gem", {"seed": 36, "top_p": 0.9}),
}


def server_for(name, **kw):
    header = "api-key" if name == "azure" else "Authorization"
    return ChatServer(responder=kw.pop("responder", echo), api_key=KEY, api_key_header=header, **kw)


@pytest.mark.parametrize("name", list(ENGINES))
def test_engine_answers_in_order(name):
    make, model, extra = ENGINES[name]
    with server_for(name, delay=0.05) as server:
        engine = make(server)
        prompts = [f"prompt {i}" for i in range(6)] + [[{"role": "system", "content": "s"}, {"role": "user", "content": "chat"}]]
        answers = engine.infer(prompts)
    assert answers == [f"{model}|prompt {i}" for i in range(6)] + [f"{model}|chat"]
    for request in server.requests:
        assert {k: request.body[k] for k in extra} == extra
    chats = [r.messages for r in server.requests if r.messages[0]["role"] == "system"]
    assert chats == [[{"role": "system", "content": "s"}, {"role": "user", "content": "chat"}]]
    assert all(r.model == model for r in server.requests)


@pytest.mark.parametrize("name", ["openai", "azure", "zar"])
def test_wrong_key_is_an_error(name):
    make, _, _ = ENGINES[name]
    with server_for(name) as server:
        server.api_key = "other"
        with pytest.raises(InferenceError, match="HTTP 401"):
            make(server).infer(["x"])


@pytest.fixture
def waits(monkeypatch):
    """The waits between attempts, recorded instead of slept."""
    recorded = []

    async def sleep(seconds):
        recorded.append(seconds)

    monkeypatch.setattr(inference, "_sleep", sleep)
    return recorded


@pytest.mark.parametrize("status", [400, 500, 503])
def test_server_errors_are_reported(status, waits):
    def fail(messages, model):
        raise ResponderError(status, "boom")

    make, _, _ = ENGINES["openai"]
    with server_for("openai", responder=fail) as server:
        with pytest.raises(InferenceError, match=f"HTTP {status}.*boom"):
            make(server).infer(["x"])


def test_concurrency_is_bounded():
    make, _, _ = ENGINES["openai"]
    with server_for("openai", delay=0.05) as server:
        make(server, max_concurrency=3).infer([str(i) for i in range(12)])
    assert server.max_in_flight == 3


def test_cache_answers_equal_requests_once():
    make, _, _ = ENGINES["openai"]
    with server_for("openai") as server:
        cached = make(server, use_cache=True)
        assert cached.infer(["a", "b", "a"]) == cached.infer(["a", "b"]) + ["gpt|a"]
        uncached = make(server, use_cache=False)
        uncached.infer(["a", "a"])
    contents = [r.messages[-1]["content"] for r in server.requests]
    assert sorted(contents[:2]) == ["a", "b"] and contents[2:] == ["a", "a"]


def test_unreachable_server_is_an_error():
    with ChatServer() as server:
        url = server.url
    with pytest.raises(InferenceError, match="could not reach"):
        OpenAiInferenceEngine(model_name="m", credentials={"api_key": "k", "url": url}).infer(["x"])


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: OpenAiInferenceEngine(model_name="m", credentials={"api_key": "k"}), "no base URL"),
        (lambda: OpenAiInferenceEngine(model_name="m", credentials={"url": "http://h"}), "no API key"),
        (lambda: AzureOpenAIInferenceEngine(model_name="d", credentials={"api_key": "k"}), "no base URL"),
        (lambda: LumoInferenceEngineGeneration(credentials={"url": "http://h", "api_key": "k"}, model_name="m"),
         "'project_id' or a 'space_id'"),
        (lambda: LiteLLMInferenceEngine(model="m", credentials={"aws_region_name": "x"}), "no base URL"),
        (lambda: PortKeyInferenceEngine(credentials={"api_key": "k"}, model="m"), "no gateway URL"),
        (lambda: ZarAIGatewayInferenceEngine(credentials={"url": "http://h"}), "no API key"),
        (lambda: GoogleStudioInferenceEngine(model="m", credentials={"api_key": "k"}), "no endpoint URL"),
        (lambda: CrossProviderInferenceEngine(model="m", credentials={"url": "http://h"}, provider="mars"),
         "unknown provider"),
        (lambda: OpenAiInferenceEngine(model_name="m", credentials={"api_key": "k", "url": "ftp://h"}), "http"),
    ],
)
def test_missing_configuration_is_a_clear_error(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def test_bad_requests_are_rejected():
    engine = CustomFunctionInferenceEngine(scoring_fn=lambda p: "x")
    for request, error in [(3, TypeError), ([{"role": "user"}], TypeError), ([], ValueError)]:
        with pytest.raises(error):
            engine.infer([request])


# -------------------------------------------------------------------------------------------
# The user's own function


def test_custom_function_gets_context_and_runs_bounded():
    in_flight, peak, lock = [0], [0], threading.Lock()

    def scoring_fn(prompt, context):
        with lock:
            in_flight[0] += 1
            peak[0] = max(peak[0], in_flight[0])
        time.sleep(0.02)
        with lock:
            in_flight[0] -= 1
        return f"{context['tag']}:{prompt}"

    engine = CustomFunctionInferenceEngine(scoring_fn=scoring_fn, model_name="mine", context={"tag": "t"},
                                           num_parallel_requests=2, use_cache=False)
    assert engine.infer([str(i) for i in range(8)]) == [f"t:{i}" for i in range(8)]
    assert peak[0] == 2


def test_custom_function_may_be_async_and_numbers_become_text():
    async def scoring_fn(prompt):
        return 7

    assert CustomFunctionInferenceEngine(scoring_fn=scoring_fn).infer(["a"]) == ["7"]


def test_custom_function_non_text_answer_is_an_error():
    with pytest.raises(InferenceError, match="returned dict, expected text"):
        CustomFunctionInferenceEngine(scoring_fn=lambda p: {"a": 1}).infer(["a"])


def test_custom_function_cache():
    calls = []
    engine = CustomFunctionInferenceEngine(scoring_fn=lambda p: calls.append(p) or "x", use_cache=True)
    engine.infer(["a", "a", "b"])
    engine.infer(["a"])
    assert sorted(calls) == ["a", "b"]
    engine.clear_cache()
    engine.infer(["a"])
    assert sorted(calls) == ["a", "a", "b"]


# -------------------------------------------------------------------------------------------
# Retries, timeouts, requests in flight, connections, the answer cache and the counters


def failing_first(times, status, headers=None):
    """A responder that fails the first ``times`` requests of each prompt with ``status``."""
    seen = {}
    lock = threading.Lock()

    def respond(messages, model):
        prompt = messages[-1]["content"]
        with lock:
            seen[prompt] = seen.get(prompt, 0) + 1
            count = seen[prompt]
        if count <= times:
            raise ResponderError(status, "slow down", headers=headers)
        return f"ok {prompt}"

    return respond


@pytest.mark.parametrize(
    "status, headers, expected_waits",
    [
        (429, {"Retry-After": "2"}, [2.0, 2.0]),  # the server's wait
        (503, {"Retry-After": "0"}, [0.0, 0.0]),
        (503, None, [inference.BACKOFF_BASE, inference.BACKOFF_BASE * 2]),  # exponential back-off
        (502, None, [inference.BACKOFF_BASE, inference.BACKOFF_BASE * 2]),
        (504, {"Retry-After": "soon"}, [inference.BACKOFF_BASE, inference.BACKOFF_BASE * 2]),  # unusable header
        (429, {"Retry-After": "3600"}, [inference.MAX_RETRY_WAIT] * 2),  # bounded
    ],
)
def test_busy_answers_are_retried_after_the_wait_asked(status, headers, expected_waits, waits):
    make, _, _ = ENGINES["openai"]
    with server_for("openai", responder=failing_first(2, status, headers)) as server:
        engine = make(server)
        assert engine.infer(["a"]) == ["ok a"]
    assert waits == expected_waits
    assert [r.status for r in server.requests] == [status, status, 200]
    assert engine.usage.requests == 3 and engine.usage.retries == 2


def test_exponential_back_off_is_capped():
    assert [inference.retry_wait(n, None) for n in range(1, 12)] == [
        min(inference.BACKOFF_BASE * 2 ** (n - 1), inference.MAX_RETRY_WAIT) for n in range(1, 12)]
    assert max(inference.retry_wait(n, None) for n in range(1, 40)) == inference.MAX_RETRY_WAIT


@pytest.mark.parametrize("status, retried", [(429, True), (503, True), (400, False), (401, False), (500, False)])
def test_retries_run_out_into_a_clear_error(status, retried, waits):
    make, _, _ = ENGINES["openai"]
    with server_for("openai", responder=failing_first(100, status)) as server:
        engine = make(server)
        engine.max_retries = 3
        with pytest.raises(InferenceError, match=f"HTTP {status}.*slow down") as error:
            engine.infer(["a"])
    attempts = 4 if retried else 1
    assert len(server.requests) == attempts and len(waits) == attempts - 1
    assert (f"after {attempts} attempts" in str(error.value)) is retried


def test_a_request_that_takes_too_long_is_a_timeout_error():
    with ChatServer(api_key=KEY, delay=2.0) as server:
        engine = ChatCompletionsEngine_for(server, timeout=0.2)
        with pytest.raises(InferenceError, match=r"no answer from .*/chat/completions within 0.2 s"):
            engine.infer(["a"])


def ChatCompletionsEngine_for(server, **kw):
    return inference.ChatCompletionsEngine(model="m", base_url=server.url, api_key=KEY, **kw)


@pytest.mark.parametrize(
    "engine_value, run_value, env_value, expected",
    [
        (3, None, None, 3),  # the engine's own
        (None, None, "5", 5),  # the environment
        (None, 7, "5", 7),  # the run's setting
        (3, 6, None, 6),  # the run's setting over the engine's
        (None, None, None, inference.DEFAULT_CONCURRENCY),
    ],
)
def test_requests_in_flight_reach_the_bound_and_never_exceed_it(monkeypatch, engine_value, run_value, env_value,
                                                                expected):
    if env_value is None:
        monkeypatch.delenv(inference.CONCURRENCY_ENV, raising=False)
    else:
        monkeypatch.setenv(inference.CONCURRENCY_ENV, env_value)
    async def respond(messages, model):
        # hold every answer until the bound is reached (or 5 s passed), so a loaded machine cannot hide it
        deadline = time.monotonic() + 5
        while server.max_in_flight < expected and time.monotonic() < deadline:
            await asyncio.sleep(0.005)
        await asyncio.sleep(0.02)
        return "ok"

    with ChatServer(responder=respond, api_key=KEY) as server:
        engine = ChatCompletionsEngine_for(server, max_concurrency=engine_value)
        prompts = [f"p{i}" for i in range(expected * 2 + 1)]
        with judge_settings(concurrency=run_value) if run_value else _nothing():
            assert engine.max_concurrency == expected
            assert engine.infer(prompts) == ["ok"] * len(prompts)
    assert server.max_in_flight == expected


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("value", ["0", "-2", "many", "1.5"])
def test_a_bad_concurrency_in_the_environment_is_a_clear_error(monkeypatch, value):
    monkeypatch.setenv(inference.CONCURRENCY_ENV, value)
    with pytest.raises(ValueError, match=inference.CONCURRENCY_ENV):
        inference.concurrency_from_environment()


@pytest.mark.parametrize("bad", [0, -1, True, 2.5, "8"])
def test_a_bad_concurrency_is_rejected(bad):
    with pytest.raises(ValueError, match="positive whole number"):
        ChatCompletionsEngine_for(type("S", (), {"url": "http://127.0.0.1:1/v1"})(), max_concurrency=bad)
    with pytest.raises(ValueError, match="positive whole number"):
        with judge_settings(concurrency=bad):
            pass


def test_connections_are_kept_alive_and_reused():
    with ChatServer(api_key=KEY, delay=0.01) as server:
        engine = ChatCompletionsEngine_for(server, max_concurrency=4)
        for _ in range(3):  # separate batches share the pool too
            engine.infer([f"p{i}" for i in range(40)])
        engine.close()
    assert len(server.requests) == 120
    assert 1 <= len(server.connections) <= 4


def test_infer_works_from_inside_a_running_event_loop():
    with ChatServer(api_key=KEY) as server:
        engine = ChatCompletionsEngine_for(server)

        async def caller():
            return engine.infer(["a", "b"])

        assert asyncio.run(caller()) == ["ok", "ok"]


def test_the_cache_on_disk_answers_a_second_run_without_a_request(tmp_path):
    prompts = [f"question {i}" for i in range(30)] + ["question 0"]
    with ChatServer(responder=lambda messages, model: messages[-1]["content"].upper(), api_key=KEY) as server:
        with judge_settings(cache_dir=tmp_path):
            first = ChatCompletionsEngine_for(server).infer(prompts)
            sent = len(server.requests)
            again = ChatCompletionsEngine_for(server)  # a new engine, as after a restart
            assert again.infer(prompts) == first == [p.upper() for p in prompts]
            assert again.usage.requests == 0 and again.usage.cache_hits == len(prompts)
            # other parameters are other questions
            ChatCompletionsEngine_for(server, parameters={"temperature": 0.5}).infer(prompts[:2])
        assert sent == 30 and len(server.requests) == 32
        ChatCompletionsEngine_for(server).infer(prompts[:1])  # outside the block: no cache
    assert len(server.requests) == 33
    assert (tmp_path / inference.CACHE_FILE).is_file()


def test_an_interrupted_run_resumes_asking_only_what_is_missing(tmp_path, waits):
    broken = {"p3", "p7"}

    def respond(messages, model):
        if messages[-1]["content"] in broken:
            raise ResponderError(400, "cannot answer now")
        return "fine"

    prompts = [f"p{i}" for i in range(10)]
    with ChatServer(responder=respond, api_key=KEY) as server, judge_settings(cache_dir=tmp_path):
        engine = ChatCompletionsEngine_for(server, max_concurrency=1)
        with pytest.raises(InferenceError, match="cannot answer now"):
            engine.infer(prompts)
        stored = inference.AnswerCache.at(str(tmp_path)).get_many([engine._disk_key(p) for p in prompts])
        kept = {p for p in prompts if engine._disk_key(p) in stored}
        broken.clear()
        server.requests.clear()
        assert ChatCompletionsEngine_for(server).infer(prompts) == ["fine"] * 10
        asked_again = sorted(r.messages[-1]["content"] for r in server.requests)
    assert {"p0", "p1", "p2"} <= kept and not kept & {"p3", "p7"}  # one at a time: those before the failure
    assert set(asked_again) == set(prompts) - kept and len(asked_again) == len(prompts) - len(kept)


def test_usage_is_counted_per_engine_and_per_meter():
    def respond(messages, model):
        return "two words"

    prompts = ["one", "a b c", "one"]
    with ChatServer(responder=respond, api_key=KEY) as server:
        engine = ChatCompletionsEngine_for(server, use_cache=True)
        meter = Usage()
        with metering(meter):
            engine.infer(prompts)
        engine.infer(["x y"])
    assert meter.as_dict() == {"requests": 2, "retries": 0, "cache_hits": 1, "prompt_tokens": 4,
                               "completion_tokens": 4}
    assert engine.usage.as_dict() == {"requests": 3, "retries": 0, "cache_hits": 1, "prompt_tokens": 6,
                                      "completion_tokens": 6}


def test_requests_go_out_while_the_caller_still_makes_them():
    with ChatServer(api_key=KEY) as server:
        engine = ChatCompletionsEngine_for(server, max_concurrency=4)
        waited = []

        def prompts():
            for i in range(3):
                yield f"first {i}"
            deadline = time.monotonic() + 5
            while len(server.requests) < 3 and time.monotonic() < deadline:
                time.sleep(0.01)
            waited.append(len(server.requests))
            yield "last"

        assert engine.infer(prompts()) == ["ok"] * 4
    assert waited == [3]  # the first three were answered before the last was made


@pytest.mark.parametrize("failure", ["caller", "server"])
def test_a_failure_half_way_stops_the_requests(failure, waits):
    def respond(messages, model):
        if messages[-1]["content"] == "p2":
            raise ResponderError(400, "refused")
        return "ok"

    with ChatServer(responder=respond, api_key=KEY, delay=0.02) as server:
        engine = ChatCompletionsEngine_for(server, max_concurrency=1)

        def prompts():
            for i in range(50):
                if failure == "caller" and i == 2:
                    raise KeyError("no such field")
                yield f"p{i}" if failure == "server" else f"q{i}"

        with pytest.raises(KeyError if failure == "caller" else InferenceError):
            engine.infer(prompts())
        time.sleep(0.1)
        asked = [r.messages[-1]["content"] for r in server.requests]
    assert len(asked) <= 4  # one at a time: stopped within a request or two of the failure


@pytest.mark.parametrize("header, seconds", [
    ("120", 120.0), (" 3 ", 3.0), ("0.5", 0.5), ("-5", 0.0), ("Wed, 21 Oct 2015 07:28:00 GMT", 0.0),
    ("abc", None), ("", None), (None, None), ("nan", None),
])
def test_retry_after_is_read_as_seconds_or_a_date(header, seconds):
    assert inference._retry_after(header) == seconds


def test_a_date_ahead_is_waited_for_up_to_the_cap():
    from email.utils import format_datetime
    import datetime

    ahead = format_datetime(datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1), usegmt=True)
    assert inference._retry_after(ahead) > inference.MAX_RETRY_WAIT
    assert inference.retry_wait(1, inference._retry_after(ahead)) == inference.MAX_RETRY_WAIT
