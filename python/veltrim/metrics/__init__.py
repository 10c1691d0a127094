"""Metric classes: each builds the provider of its kind and evaluates itself through it."""
