"""A local detection service: the four text-detection endpoints over HTTP, on loopback.

It answers the requests of ``veltrim.providers.varden.DetectorsProvider``
with real detectors: maintained libraries for personal data, an offensive-language
classifier and sentence embeddings where installed, word lists and word overlap
otherwise (see ``veltrim.services.detection.detectors``):

- POST /ml/v1/text/detection: "hap", "pii", "keyword", "regex",
  "quarzen_guardian" (parameter "risk_name"), "prompt_safety_risk",
  "topic_relevance" (parameter "system_prompt");
- POST /ml/v1/text/detection/generated: "answer_relevance";
- POST /ml/v1/text/detection/context: "context_relevance", "faithfulness";
- POST /ml/v1/text/detection/chat: "tool_call_accuracy".

Every endpoint needs the query parameter ``version=2023-10-25``, the header
``Authorization: Bearer <api_key>`` and ``x-governance-instance-id:
<instance_id>`` (401 otherwise), and answers ``{"detections": [...]}``; a
malformed body or bad detector parameters get a 400 with a JSON error object.

Start it from the command line (prints its URL and credentials)::

    python -m veltrim.services.detection --port 0

or in-process, on the running event loop::

    async with detection_service(api_key="k", instance_id="i") as url:
        ...

or on a thread of its own, for synchronous code::

    with DetectionServiceThread(api_key="k", instance_id="i") as service:
        service.url
"""

from __future__ import annotations

import asyncio
import contextlib
import threading
from typing import AsyncIterator, Awaitable, Callable

from aiohttp import web

from veltrim.services.detection.app import API_VERSION, create_app

__all__ = [
    "API_VERSION",
    "DetectionServiceThread",
    "create_app",
    "detection_service",
    "start_detection_service",
]


def _check_loopback(host: str) -> None:
    if host not in ("127.0.0.1", "::1", "localhost"):
        raise ValueError(f"the local detection service only listens on loopback, not on {host!r}")


async def start_detection_service(
    host: str = "127.0.0.1",
    port: int = 0,
    *,
    api_key: str,
    instance_id: str,
) -> tuple[str, Callable[[], Awaitable[None]]]:
    """Start the service on the running event loop.

    ``port`` 0 picks a free port. Returns the base URL (``http://host:port``)
    and a coroutine function that stops the service.
    """
    _check_loopback(host)
    runner = web.AppRunner(create_app(api_key, instance_id), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, port)
    try:
        await site.start()
    except BaseException:
        await runner.cleanup()
        raise
    bound = site._server.sockets[0].getsockname()  # type: ignore[union-attr]
    url = f"http://{host if ':' not in host else f'[{host}]'}:{bound[1]}"
    return url, runner.cleanup


@contextlib.asynccontextmanager
async def detection_service(
    host: str = "127.0.0.1", port: int = 0, *, api_key: str, instance_id: str
) -> AsyncIterator[str]:
    """``async with detection_service(...) as url``: the service runs for the block."""
    url, stop = await start_detection_service(host, port, api_key=api_key, instance_id=instance_id)
    try:
        yield url
    finally:
        await stop()


class DetectionServiceThread:
    """The service on a thread with an event loop of its own.

    ``with DetectionServiceThread(api_key=..., instance_id=...) as service``
    starts it and gives ``service.url``; leaving the block stops it and
    joins the thread.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, api_key: str, instance_id: str) -> None:
        _check_loopback(host)
        self.host, self.port = host, port
        self.api_key, self.instance_id = api_key, instance_id
        self.url: str | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stopped: asyncio.Event | None = None
        self._thread: threading.Thread | None = None
        self._ready = threading.Event()
        self._error: BaseException | None = None

    def start(self) -> "DetectionServiceThread":
        """Start the thread and wait until the service listens (its start-up error is raised here)."""
        if self._thread is not None:
            raise RuntimeError("the service thread has already been started")
        self._thread = threading.Thread(target=self._run, name="detection-service", daemon=True)
        self._thread.start()
        self._ready.wait()
        if self._error is not None:
            self._thread.join()
            raise self._error
        return self

    def stop(self) -> None:
        """Stop the service and join its thread (does nothing when not running)."""
        if self._thread is None:
            return
        if self._loop is not None and self._stopped is not None:
            self._loop.call_soon_threadsafe(self._stopped.set)
        self._thread.join()
        self._thread = None

    def __enter__(self) -> "DetectionServiceThread":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def _run(self) -> None:
        async def serve() -> None:
            self._loop = asyncio.get_running_loop()
            self._stopped = asyncio.Event()
            try:
                url, stop = await start_detection_service(
                    self.host, self.port, api_key=self.api_key, instance_id=self.instance_id
                )
            except BaseException as error:  # reported to the starting thread
                self._error = error
                self._ready.set()
                return
            self.url = url
            self._ready.set()
            try:
                await self._stopped.wait()
            finally:
                await stop()

        asyncio.run(serve())
