// What the four handlers of corvane share beyond the general pattern: their
// kernel key, their attributes and their kernel tables.
#pragma once

#include <vector>

#include "pair_interface/handler_pattern.h"
#include "pair_kernels/kernel_instances.cuh"

// (kahan, radial_kernel_kind, dim, element type)
using PairKernelTable = KernelTable<bool, int, int, ffi::DataType>;

// The binding of a pair handler: stream, num_buffers buffers, the result, then
// its attributes in this order; the frame carries them sorted by name.
template <std::size_t num_buffers>
auto bind_pair_handler() {
  return bind_stream_and_buffers<num_buffers>()
      .template Attr<bool>("remove_self_interaction")
      .template Attr<bool>("kahan")
      .template Attr<int>("radial_kernel_kind")
      .template Attr<unsigned long>("block_size");
}

// The table of one host function from its kernel's instance list.
inline PairKernelTable make_pair_kernel_table(
    const char* host_function, const std::vector<PairKernelInstance>& instances) {
  std::vector<PairKernelTable::Entry> list;
  list.reserve(instances.size());
  for (const PairKernelInstance& instance : instances)
    list.push_back({{instance.kahan, instance.radial_kernel_kind, instance.dim,
                     instance.is_double ? ffi::DataType::F64 : ffi::DataType::F32},
                    instance.launch_handle});
  return PairKernelTable(host_function, "kahan, radial_kernel_kind, dim, tvec",
                         std::move(list));
}
