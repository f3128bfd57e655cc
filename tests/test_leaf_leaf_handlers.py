"""The leaf-leaf handlers' own values: the grid from the target leaf offsets,
the launch, their kernel tables and the errors they report. The decoding of
their call frames, operand numbering included, is tested with every
handler's in test_pair_handlers."""
import numpy as np
import pytest

import corvane
import xla_ffi
from cpu_device import Queued, Runtime, sentinel_like
from leaf_reference import random_field, tree
from pair_calls import pair_attrs, tree_args
from pair_handler_frames import (BWD_LEAF_LEAF, LEAF_FIELD, LEAF_LEAF, LEAVES, unsupported_text,
                                 with_attrs)

runtime = Runtime(corvane)
INVALID_CONFIGURATION = "CUDA error: invalid configuration argument"


@pytest.fixture(params=[LEAF_LEAF, BWD_LEAF_LEAF], ids=["leaf_leaf", "bwd_leaf_leaf"])
def handler(request):
    return request.param


def arguments(handler, **replaced):
    """LEAVES' arguments of the handler, some replaced by name."""
    args = handler.default_args()
    for name, replacement in replaced.items():
        args[handler.argument_names.index(name)] = replacement
    return args


def call(handler, args=None, attrs=None, **frame):
    """((code, message), out) of a call with LEAVES' arguments by default and
    block_size 32, into a result of sentinels."""
    out = sentinel_like(LEAF_FIELD.shape, np.float32)
    result = handler.call(args, [out], pair_attrs(block_size=32) if attrs is None else attrs,
                          **frame)
    return result, out


def unsupported(handler):
    return unsupported_text(handler.host_function, (2, 3))


def test_unsupported_text(handler):
    text = unsupported(handler)
    assert len(text) == handler.unsupported_length
    lines = text.split("\n")
    assert lines[:2] == ["", "Unsupported template parameter combination for (kahan, "
                         f"radial_kernel_kind, dim, tvec) in {handler.host_function} "
                         "-- Only supporting:"]
    assert lines[2].startswith("(true, 0, 2, float), (true, 0, 2, double), (true, 0, 3, float)")
    assert lines[2].endswith("(false, 2, 2, double), (false, 2, 3, float), (false, 2, 3, double)")


TARGETS_DIM_4 = np.zeros((40, 5), np.float32)


@pytest.mark.parametrize("replaced,attrs", [
    (dict(targets=TARGETS_DIM_4), {}),
    (dict(targets=np.zeros((40, 7), np.float32)), {}),
    (dict(targets=np.zeros((40, 2), np.float32)), {}),
    (dict(targets=LEAVES.targets.astype(np.float16)), {}),
    ({}, {"radial_kernel_kind": np.int32(3)}),
    (dict(targets=TARGETS_DIM_4), {"block_size": np.uint64(0)}),
    # 2^31 offsets pass their check, so the lookup decides.
    (dict(target_leaf_offsets=xla_ffi.raw_buffer(np.int32, 0, [2**31]), targets=TARGETS_DIM_4),
     {}),
], ids=["dim 4", "dim 6", "dim 1", "F16", "kind 3", "block 0", "2^31 offsets"])
def test_unsupported_combination(handler, replaced, attrs):
    calls = runtime.calls()
    result, out = call(handler, args=arguments(handler, **replaced), attrs=with_attrs(**attrs))
    assert result == (13, unsupported(handler))
    assert runtime.calls() == calls  # nothing launched, block_size never read
    assert np.all(out == sentinel_like(out.shape, out.dtype))


def offsets(*dims):
    """target_leaf_offsets of these dimensions, LEAVES' first offsets."""
    return LEAVES.target_leaf_offsets[:int(np.prod(dims))].reshape(dims).copy()


