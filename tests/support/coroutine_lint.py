"""A source check of the C++ coroutine bodies under native/.

The garbage collector cannot see into a C++ coroutine frame. A Python object that a body holds
in a C++ local (or in a temporary of a ``co_await`` expression, or in a by-value parameter)
while it is suspended is a reference the collector does not know about: an abandoned coroutine
caught in a reference cycle through that object is never freed. The bodies therefore keep what
lives across a suspension in their scope (``scope.keep``, ``vt::Local``), in the coroutine
object's arguments (borrowed ``nb::handle`` parameters) or in an awaitable helper that owns it.

This module finds the places where that rule is broken:

- a parameter of a coroutine (a function returning ``vt::Task`` whose body awaits or returns
  with ``co_return``) whose type owns a Python reference;
- a local whose type owns a Python reference (``nb::object``, ``nb::list``, ``vt::Outcome``, a
  struct holding one, ``auto`` that is not a by-reference lambda, ...) that is still alive at a
  ``co_await`` after its declaration. A local handed over by ``co_await std::move(x)`` or
  ``co_await vt::attempt(std::move(x))`` is empty from then on, until it is assigned again;
- a ``co_await`` whose operand makes temporaries that outlive the suspension: the operand must
  be a name, ``std::move(name)``, or one call whose arguments are names or literals (a single
  nested call is allowed inside ``vt::attempt(...)``, which takes its result over).

It is a text check (comments and literals blanked, braces matched), strict on purpose: code it
rejects is rewritten so that the rule is visible in the source.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

# nanobind types that own a reference, and other types known to hold one
OWNING_BASE = [
    r"(?<![\w:])nb::(?:object|list|dict|tuple|str|int_|float_|bool_|callable|iterator|iterable|set|frozenset"
    r"|bytes|bytearray|sequence|mapping|module_|capsule|slice|weakref|type_object|args|kwargs|ellipsis"
    r"|python_error|ndarray|detail::accessor)\b",
    r"(?<![\w:])std::exception_ptr\b",
    r"(?<![\w:])(?:vt::)?Outcome\b",
    r"(?<![\w:])(?:vt::)?With\b",
]

IDENT = r"[A-Za-z_]\w*"


@dataclass(frozen=True)
class Finding:
    path: str
    line: int
    message: str

    def __str__(self) -> str:
        return f"{self.path}:{self.line}: {self.message}"


def blank(source: str) -> str:
    """The source with comments, string and character literals replaced by spaces (line breaks
    kept, so offsets and line numbers stay those of the original)."""
    out = []
    i, n = 0, len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            j = source.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in source[i:j]))
            i = j
        elif c in "\"'":
            # a literal: kept as a placeholder of the same length ("   " or '   ')
            j = i + 1
            while j < n and source[j] != c:
                j += 2 if source[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else " " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def match_close(text: str, start: int, open_ch: str, close_ch: str) -> int:
    """Index of the bracket closing the one at ``start``."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == open_ch:
            depth += 1
        elif text[i] == close_ch:
            depth -= 1
            if depth == 0:
                return i
    raise ValueError(f"unbalanced {open_ch!r} at offset {start}")


def members(body: str) -> str:
    """The data member declarations of a class body: method bodies and everything in
    parentheses (parameters, initializers) dropped, so `T f(nb::object x);` shows as `T f();`."""
    out, depth_brace, depth_paren = [], 0, 0
    for ch in body:
        if ch == "{":
            depth_brace += 1
        elif ch == "}":
            depth_brace -= 1
            continue
        elif ch == "(" and depth_brace == 0:
            depth_paren += 1
            if depth_paren == 1:
                out.append("(")
            continue
        elif ch == ")" and depth_brace == 0:
            depth_paren -= 1
            if depth_paren == 0:
                out.append(")")
            continue
        if depth_brace == 0 and depth_paren == 0:
            out.append(ch)
    return "".join(out)


def owning_structs(texts: list[str]) -> list[str]:
    """Names of structs and classes with a data member that owns a Python reference (to a
    fixed point; pointers and references to such types do not own)."""
    bodies: dict[str, str] = {}
    for text in texts:
        for m in re.finditer(r"\b(?:struct|class)\s+(" + IDENT + r")\b[^;{()]*\{", text):
            end = match_close(text, m.end() - 1, "{", "}")
            bodies[m.group(1)] = members(text[m.end() : end])
    owning: set[str] = set()
    while True:
        pattern = owning_pattern(sorted(owning))
        member = re.compile(r"(?:" + pattern + r"|<[^;<>]*" + pattern + r"[^;]*?>)\s*(?:<[^;]*?>)?\s+" + IDENT + r"\s*[;=,\[{]")
        grown = {name for name, body in bodies.items() if name not in owning and member.search(body)}
        if not grown:
            return sorted(owning)
        owning |= grown


