#!/usr/bin/env python3
"""How tight each kernel's innermost work loop is, read from its SASS.

    tools/sass_loop_cost.py build/cuda/modules/corvane*.so [--arch sm_90] [--kernel REGEX]
                            [--listing]

For every kernel instance and architecture in the given modules or cubins it
finds the innermost loop that does the kernel's work (of the innermost loops
that do it, the one with the most floating-point arithmetic) and prints, per
unit of work (per pair for the pair kernels), the instructions that the loop
issues and the floating-point arithmetic among them (FADD, FMUL, FFMA, DADD,
DMUL, DFMA, MUFU and the half-precision forms), their ratio, and the
local-memory accesses (spilled registers) in the loop; --listing prints the
instructions that were counted under each row. Instructions on the
rare paths that the loop calls out of line (the special cases of IEEE
division, square root and the like) are not counted; the branches that reach
them are.

A pair kernel's work loop is the one that evaluates radial kernels, and its
pairs are counted by the bytes it reads from shared memory: each pair reads
one source record of dim + 1 elements, in the backward kernels its cotangent
record as well. A multipole kernel's work loop runs over a parent's children,
and each iteration forms one child's vector of ncoef(p) coefficients, the
unit there. Other kernels are shown per iteration of their loop with the most
floating-point arithmetic until a rule for their unit is added to UNIT_RULES
below.

The tool installs nothing. It needs cuobjdump and nvdisasm of CUDA 13, which
the PyPI packages nvidia-cuda-cuobjdump and nvidia-cuda-nvdisasm give, pinned
in requirements-test.txt: on PATH, or installed in the interpreter that runs
this tool (pip install -r requirements-test.txt).
"""
import argparse
import glob
import math
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

FP_ARITHMETIC = {"FADD", "FMUL", "FFMA", "FADD32I", "FMUL32I", "FFMA32I", "DADD", "DMUL",
                 "DFMA", "MUFU", "HADD2", "HMUL2", "HFMA2", "HADD2_32I", "HMUL2_32I",
                 "HFMA2_32I"}
LOCAL_MEMORY = {"LDL", "STL"}

# /*0720*/  @!P0 DFMA.RM R4, R2, R6, R8 ;  -> address, predicate, opcode, modifiers, operands
INSTRUCTION = re.compile(
    r"^\s*/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][A-Z0-9_]*)([.\w]*)\s*(.*?);")


@dataclass
class Instruction:
    address: int
    opcode: str     # without modifiers: DFMA, LDS, BRA
    modifiers: str  # .128, .U32.AND, ...
    operands: str
    predicate: str = ""  # @P0, @!P1, ...


@dataclass
class LoopCost:
    units_per_iteration: float  # 0: the loop does none
    unit: str
    instructions: int
    fp_arithmetic: int
    local_memory: int
    loop: list = field(repr=False)  # the instructions counted: the loop's common path


class MissingTool(Exception):
    pass


def find_tool(name):
    """A CUDA binary utility: from PATH, else from an nvidia-cuda-* wheel
    installed in this interpreter (nvidia/cu*/bin in its site-packages)."""
    found = shutil.which(name)
    if found:
        return found
    for path in sys.path:
        for candidate in sorted(glob.glob(os.path.join(path, "nvidia", "cu*", "bin", name))):
            if os.access(candidate, os.X_OK):
                return candidate
    raise MissingTool(
        f"{name} not found: the PyPI packages nvidia-cuda-cuobjdump and nvidia-cuda-nvdisasm, "
        "pinned in requirements-test.txt (pip install -r requirements-test.txt), give "
        "cuobjdump and nvdisasm; install them into the interpreter that runs this, or put "
        "their bin directory on PATH")


