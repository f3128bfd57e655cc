"""Runs code against the CUDA flavour, installed by `pip install .`.

Both flavours are called `corvane`, so the CUDA one runs in a subprocess whose
path holds the XLA stand-in and the test helpers but not the CPU build. Where
it is not installed its tests are skipped, unless REQUIRE_CUDA_FLAVOUR=1 (CI
sets it) makes that a failure.

CUDA_BUILD_DIR names a CUDA build tree (cmake -S . -B build/cuda) whose
modules are used instead of the installed ones, to test a branch's CUDA
flavour without installing it over everyone else's.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import HARNESS, TESTS

BUILT = ([os.path.abspath(os.path.join(os.environ["CUDA_BUILD_DIR"], "modules"))]
         if os.environ.get("CUDA_BUILD_DIR") else [])

PRELUDE = """
import json, sys
sys.path[:0] = {paths!r}
import numpy as np
"""


def run(code: str) -> dict:
    """Runs `code`, which must print one JSON value, with the CUDA flavour."""
    script = PRELUDE.format(paths=[*BUILT, str(TESTS), str(HARNESS)]) + textwrap.dedent(code)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "CPU_BUILD_DIR")}
    env["CPU_BUILD_DIR"] = "/nonexistent"  # the helpers must not pick up the CPU build
    with tempfile.TemporaryDirectory() as cwd:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True,
                              text=True, cwd=cwd, env=env, timeout=300)
    if done.returncode != 0:
        raise AssertionError(f"CUDA flavour script failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def unavailable(what: str, details: str = ""):
    """Skips a test of the CUDA flavour that lacks `what` (fails on CI)."""
    if os.environ.get("REQUIRE_CUDA_FLAVOUR") == "1":
        pytest.fail(f"{what}{':' if details else ''}\n{details}")
    pytest.skip(what)


def skip_in_a_pass_without_it():
    """SKIP_CUDA_FLAVOUR=1 skips every test of the CUDA flavour: the pass of
    tests/run against the sanitized CPU flavour sets it, as the CUDA flavour
    and its compiler are not built with sanitizers (whose runtime that pass
    preloads into every child process) and were tested in the pass before."""
    if os.environ.get("SKIP_CUDA_FLAVOUR") == "1":
        pytest.skip("the CUDA flavour is not tested in this pass (SKIP_CUDA_FLAVOUR=1)")


def installed_module(name: str) -> str:
    """The installed (or CUDA_BUILD_DIR's) CUDA flavour's file, or a skip (a
    failure on CI)."""
    skip_in_a_pass_without_it()
    probe = subprocess.run(
        [sys.executable, "-c",
         f"import sys; sys.path[:0] = {BUILT!r}; import {name}; print({name}.__file__)"],
        capture_output=True, text=True, cwd=tempfile.gettempdir(),
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    if probe.returncode != 0:
        unavailable(f"the CUDA flavour of {name} is not installed (pip install .)",
                    probe.stderr)
    return probe.stdout.strip()


def device_compiler() -> str:
    """nvcc, where CMake would find it (CUDACXX, PATH, /usr/local/cuda), or a
    skip (a failure on CI, which builds the CUDA flavour with it)."""
    skip_in_a_pass_without_it()
    for candidate in (os.environ.get("CUDACXX"), shutil.which("nvcc"),
                      "/usr/local/cuda/bin/nvcc"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    unavailable("nvcc is not installed")
