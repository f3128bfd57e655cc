"""What the CUDA flavour's kernels ask of a GPU, checked without one.

A GPU refuses a launch whose block needs more registers than it has, with
"too many resources requested for launch", although the block's shared memory
fits; a double reciprocal square root that flushes to zero loses subnormal
arguments and half its bits; a pair loop that evaluates one pair per
iteration spends a good part of its instructions on moving its sums between
registers; and a multipole instance that holds more than its registers keeps
the rest in local memory. None of this shows in the CPU flavour. So the
kernel sources of both modules are compiled here for sm_80, sm_90 and sm_120
with the project's device flags, and ptxas's report, the PTX and the SASS are
read: every block size that a pair kernel's shared memory admits, and every
block of up to 256 threads of a translation, must fit the registers of every
one of these architectures, and the multipole instances that use local
memory are the ones the README names.
"""
import concurrent.futures
import os
import re
import subprocess
import sys
from dataclasses import dataclass

import pytest

import cuda_flavour
from conftest import TESTS
from multipole_calls import ORDERS, README_PATH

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
MULTIPOLE_INSTANCE_NAME = re.compile(r"_Z\d+(\w+?)ILi(\d)ELi(\d)E([fd])E")


def instance_of(mangled):
    kernel, kahan, kind, dim, element = INSTANCE_NAME.match(mangled).groups()
    return (kernel, kahan == "1", int(kind), int(dim),
            "double" if element == "d" else "float")


def multipole_instance_of(mangled):
    kernel, p, dim, element = MULTIPOLE_INSTANCE_NAME.match(mangled).groups()
    return kernel, int(p), int(dim), "double" if element == "d" else "float"


