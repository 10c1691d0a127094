"""Credentials of the machine-learning service."""

from __future__ import annotations


class Credentials:
    """How to reach the machine-learning service.

    On the cloud (``version`` unset) ``url`` is the service URL of a region and
    ``api_key`` authenticates. On premises (``version`` set, for example "5.0")
    ``username`` with ``api_key`` or ``password`` authenticates, and
    ``instance_id`` names the service instance.

    All parameters are keyword-only; none is checked here (the client checks
    that the combination is usable).
    """

    def __init__(
        self,
        *,
        url: str | None = None,
        api_key: str | None = None,
        token: str | None = None,
        username: str | None = None,
        password: str | None = None,
        instance_id: str | None = None,
        version: str | None = None,
        verify: bool | str | None = None,
    ) -> None:
        self.url = url
        self.api_key = api_key
        self.token = token
        self.username = username
        self.password = password
        self.instance_id = instance_id
        self.version = version
        self.verify = verify

    @property
    def on_premises(self) -> bool:
        """Whether these are the credentials of an on-premises installation."""
        return bool(self.version)

    def __repr__(self) -> str:  # secrets stay out of the printed form
        return (
            f"{type(self).__name__}(url={self.url!r}, username={self.username!r}, "
            f"instance_id={self.instance_id!r}, version={self.version!r})"
        )
