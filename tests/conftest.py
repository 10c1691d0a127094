"""Suite-wide settings."""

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
def no_veltrim_settings(monkeypatch):
    """None of the VELTRIM_* variables of the shell running the tests (a service URL, a judge) reaches a test."""
    for name in list(os.environ):
        if name.startswith("VELTRIM_"):
            monkeypatch.delenv(name)
