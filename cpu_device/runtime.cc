// The CPU stand-in's runtime: launch validation, the per-thread last error,
// and the block scheduler that runs every thread of a block as a fiber.
#include "cpu_device/runtime.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/context/fiber.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace ctx = boost::context;

namespace cpu_device {

thread_local const LaunchShape* current_launch = nullptr;
thread_local uint3 current_block{0, 0, 0};
thread_local unsigned current_thread = 0;
thread_local unsigned char* current_dynamic_shared = nullptr;

namespace {

// What a compute-capability-8.x device accepts without opting in to more.
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockDimXY = 1024;
constexpr unsigned kMaxBlockDimZ = 64;
constexpr unsigned kMaxGridDimX = 2147483647u;
constexpr unsigned kMaxGridDimYZ = 65535;
constexpr std::size_t kMaxSharedPerBlock = 48 * 1024;

// A fiber's stack; the page below it is a guard, so an overflow faults
// instead of corrupting a neighbour.
constexpr std::size_t kStackBytes = 256 * 1024;
constexpr std::size_t kGuardBytes = 4096;

std::mutex registry_mutex;
std::set<const RegisteredKernel*>& registry() {
  static auto* kernels = new std::set<const RegisteredKernel*>;
  return *kernels;
}

bool is_registered(const void* handle) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  return registry().count(static_cast<const RegisteredKernel*>(handle)) != 0;
}

thread_local cudaError_t last_error = cudaSuccess;
thread_local unsigned long long runtime_calls = 0;
thread_local unsigned long long last_launch[8] = {};

// The last operations queued on streams, so that tests can see which stream
// each went to and in what order: a launch runs at once here, and stream
// order would hold whatever stream a handler named.
enum class QueuedKind : unsigned long long { kFill = 1, kLaunch = 2 };
struct QueuedOperation {
  QueuedKind kind;
  cudaStream_t stream;
  std::size_t bytes;
};
constexpr std::size_t kQueuedKept = 16;
thread_local QueuedOperation queued[kQueuedKept];
thread_local unsigned long long queued_count = 0;

void record_queued(QueuedKind kind, cudaStream_t stream, std::size_t bytes) {
  queued[queued_count % kQueuedKept] = {kind, stream, bytes};
  ++queued_count;
}

// The bounds of a stack that code runs on, as AddressSanitizer needs them.
struct StackBounds {
  const void* bottom = nullptr;
  std::size_t size = 0;
};

// AddressSanitizer keeps a shadow of the stack that a host thread runs on; a
// switch to another stack that it is not told of makes it check (and clean up
// after noreturn calls) against the wrong stack. Every switch between the
// block scheduler and a kernel thread is announced here: start_switch right
// before it, with the bounds of the stack switched to, and finish_switch
// right after arriving, which gives the bounds of the stack left. A fiber that
// ends passes no fake_stack, so that ASan drops its fake frames. Without ASan
// both do nothing.
inline void start_switch(void** fake_stack, StackBounds to) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(fake_stack, to.bottom, to.size);
#else
  (void)fake_stack, (void)to;
#endif
}

inline void finish_switch(void* fake_stack, StackBounds* from) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake_stack, from ? &from->bottom : nullptr,
                                  from ? &from->size : nullptr);
#else
  (void)fake_stack, (void)from;
#endif
}

// Frames that never return leave their redzones poisoned in ASan's shadow:
// a fiber's entry frame does, as it leaves by a jump. A stack is cleaned
// before it is reused or unmapped, or whatever next occupies that memory (a
// later fiber's frames, a heap block once the pages are unmapped) would be
// reported as a stack-use-after-scope or stack-buffer-underflow.
inline void forget_stack_poison(const void* bottom, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(bottom, size);
#else
  (void)bottom, (void)size;
#endif
}

// Stacks are kept per host thread and reused: a block of 1024 threads needs
// 1024 of them, far too many to map and unmap on every launch.
struct StackPool {
  std::vector<void*> free;
  ~StackPool() {
    for (void* base : free) munmap(base, kStackBytes + kGuardBytes);
  }
};
thread_local StackPool stack_pool;

struct PooledStack {
  StackBounds* bounds;  // where the stack's bounds are recorded for ASan

