"""Logging of the library: one logger tree under "tessel", one process-wide level."""

from __future__ import annotations

import logging

_ROOT = "tessel"
_LEVELS = {
    "debug": logging.DEBUG,
    "info": logging.INFO,
    "warning": logging.WARNING,
    "error": logging.ERROR,
    "critical": logging.CRITICAL,
}


def get_logger(name: str) -> logging.Logger:
    """The library's logger for one of its parts ("tessel.<name>")."""
    return logging.getLogger(f"{_ROOT}.{name}")


def set_verbosity(level: str) -> None:
    """Set the level of all the library's loggers, for the whole process.

    ``level`` is one of "debug", "info", "warning", "error", "critical" (any case).
    """
    if not isinstance(level, str) or level.lower() not in _LEVELS:
        raise ValueError(f"verbosity must be one of {', '.join(_LEVELS)}, got {level!r}")
    logging.getLogger(_ROOT).setLevel(_LEVELS[level.lower()])


def get_verbosity() -> int:
    """The level set on the library's loggers (logging.NOTSET when never set)."""
    return logging.getLogger(_ROOT).level
