"""Inference engines against a real OpenAI-compatible server on loopback, and the function engine."""

from __future__ import annotations

import threading
import time

import pytest

from support.openai_server import ChatServer, ResponderError
from tessel.inference import (
    AzureOpenAIInferenceEngine,
    CrossProviderInferenceEngine,
    InferenceError,
    LiteLLMInferenceEngine,
    LumoInferenceEngineGeneration,
    OpenAiInferenceEngine,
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


@pytest.mark.parametrize("status", [400, 500, 503])
def test_server_errors_are_reported(status):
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
