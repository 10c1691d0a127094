"""Streams of records: a MultiStream maps split names ("test", ...) to record streams."""

from __future__ import annotations

import copy
from typing import Any, Callable, Iterable, Iterator, Mapping


class Stream:
    """A re-iterable stream of records, produced lazily by a generator function."""

    def __init__(self, generator: Callable[[], Iterator[dict]]) -> None:
        self._generator = generator

    @classmethod
    def from_iterable(cls, records: Iterable[dict], copying: bool = False) -> "Stream":
        records = list(records)
        for position, record in enumerate(records):
            if not isinstance(record, Mapping):
                raise TypeError(f"record {position} is {type(record).__name__}, expected a mapping")
        if copying:
            return cls(lambda: (copy.deepcopy(dict(record)) for record in records))
        return cls(lambda: (dict(record) for record in records))

    def __iter__(self) -> Iterator[dict]:
        return iter(self._generator())


class MultiStream(dict):
    """Split name to ``Stream``."""

    @classmethod
    def from_iterables(cls, iterables: Mapping[str, Iterable[dict]], copying: bool = False) -> "MultiStream":
        """Build one stream per split; with ``copying`` every pass gets deep copies of the records."""
        if not isinstance(iterables, Mapping):
            raise TypeError(f"from_iterables expects a mapping of split name to records, got {type(iterables).__name__}")
        return cls({name: Stream.from_iterable(records, copying=copying) for name, records in iterables.items()})

    def __repr__(self) -> str:
        return f"MultiStream({list(self)})"


__all__ = ["Stream", "MultiStream"]
