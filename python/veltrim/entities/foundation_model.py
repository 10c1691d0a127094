"""Foundation models used as LLM judges or assessed for risk.

Every model has a ``provider`` with the provider ``type`` and its ``credentials``.
The model classes are siblings (none derives from another), so an instance
check picks exactly one of them.
"""

from __future__ import annotations

from typing import Any, Callable

from pydantic import BaseModel, ConfigDict, Field, PrivateAttr

from veltrim.entities.credentials import (
    AWSBedrockCredentials,
    AzureOpenAICredentials,
    GoogleAIStudioCredentials,
    OpenAICredentials,
    PortKeyCredentials,
    VertexAICredentials,
    ZarAIGatewayCredentials,
    ZpAICredentials,
)
from veltrim.entities.enums import ModelProviderType

# "model_id" and "model_name" are ordinary fields here, not pydantic internals.
_MODEL_CONFIG = ConfigDict(extra="forbid", protected_namespaces=())


class ModelProvider(BaseModel):
    """The provider of a model: its kind and the credentials to reach it."""

    model_config = _MODEL_CONFIG

    type: ModelProviderType
    credentials: Any = None


class ZpAIModelProvider(ModelProvider):
    type: ModelProviderType = ModelProviderType.ZEPHRA_AI
    # None means: use the governance credentials of the API client.
    credentials: ZpAICredentials | None = None


class OpenAIModelProvider(ModelProvider):
    type: ModelProviderType = ModelProviderType.OPENAI
    credentials: OpenAICredentials | None = None


class AzureOpenAIModelProvider(ModelProvider):
    type: ModelProviderType = ModelProviderType.AZURE_OPENAI
    credentials: AzureOpenAICredentials | None = None


class VertexAIModelProvider(ModelProvider):
    type: ModelProviderType = ModelProviderType.VERTEX_AI
    credentials: VertexAICredentials | None = None


class GoogleAIStudioModelProvider(ModelProvider):
    type: ModelProviderType = ModelProviderType.GOOGLE_AI_STUDIO
    credentials: GoogleAIStudioCredentials | None = None


class AWSBedrockModelProvider(ModelProvider):
    type: ModelProviderType = ModelProviderType.AWS_BEDROCK
    credentials: AWSBedrockCredentials | None = None


class PortKeyModelProvider(ModelProvider):
    type: ModelProviderType = ModelProviderType.PORTKEY
    credentials: PortKeyCredentials | None = None


class ZarAIGatewayModelProvider(ModelProvider):
    type: ModelProviderType = ModelProviderType.ZAR_AI_GATEWAY
    credentials: ZarAIGatewayCredentials | None = None


class CustomModelProvider(ModelProvider):
    type: ModelProviderType = ModelProviderType.CUSTOM
    credentials: None = None


class FoundationModel(BaseModel):
    """Common fields of all foundation models."""

    model_config = _MODEL_CONFIG

    model_id: str | None = None
    model_name: str | None = None
    provider: ModelProvider


class ZpAIFoundationModel(FoundationModel):
    """A model hosted on the machine-learning service, used within a project or a space."""

    model_id: str
    project_id: str | None = None
    space_id: str | None = None
    provider: ZpAIModelProvider = Field(default_factory=ZpAIModelProvider)


class OpenAIFoundationModel(FoundationModel):
    """A model behind an OpenAI-compatible endpoint; ``parameters`` are generation settings."""

    model_id: str
    parameters: dict[str, Any] | None = None
    provider: OpenAIModelProvider


class AzureOpenAIFoundationModel(FoundationModel):
    """A model deployment of Azure OpenAI."""

    model_id: str
    provider: AzureOpenAIModelProvider


class VertexAIFoundationModel(FoundationModel):
    """A model of Vertex AI."""

    model_id: str
    provider: VertexAIModelProvider


class GoogleAIStudioFoundationModel(FoundationModel):
    """A model of Google AI Studio."""

    model_id: str
    provider: GoogleAIStudioModelProvider


class AWSBedrockFoundationModel(FoundationModel):
    """A model of AWS Bedrock; ``parameters`` are passed to the model as they are."""

    model_id: str
    parameters: dict[str, Any] | None = None
    provider: AWSBedrockModelProvider


class PortKeyGateway(FoundationModel):
    """A model reached through a PortKey gateway."""

    model_id: str
    provider: PortKeyModelProvider


class ZarAIGateway(FoundationModel):
    """A Zar AI gateway; the gateway picks the model, so ``model_id`` is optional."""

    provider: ZarAIGatewayModelProvider


class CustomFoundationModel(FoundationModel):
    """A model represented by the user's own scoring function.

    ``scoring_fn`` receives the prompts and returns the model's answers. It is
    kept in the private attribute ``_scoring_fn`` (it is not part of the
    model's data and is left out of ``model_dump``). ``context`` is handed to
    the function unchanged; ``num_parallel_requests`` bounds parallel calls.
    """

    model_name: str | None = None
    context: Any = None
    num_parallel_requests: int = 20
    provider: CustomModelProvider = Field(default_factory=CustomModelProvider)

    _scoring_fn: Callable[..., Any] = PrivateAttr()

    def __init__(self, scoring_fn: Callable[..., Any], **data: Any) -> None:
        if not callable(scoring_fn):
            raise TypeError(f"scoring_fn must be callable, got {type(scoring_fn).__name__}")
        super().__init__(**data)
        self._scoring_fn = scoring_fn

    @property
    def scoring_fn(self) -> Callable[..., Any]:
        """The user's scoring function."""
        return self._scoring_fn
