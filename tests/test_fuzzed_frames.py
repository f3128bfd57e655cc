"""Fuzzed call frames. From one valid frame per handler, a few thousand
frames with one or two fields changed (operand counts and kinds, element
types, ranks and dimensions including 0, negative and near 2^63, attribute
names, types, order and values, block sizes around 0, 32, 2^32 and 2^63) are
each called once, with a fixed seed. Every call must give the outcome that
the rules of the handler pattern give for its frame, as modelled here from
those rules: a decoding failure, a rejected description (code 3 naming the
host function), the unsupported combination, or a launch (success or a CUDA
error). A frame that the rules reject is never launched.

Frames never point a kernel at less memory than they describe: every buffer
whose description names a size that can be allocated is backed by that much
memory, with the valid frame's contents in front, and only a description
that the rules reject before any launch is left without memory. A frame that
the rules would launch but whose contents no longer fit its buffers (the
valid frame's offsets naming records of a shrunk array: the caller's to get
right) is not called. The sanitized pass of tests/run runs this under ASan
and UBSan.

A handler joins by a FuzzTarget: its valid frame and its host function's
rules (what it derives before the lookup, its supported keys, the use of
each buffer).
"""
import math
from typing import Callable, NamedTuple, Optional

import numpy as np
import pytest

import corvane
import mistrel
import xla_ffi
from multipole_calls import (CHILD_CENTERS, SUMMARIZE, TRANSLATE, TRANSLATE_XVJP, ncoef,
                             unsupported_text as multipole_unsupported_text)
from pair_calls import pair_attrs, tree_args
from pair_handler_frames import (BWD_DIRECT, BWD_LEAF_LEAF, DIRECT, LEAF_FIELD, LEAF_LEAF, LEAVES,
                                 unsupported_text)

SEED = 20240613
FRAMES_PER_HANDLER = 2000
# Descriptions of more bytes than this are left without memory.
BACKING_LIMIT = 1 << 22

S32, F16, F32, F64 = 4, 10, 11, 12
PRED, S64, U32, U64 = 1, 5, 8, 9
INT32_MAX = 2**31 - 1

# Bytes per element by XLA_FFI_DataType code (INVALID and TOKEN have none;
# the codes above 18 are 8-bit or sub-byte types, one byte at most).
BYTE_WIDTH = {0: 0, 1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 2, 8: 4, 9: 8, 10: 2, 11: 4,
              12: 8, 15: 8, 16: 2, 17: 0, 18: 16}
DATA_TYPES = range(34)  # every code the XLA FFI names

EXTENTS = [0, 1, 2, 3, 4, 5, 7, -1, -7, -2**31, -2**33 + 7, -2**63, INT32_MAX, 2**31,
           2**32 + 4, 2**40, 2**62, 2**63 - 1]
BLOCK_SIZES = [0, 1, 31, 32, 33, 64, 1024, 1025, 2**32, 2**32 + 31, 2**32 + 64, 2**63,
               2**64 - 1]
KINDS = [-1, 0, 1, 2, 3, 7, -2**31, INT32_MAX]


class Operand:
    """One argument or result as a frame describes it; `contents` is what
    backs it in the valid frame."""

    def __init__(self, array: np.ndarray):
        self.kind = xla_ffi.BUFFER
        self.dtype = xla_ffi.dtype_code(array.dtype)
        self.dims = list(array.shape)
        self.rank: Optional[int] = None  # the number of dims unless set
        self.contents = array

    def copy(self):
        other = Operand.__new__(Operand)
        other.__dict__ = {**self.__dict__, "dims": list(self.dims)}
        return other

    @property
    def frame_rank(self):
        return len(self.dims) if self.rank is None else self.rank

    def describes_array(self):
        return self.frame_rank >= 0 and all(extent >= 0 for extent in self.dims)

    def count(self):
        return math.prod(self.dims)


class Frame(NamedTuple):
    args: list   # of Operand
    rets: list   # of Operand
    attrs: list  # of (name, xla_ffi.Attr), in frame order


def scalar(value):
    return xla_ffi.attr(value)


