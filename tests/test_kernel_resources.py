"""What the CUDA flavour's kernels ask of a GPU, checked without one.

A GPU refuses a launch whose block needs more registers than it has, with
"too many resources requested for launch", although the block's shared memory
fits; and a double reciprocal square root that flushes to zero loses subnormal
arguments and half its bits. Neither shows in the CPU flavour. So the four
kernel sources are compiled here for sm_80, sm_90 and sm_120 with the
project's device flags, and ptxas's report and the PTX are read: every block
size that a kernel's shared memory admits must fit the registers of every one
of these architectures.
"""
import concurrent.futures
import os
import re
import subprocess
import tempfile
from pathlib import Path

import pytest

import cuda_flavour
from conftest import TESTS

REPO = TESTS.parent
ARCHITECTURES = ["sm_80", "sm_90", "sm_120"]
KERNELS = {  # kernel template: (source, dims)
    "DirectPairSummation": ("direct_pair_summation.cu", (2, 3, 4, 5, 6)),
    "BwdDirectPairSummation": ("bwd_direct_pair_summation.cu", (2, 3, 4, 5, 6)),
    "LeafLeafPairSummation": ("leaf_leaf_pair_summation.cu", (2, 3)),
    "BwdLeafLeafPairSummation": ("bwd_leaf_leaf_pair_summation.cu", (2, 3)),
}
INSTANCES = [(kernel, kahan, kind, dim, dtype)
             for kernel, (_, dims) in KERNELS.items()
             for kahan in (False, True) for kind in (0, 1, 2) for dim in dims
             for dtype in ("float", "double")]

# The largest block of each kernel's launch contract: the largest whose
# shared memory fits a block's 48 KiB (1024 threads at most), as the README
# lists them. Every kernel, dim and element type not named has 1024.
CONTRACT_EXCEPTIONS = {
    ("DirectPairSummation", 6, "double"): 877,
    ("BwdDirectPairSummation", 3, "double"): 768,
    ("BwdDirectPairSummation", 4, "double"): 614,
    ("BwdDirectPairSummation", 5, "double"): 512,
    ("BwdDirectPairSummation", 6, "double"): 438,
    ("BwdDirectPairSummation", 6, "float"): 877,
    ("BwdLeafLeafPairSummation", 2, "double"): 1018,
    ("BwdLeafLeafPairSummation", 3, "double"): 764,
}


def largest_contract_block(kernel, dim, dtype):
    return CONTRACT_EXCEPTIONS.get((kernel, dim, dtype), 1024)


