// What the two leaf-leaf host functions share: their launch, one block per
// target leaf, planned from target_leaf_offsets, targets and sources before
// the kernel lookup. Unlike the direct host functions they read block_size only
// once the lookup has found a kernel: it enters no count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pair_interface/pair_handlers.h"

// The grid, and the targets that give dim and the key. The tiles hold source
// records, which the checks hold to the targets' length and element type.
struct LeafLeafLaunch {
  std::uint32_t grid = 0;
  RecordArray targets;

  PairKernelTable::Key key(bool kahan, int radial_kernel_kind) const {
    return pair_kernel_key(kahan, radial_kernel_kind, targets);
  }
  KernelLayout layout() const {
    return {targets.dim, targets.element_type, "targets", "targets"};
  }
};

// One block per target leaf: the element count of target_leaf_offsets minus 1.
// The kernels index leaves in signed 32 bits, so a count above 2^31 is
// rejected rather than truncated. A count of 0 gives -1 blocks, which reaches
// the runtime as a grid of 2^32 - 1 and is rejected there like any grid beyond
// the device's limit.
inline ffi::Error grid_for_target_leaves(const char* host_function,
                                         const ffi::AnyBuffer& target_leaf_offsets,
                                         std::uint32_t& grid) {
  std::int64_t count = 0;
  if (ffi::Error error =
          element_count(host_function, "target_leaf_offsets", target_leaf_offsets, count);
      error.failure())
    return error;
  if (count > kCountLimit)
    return invalid_argument(host_function,
                            "target_leaf_offsets has more than 2^31 elements; it holds one "
                            "offset more than there are target leaves, and a launch serves "
                            "at most 2^31 - 1 leaves");
  grid = static_cast<std::uint32_t>(count - 1);  // 0 elements: 2^32 - 1
  return ffi::Error::Success();
}

inline ffi::Error plan_leaf_leaf_launch(const char* host_function,
                                        const ffi::AnyBuffer& target_leaf_offsets,
                                        const ffi::AnyBuffer& targets,
                                        LeafLeafLaunch& launch) {
  if (ffi::Error error =
          grid_for_target_leaves(host_function, target_leaf_offsets, launch.grid);
      error.failure())
    return error;
  return describe_records(host_function, "targets", targets, launch.targets);
}

// A batch of a leaf's interaction list is loaded into the segment table by
// threads 0 to 31, one entry each: with fewer threads a block would walk
// entries that nobody wrote and read sources wherever they point. A block of
// 0 threads is left to the runtime, which rejects it.
constexpr std::uint32_t kSegmentTableEntries = 32;

inline ffi::Error check_leaf_leaf_block(const char* host_function, unsigned long block_size) {
  const std::uint32_t block = threads_per_block(block_size);
  if (block != 0 && block < kSegmentTableEntries)
    return invalid_argument(host_function,
                            "block_size " + std::to_string(block_size) + " gives blocks of " +
                                std::to_string(block) +
                                " threads; a leaf-leaf block needs at least 32, one per "
                                "entry of a batch of the interaction list");
  return ffi::Error::Success();
}

// Checks a leaf-leaf call whose kernel was found: the eight buffers that both
// leaf-leaf kernels start with, then the handler's own buffers (`own_uses`),
// then the block. Every block reads leaf_range[0] (two values) and
// softening[0]; which offsets, list entries, points and records of the own
// buffers it reads follows from the contents, the caller's to get right.
inline ffi::Error check_leaf_leaf_call(
    const char* host_function, const LeafLeafLaunch& launch, unsigned long block_size,
    const ffi::AnyBuffer& leaf_range, const ffi::AnyBuffer& target_leaf_offsets,
    const ffi::AnyBuffer& source_leaf_offsets, const ffi::AnyBuffer& interaction_offsets,
    const ffi::AnyBuffer& interaction_list, const ffi::AnyBuffer& targets,
    const ffi::AnyBuffer& sources, const ffi::AnyBuffer& softening,
    std::initializer_list<BufferUse> own_uses) {
  if (ffi::Error error =
          check_buffers(host_function, launch.layout(),
                        {index_buffer("leaf_range", leaf_range, 2),
                         index_buffer("target_leaf_offsets", target_leaf_offsets),
                         index_buffer("source_leaf_offsets", source_leaf_offsets),
                         index_buffer("interaction_offsets", interaction_offsets),
                         index_buffer("interaction_list", interaction_list),
                         record_buffer("targets", targets), record_buffer("sources", sources),
                         value_buffer("softening", softening, 1)});
      error.failure())
    return error;
  if (ffi::Error error = check_buffers(host_function, launch.layout(), own_uses);
      error.failure())
    return error;
  return check_leaf_leaf_block(host_function, block_size);
}

// Launches a leaf-leaf kernel: one block per target leaf of block_size's low
// 32 bits, `tile_arrays` block-sized arrays of records in shared memory, and
// the kernel's arguments: `buffers` (data addresses in parameter order), then
// remove_self_interaction.
template <typename... Buffers>
ffi::Error launch_leaf_leaf_kernel(const void* kernel, const LeafLeafLaunch& launch,
                                   unsigned long block_size, int tile_arrays,
                                   cudaStream_t stream, bool remove_self_interaction,
                                   Buffers... buffers) {
  const std::uint32_t block = threads_per_block(block_size);
  const std::size_t shared_bytes = tile_bytes(tile_arrays, block, launch.targets,
                                             element_size(launch.targets.element_type));
  return launch_kernel(kernel, dim3(launch.grid), dim3(block), shared_bytes, stream,
                       buffers..., remove_self_interaction);
}
