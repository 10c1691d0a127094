"""Client of the machine-learning service."""

from __future__ import annotations

from urllib.parse import urlsplit

from orvane_zephra_ai.credentials import Credentials


class APIClient:
    """A client holding checked credentials of the machine-learning service.

    Raises ``TypeError`` when ``credentials`` is not a :class:`Credentials`, and
    ``ValueError`` when they cannot authenticate: no http(s) ``url``; on the cloud
    no ``api_key`` or ``token``; on premises no ``username`` with an ``api_key``
    or ``password`` (or a ``token``), or no ``instance_id``.
    """

    def __init__(self, credentials: Credentials) -> None:
        if not isinstance(credentials, Credentials):
            raise TypeError(f"credentials must be a Credentials object, got {type(credentials).__name__}")
        url = credentials.url
        if not isinstance(url, str) or urlsplit(url).scheme not in ("http", "https") or not urlsplit(url).netloc:
            raise ValueError(f"The machine-learning service URL must be an http(s) URL, got {url!r}")
        if credentials.on_premises:
            if not credentials.token and not (credentials.username and (credentials.api_key or credentials.password)):
                raise ValueError(
                    "On-premises credentials need a username with an api_key or a password, or a token"
                )
            if not credentials.instance_id:
                raise ValueError("On-premises credentials need an instance_id")
        elif not (credentials.api_key or credentials.token):
            raise ValueError("Cloud credentials need an api_key or a token")
        self.credentials = credentials
        self.service_url = url.rstrip("/")

    def __repr__(self) -> str:
        return f"{type(self).__name__}(service_url={self.service_url!r})"
