"""Offline evaluation library: catalogue metrics, LLM-as-judge metrics and inference engines."""
