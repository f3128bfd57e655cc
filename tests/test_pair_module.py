"""The corvane module in both flavours: its functions, capsules and exports."""
import ctypes
import subprocess

import pytest

import corvane
import cuda_flavour

# In the order in which the module defines them.
FUNCTIONS = ["DirectPairSummation", "BwdDirectPairSummation", "LeafLeafPairSummation",
             "BwdLeafLeafPairSummation"]
HANDLERS = [name + "FFI" for name in FUNCTIONS]
HOST_FUNCTIONS = [name + "FFIHost" for name in FUNCTIONS]
SIGNATURE = "() -> typing_extensions.CapsuleType"

_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def exported_symbols(path):
    listing = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                             capture_output=True, text=True).stdout
    return sorted(line.split()[-1] for line in listing.splitlines())


def test_functions_and_capsules():
    library = ctypes.CDLL(corvane.__file__)
    functions = [name for name in vars(corvane) if not name.startswith("__")]
    assert functions == FUNCTIONS
    addresses = set()
    for name, handler in zip(FUNCTIONS, HANDLERS):
        function = getattr(corvane, name)
        first, second = function(), function()
        assert first is not second
        assert _capsule_name(first) is None
        address = _capsule_pointer(first, None)
        assert address == _capsule_pointer(second, None)
        assert address == ctypes.cast(getattr(library, handler), ctypes.c_void_p).value
        addresses.add(address)
        assert function.__doc__ == name + SIGNATURE
        with pytest.raises(TypeError):
            function(1)
    assert len(addresses) == len(FUNCTIONS)


def test_cpu_flavour_exports_only_handlers_host_functions_and_hooks():
    symbols = exported_symbols(corvane.__file__)
    hooks = [s for s in symbols if s.startswith("cpu_device_")]
    assert hooks == ["cpu_device_last_launch", "cpu_device_raise_error",
                     "cpu_device_runtime_calls"]
    rest = [s for s in symbols if s not in hooks]
    assert_handler_exports(rest)


def assert_handler_exports(symbols):
    mangled = [s for s in symbols if s.startswith("_Z")]
    assert sorted(s for s in symbols if not s.startswith("_Z")) == sorted(
        ["PyInit_corvane", *HANDLERS])
    assert len(mangled) == len(HOST_FUNCTIONS)
    for host in HOST_FUNCTIONS:
        assert sum(f"{len(host)}{host}" in s for s in mangled) == 1


def test_cuda_flavour_module():
    path = cuda_flavour.installed_module("corvane")
    linked = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    assert "libcudart" not in linked and "libcuda." not in linked
    assert_handler_exports(exported_symbols(path))
    seen = cuda_flavour.run(f"""
        import ctypes, corvane
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        name = ctypes.pythonapi.PyCapsule_GetName
        name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]
        out = {{}}
        for f in {FUNCTIONS!r}:
            a, b = getattr(corvane, f)(), getattr(corvane, f)()
            out[f] = [a is not b, get(a, None) == get(b, None), name(a),
                      getattr(corvane, f).__doc__]
        out["file"] = corvane.__file__
        print(json.dumps(out))
    """)
    assert seen.pop("file") == path
    for name in FUNCTIONS:
        assert seen[name] == [True, True, None, name + SIGNATURE]


def test_cuda_flavour_reports_the_runtime_error_without_a_gpu():
    cuda_flavour.installed_module("corvane")
    result = cuda_flavour.run("""
        import ctypes
        import corvane
        from leaf_reference import tree
        from pair_calls import bwd_direct, bwd_leaf_leaf, direct, leaf_leaf
        try:
            ctypes.CDLL("libcuda.so.1")
            print(json.dumps("driver present"))
        except OSError:
            points = np.ones((10, 4), np.float32)
            leaves = tree(np.random.default_rng(0), 3, np.float32, [10], [10], [[0]])
            calls = [direct(points, 0.1), bwd_direct(points, points, 0.1),
                     leaf_leaf(leaves, 0.1, points), bwd_leaf_leaf(leaves, 0.1, points, points)]
            print(json.dumps([[code, message, bool(np.isnan(out).all())]
                              for code, message, out in calls]))
    """)
    if result == "driver present":
        pytest.skip("a CUDA driver is installed; this checks the call without one")
    assert result == [[13, "CUDA error: CUDA driver version is insufficient for CUDA "
                           "runtime version", True]] * 4