def largest_block_for_registers(registers):
    """The largest block whose registers a multiprocessor of compute
    capability 8.0, 9.0 or 12.0 grants, as the hardware decides: 65536 32-bit
    registers per multiprocessor and at most as many per block, at most 255 per
    thread; they are allocated per warp, registers x 32 rounded up to a
    multiple of 256, and the launch check counts the block's warps rounded up
    to a multiple of the multiprocessor's four sub-partitions (the rule of the
    CUDA toolkit's occupancy calculator, cuda_occupancy.h, which follows the
    hardware's check)."""
    if registers > 255:
        return 0
    per_warp = -(-registers * 32 // 256) * 256
    return 4 * ((65536 // 4) // per_warp) * 32


def device_flags():
    """The flags that CMakeLists.txt gives nvcc for the device code: the
    compiled code must be the code that the module ships."""
    cmake = (REPO / "CMakeLists.txt").read_text()
    found = re.findall(r'string\(APPEND CMAKE_CUDA_FLAGS "([^"]*)"\)', cmake)
    assert len(found) == 1, "CMakeLists.txt sets the CUDA flags in one place"
    return found[0].split() + ["-O3", "-DNDEBUG", "-std=c++17"]


INSTANCE_NAME = re.compile(r"_Z\d+(\w+?)ILb([01])ELi(\d)ELi(\d)E([fd])E")


def instance_of(mangled):
    kernel, kahan, kind, dim, element = INSTANCE_NAME.match(mangled).groups()
    return (kernel, kahan == "1", int(kind), int(dim),
            "double" if element == "d" else "float")


def compile_source(nvcc, source, arch, workdir):
    """ptxas's registers and spills per instance, and the PTX of each entry."""
    keep = workdir / f"{source}.{arch}"
    keep.mkdir()
    done = subprocess.run(
        [nvcc, "-I", str(REPO), *device_flags(), f"-arch={arch}", "--cubin",
         "-Xptxas", "-v", "-keep", "-keep-dir", str(keep),
         str(REPO / "pair_kernels" / source), "-o", str(keep / "kernels.cubin")],
        capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    usage, entry = {}, None
    for line in done.stderr.splitlines():
        if match := re.search(r"Function properties for (\S+)", line):
            entry = instance_of(match.group(1))
        elif match := re.search(r"(\d+) bytes spill stores, (\d+) bytes spill loads", line):
            usage[entry] = {"spill_bytes": int(match.group(1)) + int(match.group(2))}
        elif match := re.search(r"Used (\d+) registers", line):
            usage[entry]["registers"] = int(match.group(1))
    ptx = {}
    for path in keep.glob("*.ptx"):
        for text in path.read_text().split(".entry ")[1:]:
            ptx[instance_of(text)] = text
    return usage, ptx


@pytest.fixture(scope="module")
def compiled():
    """{arch: (usage, ptx)} over all instances; the twelve compilations run
    side by side."""
    nvcc = cuda_flavour.device_compiler()
    jobs = [(source, arch) for source, _ in KERNELS.values() for arch in ARCHITECTURES]
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(
            min(4, os.cpu_count() or 1)) as pool:
        results = list(pool.map(
            lambda job: compile_source(nvcc, *job, Path(tmp)), jobs))
    by_arch = {arch: ({}, {}) for arch in ARCHITECTURES}
    for (_, arch), (usage, ptx) in zip(jobs, results):
        by_arch[arch][0].update(usage)
        by_arch[arch][1].update(ptx)
    for arch, (usage, ptx) in by_arch.items():
        assert sorted(usage) == sorted(INSTANCES) == sorted(ptx), arch
    return by_arch


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_every_contract_block_size_fits_the_registers(compiled, arch):
    usage, _ = compiled[arch]
    refused = []
    for kernel, kahan, kind, dim, dtype in INSTANCES:
        registers = usage[(kernel, kahan, kind, dim, dtype)]["registers"]
        contract = largest_contract_block(kernel, dim, dtype)
        if largest_block_for_registers(registers) < contract:
            refused.append(f"{kernel} kahan={kahan} kind={kind} dim={dim} {dtype}: "
                           f"{registers} registers refuse blocks over "
                           f"{largest_block_for_registers(registers)} of {contract}")
    assert refused == []


def test_launch_bounds_are_the_largest_contract_block(compiled):
    # A smaller bound would make the GPU refuse the contract's largest blocks;
    # a larger one would let the compiler take registers that they lack.
    _, ptx = compiled["sm_90"]
    wrong = []
    for instance in INSTANCES:
        kernel, _, _, dim, dtype = instance
        header = ptx[instance].split("{", 1)[0]
        bound = re.search(r"\.maxntid (\d+), 1, 1", header)
        if not bound or int(bound.group(1)) != largest_contract_block(kernel, dim, dtype):
            wrong.append((instance, bound and bound.group(0)))
    assert wrong == []


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_reciprocal_square_root_does_not_flush(compiled, arch):
    # InverseDistance takes the device's approximate instruction of its
    # element type, without .ftz: double keeps its subnormals and full result.
    _, ptx = compiled[arch]
    wrong = []
    for instance, text in ptx.items():
        kind, dtype = instance[2], instance[4]
        instruction = "rsqrt.approx.f64" if dtype == "double" else "rsqrt.approx.f32"
        if "rsqrt.approx.ftz" in text or (instruction in text) != (kind == 0):
            wrong.append(instance)
    assert wrong == []