def disassemble(path):
    """{(arch, mangled function name): [Instruction]} of every cubin in `path`."""
    cuobjdump = find_tool("cuobjdump")
    nvdisasm = find_tool("nvdisasm")  # cuobjdump runs it to print SASS
    env = dict(os.environ, PATH=os.path.dirname(nvdisasm) + os.pathsep + os.environ.get("PATH", ""))
    listing = subprocess.run([cuobjdump, "-sass", path], capture_output=True, text=True,
                             env=env, check=True).stdout
    functions, arch, current = {}, None, None
    for line in listing.splitlines():
        if match := re.match(r"\s*(?:arch = |code for )(sm_\w+)", line):
            arch = match.group(1)
        elif match := re.match(r"\s*Function : (\S+)", line):
            current = functions.setdefault((arch, match.group(1)), [])
        elif current is not None and (match := INSTRUCTION.match(line)):
            current.append(Instruction(int(match.group(1), 16), match.group(3),
                                       match.group(4), match.group(5),
                                       (match.group(2) or "").strip()))
    return functions


def innermost_loops(code):
    """(first, last) instruction indices of every loop that holds no other:
    the span from a backward branch's target to the branch."""
    index_of = {instruction.address: k for k, instruction in enumerate(code)}
    loops = {}
    for k, instruction in enumerate(code):
        if instruction.opcode != "BRA":
            continue
        target = re.search(r"0x([0-9a-f]+)", instruction.operands)
        if target and int(target.group(1), 16) <= instruction.address:
            first = index_of[int(target.group(1), 16)]
            loops[first] = max(loops.get(first, k), k)  # one loop per head
    spans = sorted(loops.items())
    return [(a, b) for a, b in spans
            if not any((c, d) != (a, b) and a <= c and d <= b for c, d in spans)]


def shared_bytes_read(code):
    total = 0
    for instruction in code:
        if instruction.opcode == "LDS":
            width = re.search(r"\.(128|64|U16|S16|U8|S8)\b", instruction.modifiers)
            total += {"128": 16, "64": 8, "U16": 2, "S16": 2, "U8": 1, "S8": 1}.get(
                width.group(1) if width else "", 4)
    return total


@dataclass
class Unit:
    name: str
    is_work_loop: object   # loop's instructions -> whether it does the unit's work
    per_iteration: object  # loop's instructions -> units per iteration


def pair_kernel_unit(name):
    """Pairs of a corvane pair kernel: its work loop evaluates a radial kernel,
    which takes a MUFU for every kind, and each pair reads one source record
    from shared memory, in the backward kernels its cotangent as well."""
    match = re.match(r"(\w+PairSummation)<(true|false), (\d), (\d), (float|double)>", name)
    if not match:
        return None
    kernel, dim, element = match.group(1), int(match.group(4)), match.group(5)
    record = (dim + 1) * (8 if element == "double" else 4)
    bytes_per_pair = record * (2 if kernel.startswith("Bwd") else 1)
    # Rounded: the compiler may load a few bytes of the next iteration's
    # record ahead, or merge the loads of neighbouring records.
    return Unit("pair", lambda loop: any(i.opcode == "MUFU" for i in loop),
                lambda loop: round(shared_bytes_read(loop) / bytes_per_pair))


def multipole_kernel_unit(name):
    """Coefficients of a mistrel kernel: each iteration of its loop over a
    parent's children forms the child's ncoef(p) = C(p + dim, dim)
    coefficients (the summary's shifted child row, the translation's child
    row, the VJP's translated row that it contracts with the cotangent)."""
    match = re.match(r"(SummarizeMultipoles|TranslateLocalToLocal(?:_XVJP)?)"
                     r"<(\d+), (\d+), (?:float|double)>", name)
    if not match:
        return None
    coefficients = math.comb(int(match.group(2)) + int(match.group(3)), int(match.group(3)))
    return Unit("coef", lambda loop: True, lambda loop: coefficients)


def any_kernel_unit(name):
    """Otherwise: the loop with the most floating-point arithmetic, per iteration."""
    return Unit("iteration", lambda loop: True, lambda loop: 1.0)


# What a kernel's unit of work is, which loop does it and how many units an
# iteration does, by the demangled instance name; the first rule that answers
# applies. Of the innermost loops that do the work, the one with the most
# floating-point arithmetic is measured.
UNIT_RULES = [pair_kernel_unit, multipole_kernel_unit, any_kernel_unit]


