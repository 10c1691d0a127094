"""Tools layer for agentic applications."""
