"""Reading records: files and Python objects into one table, and the cells a run cannot use.

``read_records(path)`` reads CSV, JSON Lines, JSON or Parquet; ``as_table(data)`` turns any
accepted input (a DataFrame, one record as a dict, a dict of columns, a list of dicts, a path)
into a DataFrame of our own, whose column names are unique texts (a CSV header that names a
column twice, or a CSV record with more cells than the header has names, is refused).
``prepare_table`` then gives every record a text id and a timestamp, and converts or rejects
the cells that would fail a run later:

- record ids: text is kept; whole numbers become their text ("7"); bytes are decoded as UTF-8;
  a missing id in some records, a repeated id, a boolean or any other value is rejected. A table
  without ids (no column, or an empty one) gets "1", "2", ... in record order;
- text columns that a metric reads: bytes are decoded as UTF-8; bytes that are not UTF-8 are
  rejected. Other values (numbers, missing cells) are left to the metrics.

Every rejection is a ``DataInputError`` naming the column and the record (counted from 1).
"""

from __future__ import annotations

import collections
import csv
import datetime
import json
import math
import os
import warnings
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterable, Mapping, Sequence

from veltrim.entities.evaluation_result import to_python_scalar

if TYPE_CHECKING:  # pragma: no cover
    import pandas as pd

__all__ = [
    "DataInputError",
    "RECORD_FORMATS",
    "as_table",
    "prepare_table",
    "read_records",
]


class DataInputError(ValueError):
    """The records cannot be used: a missing or unreadable file, an unknown format, no records, a
    column a metric needs that the table lacks, or a cell that cannot be read."""


_CSV = (".csv",)
_JSON_LINES = (".jsonl", ".ndjson")
_JSON = (".json",)
_PARQUET = (".parquet", ".pq")
RECORD_FORMATS = _CSV + _JSON_LINES + _JSON + _PARQUET


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split())


# Rows read at a time: a file is parsed into a table piece by piece, so that only one piece's
# intermediate Python objects exist at once besides the table.
_READ_ROWS = 10_000


def _csv_header(path: Path) -> list[str]:
    """The names of the header line as written (pandas renames a repeated name "answer" to "answer.1")."""
    with path.open(encoding="utf-8-sig", newline="") as handle:
        return next((row for row in csv.reader(handle) if row), [])


def _read_csv(path: Path) -> "pd.DataFrame":
    import pandas as pd

    header = _csv_header(path)
    repeated = [name for name, count in collections.Counter(header).items() if count > 1]
    if repeated:
        raise DataInputError(f"{path}: the header names {', '.join(map(repr, repeated[:5]))} more than once; "
                             "column names must be unique")
    # index_col=False: records with more cells than the header has names are an error, not a first
    # column silently taken as the row index (which shifts every other cell one column to the left)
    with warnings.catch_warnings():
        warnings.simplefilter("error", pd.errors.ParserWarning)
        try:
            pieces = list(pd.read_csv(path, dtype=str, keep_default_na=False, na_values=[""], index_col=False,
                                      chunksize=_READ_ROWS))
        except pd.errors.ParserWarning as warning:
            if "Length of header" not in str(warning):
                raise DataInputError(f"{path}: cannot read the file ({_one_line(warning)})") from None
            raise DataInputError(
                f"{path}: records have more cells than the header has names ({len(header)}); quote cells that "
                "hold a comma, or name every column in the header"
            ) from None
    return pd.concat(pieces, ignore_index=True) if len(pieces) > 1 else pieces[0]


def _read_json_lines(path: Path) -> "pd.DataFrame":
    import pandas as pd

    pieces = []
    records: list[dict[str, Any]] = []
    with path.open(encoding="utf-8") as handle:
        for number, line in enumerate(handle, start=1):
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except ValueError as error:
                # a syntax error names what is wrong in `msg`; a number too long to read is a plain ValueError
                reason = error.msg if isinstance(error, json.JSONDecodeError) else _one_line(error)
                raise DataInputError(f"{path}: line {number} is not valid JSON ({reason})") from None
            if not isinstance(record, dict):
                raise DataInputError(f"{path}: line {number} is not a JSON object")
            records.append(record)
            if len(records) == _READ_ROWS:
                pieces.append(pd.DataFrame(records))
                records = []
    if records or not pieces:
        pieces.append(pd.DataFrame(records))
    return pd.concat(pieces, ignore_index=True, sort=False) if len(pieces) > 1 else pieces[0]


