"""The catalogue of foundation models that the machine-learning service hosts."""

from __future__ import annotations

import copy
from typing import Any

from orvane_zephra_ai.client import APIClient

# Descriptions of the hosted foundation models, in catalogue order.
FOUNDATION_MODEL_SPECS: tuple[dict[str, Any], ...] = (
    {
        "model_id": "orvane/aster-8b-instruct",
        "label": "aster-8b-instruct",
        "provider": "Orvane",
        "functions": ["text_generation", "text_chat"],
        "max_sequence_length": 8192,
    },
    {
        "model_id": "orvane/aster-20b-code",
        "label": "aster-20b-code",
        "provider": "Orvane",
        "functions": ["text_generation"],
        "max_sequence_length": 16384,
    },
    {
        "model_id": "lumen/lumen-70b-chat",
        "label": "lumen-70b-chat",
        "provider": "Lumen Labs",
        "functions": ["text_generation", "text_chat"],
        "max_sequence_length": 32768,
    },
    {
        "model_id": "kestra/kestra-7b-instruct",
        "label": "kestra-7b-instruct",
        "provider": "Kestra",
        "functions": ["text_generation", "text_chat"],
        "max_sequence_length": 4096,
    },
)


class FoundationModelsManager:
    """Answers questions about the foundation models offered to a client."""

    def __init__(self, client: APIClient) -> None:
        if not isinstance(client, APIClient):
            raise TypeError(f"client must be an APIClient, got {type(client).__name__}")
        self.client = client

    def get_model_specs(
        self, model_id: str | None = None, limit: int | None = None, get_all: bool = False
    ) -> dict[str, Any] | None:
        """Descriptions of the offered models.

        With ``model_id``: that model's description, or None when it is not
        offered. Otherwise ``{"total_count": n, "resources": [...]}`` with every
        model (``get_all``) or the first ``limit`` ones (all when ``limit`` is None).
        The answers are copies: changing them does not change the catalogue.
        """
        specs = FOUNDATION_MODEL_SPECS
        if model_id is not None:
            for spec in specs:
                if spec["model_id"] == model_id:
                    return copy.deepcopy(spec)
            return None
        if limit is not None and not get_all:
            if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
                raise ValueError(f"limit must be a positive integer, got {limit!r}")
            specs = specs[:limit]
        return {"total_count": len(FOUNDATION_MODEL_SPECS), "resources": [copy.deepcopy(s) for s in specs]}
