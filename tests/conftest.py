"""Suite-wide settings."""

import asyncio as _asyncio
import os

import pytest


def pytest_collection_modifyitems(config, items):
    # the sanitizer run (scripts/sanitize) skips the few tests that mean nothing there
    if os.environ.get("VELTRIM_SANITIZED") != "1":
        return
    for item in items:
        marker = item.get_closest_marker("not_under_sanitizers")
        if marker is not None:
            reason = marker.kwargs.get("reason") or (marker.args[0] if marker.args else "not under sanitizers")
            item.add_marker(pytest.mark.skip(reason=f"sanitizer run: {reason}"))


@pytest.fixture
def nothing_runs(monkeypatch):
    """Fail the test if an evaluation starts: for checks that must stop everything before it does."""
    from veltrim.evaluators.impl import calvex

    monkeypatch.setattr(calvex, "_evaluate_metrics", lambda **kw: pytest.fail("nothing may run"))
    monkeypatch.setattr(calvex, "_evaluate_metrics_async", lambda **kw: pytest.fail("nothing may run"))


@pytest.fixture
def no_veltrim_settings(monkeypatch):
    """None of the VELTRIM_* variables of the shell running the tests (a service URL, a judge) reaches a test."""
    for name in list(os.environ):
        if name.startswith("VELTRIM_"):
            monkeypatch.delenv(name)


class _Patched:
    """A module seen through a few replaced attributes; everything else is the module's own."""

    def __init__(self, module, **replaced):
        self._module = module
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(self._module, name)


class FakeClock:
    """Time that moves only when code sleeps: every sleep is recorded in `waits` and returns at once.

    `clock.install(module)` replaces the module's global `time` (monotonic, perf_counter, time,
    sleep) and `asyncio` (sleep) where it has them, so code that reads those globals at call
    time runs against this clock."""

    def __init__(self, monkeypatch):
        self._monkeypatch = monkeypatch
        self.now = 1000.0
        self.waits: list[float] = []

    def monotonic(self) -> float:
        return self.now

    def sleep(self, seconds: float) -> None:
        self.waits.append(seconds)
        self.now += seconds

    async def async_sleep(self, seconds: float, result=None):
        self.waits.append(seconds)
        self.now += seconds
        await _asyncio.sleep(0)  # still a suspension, as a real sleep is
        return result

    def install(self, module) -> "FakeClock":
        if hasattr(module, "time"):
            self._monkeypatch.setattr(module, "time", _Patched(
                module.time, monotonic=self.monotonic, perf_counter=self.monotonic, time=self.monotonic,
                sleep=self.sleep))
        if hasattr(module, "asyncio"):
            self._monkeypatch.setattr(module, "asyncio", _Patched(module.asyncio, sleep=self.async_sleep))
        return self


@pytest.fixture
def fake_clock(monkeypatch) -> FakeClock:
    """A FakeClock; install it into the modules under test."""
    return FakeClock(monkeypatch)