def common_path(loop):
    """The loop's instructions less its rare paths: a forward branch that
    jumps over a call skips the out-of-line special case of an instruction
    (IEEE division or square root of a zero, subnormal or infinite operand,
    say), which the loop takes only for such operands."""
    index_of = {instruction.address: k for k, instruction in enumerate(loop)}
    rare = set()
    for k, instruction in enumerate(loop):
        target = re.search(r"0x([0-9a-f]+)", instruction.operands)
        if instruction.opcode != "BRA" or not target:
            continue
        end = index_of.get(int(target.group(1), 16))
        if end is not None and end > k and any(i.opcode == "CALL" for i in loop[k + 1:end]):
            rare.update(range(k + 1, end))
    return [instruction for k, instruction in enumerate(loop) if k not in rare]


def fp_arithmetic(code):
    return sum(instruction.opcode in FP_ARITHMETIC for instruction in code)


def loop_cost(name, code):
    unit = next(answer for rule in UNIT_RULES if (answer := rule(name)))
    loops = [code[first:last + 1] for first, last in innermost_loops(code)]
    loops = [loop for loop in loops if unit.is_work_loop(loop)]
    if not loops:
        return None
    loop = common_path(max(loops, key=fp_arithmetic))
    return LoopCost(unit.per_iteration(loop), unit.name, len(loop), fp_arithmetic(loop),
                    sum(i.opcode in LOCAL_MEMORY for i in loop), loop)


def demangle(names):
    cxxfilt = shutil.which("c++filt")
    if not cxxfilt or not names:
        return {name: name for name in names}
    out = subprocess.run([cxxfilt], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    # void DirectPairSummation<true, 0, 3, double>(...) -> DirectPairSummation<true, 0, 3, double>
    return {name: re.sub(r"^void ", "", pretty).split("(", 1)[0]
            for name, pretty in zip(names, out)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binaries", nargs="+", help="built modules (.so) or cubins")
    parser.add_argument("--arch", action="append", help="only these architectures (sm_90, ...)")
    parser.add_argument("--kernel", default="", help="only instances whose name matches this regex")
    parser.add_argument("--listing", action="store_true",
                        help="print the counted instructions of each loop, FP arithmetic marked *")
    args = parser.parse_args()

    functions = {}
    try:
        for path in args.binaries:
            functions.update(disassemble(path))
    except MissingTool as missing:
        sys.exit(str(missing))
    names = demangle(sorted({name for _, name in functions}))
    rows = []
    for (arch, mangled), code in functions.items():
        name = names[mangled]
        if (args.arch and arch not in args.arch) or not re.search(args.kernel, name):
            continue
        rows.append((name, int(arch[3:]), arch, loop_cost(name, code)))
    print(f"{'instance':<48} {'arch':<7} {'unit':<9} {'per iter':>8} {'instr/unit':>10} "
          f"{'FP/unit':>8} {'instr/FP':>8} {'local/unit':>10}")
    for name, _, arch, cost in sorted(rows, key=lambda row: row[:2]):
        if cost is None:
            print(f"{name:<48} {arch:<7} no work loop")
        elif cost.units_per_iteration == 0:
            print(f"{name:<48} {arch:<7} {cost.unit:<9} {0:>8}")
        else:
            units = cost.units_per_iteration
            print(f"{name:<48} {arch:<7} {cost.unit:<9} {units:>8g} "
                  f"{cost.instructions / units:>10.1f} {cost.fp_arithmetic / units:>8.1f} "
                  f"{cost.instructions / max(cost.fp_arithmetic, 1):>8.2f} "
                  f"{cost.local_memory / units:>10.1f}")
        if args.listing and cost is not None:
            for i in cost.loop:
                mark = "*" if i.opcode in FP_ARITHMETIC else " "
                print(f"    {mark} {i.address:05x}  {i.predicate:>5} {i.opcode + i.modifiers} "
                      f"{i.operands}")


if __name__ == "__main__":
    main()