  ctx::stack_context allocate() {
    void* base;
    if (!stack_pool.free.empty()) {
      base = stack_pool.free.back();
      stack_pool.free.pop_back();
    } else {
      base = mmap(nullptr, kStackBytes + kGuardBytes, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) {
        std::fprintf(stderr, "cpu_device: cannot map a fiber stack\n");
        std::abort();
      }
      mprotect(base, kGuardBytes, PROT_NONE);
    }
    ctx::stack_context stack;
    stack.size = kStackBytes;
    stack.sp = static_cast<char*>(base) + kGuardBytes + kStackBytes;
    *bounds = {static_cast<char*>(base) + kGuardBytes, kStackBytes};
    return stack;
  }
  // Runs on the scheduler's stack, once the fiber has ended.
  void deallocate(ctx::stack_context& stack) noexcept {
    char* const bottom = static_cast<char*>(stack.sp) - kStackBytes;
    forget_stack_poison(bottom, kStackBytes);
    stack_pool.free.push_back(bottom - kGuardBytes);
  }
};

// The continuation back to the block scheduler of each thread of the block
// that runs on this host thread, and the scheduler's stack.
thread_local std::vector<ctx::fiber>* schedulers = nullptr;
thread_local StackBounds scheduler_stack;

[[noreturn]] void kernel_fault(const char* what) {
  std::fprintf(stderr, "cpu_device: kernel fault: %s\n", what);
  std::abort();
}

// Runs one block: every thread runs until it reaches a barrier or returns;
// once all have, the barrier opens and the next round begins. A round in which
// some threads return while others wait at a barrier would deadlock or
// misbehave on a GPU, so it is reported as a kernel fault.
void run_block(const RegisteredKernel& kernel, void** args, unsigned nthreads) {
  std::vector<ctx::fiber> threads(nthreads);
  std::vector<ctx::fiber> back(nthreads);
  std::vector<StackBounds> stacks(nthreads);
  schedulers = &back;
  for (unsigned t = 0; t < nthreads; ++t) {
    threads[t] = ctx::fiber(std::allocator_arg, PooledStack{&stacks[t]},
                            [&kernel, args, &back, t](ctx::fiber&& scheduler) {
                              finish_switch(nullptr, &scheduler_stack);
                              back[t] = std::move(scheduler);
                              kernel.invoke(args);
                              start_switch(nullptr, scheduler_stack);
                              return std::move(back[t]);
                            });
  }
  unsigned running = nthreads;
  while (running > 0) {
    unsigned returned = 0;
    for (unsigned t = 0; t < nthreads; ++t) {
      if (!threads[t]) continue;
      current_thread = t;
      void* fake_stack = nullptr;
      start_switch(&fake_stack, stacks[t]);
      threads[t] = std::move(threads[t]).resume();
      finish_switch(fake_stack, nullptr);
      if (!threads[t]) ++returned;
    }
    running -= returned;
    if (returned > 0 && running > 0)
      kernel_fault("threads of a block returned while others wait at a barrier");
  }
  schedulers = nullptr;
}

void run_blocks(const RegisteredKernel& kernel, void** args,
                const LaunchShape& shape, std::size_t dynamic_bytes,
                std::atomic<std::uint64_t>& next_block) {
  const std::uint64_t blocks_xy =
      std::uint64_t(shape.grid.x) * shape.grid.y;
  const std::uint64_t blocks = blocks_xy * shape.grid.z;
  const unsigned nthreads = shape.block.x * shape.block.y * shape.block.z;
  // Rounded up so every block's array starts 16-byte aligned.
  std::vector<double2> dynamic_shared((dynamic_bytes + 15) / 16);
  current_launch = &shape;
  current_dynamic_shared = reinterpret_cast<unsigned char*>(dynamic_shared.data());
  for (std::uint64_t b; (b = next_block.fetch_add(1)) < blocks;) {
    current_block = uint3{unsigned(b % shape.grid.x),
                          unsigned(b / shape.grid.x % shape.grid.y),
                          unsigned(b / blocks_xy)};
    // Shared memory starts with garbage on a device; all-ones bytes are NaN
    // in both element types, so a kernel that reads a slot it never wrote
    // shows it in its results.
    if (!dynamic_shared.empty())
      std::memset(dynamic_shared.data(), 0xff, dynamic_shared.size() * 16);
    run_block(kernel, args, nthreads);
  }
  current_launch = nullptr;
  current_dynamic_shared = nullptr;
}

cudaError_t validate(const RegisteredKernel& kernel, dim3 grid, dim3 block,
                     std::size_t dynamic_bytes) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > kMaxGridDimX ||
      grid.y > kMaxGridDimYZ || grid.z > kMaxGridDimYZ)
    return cudaErrorInvalidConfiguration;
  if (block.x == 0 || block.y == 0 || block.z == 0 || block.x > kMaxBlockDimXY ||
      block.y > kMaxBlockDimXY || block.z > kMaxBlockDimZ ||
      std::uint64_t(block.x) * block.y * block.z > kMaxThreadsPerBlock)
    return cudaErrorInvalidConfiguration;
  if (dynamic_bytes > kMaxSharedPerBlock ||
      dynamic_bytes + kernel.static_shared_bytes > kMaxSharedPerBlock)
    return cudaErrorInvalidValue;
  return cudaSuccess;
}

