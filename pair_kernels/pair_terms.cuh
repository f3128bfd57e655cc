// The pair terms that the kernels sum: the forward term of a source at a
// target, with the pair geometry they all share.
#pragma once

#include "pair_kernels/point_records.cuh"
#include "pair_kernels/radial_kernels.cuh"

// dx = source - target, and s = |dx|^2 + eps^2 with the squares summed in
// ascending axis order.
template <int dim, typename T>
struct PairGeometry {
  T dx[dim];
  T s;

  __device__ __forceinline__ PairGeometry(const PosMass<dim, T>& target,
                                          const PosMass<dim, T>& source, T eps2) {
    T r2 = T(0);
#pragma unroll
    for (int d = 0; d < dim; ++d) {
      dx[d] = source.x[d] - target.x[d];
      r2 = r2 + dx[d] * dx[d];
    }
    s = r2 + eps2;
  }
};

// Adds a source's potential m G(s) and gradient (m F(s)) dx to a target's
// sums, one step per component, the potential first. With these terms the
// gradient sum is exactly the derivative of the potential sum.
template <int radial_kernel_kind, int dim, typename T, typename Sum>
__device__ __forceinline__ void add_forward_pair_term(
    const PosMass<dim, T>& target, const PosMass<dim, T>& source, T eps2,
    Sum& phi, Sum (&grad)[dim]) {
  const PairGeometry<dim, T> pair(target, source, eps2);
  const RadialValues<T> radial = radial_values<radial_kernel_kind>(pair.s);
  const T mass_times_F = source.m * -radial.f;  // rounded once per pair
  phi.add(source.m * radial.G);
#pragma unroll
  for (int d = 0; d < dim; ++d) grad[d].add(mass_times_F * pair.dx[d]);
}