# Outcomes of a call, as the rules give them.
DECODE, REJECT, UNSUPPORTED, LAUNCH = "decoding failure", "rejected", "unsupported", "launch"


# ---------------------------------------------------------------------------
# The rules of the host functions, written from what each kernel reads and
# writes: `uses` maps a buffer to ("records" | "values" | "indices", the
# records or elements that the kernel touches whatever the contents).

def use_is_met(operand, use, dim, element_type):
    what, at_least = use
    if not operand.describes_array():
        return False
    if operand.dtype != (S32 if what == "indices" else element_type):
        return False
    if what != "records":
        return operand.count() >= at_least
    return (operand.frame_rank >= 2 and operand.dims[1] == dim + 1
            and operand.count() >= max(at_least, operand.dims[0]) * (dim + 1))


def all_uses_met(buffers, uses, dim, element_type):
    return all(use_is_met(buffers[name], use, dim, element_type) for name, use in uses.items())


def pair_key_supported(attrs, dim, element_type, dims):
    return (attrs["radial_kernel_kind"] in (0, 1, 2) and dim in dims
            and element_type in (F32, F64))


def record_source_is_valid(operand):
    """The records buffer that dim and the element type come from."""
    return (operand.describes_array() and operand.frame_rank >= 2
            and operand.dims[1] <= INT32_MAX)


def direct_rules(target):
    def outcome(buffers, attrs):
        points = buffers["pos_mass"]
        if not record_source_is_valid(points):
            return REJECT
        block = attrs["block_size"] % 2**32
        rows = points.dims[0]
        if block == 0 or rows + block - 1 > INT32_MAX:
            return REJECT
        dim, element_type = points.dims[1] - 1, points.dtype
        if not pair_key_supported(attrs, dim, element_type, range(2, 7)):
            return UNSUPPORTED
        uses = {name: ("records", rows) for name in target.input_names}
        uses.update(softening=("values", 1), result=("records", rows))
        return LAUNCH if all_uses_met(buffers, uses, dim, element_type) else REJECT
    return outcome


def leaf_leaf_rules(target):
    def outcome(buffers, attrs):
        offsets, targets = buffers["target_leaf_offsets"], buffers["targets"]
        if not offsets.describes_array() or offsets.count() > 2**31:
            return REJECT
        if not record_source_is_valid(targets):
            return REJECT
        dim, element_type = targets.dims[1] - 1, targets.dtype
        if not pair_key_supported(attrs, dim, element_type, (2, 3)):
            return UNSUPPORTED
        uses = {name: ("indices", 0) for name in
                ("target_leaf_offsets", "source_leaf_offsets", "interaction_offsets",
                 "interaction_list")}
        uses.update({name: ("records", 0) for name in ("targets", "sources", *target.input_names,
                                                       "result")})
        uses.update(leaf_range=("indices", 2), softening=("values", 1))
        if not all_uses_met(buffers, uses, dim, element_type):
            return REJECT
        block = attrs["block_size"] % 2**32
        return REJECT if 0 < block < 32 else LAUNCH
    return outcome


def direct_contents_fit(buffers, attrs):
    return True  # every count comes from the descriptions


TREE_STRUCTURE = ("leaf_range", "target_leaf_offsets", "source_leaf_offsets",
                  "interaction_offsets", "interaction_list", "softening")


def leaf_leaf_contents_fit(buffers, attrs):
    """Whether the valid frame's offsets and lists still name only memory
    that the buffers have: every record of the leaves, every list entry and
    the offsets of every leaf that a block serves (one block per element of
    target_leaf_offsets but one, over the valid frame's leaf range)."""
    dim = buffers["targets"].dims[1] - 1
    blocks = buffers["target_leaf_offsets"].count() - 1
    needed = {"interaction_offsets": min(blocks, LEAVES.num_target_leaves) + 1,
              "source_leaf_offsets": LEAVES.source_leaf_offsets.size,
              "interaction_list": LEAVES.interaction_list.size}
    needed.update((name, len(operand.contents) * (dim + 1))
                  for name, operand in buffers.items() if name not in TREE_STRUCTURE)
    return all(buffers[name].count() >= count for name, count in needed.items())