@pytest.mark.parametrize("target_leaf_offsets,grid,message", [
    (offsets(11), 10, ""),
    (offsets(2, 5), 9, ""),
    (offsets(1), 0, INVALID_CONFIGURATION),
    (offsets(), 0, INVALID_CONFIGURATION),
    (offsets(0), 2**32 - 1, INVALID_CONFIGURATION),
    (xla_ffi.raw_buffer(np.int32, 0, [0, 2**40]), 2**32 - 1, INVALID_CONFIGURATION),
], ids=["11", "2x5", "1", "scalar", "0", "0 x 2^40"])
def test_one_block_per_target_leaf(handler, target_leaf_offsets, grid, message):
    result, out = call(handler, arguments(handler, leaf_range=np.array([0, 9], np.int32),
                                          target_leaf_offsets=target_leaf_offsets))
    assert result == (13 if message else 0, message)
    assert runtime.last_launch()["grid"] == (grid, 1, 1)
    if message:
        assert np.all(out == sentinel_like(out.shape, out.dtype))


@pytest.mark.parametrize("replaced,fragment", [
    (dict(target_leaf_offsets=xla_ffi.raw_buffer(np.int32, 0, [2**31 + 1])),
     "target_leaf_offsets has more than 2^31 elements"),
    (dict(target_leaf_offsets=xla_ffi.raw_buffer(np.int32, 0, [2**16, 2**16])),
     "target_leaf_offsets has more than 2^31 elements"),
    (dict(target_leaf_offsets=xla_ffi.raw_buffer(np.int32, 0, [2**40, 2**40, 2**40])),
     "target_leaf_offsets has more than 2^31 elements"),
    (dict(target_leaf_offsets=xla_ffi.raw_buffer(np.int32, 0, [4, -3])),
     "target_leaf_offsets has a negative extent (-3)"),
    (dict(targets=xla_ffi.raw_buffer(np.float32, 0, [12])), "targets has 1 dimension(s)"),
    (dict(targets=xla_ffi.raw_buffer(np.float32, 0, [])), "targets has 0 dimension(s)"),
], ids=["2^31 + 1", "2^16 x 2^16", "beyond 64 bits", "negative", "1-D targets", "0-D targets"])
def test_calls_the_kernel_cannot_serve_are_rejected(handler, replaced, fragment):
    calls = runtime.calls()
    (code, message), out = call(handler, args=arguments(handler, **replaced))
    assert code == 3
    assert message.startswith(handler.host_function + ": ") and fragment in message
    assert runtime.calls() == calls  # rejected before the lookup and the launch
    assert np.all(out == sentinel_like(out.shape, out.dtype))


# (case, buffers replaced by name, message after the host function's name)
# over LEAVES (dim 3, F32): every buffer is held to the key's element type
# (S32 for the leaf structures) and record length, leaf_range to the two
# values every block reads, softening to its one value. {result} is the
# handler's result.
MISDESCRIBED_BUFFERS = [
    # The tile holds source records of the targets' layout: sources of another
    # type or length would be read past the block's shared memory.
    ("sources F64", {"sources": LEAVES.sources.astype(np.float64)},
     "sources has element type F64; expected F32, the element type of targets"),
    ("sources of dim 4", {"sources": np.zeros((15, 5), np.float32)},
     "sources has records of 5 values; expected 4, dim 3 (from targets) + 1"),
    ("sources 1-D", {"sources": np.zeros(60, np.float32)},
     "sources has 1 dimension(s); expected records of shape (rows, 4)"),
    # 40 rows the offsets may name, in no memory.
    ("targets without memory", {"targets": np.zeros((40, 4, 0), np.float32)},
     "targets holds 0 record(s) of 4 values; expected at least 40"),
    ("softening F64", {"softening": np.ones(1, np.float64)},
     "softening has element type F64; expected F32, the element type of targets"),
    ("softening empty", {"softening": np.ones(0, np.float32)},
     "softening has 0 element(s); expected at least 1"),
    ("leaf_range of one value", {"leaf_range": np.array([0], np.int32)},
     "leaf_range has 1 element(s); expected at least 2"),
    ("leaf_range S64", {"leaf_range": np.array([0, 10], np.int64)},
     "leaf_range has element type S64; expected S32"),
    ("target_leaf_offsets F32",
     {"target_leaf_offsets": LEAVES.target_leaf_offsets.astype(np.float32)},
     "target_leaf_offsets has element type F32; expected S32"),
    ("source_leaf_offsets S64",
     {"source_leaf_offsets": LEAVES.source_leaf_offsets.astype(np.int64)},
     "source_leaf_offsets has element type S64; expected S32"),
    ("interaction_offsets U32",
     {"interaction_offsets": LEAVES.interaction_offsets.astype(np.uint32)},
     "interaction_offsets has element type U32; expected S32"),
    ("interaction_offsets of negative rank",
     {"interaction_offsets": xla_ffi.raw_buffer(np.int32, 0, [11], rank=-1)},
     "interaction_offsets has a negative rank (-1)"),
    # Null and empty, but still a list of source-leaf indices.
    ("null interaction_list S64", {"interaction_list": xla_ffi.raw_buffer(np.int64, 0, [0])},
     "interaction_list has element type S64; expected S32"),
    ("local_exp_in F64", {"local_exp_in": LEAF_FIELD.astype(np.float64)},
     "local_exp_in has element type F64; expected F32, the element type of targets"),
    ("target_cotangent F16", {"target_cotangent": LEAF_FIELD.astype(np.float16)},
     "target_cotangent has element type F16; expected F32, the element type of targets"),
    ("source_cotangent of dim 2", {"source_cotangent": np.zeros((20, 3), np.float32)},
     "source_cotangent has records of 3 values; expected 4, dim 3 (from targets) + 1"),
    ("source_cotangent of negative extent",
     {"source_cotangent": xla_ffi.raw_buffer(np.float32, 0, [-15, 4])},
     "source_cotangent has a negative extent (-15)"),
    ("result F64", {"{result}": sentinel_like((40, 4), np.float64)},
     "{result} has element type F64; expected F32, the element type of targets"),
    ("result of dim 2", {"{result}": sentinel_like((40, 3), np.float32)},
     "{result} has records of 3 values; expected 4, dim 3 (from targets) + 1"),
]
RESULT_NAMES = {"LeafLeafPairSummation": "local_exp_out",
                "BwdLeafLeafPairSummation": "target_pos_mass_grad"}