def compile_source(nvcc, source, arch, workdir, name_of):
    """ptxas's register count and local memory (the entry's stack, its calls'
    included) per instance, the PTX of each entry, and the cubin; instances
    are named by name_of(mangled name)."""
    keep = workdir / f"{source.name}.{arch}"
    keep.mkdir()
    cubin = keep / "kernels.cubin"
    done = subprocess.run(
        [nvcc, "-I", str(REPO), *device_flags(), f"-arch={arch}", "--cubin",
         "-Xptxas", "-v", "-keep", "-keep-dir", str(keep), str(source), "-o", str(cubin)],
        capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    registers, local_bytes, entry = {}, {}, None
    for line in done.stderr.splitlines():
        if match := re.search(r"Compiling entry function '(\S+)'", line):
            entry = name_of(match.group(1))
        elif match := re.search(r"Used (\d+) registers", line):
            registers[entry] = int(match.group(1))
            stack = re.search(r"(\d+) bytes cumulative stack size", line)
            local_bytes[entry] = int(stack.group(1)) if stack else 0
    ptx = {}
    for path in keep.glob("*.ptx"):
        for text in path.read_text().split(".entry ")[1:]:
            ptx[name_of(text)] = text
    return registers, local_bytes, ptx, cubin


@dataclass
class Compiled:
    registers: dict    # instance: registers per thread
    local_bytes: dict  # instance: bytes of local memory per thread
    ptx: dict          # instance: its PTX
    cubins: list


def compile_for_every_architecture(tmp_path_factory, sources, name_of, instances):
    """{arch: Compiled} over `instances`, from every source for every
    architecture; the compilations run side by side."""
    nvcc = cuda_flavour.device_compiler()
    workdir = tmp_path_factory.mktemp("kernels")
    jobs = [(source, arch) for source in sources for arch in ARCHITECTURES]
    with concurrent.futures.ThreadPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
        results = list(pool.map(lambda job: compile_source(nvcc, *job, workdir, name_of), jobs))
    by_arch = {arch: Compiled({}, {}, {}, []) for arch in ARCHITECTURES}
    for (_, arch), (registers, local_bytes, ptx, cubin) in zip(jobs, results):
        by_arch[arch].registers.update(registers)
        by_arch[arch].local_bytes.update(local_bytes)
        by_arch[arch].ptx.update(ptx)
        by_arch[arch].cubins.append(cubin)
    for arch, built in by_arch.items():
        assert sorted(built.registers) == sorted(instances) == sorted(built.ptx), arch
    return by_arch


@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    """The pair kernels of corvane."""
    return compile_for_every_architecture(
        tmp_path_factory, [REPO / "pair_kernels" / source for source, _ in KERNELS.values()],
        instance_of, INSTANCES)


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_every_contract_block_size_fits_the_registers(compiled, arch):
    refused = []
    for kernel, kahan, kind, dim, dtype in INSTANCES:
        registers = compiled[arch].registers[(kernel, kahan, kind, dim, dtype)]
        contract = largest_contract_block(kernel, dim, dtype)
        if largest_block_for_registers(registers) < contract:
            refused.append(f"{kernel} kahan={kahan} kind={kind} dim={dim} {dtype}: "
                           f"{registers} registers refuse blocks over "
                           f"{largest_block_for_registers(registers)} of {contract}")
    assert refused == []


def test_launch_bounds_are_the_largest_contract_block(compiled):
    # A smaller bound would make the GPU refuse the contract's largest blocks;
    # a larger one would let the compiler take registers that they lack.
    ptx = compiled["sm_90"].ptx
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
    wrong = []
    for instance, text in compiled[arch].ptx.items():
        kind, dtype = instance[2], instance[4]
        instruction = "rsqrt.approx.f64" if dtype == "double" else "rsqrt.approx.f32"
        if "rsqrt.approx.ftz" in text or (instruction in text) != (kind == 0):
            wrong.append(instance)
    assert wrong == []


@pytest.fixture(scope="module")
def pair_loops(compiled):
    """{arch: {instance: its pair loop's cost}} from tools/sass_loop_cost.py."""
    sys.path.insert(0, str(REPO / "tools"))
    try:
        import sass_loop_cost
    finally:
        sys.path.pop(0)
    try:
        for tool in ("cuobjdump", "nvdisasm"):
            sass_loop_cost.find_tool(tool)
    except sass_loop_cost.MissingTool as missing:
        cuda_flavour.unavailable(str(missing))
    with concurrent.futures.ThreadPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
        listings = list(pool.map(sass_loop_cost.disassemble,
                                 [cubin for built in compiled.values() for cubin in built.cubins]))
    functions = {key: code for listing in listings for key, code in listing.items()}
    names = sass_loop_cost.demangle(sorted({mangled for _, mangled in functions}))
    loops = {arch: {} for arch in ARCHITECTURES}
    for (arch, mangled), code in functions.items():
        loops[arch][instance_of(mangled)] = sass_loop_cost.loop_cost(names[mangled], code)
    return loops


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_leaf_leaf_pair_loops_take_several_pairs_without_spills(pair_loops, arch):
    # One pair an iteration, the compensated sums move between registers for
    # every pair. The tool must also find the pair loop of every other
    # instance, with whole pairs.
    wrong = []
    for instance in INSTANCES:
        cost = pair_loops[arch][instance]
        if cost is None or cost.units_per_iteration < 1:
            wrong.append((instance, "no pair loop", cost))
        elif "LeafLeaf" in instance[0] and (cost.units_per_iteration < 2 or cost.local_memory):
            wrong.append((instance, cost))
    assert wrong == []


MULTIPOLE_KERNELS = {  # kernel template: source
    "SummarizeMultipoles": "summarize_multipoles.cu",
    "TranslateLocalToLocal": "translate_local_to_local.cu",
    "TranslateLocalToLocal_XVJP": "translate_local_to_local_xvjp.cu",
}
MULTIPOLE_INSTANCES = [(kernel, p, dim, dtype) for kernel in MULTIPOLE_KERNELS
                       for p, dim in ORDERS for dtype in ("float", "double")]
# The README promises blocks of up to this many threads for every translation
# and VJP instance; the summaries always launch 32.
TRANSLATION_BLOCK = 256


@pytest.fixture(scope="module")
def compiled_multipole(tmp_path_factory):
    """The multipole kernels of mistrel."""
    return compile_for_every_architecture(
        tmp_path_factory,
        [REPO / "multipole_kernels" / source for source in MULTIPOLE_KERNELS.values()],
        multipole_instance_of, MULTIPOLE_INSTANCES)


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_multipole_blocks_fit_the_registers(compiled_multipole, arch):
    refused = []
    for instance in MULTIPOLE_INSTANCES:
        registers = compiled_multipole[arch].registers[instance]
        block = 32 if instance[0] == "SummarizeMultipoles" else TRANSLATION_BLOCK
        if largest_block_for_registers(registers) < block:
            refused.append(f"{instance}: {registers} registers refuse blocks of {block}")
    assert refused == []


def local_memory_instances_named_by_the_readme():
    """The instances of the README's table of those that use local memory:
    per kernel, the orders (all of dim 3) in float and in double."""
    rows = re.findall(r"^ *\| `(\w+)` \| ([\d, ]*) \| ([\d, ]*) \|$",
                      open(README_PATH).read(), re.M)
    assert sorted(kernel for kernel, _, _ in rows) == sorted(MULTIPOLE_KERNELS)
    return {(kernel, int(p), 3, dtype) for kernel, *orders in rows
            for dtype, listed in zip(("float", "double"), orders)
            for p in re.findall(r"\d+", listed)}


def test_multipole_instances_with_local_memory_are_the_readmes(compiled_multipole):
    # An instance is named when it uses local memory at any of the
    # architectures; every other keeps all it holds in registers at all of
    # them.
    used = {instance for built in compiled_multipole.values()
            for instance, size in built.local_bytes.items() if size > 0}
    assert sorted(used) == sorted(local_memory_instances_named_by_the_readme())
