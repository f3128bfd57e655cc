"""The handler pattern in mistrel's three handlers: call-frame decoding with
their own operand numbering, the kernel table and its unsupported text, the
launch of one thread per parent, the zero fill of the translation, and the
calls the host functions reject before anything is queued."""
import numpy as np
import pytest

import mistrel
import xla_ffi
from cpu_device import INVALID_VALUE, Queued, Runtime
from multipole_calls import (HANDLERS, SUMMARIZE, TRANSLATE, TRANSLATE_XVJP, nodes,
                             unsupported_text)

runtime = Runtime(mistrel)
BAD_OPERANDS = "[execute] Failed to decode all FFI handler operands (bad operands at: "


@pytest.fixture(params=HANDLERS, ids=[h.name for h in HANDLERS])
def handler(request):
    return request.param


def not_a_buffer(array):
    return xla_ffi.buffer(array, kind=2)


def wrong_type(handler, name):
    """The attribute `name` with another scalar type than its binding's."""
    value = handler.default_attrs()[name]
    return np.int64(value) if not isinstance(value, np.int64) else np.int32(value)


# Wrong names that sort where the right ones do, so that only one mismatches.
MISNAMED = {"p": "o", "block_size": "block_count"}

# (case, frame changes as a function of the handler, message with operands
# named by role and numbered per handler)
DECODING_FAILURES = [
    ("frame size", lambda h: dict(struct_size=160),
     "Unexpected XLA_FFI_CallFrame size: expected 168 got 160. Check installed software versions."),
    ("prepare stage", lambda h: dict(stage=xla_ffi.PREPARE),
     "Wrong execution stage: expected `execute` but got `prepare`"),
    ("one argument", lambda h: dict(args=h.default_args()[:1]),
     "[execute] Wrong number of arguments: expected {buffers} but got 1"),
    ("no result", lambda h: dict(rets=()),
     "[execute] Wrong number of results: expected 1 but got 0"),
    ("no attributes", lambda h: dict(attrs={}),
     "[execute] Wrong number of attributes: expected 3 but got 0"),
    ("first attribute as S64/S32",
     lambda h: dict(attrs=h.attrs(**{h.attribute_names[0]: wrong_type(h, h.attribute_names[0])})),
     BAD_OPERANDS + "{first})\nDiagnostics:\nWrong scalar data type: expected {first_type}"),
    ("last attribute misnamed",
     lambda h: dict(attrs=h.attrs(**{h.attribute_names[2]: None,
                                     MISNAMED[h.attribute_names[2]]:
                                         h.default_attrs()[h.attribute_names[2]]})),
     BAD_OPERANDS + "{last})\nDiagnostics:\nAttribute name mismatch: {misnamed} vs {last_name}"),
    ("argument not a buffer", lambda h: dict(args=[not_a_buffer(h.default_args()[0]),
                                                   *h.default_args()[1:]]),
     BAD_OPERANDS + "1)\nDiagnostics:\nWrong argument type: expected 1 but got 2"),
    ("result not a buffer", lambda h: dict(rets=[not_a_buffer(h.default_result())]),
     BAD_OPERANDS + "{result})\nDiagnostics:\nWrong result type: expected 1 but got 2"),
    ("no stream", lambda h: dict(stream_error="stream gone"),
     BAD_OPERANDS + "0)\nDiagnostics:\nFailed to get platform stream: stream gone"),
]


@pytest.mark.parametrize("frame,message", [case[1:] for case in DECODING_FAILURES],
                         ids=[case[0] for case in DECODING_FAILURES])
def test_decoding_failures(handler, frame, message):
    numbers = handler.operands()
    first, last = handler.attribute_names[0], handler.attribute_names[2]
    first_type = {"p_in": "S32 but got S64", "pout": "S32 but got S64"}[first]
    expected = message.format(first=numbers[first], first_type=first_type,
                              last=numbers[last], last_name=last, misnamed=MISNAMED[last],
                              **numbers)
    result = handler.default_result()
    before = result.copy()
    calls = runtime.calls()
    frame = frame(handler)
    frame.setdefault("rets", [result])
    assert handler.call(**frame) == (3, expected)
    assert runtime.calls() == calls  # the host function never ran: nothing cleared
    np.testing.assert_array_equal(result, before)


