"""Small value types shared by results and providers."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict


class Error(BaseModel):
    """An error attached to a result instead of being raised.

    ``code`` is a short machine-readable code (an HTTP status as text, or
    "REQUEST_FAILED"), ``message_en`` the English message, ``parameters``
    optional values that the message refers to.
    """

    model_config = ConfigDict(extra="forbid")

    code: str
    message_en: str
    parameters: list[Any] | None = None

    def __str__(self) -> str:
        return f"{self.code}: {self.message_en}"
