"""Client of the governance service, holding its credentials and the monitoring-service client.

Credentials come from the ``credentials`` argument, and every field left
unset there is taken from the environment:

- ``VELTRIM_API_KEY``: API key (sent as the bearer token)
- ``VELTRIM_URL``: governance service URL (cloud region or on-premises host)
- ``VELTRIM_SERVICE_INSTANCE_ID``: governance service instance identifier
- ``VELTRIM_USERNAME``: user name (on-premises)
- ``VELTRIM_PASSWORD``: password (on-premises)
- ``VELTRIM_VERSION``: on-premises version; unset means cloud
- ``VELTRIM_DISABLE_SSL``: "true" to skip TLS certificate verification

With nothing configured anywhere, ``APIClient()`` still constructs: its
credentials hold None fields and ``kestrum_client`` is None. Metrics computed
in-process (evaluation library, criteria judge) work with such a client;
metrics of the detection service need a service instance identifier and an
API key.
"""

from __future__ import annotations

import os
from typing import Mapping

from kestrum import APIClient as KestrumClient

from veltrim.entities.credentials import Credentials


class Authenticator:
    """Supplies the bearer token of requests to the governance service.

    Holds either a ready bearer token or the API key, which the service
    accepts as the bearer token.
    """

    def __init__(self, api_key: str | None = None, bearer_token: str | None = None) -> None:
        self.api_key = api_key
        self.bearer_token = bearer_token

    def get_token(self) -> str:
        """Return the bearer token; raise ValueError when neither a token nor an API key is set."""
        token = self.bearer_token or self.api_key
        if not token:
            raise ValueError(
                "No bearer token is available: set an API key in the credentials "
                "or in the VELTRIM_API_KEY environment variable."
            )
        return token

    def __repr__(self) -> str:  # never print secrets
        return f"{type(self).__name__}(has_token={bool(self.bearer_token or self.api_key)})"


# The monitoring-service client of the ``kestrum`` library; the detection
# provider checks that ``kestrum_client`` is an instance of this class.
MonitoringServiceClient = KestrumClient


class APIClient:
    """Entry point to the governance service.

    ``credentials``: a ``Credentials`` object; fields it leaves unset (None)
    are filled from the ``VELTRIM_*`` environment variables (see the module
    documentation). ``environ`` replaces ``os.environ`` as the source of those
    variables (None: the process environment).

    Attributes:
        credentials: the merged ``Credentials``.
        kestrum_client: the monitoring-service client (``kestrum.APIClient``),
            or None when no service instance identifier is configured.
    """

    def __init__(
        self,
        credentials: Credentials | None = None,
        environ: Mapping[str, str] | None = None,
    ) -> None:
        if credentials is not None and not isinstance(credentials, Credentials):
            raise TypeError(
                "Argument 'credentials' has incorrect type "
                f"(expected Credentials, got {type(credentials).__name__})"
            )
        from_env = Credentials.from_env(os.environ if environ is None else environ)
        if credentials is None:
            merged = from_env
        else:
            explicit = credentials.model_dump(exclude_unset=True, exclude_none=True)
            merged = from_env.model_copy(update=explicit)
        self.credentials: Credentials = merged
        self.kestrum_client: KestrumClient | None = None
        if merged.service_instance_id:
            self.kestrum_client = KestrumClient(
                authenticator=Authenticator(api_key=merged.api_key),
                service_instance_id=merged.service_instance_id,
                service_url=merged.url,
            )

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(url={self.credentials.url!r}, version={self.credentials.version!r}, "
            f"service_instance_id={self.credentials.service_instance_id!r})"
        )