def test_attribute_numbering_of_the_summaries():
    # The summaries' attributes are p_in (6), kahan (7) and p (8), whatever
    # their order in the frame (sorted by name: kahan, p, p_in).
    message = SUMMARIZE.call(attrs=SUMMARIZE.attrs(kahan=np.int32(1), p=np.float32(2)))[1]
    assert message == (BAD_OPERANDS + "7, 8)\nDiagnostics:\n"
                       "Wrong scalar data type: expected PRED but got S32"
                       "Wrong scalar data type: expected S32 but got F32")


def test_metadata_query(handler):
    calls = runtime.calls()
    assert handler.call(metadata=True) == (0, "", (0, 2, 1))
    assert runtime.calls() == calls


def test_unsupported_text_shape(handler):
    text = unsupported_text(handler.host_function)
    assert len(text) == handler.unsupported_length
    assert text.splitlines()[2].startswith(
        "(1, 2, float), (1, 2, double), (1, 3, float), (1, 3, double), (2, 2, float)")
    assert text.endswith("(6, 3, float), (6, 3, double), (7, 3, float), (7, 3, double)")


def dim2_args(handler):
    """The default arguments with nodes of dim 2."""
    args = handler.default_args()
    args[2] = nodes([[0.0, 0.0]] * 2, [3, 3], np.float32)
    args[3] = nodes([[0.5, 0.5]] * 5, [0] * 5, np.float32)
    return args


@pytest.mark.parametrize("change", [
    lambda h: (h.default_args(), {"p": np.int32(0)}),
    lambda h: (h.default_args(), {"p": np.int32(8)}),
    lambda h: (dim2_args(h), {"p": np.int32(6)}),
    lambda h: ([*h.default_args()[:2], nodes([[0.0] * 4] * 2, [0, 0], np.float32),
                *h.default_args()[3:]], {}),  # dim 4
    lambda h: ([h.default_args()[0], h.default_args()[1].astype(np.float16),
                *h.default_args()[2:]], {}),  # F16 coefficients beside F32 nodes
], ids=["p 0", "p 8", "p 6 dim 2", "dim 4", "F16 coeffs_in"])
def test_unsupported_combination(handler, change):
    args, attrs = change(handler)
    result = handler.default_result()
    calls = runtime.calls()
    code, message = handler.call(args=args, rets=[result], attrs=handler.attrs(**attrs))
    assert (code, message) == (13, unsupported_text(handler.host_function))
    # Only the translation queues its fill before the lookup.
    fills = 1 if handler is TRANSLATE else 0
    assert runtime.calls() - calls == fills
    assert np.all(result == 0) if fills else np.all(result == 3)


# (handler, offsets, block_size, grid the runtime sees)
NO_PARENTS = [(h, offsets, block, grid) for h in HANDLERS for offsets, block, grid in [
    (np.zeros(1, np.int32), 32, 0),          # no parents
    (np.zeros(0, np.int32), 32, 0),          # num_parents -1
]] + [(h, np.zeros(0, np.int32), 1, 2**32 - 1)  # -1 blocks, as the runtime sees them
      for h in (TRANSLATE, TRANSLATE_XVJP)]   # (the summaries always launch 32)


@pytest.mark.parametrize("handler,offsets,block,grid", NO_PARENTS,
                         ids=[f"{h.name}-{len(o) - 1} parents-block {b}"
                              for h, o, b, _ in NO_PARENTS])
