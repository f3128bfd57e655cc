"""The handler pattern of corvane: call-frame decoding, the kernel table, the
launch and the errors a call reports, through the XLA stand-in."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvane
import xla_ffi
from conftest import HARNESS, MODULES, TESTS
from cpu_device import INVALID_VALUE, Runtime
from pair_calls import direct, pair_attrs

runtime = Runtime(corvane)

# The direct handler's call frame: stream, pos_mass, softening, local_exp,
# then remove_self_interaction, kahan, radial_kernel_kind, block_size.
POS_MASS = np.zeros((8, 4), dtype=np.float32)
SOFTENING = np.ones(1, dtype=np.float32)
LOCAL_EXP = np.zeros((8, 4), dtype=np.float32)
BAD_OPERANDS = "[execute] Failed to decode all FFI handler operands (bad operands at: "


def call_direct(args=(POS_MASS, SOFTENING), rets=(LOCAL_EXP,), attrs=None, **frame):
    return xla_ffi.call(corvane.DirectPairSummation(), list(args), list(rets),
                        pair_attrs() if attrs is None else attrs, **frame)


def with_attrs(**changes):
    attrs = pair_attrs()
    for name, value in changes.items():
        if value is None:
            del attrs[name]
        else:
            attrs[name] = value
    return attrs


DECODING_FAILURES = [
    ("frame size", dict(struct_size=160),
     "Unexpected XLA_FFI_CallFrame size: expected 168 got 160. Check installed software versions."),
    ("instantiate stage", dict(stage=xla_ffi.INSTANTIATE),
     "Wrong execution stage: expected `execute` but got `instantiate`"),
    ("prepare stage", dict(stage=xla_ffi.PREPARE),
     "Wrong execution stage: expected `execute` but got `prepare`"),
    ("initialize stage", dict(stage=xla_ffi.INITIALIZE),
     "Wrong execution stage: expected `execute` but got `initialize`"),
    ("one argument", dict(args=(POS_MASS,)),
     "[execute] Wrong number of arguments: expected 2 but got 1"),
    ("no result", dict(rets=()),
     "[execute] Wrong number of results: expected 1 but got 0"),
    ("three attributes", dict(attrs=with_attrs(kahan=None)),
     "[execute] Wrong number of attributes: expected 4 but got 3 with name(s): "
     "block_size, radial_kernel_kind, remove_self_interaction"),
    ("no attributes", dict(attrs={}),
     "[execute] Wrong number of attributes: expected 4 but got 0"),
    ("misnamed attribute", dict(attrs=with_attrs(block_size=None, block_count=np.uint64(64))),
     BAD_OPERANDS + "7)\nDiagnostics:\nAttribute name mismatch: block_count vs block_size"),
    ("block_size as S64", dict(attrs=with_attrs(block_size=np.int64(64))),
     BAD_OPERANDS + "7)\nDiagnostics:\nWrong scalar data type: expected U64 but got S64"),
    ("kahan as S32", dict(attrs=with_attrs(kahan=np.int32(1))),
     BAD_OPERANDS + "5)\nDiagnostics:\nWrong scalar data type: expected PRED but got S32"),
    ("kind as F32", dict(attrs=with_attrs(radial_kernel_kind=np.float32(0))),
     BAD_OPERANDS + "6)\nDiagnostics:\nWrong scalar data type: expected S32 but got F32"),
    ("array attribute", dict(attrs=with_attrs(remove_self_interaction=np.array([True]))),
     BAD_OPERANDS + "4)\nDiagnostics:\nWrong attribute type: expected scalar but got array"),
    ("string attribute", dict(attrs=with_attrs(kahan="yes")),
     BAD_OPERANDS + "5)\nDiagnostics:\nWrong attribute type: expected scalar but got string"),
    ("dictionary attribute", dict(attrs=with_attrs(kahan={})),
     BAD_OPERANDS + "5)\nDiagnostics:\nWrong attribute type: expected scalar but got dictionary"),
    ("argument not a buffer", dict(args=(xla_ffi.buffer(POS_MASS, kind=2), SOFTENING)),
     BAD_OPERANDS + "1)\nDiagnostics:\nWrong argument type: expected 1 but got 2"),
    ("result not a buffer", dict(rets=(xla_ffi.buffer(LOCAL_EXP, kind=2),)),
     BAD_OPERANDS + "3)\nDiagnostics:\nWrong result type: expected 1 but got 2"),
    ("no stream", dict(stream_error="stream gone"),
     BAD_OPERANDS + "0)\nDiagnostics:\nFailed to get platform stream: stream gone"),
    ("every bad operand reported", dict(args=(POS_MASS, xla_ffi.buffer(SOFTENING, kind=2)),
                                        attrs=with_attrs(block_size=np.int64(64))),
     BAD_OPERANDS + "2, 7)\nDiagnostics:\nWrong argument type: expected 1 but got 2"
     "Wrong scalar data type: expected U64 but got S64"),
]


@pytest.mark.parametrize("frame,message", [case[1:] for case in DECODING_FAILURES],
                         ids=[case[0] for case in DECODING_FAILURES])
def test_decoding_failures(frame, message):
    calls = runtime.calls()
    assert call_direct(**frame) == (3, message)
    assert runtime.calls() == calls  # the host function never ran


def test_metadata_query():
    calls = runtime.calls()
    assert call_direct(metadata=True) == (0, "", (0, 2, 1))
    assert runtime.calls() == calls


@pytest.mark.parametrize("sizes,message", [
    ((8, 36), "Unexpected XLA_FFI_Metadata_Extension size: expected at least 32 got 8. "
              "Check installed software versions."),
    ((32, 20), "Unexpected XLA_FFI_Metadata size: expected at least 36 got 20. "
               "Check installed software versions."),
])
def test_metadata_struct_sizes(sizes, message):
    assert call_direct(metadata=sizes)[:2] == (3, message)


def unsupported_text(host_function, dims):
    """The unsupported-combination text, built from its rules."""
    keys = [f"({'true' if kahan else 'false'}, {kind}, {dim}, {tvec})"
            for kahan in (True, False) for kind in (0, 1, 2) for dim in dims
            for tvec in ("float", "double")]
    return ("\nUnsupported template parameter combination for "
            f"(kahan, radial_kernel_kind, dim, tvec) in {host_function} -- Only supporting:\n"
            + ", ".join(keys))


DIRECT_UNSUPPORTED = unsupported_text("DirectPairSummationFFIHost", range(2, 7))


def test_unsupported_text_shape():
    assert len(DIRECT_UNSUPPORTED) == 1455
    assert DIRECT_UNSUPPORTED.splitlines()[2].startswith(
        "(true, 0, 2, float), (true, 0, 2, double), (true, 0, 3, float)")
    assert DIRECT_UNSUPPORTED.endswith(
        "(false, 2, 5, double), (false, 2, 6, float), (false, 2, 6, double)")


@pytest.mark.parametrize("pos_mass,attrs", [
    (np.zeros((4, 2), np.float32), {}),                       # dim 1
    (np.zeros((4, 8), np.float32), {}),                       # dim 7
    (np.zeros((4, 4), np.float32), {"radial_kernel_kind": np.int32(3)}),
    (np.zeros((4, 4), np.float32), {"radial_kernel_kind": np.int32(-1)}),
    (np.zeros((4, 4), np.float16), {}),
    (np.zeros((4, 4), np.int32), {}),
], ids=["dim 1", "dim 7", "kind 3", "kind -1", "F16", "S32"])
def test_unsupported_combination(pos_mass, attrs):
    out = np.full(pos_mass.shape, 3, pos_mass.dtype)
    calls = runtime.calls()
    code, message = call_direct(args=(pos_mass, SOFTENING), rets=(out,), attrs=with_attrs(**attrs))
    assert (code, message) == (13, DIRECT_UNSUPPORTED)
    assert runtime.calls() == calls  # nothing launched
    assert np.all(out == 3)


@pytest.mark.parametrize("rows,block,expected", [
    (0, 128, "invalid configuration argument"),      # no blocks
    (10, 1025, "invalid configuration argument"),    # more threads than a block has
])
def test_launch_rejected_by_runtime(rows, block, expected):
    pos_mass = np.ones((rows, 4), np.float32)
    out = np.full((max(rows, 1), 4), 3, np.float32)
    code, message = call_direct(args=(pos_mass, SOFTENING), rets=(out,),
                                attrs=with_attrs(block_size=np.uint64(block)))
    assert (code, message) == (13, "CUDA error: " + expected)
    assert np.all(out == 3)


def test_shared_memory_beyond_default_limit_is_rejected():
    # double dim 6: 56 bytes a record, 878 of them exceed 48 KiB.
    pos_mass = np.ones((10, 7), np.float64)
    code, message = call_direct(args=(pos_mass, np.ones(1)), rets=(np.zeros((10, 7)),),
                                attrs=with_attrs(block_size=np.uint64(878)))
    assert (code, message) == (13, "CUDA error: invalid argument")
    code, _ = call_direct(args=(pos_mass, np.ones(1)), rets=(np.zeros((10, 7)),),
                          attrs=with_attrs(block_size=np.uint64(877)))
    assert code == 0


@pytest.mark.parametrize("dtype,dim", [(np.float32, 2), (np.float64, 3), (np.float64, 6)])
def test_launch_shape(dtype, dim):
    pos_mass = np.ones((1000, dim + 1), dtype)
    out = np.zeros_like(pos_mass)
    code, _ = call_direct(args=(pos_mass, np.ones(1, dtype)), rets=(out,),
                          attrs=with_attrs(block_size=np.uint64(256)), stream=0x5EED)
    assert code == 0
    assert runtime.last_launch() == {
        "grid": (4, 1, 1), "block": (256, 1, 1),
        "shared_bytes": 256 * (dim + 1) * np.dtype(dtype).itemsize, "stream": 0x5EED}


def test_only_low_32_bits_of_block_size_count():
    pos_mass = np.random.default_rng(1).uniform(size=(200, 4)).astype(np.float32)
    code, _, wide = direct(pos_mass, 0.1, block_size=2**32 + 64)
    assert code == 0 and runtime.last_launch()["block"] == (64, 1, 1)
    _, _, narrow = direct(pos_mass, 0.1, block_size=64)
    np.testing.assert_array_equal(wide, narrow)


def test_success_makes_two_runtime_calls():
    call_direct()  # the table is built
    calls = runtime.calls()
    assert call_direct() == (0, "")
    assert runtime.calls() - calls == 2  # the launch and the last-error query


def test_pending_error_is_reported_by_next_call_and_cleared():
    pos_mass = np.random.default_rng(2).uniform(size=(20, 4)).astype(np.float32)
    runtime.raise_error(INVALID_VALUE)
    code, message, out = direct(pos_mass, 0.1)
    assert (code, message) == (13, "CUDA error: invalid argument")
    assert np.all(np.isfinite(out))  # its own launch ran
    assert direct(pos_mass, 0.1)[:2] == (0, "")


@pytest.mark.parametrize("pos_mass,attrs,fragment", [
    (xla_ffi.raw_buffer(np.float32, 0, [12]), {}, "pos_mass has 1 dimension(s)"),
    (xla_ffi.raw_buffer(np.float32, 0, []), {}, "pos_mass has 0 dimension(s)"),
    (np.zeros((4, 4), np.float32), {"block_size": np.uint64(0)}, "block_size is 0"),
    (np.zeros((4, 4), np.float32), {"block_size": np.uint64(2**32)}, "block_size is 0"),
    (xla_ffi.raw_buffer(np.float32, 0, [2**31 - 64, 4]), {"block_size": np.uint64(65)},
     "pos_mass has 2147483584 rows; with block_size 65"),
    (xla_ffi.raw_buffer(np.float32, 0, [2**32 + 4, 4]), {},
     "pos_mass has 4294967300 rows"),
], ids=["1-D", "0-D", "block 0", "block 2^32", "rows + block - 1 past int", "rows past 2^32"])
def test_calls_the_kernel_cannot_serve_are_rejected(pos_mass, attrs, fragment):
    calls = runtime.calls()
    code, message = call_direct(args=(pos_mass, SOFTENING), attrs=with_attrs(**attrs))
    assert code == 3
    assert message.startswith("DirectPairSummationFFIHost: ") and fragment in message
    assert runtime.calls() == calls  # rejected before the lookup and the launch


def test_largest_grid_passes_the_row_check():
    # rows + block - 1 = 2^31 - 1 fits; the unsupported dim then stops the call
    # before anything is launched.
    pos_mass = xla_ffi.raw_buffer(np.float32, 0, [2**31 - 64, 2])
    code, message = call_direct(args=(pos_mass, SOFTENING),
                                attrs=with_attrs(block_size=np.uint64(64)))
    assert (code, message) == (13, DIRECT_UNSUPPORTED)


def test_first_calls_from_many_threads_at_once():
    # In a fresh process, so that these calls really are the first ones and
    # build the handler object and the kernel table concurrently.
    script = textwrap.dedent("""
        import sys, threading
        import numpy as np
        sys.path[:0] = sys.argv[1:]
        import corvane
        from pair_calls import direct
        pos_mass = np.random.default_rng(0).uniform(size=(150, 4))
        start = threading.Barrier(16)
        results = [None] * 16
        def run(k):
            start.wait()
            results[k] = direct(pos_mass, 0.1, block_size=32)
        threads = [threading.Thread(target=run, args=(k,)) for k in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert all(r[:2] == (0, "") for r in results), [r[:2] for r in results]
        assert all((r[2] == results[0][2]).all() for r in results)
        print("ok")
    """)
    run = subprocess.run([sys.executable, "-c", script, str(TESTS), str(HARNESS), str(MODULES)],
                         capture_output=True, text=True, timeout=300)
    assert run.stdout.strip() == "ok", run.stderr
