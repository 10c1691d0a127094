"""A small OpenAI-compatible chat-completions server for tests.

It listens on 127.0.0.1 with a random port, runs its own event loop in a background
thread, checks the bearer key and records every request::

    def responder(messages, model):
        return "3"

    with ChatServer(responder=responder, api_key="k") as server:
        engine = OpenAiInferenceEngine(model_name="m", credentials={"api_key": "k", "url": server.url})
        engine.infer(["hello"])
        server.requests  # [ChatRequest(messages=[...], model="m", ...)]

``responder(messages, model)`` gets the request's ``messages`` (a list of
``{"role", "content"}`` dicts) and ``model`` and returns the answer text. Raising
``ResponderError(status, message)`` makes the server answer with that HTTP status.
A responder may also be a coroutine function.

Routes: ``POST {url}/chat/completions`` (``server.url`` ends with "/v1") and, for
deployment-style clients, ``POST {root}/openai/deployments/{deployment}/chat/completions``
where the deployment name stands for the model.
"""

from __future__ import annotations

import asyncio
import inspect
import json
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable, Union

from aiohttp import web

Responder = Callable[[list, str], Union[str, Awaitable[str]]]


class ResponderError(Exception):
    """Raised by a responder to make the server answer with an HTTP error."""

    def __init__(self, status: int, message: str = "scripted failure", headers: dict | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = dict(headers or {})


@dataclass
class ChatRequest:
    """One request the server received (also those it rejected)."""

    path: str
    headers: dict[str, str]
    body: Any
    messages: list = field(default_factory=list)
    model: str | None = None
    status: int = 200
    started: float = 0.0
    finished: float = 0.0


class ChatServer:
    """OpenAI-compatible chat-completions server on loopback, for use as a context manager."""

    def __init__(
        self,
        responder: Responder | None = None,
        api_key: str | None = "test-key",
        delay: float = 0.0,
        api_key_header: str = "Authorization",
    ) -> None:
        """``api_key`` None disables the key check; ``delay`` seconds are waited before answering.

        ``api_key_header`` "Authorization" expects "Bearer <key>"; any other header name
        (for example "api-key") expects the bare key in that header.
        """
        self.responder = responder or (lambda messages, model: "ok")
        self.api_key = api_key
        self.delay = delay
        self.api_key_header = api_key_header
        self.requests: list[ChatRequest] = []
        self.max_in_flight = 0
        self.connections: set = set()  # the client ends (host, port) of the connections requests came on
        self._in_flight = 0
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._runner: web.AppRunner | None = None
        self._ready = threading.Event()
        self._stop: asyncio.Event | None = None
        self._error: BaseException | None = None
        self.port: int | None = None

    # -- addresses -----------------------------------------------------------------------
    @property
    def root(self) -> str:
        """``http://127.0.0.1:<port>`` (no path)."""
        return f"http://127.0.0.1:{self.port}"

    @property
    def url(self) -> str:
        """Base URL of the OpenAI-style API: ``http://127.0.0.1:<port>/v1``."""
        return f"{self.root}/v1"

    # -- lifecycle -----------------------------------------------------------------------
    def __enter__(self) -> "ChatServer":
        self.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="chat-server", daemon=True)
        self._thread.start()
        if not self._ready.wait(timeout=10):
            raise RuntimeError("chat server did not start within 10 seconds")
        if self._error is not None:
            raise RuntimeError(f"chat server failed to start: {self._error}") from self._error

    def stop(self) -> None:
        if self._loop is not None and self._stop is not None:
            self._loop.call_soon_threadsafe(self._stop.set)
        if self._thread is not None:
            self._thread.join(timeout=10)
            self._thread = None

    def _run(self) -> None:
        loop = asyncio.new_event_loop()
        self._loop = loop
        try:
            loop.run_until_complete(self._serve())
        except BaseException as exc:  # reported to start()
            self._error = exc
            self._ready.set()
        finally:
            loop.close()

    async def _serve(self) -> None:
        self._stop = asyncio.Event()
        app = web.Application()
        app.router.add_post("/v1/chat/completions", self._handle)
        app.router.add_post("/chat/completions", self._handle)
        app.router.add_post("/openai/deployments/{deployment}/chat/completions", self._handle)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]  # type: ignore[union-attr]
        self._ready.set()
        try:
            await self._stop.wait()
        finally:
            await self._runner.cleanup()

    # -- handling ------------------------------------------------------------------------
    def _authorised(self, request: web.Request) -> bool:
        if self.api_key is None:
            return True
        value = request.headers.get(self.api_key_header, "")
        if self.api_key_header.lower() == "authorization":
            return value == f"Bearer {self.api_key}"
        return value == self.api_key

    async def _handle(self, request: web.Request) -> web.Response:
        started = time.monotonic()
        raw = await request.read()
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        record = ChatRequest(path=request.path, headers=dict(request.headers), body=body, started=started)
        peer = request.transport.get_extra_info("peername") if request.transport is not None else None
        with self._lock:
            self.requests.append(record)
            if peer is not None:
                self.connections.add(tuple(peer[:2]))
            self._in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self._in_flight)
        try:
            return await self._answer(request, record, body)
        finally:
            record.finished = time.monotonic()
            with self._lock:
                self._in_flight -= 1

    async def _answer(self, request: web.Request, record: ChatRequest, body: Any) -> web.Response:
        if not self._authorised(request):
            record.status = 401
            return _error(401, "invalid api key")
        if not isinstance(body, dict) or not isinstance(body.get("messages"), list):
            record.status = 400
            return _error(400, "body must be a JSON object with a 'messages' list")
        messages = body["messages"]
        for message in messages:
            if not isinstance(message, dict) or not isinstance(message.get("content"), str) or "role" not in message:
                record.status = 400
                return _error(400, "every message needs a 'role' and a text 'content'")
        model = body.get("model") or request.match_info.get("deployment")
        record.messages = messages
        record.model = model
        if self.delay:
            await asyncio.sleep(self.delay)
        try:
            answer = self.responder(messages, model)
            if inspect.isawaitable(answer):
                answer = await answer
        except ResponderError as exc:
            record.status = exc.status
            response = _error(exc.status, exc.message)
            response.headers.update(exc.headers)
            return response
        if not isinstance(answer, str):
            record.status = 500
            return _error(500, f"responder returned {type(answer).__name__}, expected str")
        return web.json_response(
            {
                "id": f"chatcmpl-{len(self.requests)}",
                "object": "chat.completion",
                "created": int(time.time()),
                "model": model,
                "choices": [
                    {"index": 0, "message": {"role": "assistant", "content": answer}, "finish_reason": "stop"}
                ],
                "usage": {
                    "prompt_tokens": sum(len(m["content"].split()) for m in messages),
                    "completion_tokens": len(answer.split()),
                    "total_tokens": sum(len(m["content"].split()) for m in messages) + len(answer.split()),
                },
            }
        )


def _error(status: int, message: str) -> web.Response:
    return web.json_response({"error": {"message": message, "code": status}}, status=status)
