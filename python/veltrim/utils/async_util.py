"""Helpers to run coroutines from synchronous code and to gather them with a bound."""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
from typing import Any, Awaitable, Callable, Iterable, TypeVar

T = TypeVar("T")


async def _await(awaitable: Awaitable[T]) -> T:
    return await awaitable


def _run_to_completion(func: Callable[..., Awaitable[T]], args: tuple, kwargs: dict) -> T:
    """Call ``func`` and run what it returns on a new event loop of the current thread."""
    awaitable = func(*args, **kwargs)
    if not inspect.isawaitable(awaitable):
        raise TypeError(
            f"run_in_event_loop expects a coroutine function; {func!r} returned "
            f"{type(awaitable).__name__}, which is not awaitable"
        )
    if not asyncio.iscoroutine(awaitable):
        awaitable = _await(awaitable)
    return asyncio.run(awaitable)


def run_in_event_loop(func: Callable[..., Awaitable[T]], *args: Any, **kwargs: Any) -> T:
    """Call the coroutine function ``func(*args, **kwargs)`` and run it to completion.

    Without a running event loop in this thread the coroutine runs with
    ``asyncio.run``. When a loop is already running here (a notebook cell, or
    synchronous code called from a coroutine), the coroutine runs on a fresh
    event loop in a separate worker thread while this thread waits for it;
    the running loop is blocked for that time but nothing deadlocks.

    Returns the coroutine's result; its exception propagates unchanged.
    """
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return _run_to_completion(func, args, kwargs)
    with concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="veltrim-loop") as executor:
        return executor.submit(_run_to_completion, func, args, kwargs).result()


def _discard(awaitable: Any) -> None:
    """Make sure an awaitable that will never be awaited does not run or warn."""
    if asyncio.iscoroutine(awaitable):
        awaitable.close()
    elif isinstance(awaitable, asyncio.Future):
        awaitable.cancel()


async def gather_with_concurrency(coros: Iterable[Awaitable[Any]], max_concurrency: int = 10) -> list[Any]:
    """Await all ``coros`` with at most ``max_concurrency`` of them running at a time.

    Returns their results in input order. When one of them raises, the others
    are cancelled (those not started never start), and the first exception
    propagates; the same happens when the gathering itself is cancelled.
    """
    if isinstance(max_concurrency, bool) or not isinstance(max_concurrency, int):
        raise TypeError(
            f"Argument 'max_concurrency' has incorrect type (expected int, got {type(max_concurrency).__name__})"
        )
    if max_concurrency < 1:
        raise ValueError(f"max_concurrency must be at least 1, got {max_concurrency}")
    awaitables = list(coros)
    for awaitable in awaitables:
        if not inspect.isawaitable(awaitable):
            for other in awaitables:
                _discard(other)
            raise TypeError(f"gather_with_concurrency expects awaitables, got {type(awaitable).__name__}")

    semaphore = asyncio.Semaphore(max_concurrency)
    failed = False

    async def bounded(awaitable: Awaitable[Any]) -> Any:
        nonlocal failed
        async with semaphore:
            if failed:  # a sibling has failed: do not start more work
                _discard(awaitable)
                raise asyncio.CancelledError()
            try:
                return await awaitable
            except asyncio.CancelledError:
                raise
            except BaseException:
                # Marked before the slot is released, so no waiting awaitable starts.
                failed = True
                raise

    tasks = [asyncio.ensure_future(bounded(awaitable)) for awaitable in awaitables]
    try:
        return await asyncio.gather(*tasks)
    except BaseException:
        for task in tasks:
            task.cancel()
        # Wait until every task has really stopped, and observe their outcomes.
        await asyncio.gather(*tasks, return_exceptions=True)
        for awaitable in awaitables:
            _discard(awaitable)
        raise


def start_event_loop_run_func(func: Callable[..., T], **kwargs: Any) -> T:
    """Run ``func(**kwargs)`` with a new event loop set as this thread's current loop.

    Meant for worker threads (for example the default executor of an event
    loop), where synchronous code may need ``asyncio.get_event_loop()``. If
    ``func`` returns an awaitable, it is run to completion on that loop. The
    loop is closed afterwards and the thread is left without a current loop.
    Raises RuntimeError when called in a thread whose event loop is running.
    """
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        pass
    else:
        raise RuntimeError(
            "start_event_loop_run_func must run in a thread without a running event loop "
            "(submit it to an executor)"
        )
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        result = func(**kwargs)
        if inspect.isawaitable(result):
            result = loop.run_until_complete(result)
        return result
    finally:
        try:
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            asyncio.set_event_loop(None)
            loop.close()