class FuzzTarget(NamedTuple):
    name: str
    function: Callable           # the module function that gives the capsule
    host_function: str
    argument_names: tuple
    input_names: tuple           # the inputs beyond those every frame has
    valid_frame: Callable        # () -> Frame
    attr_types: dict             # name -> XLA type code of the scalar
    attr_values: dict            # name -> values worth trying
    rules: Callable              # (target) -> (buffers, attrs) -> outcome
    contents_fit: Callable       # (buffers, attrs) -> bool
    unsupported: str


PAIR_ATTR_TYPES = {"remove_self_interaction": PRED, "kahan": PRED,
                   "radial_kernel_kind": S32, "block_size": U64}
PAIR_ATTR_VALUES = {"remove_self_interaction": [np.bool_(True), np.bool_(False)],
                    "kahan": [np.bool_(True), np.bool_(False)],
                    "radial_kernel_kind": [np.int32(k) for k in KINDS],
                    "block_size": [np.uint64(b) for b in BLOCK_SIZES]}


def sorted_attrs(attrs):
    return sorted(((name, scalar(value)) for name, value in attrs.items()),
                  key=lambda item: item[0].encode())


def direct_frame(handler):
    def frame():
        rng = np.random.default_rng(1)
        inputs = [rng.uniform(size=(30, 4)).astype(np.float32) for _ in handler.input_names]
        return Frame([Operand(a) for a in (*inputs, np.full(1, 0.1, np.float32))],
                     [Operand(np.zeros((30, 4), np.float32))],
                     sorted_attrs(pair_attrs(block_size=16)))
    return frame


def leaf_leaf_frame(handler):
    def frame():
        args = [*tree_args(LEAVES, 0.1), *handler.inputs]
        return Frame([Operand(np.ascontiguousarray(a)) for a in args],
                     [Operand(np.zeros_like(LEAF_FIELD))],
                     sorted_attrs(pair_attrs(block_size=32)))
    return frame


def pair_target(handler, valid_frame, rules, contents_fit, dims):
    return FuzzTarget(handler.name, getattr(corvane, handler.name), handler.host_function,
                      handler.argument_names, handler.input_names, valid_frame(handler),
                      PAIR_ATTR_TYPES, PAIR_ATTR_VALUES, rules, contents_fit,
                      unsupported_text(handler.host_function, dims))


# The multipole handlers: one thread per parent (the elements of offsets but
# one), dim from the parents' records, the element type from coeffs_in, and
# run-time orders (p_in, pout) whose coefficient count the kernels form in 32
# bits.
MULTIPOLE_ORDERS = {2: range(1, 6), 3: range(1, 8)}


def row_length_fits(dim, order):
    return dim not in (2, 3) or (order + 1) * (order + 2) * (order + 3 if dim == 3 else 1) <= INT32_MAX


def multipole_rules(target):
    def outcome(buffers, attrs):
        offsets, parents = buffers["offsets"], buffers["parents"]
        if not offsets.describes_array() or offsets.count() > 2**31:
            return REJECT
        block = 32 if target.name == SUMMARIZE.name else attrs["block_size"] % 2**32
        num_parents = offsets.count() - 1
        if block == 0 or num_parents + block - 1 > INT32_MAX:
            return REJECT
        if not record_source_is_valid(parents):
            return REJECT
        dim, element_type = parents.dims[1] - 1, buffers["coeffs_in"].dtype
        order = attrs["p_in" if target.name == SUMMARIZE.name else "pout"]
        if (target.name == SUMMARIZE.name and order < 0) or (
                order >= 0 and not row_length_fits(dim, order)):
            return REJECT
        if target.name == TRANSLATE.name:
            # The fill's length comes before the lookup: width x product of
            # the extents, 0 bytes where an extent is 0, at most 2^64 - 1.
            result = buffers["result"]
            if (not result.describes_array()
                    or result.count() * BYTE_WIDTH.get(result.dtype, 1) >= 2**64):
                return REJECT
        p = attrs["p"]
        if dim not in MULTIPOLE_ORDERS or p not in MULTIPOLE_ORDERS[dim] or element_type not in (
                F32, F64):
            return UNSUPPORTED
        parent_rows = max(num_parents, 0) * ncoef(p, dim)
        uses = {"offsets": ("indices", 0), "parents": ("records", max(num_parents, 0)),
                "children": ("records", 0), "coeffs_in": ("values", 0), "result": ("values", 0)}
        if target.name == SUMMARIZE.name:
            uses["result"] = ("values", parent_rows)
        else:
            uses["coeffs_in"] = ("values", parent_rows)
        if target.name == TRANSLATE_XVJP.name:
            uses["coeffs_out_cot"] = ("values", 0)
        return LAUNCH if all_uses_met(buffers, uses, dim, element_type) else REJECT
    return outcome


