"""Offline monitoring-service client.

Only the client object is provided: it carries the authenticator that
supplies the bearer token of the governance service, the service instance
identifier and the service URL. Any object with ``get_token()`` (or a
``token_manager`` offering it, or a ``bearer_token`` attribute) serves as
the authenticator.
"""

from __future__ import annotations

from typing import Any

__all__ = ["APIClient", "BearerTokenAuthenticator"]


class BearerTokenAuthenticator:
    """An authenticator holding a ready bearer token."""

    def __init__(self, bearer_token: str) -> None:
        if not isinstance(bearer_token, str) or not bearer_token:
            raise ValueError("bearer_token must be a non-empty text")
        self.bearer_token = bearer_token

    def get_token(self) -> str:
        """Return the bearer token."""
        return self.bearer_token

    def __repr__(self) -> str:  # never print secrets
        return f"{type(self).__name__}()"


class APIClient:
    """Client of the monitoring service.

    ``authenticator`` supplies the bearer token of every request;
    ``service_instance_id`` names the governance service instance the
    requests are made for; ``service_url`` is the service's base URL
    (None: the deployment's default).
    """

    def __init__(
        self,
        authenticator: Any,
        service_instance_id: str | None = None,
        service_url: str | None = None,
    ) -> None:
        if authenticator is None:
            raise ValueError("An authenticator is required to create the monitoring-service client.")
        if service_instance_id is not None and not isinstance(service_instance_id, str):
            raise TypeError(
                "Argument 'service_instance_id' has incorrect type "
                f"(expected str, got {type(service_instance_id).__name__})"
            )
        self.authenticator = authenticator
        self.service_instance_id = service_instance_id
        self.service_url = service_url

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(service_instance_id={self.service_instance_id!r}, "
            f"service_url={self.service_url!r})"
        )
