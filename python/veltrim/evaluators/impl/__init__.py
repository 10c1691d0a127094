"""Evaluation drivers (compiled modules live here)."""