def test_launch_without_parents_is_rejected_by_the_runtime(handler, offsets, block, grid):
    result = handler.default_result()
    attrs = handler.attrs(block_size=np.uint64(block)) if handler is not SUMMARIZE else None
    code, message = handler.call(args=[offsets, *handler.default_args()[1:]], rets=[result],
                                 attrs=attrs)
    assert (code, message) == (13, "CUDA error: invalid configuration argument")
    assert runtime.last_launch()["grid"] == (grid, 1, 1)
    assert np.all(result == (0 if handler is TRANSLATE else 3))


@pytest.mark.parametrize("handler,block_size,grid,block", [
    (SUMMARIZE, None, 2, 32),            # 33 parents: two blocks of 32, always
    (TRANSLATE, 4, 9, 4),
    (TRANSLATE_XVJP, 2**32 + 64, 1, 64),  # only the low 32 bits count
])
def test_launch_shape(handler, block_size, grid, block):
    offsets = np.zeros(34, np.int32)  # 33 parents, all with empty ranges
    parents = nodes([[0.0] * 3] * 33, [0] * 33, np.float32)
    attrs = handler.attrs(**({} if block_size is None else {"block_size": np.uint64(block_size)}))
    rets = [np.zeros((33, 10), np.float32)] if handler is SUMMARIZE else None
    coeffs = np.zeros(33 * 10, np.float32)  # a row per parent for the translations
    queued = runtime.queued()
    code, _ = handler.call(args=[offsets, coeffs, parents, *handler.default_args()[3:]],
                           rets=rets, attrs=attrs, stream=0xC0FFEE)
    assert code == 0
    assert runtime.last_launch() == {"grid": (grid, 1, 1), "block": (block, 1, 1),
                                     "shared_bytes": 0, "stream": 0xC0FFEE}
    # The translation clears its whole result on the call's stream before the
    # launch, so that the launch's writes land on zeros.
    fill = ([Queued("fill", 0xC0FFEE, handler.default_result().nbytes)]
            if handler is TRANSLATE else [])
    assert runtime.queued_since(queued) == [*fill, Queued("launch", 0xC0FFEE)]


def test_success_makes_its_runtime_calls(handler):
    handler.call()  # the table is built
    calls = runtime.calls()
    assert handler.call() == (0, "")
    assert runtime.calls() - calls == handler.runtime_calls


def test_pending_error_is_reported_and_cleared(handler):
    runtime.raise_error(INVALID_VALUE)
    result = handler.default_result()
    assert handler.call(rets=[result]) == (13, "CUDA error: invalid argument")
    assert not np.any(result == 3)  # its own launch ran
    assert handler.call() == (0, "")


@pytest.mark.parametrize("change,fragment", [
    (lambda h: {"args": [np.zeros((1, 3), np.int32), *h.default_args()[1:]]}, None),
    (lambda h: {"args": [xla_ffi.raw_buffer(np.int32, 0, [2**31 + 1]), *h.default_args()[1:]]},
     "offsets has more than 2^31 elements"),
    (lambda h: {"args": [xla_ffi.raw_buffer(np.int32, 0, [2**31 - 30]), *h.default_args()[1:]]},
     "offsets has 2147483617 parents; with block_size 32"),
    (lambda h: {"args": [xla_ffi.raw_buffer(np.int32, 0, [3, -1]), *h.default_args()[1:]]},
     "offsets has a negative extent (-1)"),
    (lambda h: {"args": [*h.default_args()[:2], xla_ffi.raw_buffer(np.float32, 0, [8]),
                         *h.default_args()[3:]]}, "parents has 1 dimension(s)"),
], ids=["2-D offsets pass", "2^31 + 1 offsets", "parents + 31 past int", "negative extent",
        "1-D parents"])
def test_calls_the_kernels_cannot_serve_are_rejected(handler, change, fragment):
    result = handler.default_result()
    calls = runtime.calls()
    code, message = handler.call(rets=[result], **change(handler))
    if fragment is None:  # the element count of every dimension counts
        assert runtime.calls() - calls == handler.runtime_calls
        return
    assert code == 3
    assert message.startswith(handler.host_function + ": ") and fragment in message
    assert runtime.calls() == calls  # nothing queued, not even the fill
    assert np.all(result == 3)


