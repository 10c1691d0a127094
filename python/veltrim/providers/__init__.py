"""Metric providers: evaluation library, detection service, criteria judge, tool calls."""
