"""Evaluators of metrics and of model risk."""
