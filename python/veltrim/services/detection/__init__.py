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

in processes of its own (what an evaluation starts: the detectors then share no interpreter lock
with the evaluating process), started and stopped with the block::

    with DetectionServiceProcess(api_key="k", instance_id="i", workers=2) as service:
        service.url

or on a thread of its own, for synchronous code::

    with DetectionServiceThread(api_key="k", instance_id="i") as service:
        service.url
"""

from __future__ import annotations

import asyncio
import contextlib
import ipaddress
import os
import select
import socket
import subprocess
import sys
import threading
import time
from typing import IO, AsyncIterator, Awaitable, Callable

from aiohttp import web

from veltrim.services.detection.app import API_VERSION, DETECTOR_THREADS, create_app

__all__ = [
    "API_VERSION",
    "DetectionServiceProcess",
    "DetectionServiceThread",
    "create_app",
    "detection_service",
    "start_detection_service",
]


def _check_loopback(host: str) -> None:
    if host not in ("127.0.0.1", "::1", "localhost"):
        raise ValueError(f"the local detection service only listens on loopback, not on {host!r}")


def _url(host: str, port: int) -> str:
    return f"http://{host if ':' not in host else f'[{host}]'}:{port}"


def check_loopback_socket(sock: socket.socket) -> None:
    """Raise ``ValueError`` unless ``sock`` is bound to a loopback address."""
    address = sock.getsockname()[0]
    if not ipaddress.ip_address(address.split("%", 1)[0]).is_loopback:
        raise ValueError(f"the local detection service only listens on loopback, not on {address!r}")


async def start_detection_service(
    host: str = "127.0.0.1",
    port: int = 0,
    *,
    api_key: str,
    instance_id: str,
    threads: int = DETECTOR_THREADS,
) -> tuple[str, Callable[[], Awaitable[None]]]:
    """Start the service on the running event loop (its detectors on ``threads`` threads beside it).

    ``port`` 0 picks a free port. Returns the base URL (``http://host:port``)
    and a coroutine function that stops the service.
    """
    _check_loopback(host)
    return await _serve(api_key, instance_id, threads, lambda runner: web.TCPSite(runner, host, port), host)


async def serve_socket(
    sock: socket.socket, *, api_key: str, instance_id: str, threads: int = DETECTOR_THREADS
) -> tuple[str, Callable[[], Awaitable[None]]]:
    """Serve on ``sock``, a listening loopback socket (which other processes may serve as well);
    returns the base URL and the coroutine function that stops serving."""
    check_loopback_socket(sock)
    return await _serve(api_key, instance_id, threads, lambda runner: web.SockSite(runner, sock),
                        sock.getsockname()[0])


async def _serve(api_key: str, instance_id: str, threads: int, make_site: Callable[[web.AppRunner], web.BaseSite],
                 host: str) -> tuple[str, Callable[[], Awaitable[None]]]:
    runner = web.AppRunner(create_app(api_key, instance_id, threads=threads), access_log=None)
    await runner.setup()
    try:
        site = make_site(runner)
        await site.start()
    except BaseException:
        await runner.cleanup()
        raise
    bound = site._server.sockets[0].getsockname()  # type: ignore[union-attr]
    return _url(host, bound[1]), runner.cleanup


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
        self._ready.wait()  # a start still under way on another thread: its loop is there to stop then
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


class DetectionServiceProcess:
    """The service in ``workers`` processes of its own, sharing one listening socket on loopback.

    ``start()`` binds the socket (``port`` 0: a free one), starts the processes
    (``python -m veltrim.services.detection --socket-fd N``) and returns once
    each has said on its standard output that it serves, or raises
    ``RuntimeError`` with the reason (the started processes stopped). ``stop()``
    closes each process's standard input, upon which it finishes the requests
    it holds and exits; one still running after ``stop_timeout`` seconds is
    killed. A process whose parent dies sees its standard input close and exits
    too: no service outlives the evaluation that started it.

    The credentials reach the processes in their environment, not on their
    command line. POSIX only (the processes inherit the socket).
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        api_key: str,
        instance_id: str,
        workers: int = 1,
        threads: int = DETECTOR_THREADS,
        start_timeout: float = 120.0,
        stop_timeout: float = 10.0,
    ) -> None:
        _check_loopback(host)
        for name, value in (("workers", workers), ("threads", threads)):
            if not isinstance(value, int) or isinstance(value, bool) or value < 1:
                raise ValueError(f"{name} must be a positive integer, got {value!r}")
        if not api_key or not instance_id:
            raise ValueError("the detection service needs a non-empty api_key and instance_id")
        self.host, self.port = host, port
        self.api_key, self.instance_id = api_key, instance_id
        self.workers, self.threads = workers, threads
        self.start_timeout, self.stop_timeout = start_timeout, stop_timeout
        self.url: str | None = None
        self.processes: list[subprocess.Popen[bytes]] = []
        self._lock = threading.Lock()

    def start(self) -> "DetectionServiceProcess":
        """Start the processes and wait until each serves."""
        with self._lock:
            if self.processes:
                raise RuntimeError("the service processes have already been started")
            family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
            with socket.socket(family, socket.SOCK_STREAM) as listening:
                listening.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listening.bind((self.host, self.port))
                listening.listen(1024)
                url = _url(self.host, listening.getsockname()[1])
                env = dict(os.environ, VELTRIM_API_KEY=self.api_key, VELTRIM_SERVICE_INSTANCE_ID=self.instance_id)
                command = [sys.executable, "-m", "veltrim.services.detection", "--socket-fd",
                           str(listening.fileno()), "--threads", str(self.threads), "--stop-on-eof"]
                try:
                    for _ in range(self.workers):
                        self.processes.append(subprocess.Popen(
                            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                            pass_fds=(listening.fileno(),)))
                    self._wait_ready()
                except BaseException:
                    self._stop_processes()
                    raise
            self.url = url
            return self

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + self.start_timeout
        # every process is started with stdout=PIPE
        waiting: dict[IO[bytes], subprocess.Popen[bytes]] = {
            process.stdout: process for process in self.processes if process.stdout is not None}
        while waiting:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"the detection service did not start within {self.start_timeout:g} s")
            readable, _, _ = select.select(list(waiting), [], [], left)
            for stream in readable:
                process = waiting.pop(stream)
                line = stream.readline().decode("utf-8", "replace").strip()
                if not line.startswith("http://"):
                    process.wait(timeout=self.stop_timeout)
                    reason = line or f"it exited with status {process.returncode} (see its error output)"
                    raise RuntimeError(f"the detection service failed to start: {reason}")

    def stop(self) -> None:
        """Stop the processes and wait for them (does nothing when none runs)."""
        with self._lock:
            self._stop_processes()
            self.url = None

    def _stop_processes(self) -> None:
        processes, self.processes = self.processes, []
        for process in processes:
            for stream in (process.stdin, process.stdout):
                try:
                    if stream is not None:
                        stream.close()
                except OSError:  # the process is gone already
                    pass
        deadline = time.monotonic() + self.stop_timeout
        for process in processes:
            try:
                process.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def __enter__(self) -> "DetectionServiceProcess":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()
