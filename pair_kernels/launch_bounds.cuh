// The largest block that a pair kernel's shared memory admits, which each
// kernel declares as its launch bounds.
//
// Without bounds the compiler picks a kernel's registers for its own speed,
// and a GPU refuses a block whose threads need more registers than a
// multiprocessor has ("too many resources requested for launch"), although
// its shared memory fits. With the largest admitted block as the bound, the
// compiler fits the registers to that block (spilling if it must), so every
// block size that the shared memory admits also launches.
#pragma once

#include <cstddef>

// What a block gets on every device we build for, without the kernel opting in
// to more: 1024 threads, and 48 KiB of shared memory, static and dynamic
// together.
constexpr int kMaxThreadsPerBlock = 1024;
constexpr std::size_t kSharedBytesPerBlock = 48 * 1024;

// The largest block size whose shared memory fits: shared_bytes_per_thread of
// dynamic shared memory for each thread besides static_shared_bytes, and at
// most kMaxThreadsPerBlock threads.
constexpr int largest_block_size(std::size_t shared_bytes_per_thread,
                                 std::size_t static_shared_bytes) {
  const std::size_t fitting =
      (kSharedBytesPerBlock - static_shared_bytes) / shared_bytes_per_thread;
  return fitting < std::size_t(kMaxThreadsPerBlock) ? int(fitting) : kMaxThreadsPerBlock;
}
