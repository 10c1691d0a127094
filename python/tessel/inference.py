"""Inference engines: the objects judge metrics use to ask a language model.

Interface shared by every engine (also the host engines of
``veltrim.providers.inference_engines``):

- ``engine.infer(requests) -> list[str]``: each request is a text prompt or a list of chat
  messages (``{"role": ..., "content": ...}`` dicts); the answers come back as texts, in the
  order of the requests. At most ``engine.max_concurrency`` requests are in flight at once.
  A failed request raises ``InferenceError`` naming the engine and the cause; nothing is
  retried and no answer is invented.
- ``use_cache=True`` keeps an in-memory cache of answers per engine: an equal request (same
  model, same prompt or messages, same generation parameters) is answered from the cache.
- ``engine.data_classification_policy``: the data policies the engine may receive (None: any).

HTTP engines speak the OpenAI-compatible chat-completions API: ``POST {base}/chat/completions``
with ``{"model", "messages", ...generation parameters}`` and a bearer key, and read
``choices[0].message.content``. The base URL and the key come from the credentials (keys
"url"/"api_base" and "api_key"); without them the constructor raises ``ValueError``.
``AzureOpenAIInferenceEngine`` posts to
``{api_base}/openai/deployments/{model}/chat/completions?api-version=...`` with an "api-key" header.
"""

from __future__ import annotations

import asyncio
import inspect
import json
import threading
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Iterable, Sequence

from tessel.logging_utils import get_logger

logger = get_logger("inference")

Message = dict
Request = "str | list[Message]"

DEFAULT_TIMEOUT = 60.0


class InferenceError(RuntimeError):
    """A model could not be asked, or gave an unusable answer."""


def _normalise_request(request: Any, position: int) -> str | list[dict]:
    if isinstance(request, str):
        return request
    if isinstance(request, (list, tuple)):
        messages = []
        for message in request:
            if not isinstance(message, dict) or "role" not in message or not isinstance(message.get("content"), str):
                raise TypeError(
                    f"request {position}: a chat request is a list of {{'role', 'content'}} dicts with text content"
                )
            messages.append({"role": str(message["role"]), "content": message["content"]})
        if not messages:
            raise ValueError(f"request {position}: a chat request needs at least one message")
        return messages
    raise TypeError(
        f"request {position}: expected a text prompt or a list of chat messages, got {type(request).__name__}"
    )


def as_messages(request: str | list[dict]) -> list[dict]:
    """A text prompt becomes one user message; chat messages are kept."""
    if isinstance(request, str):
        return [{"role": "user", "content": request}]
    return request


def as_text(request: str | list[dict]) -> str:
    """Chat messages become one prompt text (contents joined by blank lines)."""
    if isinstance(request, str):
        return request
    return "\n\n".join(message["content"] for message in request)


class InferenceEngine:
    """Base of all engines: ordering, bounded concurrency and the answer cache.

    Subclasses implement ``_infer_one(request) -> str``.
    """

    label = "inference engine"

    def __init__(
        self,
        use_cache: bool = False,
        max_concurrency: int = 10,
        data_classification_policy: Sequence[str] | None = None,
    ) -> None:
        if isinstance(max_concurrency, bool) or not isinstance(max_concurrency, int) or max_concurrency < 1:
            raise ValueError(f"max_concurrency must be a positive integer, got {max_concurrency!r}")
        if data_classification_policy is not None:
            if isinstance(data_classification_policy, str) or not all(
                isinstance(p, str) for p in data_classification_policy
            ):
                raise TypeError("data_classification_policy must be a list of texts")
            data_classification_policy = list(data_classification_policy)
        self.use_cache = bool(use_cache)
        self.max_concurrency = max_concurrency
        self.data_classification_policy = data_classification_policy
        self._cache: dict[str, str] = {}
        self._cache_lock = threading.Lock()

    # -- to be provided by subclasses ---------------------------------------------------------
    def _infer_one(self, request: str | list[dict]) -> str:  # pragma: no cover - abstract
        raise NotImplementedError

    def _cache_identity(self) -> Any:
        """What besides the request decides the answer (model, parameters)."""
        return None

    # -- public ----------------------------------------------------------------------------
    def infer(self, requests: Iterable[Any]) -> list[str]:
        """Answer every request (text prompt or chat messages), in order."""
        normalised = [_normalise_request(request, i) for i, request in enumerate(requests)]
        answers: list[str | None] = [None] * len(normalised)
        pending: list[int] = []
        keys: list[str | None] = [None] * len(normalised)
        duplicates: dict[int, int] = {}  # with the cache, equal requests of one batch are asked once
        first_of_key: dict[str, int] = {}
        for i, request in enumerate(normalised):
            if self.use_cache:
                key = keys[i] = json.dumps([self._cache_identity(), request], sort_keys=True, default=str)
                with self._cache_lock:
                    cached = self._cache.get(key)
                if cached is not None:
                    answers[i] = cached
                    continue
                if key in first_of_key:
                    duplicates[i] = first_of_key[key]
                    continue
                first_of_key[key] = i
            pending.append(i)

        def run(i: int) -> str:
            answer = self._infer_one(normalised[i])
            if not isinstance(answer, str):
                raise InferenceError(f"{self.label} returned {type(answer).__name__} instead of a text answer")
            return answer

        if len(pending) == 1 or self.max_concurrency == 1:
            results = [run(i) for i in pending]
        elif pending:
            with ThreadPoolExecutor(max_workers=min(self.max_concurrency, len(pending))) as pool:
                results = list(pool.map(run, pending))
        else:
            results = []
        for i, answer in zip(pending, results):
            answers[i] = answer
            if self.use_cache:
                with self._cache_lock:
                    self._cache[keys[i]] = answer  # type: ignore[index]
        for i, first in duplicates.items():
            answers[i] = answers[first]
        return answers  # type: ignore[return-value]

    def clear_cache(self) -> None:
        with self._cache_lock:
            self._cache.clear()

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._cache_identity()!r})"


