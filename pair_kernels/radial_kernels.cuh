// The three radial kernels, evaluated with exactly the device operations that
// fix their rounding, and the choice of running sum for the pair sums.
#pragma once

#include <type_traits>

#include "cpu_device/platform.h"
#include "pair_kernels/running_sums.cuh"

// Values of the attribute radial_kernel_kind and of the kernels' template
// parameter of that name (a plain int, so it can be a template argument as is).
constexpr int kInverseDistance = 0;  // G(s) = -1/sqrt(s)
constexpr int kLogDistance = 1;      // G(s) = ln(s)/2
constexpr int kDistance = 2;         // G(s) = sqrt(s)

__device__ __forceinline__ float library_log(float s) { return logf(s); }
__device__ __forceinline__ double library_log(double s) { return log(s); }
__device__ __forceinline__ float ieee_sqrt(float s) { return sqrtf(s); }
__device__ __forceinline__ double ieee_sqrt(double s) { return sqrt(s); }

// At a softened squared distance s: the pair potential G(s), f = -F(s) where
// F = -2 G' is the gradient factor, and e = 2 F'(s), the factor of the second
// derivative that the backward kernels need. Every kind forms f and e from one
// radial value, so the forward and backward kernels share these operations.
template <typename T>
struct RadialValues {
  T G;
  T f;
  T e;
};

template <int radial_kernel_kind, typename T>
__device__ __forceinline__ RadialValues<T> radial_values(T s) {
  static_assert(radial_kernel_kind >= kInverseDistance &&
                radial_kernel_kind <= kDistance, "unknown radial kernel");
  if constexpr (radial_kernel_kind == kInverseDistance) {
    const T a = approx_rsqrt(s);   // the device's approximate 1/sqrt(s)
    const T a3 = (a * a) * a;      // s^(-3/2)
    return {-a, a3, (T(3) * a3) * (a * a)};
  } else if constexpr (radial_kernel_kind == kLogDistance) {
    const T b = T(1) / s;
    return {T(0.5) * library_log(s), b, b * (T(2) * b)};
  } else {
    const T r = ieee_sqrt(s);
    const T p = T(1) / r;
    return {r, p, (p * p) * p};
  }
}

// G(eps^2): what the pair of a point with itself adds to its own potential.
template <int radial_kernel_kind, typename T>
__device__ __forceinline__ T self_value(T eps2) {
  return radial_values<radial_kernel_kind>(eps2).G;
}

template <bool kahan, typename T>
using PairSum = typename std::conditional<kahan, KahanSum<T>, PlainSum<T>>::type;
