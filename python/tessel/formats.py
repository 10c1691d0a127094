"""Prompt formats: how a judge's system text and instruction become a model request."""

from __future__ import annotations


class Format:
    """Plain-text format: the system text and the instruction joined into one prompt."""

    def format(self, system: str, instruction: str) -> str | list[dict]:
        if system:
            return f"{system}\n\n{instruction}"
        return instruction

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"

    def __eq__(self, other: object) -> bool:
        return type(self) is type(other)

    def __hash__(self) -> int:
        return hash(type(self))


class ChatAPIFormat(Format):
    """Chat format: a list of messages (system message, then the user's instruction)."""

    def format(self, system: str, instruction: str) -> list[dict]:
        messages = []
        if system:
            messages.append({"role": "system", "content": system})
        messages.append({"role": "user", "content": instruction})
        return messages


__all__ = ["Format", "ChatAPIFormat"]
