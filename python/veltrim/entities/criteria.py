"""Options of criteria-based judge metrics."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict


class Option(BaseModel):
    """One verdict the judge may choose, with the score it stands for.

    ``description`` may name record columns in braces ("Is {answer} supported
    by {context}?"); the judge sees the bare column names.
    """

    model_config = ConfigDict(extra="forbid")

    name: str
    description: str = ""
    value: float | int | None = None