def _first(mapping: dict, *keys: str) -> Any:
    for key in keys:
        value = mapping.get(key)
        if value:
            return value
    return None


class ChatCompletionsEngine(InferenceEngine):
    """An OpenAI-compatible chat-completions client over HTTP."""

    label = "chat-completions engine"

    def __init__(
        self,
        model: str | None,
        base_url: str,
        api_key: str | None,
        parameters: dict | None = None,
        use_cache: bool = False,
        max_concurrency: int = 10,
        data_classification_policy: Sequence[str] | None = None,
        headers: dict | None = None,
        endpoint: str | None = None,
        timeout: float = DEFAULT_TIMEOUT,
    ) -> None:
        super().__init__(use_cache, max_concurrency, data_classification_policy)
        if not isinstance(base_url, str) or not base_url.startswith(("http://", "https://")):
            raise ValueError(f"{type(self).__name__}: the base URL must be an http(s) URL, got {base_url!r}")
        self.model = model
        self.base_url = base_url.rstrip("/")
        self.endpoint = endpoint or f"{self.base_url}/chat/completions"
        self.parameters = dict(parameters or {})
        self.timeout = timeout
        self._headers = {"Content-Type": "application/json"}
        if api_key:
            self._headers["Authorization"] = f"Bearer {api_key}"
        self._headers.update(headers or {})

    def _cache_identity(self) -> Any:
        return [type(self).__name__, self.endpoint, self.model, self.parameters]

    def _body(self, request: str | list[dict]) -> dict:
        body: dict[str, Any] = {}
        if self.model:
            body["model"] = self.model
        body["messages"] = as_messages(request)
        body.update(self.parameters)
        return body

    def _infer_one(self, request: str | list[dict]) -> str:
        data = json.dumps(self._body(request)).encode("utf-8")
        http_request = urllib.request.Request(self.endpoint, data=data, headers=self._headers, method="POST")
        name = type(self).__name__
        try:
            with urllib.request.urlopen(http_request, timeout=self.timeout) as response:
                payload = response.read()
        except urllib.error.HTTPError as exc:
            detail = exc.read().decode("utf-8", "replace")[:500]
            raise InferenceError(f"{name}: {self.endpoint} answered HTTP {exc.code}: {detail}") from exc
        except (urllib.error.URLError, OSError) as exc:
            raise InferenceError(f"{name}: could not reach {self.endpoint}: {exc}") from exc
        try:
            decoded = json.loads(payload)
            content = decoded["choices"][0]["message"]["content"]
        except (ValueError, KeyError, IndexError, TypeError) as exc:
            raise InferenceError(f"{name}: malformed chat-completions answer: {payload[:200]!r}") from exc
        if not isinstance(content, str):
            raise InferenceError(f"{name}: the answer content is {type(content).__name__}, not text")
        return content


def _credentials_dict(credentials: Any, engine: str) -> dict:
    if credentials is None:
        return {}
    if hasattr(credentials, "model_dump"):
        credentials = credentials.model_dump()
    if not isinstance(credentials, dict):
        raise TypeError(f"{engine}: credentials must be a dictionary, got {type(credentials).__name__}")
    return credentials


