"""The HTTP face of the local detection service (aiohttp.web)."""

from __future__ import annotations

import asyncio
import concurrent.futures
import hmac
import json
import logging
from typing import Any, Callable

from aiohttp import web
from aiohttp.web_protocol import RequestPayloadError

from veltrim.services.detection import detectors as d

_log = logging.getLogger("veltrim.services.detection")

API_VERSION = "2023-10-25"
TEXT_PATH = "/ml/v1/text/detection"
GENERATED_PATH = "/ml/v1/text/detection/generated"
CONTEXT_PATH = "/ml/v1/text/detection/context"
CHAT_PATH = "/ml/v1/text/detection/chat"

# Largest request body accepted (bytes).
MAX_BODY = 32 * 1024 * 1024
#: Threads that run the detectors of one service process: requests are read and answered on the
#: event loop, the detectors run beside it, so a long text never holds the other requests.
DETECTOR_THREADS = 4
# Content codings of a request body that the server decodes (br and zstd when their packages are
# installed; aiohttp answers 400 otherwise). Any other would reach the JSON parser undecoded.
_CODINGS = ("gzip", "deflate", "br", "zstd", "identity", "")

_API_KEY = web.AppKey("api_key", str)
_INSTANCE_ID = web.AppKey("instance_id", str)
_POOL = web.AppKey("detector_pool", concurrent.futures.ThreadPoolExecutor)


def _error(status: int, code: str, message: str) -> web.Response:
    return web.json_response({"code": code, "message": message, "status_code": status}, status=status)


class _BadRequest(Exception):
    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


def _header(request: web.Request, name: str) -> bytes:
    # the server reads header bytes that are no UTF-8 as lone surrogates: such a header is malformed
    try:
        return request.headers.get(name, "").encode("utf-8")
    except UnicodeEncodeError:
        raise _BadRequest(f"the {name} header is not valid UTF-8") from None


def _authorised(request: web.Request) -> bool:
    app = request.app
    expected_auth = f"Bearer {app[_API_KEY]}".encode()
    given_auth = _header(request, "Authorization")
    given_instance = _header(request, "x-governance-instance-id")
    # compare both, always, so the answer time does not tell which one was wrong
    auth_ok = hmac.compare_digest(given_auth, expected_auth)
    instance_ok = hmac.compare_digest(given_instance, app[_INSTANCE_ID].encode())
    return auth_ok and instance_ok


def _reject_constant(token: str) -> Any:
    raise ValueError(f"{token} is not a valid JSON number")


async def _read_raw(request: web.Request) -> bytes:
    """The request's body, decoded from its content coding (on the event loop: it only reads)."""
    if request.query.get("version") != API_VERSION:
        raise _BadRequest(f'the query parameter "version" must be {API_VERSION}')
    coding = request.headers.get("Content-Encoding", "").strip().lower()
    if coding not in _CODINGS:
        raise _BadRequest(f"the body's Content-Encoding {coding[:40]!r} is not one of {', '.join(_CODINGS[:-1])}")
    try:
        return await request.read()
    except RequestPayloadError as error:  # a body that is not in its content coding ("gzip" but not gzip)
        cause: BaseException = error
        while cause.__cause__ is not None or cause.__context__ is not None:  # the decompressor's own reason
            cause = cause.__cause__ or cause.__context__  # type: ignore[assignment]
        reason = " ".join(str(cause).split()) or type(cause).__name__
        raise _BadRequest(f"the body cannot be decoded as {coding or 'sent'}: {reason}") from None


def _parse_body(raw: bytes) -> dict[str, Any]:
    try:
        body = json.loads(raw.decode("utf-8"), parse_constant=_reject_constant)
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise _BadRequest(f"the body is not valid JSON: {error}") from None
    if not isinstance(body, dict):
        raise _BadRequest("the body must be a JSON object")
    detectors = body.get("detectors")
    if not isinstance(detectors, dict) or not detectors:
        raise _BadRequest('"detectors" must be an object naming at least one detector')
    return body


def _detector_list(body: dict[str, Any], known: dict[str, Any]) -> list[tuple[str, Any]]:
    chosen = []
    for name, params in body["detectors"].items():
        if name not in known:
            raise _BadRequest(f"unknown detector {name!r} for this endpoint; known: {', '.join(sorted(known))}")
        if params is not None and not isinstance(params, dict):
            raise _BadRequest(f"the parameters of detector {name!r} must be an object")
        chosen.append((name, params))
    return chosen


def _text_member(body: dict[str, Any], key: str) -> str:
    value = body.get(key)
    if not isinstance(value, str):
        raise _BadRequest(f'"{key}" must be a text, got {d._json_type(value)}')
    return value


def _context_member(body: dict[str, Any]) -> list[str]:
    if body.get("context_type") != "docs":
        raise _BadRequest('"context_type" must be "docs"')
    context = body.get("context")
    if not isinstance(context, list) or not all(isinstance(item, str) for item in context):
        raise _BadRequest('"context" must be an array of texts')
    return context


