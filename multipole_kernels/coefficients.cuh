// Coefficient vectors of a Cartesian expansion: their length, the order of
// their entries, and the compile-time loops over entries and axes with which
// the kernels become straight-line code for each order and dim.
//
// An expansion of order p in dim dimensions has one coefficient per
// multi-index alpha of degree |alpha| = alpha_x + alpha_y (+ alpha_z) from 0
// to p, ordered by degree; within a degree, dim 2 runs by ascending y
// exponent, dim 3 by ascending z exponent and, within that, ascending y
// exponent. Because the order is graded, the first ncoef(q) entries of an
// order-p vector are the order-q vector of the same expansion for q <= p.
#pragma once

#include <utility>

#include "cpu_device/platform.h"

// The number of coefficients of order p: C(p + dim, dim). The kernels also
// form it from run-time orders, in signed 32-bit arithmetic with truncating
// division, which is exact for every order whose count fits.
template <int dim>
__host__ __device__ constexpr int ncoef(int p) {
  static_assert(dim == 2 || dim == 3, "expansions have dim 2 or 3");
  if constexpr (dim == 2)
    return (p + 1) * (p + 2) / 2;
  else
    return (p + 1) * (p + 2) * (p + 3) / 6;
}

// A multi-index; the z exponent is 0 in dim 2.
struct MultiIndex {
  int e[3];

  __host__ __device__ constexpr int degree() const { return e[0] + e[1] + e[2]; }

  // This multi-index with the exponent of `axis` set to `exponent`.
  __host__ __device__ constexpr MultiIndex with(int axis, int exponent) const {
    MultiIndex changed = *this;
    changed.e[axis] = exponent;
    return changed;
  }
};

// The position of alpha in a coefficient vector of dim dimensions.
template <int dim>
__host__ __device__ constexpr int coeff_index(MultiIndex alpha) {
  const int n = alpha.degree();
  if constexpr (dim == 2) {
    return n * (n + 1) / 2 + alpha.e[1];
  } else {
    const int z = alpha.e[2];
    return n * (n + 1) * (n + 2) / 6 + z * (n + 1) - z * (z - 1) / 2 + alpha.e[1];
  }
}

// The multi-index at position k of a coefficient vector of dim dimensions.
template <int dim>
__host__ __device__ constexpr MultiIndex multi_index(int k) {
  int n = 0;
  while (ncoef<dim>(n) <= k) ++n;
  int rest = k - (n == 0 ? 0 : ncoef<dim>(n - 1));
  if constexpr (dim == 2) {
    return MultiIndex{{n - rest, rest, 0}};
  } else {
    int z = 0;
    while (rest > n - z) {  // degree n holds n - z + 1 entries with z exponent z
      rest -= n - z + 1;
      ++z;
    }
    return MultiIndex{{n - z - rest, rest, z}};
  }
}

// A compile-time index that converts to int in host and device code alike.
template <int I>
struct StaticIndex {
  static constexpr int value = I;
  __host__ __device__ constexpr operator int() const { return I; }
};

// Calls f(StaticIndex<I>{}) for I = 0, ..., count - 1 in ascending order, so
// that the body sees I as a compile-time constant: every index into a
// coefficient vector is then fixed, and the vectors stay in registers.
template <typename F, int... I>
__device__ __forceinline__ void static_for_each(F&& f, std::integer_sequence<int, I...>) {
  (f(StaticIndex<I>{}), ...);
}

template <int count, typename F>
__device__ __forceinline__ void static_for(F&& f) {
  static_for_each(f, std::make_integer_sequence<int, count>{});
}

// Calls f(StaticIndex<k>{}) for every position k of a coefficient vector of
// order p along one line of `axis`: the multi-indices that differ from `start`
// (whose `axis` exponent is 0) in that exponent only, by ascending exponent.
// Passes that update a vector in place go line by line, so that a value is
// overwritten as soon as nothing else needs it and the vector is not held
// twice.
template <int p, int dim, int axis, typename Start, typename F>
__device__ __forceinline__ void for_each_on_line(Start start, F&& f) {
  constexpr MultiIndex first = multi_index<dim>(start);
  static_for<p - first.degree() + 1>([&](auto m) {
    f(StaticIndex<coeff_index<dim>(first.with(axis, m))>{});
  });
}

// The binomial coefficient C(m, k), exact in both element types for m <= 7.
__host__ __device__ constexpr int binomial(int m, int k) {
  int c = 1;
  for (int j = 1; j <= k; ++j) c = c * (m - k + j) / j;
  return c;
}

// The integer powers d^1 ... d^p of one displacement component, each product
// rounded: an even power is the square of the half power, an odd power above
// 1 is d times the power below. So d^2 = d d, d^3 = d d^2, d^4 = d^2 d^2,
// d^5 = d d^4, d^6 = d^3 d^3, d^7 = d d^6.
template <int p, typename T>
struct AxisPowers {
  T power[p + 1];  // power[0] is unused

  __device__ __forceinline__ explicit AxisPowers(T d) {
    power[0] = T(1);
    if constexpr (p >= 1) power[1] = d;
    static_for<p + 1>([&](auto j) {
      if constexpr (j >= 2) {
        if constexpr (j % 2 == 0)
          power[j] = power[j / 2] * power[j / 2];
        else
          power[j] = d * power[j - 1];
      }
    });
  }
};

// The binomial weights w(m, a) = C(m, a) d^(m - a) of one displacement
// component for 0 <= a < m <= p: the power itself where C is 1, d + d for
// C(2, 1), and otherwise the power times the constant C(m, a), rounded once.
// Formed once per displacement and shared by every entry that needs them.
template <int p, typename T>
struct BinomialWeights {
  T weight[p + 1][p + 1];  // weight[m][a], a < m

  __device__ __forceinline__ explicit BinomialWeights(T d) {
    const AxisPowers<p, T> powers(d);
    static_for<p + 1>([&](auto m) {
      static_for<m>([&](auto a) {
        if constexpr (a == 0)
          weight[m][a] = powers.power[m];
        else if constexpr (m == 2 && a == 1)
          weight[m][a] = d + d;
        else
          weight[m][a] = powers.power[m - a] * T(binomial(m, a));
      });
    });
  }
};

// Fused multiply-add with a single rounding.
__device__ __forceinline__ float fused_multiply_add(float a, float b, float c) {
  return __fmaf_rn(a, b, c);
}
__device__ __forceinline__ double fused_multiply_add(double a, double b, double c) {
  return __fma_rn(a, b, c);
}
