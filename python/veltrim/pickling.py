"""Pickling the functions of the compiled modules.

Functions that the compiled modules define are of one built-in function type that pickle
does not know; ``register()`` teaches pickle (and every pickler that consults ``copyreg``, such
as cloudpickle and Dask's) to send them by reference: their module and qualified name, imported
again on the receiving side, as Python functions are sent. Objects of the classes that the
compiled modules define pickle as ordinary Python objects.
"""

from __future__ import annotations

import copyreg
import importlib
import types
from typing import Any, Iterator

__all__ = ["COMPILED_MODULES", "compiled_function", "compiled_functions", "register"]

_registered: set[str] = set()


def compiled_function(module: str, qualname: str) -> Any:
    """The compiled function ``qualname`` of ``module`` (what an unpickled compiled function becomes)."""
    found: Any = importlib.import_module(module)
    for part in qualname.split("."):
        if isinstance(found, type) and part.startswith("__") and not part.endswith("__"):
            part = f"_{found.__name__.lstrip('_')}{part}"  # a private method's name as the class stores it
        found = getattr(found, part)
    return found


def _reduce(function: Any) -> tuple[Any, tuple[str, str]]:
    module, qualname = getattr(function, "__module__", None), getattr(function, "__qualname__", None)
    if not isinstance(module, str) or not isinstance(qualname, str) or "<" in qualname:
        raise TypeError(f"cannot pickle the compiled function {function!r}: it has no importable name")
    if compiled_function(module, qualname) is not function:
        raise TypeError(f"cannot pickle the compiled function {module}.{qualname}: the name holds another object")
    return compiled_function, (module, qualname)


# The compiled modules (each has a function type of its own).
COMPILED_MODULES = (
    "veltrim.evaluators.impl.calvex",
    "veltrim.evaluators.impl.rimsel",
    "veltrim.providers.quillon",
    "veltrim.providers.varden",
    "veltrim.providers.brisol",
    "veltrim.utils.tollan",
    "veltrim.tools.utils.pellis",
)


def compiled_functions(module: Any) -> Iterator[tuple[str, Any]]:
    """(qualified name, function) of the compiled functions of ``module``: its own and its classes' ones."""
    for name, value in vars(module).items():
        if _compiled(value):
            yield name, value
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attribute, member in vars(value).items():
                if _compiled(member):
                    yield f"{name}.{attribute}", member


def _compiled(value: Any) -> bool:
    kind = type(value)
    return (callable(value) and kind.__name__ == "function" and not isinstance(value, types.FunctionType)
            and kind.__module__ != "builtins")


def register() -> None:
    """Make the compiled modules' functions picklable by reference (idempotent)."""
    for name in COMPILED_MODULES:
        if name in _registered:
            continue
        for _, function in compiled_functions(importlib.import_module(name)):
            copyreg.pickle(type(function), _reduce)
        _registered.add(name)
