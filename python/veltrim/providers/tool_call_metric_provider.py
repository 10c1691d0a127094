"""Tool calls of agent responses and JSON schemas of the agent's tools."""

from __future__ import annotations

import functools
import inspect
import json
import math
import re
import typing
from typing import Any, Callable, Literal

from pydantic import (
    BaseModel,
    ConfigDict,
    PydanticInvalidForJsonSchema,
    PydanticSchemaGenerationError,
    PydanticUserError,
    TypeAdapter,
)


class FunctionSchema(BaseModel):
    """Name, description and JSON schema of the parameters of one tool function."""

    model_config = ConfigDict(extra="forbid")

    name: str
    description: str = ""
    parameters: dict[str, Any]


class ToolSchema(BaseModel):
    """A tool as a chat-completions API describes it: {"type": "function", "function": {...}}."""

    model_config = ConfigDict(extra="forbid")

    type: Literal["function"] = "function"
    function: FunctionSchema


_ARGS_HEADERS = {"args", "arguments", "parameters", "params"}
_OTHER_SECTION = re.compile(r"^(returns?|raises?|yields?|examples?|notes?|see also|attributes?)\s*:\s*$", re.I)
_ARG_LINE = re.compile(r"^\*{0,2}(\w+)\s*(?:\([^)]*\))?\s*:\s*(.*)$")


def _parse_docstring(doc: str) -> tuple[str, dict[str, str]]:
    """Split a (Google-style) docstring into the description and per-argument texts."""
    description_lines: list[str] = []
    arguments: dict[str, str] = {}
    section = "description"
    current: str | None = None
    arg_indent: int | None = None
    for raw in doc.splitlines():
        line = raw.strip()
        header = line[:-1].strip().lower() if line.endswith(":") else None
        if header in _ARGS_HEADERS:
            section, current, arg_indent = "args", None, None
            continue
        if _OTHER_SECTION.match(line):
            section, current = "other", None
            continue
        if section == "description":
            description_lines.append(line)
        elif section == "args" and line:
            indent = len(raw) - len(raw.lstrip())
            match = _ARG_LINE.match(line)
            if match and (arg_indent is None or indent <= arg_indent):
                arg_indent = indent
                current = match.group(1)
                arguments[current] = match.group(2).strip()
            elif current is not None:
                arguments[current] = (arguments[current] + " " + line).strip()
    description = "\n".join(description_lines).strip()
    return description, arguments


def _tool_name(tool: Callable[..., Any]) -> str:
    target = tool.func if isinstance(tool, functools.partial) else tool
    name = getattr(target, "__name__", None) or type(target).__name__
    return str(name)


def _hints_target(target: Any) -> Any:
    if inspect.isclass(target):
        return target.__init__
    if inspect.isroutine(target):
        return target
    return type(target).__call__


def _parameter_schema(annotation: Any) -> dict[str, Any]:
    """JSON schema of one parameter type; an empty schema (any value) for types JSON cannot describe."""
    try:
        return TypeAdapter(annotation).json_schema()
    except (PydanticSchemaGenerationError, PydanticInvalidForJsonSchema, PydanticUserError):
        return {}


_NO_DEFAULT = object()


def _json_default(annotation: Any, default: Any) -> Any:
    """The JSON form of a parameter default (an enum member gives its value); _NO_DEFAULT when it has none."""
    try:
        value = TypeAdapter(annotation).dump_python(default, mode="json")
        json.dumps(value)
        return value
    except Exception:  # defaults that JSON cannot hold are left out of the schema
        return _NO_DEFAULT


def _docstring(target: Any) -> str:
    doc = inspect.getdoc(target)
    if not doc and not inspect.isroutine(target) and not inspect.isclass(target):
        doc = inspect.getdoc(type(target).__call__)
    return doc or ""


