"""The leaf-leaf handler's own values: the grid from the target leaf offsets,
the launch, its kernel table and the errors it reports. The decoding of its
call frame, operand numbering included, is tested with every handler's in
test_pair_handlers."""
import numpy as np
import pytest

import corvane
import xla_ffi
from cpu_device import Runtime, sentinel_like
from leaf_reference import random_field, tree
from pair_calls import leaf_leaf_args, pair_attrs
from test_pair_handlers import LEAF_FIELD, LEAF_LEAF, LEAVES, unsupported_text, with_attrs

runtime = Runtime(corvane)
UNSUPPORTED = unsupported_text("LeafLeafPairSummationFFIHost", (2, 3))
INVALID_CONFIGURATION = "CUDA error: invalid configuration argument"

# The handler's arguments, operands 1 to 9 of its call frame.
ARGUMENTS = ("leaf_range", "target_leaf_offsets", "source_leaf_offsets", "interaction_offsets",
             "interaction_list", "targets", "sources", "softening", "local_exp_in")


def arguments(**replaced):
    """LEAVES' nine arguments, some replaced by name."""
    args = LEAF_LEAF.default_args()
    for name, replacement in replaced.items():
        args[ARGUMENTS.index(name)] = replacement
    return args


def call_leaf_leaf(args=None, attrs=None, **frame):
    """((code, message), out) of a call with LEAVES' arguments by default and
    block_size 32, into a result of sentinels."""
    out = sentinel_like(LEAF_FIELD.shape, np.float32)
    result = LEAF_LEAF.call(args, [out], pair_attrs(block_size=32) if attrs is None else attrs,
                            **frame)
    return result, out


def test_unsupported_text():
    assert len(UNSUPPORTED) == 665
    lines = UNSUPPORTED.split("\n")
    assert lines[:2] == ["", "Unsupported template parameter combination for (kahan, "
                         "radial_kernel_kind, dim, tvec) in LeafLeafPairSummationFFIHost "
                         "-- Only supporting:"]
    assert lines[2].startswith("(true, 0, 2, float), (true, 0, 2, double), (true, 0, 3, float)")
    assert lines[2].endswith("(false, 2, 2, double), (false, 2, 3, float), (false, 2, 3, double)")


TARGETS_DIM_4 = np.zeros((40, 5), np.float32)


@pytest.mark.parametrize("args,attrs", [
    (arguments(targets=TARGETS_DIM_4), {}),
    (arguments(targets=np.zeros((40, 2), np.float32)), {}),
    (arguments(targets=LEAVES.targets.astype(np.float16)), {}),
    (arguments(), {"radial_kernel_kind": np.int32(3)}),
    (arguments(targets=TARGETS_DIM_4), {"block_size": np.uint64(0)}),
    # 2^31 offsets pass their check, so the lookup decides.
    (arguments(target_leaf_offsets=xla_ffi.raw_buffer(np.int32, 0, [2**31]),
               targets=TARGETS_DIM_4), {}),
], ids=["dim 4", "dim 1", "F16", "kind 3", "block 0", "2^31 offsets"])
def test_unsupported_combination(args, attrs):
    calls = runtime.calls()
    result, out = call_leaf_leaf(args=args, attrs=with_attrs(**attrs))
    assert result == (13, UNSUPPORTED)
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
def test_one_block_per_target_leaf(target_leaf_offsets, grid, message):
    result, out = call_leaf_leaf(arguments(leaf_range=np.array([0, 9], np.int32),
                                           target_leaf_offsets=target_leaf_offsets))
    assert result == (13 if message else 0, message)
    assert runtime.last_launch()["grid"] == (grid, 1, 1)
    if message:
        assert np.all(out == sentinel_like(out.shape, out.dtype))


@pytest.mark.parametrize("args,fragment", [
    (arguments(target_leaf_offsets=xla_ffi.raw_buffer(np.int32, 0, [2**31 + 1])),
     "target_leaf_offsets has more than 2^31 elements"),
    (arguments(target_leaf_offsets=xla_ffi.raw_buffer(np.int32, 0, [2**16, 2**16])),
     "target_leaf_offsets has more than 2^31 elements"),
    (arguments(target_leaf_offsets=xla_ffi.raw_buffer(np.int32, 0, [2**40, 2**40, 2**40])),
     "target_leaf_offsets has more than 2^31 elements"),
    (arguments(target_leaf_offsets=xla_ffi.raw_buffer(np.int32, 0, [4, -3])),
     "target_leaf_offsets has a negative extent (-3)"),
    (arguments(targets=xla_ffi.raw_buffer(np.float32, 0, [12])), "targets has 1 dimension(s)"),
    (arguments(targets=xla_ffi.raw_buffer(np.float32, 0, [])), "targets has 0 dimension(s)"),
], ids=["2^31 + 1", "2^16 x 2^16", "beyond 64 bits", "negative", "1-D targets", "0-D targets"])
def test_calls_the_kernel_cannot_serve_are_rejected(args, fragment):
    calls = runtime.calls()
    result, out = call_leaf_leaf(args=args)
    code, message = result
    assert code == 3
    assert message.startswith("LeafLeafPairSummationFFIHost: ") and fragment in message
    assert runtime.calls() == calls  # rejected before the lookup and the launch
    assert np.all(out == sentinel_like(out.shape, out.dtype))


@pytest.mark.parametrize("dim,targets_type,sources_type,block_size,block,shared_bytes", [
    (3, np.float32, np.float32, 64, 64, 64 * 4 * 4),
    (2, np.float64, np.float64, 96, 96, 96 * 3 * 8),
    (3, np.float64, np.float64, 2**32 + 64, 64, 64 * 4 * 8),
    # The tile holds source records: their element size counts.
    (2, np.float32, np.float64, 32, 32, 32 * 3 * 8),
])
def test_launch_shape(dim, targets_type, sources_type, block_size, block, shared_bytes):
    rng = np.random.default_rng(dim)
    leaves = tree(rng, dim, targets_type, [4] * 10, [3] * 5, [[0]] * 10)
    leaves = leaves._replace(sources=leaves.sources.astype(sources_type))
    local_exp = random_field(rng, 40, dim, targets_type)
    # An empty range: nothing runs, so the mixed element types do no harm.
    args = leaf_leaf_args(leaves, 0.1, local_exp, leaf_range=(0, 0))
    assert LEAF_LEAF.call(args, [local_exp.copy()], pair_attrs(block_size=block_size),
                          stream=0x5EED) == (0, "")
    assert runtime.last_launch() == {"grid": (10, 1, 1), "block": (block, 1, 1),
                                     "shared_bytes": shared_bytes, "stream": 0x5EED}


def test_block_size_zero_reaches_the_runtime():
    result, out = call_leaf_leaf(attrs=pair_attrs(block_size=0))
    assert result == (13, INVALID_CONFIGURATION)
    assert runtime.last_launch()["block"] == (0, 1, 1)
    assert np.all(out == sentinel_like(out.shape, out.dtype))


@pytest.mark.parametrize("leaf_range,written", [((3, 5), [3, 4]), ((3, 3), [])])
def test_blocks_past_the_range_return(leaf_range, written):
    result, out = call_leaf_leaf(arguments(leaf_range=np.array(leaf_range, np.int32)))
    assert result == (0, "")
    assert runtime.last_launch()["grid"] == (10, 1, 1)
    leaf_of_target = np.repeat(np.arange(10), 4)
    touched = np.any(out != sentinel_like(out.shape, out.dtype), axis=1)
    np.testing.assert_array_equal(touched, np.isin(leaf_of_target, written))