def owning_pattern(structs: list[str]) -> str:
    names = OWNING_BASE + [r"(?<![\w:])(?:\w+::)*" + re.escape(s) + r"\b" for s in structs]
    return "(?:" + "|".join(names) + ")"


def line_of(text: str, offset: int) -> int:
    return text.count("\n", 0, offset) + 1


def split_top(text: str, sep: str = ",") -> list[tuple[int, str]]:
    """Pieces of ``text`` split at top-level separators, with their offsets."""
    pieces, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == sep and depth == 0:
            pieces.append((start, text[start:i]))
            start = i + 1
    pieces.append((start, text[start:]))
    return pieces


def operand_end(body: str, start: int) -> int:
    """End of the primary expression after ``co_await`` (names, ::, ., ->, calls)."""
    i, n = start, len(body)
    while i < n and body[i].isspace():
        i += 1
    while i < n:
        m = re.match(r"\s*(?:" + IDENT + r"|::|\.|->)", body[i:])
        if m and m.end() > 0:
            i += m.end()
            continue
        j = i
        while j < n and body[j].isspace():
            j += 1
        if j < n and body[j] == "(":
            i = match_close(body, j, "(", ")") + 1
            continue
        break
    return i


NAME_ARG = re.compile(r"^\s*(?:" + IDENT + r"|\d+|\"\s*\"|'\s*'|std::move\(\s*" + IDENT + r"\s*\))\s*$")
CALLEE = re.compile(r"^\s*(" + IDENT + r"(?:\s*(?:::|\.|->)\s*" + IDENT + r")*)\s*\(")
MOVED = re.compile(r"^\s*(?:(?:vt::)?attempt\s*\(\s*)?std::move\(\s*(" + IDENT + r")\s*\)\s*\)?\s*$")


def as_call(text: str) -> tuple[str, list[str]] | None:
    """(callee, arguments) when ``text`` is exactly one call of a name; None otherwise."""
    m = CALLEE.match(text)
    if not m:
        return None
    close = match_close(text, m.end() - 1, "(", ")")
    if text[close + 1 :].strip():
        return None  # something follows the call: a call of its result, a member of it, ...
    args = text[m.end() : close]
    return m.group(1), [piece for _, piece in split_top(args)] if args.strip() else []


def operand_problem(operand: str) -> str | None:
    """Why a co_await operand makes temporaries that outlive the suspension (None if it does not)."""
    if re.fullmatch(r"\s*" + IDENT + r"\s*", operand) or MOVED.match(operand):
        return None
    call = as_call(operand)
    if call is None:
        return "the awaited expression is not a name or one call of a name (its temporaries outlive the suspension)"
    callee, args = call
    if callee in ("attempt", "vt::attempt") and len(args) == 1 and not NAME_ARG.match(args[0]):
        inner = as_call(args[0])
        if inner and all(NAME_ARG.match(arg) for arg in inner[1]):
            return None  # the attempt takes the call's result over
        return "the attempted expression is not a name or one call with names as arguments"
    for arg in args:
        if not NAME_ARG.match(arg):
            return f"argument {arg.strip()!r} is a temporary that outlives the suspension"
    return None


def enclosing_block_end(body: str, offset: int) -> int:
    """End of the innermost brace block of ``body`` that contains ``offset``."""
    depth = 0
    for i in range(offset, len(body)):
        if body[i] == "{":
            depth += 1
        elif body[i] == "}":
            if depth == 0:
                return i
            depth -= 1
    return len(body)


def statement_end(body: str, offset: int) -> int:
    depth = 0
    for i in range(offset, len(body)):
        ch = body[i]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                return i
            depth -= 1
        elif ch == ";" and depth == 0:
            return i
    return len(body)


def paren_depth(body: str, offset: int) -> int:
    """How many parentheses are open at ``offset`` within the current brace block."""
    depth = 0
    for i in range(offset - 1, -1, -1):
        ch = body[i]
        if ch == ")":
            depth -= 1
        elif ch == "(":
            depth += 1
        elif ch in "{};" and depth <= 0:
            break
    return max(depth, 0)


