"""Credentials of the governance service and of the model providers."""

from __future__ import annotations

import os
from typing import Mapping

from pydantic import BaseModel, ConfigDict, Field, SerializerFunctionWrapHandler, model_serializer

# Environment variables read by ``Credentials.from_env``.
ENV_API_KEY = "VELTRIM_API_KEY"
ENV_URL = "VELTRIM_URL"
ENV_SERVICE_INSTANCE_ID = "VELTRIM_SERVICE_INSTANCE_ID"
ENV_USERNAME = "VELTRIM_USERNAME"
ENV_PASSWORD = "VELTRIM_PASSWORD"
ENV_VERSION = "VELTRIM_VERSION"
ENV_DISABLE_SSL = "VELTRIM_DISABLE_SSL"

_TRUE_TEXTS = {"1", "true", "yes", "on"}
_FALSE_TEXTS = {"0", "false", "no", "off", ""}


def parse_bool(text: str, variable: str) -> bool:
    """Read a boolean switch written as text ("true"/"false", "1"/"0", "yes"/"no", "on"/"off")."""
    normalised = text.strip().lower()
    if normalised in _TRUE_TEXTS:
        return True
    if normalised in _FALSE_TEXTS:
        return False
    raise ValueError(
        f"Environment variable {variable} must be a boolean (true/false, 1/0, yes/no, on/off), got {text!r}"
    )


class Credentials(BaseModel):
    """Credentials of the governance service used by ``APIClient``.

    ``version`` set (for example "5.0") means an on-premises installation, whose
    ``url`` is used directly; without it the deployment is on the cloud and
    ``url`` is the governance service URL of a region.
    """

    model_config = ConfigDict(extra="forbid")

    # Secrets are kept out of the printed form.
    api_key: str | None = Field(default=None, repr=False)
    url: str | None = None
    service_instance_id: str | None = None
    username: str | None = None
    password: str | None = Field(default=None, repr=False)
    version: str | None = None
    disable_ssl: bool = False

    @classmethod
    def from_env(cls, environ: Mapping[str, str] | None = None) -> "Credentials":
        """Build credentials from the ``VELTRIM_*`` environment variables.

        Unset variables leave their field None (``disable_ssl`` False).
        """
        env = os.environ if environ is None else environ
        disable_ssl_text = env.get(ENV_DISABLE_SSL)
        return cls(
            api_key=env.get(ENV_API_KEY) or None,
            url=env.get(ENV_URL) or None,
            service_instance_id=env.get(ENV_SERVICE_INSTANCE_ID) or None,
            username=env.get(ENV_USERNAME) or None,
            password=env.get(ENV_PASSWORD) or None,
            version=env.get(ENV_VERSION) or None,
            disable_ssl=parse_bool(disable_ssl_text, ENV_DISABLE_SSL) if disable_ssl_text is not None else False,
        )


class ZpAICredentials(BaseModel):
    """Credentials of the machine-learning service that hosts foundation models.

    ``version`` set means on-premises (then ``username`` and ``instance_id``
    identify the user and the service instance); otherwise cloud, with ``api_key``.
    """

    model_config = ConfigDict(extra="forbid")

    url: str
    api_key: str | None = Field(default=None, repr=False)
    version: str | None = None
    username: str | None = None
    instance_id: str | None = None
    password: str | None = Field(default=None, repr=False)


class OpenAICredentials(BaseModel):
    """API key (and optional base URL) of an OpenAI-compatible chat-completions endpoint."""

    model_config = ConfigDict(extra="forbid")

    api_key: str
    url: str | None = None


class AzureOpenAICredentials(BaseModel):
    """Credentials of an Azure OpenAI deployment.

    Dumped with ``by_alias=True`` the keys are "api_key", "api_base" and "api_version".
    """

    model_config = ConfigDict(extra="forbid", populate_by_name=True)

    api_key: str
    url: str = Field(alias="api_base")
    api_version: str | None = None


class _OptionalEndpoint(BaseModel):
    """An optional ``url``: the OpenAI-compatible endpoint (a proxy, a gateway) through which
    the judge engines reach the provider's models. Left unset, it is not part of the dump, so
    the dumped credentials are those of the provider alone."""

    url: str | None = None

    @model_serializer(mode="wrap")
    def _dump_without_unset_url(self, handler: SerializerFunctionWrapHandler) -> dict:
        dumped = handler(self)
        if isinstance(dumped, dict) and dumped.get("url", "") is None:
            del dumped["url"]
        return dumped


class VertexAICredentials(_OptionalEndpoint):
    """Credentials of a Vertex AI project: a service-account file, project and location."""

    model_config = ConfigDict(extra="forbid")

    credentials_path: str | None = None
    project_id: str | None = None
    location: str | None = None


class GoogleAIStudioCredentials(_OptionalEndpoint):
    """API key of Google AI Studio."""

    model_config = ConfigDict(extra="forbid")

    api_key: str


class AWSBedrockCredentials(_OptionalEndpoint):
    """AWS credentials of a Bedrock account."""

    model_config = ConfigDict(extra="forbid")

    aws_access_key_id: str | None = None
    aws_secret_access_key: str | None = None
    aws_session_token: str | None = None
    aws_region_name: str | None = None


class PortKeyCredentials(BaseModel):
    """API key and URL of a PortKey gateway."""

    model_config = ConfigDict(extra="forbid")

    api_key: str
    url: str | None = None
    provider_api_key: str | None = None


class ZarAIGatewayCredentials(BaseModel):
    """API key and URL of a Zar AI gateway."""

    model_config = ConfigDict(extra="forbid")

    api_key: str
    url: str
