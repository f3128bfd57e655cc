// The list of a pair kernel's instances with their launch handles, which the
// handlers turn into their kernel tables.
#pragma once

#include <vector>

#include "cpu_device/platform.h"

struct PairKernelInstance {
  bool kahan;
  int radial_kernel_kind;
  int dim;
  bool is_double;  // the element type: double, else float
  const void* launch_handle;
};

namespace pair_kernel_instances_detail {

template <typename Kernel, bool kahan, int radial_kernel_kind, int... dims>
void append(std::vector<PairKernelInstance>& list) {
  ((list.push_back({kahan, radial_kernel_kind, dims, false,
                    Kernel::template handle<kahan, radial_kernel_kind, dims, float>()}),
    list.push_back({kahan, radial_kernel_kind, dims, true,
                    Kernel::template handle<kahan, radial_kernel_kind, dims, double>()})),
   ...);
}

}  // namespace pair_kernel_instances_detail

// Every (kahan, radial_kernel_kind, dim, element type) of a kernel, in the order
// in which the handlers list them: kahan true first, then the kinds 0 to 2, the
// dims ascending, float before double. Kernel::handle<kahan, kind, dim, T>()
// gives one instance's launch handle.
template <typename Kernel, int... dims>
std::vector<PairKernelInstance> pair_kernel_instances() {
  using namespace pair_kernel_instances_detail;
  std::vector<PairKernelInstance> list;
  append<Kernel, true, 0, dims...>(list);
  append<Kernel, true, 1, dims...>(list);
  append<Kernel, true, 2, dims...>(list);
  append<Kernel, false, 0, dims...>(list);
  append<Kernel, false, 1, dims...>(list);
  append<Kernel, false, 2, dims...>(list);
  return list;
}

// Defines <kernel>Instances(), the instance list of the pair kernel template
// `kernel` over the given dims, whose kernels declare static_shared_bytes of
// static shared memory. Used once, after the kernel's definition.
#define DEFINE_PAIR_KERNEL_INSTANCES(kernel, static_shared_bytes, ...)              \
  namespace {                                                                       \
  struct kernel##Handles {                                                          \
    template <bool kahan, int radial_kernel_kind, int dim, typename T>              \
    static const void* handle() {                                                   \
      return launch_handle<&kernel<kahan, radial_kernel_kind, dim, T>,              \
                           static_shared_bytes>();                                  \
    }                                                                               \
  };                                                                                \
  }                                                                                 \
  std::vector<PairKernelInstance> kernel##Instances() {                             \
    return pair_kernel_instances<kernel##Handles, __VA_ARGS__>();                   \
  }

// The instance lists, one per kernel template, each defined with its kernel.
std::vector<PairKernelInstance> DirectPairSummationInstances();
std::vector<PairKernelInstance> BwdDirectPairSummationInstances();
std::vector<PairKernelInstance> LeafLeafPairSummationInstances();
std::vector<PairKernelInstance> BwdLeafLeafPairSummationInstances();
