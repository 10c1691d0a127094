"""Veltrim: evaluation core for generative-AI and agentic applications.

``veltrim.evaluate(data, metrics)`` (and ``veltrim.evaluate_async``) score a
table of records; see ``veltrim.api``. Importing the package is cheap:
submodules (entities, configuration, clients, evaluators, the public API) are
imported on demand by whoever needs them.
"""

import logging as _logging
from typing import TYPE_CHECKING, Any

__version__ = "0.1.0"

# Library logging stays silent unless the application configures handlers.
_logging.getLogger("veltrim").addHandler(_logging.NullHandler())

if TYPE_CHECKING:  # pragma: no cover
    from veltrim.api import EvaluationResult, evaluate, evaluate_async

_LAZY = {"evaluate", "evaluate_async", "EvaluationResult"}

__all__ = ["__version__", "evaluate", "evaluate_async", "EvaluationResult"]


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        from veltrim import api

        return getattr(api, name)
    raise AttributeError(f"module 'veltrim' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | _LAZY)
