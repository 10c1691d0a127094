"""Small helpers: list cells written as text, bearer tokens, timing."""

from __future__ import annotations

import ast
import json
import logging
import math
import time
from types import TracebackType
from typing import Any, Literal

logger = logging.getLogger("veltrim")


def _is_missing(value: Any) -> bool:
    if value is None:
        return True
    if isinstance(value, float) and math.isnan(value):
        return True
    # pandas.NA, pandas.NaT and numpy NaN scalars, without importing pandas.
    if type(value).__name__ in ("NAType", "NaTType"):
        return True
    if type(value).__module__ == "numpy" and getattr(value, "ndim", None) == 0:
        item = value.item()
        return isinstance(item, float) and math.isnan(item)
    return False


def _parse_list_text(text: str) -> list | None:
    """Parse a JSON array or a Python list literal; None when ``text`` is neither."""
    try:
        parsed = json.loads(text)
    except (ValueError, RecursionError):
        parsed = None
    if isinstance(parsed, list):
        return parsed
    try:
        # literal_eval accepts literals only: names, calls and attributes are rejected.
        parsed = ast.literal_eval(text)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return None
    return parsed if isinstance(parsed, list) else None


def transform_str_to_list(value: Any) -> list:
    """Turn a table cell into a list.

    - a list is returned as it is (the same object);
    - None and missing values (NaN, pandas NA/NaT) give an empty list;
    - a text holding a JSON array or a Python list literal ("['a', 'b']") gives
      that list; the text is parsed as data, never executed;
    - a tuple or an array-like (with ``tolist``) gives its items as a list;
    - any other text, or any other value, gives a one-element list holding it.
    """
    if isinstance(value, list):
        return value
    if _is_missing(value):
        return []
    if isinstance(value, str):
        stripped = value.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            parsed = _parse_list_text(stripped)
            if parsed is not None:
                return parsed
        return [value]
    if isinstance(value, tuple):
        return list(value)
    tolist = getattr(value, "tolist", None)
    if callable(tolist):
        items = tolist()
        return items if isinstance(items, list) else [items]
    return [value]


def get_authenticator_token(authenticator: Any) -> str:
    """Return the bearer token text of an authenticator.

    Accepts an object with ``get_token()``, one with a ``token_manager``
    offering ``get_token()``, or one with a ``bearer_token``/``token``
    attribute. Raises ValueError when there is no authenticator or it yields
    no token.
    """
    if authenticator is None:
        raise ValueError(
            "No authenticator is configured: create the API client with credentials "
            "(or set VELTRIM_API_KEY and VELTRIM_SERVICE_INSTANCE_ID)."
        )
    token: Any = None
    if callable(getattr(authenticator, "get_token", None)):
        token = authenticator.get_token()
    elif callable(getattr(getattr(authenticator, "token_manager", None), "get_token", None)):
        token = authenticator.token_manager.get_token()
    else:
        token = getattr(authenticator, "bearer_token", None) or getattr(authenticator, "token", None)
    if not token:
        raise ValueError(f"The authenticator {type(authenticator).__name__} did not provide a bearer token.")
    return str(token)


class DurationTracker:
    """Context manager that measures the wall time of its block.

    The duration in seconds is logged at DEBUG level on the "veltrim" logger
    when the block ends (also when it raises) and kept in ``duration``.
    Exceptions of the block propagate.
    """

    def __init__(self, label: str) -> None:
        self.label = label
        self.duration: float | None = None
        self._start: float | None = None

    def __enter__(self) -> "DurationTracker":
        self._start = time.perf_counter()
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> Literal[False]:
        self.duration = time.perf_counter() - (self._start if self._start is not None else time.perf_counter())
        logger.debug(
            "%s took %.3f s%s", self.label, self.duration, " (failed)" if exc_type is not None else ""
        )
        return False


def track_duration(label: str) -> DurationTracker:
    """Return a context manager that logs the wall time of its block under ``label``."""
    return DurationTracker(str(label))