@pytest.mark.parametrize("handler,attrs,fragment", [
    (SUMMARIZE, {"p_in": np.int32(-5)}, "p_in is -5; an order must be 0 or more"),
    (SUMMARIZE, {"p_in": np.int32(2**31 - 1)}, "p_in is 2147483647; its coefficient count"),
    (TRANSLATE, {"pout": np.int32(1289)}, "pout is 1289; its coefficient count"),
    (TRANSLATE, {"block_size": np.uint64(0)}, "block_size is 0"),
    (TRANSLATE_XVJP, {"block_size": np.uint64(2**32)}, "block_size is 0"),
    (TRANSLATE_XVJP, {"pout": np.int32(2**31 - 1)}, "pout is 2147483647"),
], ids=["negative p_in", "huge p_in", "pout past dim-3 counts", "block 0", "block 2^32",
        "huge pout"])
def test_attributes_the_kernels_cannot_serve_are_rejected(handler, attrs, fragment):
    result = handler.default_result()
    calls = runtime.calls()
    code, message = handler.call(rets=[result], attrs=handler.attrs(**attrs))
    assert code == 3 and message.startswith(handler.host_function + ": ")
    assert fragment in message
    assert runtime.calls() == calls
    assert np.all(result == 3)


def test_largest_count_of_coefficients_passes():
    # 1288 is the largest order whose dim-3 count the kernels can form; the
    # launch goes ahead (with no children nothing is written).
    offsets = np.zeros(3, np.int32)
    assert TRANSLATE.call(args=[offsets, *TRANSLATE.default_args()[1:]],
                          rets=[np.zeros(1, np.float32)],
                          attrs=TRANSLATE.attrs(pout=np.int32(1288))) == (0, "")


@pytest.mark.parametrize("dtype,dims,fill_bytes", [
    (np.float64, (5, 10), 400),
    (np.float32, (), 4),                # no dimensions: one element
    (np.float32, (7, 0), 0),
    (np.float32, (2**63 - 1, 0), 0),    # no element, however large the other extents
    (np.float64, (2**62, 0, 8), 0),
], ids=["5x10 F64", "scalar", "7x0", "(2^63-1)x0", "2^62x0x8"])
def test_zero_fill_covers_the_described_result(dtype, dims, fill_bytes):
    # Unsupported p: only the fill runs, on the call's stream. The result
    # memory beyond the described bytes stays as it was.
    memory = np.full(fill_bytes + 16, 0xAB, np.uint8)
    described = xla_ffi.raw_buffer(dtype, memory.ctypes.data, dims)
    queued = runtime.queued()
    code, message = TRANSLATE.call(rets=[described], attrs=TRANSLATE.attrs(p=np.int32(9)),
                                   stream=0xF111)
    assert (code, message) == (13, unsupported_text(TRANSLATE.host_function))
    assert runtime.queued_since(queued) == [Queued("fill", 0xF111, fill_bytes)]
    assert np.all(memory[:fill_bytes] == 0) and np.all(memory[fill_bytes:] == 0xAB)


def test_a_result_of_no_elements_is_judged_like_any_other():
    # Zero bytes to fill, whatever the other extents: the call launches as
    # usual (no parent has children, so nothing is written), reports a pending
    # error, and names the buffer that really is wrong.
    no_elements = xla_ffi.raw_buffer(np.float32, 0, [2**63 - 1, 0])
    no_children = replaced(TRANSLATE, offsets=np.zeros(3, np.int32))
    assert TRANSLATE.call(args=no_children, rets=[no_elements]) == (0, "")
    runtime.raise_error(INVALID_VALUE)
    assert TRANSLATE.call(args=no_children, rets=[no_elements]) == (
        13, "CUDA error: invalid argument")
    code, message = TRANSLATE.call(
        args=replaced(TRANSLATE, parents=nodes([[0.0] * 3] * 2, [3, 3], np.float64)),
        rets=[no_elements])
    assert code == 3 and "parents has element type F64" in message, message


