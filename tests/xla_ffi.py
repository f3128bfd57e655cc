"""Call XLA FFI handlers from tests the way the XLA runtime does.

The heavy lifting is in the `xla_harness` extension, which builds a real
XLA_FFI_CallFrame and calls the handler; this module turns numpy arrays and
plain Python values into what that frame needs.

    from xla_ffi import call, buffer, raw_buffer, Attr

    x = np.arange(4, dtype=np.float32)
    y = np.empty_like(x)
    code, message = call(capsule, [x], [y],
                         {"flag": np.bool_(True), "size": np.uint64(4)})
    assert (code, message) == (0, "")

    # Handler properties instead of an execution:
    code, message, (major, minor, traits) = call(handler, metadata=True)

Operands (`args`, `rets`) are numpy arrays, or descriptions from `buffer()` /
`raw_buffer()`. Attribute values are numpy scalars (scalar of that dtype),
str (string), 1-D numpy arrays (array), {} (empty dictionary), or `Attr` for
anything else. `call` returns (code, message): 0 and "" on success, otherwise
the XLA_FFI_Error_Code and text of the error the handler returned.
"""

import ctypes
from typing import NamedTuple, Optional

import numpy as np

import xla_harness

CALL_FRAME_SIZE = xla_harness.CALL_FRAME_SIZE
METADATA_EXTENSION_SIZE = xla_harness.METADATA_EXTENSION_SIZE
METADATA_SIZE = xla_harness.METADATA_SIZE

# XLA_FFI_ExecutionStage
INSTANTIATE, PREPARE, INITIALIZE, EXECUTE = 0, 1, 2, 3
# XLA_FFI_ArgType / XLA_FFI_RetType
BUFFER = 1
# XLA_FFI_AttrType
ARRAY, DICTIONARY, SCALAR, STRING = 1, 2, 3, 4

# XLA_FFI_DataType by numpy dtype name (bfloat16 comes from ml_dtypes).
DTYPE_CODES = {
    "bool": 1, "int8": 2, "int16": 3, "int32": 4, "int64": 5,
    "uint8": 6, "uint16": 7, "uint32": 8, "uint64": 9,
    "float16": 10, "float32": 11, "float64": 12, "bfloat16": 16,
    "complex64": 15, "complex128": 18,
}


def dtype_code(dtype) -> int:
    """XLA_FFI_DataType code for a numpy dtype (an int is taken as a code)."""
    if isinstance(dtype, int):
        return dtype
    dtype = np.dtype(dtype)
    if dtype.name not in DTYPE_CODES or not dtype.isnative:
        raise TypeError(f"no XLA data type for numpy dtype {dtype}")
    return DTYPE_CODES[dtype.name]


_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def handler_address(handler) -> int:
    """Entry point address of a handler: an unnamed capsule, a ctypes
    function, or an int address."""
    if isinstance(handler, int):
        return handler
    if isinstance(handler, ctypes._CFuncPtr):
        return ctypes.cast(handler, ctypes.c_void_p).value
    return _get_pointer(handler, None)


class Operand(NamedTuple):
    """One args/rets entry. `owner` keeps the memory behind `address` alive.
    `rank` is the number of dims unless given otherwise (a frame that lies
    about it, a negative rank for instance)."""
    kind: int
    dtype: int
    address: int
    dims: tuple
    owner: object = None
    rank: Optional[int] = None


def buffer(array: np.ndarray, kind: int = BUFFER) -> Operand:
    """Describe a numpy array as an XLA buffer (dense, row-major)."""
    if not array.flags.c_contiguous:
        raise ValueError("XLA buffers are dense row-major: pass a C-contiguous array")
    return Operand(kind, dtype_code(array.dtype), array.ctypes.data,
                   tuple(array.shape), array)


def raw_buffer(dtype, address: int = 0, dims=(), kind: int = BUFFER,
               rank: Optional[int] = None) -> Operand:
    """A buffer from explicit parts: any dtype code, address (0 = null) and
    dims, or a non-buffer kind code; `rank` overrides the number of dims."""
    return Operand(kind, dtype_code(dtype), address, tuple(dims), rank=rank)


class Attr(NamedTuple):
    """An attribute given as raw parts, e.g. a dtype code that disagrees with
    the payload. `payload` is the value bytes; `count` the array length."""
    kind: int
    dtype: int
    payload: bytes
    count: int = 1


def attr(value) -> Attr:
    """The frame form of one attribute value."""
    if isinstance(value, Attr):
        return value
    if isinstance(value, np.generic):
        return Attr(SCALAR, dtype_code(value.dtype), value.tobytes())
    if isinstance(value, (str, bytes)):
        text = value.encode() if isinstance(value, str) else value
        return Attr(STRING, 0, text, len(text))
    if isinstance(value, np.ndarray):
        if value.ndim != 1:
            raise ValueError("array attributes are 1-D")
        return Attr(ARRAY, dtype_code(value.dtype), value.tobytes(), value.size)
    if isinstance(value, dict) and not value:
        return Attr(DICTIONARY, 0, b"", 0)
    # Python bool/int/float would leave the width to guesswork.
    raise TypeError(f"unsupported attribute value {value!r}: use a numpy scalar")


def changed(attrs, **changes):
    """A copy of the attributes `attrs` with `changes`; a value None drops
    that attribute."""
    attrs = dict(attrs)
    for name, value in changes.items():
        if value is None:
            del attrs[name]
        else:
            attrs[name] = value
    return attrs


def call(handler, args=(), rets=(), attrs=None, *, sort_attrs=True,
         stage=EXECUTE, struct_size=CALL_FRAME_SIZE, metadata=None,
         stream=0, stream_error=None):
    """Call `handler` once with a frame holding `args`, `rets` and `attrs`.

    attrs: dict (or list of pairs) name -> value. Sent sorted by the bytes of
    their names, as XLA does, unless sort_attrs is False.
    stage: XLA_FFI_ExecutionStage put in the frame (any int).
    struct_size: the frame's struct_size field.
    metadata: True, or (extension struct_size, metadata struct_size), to send
    a metadata query; the result then gains (major, minor, traits).
    stream: what XLA_FFI_Stream_Get hands out (an int address).
    stream_error: if set, XLA_FFI_Stream_Get fails with this message.
    """
    operands = [[op if isinstance(op, Operand) else buffer(op) for op in ops]
                for ops in (args, rets)]
    items = attrs.items() if isinstance(attrs, dict) else (attrs or ())
    frame_attrs = [(name.encode() if isinstance(name, str) else name,
                    *attr(value)) for name, value in items]
    if sort_attrs:
        frame_attrs.sort(key=lambda a: a[0])
    if metadata is True:
        metadata = (METADATA_EXTENSION_SIZE, METADATA_SIZE)
    # `operands` holds the arrays until the handler has returned.
    return xla_harness.call(
        handler_address(handler),
        [(*op[:4], op.rank) for op in operands[0]],
        [(*op[:4], op.rank) for op in operands[1]],
        frame_attrs, stage=stage, struct_size=struct_size, metadata=metadata,
        stream=stream, stream_error=stream_error)
