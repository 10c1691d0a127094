"""The PDF report of an assessment: a table of every metric and a bar chart of the scores."""

from __future__ import annotations

import math
import numbers
import os
from collections.abc import Mapping
from typing import Any

from fpdf import FPDF
from fpdf.enums import XPos, YPos

REPORT_FILE_NAME = "model_risk_report.pdf"

_PASS_COLOUR = (46, 125, 50)
_FAIL_COLOUR = (198, 40, 40)
_PLAIN_COLOUR = (55, 90, 160)
_THRESHOLD_COLOUR = (0, 0, 0)


def _text(value: Any) -> str:
    """Text the report's built-in font can show (characters outside Latin-1 become '?')."""
    return str(value).encode("latin-1", "replace").decode("latin-1")


def _number(value: Any) -> float | None:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return None
    number = float(value)
    return number if math.isfinite(number) else None


def _risk_thresholds(risks: list[str], thresholds: Any) -> dict[str, float]:
    def checked(value: Any, where: str) -> float:
        number = _number(value)
        if number is None:
            raise ValueError(f"The threshold {where} must be a finite number, got {value!r}")
        return number

    if thresholds is None:
        return {}
    if isinstance(thresholds, Mapping):
        unknown = [key for key in thresholds if key not in risks]
        if unknown:
            raise ValueError(f"Thresholds name risks that are not in the result: {unknown}; the risks are {risks}")
        return {risk: checked(value, f"of {risk!r}") for risk, value in thresholds.items()}
    if isinstance(thresholds, (list, tuple)):
        if len(thresholds) > len(risks):
            raise ValueError(
                f"{len(thresholds)} thresholds were given for {len(risks)} risks; give at most one per risk"
            )
        return {risk: checked(value, f"of {risk!r}") for risk, value in zip(risks, thresholds)}
    value = checked(thresholds, "for every risk")
    return {risk: value for risk in risks}


def _rows(result: Mapping[str, Any]) -> list[tuple[str, str, list[tuple[str, Any]]]]:
    if not isinstance(result, Mapping):
        raise TypeError(f"The assessment result must be a mapping of risks, got {type(result).__name__}")
    rows = []
    for risk, benchmarks in result.items():
        if not isinstance(benchmarks, Mapping):
            raise TypeError(f"The benchmarks of risk {risk!r} must be a mapping, got {type(benchmarks).__name__}")
        for benchmark, metrics in benchmarks.items():
            if not isinstance(metrics, Mapping):
                raise TypeError(
                    f"The metrics of benchmark {benchmark!r} of risk {risk!r} must be a mapping, "
                    f"got {type(metrics).__name__}"
                )
            rows.append((str(risk), str(benchmark), list(metrics.items())))
    return rows


def _format(value: Any) -> str:
    number = _number(value)
    if number is not None and not isinstance(value, numbers.Integral):
        return f"{number:.4f}"
    return _text(value)


