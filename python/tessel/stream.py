"""Streams of records: a MultiStream maps split names ("test", ...) to record streams."""

from __future__ import annotations

import copy
from typing import Callable, Iterable, Iterator, Mapping


class Stream:
    """A re-iterable stream of records, produced lazily by a generator function.

    A copying stream (``from_iterable(..., copying=True)``) keeps the caller's records out of
    reach of whoever consumes it. ``iterate(deep=False)`` is for consumers that only add keys to
    the top level of each record and never change a value they read: those get a new dict per
    record over the same values, which protects the caller's records as well as a deep copy does.
    """

    def __init__(self, generator: Callable[[], Iterator[dict]],
                 shallow: Callable[[], Iterator[dict]] | None = None) -> None:
        self._generator = generator
        self._shallow = shallow

    @classmethod
    def from_iterable(cls, records: Iterable[dict], copying: bool = False) -> "Stream":
        records = list(records)
        for position, record in enumerate(records):
            if type(record) is not dict and not isinstance(record, Mapping):
                raise TypeError(f"record {position} is {type(record).__name__}, expected a mapping")

        def shallow() -> Iterator[dict]:
            return (dict(record) for record in records)

        if copying:
            return cls(lambda: (copy.deepcopy(dict(record)) for record in records), shallow)
        return cls(shallow)

    def iterate(self, deep: bool = True) -> Iterator[dict]:
        """The records; with ``deep`` False a copying stream hands out top-level copies instead of deep ones."""
        if not deep and self._shallow is not None:
            return iter(self._shallow())
        return iter(self._generator())

    def __iter__(self) -> Iterator[dict]:
        return self.iterate()


class MultiStream(dict):
    """Split name to ``Stream``."""

    @classmethod
    def from_iterables(cls, iterables: Mapping[str, Iterable[dict]], copying: bool = False) -> "MultiStream":
        """Build one stream per split; with ``copying`` every pass gets copies of the records (deep ones
        unless the consumer promises to change no value it reads, see ``Stream.iterate``)."""
        if not isinstance(iterables, Mapping):
            raise TypeError(f"from_iterables expects a mapping of split name to records, got {type(iterables).__name__}")
        return cls({name: Stream.from_iterable(records, copying=copying) for name, records in iterables.items()})

    def __repr__(self) -> str:
        return f"MultiStream({list(self)})"


__all__ = ["Stream", "MultiStream"]
