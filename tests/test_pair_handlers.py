"""The handler pattern of corvane: call-frame decoding, the kernel table, the
launch and the errors a call reports, through the XLA stand-in, for each
direct handler with its own operands, texts and shared memory; the decoding of
a call frame for the leaf-leaf handlers too, whose own values are tested in
test_leaf_leaf_handlers."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvane
import xla_ffi
from conftest import HARNESS, MODULES, TESTS
from cpu_device import INVALID_VALUE, Queued, Runtime
from pair_handler_frames import (BAD_OPERANDS, BWD_DIRECT, BWD_LEAF_LEAF, DIRECT, LEAF_LEAF,
                                 LOCAL_EXP, unsupported_text, with_attrs)

runtime = Runtime(corvane)


@pytest.fixture(params=[DIRECT, BWD_DIRECT], ids=["direct", "bwd_direct"])
def handler(request):
    return request.param


@pytest.fixture(params=[DIRECT, BWD_DIRECT, LEAF_LEAF, BWD_LEAF_LEAF],
                ids=["direct", "bwd_direct", "leaf_leaf", "bwd_leaf_leaf"])
def any_handler(request):
    return request.param


def not_a_buffer(array):
    return xla_ffi.buffer(array, kind=2)


# (case, frame, message): the frame is the call's changes, or a function of
# the handler's default arguments that gives them; the message names operands
# by their role ({result}, {block_size}, ...), numbered per handler.
DECODING_FAILURES = [
    ("frame size", dict(struct_size=160),
     "Unexpected XLA_FFI_CallFrame size: expected 168 got 160. Check installed software versions."),
    ("instantiate stage", dict(stage=xla_ffi.INSTANTIATE),
     "Wrong execution stage: expected `execute` but got `instantiate`"),
    ("prepare stage", dict(stage=xla_ffi.PREPARE),
     "Wrong execution stage: expected `execute` but got `prepare`"),
    ("initialize stage", dict(stage=xla_ffi.INITIALIZE),
     "Wrong execution stage: expected `execute` but got `initialize`"),
    ("one argument", lambda args: dict(args=args[:1]),
     "[execute] Wrong number of arguments: expected {buffers} but got 1"),
    ("no result", dict(rets=()),
     "[execute] Wrong number of results: expected 1 but got 0"),
    ("three attributes", dict(attrs=with_attrs(kahan=None)),
     "[execute] Wrong number of attributes: expected 4 but got 3 with name(s): "
     "block_size, radial_kernel_kind, remove_self_interaction"),
    ("no attributes", dict(attrs={}),
     "[execute] Wrong number of attributes: expected 4 but got 0"),
    ("misnamed attribute", dict(attrs=with_attrs(block_size=None, block_count=np.uint64(64))),
     BAD_OPERANDS + "{block_size})\nDiagnostics:\nAttribute name mismatch: block_count vs block_size"),
    ("block_size as S64", dict(attrs=with_attrs(block_size=np.int64(64))),
     BAD_OPERANDS + "{block_size})\nDiagnostics:\nWrong scalar data type: expected U64 but got S64"),
    ("kahan as S32", dict(attrs=with_attrs(kahan=np.int32(1))),
     BAD_OPERANDS + "{kahan})\nDiagnostics:\nWrong scalar data type: expected PRED but got S32"),
    ("kind as F32", dict(attrs=with_attrs(radial_kernel_kind=np.float32(0))),
     BAD_OPERANDS + "{radial_kernel_kind})\nDiagnostics:\n"
     "Wrong scalar data type: expected S32 but got F32"),
    ("array attribute", dict(attrs=with_attrs(remove_self_interaction=np.array([True]))),
     BAD_OPERANDS + "{remove_self_interaction})\nDiagnostics:\n"
     "Wrong attribute type: expected scalar but got array"),
    ("string attribute", dict(attrs=with_attrs(kahan="yes")),
     BAD_OPERANDS + "{kahan})\nDiagnostics:\nWrong attribute type: expected scalar but got string"),
    ("dictionary attribute", dict(attrs=with_attrs(kahan={})),
     BAD_OPERANDS + "{kahan})\nDiagnostics:\n"
     "Wrong attribute type: expected scalar but got dictionary"),
    ("argument not a buffer", lambda args: dict(args=[not_a_buffer(args[0]), *args[1:]]),
     BAD_OPERANDS + "1)\nDiagnostics:\nWrong argument type: expected 1 but got 2"),
    ("result not a buffer", dict(rets=(not_a_buffer(LOCAL_EXP),)),
     BAD_OPERANDS + "{result})\nDiagnostics:\nWrong result type: expected 1 but got 2"),
    ("no stream", dict(stream_error="stream gone"),
     BAD_OPERANDS + "0)\nDiagnostics:\nFailed to get platform stream: stream gone"),
    ("every bad operand reported",
     lambda args: dict(args=[*args[:-1], not_a_buffer(args[-1])],
                       attrs=with_attrs(block_size=np.int64(64))),
     BAD_OPERANDS + "{last_argument}, {block_size})\nDiagnostics:\n"
     "Wrong argument type: expected 1 but got 2Wrong scalar data type: expected U64 but got S64"),
]


@pytest.mark.parametrize("frame,message", [case[1:] for case in DECODING_FAILURES],
                         ids=[case[0] for case in DECODING_FAILURES])
def test_decoding_failures(any_handler, frame, message):
    if callable(frame):
        frame = frame(any_handler.default_args())
    calls = runtime.calls()
    assert any_handler.call(**frame) == (3, message.format(**any_handler.operands()))
    assert runtime.calls() == calls  # the host function never ran


def test_metadata_query(any_handler):
    calls = runtime.calls()
    assert any_handler.call(metadata=True) == (0, "", (0, 2, 1))
    assert runtime.calls() == calls


@pytest.mark.parametrize("sizes,message", [
    ((8, 36), "Unexpected XLA_FFI_Metadata_Extension size: expected at least 32 got 8. "
              "Check installed software versions."),
    ((32, 20), "Unexpected XLA_FFI_Metadata size: expected at least 36 got 20. "
               "Check installed software versions."),
])
def test_metadata_struct_sizes(any_handler, sizes, message):
    assert any_handler.call(metadata=sizes)[:2] == (3, message)


def test_unsupported_text_shape(handler):
    text = unsupported_text(handler.host_function)
    assert len(text) == handler.unsupported_length
    assert text.splitlines()[2].startswith(
        "(true, 0, 2, float), (true, 0, 2, double), (true, 0, 3, float)")
    assert text.endswith(
        "(false, 2, 5, double), (false, 2, 6, float), (false, 2, 6, double)")


@pytest.mark.parametrize("pos_mass,attrs", [
    (np.zeros((4, 2), np.float32), {}),                       # dim 1
    (np.zeros((4, 8), np.float32), {}),                       # dim 7
    (np.zeros((4, 4), np.float32), {"radial_kernel_kind": np.int32(3)}),
    (np.zeros((4, 4), np.float32), {"radial_kernel_kind": np.int32(-1)}),
    (np.zeros((4, 4), np.float16), {}),
    (np.zeros((4, 4), np.int32), {}),
], ids=["dim 1", "dim 7", "kind 3", "kind -1", "F16", "S32"])
def test_unsupported_combination(handler, pos_mass, attrs):
    out = np.full(pos_mass.shape, 3, pos_mass.dtype)
    calls = runtime.calls()
    code, message = handler.call(pos_mass, rets=(out,), attrs=with_attrs(**attrs))
    assert (code, message) == (13, unsupported_text(handler.host_function))
    assert runtime.calls() == calls  # nothing launched
    assert np.all(out == 3)


@pytest.mark.parametrize("rows,block,expected", [
    (0, 128, "invalid configuration argument"),      # no blocks
    (10, 1025, "invalid configuration argument"),    # more threads than a block has
])
def test_launch_rejected_by_runtime(handler, rows, block, expected):
    pos_mass = np.ones((rows, 4), np.float32)
    out = np.full((max(rows, 1), 4), 3, np.float32)
    code, message = handler.call(pos_mass, rets=(out,),
                                 attrs=with_attrs(block_size=np.uint64(block)))
    assert (code, message) == (13, "CUDA error: " + expected)
    assert np.all(out == 3)


# The largest block whose dynamic shared memory fits the 48 KiB a block gets
# without opting in to more: tile_arrays * block * (dim + 1) * element size.
SHARED_MEMORY_LIMITS = [
    (DIRECT, np.float64, 6, 877),
    (BWD_DIRECT, np.float64, 6, 438),
    (BWD_DIRECT, np.float32, 6, 877),
    (BWD_DIRECT, np.float64, 3, 768),
]


@pytest.mark.parametrize("handler,dtype,dim,largest", SHARED_MEMORY_LIMITS,
                         ids=[f"{h.name}-{np.dtype(t).name}-dim{d}"
                              for h, t, d, _ in SHARED_MEMORY_LIMITS])
def test_shared_memory_beyond_default_limit_is_rejected(handler, dtype, dim, largest):
    pos_mass = np.ones((10, dim + 1), dtype)
    out = np.full_like(pos_mass, 3)
    code, message = handler.call(pos_mass, np.ones(1, dtype), rets=(out,),
                                 attrs=with_attrs(block_size=np.uint64(largest + 1)))
    assert (code, message) == (13, "CUDA error: invalid argument")
    assert np.all(out == 3)
    code, _ = handler.call(pos_mass, np.ones(1, dtype), rets=(out,),
                           attrs=with_attrs(block_size=np.uint64(largest)))
    assert code == 0


@pytest.mark.parametrize("dtype,dim", [(np.float32, 2), (np.float64, 3), (np.float64, 6)])
def test_launch_shape(handler, dtype, dim):
    pos_mass = np.ones((1000, dim + 1), dtype)
    out = np.zeros_like(pos_mass)
    queued = runtime.queued()
    code, _ = handler.call(pos_mass, np.ones(1, dtype), rets=(out,),
                           attrs=with_attrs(block_size=np.uint64(256)), stream=0x5EED)
    assert code == 0
    assert runtime.last_launch() == {
        "grid": (4, 1, 1), "block": (256, 1, 1),
        "shared_bytes": handler.tile_arrays * 256 * (dim + 1) * np.dtype(dtype).itemsize,
        "stream": 0x5EED}
    assert runtime.queued_since(queued) == [Queued("launch", 0x5EED)]  # the launch alone


def test_only_low_32_bits_of_block_size_count(handler):
    pos_mass = np.random.default_rng(1).uniform(size=(200, 4)).astype(np.float32)
    code, _, wide = handler.run(pos_mass, 0.1, block_size=2**32 + 64)
    assert code == 0 and runtime.last_launch()["block"] == (64, 1, 1)
    _, _, narrow = handler.run(pos_mass, 0.1, block_size=64)
    np.testing.assert_array_equal(wide, narrow)


def test_success_makes_two_runtime_calls(any_handler):
    any_handler.call()  # the table is built
    calls = runtime.calls()
    assert any_handler.call() == (0, "")
    assert runtime.calls() - calls == 2  # the launch and the last-error query


def test_pending_error_is_reported_by_next_call_and_cleared(handler):
    pos_mass = np.random.default_rng(2).uniform(size=(20, 4)).astype(np.float32)
    runtime.raise_error(INVALID_VALUE)
    code, message, out = handler.run(pos_mass, 0.1)
    assert (code, message) == (13, "CUDA error: invalid argument")
    assert np.all(np.isfinite(out))  # its own launch ran
    assert handler.run(pos_mass, 0.1)[:2] == (0, "")


@pytest.mark.parametrize("pos_mass,attrs,fragment", [
    (xla_ffi.raw_buffer(np.float32, 0, [12]), {}, "pos_mass has 1 dimension(s)"),
    (xla_ffi.raw_buffer(np.float32, 0, []), {}, "pos_mass has 0 dimension(s)"),
    (np.zeros((4, 4), np.float32), {"block_size": np.uint64(0)}, "block_size is 0"),
    (np.zeros((4, 4), np.float32), {"block_size": np.uint64(2**32)}, "block_size is 0"),
    (xla_ffi.raw_buffer(np.float32, 0, [2**31 - 64, 4]), {"block_size": np.uint64(65)},
     "pos_mass has 2147483584 rows; with block_size 65"),
    (xla_ffi.raw_buffer(np.float32, 0, [2**32 + 4, 4]), {},
     "pos_mass has 4294967300 rows"),
    # rows + block - 1 would overflow 64 bits here: the check must not form it.
    (xla_ffi.raw_buffer(np.float32, 0, [2**63 - 1, 4]), {"block_size": np.uint64(64)},
     "pos_mass has 9223372036854775807 rows"),
    (xla_ffi.raw_buffer(np.float32, 0, [2**63 - 1, 4]), {"block_size": np.uint64(48)},
     "pos_mass has 9223372036854775807 rows"),
    # Negative rows would pass a check of the upper limit alone and truncate
    # to a grid of 1 or of 2^30 blocks.
    (xla_ffi.raw_buffer(np.float32, 0, [-2**40, 4]), {},
     "pos_mass has a negative extent (-1099511627776)"),
    (xla_ffi.raw_buffer(np.float32, 0, [-2**33 + 7, 4]), {"block_size": np.uint64(3)},
     "pos_mass has a negative extent (-8589934585)"),
    (xla_ffi.raw_buffer(np.float32, 0, [8, -2**63]), {},
     "pos_mass has a negative extent (-9223372036854775808)"),
    # Two dims in memory, a rank that claims fewer than none.
    (xla_ffi.raw_buffer(np.float32, 0, [8, 4], rank=-1), {}, "pos_mass has a negative rank (-1)"),
    (xla_ffi.raw_buffer(np.float32, 0, [8, 4], rank=-2**63), {},
     "pos_mass has a negative rank (-9223372036854775808)"),
    # Truncated to 32 bits this record length would name dim 3.
    (xla_ffi.raw_buffer(np.float32, 0, [8, 2**32 + 4]), {},
     "pos_mass has records of 4294967300 values; a record length is at most 2^31 - 1"),
], ids=["1-D", "0-D", "block 0", "block 2^32", "rows + block - 1 past int", "rows past 2^32",
        "rows near 2^63", "rows near 2^63 block 48", "rows -2^40", "rows -2^33 + 7",
        "record length -2^63", "rank -1", "rank -2^63", "record length 2^32 + 4"])
def test_calls_the_kernel_cannot_serve_are_rejected(handler, pos_mass, attrs, fragment):
    calls = runtime.calls()
    code, message = handler.call(pos_mass, attrs=with_attrs(**attrs))
    assert code == 3
    assert message.startswith(handler.host_function + ": ") and fragment in message
    assert runtime.calls() == calls  # rejected before the lookup and the launch


def test_largest_grid_passes_the_row_check(handler):
    # rows + block - 1 = 2^31 - 1 fits; the unsupported dim then stops the call
    # before anything is launched.
    pos_mass = xla_ffi.raw_buffer(np.float32, 0, [2**31 - 64, 2])
    code, message = handler.call(pos_mass, attrs=with_attrs(block_size=np.uint64(64)))
    assert (code, message) == (13, unsupported_text(handler.host_function))


# (case, buffers replaced by name, message after the host function's name)
# for 30 points of dim 3 in F32: every buffer that the kernel reads or writes
# is held to the key's element type and record length and to the n records
# the kernel touches. {result} is the handler's result.
MISDESCRIBED_BUFFERS = [
    ("softening F16", {"softening": np.ones(1, np.float16)},
     "softening has element type F16; expected F32, the element type of pos_mass"),
    ("softening F64", {"softening": np.ones(1, np.float64)},
     "softening has element type F64; expected F32, the element type of pos_mass"),
    ("softening empty", {"softening": np.ones(0, np.float32)},
     "softening has 0 element(s); expected at least 1"),
    ("softening of negative rank", {"softening": xla_ffi.raw_buffer(np.float32, 0, [1], rank=-3)},
     "softening has a negative rank (-3)"),
    ("result F64", {"{result}": np.full((30, 4), 3.0)},
     "{result} has element type F64; expected F32, the element type of pos_mass"),
    ("result of dim 4", {"{result}": np.full((30, 5), 3, np.float32)},
     "{result} has records of 5 values; expected 4, dim 3 (from pos_mass) + 1"),
    ("result short of a record", {"{result}": np.full((29, 4), 3, np.float32)},
     "{result} holds 29 record(s) of 4 values; expected at least 30"),
    ("result 1-D", {"{result}": np.full(120, 3, np.float32)},
     "{result} has 1 dimension(s); expected records of shape (rows, 4)"),
    ("result of negative extent", {"{result}": xla_ffi.raw_buffer(np.float32, 0, [30, 4, -1])},
     "{result} has a negative extent (-1)"),
    # A trailing extent of 0: 30 rows of no memory.
    ("points without memory", {"pos_mass": np.zeros((30, 4, 0), np.float32)},
     "pos_mass holds 0 record(s) of 4 values; expected at least 30"),
    # The cotangent is held to pos_mass, which gives the key and n.
    ("cotangent F16", {"cotangent": np.zeros((30, 4), np.float16)},
     "cotangent has element type F16; expected F32, the element type of pos_mass"),
    ("cotangent F64", {"cotangent": np.zeros((30, 4), np.float64)},
     "cotangent has element type F64; expected F32, the element type of pos_mass"),
    ("cotangent 1-D", {"cotangent": np.zeros(120, np.float32)},
     "cotangent has 1 dimension(s); expected records of shape (rows, 4)"),
    ("cotangent of dim 2", {"cotangent": np.zeros((40, 3), np.float32)},
     "cotangent has records of 3 values; expected 4, dim 3 (from pos_mass) + 1"),
    ("cotangent short of a record", {"cotangent": np.zeros((29, 4), np.float32)},
     "cotangent holds 29 record(s) of 4 values; expected at least 30"),
]


@pytest.mark.parametrize(
    "handler,replaced,message",
    [(h, replaced, message) for h in (DIRECT, BWD_DIRECT) for _, replaced, message in
     MISDESCRIBED_BUFFERS if set(replaced) <= {*h.argument_names, "{result}"}],
    ids=[f"{h.name}-{case}" for h in (DIRECT, BWD_DIRECT) for case, replaced, _ in
         MISDESCRIBED_BUFFERS if set(replaced) <= {*h.argument_names, "{result}"}])
def test_buffers_that_disagree_with_the_key_are_rejected(handler, replaced, message):
    rng = np.random.default_rng(4)
    buffers = {name: rng.uniform(size=(30, 4)).astype(np.float32)
               for name in handler.input_names}
    buffers["softening"] = np.ones(1, np.float32)
    buffers["{result}"] = np.full((30, 4), 3, np.float32)
    buffers.update(replaced)
    result = buffers["{result}"]
    calls = runtime.calls()
    code, text = handler.call(args=[buffers[name] for name in handler.argument_names],
                              rets=(result,))
    assert (code, text) == (3, f"{handler.host_function}: "
                               + message.replace("{result}", handler.result_name))
    assert runtime.calls() == calls  # nothing launched
    if isinstance(result, np.ndarray):
        assert np.all(result == 3)


def test_an_unsupported_key_is_reported_whatever_the_other_buffers():
    # F16 points and a result of another type and shape: the combination is
    # unsupported, so that is the error, not the result's description.
    code, message = DIRECT.call(np.zeros((30, 4), np.float16),
                                rets=(np.zeros((2, 9), np.float64),))
    assert (code, message) == (13, unsupported_text(DIRECT.host_function))


def test_first_calls_from_many_threads_at_once():
    # In a fresh process, so that these calls really are the first ones and
    # build the four handler objects and kernel tables concurrently; then the
    # same calls one after another must give the same bits.
    script = textwrap.dedent("""
        import sys, threading
        import numpy as np
        sys.path[:0] = sys.argv[1:]
        import corvane
        from leaf_reference import mixed_tree, random_field
        from pair_calls import bwd_direct, bwd_leaf_leaf, direct, leaf_leaf
        rng = np.random.default_rng(0)
        pos_mass = rng.uniform(size=(150, 4))
        leaves, block, leaf_range = mixed_tree(rng, 3, np.float64)
        field = random_field(rng, len(leaves.targets), 3, np.float64)
        source_field = random_field(rng, len(leaves.sources), 3, np.float64)
        calls = [lambda: direct(pos_mass, 0.1, block_size=32),
                 lambda: bwd_direct(pos_mass, pos_mass, 0.1, block_size=32),
                 lambda: leaf_leaf(leaves, 0.1, field, block_size=block),
                 lambda: bwd_leaf_leaf(leaves, 0.1, field, source_field, block_size=block)]
        start = threading.Barrier(16)
        results = [None] * 16
        def run(k):
            start.wait()
            results[k] = calls[k % 4]()
        threads = [threading.Thread(target=run, args=(k,)) for k in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        serial = [call() for call in calls]
        assert all(r[:2] == (0, "") for r in results + serial), [r[:2] for r in results]
        assert all((r[2] == serial[k % 4][2]).all() for k, r in enumerate(results))
        print("ok")
    """)
    run = subprocess.run([sys.executable, "-c", script, str(TESTS), str(HARNESS), str(MODULES)],
                         capture_output=True, text=True, timeout=300)
    assert run.stdout.strip() == "ok", run.stderr
