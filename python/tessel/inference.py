"""Inference engines: the objects judge metrics use to ask a language model.

Interface shared by every engine (also the host engines of
``veltrim.providers.inference_engines``):

- ``engine.infer(requests) -> list[str]``: each request is a text prompt or a list of chat
  messages (``{"role": ..., "content": ...}`` dicts); the answers come back as texts, in the
  order of the requests. At most ``engine.max_concurrency`` requests are in flight at once.
  A request that fails (after the retries below) raises ``InferenceError`` naming the engine
  and the cause; no answer is invented.
- ``use_cache=True`` keeps an in-memory cache of answers per engine: an equal request (same
  model, same prompt or messages, same generation parameters) is answered from the cache.
- ``engine.data_classification_policy``: the data policies the engine may receive (None: any).
- ``engine.usage``: a ``Usage`` with the engine's requests, retries, cache hits and tokens.

Requests in flight: the ``max_concurrency`` given to the engine; None (the default) takes the
run's setting (``judge_settings(concurrency=...)``), else ``VELTRIM_JUDGE_CONCURRENCY``, else
64. A run's setting (the ``judge_concurrency`` of an evaluation, ``--judge-concurrency``)
also replaces an engine's own value for the length of the run.

HTTP engines speak the OpenAI-compatible chat-completions API: ``POST {base}/chat/completions``
with ``{"model", "messages", ...generation parameters}`` and a bearer key, and read
``choices[0].message.content`` (and ``usage`` for the token counts). The base URL and the key
come from the credentials (keys "url"/"api_base" and "api_key"); without them the constructor
raises ``ValueError``. ``AzureOpenAIInferenceEngine`` posts to
``{api_base}/openai/deployments/{model}/chat/completions?api-version=...`` with an "api-key" header.

Each HTTP engine keeps one aiohttp session with pooled keep-alive connections, on an event
loop of its own thread (so synchronous callers need no loop). Answers 429, 502, 503 and 504
and a connection the server dropped are retried up to ``max_retries`` times, waiting what the
server's ``Retry-After`` asks or else an exponential back-off, each wait at most
``MAX_RETRY_WAIT`` seconds. Every request has a timeout (``timeout`` seconds).

An answer cache on disk (``judge_settings(cache_dir=...)``, ``VELTRIM_JUDGE_CACHE``): a SQLite
file in that folder keeps every answer keyed by the endpoint and the exact request body
(model, parameters and messages), so an interrupted run started again asks only what is missing.
"""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import datetime
import hashlib
import inspect
import json
import os
import sqlite3
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from email.utils import parsedate_to_datetime
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, Sequence

from tessel.logging_utils import get_logger

logger = get_logger("inference")

Message = dict
Request = "str | list[Message]"

DEFAULT_TIMEOUT = 60.0
DEFAULT_CONCURRENCY = 64
CONCURRENCY_ENV = "VELTRIM_JUDGE_CONCURRENCY"
CACHE_ENV = "VELTRIM_JUDGE_CACHE"
DEFAULT_RETRIES = 5
RETRY_STATUSES = frozenset({429, 502, 503, 504})
BACKOFF_BASE = 0.5  # seconds before the first retry without a Retry-After
MAX_RETRY_WAIT = 30.0  # no wait between two attempts is longer
CACHE_FILE = "judge-answers.sqlite3"
INFER_CHUNK = 1  # requests looked up in the caches (and sent) together: each as soon as it is made


class InferenceError(RuntimeError):
    """A model could not be asked, or gave an unusable answer."""


# ---------------------------------------------------------------------------------------------
# Counters


@dataclass
class Usage:
    """What asking a model cost: HTTP requests sent (retries included), retries, answers taken from a
    cache, and the tokens the endpoint reported."""

    requests: int = 0
    retries: int = 0
    cache_hits: int = 0
    prompt_tokens: int = 0
    completion_tokens: int = 0
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False, compare=False)

    FIELDS = ("requests", "retries", "cache_hits", "prompt_tokens", "completion_tokens")

    def add(self, **counts: int) -> None:
        with self._lock:
            for name, value in counts.items():
                setattr(self, name, getattr(self, name) + value)

    def merge(self, other: "Usage") -> None:
        self.add(**other.as_dict())

    def as_dict(self) -> dict[str, int]:
        with self._lock:
            return {name: getattr(self, name) for name in self.FIELDS}

    @property
    def total_tokens(self) -> int:
        return self.prompt_tokens + self.completion_tokens

    def __bool__(self) -> bool:
        return any(self.as_dict().values())

    def __getstate__(self) -> dict[str, int]:
        return self.as_dict()

    def __setstate__(self, state: dict[str, int]) -> None:
        self._lock = threading.Lock()
        for name in self.FIELDS:
            setattr(self, name, int(state.get(name, 0)))


