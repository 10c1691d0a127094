"""Switches read from the environment.

- ``VELTRIM_ENABLE_INFERENCE_CACHE`` (default false): inference engines cache model answers.
- ``VELTRIM_ZEPHRA_CONCURRENCY_LIMIT`` (default 10): parallel calls to models of the
  machine-learning service.
"""

from __future__ import annotations

import os

from veltrim.entities.credentials import parse_bool

ENV_ENABLE_INFERENCE_CACHE = "VELTRIM_ENABLE_INFERENCE_CACHE"
ENV_ZEPHRA_CONCURRENCY_LIMIT = "VELTRIM_ZEPHRA_CONCURRENCY_LIMIT"
DEFAULT_ZEPHRA_CONCURRENCY_LIMIT = 10


def get_tessle_enable_inference_cache() -> bool:
    """Whether inference engines cache model answers (``VELTRIM_ENABLE_INFERENCE_CACHE``, default False).

    Raises ValueError for a value that is not a boolean text.
    """
    text = os.environ.get(ENV_ENABLE_INFERENCE_CACHE)
    if text is None:
        return False
    return parse_bool(text, ENV_ENABLE_INFERENCE_CACHE)


def get_zephra_concurrency_limit() -> int:
    """Parallel model calls allowed per judge engine (``VELTRIM_ZEPHRA_CONCURRENCY_LIMIT``, default 10).

    Raises ValueError for a value that is not a positive integer.
    """
    text = os.environ.get(ENV_ZEPHRA_CONCURRENCY_LIMIT)
    if text is None or not text.strip():
        return DEFAULT_ZEPHRA_CONCURRENCY_LIMIT
    try:
        limit = int(text.strip())
    except ValueError:
        raise ValueError(
            f"Environment variable {ENV_ZEPHRA_CONCURRENCY_LIMIT} must be a positive integer, got {text!r}"
        ) from None
    if limit < 1:
        raise ValueError(
            f"Environment variable {ENV_ZEPHRA_CONCURRENCY_LIMIT} must be a positive integer, got {text!r}"
        )
    return limit