def test_a_failed_fill_is_reported_by_the_last_error_query():
    # A result described over no memory: the fill fails and its error surfaces
    # through the query after the launch (no parent has children, so the
    # kernel writes nothing) ...
    nowhere = xla_ffi.raw_buffer(np.float32, 0, [5, 10])
    empty = np.zeros(3, np.int32)
    assert TRANSLATE.call(args=[empty, *TRANSLATE.default_args()[1:]], rets=[nowhere]) == (
        13, "CUDA error: invalid argument")
    # ... or, when the call ends at the lookup, stays pending for the next one.
    assert TRANSLATE.call(rets=[nowhere], attrs=TRANSLATE.attrs(p=np.int32(9)))[0] == 13
    assert TRANSLATE.call() == (13, "CUDA error: invalid argument")
    assert TRANSLATE.call() == (0, "")


def replaced(handler, **buffers):
    """The default arguments with some buffers replaced by name."""
    return [buffers.get(name, arg) for name, arg in zip(handler.buffer_names,
                                                        handler.default_args())]


OFFSETS_F32 = np.array([0, 3, 5], np.float32)

# (handlers, change of the default call, fragment of the message): a
# description the kernel would read or write past, or with another layout.
MISDESCRIBED = [
    (HANDLERS, lambda h: dict(args=replaced(h, offsets=OFFSETS_F32)),
     "offsets has element type F32; expected S32"),
    (HANDLERS, lambda h: dict(args=replaced(h, parents=nodes([[0.0] * 3] * 2, [3, 3],
                                                              np.float64))),
     "parents has element type F64; expected F32, the element type of coeffs_in"),
    (HANDLERS, lambda h: dict(args=replaced(h, children=nodes([[0.0] * 2] * 5, [0] * 5,
                                                               np.float32))),
     "children has records of 3 values; expected 4, dim 3 (from parents) + 1"),
    (HANDLERS, lambda h: dict(args=replaced(h, parents=nodes([[0.0] * 3], [3], np.float32))),
     "parents holds 1 record(s) of 4 values; expected at least 2"),
    ([SUMMARIZE], lambda h: dict(rets=[np.full((1, 10), 3, np.float32)]),
     "coeffs_out has 10 element(s); expected at least 20"),
    ([SUMMARIZE, TRANSLATE], lambda h: dict(rets=[np.full(h.default_result().shape, 3,
                                                          np.float64)]),
     "coeffs_out has element type F64; expected F32"),
    ([TRANSLATE, TRANSLATE_XVJP], lambda h: dict(args=replaced(h, coeffs_in=np.zeros(8, np.float32))),
     "coeffs_in has 8 element(s); expected at least 20"),  # rows of order 1 for p 2
    ([TRANSLATE_XVJP], lambda h: dict(args=replaced(h, coeffs_out_cot=np.zeros(50, np.float16))),
     "coeffs_out_cot has element type F16; expected F32"),
    ([TRANSLATE_XVJP], lambda h: dict(rets=[np.full((5, 3), 3, np.float16)]),
     "centers_cot has element type F16; expected F32"),
]


@pytest.mark.parametrize("handler,change,fragment",
                         [(h, change, fragment) for handlers, change, fragment in MISDESCRIBED
                          for h in handlers],
                         ids=[f"{h.name}-{fragment.split(';')[0]}"
                              for handlers, _, fragment in MISDESCRIBED for h in handlers])
def test_misdescribed_buffers_are_rejected_before_anything_is_queued(handler, change,
                                                                      fragment):
    frame = change(handler)
    result = frame.setdefault("rets", [handler.default_result()])[0]
    calls = runtime.calls()
    code, message = handler.call(**frame)
    assert code == 3 and message.startswith(handler.host_function + ": ")
    assert fragment in message, message
    assert runtime.calls() == calls  # not even the translation's fill
    assert np.all(result == 3)