_meter: contextvars.ContextVar["Usage | None"] = contextvars.ContextVar("tessel_inference_meter", default=None)


@contextlib.contextmanager
def metering(usage: "Usage | None") -> Iterator["Usage | None"]:
    """Charge what engines do in this context (this thread, and tasks and threads that copy its context)
    to ``usage`` as well as to each engine's own ``usage``."""
    token = _meter.set(usage)
    try:
        yield usage
    finally:
        _meter.reset(token)


# ---------------------------------------------------------------------------------------------
# Settings of a run


@dataclass(frozen=True)
class JudgeSettings:
    concurrency: int | None = None
    cache_dir: str | None = None


_settings_lock = threading.Lock()
_settings_stack: list[JudgeSettings] = []


def _check_concurrency(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{what} must be a positive whole number, got {value!r}")
    return value


@contextlib.contextmanager
def judge_settings(concurrency: int | None = None, cache_dir: str | os.PathLike[str] | None = None) -> Iterator[None]:
    """For the block, every engine of the process keeps up to ``concurrency`` requests in flight and
    answers from (and stores into) the answer cache in ``cache_dir`` (created when missing).

    None leaves a setting as it was. Blocks nest; the innermost setting wins. The settings are
    process-wide: evaluations running at the same time in one process share them.
    """
    if concurrency is not None:
        _check_concurrency(concurrency, "the judge concurrency")
    folder = None
    if cache_dir is not None:
        folder = str(Path(cache_dir).expanduser())
        try:
            Path(folder).mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            raise ValueError(f"cannot use {folder} as the judge answer cache: {exc.strerror or exc}") from None
    with _settings_lock:
        outer = _settings_stack[-1] if _settings_stack else JudgeSettings()
        settings = JudgeSettings(concurrency if concurrency is not None else outer.concurrency,
                                 folder if folder is not None else outer.cache_dir)
        _settings_stack.append(settings)
    try:
        yield
    finally:
        with _settings_lock:
            _settings_stack.remove(settings)


def _current_settings() -> JudgeSettings:
    with _settings_lock:
        return _settings_stack[-1] if _settings_stack else JudgeSettings()


def concurrency_from_environment(environ: "os._Environ[str] | dict[str, str] | None" = None) -> int | None:
    """``VELTRIM_JUDGE_CONCURRENCY`` as a number (None when unset); ValueError for anything but a positive
    whole number."""
    text = (os.environ if environ is None else environ).get(CONCURRENCY_ENV, "").strip()
    if not text:
        return None
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or value < 1:
        raise ValueError(f"{CONCURRENCY_ENV} must be a positive whole number, got {text!r}")
    return value


def cache_dir_in_effect() -> str | None:
    """The folder of the answer cache: the run's setting, else ``VELTRIM_JUDGE_CACHE`` (None: no cache)."""
    folder = _current_settings().cache_dir
    if folder is None:
        folder = os.environ.get(CACHE_ENV, "").strip() or None
    return folder


# ---------------------------------------------------------------------------------------------
# The answer cache on disk


class AnswerCache:
    """Answers by key in a SQLite file of ``folder``; safe for threads and for processes sharing the folder."""

    _open: dict[str, "AnswerCache"] = {}
    _open_lock = threading.Lock()

    def __init__(self, folder: str) -> None:
        Path(folder).mkdir(parents=True, exist_ok=True)
        self.path = str(Path(folder) / CACHE_FILE)
        self._lock = threading.Lock()
        try:
            self._db = sqlite3.connect(self.path, timeout=30, check_same_thread=False, isolation_level=None)
            self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("PRAGMA synchronous=NORMAL")
            self._db.execute("CREATE TABLE IF NOT EXISTS answers (key TEXT PRIMARY KEY, answer TEXT NOT NULL)")
        except sqlite3.Error as exc:
            raise InferenceError(f"cannot open the judge answer cache {self.path}: {exc}") from exc

    @classmethod
    def at(cls, folder: str) -> "AnswerCache":
        """The cache of ``folder``, opened once per process."""
        key = os.path.realpath(folder)
        with cls._open_lock:
            cache = cls._open.get(key)
            if cache is None:
                cache = cls._open[key] = cls(folder)
            return cache

    def get_many(self, keys: Sequence[str]) -> dict[str, str]:
        found: dict[str, str] = {}
        unique = list(dict.fromkeys(keys))
        with self._lock:
            for start in range(0, len(unique), 500):
                part = unique[start:start + 500]
                marks = ",".join("?" * len(part))
                found.update(self._db.execute(f"SELECT key, answer FROM answers WHERE key IN ({marks})", part))
        return found

    def put(self, key: str, answer: str) -> None:
        with self._lock:
            self._db.execute("INSERT OR REPLACE INTO answers (key, answer) VALUES (?, ?)", (key, answer))


# ---------------------------------------------------------------------------------------------
# Requests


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


class _Collected:
    """Requests to answer, given one by one with ``send`` and answered together by ``results()``
    (in the order they were sent); ``abort()`` gives up."""

    def __init__(self, engine: "InferenceEngine", concurrency: int, usage: list[Usage],
                 on_answer: Callable[[int, str], None]) -> None:
        self.engine = engine
        self.concurrency = concurrency
        self.usage = usage
        self.on_answer = on_answer
        self.requests: list[Any] = []

    def send(self, request: Any) -> None:
        self.requests.append(request)

    def results(self) -> list[str]:
        if not self.requests:
            return []
        return self.engine._answer_all(self.requests, self.concurrency, self.usage, self.on_answer)

    def abort(self) -> None:
        self.requests.clear()


class InferenceEngine:
    """Base of all engines: ordering, bounded concurrency, the answer caches and the counters.

    Subclasses implement ``_infer_one(request) -> str`` (run on worker threads), or
    ``_answer_all(requests, concurrency, usage) -> list[str]`` to ask in their own way.
    """

    label = "inference engine"

    def __init__(
        self,
        use_cache: bool = False,
        max_concurrency: int | None = None,
        data_classification_policy: Sequence[str] | None = None,
    ) -> None:
        if max_concurrency is not None:
            _check_concurrency(max_concurrency, "max_concurrency")
        if data_classification_policy is not None:
            if isinstance(data_classification_policy, str) or not all(
                isinstance(p, str) for p in data_classification_policy
            ):
                raise TypeError("data_classification_policy must be a list of texts")
            data_classification_policy = list(data_classification_policy)
        self.use_cache = bool(use_cache)
        self._max_concurrency = max_concurrency
        self.data_classification_policy = data_classification_policy
        self.usage = Usage()
        self._cache: dict[str, str] = {}
        self._cache_lock = threading.Lock()

    @property
    def max_concurrency(self) -> int:
        """Requests in flight now: the run's setting, else the engine's own, else the environment's, else 64."""
        run = _current_settings().concurrency
        if run is not None:
            return run
        if self._max_concurrency is not None:
            return self._max_concurrency
        return concurrency_from_environment() or DEFAULT_CONCURRENCY

    @max_concurrency.setter
    def max_concurrency(self, value: int | None) -> None:
        if value is not None:
            _check_concurrency(value, "max_concurrency")
        self._max_concurrency = value

    # -- to be provided by subclasses ---------------------------------------------------------
    def _infer_one(self, request: str | list[dict]) -> str:  # pragma: no cover - abstract
        raise NotImplementedError

    def _cache_identity(self) -> Any:
        """What besides the request decides the answer (model, parameters)."""
        return None

    def _disk_key(self, request: str | list[dict]) -> str | None:
        """The key of a request in the answer cache on disk (None: this engine's answers are not kept there)."""
        return None

    def _answer_all(self, requests: list, concurrency: int, usage: list[Usage],
                    on_answer: Callable[[int, str], None]) -> list[str]:
        """Answer the requests, at most ``concurrency`` at a time; counts go to every ``usage``, and
        ``on_answer(position, answer)`` is called as each answer arrives."""

        def run(position: int) -> str:
            answer = self._infer_one(requests[position])
            if not isinstance(answer, str):
                raise InferenceError(f"{self.label} returned {type(answer).__name__} instead of a text answer")
            for counter in usage:
                counter.add(requests=1)
            on_answer(position, answer)
            return answer

        if len(requests) == 1 or concurrency == 1:
            return [run(position) for position in range(len(requests))]
        with ThreadPoolExecutor(max_workers=min(concurrency, len(requests))) as pool:
            return list(pool.map(run, range(len(requests))))

    # -- public ----------------------------------------------------------------------------
    def _pipeline(self, concurrency: int, usage: list[Usage], on_answer: Callable[[int, str], None]) -> "_Collected":
        """Where the requests to send go, one by one (see ``_Collected``)."""
        return _Collected(self, concurrency, usage, on_answer)

    def infer(self, requests: Iterable[Any]) -> list[str]:
        """Answer every request (text prompt or chat messages), in order.

        ``requests`` may be any iterable, a generator too: engines that can start sending while
        the caller still makes requests (the HTTP engines) do so.
        """
        usage = [self.usage]
        meter = _meter.get()
        if meter is not None and meter is not self.usage:
            usage.append(meter)
        concurrency = self.max_concurrency
        folder = cache_dir_in_effect()
        disk = AnswerCache.at(folder) if folder else None
        normalised: list[Any] = []
        answers: list[str | None] = []
        keys: list[str | None] = []
        disk_keys: list[str | None] = []
        first_of: dict[str, int] = {}  # equal requests of one call are asked once
        duplicates: dict[int, int] = {}
        pending: list[int] = []  # the request of each position sent
        pipeline: _Collected | None = None
        hits = 0

        def keep(position: int, answer: str) -> None:
            # stored as each answer arrives: a run stopped half-way keeps what it has paid for
            i = pending[position]
            if disk is not None and disk_keys[i] is not None:
                disk.put(disk_keys[i], answer)  # type: ignore[arg-type]

        def settle(chunk: list[int]) -> None:
            nonlocal pipeline, hits
            if self.use_cache:
                for i in chunk:
                    keys[i] = json.dumps([self._cache_identity(), normalised[i]], sort_keys=True, default=str)
                with self._cache_lock:
                    for i in chunk:
                        answers[i] = self._cache.get(keys[i])  # type: ignore[arg-type]
            if disk is not None:
                for i in chunk:
                    if answers[i] is None:
                        disk_keys[i] = self._disk_key(normalised[i])
                stored = disk.get_many([disk_keys[i] for i in chunk if disk_keys[i] is not None])  # type: ignore[misc]
                for i in chunk:
                    if disk_keys[i] is not None and disk_keys[i] in stored:
                        answers[i] = stored[disk_keys[i]]  # type: ignore[index]
            for i in chunk:
                if answers[i] is not None:
                    hits += 1
                    continue
                identity = keys[i] if keys[i] is not None else disk_keys[i]
                if identity is not None:
                    if identity in first_of:
                        duplicates[i] = first_of[identity]
                        continue
                    first_of[identity] = i
                pending.append(i)
                if pipeline is None:
                    pipeline = self._pipeline(concurrency, usage, keep)
                pipeline.send(normalised[i])

        try:
            chunk: list[int] = []
            for i, request in enumerate(requests):
                normalised.append(_normalise_request(request, i))
                answers.append(None)
                keys.append(None)
                disk_keys.append(None)
                chunk.append(i)
                if len(chunk) >= INFER_CHUNK:
                    settle(chunk)
                    chunk = []
            settle(chunk)
            results = pipeline.results() if pipeline is not None else []
        except BaseException:
            if pipeline is not None:
                pipeline.abort()
            raise
        hits += len(duplicates)
        if hits:
            for counter in usage:
                counter.add(cache_hits=hits)
        for i, answer in zip(pending, results):
            answers[i] = answer
            if self.use_cache:
                with self._cache_lock:
                    self._cache[keys[i]] = answer  # type: ignore[index]
        for i, first in duplicates.items():
            answers[i] = answers[first]
        return answers  # type: ignore[return-value]

    def clear_cache(self) -> None:
        """Forget the answers of the in-memory cache (the cache on disk is kept)."""
        with self._cache_lock:
            self._cache.clear()

    def close(self) -> None:
        """Release what the engine holds open (its connections); it can still be used afterwards."""

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._cache_identity()!r})"


