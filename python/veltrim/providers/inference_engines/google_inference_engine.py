"""An inference engine for Google AI Studio models through its OpenAI-compatible endpoint."""

from __future__ import annotations

from typing import Sequence

from tessel.inference import ChatCompletionsEngine, _credentials_dict, _require, provider_parameters


class GoogleStudioInferenceEngine(ChatCompletionsEngine):
    """Takes the judge engine parameter map: ``credentials`` ({"api_key", "url"}), ``model``,
    ``provider``, ``provider_specific_args``, ``seed``, ``data_classification_policy`` and ``use_cache``.

    ``provider_specific_args[provider]`` holds generation parameters sent with every request.
    """

    def __init__(
        self,
        model: str | None = None,
        credentials: dict | None = None,
        provider: str | None = None,
        provider_specific_args: dict | None = None,
        seed: int | None = None,
        data_classification_policy: Sequence[str] | None = None,
        use_cache: bool = False,
        max_concurrency: int | None = None,
    ) -> None:
        name = type(self).__name__
        creds = _credentials_dict(credentials, name)
        _require(model, name, "model ('model')")
        parameters, concurrency = provider_parameters(provider_specific_args, provider, seed, max_concurrency)
        super().__init__(
            model=model,
            base_url=_require(creds.get("url") or creds.get("api_base"), name, "endpoint URL ('url')"),
            api_key=_require(creds.get("api_key"), name, "API key ('api_key')"),
            parameters=parameters,
            use_cache=use_cache,
            max_concurrency=concurrency,
            data_classification_policy=data_classification_policy,
        )