def multipole_contents_fit(target):
    def fit(buffers, attrs):
        """Whether the valid frame's offsets (children 0 to 4) still name only
        memory the buffers have: the children's records, their input rows
        (summaries), output or cotangent rows (translations)."""
        dim = buffers["parents"].dims[1] - 1
        children = len(CHILD_CENTERS)
        needed = {"children": children * (dim + 1)}
        if target.name == SUMMARIZE.name:
            needed["coeffs_in"] = children * ncoef(attrs["p_in"], dim)
        elif attrs["pout"] >= 0:
            rows = children * ncoef(attrs["pout"], dim)
            needed["result" if target.name == TRANSLATE.name else "coeffs_out_cot"] = rows
            if target.name == TRANSLATE_XVJP.name:
                needed["result"] = children * dim
        elif target.name == TRANSLATE_XVJP.name:
            needed["result"] = children * dim
        return all(buffers[name].count() >= count for name, count in needed.items())
    return fit


ORDER_VALUES = [np.int32(v) for v in (-5, -1, 0, 1, 2, 3, 5, 7, 8, 1288, 1289, 46340, INT32_MAX)]
MULTIPOLE_ATTR_TYPES = {"p_in": S32, "kahan": PRED, "p": S32, "pout": S32, "block_size": U64}
MULTIPOLE_ATTR_VALUES = {"p_in": ORDER_VALUES, "pout": ORDER_VALUES,
                         "p": [np.int32(v) for v in (-1, 0, 1, 2, 5, 6, 7, 8, INT32_MAX)],
                         "kahan": [np.bool_(True), np.bool_(False)],
                         "block_size": [np.uint64(b) for b in BLOCK_SIZES]}


def multipole_target(handler):
    def frame():
        return Frame([Operand(np.ascontiguousarray(a)) for a in handler.default_args()],
                     [Operand(handler.default_result())], sorted_attrs(handler.default_attrs()))
    names = handler.attribute_names
    return FuzzTarget(handler.name, getattr(mistrel, handler.name), handler.host_function,
                      handler.buffer_names, (), frame,
                      {name: MULTIPOLE_ATTR_TYPES[name] for name in names},
                      {name: MULTIPOLE_ATTR_VALUES[name] for name in names},
                      multipole_rules, multipole_contents_fit(handler),
                      multipole_unsupported_text(handler.host_function))


TARGETS = [
    pair_target(DIRECT, direct_frame, direct_rules, direct_contents_fit, range(2, 7)),
    pair_target(BWD_DIRECT, direct_frame, direct_rules, direct_contents_fit, range(2, 7)),
    pair_target(LEAF_LEAF, leaf_leaf_frame, leaf_leaf_rules, leaf_leaf_contents_fit, (2, 3)),
    pair_target(BWD_LEAF_LEAF, leaf_leaf_frame, leaf_leaf_rules, leaf_leaf_contents_fit,
                (2, 3)),
    *(multipole_target(handler) for handler in (SUMMARIZE, TRANSLATE, TRANSLATE_XVJP)),
]


# ---------------------------------------------------------------------------
# What the frame decodes to, by the XLA FFI layer's rules.

SCALAR_TYPES = {PRED: np.bool_, S32: np.int32, U64: np.uint64}


