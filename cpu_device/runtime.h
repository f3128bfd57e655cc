// The CPU stand-in for the CUDA device, driver and runtime.
//
// It supplies what our kernels and host functions use of CUDA, with the same
// meaning, so that one set of sources builds into a module whose launches run
// the kernels on the CPU:
//   - the kernel built-ins: thread, block and grid indices, __syncthreads as a
//     real block-wide barrier (the threads of a block are fibers on one host
//     thread), static __shared__ variables and the dynamic shared array;
//   - the vector types that records are loaded with;
//   - the runtime calls of the host functions (cudaLaunchKernel,
//     cudaGetLastError, cudaGetErrorString, cudaMemsetAsync), with the per-thread
//     last error and the launch validation of a compute-capability-8.x device.
// A launch runs to completion inside cudaLaunchKernel, so stream order holds.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>  // before __noinline__ is defined: the library spells that attribute too
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------
// Kernel built-ins

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __align__(n) alignas(n)
// A kernel's launch bounds (its largest block and, optionally, the blocks it
// wants resident per multiprocessor) only guide the device compiler's choice
// of registers; a CPU thread has no such budget.
#define __launch_bounds__(...)
// Device functions that must stay out of line on the device stay out of line
// here too, so that both flavours have the same calls.
#define __noinline__ __attribute__((noinline))
// Every thread of a block runs on the same host thread, and a host thread runs
// one block at a time, so a per-host-thread static is exactly per-block memory.
#define __shared__ static thread_local

struct alignas(8) int2 { int x, y; };
struct uint3 { unsigned x, y, z; };
struct alignas(8) float2 { float x, y; };
struct alignas(16) float4 { float x, y, z, w; };
struct alignas(16) double2 { double x, y; };
struct dim3 {
  unsigned x, y, z;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1)
      : x(vx), y(vy), z(vz) {}
};

namespace cpu_device {

struct LaunchShape {
  dim3 grid, block;
};

// Where the running fiber is: set by the block scheduler before every switch.
extern thread_local const LaunchShape* current_launch;
extern thread_local uint3 current_block;
extern thread_local unsigned current_thread;
extern thread_local unsigned char* current_dynamic_shared;

void barrier();

}  // namespace cpu_device

#define threadIdx (::uint3{::cpu_device::current_thread, 0u, 0u})
#define blockIdx (::cpu_device::current_block)
#define blockDim (::cpu_device::current_launch->block)
#define gridDim (::cpu_device::current_launch->grid)

inline void __syncthreads() { ::cpu_device::barrier(); }

// The dynamic shared array of the running block, 16-byte aligned.
#define DYNAMIC_SHARED_ARRAY(name) \
  unsigned char* const name = ::cpu_device::current_dynamic_shared

// The device's approximate reciprocal square root (rsqrt.approx.f32 and
// rsqrt.approx.f64), here correctly rounded: the model of both instructions,
// which stand within their own error of this value.
float approx_rsqrt(float x);
double approx_rsqrt(double x);

// The device's approximate base-2 exponential with flush-to-zero, for the
// arguments the kernels give it, integers: 2^k exactly for k from -126 to 127,
// +inf above, +0 below (the exact power would be subnormal and is flushed).
inline float approx_exp2(float k) {
  if (k > 127.0f) return HUGE_VALF;
  if (k < -126.0f) return 0.0f;
  return std::ldexp(1.0f, static_cast<int>(k));
}

// Loads through the read-only data path: on the host, plain loads.
template <typename T>
inline T __ldg(const T* address) {
  return *address;
}

// Fused multiply-add with one rounding.
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }

// Bit patterns of floating-point values.
inline int __float_as_int(float x) {
  int bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}
inline float __int_as_float(int bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}
inline int __double2loint(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return static_cast<int>(static_cast<std::uint32_t>(bits));
}
inline double __hiloint2double(int high, int low) {
  const std::uint64_t bits = (std::uint64_t(std::uint32_t(high)) << 32) | std::uint32_t(low);
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// ---------------------------------------------------------------------------
// Runtime API: the subset the host functions use, with the runtime's own codes.

enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInsufficientDriver = 35,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorIllegalAddress = 700,
};

struct CUstream_st;
using cudaStream_t = CUstream_st*;

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block,
                             void** args, std::size_t shared_mem,
                             cudaStream_t stream);
cudaError_t cudaGetLastError();
const char* cudaGetErrorString(cudaError_t error);
cudaError_t cudaMemsetAsync(void* dst, int value, std::size_t count,
                            cudaStream_t stream);

// ---------------------------------------------------------------------------
// Kernel registration. A launch handle names a registered entry that calls the
// kernel with the array of argument addresses, as the real runtime does with
// the stubs that nvcc generates.

namespace cpu_device {

struct RegisteredKernel {
  void (*invoke)(void** args);
  std::size_t static_shared_bytes;
};

// Called when the library loads; returns true so it can initialise a static.
bool register_kernel(const RegisteredKernel* kernel);

template <auto kernel>
struct KernelInvoker;

template <typename... Params, void (*kernel)(Params...)>
struct KernelInvoker<kernel> {
  static void invoke(void** args) {
    call(args, std::index_sequence_for<Params...>{});
  }
  template <std::size_t... I>
  static void call(void** args, std::index_sequence<I...>) {
    kernel(*static_cast<std::remove_reference_t<Params>*>(args[I])...);
  }
};

template <auto kernel, std::size_t static_shared_bytes>
struct KernelRegistration {
  static inline const RegisteredKernel entry{&KernelInvoker<kernel>::invoke,
                                             static_shared_bytes};
  static inline const bool registered = register_kernel(&entry);
};

}  // namespace cpu_device

// The CUDA runtime reads a kernel's static shared memory from its device
// image; here the kernel's source states it where its handle is taken.
template <auto kernel, std::size_t static_shared_bytes = 0>
const void* launch_handle() {
  using Registration = cpu_device::KernelRegistration<kernel, static_shared_bytes>;
  (void)Registration::registered;
  return &Registration::entry;
}

// ---------------------------------------------------------------------------
// Test hooks: exported from every module built with the stand-in, per host
// thread like the last error.

extern "C" {
// Runtime calls (launch, last error, error string, memset) this thread made.
__attribute__((visibility("default"))) unsigned long long cpu_device_runtime_calls();
// This thread's last cudaLaunchKernel: grid x, y, z, block x, y, z, dynamic
// shared bytes, stream address; all zero before the first launch.
__attribute__((visibility("default"))) void cpu_device_last_launch(unsigned long long out[8]);
// Leaves an error pending on this thread, as a failed earlier runtime call would.
__attribute__((visibility("default"))) void cpu_device_raise_error(int code);
// The work this thread queued on streams, the fills and launches that the
// runtime accepted, numbered from 1 in the order queued: how many so far.
__attribute__((visibility("default"))) unsigned long long cpu_device_queued_operations();
// Queued operation number `n`: out = kind (1 a fill, 2 a launch), stream
// address, bytes filled (0 for a launch). Only the last 16 are kept; returns
// 0, leaving out as it was, for any other n.
__attribute__((visibility("default"))) int cpu_device_queued_operation(unsigned long long n,
                                                                       unsigned long long out[3]);
}
