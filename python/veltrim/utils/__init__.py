"""Utilities: asynchronous helpers, environment switches, telemetry and endpoint tables."""