def decoded_attrs(target, frame):
    """The attribute values, or None when decoding fails."""
    if [name for name, _ in frame.attrs] != sorted(target.attr_types, key=str.encode):
        return None  # a count, a name or the order differs
    values = {}
    for name, attr in frame.attrs:
        if attr.kind != xla_ffi.SCALAR or attr.dtype != target.attr_types[name]:
            return None
        values[name] = int(np.frombuffer(attr.payload, SCALAR_TYPES[attr.dtype])[0])
    return values


def expected_outcome(target, frame):
    if (len(frame.args) != len(target.argument_names) or len(frame.rets) != 1
            or any(op.kind != xla_ffi.BUFFER for op in frame.args + frame.rets)):
        return DECODE, None
    attrs = decoded_attrs(target, frame)
    if attrs is None:
        return DECODE, None
    buffers = dict(zip(target.argument_names, frame.args), result=frame.rets[0])
    return target.rules(target)(buffers, attrs), (buffers, attrs)


# ---------------------------------------------------------------------------
# Mutations: each changes one field of a frame in place.

def pick(rng, values):
    return values[rng.integers(len(values))]


def any_operand(rng, frame):
    operands = frame.args + frame.rets
    return operands[rng.integers(len(operands))] if operands else None


def change_dtype(rng, frame):
    operand = any_operand(rng, frame)
    if operand:
        common = [S32, S64, U32, F16, F32, F64]
        operand.dtype = int(pick(rng, common) if rng.random() < 0.7 else pick(rng, DATA_TYPES))