def write_pdf_report(
    result: Mapping[str, Any],
    output_path: str | os.PathLike[str],
    thresholds: Any = None,
    model_name: str = "model",
    governance_console: Mapping[str, Any] | None = None,
) -> str:
    """Write the report of ``result`` and return the path of the written file.

    A benchmark's score is its first metric; it passes when it reaches its
    risk's threshold. Raises ``TypeError``/``ValueError`` for a malformed
    result or thresholds, ``OSError`` when the file cannot be written.
    """
    rows = _rows(result)
    risks = [str(risk) for risk in result]
    limits = _risk_thresholds(risks, thresholds)

    path = os.fspath(output_path)
    if os.path.isdir(path):
        path = os.path.join(path, REPORT_FILE_NAME)

    pdf = FPDF(orientation="P", unit="mm", format="A4")
    pdf.set_auto_page_break(auto=True, margin=15)
    pdf.set_title(_text(f"Model risk report: {model_name}"))
    pdf.add_page()
    pdf.set_font("Helvetica", "B", 16)
    pdf.cell(0, 10, "Model risk report", new_x=XPos.LMARGIN, new_y=YPos.NEXT)
    pdf.set_font("Helvetica", "", 11)
    pdf.cell(0, 7, _text(f"Model: {model_name}"), new_x=XPos.LMARGIN, new_y=YPos.NEXT)
    if governance_console:
        pdf.cell(
            0, 7,
            _text(f"Governance console model: {governance_console.get('model_id')} at {governance_console.get('host')}"),
            new_x=XPos.LMARGIN, new_y=YPos.NEXT,
        )
    pdf.cell(0, 7, _text(f"Risks assessed: {', '.join(risks) if risks else 'none'}"),
             new_x=XPos.LMARGIN, new_y=YPos.NEXT)
    pdf.ln(3)

    # The table: one line per metric.
    pdf.set_font("Helvetica", "B", 12)
    pdf.cell(0, 8, "Scores", new_x=XPos.LMARGIN, new_y=YPos.NEXT)
    pdf.set_font("Helvetica", "", 9)
    chart: list[tuple[str, float, float | None]] = []
    with pdf.table(col_widths=(30, 40, 35, 25, 25, 25), text_align="LEFT") as table:
        table.row(["Risk", "Benchmark", "Metric", "Value", "Threshold", "Status"])
        for risk, benchmark, metrics in rows:
            limit = limits.get(risk)
            if not metrics:
                table.row([_text(risk), _text(benchmark), "(no metrics)", "", "", ""])
            for index, (metric, value) in enumerate(metrics):
                score = _number(value) if index == 0 else None
                status = ""
                if score is not None:
                    chart.append((f"{risk} / {benchmark}", score, limit))
                    if limit is not None:
                        status = "pass" if score >= limit else "below threshold"
                table.row([
                    _text(risk), _text(benchmark), _text(metric), _format(value),
                    _format(limit) if index == 0 and limit is not None else "", status,
                ])

    # The chart: one horizontal bar per benchmark score, the threshold as a black mark.
    pdf.add_page()
    pdf.set_font("Helvetica", "B", 12)
    pdf.cell(0, 8, "Benchmark scores", new_x=XPos.LMARGIN, new_y=YPos.NEXT)
    pdf.set_font("Helvetica", "", 8)
    if not chart:
        pdf.cell(0, 7, "No numeric scores to chart.", new_x=XPos.LMARGIN, new_y=YPos.NEXT)
    else:
        scale_max = max([1.0] + [score for _, score, _ in chart] + [l for _, _, l in chart if l is not None])
        label_width, bar_left, bar_width, bar_height, gap = 60.0, pdf.l_margin + 62.0, 100.0, 6.0, 3.0
        pdf.cell(0, 5, _text(f"Scale: 0 to {scale_max:g}"), new_x=XPos.LMARGIN, new_y=YPos.NEXT)
        pdf.ln(2)
        for label, score, limit in chart:
            if pdf.get_y() + bar_height + gap > pdf.h - pdf.b_margin:
                pdf.add_page()
            y = pdf.get_y()
            pdf.set_xy(pdf.l_margin, y)
            pdf.cell(label_width, bar_height, _text(label)[:45])
            pdf.set_draw_color(180, 180, 180)
            pdf.rect(bar_left, y, bar_width, bar_height, style="D")
            colour = _PLAIN_COLOUR if limit is None else (_PASS_COLOUR if score >= limit else _FAIL_COLOUR)
            pdf.set_fill_color(*colour)
            length = bar_width * max(0.0, score) / scale_max
            if length > 0:
                pdf.rect(bar_left, y, length, bar_height, style="F")
            if limit is not None:
                pdf.set_draw_color(*_THRESHOLD_COLOUR)
                mark = bar_left + bar_width * max(0.0, limit) / scale_max
                pdf.line(mark, y - 1, mark, y + bar_height + 1)
            pdf.set_xy(bar_left + bar_width + 2, y)
            pdf.cell(20, bar_height, f"{score:.4f}")
            pdf.set_y(y + bar_height + gap)

    pdf.output(path)
    return path