@pytest.mark.parametrize(
    "handler,replaced,message",
    [(h, replaced, message) for h in (LEAF_LEAF, BWD_LEAF_LEAF) for _, replaced, message in
     MISDESCRIBED_BUFFERS if set(replaced) <= {*h.argument_names, "{result}"}],
    ids=[f"{h.name}-{case}" for h in (LEAF_LEAF, BWD_LEAF_LEAF) for case, replaced, _ in
         MISDESCRIBED_BUFFERS if set(replaced) <= {*h.argument_names, "{result}"}])
def test_buffers_that_disagree_with_the_key_are_rejected(handler, replaced, message):
    replaced = dict(replaced)
    out = replaced.pop("{result}", sentinel_like(LEAF_FIELD.shape, np.float32))
    calls = runtime.calls()
    result = handler.call(arguments(handler, **replaced), [out], pair_attrs(block_size=32))
    assert result == (3, f"{handler.host_function}: "
                         + message.replace("{result}", RESULT_NAMES[handler.name]))
    assert runtime.calls() == calls  # nothing launched
    assert np.all(out == sentinel_like(out.shape, out.dtype))


@pytest.mark.parametrize("replaced,message", [
    (dict(targets=xla_ffi.raw_buffer(np.float32, 0, [40, 2, -1])),
     "targets has a negative extent (-1)"),
    (dict(targets=xla_ffi.raw_buffer(np.float32, 0, [40, 4], rank=-1)),
     "targets has a negative rank (-1)"),
    (dict(target_leaf_offsets=xla_ffi.raw_buffer(np.int32, 0, [11], rank=-5)),
     "target_leaf_offsets has a negative rank (-5)"),
], ids=["targets of negative extent", "targets of negative rank", "offsets of negative rank"])
def test_descriptions_the_key_comes_from_are_judged_first(handler, replaced, message):
    # Before the lookup, so even with an unsupported kind: the key and the
    # grid cannot be taken from them.
    calls = runtime.calls()
    result, _ = call(handler, args=arguments(handler, **replaced),
                     attrs=with_attrs(radial_kernel_kind=np.int32(7)))
    assert result == (3, f"{handler.host_function}: {message}")
    assert runtime.calls() == calls


