// Tree nodes and their scale, and the exact scaling of values by powers of
// two, which is how coefficients pass between nodes of different sizes.
//
// A node's length scale is 2^L with L = ceil(level / dim), clamped so that its
// inverse 2^-L is a normal number. All scaling goes through powers of two
// built from their bit patterns: the scaling itself adds no rounding while the
// values stay in the element type's normal range, and no kernel divides.
#pragma once

#include <type_traits>

#include "cpu_device/platform.h"

// The element type's exponent range: the largest power-of-two exponent of a
// finite value, the clamp of scale exponents, and the exponents of the normal
// powers of two.
template <typename T>
struct ExponentRange;
template <>
struct ExponentRange<float> {
  static constexpr int emax = 127;
  static constexpr int min_scale = -32, max_scale = 126;
  static constexpr int min_normal = -126;
};
template <>
struct ExponentRange<double> {
  static constexpr int emax = 1023;
  static constexpr int min_scale = -256, max_scale = 1022;
  static constexpr int min_normal = -1022;
};

// 2^k exactly, for k in the normal range: a zero significand and the biased
// exponent.
__device__ __forceinline__ float power_of_two_float(int k) {
  return __int_as_float((k + 127) << 23);
}
__device__ __forceinline__ double power_of_two_double(int k) {
  return __hiloint2double((k + 1023) << 20, 0);
}
template <typename T>
__device__ __forceinline__ T power_of_two(int k) {
  if constexpr (std::is_same<T, float>::value)
    return power_of_two_float(k);
  else
    return power_of_two_double(k);
}

// One node: its center, then its signed 32-bit level in the first four bytes
// of the last element slot (all of it for float; the rest is padding for
// double). Node arrays of dim 3 are read with 16-byte vector loads and so
// start on a 16-byte boundary.
template <int dim, typename T>
struct alignas(dim == 3 ? 16 : sizeof(T)) Node {
  T slot[dim + 1];
};

// One value per axis, packed: the gradient with respect to a node's center.
template <int dim, typename T>
struct Vec {
  T component[dim];
};

// A node as the kernels use it.
template <int dim, typename T>
struct NodeValue {
  T center[dim];
  int level;
};

// Reads only a node's level.
template <int dim, typename T>
__device__ __forceinline__ int load_level(const Node<dim, T>* node) {
  return __ldg(reinterpret_cast<const int*>(node->slot + dim));
}

// Reads a whole node through the read-only path: dim 3 with 16-byte vector
// loads (the float record at once, the double record in two halves), dim 2
// element by element.
template <int dim, typename T>
__device__ __forceinline__ NodeValue<dim, T> load_node(const Node<dim, T>* node) {
  NodeValue<dim, T> value;
  if constexpr (dim == 3 && std::is_same<T, float>::value) {
    const float4 v = __ldg(reinterpret_cast<const float4*>(node));
    value.center[0] = v.x;
    value.center[1] = v.y;
    value.center[2] = v.z;
    value.level = __float_as_int(v.w);
  } else if constexpr (dim == 3) {
    const double2 low = __ldg(reinterpret_cast<const double2*>(node));
    const double2 high = __ldg(reinterpret_cast<const double2*>(node) + 1);
    value.center[0] = low.x;
    value.center[1] = low.y;
    value.center[2] = high.x;
    value.level = __double2loint(high.y);
  } else {
#pragma unroll
    for (int a = 0; a < dim; ++a) value.center[a] = __ldg(node->slot + a);
    value.level = load_level(node);
  }
  return value;
}

