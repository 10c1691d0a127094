"""An inference engine for a Zar AI gateway: the gateway chooses the model."""

from __future__ import annotations

from typing import Sequence

from tessel.inference import ChatCompletionsEngine, _credentials_dict, _require


class ZarAIGatewayInferenceEngine(ChatCompletionsEngine):
    """Credentials {"api_key", "url"}; requests carry no model name unless ``model`` is given."""

    def __init__(
        self,
        credentials: dict | None = None,
        use_cache: bool = False,
        model: str | None = None,
        data_classification_policy: Sequence[str] | None = None,
        max_concurrency: int | None = None,
    ) -> None:
        name = type(self).__name__
        creds = _credentials_dict(credentials, name)
        super().__init__(
            model=model or None,
            base_url=_require(creds.get("url"), name, "gateway URL ('url')"),
            api_key=_require(creds.get("api_key"), name, "API key ('api_key')"),
            use_cache=use_cache,
            max_concurrency=max_concurrency,
            data_classification_policy=data_classification_policy,
        )
