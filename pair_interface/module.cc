// The corvane module: four functions, each handing out the address of one XLA
// FFI handler symbol in a capsule, for registration with XLA on the CUDA
// platform. Importing it makes no CUDA call.
#include <Python.h>
#include <nanobind/nanobind.h>

#include "pair_interface/handler_pattern.h"

namespace nb = nanobind;

DECLARE_HANDLER_SYMBOL(DirectPairSummationFFI);
DECLARE_HANDLER_SYMBOL(BwdDirectPairSummationFFI);
DECLARE_HANDLER_SYMBOL(LeafLeafPairSummationFFI);
DECLARE_HANDLER_SYMBOL(BwdLeafLeafPairSummationFFI);

namespace {

// A new unnamed capsule per call, holding the handler's address and owning
// nothing.
template <XLA_FFI_Handler* handler>
nb::capsule handler_capsule() {
  return nb::capsule(reinterpret_cast<void*>(handler));
}

// The signature text is fixed: nanobind would name the capsule type after the
// running Python's typing module.
#define DEFINE_HANDLER_FUNCTION(module, name)    \
  module.def(#name, handler_capsule<name##FFI>, \
             nb::sig("def " #name "() -> typing_extensions.CapsuleType"))

int module_exec(PyObject* module_object) {
  nb::detail::init(nullptr);  // no domain: the interpreter's shared state
  nb::module_ module = nb::borrow<nb::module_>(module_object);
  DEFINE_HANDLER_FUNCTION(module, DirectPairSummation);
  DEFINE_HANDLER_FUNCTION(module, BwdDirectPairSummation);
  DEFINE_HANDLER_FUNCTION(module, LeafLeafPairSummation);
  DEFINE_HANDLER_FUNCTION(module, BwdLeafLeafPairSummation);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "corvane",
    nullptr,  // no docstring
    0,        // no per-module state
    nullptr,  // no method table
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" MODULE_EXPORT PyObject* PyInit_corvane() {
  return PyModuleDef_Init(&module_definition);
}
