"""Inference engines used by the judge metrics."""
