"""An inference engine for models behind a PortKey gateway (OpenAI-compatible API)."""

from __future__ import annotations

from typing import Any, Sequence

from tessel.inference import ChatCompletionsEngine, _credentials_dict, _require


class PortKeyInferenceEngine(ChatCompletionsEngine):
    """Credentials {"api_key", "url", "provider_api_key"}; ``model`` is the gateway's model name.

    The gateway key is sent as bearer and as "x-portkey-api-key"; a ``provider_api_key`` is
    passed on as "x-portkey-provider-api-key". ``seed`` is sent with every request.
    """

    def __init__(
        self,
        credentials: dict | None = None,
        model: str | None = None,
        use_cache: bool = False,
        seed: int | None = None,
        data_classification_policy: Sequence[str] | None = None,
        max_concurrency: int | None = None,
    ) -> None:
        name = type(self).__name__
        creds = _credentials_dict(credentials, name)
        _require(model, name, "model ('model')")
        key = _require(creds.get("api_key"), name, "API key ('api_key')")
        headers = {"x-portkey-api-key": key}
        if creds.get("provider_api_key"):
            headers["x-portkey-provider-api-key"] = creds["provider_api_key"]
        super().__init__(
            model=model,
            base_url=_require(creds.get("url"), name, "gateway URL ('url')"),
            api_key=key,
            parameters={"seed": seed} if seed is not None else {},
            use_cache=use_cache,
            max_concurrency=max_concurrency,
            data_classification_policy=data_classification_policy,
            headers=headers,
        )
