"""An inference engine that answers with the user's own function."""

from __future__ import annotations

from typing import Any, Callable

from tessel.inference import FunctionInferenceEngine


class CustomFunctionInferenceEngine(FunctionInferenceEngine):
    """Calls ``scoring_fn(request)`` (or ``scoring_fn(request, context)`` when a context is given).

    ``request`` is a text prompt or a list of chat messages; the function returns the answer
    text (a number is taken as its text) and may be a coroutine function. At most
    ``num_parallel_requests`` calls run at once.
    """

    def __init__(
        self,
        scoring_fn: Callable[..., Any],
        model_name: str = "custom_fn",
        context: Any = None,
        num_parallel_requests: int = 20,
        use_cache: bool = False,
    ) -> None:
        super().__init__(
            fn=scoring_fn,
            model_name=model_name,
            context=context,
            use_cache=use_cache,
            max_concurrency=num_parallel_requests,
        )
        self.scoring_fn = scoring_fn
        self.num_parallel_requests = num_parallel_requests
