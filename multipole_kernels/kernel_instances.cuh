// The list of a multipole kernel's instances with their launch handles, which
// the handlers turn into their kernel tables.
#pragma once

#include <utility>
#include <vector>

#include "cpu_device/platform.h"

struct MultipoleKernelInstance {
  int p;
  int dim;
  bool is_double;  // the element type: double, else float
  const void* launch_handle;
};

// The orders of every multipole kernel: 1 to 5 in dim 2, 1 to 7 in dim 3.
constexpr int kMaxOrder[4] = {0, 0, 5, 7};

namespace multipole_kernel_instances_detail {

template <typename Kernel, int p, int dim>
void append(std::vector<MultipoleKernelInstance>& list) {
  if constexpr (p <= kMaxOrder[dim]) {
    list.push_back({p, dim, false, Kernel::template handle<p, dim, float>()});
    list.push_back({p, dim, true, Kernel::template handle<p, dim, double>()});
  }
}

template <typename Kernel, int... orders>
std::vector<MultipoleKernelInstance> instances(std::integer_sequence<int, orders...>) {
  std::vector<MultipoleKernelInstance> list;
  ((append<Kernel, orders + 1, 2>(list), append<Kernel, orders + 1, 3>(list)), ...);
  return list;
}

}  // namespace multipole_kernel_instances_detail

// Every (p, dim, element type) of a kernel in key order, which is also the
// order in which the handlers list them: p ascending, dim 2 before dim 3,
// float before double. Kernel::handle<p, dim, T>() gives one instance's launch
// handle.
template <typename Kernel>
std::vector<MultipoleKernelInstance> multipole_kernel_instances() {
  return multipole_kernel_instances_detail::instances<Kernel>(
      std::make_integer_sequence<int, kMaxOrder[3]>{});
}

// Defines <kernel>Instances(), the instance list of the multipole kernel
// template `kernel`. Used once, after the kernel's definition.
#define DEFINE_MULTIPOLE_KERNEL_INSTANCES(kernel)                      \
  namespace {                                                          \
  struct kernel##Handles {                                             \
    template <int p, int dim, typename T>                              \
    static const void* handle() {                                      \
      return launch_handle<&kernel<p, dim, T>>();                      \
    }                                                                  \
  };                                                                   \
  }                                                                    \
  std::vector<MultipoleKernelInstance> kernel##Instances() {           \
    return multipole_kernel_instances<kernel##Handles>();              \
  }

// The instance lists, one per kernel template, each defined with its kernel.
std::vector<MultipoleKernelInstance> SummarizeMultipolesInstances();
std::vector<MultipoleKernelInstance> TranslateLocalToLocalInstances();
std::vector<MultipoleKernelInstance> TranslateLocalToLocal_XVJPInstances();