def _function_schema(tool: Callable[..., Any]) -> ToolSchema:
    target = tool.func if isinstance(tool, functools.partial) else tool
    description, argument_docs = _parse_docstring(_docstring(target))
    try:
        signature = inspect.signature(tool)
    except (TypeError, ValueError) as error:
        raise ValueError(f"Cannot read the signature of tool {_tool_name(tool)!r}: {error}") from error
    try:
        hints = typing.get_type_hints(_hints_target(target), include_extras=True)
    except Exception:  # unresolvable forward references: fall back to the raw annotations
        hints = {}

    properties: dict[str, Any] = {}
    required: list[str] = []
    definitions: dict[str, Any] = {}
    for parameter in signature.parameters.values():
        if parameter.kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD):
            continue
        annotation = hints.get(parameter.name, parameter.annotation)
        if annotation is inspect.Parameter.empty or isinstance(annotation, str):
            annotation = Any
        property_schema = _parameter_schema(annotation)
        definitions.update(property_schema.pop("$defs", {}))
        if argument_docs.get(parameter.name) and "description" not in property_schema:
            property_schema["description"] = argument_docs[parameter.name]
        if parameter.default is inspect.Parameter.empty:
            required.append(parameter.name)
        else:
            default = _json_default(annotation, parameter.default)
            if default is not _NO_DEFAULT:
                property_schema["default"] = default
        properties[parameter.name] = property_schema

    parameters: dict[str, Any] = {"type": "object", "properties": properties, "required": required}
    if definitions:
        parameters["$defs"] = definitions
    return ToolSchema(
        function=FunctionSchema(name=_tool_name(tool), description=description, parameters=parameters)
    )


def _is_missing(cell: Any) -> bool:
    return cell is None or (isinstance(cell, float) and math.isnan(cell))


class ToolCallMetricProvider:
    """Reads tool calls from agent responses and describes tool functions as JSON schemas."""

    @staticmethod
    def extract_tool_calls_from_response(cell: Any) -> list[dict[str, Any]]:
        """Return the tool calls held in one cell of a tool-calls column.

        A cell may be: None or NaN (no calls); a list of tool calls (mappings
        with "function"); a list of chat messages (their "tool_calls" are
        collected, messages without calls contribute nothing); one message
        mapping with "tool_calls"; one tool-call mapping; a chat-completion
        response with "choices" (the first choice's message); a pydantic
        object of any of these; or the JSON text of any of these. The
        tool-call mappings are returned as they are (not copied).

        Raises ValueError for text that is not JSON or a value of another shape.
        """
        if _is_missing(cell):
            return []
        if isinstance(cell, BaseModel):
            return ToolCallMetricProvider.extract_tool_calls_from_response(cell.model_dump())
        if isinstance(cell, str):
            text = cell.strip()
            if not text:
                return []
            try:
                decoded = json.loads(text)
            except ValueError as error:
                raise ValueError(f"Tool calls text is not valid JSON: {error}") from error
            return ToolCallMetricProvider.extract_tool_calls_from_response(decoded)
        if isinstance(cell, dict):
            if "function" in cell:
                return [cell]
            if "tool_calls" in cell:
                return ToolCallMetricProvider.extract_tool_calls_from_response(cell["tool_calls"])
            if "choices" in cell:
                choices = cell["choices"] or []
                if not choices:
                    return []
                return ToolCallMetricProvider.extract_tool_calls_from_response(choices[0].get("message") or {})
            if "role" in cell:  # a message without tool calls
                return []
            raise ValueError(f"Cannot find tool calls in a mapping with keys {sorted(map(str, cell))}")
        if isinstance(cell, (list, tuple)):
            calls: list[dict[str, Any]] = []
            for item in cell:
                if isinstance(item, BaseModel):
                    item = item.model_dump()
                if not isinstance(item, dict):
                    raise ValueError(f"A tool call must be a mapping, got {type(item).__name__}")
                if "function" in item:
                    calls.append(item)
                else:
                    calls.extend(ToolCallMetricProvider.extract_tool_calls_from_response(item))
            return calls
        raise ValueError(f"Cannot read tool calls from a value of type {type(cell).__name__}")

    @staticmethod
    def get_tools_list_schema(tools: list[Any]) -> list[ToolSchema]:
        """Describe tools as ``ToolSchema`` objects, in order.

        A callable is described from its signature, type hints and docstring:
        name, the description (docstring before its "Args:" section) and the
        JSON schema of its parameters (``*args``/``**kwargs`` left out,
        parameters without default required, argument texts from "Args:").
        A mapping already in the {"type": "function", "function": {...}} form
        is validated as it is. Anything else is a TypeError.
        """
        if tools is None:
            return []
        schemas: list[ToolSchema] = []
        for tool in tools:
            if isinstance(tool, ToolSchema):
                schemas.append(tool)
            elif isinstance(tool, dict):
                schemas.append(ToolSchema.model_validate(tool))
            elif callable(tool):
                schemas.append(_function_schema(tool))
            else:
                raise TypeError(f"A tool must be a callable or a tool description mapping, got {type(tool).__name__}")
        return schemas