def _first(mapping: dict, *keys: str) -> Any:
    for key in keys:
        value = mapping.get(key)
        if value:
            return value
    return None


def _retry_after(value: str | None) -> float | None:
    """Seconds a ``Retry-After`` header asks to wait (a number of seconds or an HTTP date); None: none usable."""
    if not value:
        return None
    value = value.strip()
    try:
        seconds = float(value)
    except ValueError:
        try:
            when = parsedate_to_datetime(value)
        except (TypeError, ValueError, IndexError):
            return None
        if when is None:
            return None
        now = datetime.datetime.now(when.tzinfo or datetime.timezone.utc)
        seconds = (when - now).total_seconds()
    if seconds != seconds:  # NaN
        return None
    return max(0.0, seconds)


def retry_wait(attempt: int, retry_after: float | None) -> float:
    """The wait before retry number ``attempt`` (1 for the first): the server's ``Retry-After`` when it
    gave one, else ``BACKOFF_BASE`` doubled per retry; never more than ``MAX_RETRY_WAIT``."""
    wait = retry_after if retry_after is not None else BACKOFF_BASE * (2 ** (attempt - 1))
    return min(wait, MAX_RETRY_WAIT)


# the waits between attempts; tests replace it to record them
_sleep = asyncio.sleep


class _Retry(Exception):
    def __init__(self, reason: str, retry_after: float | None = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.retry_after = retry_after


class _EngineLoop:
    """An event loop on a thread of its own, holding one aiohttp session (a pool of keep-alive connections)."""

    def __init__(self, headers: dict) -> None:
        self.pid = os.getpid()
        self.loop = asyncio.new_event_loop()
        self._headers = headers
        self.session: Any = None
        self.thread = threading.Thread(target=self._run, name="tessel-engine-loop", daemon=True)
        self.thread.start()

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_forever()
        finally:
            self.loop.close()

    def get_session(self) -> Any:
        """The session (made on the loop, at its first use)."""
        import aiohttp

        if self.session is None or self.session.closed:
            connector = aiohttp.TCPConnector(limit=0, keepalive_timeout=30)
            self.session = aiohttp.ClientSession(connector=connector, headers=self._headers)
        return self.session

    def run(self, coroutine: Any) -> Any:
        future = asyncio.run_coroutine_threadsafe(coroutine, self.loop)
        try:
            return future.result()
        except BaseException:
            future.cancel()
            raise

    async def _close(self) -> None:
        if self.session is not None and not self.session.closed:
            await self.session.close()

    def close(self) -> None:
        if self.loop.is_closed() or not self.thread.is_alive():
            return
        if threading.current_thread() is self.thread:
            self.loop.stop()
            return
        try:
            asyncio.run_coroutine_threadsafe(self._close(), self.loop).result(timeout=5)
        except Exception:  # pragma: no cover - closing is best effort
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=5)


