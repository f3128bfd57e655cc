// The mistrel module: one function per multipole operation, each handing out
// its handler's address in a capsule.
#include "pair_interface/handler_module.h"

DECLARE_HANDLER_SYMBOL(SummarizeMultipolesFFI);
DECLARE_HANDLER_SYMBOL(TranslateLocalToLocalFFI);
DECLARE_HANDLER_SYMBOL(TranslateLocalToLocal_XVJPFFI);

namespace {

int module_exec(PyObject* module_object) {
  auto module = handler_module::start(module_object);
  DEFINE_HANDLER_FUNCTION(module, SummarizeMultipoles);
  DEFINE_HANDLER_FUNCTION(module, TranslateLocalToLocal);
  DEFINE_HANDLER_FUNCTION(module, TranslateLocalToLocal_XVJP);
  return 0;
}

}  // namespace

DEFINE_HANDLER_MODULE(mistrel, module_exec)