def check_body(path: str, text: str, body_start: int, body: str, owning: str, findings: list[Finding]) -> None:
    awaits = [m for m in re.finditer(r"\bco_await\b", body)]
    suspensions = []
    for m in awaits:
        end = operand_end(body, m.end())
        operand = body[m.end() : end]
        if re.fullmatch(r"\s*(?:vt::)?scope\s*\(\s*\)\s*", operand):
            continue  # gives the scope; does not suspend
        suspensions.append((m.start(), operand))
        problem = operand_problem(operand)
        if problem:
            findings.append(Finding(path, line_of(text, body_start + m.start()), f"co_await {operand.strip()}: {problem}"))

    # a type that owns a reference, a template of one (std::vector<nb::object>), or auto
    of_owning = r"(?:\w+::)*\w+\s*<[^;{}()]*?" + owning + r"[^;{}()]*?>"
    declaration = re.compile(
        r"(?<![\w:.>])(?:const\s+)?(" + of_owning + "|" + owning + r"|auto)\s*([&*]{0,2})\s*(?=" + IDENT + r")"
    )
    for m in declaration.finditer(body):
        # not a parameter (of a lambda), not a cast or a template argument, not a return type
        if paren_depth(body, m.start()) and not re.search(r"\bfor\s*\(\s*$", body[: m.start()][-40:]):
            continue
        stop = statement_end(body, m.end())
        block_end = enclosing_block_end(body, m.start())
        declared = body[m.end() : stop]
        if m.group(1) == "auto" and re.match(r"\s*" + IDENT + r"\s*=\s*\[\s*&\s*\]", declared):
            continue  # a lambda capturing by reference holds no Python object of its own
        for _, piece in split_top(declared):
            name_match = re.match(r"\s*[&*]*\s*(" + IDENT + r")", piece)
            if not name_match:
                continue
            name = name_match.group(1)
            live = True
            events = []
            for at, operand in suspensions:
                if stop < at < block_end:
                    events.append((at, "await", operand))
            for a in re.finditer(r"(?<![\w.>:])" + re.escape(name) + r"\s*=(?!=)", body[stop:block_end]):
                events.append((stop + a.start(), "assign", ""))
            for r in re.finditer(r"(?<![\w.>:])" + re.escape(name) + r"\s*\.\s*reset\s*\(\s*\)", body[stop:block_end]):
                events.append((stop + r.start(), "reset", ""))
            for at, kind, operand in sorted(events, key=lambda e: e[0]):
                if kind == "assign":
                    live = True
                elif kind == "reset":
                    live = False
                else:
                    moved = MOVED.match(operand)
                    if moved and moved.group(1) == name:
                        live = False
                    elif live:
                        findings.append(
                            Finding(
                                path,
                                line_of(text, body_start + m.start()),
                                f"{m.group(1)} {name} is alive across the co_await at line "
                                f"{line_of(text, body_start + at)}; keep it in the scope (scope.keep, "
                                f"vt::Local) or end it before the await",
                            )
                        )
                        break


TASK_FUNCTION = re.compile(r"(?<![\w:])(?:vt::)?Task\s+((?:" + IDENT + r"::)*" + IDENT + r")\s*\(")


def check_text(path: str, source: str, owning: str) -> list[Finding]:
    text = blank(source)
    findings: list[Finding] = []
    for m in TASK_FUNCTION.finditer(text):
        params_open = m.end() - 1
        params_close = match_close(text, params_open, "(", ")")
        after = re.match(r"[^;{]*", text[params_close + 1 :]).group(0)
        brace = params_close + 1 + len(after)
        if brace >= len(text) or text[brace] != "{":
            continue  # a declaration
        body_end = match_close(text, brace, "{", "}")
        body = text[brace + 1 : body_end]
        if not re.search(r"\bco_(?:await|return|yield)\b", body):
            continue  # not a coroutine
        params = text[params_open + 1 : params_close]
        for offset, param in split_top(params):
            if param.strip() and re.search(owning, param):
                findings.append(
                    Finding(
                        path,
                        line_of(text, params_open + 1 + offset),
                        f"parameter {' '.join(param.split())!r} of coroutine {m.group(1)} owns a reference "
                        f"held in the frame; take an nb::handle kept alive by the coroutine object",
                    )
                )
        check_body(path, text, brace + 1, body, owning, findings)
    return findings


def check_tree(root: Path) -> list[Finding]:
    """Findings of every C++ source under ``root``."""
    files = sorted(p for p in root.rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))
    sources = {p: p.read_text() for p in files}
    owning = owning_pattern(owning_structs([blank(s) for s in sources.values()]))
    findings: list[Finding] = []
    for p, source in sources.items():
        findings += check_text(str(p.relative_to(root.parent)), source, owning)
    return findings


def check_snippet(source: str, extra_sources: tuple[str, ...] = ()) -> list[Finding]:
    """Findings of one source text (structs of ``extra_sources`` count as known types)."""
    owning = owning_pattern(owning_structs([blank(s) for s in (source, *extra_sources)]))
    return check_text("<snippet>", source, owning)