class _Streamed(_Collected):
    """Requests handed to the engine's loop as they are given, so the first ones are on their way while
    the caller still makes the rest."""

    def __init__(self, engine: "ChatCompletionsEngine", engine_loop: _EngineLoop, concurrency: int,
                 usage: list[Usage], on_answer: Callable[[int, str], None]) -> None:
        super().__init__(engine, concurrency, usage, on_answer)
        self.loop = engine_loop.loop
        self.queue: asyncio.Queue[Any] = asyncio.Queue()
        self.future = asyncio.run_coroutine_threadsafe(
            engine._ask_streamed(engine_loop, self.queue, concurrency, usage, on_answer), self.loop)

    def send(self, request: Any) -> None:
        if self.future.done():  # failed already: the caller hears it at once
            self.future.result()
        self.loop.call_soon_threadsafe(self.queue.put_nowait, request)

    def results(self) -> list[str]:
        self.loop.call_soon_threadsafe(self.queue.put_nowait, None)
        try:
            return self.future.result()
        except BaseException:
            self.future.cancel()
            raise

    def abort(self) -> None:
        self.future.cancel()


class ChatCompletionsEngine(InferenceEngine):
    """An OpenAI-compatible chat-completions client over HTTP.

    ``max_concurrency``: requests in flight (None: the run's setting, ``VELTRIM_JUDGE_CONCURRENCY``
    or 64); ``timeout``: seconds per request; ``max_retries``: how often a request answered 429,
    502, 503 or 504 (or dropped by the server) is sent again before it is an error.
    """

    label = "chat-completions engine"

    def __init__(
        self,
        model: str | None,
        base_url: str,
        api_key: str | None,
        parameters: dict | None = None,
        use_cache: bool = False,
        max_concurrency: int | None = None,
        data_classification_policy: Sequence[str] | None = None,
        headers: dict | None = None,
        endpoint: str | None = None,
        timeout: float = DEFAULT_TIMEOUT,
        max_retries: int = DEFAULT_RETRIES,
    ) -> None:
        super().__init__(use_cache, max_concurrency, data_classification_policy)
        if not isinstance(base_url, str) or not base_url.startswith(("http://", "https://")):
            raise ValueError(f"{type(self).__name__}: the base URL must be an http(s) URL, got {base_url!r}")
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            raise ValueError(f"{type(self).__name__}: timeout must be a positive number of seconds, got {timeout!r}")
        if isinstance(max_retries, bool) or not isinstance(max_retries, int) or max_retries < 0:
            raise ValueError(f"{type(self).__name__}: max_retries must be a whole number >= 0, got {max_retries!r}")
        self.model = model
        self.base_url = base_url.rstrip("/")
        self.endpoint = endpoint or f"{self.base_url}/chat/completions"
        self.parameters = dict(parameters or {})
        self.timeout = float(timeout)
        self.max_retries = max_retries
        self._headers = {"Content-Type": "application/json"}
        if api_key:
            self._headers["Authorization"] = f"Bearer {api_key}"
        self._headers.update(headers or {})
        self._loop: _EngineLoop | None = None
        self._loop_lock = threading.Lock()
        self._finalizer: Any = None

    def _cache_identity(self) -> Any:
        return [type(self).__name__, self.endpoint, self.model, self.parameters]

    def _disk_key(self, request: str | list[dict]) -> str:
        text = json.dumps([self.endpoint, self._body(request)], sort_keys=True, ensure_ascii=False, default=str)
        return hashlib.sha256(text.encode("utf-8")).hexdigest()

    def _body(self, request: str | list[dict]) -> dict:
        body: dict[str, Any] = {}
        if self.model:
            body["model"] = self.model
        body["messages"] = as_messages(request)
        body.update(self.parameters)
        return body

    # -- the loop and its session -------------------------------------------------------------
    def _engine_loop(self) -> _EngineLoop:
        with self._loop_lock:
            if self._loop is None or self._loop.pid != os.getpid() or not self._loop.thread.is_alive():
                self._loop = _EngineLoop(self._headers)
                if self._finalizer is not None:
                    self._finalizer.detach()
                self._finalizer = weakref.finalize(self, self._loop.close)
            return self._loop

    def close(self) -> None:
        """Close the engine's connections and stop its loop (a later request starts them again)."""
        with self._loop_lock:
            loop, self._loop = self._loop, None
            if self._finalizer is not None:
                self._finalizer.detach()
                self._finalizer = None
        if loop is not None and loop.pid == os.getpid():
            loop.close()

    # -- asking -------------------------------------------------------------------------------
    def _pipeline(self, concurrency: int, usage: list[Usage], on_answer: Callable[[int, str], None]) -> "_Collected":
        return _Streamed(self, self._engine_loop(), concurrency, usage, on_answer)

    def _answer_all(self, requests: list, concurrency: int, usage: list[Usage],
                    on_answer: Callable[[int, str], None]) -> list[str]:
        pipeline = self._pipeline(concurrency, usage, on_answer)
        try:
            for request in requests:
                pipeline.send(request)
            return pipeline.results()
        except BaseException:
            pipeline.abort()
            raise

    async def _ask_streamed(self, engine_loop: _EngineLoop, queue: "asyncio.Queue[Any]", concurrency: int,
                            usage: list[Usage], on_answer: Callable[[int, str], None]) -> list[str]:
        """Send each request the queue brings as soon as fewer than ``concurrency`` are in flight, until
        the queue brings None; the answers in the order of the queue. The first failure stops it all."""
        session = engine_loop.get_session()
        semaphore = asyncio.Semaphore(concurrency)
        tasks: list[asyncio.Future] = []
        failed = asyncio.Event()

        async def one(position: int, request: Any) -> str:
            try:
                async with semaphore:
                    if failed.is_set():
                        raise asyncio.CancelledError()
                    answer = await self._ask(session, request, usage)
            except asyncio.CancelledError:
                raise
            except BaseException:
                failed.set()
                raise
            on_answer(position, answer)
            return answer

        try:
            position = 0
            while not failed.is_set():
                getting = asyncio.ensure_future(queue.get())
                stopping = asyncio.ensure_future(failed.wait())
                await asyncio.wait({getting, stopping}, return_when=asyncio.FIRST_COMPLETED)
                stopping.cancel()
                if not getting.done():
                    getting.cancel()
                    break
                item = getting.result()
                if item is None:
                    break
                tasks.append(asyncio.ensure_future(one(position, item)))
                position += 1
            return list(await asyncio.gather(*tasks))
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

    async def _ask(self, session: Any, request: str | list[dict], usage: list[Usage]) -> str:
        data = json.dumps(self._body(request)).encode("utf-8")
        attempt = 0
        while True:
            for counter in usage:
                counter.add(requests=1, retries=1 if attempt else 0)
            try:
                return await self._post(session, data, usage)
            except _Retry as retry:
                attempt += 1
                if attempt > self.max_retries:
                    raise InferenceError(
                        f"{type(self).__name__}: {retry.reason} (after {attempt} attempts)") from None
                wait = retry_wait(attempt, retry.retry_after)
                logger.info("%s: %s; retry %d in %.2f s", type(self).__name__, retry.reason, attempt, wait)
                await _sleep(wait)

    async def _post(self, session: Any, data: bytes, usage: list[Usage]) -> str:
        import aiohttp

        name = type(self).__name__
        try:
            async with session.post(self.endpoint, data=data,
                                    timeout=aiohttp.ClientTimeout(total=self.timeout)) as response:
                payload = await response.read()
                status = response.status
                retry_after = _retry_after(response.headers.get("Retry-After"))
        except asyncio.TimeoutError:
            raise InferenceError(
                f"{name}: no answer from {self.endpoint} within {self.timeout:g} s (the per-request timeout)"
            ) from None
        except (aiohttp.ServerDisconnectedError, aiohttp.ClientPayloadError) as exc:
            raise _Retry(f"{self.endpoint} dropped the connection ({type(exc).__name__}: {exc})") from None
        except aiohttp.ClientConnectorError as exc:
            raise InferenceError(f"{name}: could not reach {self.endpoint}: {exc}") from None
        except (aiohttp.ClientError, OSError) as exc:
            raise InferenceError(f"{name}: could not reach {self.endpoint}: {type(exc).__name__}: {exc}") from None
        if status >= 400:
            detail = payload.decode("utf-8", "replace")[:500]
            if status in RETRY_STATUSES:
                raise _Retry(f"{self.endpoint} answered HTTP {status}: {detail}", retry_after)
            raise InferenceError(f"{name}: {self.endpoint} answered HTTP {status}: {detail}")
        try:
            decoded = json.loads(payload)
            content = decoded["choices"][0]["message"]["content"]
        except (ValueError, KeyError, IndexError, TypeError) as exc:
            raise InferenceError(f"{name}: malformed chat-completions answer: {payload[:200]!r}") from exc
        if not isinstance(content, str):
            raise InferenceError(f"{name}: the answer content is {type(content).__name__}, not text")
        tokens = decoded.get("usage") if isinstance(decoded, dict) else None
        if isinstance(tokens, dict):
            counts = {key: value for key in ("prompt_tokens", "completion_tokens")
                      if isinstance((value := tokens.get(key)), int) and not isinstance(value, bool) and value >= 0}
            if counts:
                for counter in usage:
                    counter.add(**counts)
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
        max_concurrency: int | None = None,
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
        max_concurrency: int | None = None,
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
        max_concurrency: int | None = None,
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
        max_concurrency: int | None = None,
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
    provider_specific_args: dict | None, provider: str | None, seed: int | None, max_concurrency: int | None
) -> tuple[dict[str, Any], int | None]:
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
        max_concurrency: int | None = None,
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
    "AnswerCache",
    "JudgeSettings",
    "Usage",
    "judge_settings",
    "metering",
    "retry_wait",
    "concurrency_from_environment",
    "cache_dir_in_effect",
    "DEFAULT_CONCURRENCY",
    "CONCURRENCY_ENV",
    "CACHE_ENV",
    "as_messages",
    "as_text",
]