def change_extent(rng, frame):
    operand = any_operand(rng, frame)
    if operand and operand.dims:
        axis = rng.integers(len(operand.dims))
        near = operand.dims[axis]
        operand.dims[axis] = int(pick(rng, EXTENTS + [near + 1, near - 1, near * 2, near // 2]))


def change_rank(rng, frame):
    operand = any_operand(rng, frame)
    if not operand:
        return
    choice = rng.integers(4)
    if choice == 0:
        operand.dims.append(int(pick(rng, [0, 1, 2, 3])))
    elif choice == 1:
        operand.dims = operand.dims[:-1]
    elif choice == 2:
        operand.dims = [operand.count()] if operand.dims else []
    else:  # the dims stay in memory, the rank claims fewer than none
        operand.rank = int(pick(rng, [-1, -2, -2**31, -2**63]))


def change_kind(rng, frame):
    operand = any_operand(rng, frame)
    if operand:
        operand.kind = int(pick(rng, [0, 2, 3]))


def change_operand_count(rng, frame):
    choice = rng.integers(4)
    if choice == 0 and frame.args:
        del frame.args[rng.integers(len(frame.args))]
    elif choice == 1 and frame.args:
        frame.args.append(frame.args[-1].copy())
    elif choice == 2:
        frame.rets.clear()
    else:
        frame.rets.append(frame.rets[0].copy() if frame.rets else frame.args[0].copy())


def change_attr_structure(rng, frame):
    choice = rng.integers(6)
    index = rng.integers(len(frame.attrs)) if frame.attrs else 0
    if not frame.attrs:
        return
    name, attr = frame.attrs[index]
    if choice == 0:
        del frame.attrs[index]
    elif choice == 1:
        frame.attrs.append((name + "_again", attr))
    elif choice == 2:  # a misspelt name, sorted where it falls
        frame.attrs[index] = (name[:-1] + "x", attr)
        frame.attrs.sort(key=lambda item: item[0].encode())
    elif choice == 3 and len(frame.attrs) > 1:  # out of name order
        other = (index + 1) % len(frame.attrs)
        frame.attrs[index], frame.attrs[other] = frame.attrs[other], frame.attrs[index]
    elif choice == 4:  # another scalar type
        frame.attrs[index] = (name, scalar(pick(rng, [np.int64(64), np.int32(1), np.uint32(32),
                                                      np.float32(0), np.uint8(1)])))
    else:  # not a scalar
        frame.attrs[index] = (name, pick(rng, [xla_ffi.attr(np.array([1], np.int32)),
                                               xla_ffi.attr("64"), xla_ffi.attr({})]))


def change_attr_value(target):
    def change(rng, frame):
        if not frame.attrs:
            return
        index = rng.integers(len(frame.attrs))
        name = frame.attrs[index][0]
        values = target.attr_values.get(name) or pick(rng, list(target.attr_values.values()))
        frame.attrs[index] = (name, scalar(pick(rng, values)))
    return change


def mutations(target):
    # Descriptions and attribute values weigh most: they reach the host
    # function; the rest only the decoding.
    return ([change_dtype] * 3 + [change_extent] * 4 + [change_rank] * 2
            + [change_attr_value(target)] * 3
            + [change_kind, change_operand_count, change_attr_structure])


# ---------------------------------------------------------------------------
# Memory behind the descriptions, and the call.

def backing(operand):
    """(address, owner): memory of the described size holding the valid
    frame's contents in front, or no memory where the size cannot be
    allocated (or the description names none)."""
    if operand.kind != xla_ffi.BUFFER or not operand.describes_array():
        return 0, None
    size = operand.count() * BYTE_WIDTH.get(operand.dtype, 1)
    if size > BACKING_LIMIT:
        return 0, None
    allocation = np.zeros(size + 16, np.uint8)
    start = -allocation.ctypes.data % 16  # records are loaded 16 bytes at a time
    memory = allocation[start:start + size]
    contents = operand.contents.view(np.uint8).reshape(-1)
    kept = min(size, contents.size)
    memory[:kept] = contents[:kept]
    return allocation.ctypes.data + start, allocation


def operand_for_call(operand):
    """(the operand, whether memory backs its description)."""
    address, owner = backing(operand)
    return xla_ffi.Operand(operand.kind, operand.dtype, address, tuple(operand.dims), owner,
                           operand.rank), owner is not None


def check_call(target, frame):
    """Calls the frame unless the rules would launch it over memory it does
    not have; returns the outcome the rules give, or None if not called."""
    outcome, decoded = expected_outcome(target, frame)
    args = [operand_for_call(op) for op in frame.args]
    rets = [operand_for_call(op) for op in frame.rets]
    if outcome == LAUNCH and not (all(backed for _, backed in args + rets)
                                  and target.contents_fit(*decoded)):
        return None
    code, message = xla_ffi.call(target.function(), [op for op, _ in args],
                                 [op for op, _ in rets], frame.attrs, sort_attrs=False)
    if outcome == DECODE:
        assert code == 3 and message.startswith("[execute] "), message
    elif outcome == REJECT:
        assert code == 3 and message.startswith(target.host_function + ": "), message
    elif outcome == UNSUPPORTED:
        assert (code, message) == (13, target.unsupported)
    else:
        assert code == 0 or (code == 13 and message.startswith("CUDA error: ")), message
    return outcome


@pytest.mark.parametrize("target", TARGETS, ids=[t.name for t in TARGETS])
def test_mutated_frames(target):
    rng = np.random.default_rng([SEED, TARGETS.index(target)])
    operators = mutations(target)
    seen = dict.fromkeys([DECODE, REJECT, UNSUPPORTED, LAUNCH, None], 0)
    for _ in range(FRAMES_PER_HANDLER):
        frame = target.valid_frame()
        for _ in range(1 + rng.integers(2)):
            pick(rng, operators)(rng, frame)
        try:
            seen[check_call(target, frame)] += 1
        except AssertionError as failure:
            raise AssertionError(f"frame {describe(frame)}: {failure}") from None
    # The frames reach every outcome, and few are left uncalled.
    assert all(seen[outcome] > 0 for outcome in (DECODE, REJECT, UNSUPPORTED, LAUNCH)), seen
    assert seen[None] < FRAMES_PER_HANDLER // 5, seen


def describe(frame):
    def operand(op):
        return (f"(kind {op.kind}, dtype {op.dtype}, dims {op.dims}"
                + (f", rank {op.rank}" if op.rank is not None else "") + ")")
    return (f"args {[operand(op) for op in frame.args]}, "
            f"rets {[operand(op) for op in frame.rets]}, "
            f"attrs {[(name, attr.kind, attr.dtype, attr.payload) for name, attr in frame.attrs]}")
