// What the four handlers of corvane share beyond the general pattern: their
// kernel key, their attributes and their kernel tables; and what the two direct
// handlers share, which take every count of their launch from pos_mass.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The key of a pair kernel for the point records that decide dim and the
// element type.
inline PairKernelTable::Key pair_kernel_key(bool kahan, int radial_kernel_kind,
                                            const RecordArray& points) {
  return {kahan, radial_kernel_kind, points.dim, points.element_type};
}

// Room for `tile_arrays` arrays of `block` records like those of `records`,
// of `element_bytes` each. Formed in 64 bits: a block size that would wrap a
// 32-bit product must reach the runtime as the too-large block that it is.
inline std::size_t tile_bytes(int tile_arrays, std::uint32_t block,
                              const RecordArray& records, std::size_t element_bytes) {
  return std::size_t(tile_arrays) * std::size_t(records.record_length) * block *
         element_bytes;
}

// What a direct host function takes from pos_mass and block_size before the
// lookup: the points' description, the block and the grid of one thread per
// point.
struct DirectPairLaunch {
  RecordArray points;
  std::uint32_t block = 0;
  int num_particles = 0;
  int grid = 0;

  PairKernelTable::Key key(bool kahan, int radial_kernel_kind) const {
    return pair_kernel_key(kahan, radial_kernel_kind, points);
  }
  KernelLayout layout() const {
    return {points.dim, points.element_type, "pos_mass", "pos_mass"};
  }
};

inline ffi::Error plan_direct_launch(const char* host_function,
                                     const ffi::AnyBuffer& pos_mass,
                                     unsigned long block_size,
                                     DirectPairLaunch& launch) {
  if (ffi::Error error = describe_records(host_function, "pos_mass", pos_mass, launch.points);
      error.failure())
    return error;
  launch.block = threads_per_block(block_size);
  return grid_for_threads(host_function, "pos_mass", "rows", launch.points.rows,
                          launch.block, launch.num_particles, launch.grid);
}

// Launches a direct kernel: one thread per point, `tile_arrays` block-sized
// arrays of records in shared memory, and the kernel's arguments: `buffers`
// (data addresses in parameter order), then n and remove_self_interaction.
template <typename... Buffers>
ffi::Error launch_direct_kernel(const void* kernel, const DirectPairLaunch& launch,
                                int tile_arrays, cudaStream_t stream,
                                bool remove_self_interaction, Buffers... buffers) {
  const std::size_t shared_bytes = tile_bytes(tile_arrays, launch.block, launch.points,
                                             element_size(launch.points.element_type));
  return launch_kernel(kernel, dim3(launch.grid), dim3(launch.block), shared_bytes, stream,
                       buffers..., launch.num_particles, remove_self_interaction);
}
