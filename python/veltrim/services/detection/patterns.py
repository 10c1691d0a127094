"""User regular expressions, compiled and searched with RE2 (``google-re2``).

RE2 runs in time linear in the text whatever the pattern: a pattern that would backtrack
without end in a backtracking engine (``(a+)+$`` on a long run of "a" and one "!") costs
one pass. What RE2 cannot run in linear time it refuses to compile: backreferences,
look-ahead and look-behind, possessive quantifiers, and repetition counts above 1000.
``compile_pattern`` turns every such refusal into ``PatternError`` with RE2's reason.

The syntax is RE2's (close to Python's; see the RE2 syntax page): ``\\w``, ``\\d``,
``\\s`` and ``\\b`` are ASCII-only, ``\\z`` ends the text (there is no ``\\Z``).
"""

from __future__ import annotations

import functools
import re
from typing import Iterator

import re2

#: The largest repetition count RE2 accepts (``a{1000}``); RE2 itself reads a count too large
#: for an int (``a{4294967296}``) as literal text, which is refused here as well.
MAX_REPEAT = 1000
#: Memory RE2 may use for one compiled pattern (bytes); a larger one is refused.
MAX_MEMORY = 8 << 20

_OPTIONS = re2.Options()
_OPTIONS.log_errors = False  # a refused pattern is answered to its sender, not printed on the server
_OPTIONS.max_mem = MAX_MEMORY

_LONE_SURROGATE = re.compile("[\ud800-\udfff]")
# quoted text, an escape, a character class (with "]" first or escaped inside; an unclosed one runs to
# the end, which RE2 then refuses), or a repetition count; each token is read once, left to right
_TOKENS = re.compile(r"\\Q.*?(?:\\E|\Z)|\\.|\[\^?\]?(?:\\.|\[:[a-z]+:\]|[^\]\\])*(?:\]|\Z)|\{(\d+)(?:,(\d*))?\}",
                     re.S)


class PatternError(ValueError):
    """A pattern RE2 cannot compile; the message says why."""


def _shown(text: str, limit: int = 80) -> str:
    return repr(text) if len(text) <= limit else repr(text[:limit]) + f"... ({len(text)} characters)"


def _repeat_problem(source: str) -> str | None:
    for match in _TOKENS.finditer(source):
        for bound in match.groups():
            if bound and (len(bound.lstrip("0")) > len(str(MAX_REPEAT)) or int(bound) > MAX_REPEAT):
                count = match.group(0) if len(match.group(0)) <= 24 else match.group(0)[:20] + "...}"
                return f"the repetition count {count} is above {MAX_REPEAT}"
    return None


@functools.lru_cache(maxsize=256)  # a run sends the same patterns with every record
def _compiled(source: str) -> "re2._Regexp":
    problem = _repeat_problem(source)
    if problem is not None:
        raise PatternError(f"invalid regular expression {_shown(source)}: {problem}")
    try:
        return re2.compile(source, _OPTIONS)
    except re2.error as error:
        reason = error.args[0] if error.args else error
        if isinstance(reason, bytes):
            reason = reason.decode("utf-8", "replace")
        raise PatternError(f"invalid regular expression {_shown(source)}: {reason}") from None
    except UnicodeEncodeError:
        raise PatternError(f"invalid regular expression {_shown(source)}: it holds a lone surrogate "
                           "character, which is no text") from None


def compile_pattern(source: str) -> "re2._Regexp":
    """The RE2 program of ``source``; ``PatternError`` when RE2 refuses it."""
    if not isinstance(source, str):
        raise PatternError(f"a regular expression must be a text, not {type(source).__name__}")
    return _compiled(source)


def searchable(text: str) -> str:
    """``text`` with each lone surrogate (which UTF-8 cannot hold) replaced by U+FFFD, one character
    for one, so that offsets into the result are offsets into ``text``."""
    return _LONE_SURROGATE.sub("\ufffd", text) if _LONE_SURROGATE.search(text) else text


def spans(source: str, text: str) -> Iterator[tuple[int, int]]:
    """(start, end) of each non-empty match of ``source`` in ``text``, in character offsets."""
    program = compile_pattern(source)
    for match in program.finditer(searchable(text)):
        start, end = match.span()
        if end > start:
            yield start, end


__all__ = ["MAX_MEMORY", "MAX_REPEAT", "PatternError", "compile_pattern", "searchable", "spans"]
