"""Offline model-risk assessment library."""