def _read_parquet(path: Path) -> "pd.DataFrame":
    import pandas as pd

    try:
        return pd.read_parquet(path)
    except ImportError:
        raise DataInputError(
            f"{path}: reading Parquet needs pyarrow, which is not installed (pip install pyarrow)"
        ) from None
    except (ValueError, OSError) as error:
        raise DataInputError(f"{path}: cannot read the Parquet file ({_one_line(error)})") from None


def read_records(path: str | os.PathLike[str]) -> "pd.DataFrame":
    """Read a table of records from CSV, JSON Lines (.jsonl/.ndjson), JSON (a list of objects) or Parquet.

    CSV cells are read as text (an empty cell is missing); list cells such as
    contexts may be written as JSON or Python list text. Parquet needs pyarrow.
    Raises ``DataInputError`` with a one-line message when the file is missing,
    unreadable, of an unknown format or holds no records.
    """
    import pandas as pd

    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in RECORD_FORMATS:
        raise DataInputError(f"{path}: unknown record format {suffix or '(no extension)'!r}; "
                             f"use one of {', '.join(RECORD_FORMATS)}")
    if not path.is_file():
        raise DataInputError(f"{path}: no such file")
    try:
        if suffix in _CSV:
            frame = _read_csv(path)
        elif suffix in _JSON_LINES:
            frame = _read_json_lines(path)
        elif suffix in _JSON:
            with path.open(encoding="utf-8") as handle:
                try:
                    loaded = json.load(handle)
                except ValueError as error:
                    raise DataInputError(f"{path}: not valid JSON ({error})") from None
            if not isinstance(loaded, list) or not all(isinstance(item, dict) for item in loaded):
                raise DataInputError(f"{path}: a JSON record file holds a list of objects")
            frame = pd.DataFrame(loaded)
        else:
            frame = _read_parquet(path)
    except DataInputError:
        raise
    except pd.errors.EmptyDataError:
        raise DataInputError(f"{path}: the file is empty") from None
    except (pd.errors.ParserError, UnicodeDecodeError, OSError) as error:
        raise DataInputError(f"{path}: cannot read the file ({_one_line(error)})") from None
    if frame.empty:
        raise DataInputError(f"{path}: no records")
    return frame


def _is_column_dict(data: Mapping[Any, Any]) -> bool:
    """A dict of columns (``df.to_dict("list")``): every value a list (or tuple) of one common length.

    Any other dict is one record, whose cells may hold lists (contexts, tool calls).
    """
    if not data:
        return False
    lengths = set()
    for value in data.values():
        if not isinstance(value, (list, tuple)):
            return False
        lengths.add(len(value))
    return len(lengths) == 1


def as_table(data: Any) -> tuple["pd.DataFrame", bool]:
    """The records as a DataFrame of our own (never the caller's object), and whether read from a file.

    Accepts a DataFrame, a dict of columns (every value a list of one length, as
    ``DataFrame.to_dict("list")`` gives), one record as a dict, a list of dicts,
    or the path of a record file. The row index is reset to 0, 1, 2, ...
    """
    import pandas as pd

    if isinstance(data, (str, os.PathLike)):
        return read_records(data).reset_index(drop=True), True
    if isinstance(data, pd.DataFrame):
        frame = data.copy()
    elif isinstance(data, Mapping):
        if _is_column_dict(data):
            frame = pd.DataFrame({key: list(value) for key, value in data.items()})
        else:
            frame = pd.DataFrame([dict(data)])
    elif isinstance(data, Sequence) and not isinstance(data, (bytes, bytearray)):
        for position, item in enumerate(data, start=1):
            if not isinstance(item, Mapping):
                raise DataInputError(
                    f"data given as a list must hold one mapping (dict) per record; record {position} is "
                    f"{type(item).__name__}"
                )
        frame = pd.DataFrame([dict(item) for item in data])
    else:
        raise TypeError(
            "data must be a DataFrame, a dict, a list of dicts or a path to a record file, "
            f"got {type(data).__name__}"
        )
    if frame.empty:
        raise DataInputError("no records to evaluate")
    not_text = [column for column in frame.columns if not isinstance(column, str)]
    if not_text:
        raise DataInputError(f"column names must be text; got {', '.join(repr(c) for c in not_text[:5])}")
    repeated = list(dict.fromkeys(frame.columns[frame.columns.duplicated()]))
    if repeated:
        raise DataInputError(f"column names must be unique; {', '.join(map(repr, repeated[:5]))} "
                             f"{'appears' if len(repeated) == 1 else 'appear'} more than once")
    return frame.reset_index(drop=True), False


