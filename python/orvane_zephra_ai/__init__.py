"""Offline machine-learning service SDK: credentials, client and foundation-model catalogue.

The service's catalogue of hosted foundation models is built in
(:data:`orvane_zephra_ai.foundation_models_manager.FOUNDATION_MODEL_SPECS`); nothing
is fetched over the network.
"""

from orvane_zephra_ai.client import APIClient
from orvane_zephra_ai.credentials import Credentials
from orvane_zephra_ai.foundation_models_manager import FoundationModelsManager

__all__ = ["APIClient", "Credentials", "FoundationModelsManager"]
