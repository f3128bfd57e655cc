// The corvane module: one function per pair operation, each handing out its
// handler's address in a capsule.
#include "pair_interface/handler_module.h"

DECLARE_HANDLER_SYMBOL(DirectPairSummationFFI);
DECLARE_HANDLER_SYMBOL(BwdDirectPairSummationFFI);
DECLARE_HANDLER_SYMBOL(LeafLeafPairSummationFFI);
DECLARE_HANDLER_SYMBOL(BwdLeafLeafPairSummationFFI);

namespace {

int module_exec(PyObject* module_object) {
  auto module = handler_module::start(module_object);
  DEFINE_HANDLER_FUNCTION(module, DirectPairSummation);
  DEFINE_HANDLER_FUNCTION(module, BwdDirectPairSummation);
  DEFINE_HANDLER_FUNCTION(module, LeafLeafPairSummation);
  DEFINE_HANDLER_FUNCTION(module, BwdLeafLeafPairSummation);
  return 0;
}

}  // namespace

DEFINE_HANDLER_MODULE(corvane, module_exec)
