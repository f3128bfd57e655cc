"""Puts the CPU flavour of the modules and the XLA stand-in on the path.

`tests/run` builds them into build/cpu (or $CPU_BUILD_DIR) first. The CUDA
flavour has the same module names, so its tests run it in a subprocess that
imports the installed modules instead (see cuda_flavour.py).
"""
import os
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent
CPU_BUILD = Path(os.environ.get("CPU_BUILD_DIR", TESTS.parent / "build" / "cpu"))
MODULES = CPU_BUILD / "modules"
HARNESS = CPU_BUILD / "harness"

if not any(MODULES.glob("corvane*.so")):
    raise RuntimeError(
        f"no CPU flavour of the modules in {MODULES}: run tests/run, which builds it")

for path in (TESTS, HARNESS, MODULES):
    sys.path.insert(0, str(path))