def _require(value: Any, engine: str, what: str) -> Any:
    if not value:
        raise ValueError(f"{engine}: no {what} configured in the credentials")
    return value


class OpenAiInferenceEngine(ChatCompletionsEngine):
    """OpenAI-compatible endpoint; credentials {"api_key", "url"}."""

    def __init__(
        self,
        model_name: str,
        credentials: dict | None = None,
        use_cache: bool = False,
        max_concurrency: int = 10,
        parameters: dict | None = None,
        data_classification_policy: Sequence[str] | None = None,
    ) -> None:
        name = type(self).__name__
        creds = _credentials_dict(credentials, name)
        super().__init__(
            model=_require(model_name, name, "model name ('model_name')"),
            base_url=_require(_first(creds, "url", "api_base", "base_url"), name, "base URL ('url')"),
            api_key=_require(creds.get("api_key"), name, "API key ('api_key')"),
            parameters=parameters,
            use_cache=use_cache,
            max_concurrency=max_concurrency,
            data_classification_policy=data_classification_policy,
        )


class AzureOpenAIInferenceEngine(ChatCompletionsEngine):
    """Azure OpenAI deployment; credentials {"api_key", "api_base", "api_version"}."""

    DEFAULT_API_VERSION = "2024-06-01"

    def __init__(
        self,
        model_name: str,
        credentials: dict | None = None,
        use_cache: bool = False,
        max_concurrency: int = 10,
        parameters: dict | None = None,
        data_classification_policy: Sequence[str] | None = None,
    ) -> None:
        name = type(self).__name__
        creds = _credentials_dict(credentials, name)
        _require(model_name, name, "deployment name ('model_name')")
        base = _require(_first(creds, "api_base", "url"), name, "base URL ('api_base')").rstrip("/")
        key = _require(creds.get("api_key"), name, "API key ('api_key')")
        version = creds.get("api_version") or self.DEFAULT_API_VERSION
        super().__init__(
            model=model_name,
            base_url=base,
            api_key=None,
            parameters=parameters,
            use_cache=use_cache,
            max_concurrency=max_concurrency,
            data_classification_policy=data_classification_policy,
            headers={"api-key": key},
            endpoint=f"{base}/openai/deployments/{model_name}/chat/completions?api-version={version}",
        )

    def _body(self, request: str | list[dict]) -> dict:
        body = {"messages": as_messages(request)}
        body.update(self.parameters)
        return body


class LumoInferenceEngineGeneration(ChatCompletionsEngine):
    """A model of the machine-learning service.

    Credentials: "url" and "api_key" (cloud) or "username"/"password"/"instance_id"
    (on-premises), plus "project_id" or "space_id", which is sent with every request.
    The service is reached at ``{url}/v1/chat/completions``.
    """

    def __init__(
        self,
        credentials: dict | None = None,
        model_name: str | None = None,
        use_cache: bool = False,
        max_concurrency: int = 10,
        parameters: dict | None = None,
        data_classification_policy: Sequence[str] | None = None,
    ) -> None:
        name = type(self).__name__
        creds = _credentials_dict(credentials, name)
        _require(model_name, name, "model name ('model_name')")
        url = _require(creds.get("url"), name, "service URL ('url')").rstrip("/")
        key = creds.get("api_key") or creds.get("password")
        _require(key, name, "API key ('api_key') or password")
        if not (creds.get("project_id") or creds.get("space_id")):
            raise ValueError(f"{name}: the credentials need a 'project_id' or a 'space_id'")
        scope = {"project_id": creds["project_id"]} if creds.get("project_id") else {"space_id": creds["space_id"]}
        super().__init__(
            model=model_name,
            base_url=f"{url}/v1",
            api_key=key,
            parameters={**scope, **(parameters or {})},
            use_cache=use_cache,
            max_concurrency=max_concurrency,
            data_classification_policy=data_classification_policy,
        )


class LiteLLMInferenceEngine(ChatCompletionsEngine):
    """A model reached through an OpenAI-compatible proxy.

    Credentials give the proxy's "api_base" (or "url") and optionally "api_key"; every
    further keyword is a generation parameter sent with each request.
    """

    def __init__(
        self,
        model: str,
        credentials: dict | None = None,
        use_cache: bool = False,
        max_concurrency: int = 10,
        data_classification_policy: Sequence[str] | None = None,
        **parameters: Any,
    ) -> None:
        name = type(self).__name__
        creds = _credentials_dict(credentials, name)
        _require(model, name, "model ('model')")
        super().__init__(
            model=model,
            base_url=_require(_first(creds, "api_base", "url", "base_url"), name, "base URL ('api_base' or 'url')"),
            api_key=creds.get("api_key"),
            parameters=parameters,
            use_cache=use_cache,
            max_concurrency=max_concurrency,
            data_classification_policy=data_classification_policy,
        )