# ---------------------------------------------------------------------------
# Cells


def _missing(value: Any) -> bool:
    if value is None:
        return True
    if isinstance(value, float):
        return math.isnan(value)
    try:
        import pandas as pd

        return value is pd.NA or value is pd.NaT
    except ImportError:  # pragma: no cover
        return False


def _preview(value: bytes) -> str:
    text = repr(bytes(value[:24]))
    return text + ("..." if len(value) > 24 else "")


def _decoded(value: Any, column: str, position: int) -> str:
    try:
        return bytes(value).decode("utf-8")
    except UnicodeDecodeError:
        raise DataInputError(
            f"column {column!r}, record {position}: bytes that are not UTF-8 text ({_preview(value)}); "
            "decode them to text before evaluating"
        ) from None


def _decode_bytes(frame: "pd.DataFrame", column: str) -> None:
    """Replace bytes cells of ``column`` by their UTF-8 text (in place)."""
    series = frame[column]
    if series.dtype != object:
        return
    if not any(isinstance(value, (bytes, bytearray, memoryview)) for value in series):
        return
    frame[column] = [
        _decoded(value, column, position) if isinstance(value, (bytes, bytearray, memoryview)) else value
        for position, value in enumerate(series, start=1)
    ]


def _id_text(value: Any, column: str, position: int) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray, memoryview)):
        return _decoded(value, column, position)
    item = to_python_scalar(value)
    if isinstance(item, bool):
        raise DataInputError(
            f"column {column!r}, record {position}: a record id must be text or a whole number, "
            f"got the boolean {item}"
        )
    if isinstance(item, int):
        return str(item)
    if isinstance(item, float) and item.is_integer():
        return str(int(item))
    raise DataInputError(
        f"column {column!r}, record {position}: a record id must be text or a whole number, "
        f"got {type(item).__name__} {item!r:.40}"
    )


def _record_ids(frame: "pd.DataFrame", column: str) -> None:
    """Fill, convert and check the record-id column (in place)."""
    count = len(frame)
    if column not in frame.columns or frame[column].isna().all():
        ids = [str(number) for number in range(1, count + 1)]
        if column in frame.columns:
            frame[column] = ids
        else:
            frame.insert(0, column, ids)
        return
    values = frame[column].tolist()
    ids = []
    for position, value in enumerate(values, start=1):
        if _missing(value):
            raise DataInputError(
                f"column {column!r}, record {position}: no record id; give every record an id, or none at all "
                "(records are then numbered 1, 2, ...)"
            )
        ids.append(_id_text(value, column, position))
    if len(set(ids)) != count:
        first: dict[str, int] = {}
        for position, identifier in enumerate(ids, start=1):
            if identifier in first:
                raise DataInputError(
                    f"column {column!r}: records {first[identifier]} and {position} have the same id "
                    f"{identifier!r}; record ids must be unique"
                )
            first[identifier] = position
    frame[column] = ids


def prepare_table(frame: "pd.DataFrame", id_column: str, timestamp_column: str,
                  text_columns: Iterable[str] = ()) -> None:
    """Make ``frame`` (our own copy) ready for a run, in place.

    Record ids become unique texts ("1", "2", ... when the table has none); the
    timestamp column, when missing or empty, gets the time of this call (one value
    for every record, as one evaluation run writes it); bytes in ``text_columns``
    become text. Raises ``DataInputError`` for a cell that cannot be used.
    """
    _record_ids(frame, id_column)
    if timestamp_column not in frame.columns or frame[timestamp_column].isna().all():
        frame[timestamp_column] = datetime.datetime.now().isoformat()
    for column in dict.fromkeys(text_columns):
        if column in frame.columns and column != id_column:
            _decode_bytes(frame, column)
