// What both Python modules are: a multi-phase module definition with one
// execution step, which defines one argument-less function per operation that
// hands out the address of the operation's XLA FFI handler symbol in a
// capsule, for registration with XLA on the CUDA platform. Importing a module
// makes no CUDA call.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "pair_interface/handler_pattern.h"

namespace handler_module {

namespace nb = nanobind;

// A new unnamed capsule per call, holding the handler's address and owning
// nothing.
template <XLA_FFI_Handler* handler>
nb::capsule handler_capsule() {
  return nb::capsule(reinterpret_cast<void*>(handler));
}

// Initialises nanobind with no domain, so that every module built this way
// shares the interpreter's one nanobind state, and returns the module.
inline nb::module_ start(PyObject* module_object) {
  nb::detail::init(nullptr);
  return nb::borrow<nb::module_>(module_object);
}

}  // namespace handler_module

// Defines the module function `name`, which returns a capsule of the handler
// symbol nameFFI. The signature text is fixed: nanobind would name the capsule
// type after the running Python's typing module.
#define DEFINE_HANDLER_FUNCTION(module, name)                   \
  module.def(#name, ::handler_module::handler_capsule<name##FFI>, \
             ::nanobind::sig("def " #name "() -> typing_extensions.CapsuleType"))

// The module definition of `name` (no docstring, no per-module state, no
// method table, the one execution step `exec`) and its init symbol.
#define DEFINE_HANDLER_MODULE(name, exec)                                        \
  namespace {                                                                    \
  PyModuleDef_Slot name##_slots[] = {                                            \
      {Py_mod_exec, reinterpret_cast<void*>(exec)},                              \
      {0, nullptr},                                                              \
  };                                                                             \
  PyModuleDef name##_definition = {                                              \
      PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, name##_slots,           \
      nullptr,               nullptr, nullptr,                                   \
  };                                                                             \
  }                                                                              \
  extern "C" MODULE_EXPORT PyObject* PyInit_##name() {                           \
    return PyModuleDef_Init(&name##_definition);                                 \
  }