def provider_parameters(
    provider_specific_args: dict | None, provider: str | None, seed: int | None, max_concurrency: int
) -> tuple[dict[str, Any], int]:
    """The generation parameters of an engine parameter map, and its concurrency.

    ``provider_specific_args[provider]`` holds the parameters sent with every request; its
    ``concurrency_limit``, when present, replaces ``max_concurrency``; ``seed`` joins them.
    """
    parameters = dict((provider_specific_args or {}).get(provider, {}) if provider else {})
    concurrency = parameters.pop("concurrency_limit", max_concurrency)
    if seed is not None:
        parameters["seed"] = seed
    return parameters, concurrency


class CrossProviderInferenceEngine(ChatCompletionsEngine):
    """One engine for several providers, chosen by ``provider``.

    ``provider_specific_args[provider]`` holds generation parameters for that provider
    (its "concurrency_limit" bounds the parallel requests); ``seed`` is sent with every
    request. Credentials give the endpoint ("url"/"api_base") and the key.
    """

    PROVIDERS = ("open-ai", "zephra-sdk", "vertex-ai", "aws", "google-ai-studio", None)

    def __init__(
        self,
        model: str,
        credentials: dict | None = None,
        provider: str | None = None,
        provider_specific_args: dict | None = None,
        seed: int | None = None,
        data_classification_policy: Sequence[str] | None = None,
        use_cache: bool = False,
        max_concurrency: int = 10,
    ) -> None:
        name = type(self).__name__
        if provider not in self.PROVIDERS:
            raise ValueError(f"{name}: unknown provider {provider!r}")
        creds = _credentials_dict(credentials, name)
        _require(model, name, "model ('model')")
        parameters, concurrency = provider_parameters(provider_specific_args, provider, seed, max_concurrency)
        for scope in ("project_id", "space_id"):
            if creds.get(scope):
                parameters[scope] = creds[scope]
                break
        self.provider = provider
        super().__init__(
            model=model,
            base_url=_require(_first(creds, "url", "api_base", "base_url"), name, "base URL ('url' or 'api_base')"),
            api_key=_first(creds, "api_key", "password"),
            parameters=parameters,
            use_cache=use_cache,
            max_concurrency=concurrency,
            data_classification_policy=data_classification_policy,
        )


class FunctionInferenceEngine(InferenceEngine):
    """Answers with a Python function: ``fn(request)`` or ``fn(request, context)``.

    The function gets a text prompt or a list of chat messages and returns the answer
    text; it may be a coroutine function.
    """

    label = "function engine"

    def __init__(
        self,
        fn: Callable[..., Any],
        model_name: str = "custom_fn",
        context: Any = None,
        use_cache: bool = False,
        max_concurrency: int = 20,
        data_classification_policy: Sequence[str] | None = None,
    ) -> None:
        if not callable(fn):
            raise TypeError(f"{type(self).__name__}: the scoring function must be callable, got {type(fn).__name__}")
        super().__init__(use_cache, max_concurrency, data_classification_policy)
        self.fn = fn
        self.model_name = model_name
        self.context = context

    def _cache_identity(self) -> Any:
        return [type(self).__name__, self.model_name, id(self.fn)]

    def _infer_one(self, request: str | list[dict]) -> str:
        answer = self.fn(request) if self.context is None else self.fn(request, self.context)
        if inspect.isawaitable(answer):
            answer = asyncio.run(_await(answer))
        if isinstance(answer, (int, float)) and not isinstance(answer, bool):
            answer = str(answer)
        if not isinstance(answer, str):
            raise InferenceError(
                f"{type(self).__name__}: the scoring function returned {type(answer).__name__}, expected text"
            )
        return answer


async def _await(awaitable: Any) -> Any:
    return await awaitable


__all__ = [
    "InferenceError",
    "InferenceEngine",
    "ChatCompletionsEngine",
    "OpenAiInferenceEngine",
    "AzureOpenAIInferenceEngine",
    "LumoInferenceEngineGeneration",
    "LiteLLMInferenceEngine",
    "CrossProviderInferenceEngine",
    "FunctionInferenceEngine",
    "provider_parameters",
    "as_messages",
    "as_text",
]