def _answer(run: Callable[[dict[str, Any]], list[dict[str, Any]]], raw: bytes) -> tuple[int, bytes]:
    """Parse a body, run its detectors and render the answer: (status, JSON bytes). Runs on a detector
    thread."""
    try:
        detections = run(_parse_body(raw))
        return 200, json.dumps({"detections": detections}).encode()
    except _BadRequest as error:
        return _error_body(400, "invalid_request", error.message)
    except d.DetectorError as error:
        return _error_body(400, "invalid_detector_parameters", str(error))
    except RecursionError:
        return _error_body(400, "invalid_request", "the request nests too deeply to be processed")
    except Exception:  # a fault of the service itself: answered, logged, and the service goes on
        _log.exception("detection request failed")
        return _error_body(500, "internal_error", "the detection service failed on this request; see its log")


def _error_body(status: int, code: str, message: str) -> tuple[int, bytes]:
    return status, json.dumps({"code": code, "message": message, "status_code": status}).encode()


def _endpoint(run: Callable[[dict[str, Any]], list[dict[str, Any]]]):
    async def handler(request: web.Request) -> web.Response:
        try:
            if not _authorised(request):
                return _error(401, "unauthorized",
                              "a valid bearer token and x-governance-instance-id header are required")
            raw = await _read_raw(request)
        except _BadRequest as error:
            return _error(400, "invalid_request", error.message)
        except web.HTTPRequestEntityTooLarge:
            return _error(413, "request_too_large", f"the body is larger than {MAX_BODY} bytes")
        status, answer = await asyncio.get_running_loop().run_in_executor(request.app[_POOL], _answer, run, raw)
        return web.Response(body=answer, status=status, content_type="application/json")

    return handler


def _text_detection(body: dict[str, Any]) -> list[dict[str, Any]]:
    chosen = _detector_list(body, d.TEXT_DETECTORS)
    text = _text_member(body, "input")
    found: list[dict[str, Any]] = []
    for name, params in chosen:
        found.extend(d.TEXT_DETECTORS[name](text, params))
    return found


def _generated_detection(body: dict[str, Any]) -> list[dict[str, Any]]:
    chosen = _detector_list(body, {"answer_relevance": d.detect_answer_relevance})
    prompt = _text_member(body, "prompt")
    answer = _text_member(body, "generated_text")
    return [found for _, params in chosen for found in d.detect_answer_relevance(prompt, answer, params)]


_CONTEXT_DETECTORS = {"context_relevance": d.detect_context_relevance, "faithfulness": d.detect_faithfulness}


def _context_detection(body: dict[str, Any]) -> list[dict[str, Any]]:
    chosen = _detector_list(body, _CONTEXT_DETECTORS)
    text = _text_member(body, "input")
    context = _context_member(body)
    return [found for name, params in chosen for found in _CONTEXT_DETECTORS[name](text, context, params)]


def _chat_detection(body: dict[str, Any]) -> list[dict[str, Any]]:
    chosen = _detector_list(body, {"tool_call_accuracy": d.detect_tool_calls})
    if "messages" not in body or "tools" not in body:
        raise _BadRequest('the body needs "messages" and "tools"')
    return [found for _, params in chosen for found in d.detect_tool_calls(body["messages"], body["tools"], params)]


def create_app(api_key: str, instance_id: str, *, threads: int = DETECTOR_THREADS) -> web.Application:
    """The service's application: the four detection endpoints, answering only requests that carry
    ``Authorization: Bearer <api_key>`` and ``x-governance-instance-id: <instance_id>``. The detectors
    run on a pool of ``threads`` threads, off the event loop; the pool closes with the application."""
    if not api_key or not instance_id:
        raise ValueError("the detection service needs a non-empty api_key and instance_id")
    if not isinstance(threads, int) or isinstance(threads, bool) or threads < 1:
        raise ValueError(f"threads must be a positive integer, got {threads!r}")
    app = web.Application(client_max_size=MAX_BODY)
    app[_API_KEY] = api_key
    app[_INSTANCE_ID] = instance_id
    app[_POOL] = concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="detector")

    async def close_pool(app: web.Application) -> None:
        try:  # waiting for the detectors still running, off the loop
            await asyncio.get_running_loop().run_in_executor(None, app[_POOL].shutdown)
        except RuntimeError:  # the interpreter is exiting: no new thread to wait on
            app[_POOL].shutdown(wait=False, cancel_futures=True)

    app.on_cleanup.append(close_pool)
    app.router.add_post(TEXT_PATH, _endpoint(_text_detection))
    app.router.add_post(GENERATED_PATH, _endpoint(_generated_detection))
    app.router.add_post(CONTEXT_PATH, _endpoint(_context_detection))
    app.router.add_post(CHAT_PATH, _endpoint(_chat_detection))
    return app


__all__ = ["API_VERSION", "CHAT_PATH", "CONTEXT_PATH", "GENERATED_PATH", "TEXT_PATH", "create_app"]
