"""The CPU stand-in's test hooks, per host thread like the CUDA last error."""
import ctypes

import numpy as np

# cudaError_t values of the CUDA runtime.
INVALID_VALUE = 1
INVALID_CONFIGURATION = 9


class Runtime:
    """The stand-in runtime linked into one module of the CPU flavour."""

    def __init__(self, module):
        lib = ctypes.CDLL(module.__file__)
        self._calls = lib.cpu_device_runtime_calls
        self._calls.restype = ctypes.c_ulonglong
        self._last_launch = lib.cpu_device_last_launch
        self._raise_error = lib.cpu_device_raise_error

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


def sentinel_like(shape, dtype, value=-7.25):
    """An output array filled with a value no kernel writes by chance."""
    return np.full(shape, value, dtype=dtype)
