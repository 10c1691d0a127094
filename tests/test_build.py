"""The compiled modules are installed at their import paths as extension modules."""

import importlib.machinery
import importlib.util
from pathlib import Path

import pytest

from support.hostile import MODULES  # the seven modules by short name: their import paths


@pytest.mark.parametrize("name", MODULES)
def test_module_is_a_compiled_extension(name):
    spec = importlib.util.find_spec(MODULES[name])
    assert spec is not None, f"{MODULES[name]} is not installed"
    assert spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), spec.origin
    package_dir = Path(spec.origin).parent
    assert not (package_dir / f"{name}.py").exists()