// The scale exponent L = ceil(level / dim), clamped, in exact integer
// arithmetic: q = trunc((level + 2000 dim) / dim) - 2000 is floor(level / dim)
// wherever the shifted dividend is not negative and the ceiling below that;
// adding one where level - q dim is positive makes it the ceiling for every
// level up to 2^31 - 1 - 2000 dim. The arithmetic wraps as the device's does,
// so a level beyond that gives some clamped exponent, not undefined behaviour.
template <int dim, typename T>
__device__ __forceinline__ int scale_exponent(int level) {
  const int shifted = static_cast<int>(static_cast<unsigned>(level) + 2000u * dim);
  int L = shifted / dim - 2000;
  if (static_cast<int>(static_cast<unsigned>(level) - static_cast<unsigned>(L) * dim) > 0)
    L += 1;
  L = L < ExponentRange<T>::min_scale ? ExponentRange<T>::min_scale : L;
  return L > ExponentRange<T>::max_scale ? ExponentRange<T>::max_scale : L;
}

// A parent is valid when ceil(level / dim) does not exceed emax: beyond it
// the node would be larger than the element type can scale to.
template <int dim, typename T>
__device__ __forceinline__ bool parent_is_valid(int level) {
  return level <= dim * ExponentRange<T>::emax;
}

// The child's center in the parent's scaled coordinates, per axis: one
// subtraction, then the product with the parent's exact inverse scale.
template <int dim, typename T>
struct Displacement {
  T d[dim];

  __device__ __forceinline__ Displacement(const NodeValue<dim, T>& child,
                                          const NodeValue<dim, T>& parent,
                                          T parent_inverse_scale) {
#pragma unroll
    for (int a = 0; a < dim; ++a)
      d[a] = (child.center[a] - parent.center[a]) * parent_inverse_scale;
  }
};

// x * 2^n rounded once, for every x and for n beyond the range of one normal
// power of two: the slow path of mulpow2, out of line, one copy per element
// type. The power is split into two or four factors applied to x first and the
// remainder last, so that whenever the result is representable every
// intermediate product is normal and only the last multiplication rounds.
template <typename T>
__device__ __noinline__ T mulpow2_extreme(T x, int n) {
  if constexpr (std::is_same<T, float>::value) {
    // Powers from the device's base-2 exponential: exact over [-126, 127],
    // +inf above and +0 below, which only |n| > 504 reaches, where the
    // correctly rounded result is itself infinite or zero.
    const float infinity = __int_as_float(0x7f800000);
    if (x == 0.0f || x == infinity || x == -infinity || n == 0)
      return x > 0.0f || x < 0.0f ? x : x + x;  // x + x: keeps a zero, quiets a NaN
    const int magnitude = n < 0 ? -n : n;
    if (magnitude <= 125) return x * approx_exp2(float(n));
    if (magnitude <= 251) {
      const int h = n / 2;
      return (x * approx_exp2(float(h))) * approx_exp2(float(n - h));
    }
    const int q = n / 4;
    const float power = approx_exp2(float(q));
    return (((x * power) * power) * power) * approx_exp2(float(n - 3 * q));
  } else {
    // Beyond 2200 every finite non-zero double overflows or underflows, so the
    // clamp changes no result and keeps every factor normal.
    const int m = n < -2200 ? -2200 : n > 2200 ? 2200 : n;
    const double infinity = __hiloint2double(0x7ff00000, 0);
    if (x == 0.0 || x == infinity || x == -infinity || m == 0)
      return x > 0.0 || x < 0.0 ? x : x + x;
    const int magnitude = m < 0 ? -m : m;
    if (magnitude <= 1021) return x * power_of_two_double(m);
    if (magnitude <= 2043) {
      const int h = m / 2;
      return (x * power_of_two_double(h)) * power_of_two_double(m - h);
    }
    const int q = m / 4;
    const double power = power_of_two_double(q);
    return (((x * power) * power) * power) * power_of_two_double(m - 3 * q);
  }
}

// x * 2^m rounded once: one multiplication by an exact power when 2^m is a
// normal number (one unsigned comparison decides), else the slow path.
template <typename T>
__device__ __forceinline__ T mulpow2(T x, int m) {
  constexpr int low = ExponentRange<T>::min_normal;
  constexpr unsigned span = unsigned(ExponentRange<T>::emax - low);
  if (static_cast<unsigned>(m) - static_cast<unsigned>(low) <= span)
    return x * power_of_two<T>(m);
  return mulpow2_extreme(x, m);
}
