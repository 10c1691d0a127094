"""Offline criteria-based LLM judge."""