def fields_for(handler, leaves, dtype):
    """The handler's trailing inputs for a tree: a field (or cotangent) per
    target, and for the backward handler a cotangent per source."""
    rng = np.random.default_rng(5)
    dim = leaves.targets.shape[1] - 1
    per_target = random_field(rng, len(leaves.targets), dim, dtype)
    return [per_target, random_field(rng, len(leaves.sources), dim, dtype)][:len(handler.inputs)]


@pytest.mark.parametrize("dim,element_type,block_size,block,record_bytes", [
    (3, np.float32, 64, 64, 4 * 4),
    (2, np.float64, 96, 96, 3 * 8),
    (3, np.float64, 2**32 + 64, 64, 4 * 8),
])
def test_launch_shape(handler, dim, element_type, block_size, block, record_bytes):
    leaves = tree(np.random.default_rng(dim), dim, element_type, [4] * 10, [3] * 5, [[0]] * 10)
    # An empty range: nothing runs.
    args = [*tree_args(leaves, 0.1, leaf_range=(0, 0)), *fields_for(handler, leaves, element_type)]
    out = np.zeros_like(leaves.targets)
    queued = runtime.queued()
    assert handler.call(args, [out], pair_attrs(block_size=block_size), stream=0x5EED) == (0, "")
    assert runtime.last_launch() == {
        "grid": (10, 1, 1), "block": (block, 1, 1),
        "shared_bytes": handler.tile_arrays * block * record_bytes, "stream": 0x5EED}
    assert runtime.queued_since(queued) == [Queued("launch", 0x5EED)]  # the launch alone


# The largest block whose dynamic shared memory and the 256 static bytes of
# the segment table fit the 48 KiB a block gets without opting in to more.
@pytest.mark.parametrize("dim,largest", [(3, 764), (2, 1018)])
def test_shared_memory_with_the_segment_table(dim, largest):
    leaves = tree(np.random.default_rng(dim), dim, np.float64, [4] * 10, [3] * 5, [[0]] * 10)
    args = [*tree_args(leaves, 0.1), *fields_for(BWD_LEAF_LEAF, leaves, np.float64)]
    out = np.full_like(leaves.targets, 3)
    assert BWD_LEAF_LEAF.call(args, [out], pair_attrs(block_size=largest + 1)) == (
        13, "CUDA error: invalid argument")
    assert np.all(out == 3)
    assert BWD_LEAF_LEAF.call(args, [out], pair_attrs(block_size=largest)) == (0, "")
    assert np.all(np.isfinite(out))


@pytest.mark.parametrize("block_size,block", [(1, 1), (31, 31), (2**32 + 31, 31)])
def test_blocks_smaller_than_a_batch_of_the_list_are_rejected(handler, block_size, block):
    # Threads 0 to 31 load a batch of the interaction list; a smaller block
    # would walk entries that no thread wrote.
    calls = runtime.calls()
    result, out = call(handler, attrs=pair_attrs(block_size=block_size))
    assert result == (3, f"{handler.host_function}: block_size {block_size} gives blocks of "
                         f"{block} threads; a leaf-leaf block needs at least 32, one per entry "
                         "of a batch of the interaction list")
    assert runtime.calls() == calls
    assert np.all(out == sentinel_like(out.shape, out.dtype))


def test_block_size_zero_reaches_the_runtime(handler):
    result, out = call(handler, attrs=pair_attrs(block_size=0))
    assert result == (13, INVALID_CONFIGURATION)
    assert runtime.last_launch()["block"] == (0, 1, 1)
    assert np.all(out == sentinel_like(out.shape, out.dtype))


@pytest.mark.parametrize("leaf_range,written", [((3, 5), [3, 4]), ((3, 3), [])])
def test_blocks_past_the_range_return(handler, leaf_range, written):
    result, out = call(handler, arguments(handler, leaf_range=np.array(leaf_range, np.int32)))
    assert result == (0, "")
    assert runtime.last_launch()["grid"] == (10, 1, 1)
    leaf_of_target = np.repeat(np.arange(10), 4)
    touched = np.any(out != sentinel_like(out.shape, out.dtype), axis=1)
    np.testing.assert_array_equal(touched, np.isin(leaf_of_target, written))
