"""Work shared by the metrics of one evaluation.

Several metrics of one evaluation read the same records: the same table is mapped to the
same fields for each. An evaluation that runs several metrics over one table opens a scope::

    with evaluation_memo():
        ...  # every metric over the same records

Inside the scope (this thread, and the threads it hands its context to), ``current_memo()``
returns one ``EvaluationMemo``; outside it returns None and nothing is kept. What the memo
holds lives until the outermost scope ends, so a scope should span one table (or one part of
a table): the records it serves must not change while it is open.
"""

from __future__ import annotations

import contextlib
import threading
from contextvars import ContextVar
from typing import Any, Callable, Hashable, Iterator

_current: ContextVar["EvaluationMemo | None"] = ContextVar("tessel_evaluation_memo", default=None)


class EvaluationMemo:
    """Work prepared once for the metrics of one evaluation; safe to use from several threads."""

    def __init__(self) -> None:
        self._shared: dict[Hashable, tuple[Any, Any]] = {}
        self._locks: dict[Hashable, threading.Lock] = {}
        self._guard = threading.Lock()

    def shared(self, owner: Any, key: Hashable, build: Callable[[], Any]) -> Any:
        """What ``build()`` returns for ``owner`` (an object, compared by identity) and ``key``, built once.

        The memo holds ``owner`` while it lives, so its identity stays its own. Callers that
        ask for the same owner and key at the same time wait for one build; a build that
        raises is not kept (the next caller builds again).
        """
        slot = (id(owner), key)
        with self._guard:
            entry = self._shared.get(slot)
            if entry is not None and entry[0] is owner:
                return entry[1]
            lock = self._locks.setdefault(slot, threading.Lock())
        with lock:
            with self._guard:
                entry = self._shared.get(slot)
                if entry is not None and entry[0] is owner:
                    return entry[1]
            value = build()
            with self._guard:
                self._shared[slot] = (owner, value)
            return value

    def clear(self) -> None:
        with self._guard:
            self._shared.clear()
            self._locks.clear()


def current_memo() -> EvaluationMemo | None:
    """The memo of the evaluation running in this context, or None outside any ``evaluation_memo`` scope."""
    return _current.get()


@contextlib.contextmanager
def evaluation_memo() -> Iterator[EvaluationMemo]:
    """Open the scope of one evaluation (nested scopes share the outer one's memo)."""
    outer = _current.get()
    if outer is not None:
        yield outer
        return
    memo = EvaluationMemo()
    token = _current.set(memo)
    try:
        yield memo
    finally:
        _current.reset(token)
        memo.clear()


__all__ = ["EvaluationMemo", "current_memo", "evaluation_memo"]
