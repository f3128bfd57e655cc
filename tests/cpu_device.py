"""The CPU stand-in's test hooks, per host thread like the CUDA last error."""
import ctypes
from typing import NamedTuple

import numpy as np

# cudaError_t values of the CUDA runtime.
INVALID_VALUE = 1
INVALID_CONFIGURATION = 9


class Queued(NamedTuple):
    """One operation queued on a stream: a "fill" (of `bytes` bytes) or a
    "launch"."""
    operation: str
    stream: int
    bytes: int = 0


class Runtime:
    """The stand-in runtime linked into one module of the CPU flavour."""

    def __init__(self, module):
        lib = ctypes.CDLL(module.__file__)
        self._calls = lib.cpu_device_runtime_calls
        self._calls.restype = ctypes.c_ulonglong
        self._last_launch = lib.cpu_device_last_launch
        self._raise_error = lib.cpu_device_raise_error
        self._queued_operations = lib.cpu_device_queued_operations
        self._queued_operations.restype = ctypes.c_ulonglong
        self._queued_operation = lib.cpu_device_queued_operation
        self._queued_operation.argtypes = [ctypes.c_ulonglong, ctypes.c_void_p]

    def calls(self) -> int:
        """Runtime calls made so far on this thread."""
        return self._calls()

    def last_launch(self) -> dict:
        """This thread's last cudaLaunchKernel."""
        out = (ctypes.c_ulonglong * 8)()
        self._last_launch(out)
        values = list(out)
        return {"grid": tuple(values[0:3]), "block": tuple(values[3:6]),
                "shared_bytes": values[6], "stream": values[7]}

    def raise_error(self, code: int):
        """Leaves a CUDA error pending on this thread."""
        self._raise_error(code)

    def queued(self) -> int:
        """How many operations this thread has queued on streams so far."""
        return self._queued_operations()

    def queued_since(self, count: int) -> list:
        """The operations this thread queued after the first `count`, in
        order, as Queued values (the stand-in keeps the last 16)."""
        operations = []
        for n in range(count + 1, self.queued() + 1):
            out = (ctypes.c_ulonglong * 3)()
            assert self._queued_operation(n, out), f"operation {n} is no longer kept"
            kind, stream, size = out
            operations.append(Queued({1: "fill", 2: "launch"}[kind], stream, size))
        return operations


def sentinel_like(shape, dtype, value=-7.25):
    """An output array filled with a value no kernel writes by chance."""
    return np.full(shape, value, dtype=dtype)
