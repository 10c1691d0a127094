"""Telemetry of metric evaluations, kept in memory.

Events are recorded in a bounded, process-wide buffer of recent events and
are never sent over the network.
"""

from __future__ import annotations

import collections
import threading
from typing import Any, ClassVar, Mapping


class SegmentBatchManager:
    """Records telemetry events (for example one per evaluated metric).

    ``recent_events`` is shared by all managers of the process and keeps the
    last ``MAX_EVENTS`` events, oldest first; each is a copy of the properties
    given to ``track_event``.
    """

    MAX_EVENTS: ClassVar[int] = 1000
    recent_events: ClassVar[collections.deque] = collections.deque(maxlen=MAX_EVENTS)
    _lock: ClassVar[threading.Lock] = threading.Lock()

    async def track_event(self, properties: Mapping[str, Any]) -> None:
        """Record a copy of the event ``properties``."""
        if not isinstance(properties, Mapping):
            raise TypeError(
                f"Argument 'properties' has incorrect type (expected a mapping, got {type(properties).__name__})"
            )
        with self._lock:
            type(self).recent_events.append(dict(properties))

    @classmethod
    def events(cls) -> list[dict[str, Any]]:
        """Return a snapshot of the recorded events, oldest first."""
        with cls._lock:
            return list(cls.recent_events)
