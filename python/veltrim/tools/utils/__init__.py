"""Helpers of the tools layer (compiled modules live here)."""
