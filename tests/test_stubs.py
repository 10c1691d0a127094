"""Static typing: every compiled module's stub matches what the module has at run time, and the
host package type-checks.

The stubs are read from this source tree (python/), the compiled modules are the installed ones;
mypy takes its settings from pyproject.toml ([tool.mypy])."""

import importlib
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = ROOT / "python"
CONFIG = ROOT / "pyproject.toml"

pytestmark = pytest.mark.not_under_sanitizers(reason="static checks, the same for every build")


def compiled_modules() -> list[str]:
    """Every module of the host package that has a stub: the compiled ones."""
    names = []
    for stub in sorted((SOURCES / "veltrim").rglob("*.pyi")):
        names.append(".".join(stub.relative_to(SOURCES).with_suffix("").parts))
    return names


@pytest.fixture(scope="module")
def stubtest(tmp_path_factory) -> subprocess.CompletedProcess:
    cache = tmp_path_factory.mktemp("mypy-cache")
    env = dict(os.environ, MYPYPATH=str(SOURCES), MYPY_CACHE_DIR=str(cache))
    return subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(CONFIG), *compiled_modules()],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=900,
    )


def test_every_compiled_module_has_a_stub():
    for name in compiled_modules():
        module = importlib.import_module(name)
        assert pathlib.Path(module.__file__).suffix in {".so", ".pyd"}, f"{name} has a stub but is not compiled"
    assert {"veltrim.providers.brisol", "veltrim.evaluators.impl.calvex"} <= set(compiled_modules())


@pytest.mark.parametrize("module", compiled_modules())
def test_stub_matches_the_module(stubtest, module):
    errors = [block for block in stubtest.stdout.split("\n\n") if block.startswith(f"error: {module}")]
    assert not errors, "\n\n".join(errors)


def test_stubtest_ran_clean(stubtest):
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr


def test_the_host_package_type_checks(tmp_path):
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(CONFIG)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=900,
    )
    assert done.returncode == 0, done.stdout + done.stderr
