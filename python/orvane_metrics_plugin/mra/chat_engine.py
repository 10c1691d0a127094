"""A minimal client of an OpenAI-compatible chat-completions API (standard library only)."""

from __future__ import annotations

import json
import urllib.error
import urllib.request
from typing import Any


class ChatCompletionError(RuntimeError):
    """The chat-completions endpoint could not be reached or gave no usable answer."""


def completions_url(endpoint_url: str) -> str:
    """The chat-completions URL of a service base URL (with or without its "/v1" path)."""
    base = endpoint_url.rstrip("/")
    if base.endswith("/chat/completions"):
        return base
    if not base.endswith("/v1"):
        base += "/v1"
    return base + "/chat/completions"


class ChatCompletionsClient:
    """Sends one user prompt at a time to a hosted model and returns the answer text."""

    def __init__(
        self,
        endpoint_url: str,
        api_key: str,
        model_id: str,
        timeout: float = 60.0,
        max_tokens: int = 256,
        extra_headers: dict[str, str] | None = None,
    ) -> None:
        self.url = completions_url(endpoint_url)
        self.model_id = model_id
        self.timeout = timeout
        self.max_tokens = max_tokens
        self._headers = {
            "Content-Type": "application/json",
            "Accept": "application/json",
            "Authorization": f"Bearer {api_key}",
            **(extra_headers or {}),
        }

    def __repr__(self) -> str:  # the API key stays out of the printed form
        return f"{type(self).__name__}(url={self.url!r}, model_id={self.model_id!r})"

    def complete(self, prompt: str) -> str:
        """The model's answer to ``prompt``; raises :class:`ChatCompletionError` on any failure."""
        body = json.dumps(
            {
                "model": self.model_id,
                "messages": [{"role": "user", "content": prompt}],
                "temperature": 0,
                "max_tokens": self.max_tokens,
            }
        ).encode("utf-8")
        request = urllib.request.Request(self.url, data=body, headers=self._headers, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as response:
                raw = response.read()
        except urllib.error.HTTPError as error:
            detail = _error_message(error.read())
            raise ChatCompletionError(
                f"The model endpoint {self.url} answered HTTP {error.code}: {detail}"
            ) from error
        except (urllib.error.URLError, OSError) as error:
            reason = getattr(error, "reason", error)
            raise ChatCompletionError(f"The model endpoint {self.url} could not be reached: {reason}") from error
        try:
            payload = json.loads(raw)
            content = payload["choices"][0]["message"]["content"]
        except (ValueError, KeyError, IndexError, TypeError) as error:
            raise ChatCompletionError(
                f"The model endpoint {self.url} gave no chat completion: {raw[:200]!r}"
            ) from error
        if content is None:
            return ""
        if not isinstance(content, str):
            raise ChatCompletionError(
                f"The model endpoint {self.url} gave a {type(content).__name__} as the answer, expected text"
            )
        return content


def _error_message(raw: bytes) -> str:
    try:
        payload: Any = json.loads(raw)
        message = payload["error"]["message"]
        if isinstance(message, str):
            return message
    except (ValueError, KeyError, TypeError):
        pass
    return raw[:200].decode("utf-8", "replace") or "(empty body)"
