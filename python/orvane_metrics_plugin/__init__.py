"""Offline model-risk assessment library.

:class:`orvane_metrics_plugin.mra.evaluate_fm_risk.EvaluateFMRisk` sends a small
built-in set of probe prompts per risk dimension to a foundation model (the
user's scoring function, or a model hosted on the machine-learning service and
reached through its OpenAI-compatible chat-completions API), scores the answers
with plain lexical checks and writes a PDF report of the scores.
"""
