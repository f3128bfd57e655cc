"""The modules corvane and mistrel in both flavours: their functions,
capsules and exports, and both in one interpreter."""
import ctypes
import subprocess

import pytest

import corvane
import cuda_flavour
import mistrel

# Each module's functions, in the order in which the module defines them.
MODULE_FUNCTIONS = {
    "corvane": ["DirectPairSummation", "BwdDirectPairSummation", "LeafLeafPairSummation",
                "BwdLeafLeafPairSummation"],
    "mistrel": ["SummarizeMultipoles", "TranslateLocalToLocal", "TranslateLocalToLocal_XVJP"],
}
MODULES = {"corvane": corvane, "mistrel": mistrel}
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


@pytest.fixture(params=list(MODULES))
def module_name(request):
    return request.param


def test_functions_and_capsules(module_name):
    module, functions = MODULES[module_name], MODULE_FUNCTIONS[module_name]
    library = ctypes.CDLL(module.__file__)
    assert [name for name in vars(module) if not name.startswith("__")] == functions
    addresses = set()
    for name in functions:
        function = getattr(module, name)
        first, second = function(), function()
        assert first is not second
        assert _capsule_name(first) is None
        address = _capsule_pointer(first, None)
        assert address == _capsule_pointer(second, None)
        assert address == ctypes.cast(getattr(library, name + "FFI"), ctypes.c_void_p).value
        addresses.add(address)
        assert function.__doc__ == name + SIGNATURE
        with pytest.raises(TypeError):
            function(1)
    assert len(addresses) == len(functions)


def test_both_modules_share_one_nanobind_state():
    # Two nanobind states would each register nanobind's own types; one
    # shared state serves both modules' functions with one function type.
    assert type(corvane.DirectPairSummation) is type(mistrel.SummarizeMultipoles)
    assert corvane.DirectPairSummation() is not None and mistrel.SummarizeMultipoles() is not None


def test_cpu_flavour_exports_only_handlers_host_functions_and_hooks(module_name):
    symbols = exported_symbols(MODULES[module_name].__file__)
    hooks = [s for s in symbols if s.startswith("cpu_device_")]
    assert hooks == ["cpu_device_last_launch", "cpu_device_queued_operation",
                     "cpu_device_queued_operations", "cpu_device_raise_error",
                     "cpu_device_runtime_calls"]
    rest = [s for s in symbols if s not in hooks]
    assert_handler_exports(module_name, rest)


def assert_handler_exports(module_name, symbols):
    functions = MODULE_FUNCTIONS[module_name]
    mangled = [s for s in symbols if s.startswith("_Z")]
    assert sorted(s for s in symbols if not s.startswith("_Z")) == sorted(
        ["PyInit_" + module_name, *(name + "FFI" for name in functions)])
    assert len(mangled) == len(functions)
    for host in (name + "FFIHost" for name in functions):
        assert sum(f"{len(host)}{host}" in s for s in mangled) == 1


def test_cuda_flavour_module(module_name):
    path = cuda_flavour.installed_module(module_name)
    linked = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    assert "libcudart" not in linked and "libcuda." not in linked
    assert_handler_exports(module_name, exported_symbols(path))
    functions = MODULE_FUNCTIONS[module_name]
    seen = cuda_flavour.run(f"""
        import ctypes, corvane, mistrel
        module = {module_name}
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        name = ctypes.pythonapi.PyCapsule_GetName
        name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]
        out = {{}}
        for f in {functions!r}:
            a, b = getattr(module, f)(), getattr(module, f)()
            out[f] = [a is not b, get(a, None) == get(b, None), name(a),
                      getattr(module, f).__doc__]
        out["file"] = module.__file__
        print(json.dumps(out))
    """)
    assert seen.pop("file") == path
    for name in functions:
        assert seen[name] == [True, True, None, name + SIGNATURE]


def test_cuda_flavour_reports_the_runtime_error_without_a_gpu():
    cuda_flavour.installed_module("corvane")
    cuda_flavour.installed_module("mistrel")
    result = cuda_flavour.run("""
        import ctypes
        import corvane
        from leaf_reference import tree
        from pair_calls import bwd_direct, bwd_leaf_leaf, direct, leaf_leaf
        from multipole_calls import HANDLERS
        try:
            ctypes.CDLL("libcuda.so.1")
            print(json.dumps("driver present"))
        except OSError:
            points = np.ones((10, 4), np.float32)
            leaves = tree(np.random.default_rng(0), 3, np.float32, [10], [10], [[0]])
            calls = [direct(points, 0.1), bwd_direct(points, points, 0.1),
                     leaf_leaf(leaves, 0.1, points), bwd_leaf_leaf(leaves, 0.1, points, points)]
            seen = [[code, message, bool(np.isnan(out).all())] for code, message, out in calls]
            for handler in HANDLERS:
                # Host memory stands in for device memory: only the fill of
                # the translation could touch it, and it fails first.
                out = np.full((5, 10), np.nan, np.float32)
                code, message = handler.call(rets=[out])
                seen.append([code, message, bool(np.isnan(out).all())])
            print(json.dumps(seen))
    """)
    if result == "driver present":
        pytest.skip("a CUDA driver is installed; this checks the call without one")
    assert result == [[13, "CUDA error: CUDA driver version is insufficient for CUDA "
                           "runtime version", True]] * 7
