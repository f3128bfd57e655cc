// The pair terms that the kernels sum: the forward term of a source at a
// target and the backward terms of a pair, with the pair geometry they all
// share.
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

// Adds what the pair of a target point i and a source point j contributes to
// the gradient of L = sum_k (g_k phi_k + h_k . grad phi_k) with respect to the
// target's coordinates and mass, where (g, h) is a point's cotangent record.
// The terms cover both directions of the pair: i as the target of j (weighted
// by i's cotangent) and i as the source of j (weighted by j's), so that summed
// over all j, the point itself included, they give i's whole gradient.
//
// With w = m_i h_j - m_j h_i, q = g_i m_j + g_j m_i, wdx = w . dx and
// hdx = dx . h_j, coordinate d receives -(A dx[d] + f w[d]) with
// A = f q - e wdx, and the mass receives f hdx + G g_j (radial_values gives G,
// f = -F and e = 2 F'). This grouping fixes the rounding; the backward kernels
// must all use it so that their results agree bit for bit.
template <int radial_kernel_kind, int dim, typename T, typename Sum>
__device__ __forceinline__ void add_backward_pair_terms(
    const PosMass<dim, T>& target, const LocalExp<dim, T>& target_cotangent,
    const PosMass<dim, T>& source, const LocalExp<dim, T>& source_cotangent,
    T eps2, Sum (&grad)[dim], Sum& mass) {
  const PairGeometry<dim, T> pair(target, source, eps2);
  const RadialValues<T> radial = radial_values<radial_kernel_kind>(pair.s);
  T w[dim];
  T wdx = T(0);
  T hdx = T(0);
#pragma unroll
  for (int d = 0; d < dim; ++d) {
    // For the point's own pair both products are the same: w = 0 exactly.
    w[d] = target.m * source_cotangent.grad[d] - source.m * target_cotangent.grad[d];
    wdx = wdx + w[d] * pair.dx[d];
    hdx = hdx + pair.dx[d] * source_cotangent.grad[d];
  }
  const T q = target_cotangent.phi * source.m + source_cotangent.phi * target.m;
  const T A = radial.f * q - radial.e * wdx;
#pragma unroll
  for (int d = 0; d < dim; ++d) grad[d].add(-(A * pair.dx[d] + radial.f * w[d]));
  mass.add(radial.f * hdx + radial.G * source_cotangent.phi);
}
