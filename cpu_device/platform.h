// The one header that kernels and host functions include for the CUDA platform.
//
// Built by nvcc it is the real CUDA runtime plus the few device constructs that
// we spell the same way in both flavours. Built by the host compiler (the CPU
// flavour, CPU_DEVICE defined) it is our stand-in, which runs the same kernels
// on the CPU so that tests can check their numbers on machines without a GPU.
#pragma once

#if defined(CPU_DEVICE)

#include "cpu_device/runtime.h"

#else  // the CUDA flavour

#include <cstddef>

#include <cuda_runtime.h>

// The kernel's dynamic shared array; the 16-byte alignment lets the kernels
// read records from it with vector loads of up to 16 bytes.
#define DYNAMIC_SHARED_ARRAY(name) \
  extern __shared__ __align__(16) unsigned char name[]

// The approximate reciprocal square root instruction of the element type, with
// no refinement step of ours. Neither form flushes subnormals to zero: the
// .ftz form of the double instruction also drops the low word of its result,
// leaving about 20 significant bits, where the plain form completes it.
__device__ __forceinline__ float approx_rsqrt(float x) {
  float y;
  asm("rsqrt.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}
__device__ __forceinline__ double approx_rsqrt(double x) {
  double y;
  asm("rsqrt.approx.f64 %0, %1;" : "=d"(y) : "d"(x));
  return y;
}

// The approximate base-2 exponential instruction, subnormal results flushed
// to zero. The kernels give it integers only, for which it is exact over the
// normal range.
__device__ __forceinline__ float approx_exp2(float x) {
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

// The host-side identity under which the runtime registered a kernel instance
// when the module was loaded. The runtime knows each kernel's static shared
// memory from the device image, so the second argument only serves the CPU
// flavour.
template <auto kernel, std::size_t static_shared_bytes = 0>
const void* launch_handle() {
  return reinterpret_cast<const void*>(kernel);
}

#endif