cudaError_t fail(cudaError_t error) {
  last_error = error;
  return error;
}

}  // namespace

bool register_kernel(const RegisteredKernel* kernel) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  registry().insert(kernel);
  return true;
}

void barrier() {
  if (schedulers == nullptr) kernel_fault("__syncthreads outside a kernel");
  ctx::fiber& scheduler = (*schedulers)[current_thread];
  void* fake_stack = nullptr;
  start_switch(&fake_stack, scheduler_stack);
  scheduler = std::move(scheduler).resume();
  finish_switch(fake_stack, &scheduler_stack);
}

}  // namespace cpu_device

using namespace cpu_device;

float approx_rsqrt(float x) {
  // The long double quotient carries 64 bits, far more than rounding a
  // reciprocal square root to 24 bits can need, so the float is correctly
  // rounded.
  return static_cast<float>(1.0L / std::sqrt(static_cast<long double>(x)));
}

double approx_rsqrt(double x) {
  // 64 bits are not always enough for 53: where the long double result lies
  // too close to the midpoint of two doubles, decide in quadruple precision.
  const long double wide = 1.0L / std::sqrt(static_cast<long double>(x));
  const double rounded = static_cast<double>(wide);
  const long double ulp =
      std::nextafter(rounded, HUGE_VAL) - static_cast<long double>(rounded);
  const long double off = std::fabs(wide - static_cast<long double>(rounded));
  if (!std::isfinite(wide) || std::fabs(off - ulp / 2) > ulp * 0x1p-8L)
    return rounded;
  const __float128 q = 1 / __builtin_sqrtf128(static_cast<__float128>(x));
  return static_cast<double>(q);
}

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block,
                             void** args, std::size_t shared_mem,
                             cudaStream_t stream) {
  ++runtime_calls;
  const unsigned long long record[8] = {
      grid.x, grid.y, grid.z, block.x, block.y, block.z, shared_mem,
      reinterpret_cast<std::uintptr_t>(stream)};
  std::copy(record, record + 8, last_launch);
  if (!is_registered(func)) return fail(cudaErrorInvalidDeviceFunction);
  const auto& kernel = *static_cast<const RegisteredKernel*>(func);
  if (cudaError_t error = validate(kernel, grid, block, shared_mem))
    return fail(error);

  record_queued(QueuedKind::kLaunch, stream, 0);
  const LaunchShape shape{grid, block};
  const std::uint64_t blocks = std::uint64_t(grid.x) * grid.y * grid.z;
  const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(
      blocks, std::max(1u, std::min(8u, std::thread::hardware_concurrency()))));
  std::atomic<std::uint64_t> next_block{0};
  std::vector<std::thread> helpers;
  for (unsigned w = 1; w < workers; ++w)
    helpers.emplace_back(
        [&] { run_blocks(kernel, args, shape, shared_mem, next_block); });
  run_blocks(kernel, args, shape, shared_mem, next_block);
  for (auto& helper : helpers) helper.join();
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  ++runtime_calls;
  const cudaError_t error = last_error;
  last_error = cudaSuccess;
  return error;
}

const char* cudaGetErrorString(cudaError_t error) {
  ++runtime_calls;
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
  }
  return "unrecognized error code";
}

cudaError_t cudaMemsetAsync(void* dst, int value, std::size_t count,
                            cudaStream_t stream) {
  ++runtime_calls;
  // The runtime refuses a fill of device memory that is not there; the error
  // stays pending for the thread's next last-error query, like any other.
  if (count != 0 && dst == nullptr) return fail(cudaErrorInvalidValue);
  record_queued(QueuedKind::kFill, stream, count);
  if (count != 0) std::memset(dst, value, count);
  return cudaSuccess;
}

extern "C" {
unsigned long long cpu_device_runtime_calls() { return runtime_calls; }
void cpu_device_last_launch(unsigned long long out[8]) {
  std::copy(last_launch, last_launch + 8, out);
}
void cpu_device_raise_error(int code) {
  last_error = static_cast<cudaError_t>(code);
}
unsigned long long cpu_device_queued_operations() { return queued_count; }
int cpu_device_queued_operation(unsigned long long n, unsigned long long out[3]) {
  if (n == 0 || n > queued_count || queued_count - n >= kQueuedKept) return 0;
  const QueuedOperation& operation = queued[(n - 1) % kQueuedKept];
  out[0] = static_cast<unsigned long long>(operation.kind);
  out[1] = reinterpret_cast<std::uintptr_t>(operation.stream);
  out[2] = operation.bytes;
  return 1;
}
}
