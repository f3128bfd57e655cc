// Running sums of one component, compensated or plain, with one interface.
// The pair kernels and the multipole summaries both accumulate with them.
#pragma once

#include "cpu_device/platform.h"

// One component's compensated sum. The four operations of a step must stay
// separate and in this order: nothing may reassociate or fuse them.
template <typename T>
struct KahanSum {
  T sum = T(0);
  T compensation = T(0);

  __device__ __forceinline__ void add(T value) {
    const T y = value - compensation;
    const T t = sum + y;
    compensation = (t - sum) - y;
    sum = t;
  }
};

// A plain running sum with the same interface, for the sums of the leaf-leaf
// kernels and the multipole summaries when compensation is not asked for.
template <typename T>
struct PlainSum {
  T sum = T(0);
  static constexpr T compensation = T(0);

  __device__ __forceinline__ void add(T value) { sum = sum + value; }
};
