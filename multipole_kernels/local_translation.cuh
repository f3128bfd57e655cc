// The local-to-local translation of one parent's expansion to one child: what
// the translation kernel writes and what its vector-Jacobian product
// differentiates. Both kernels call this one function, so the product
// recomputes exactly the values the translation writes.
//
// With the parent's stored coefficients l (scale 2^L_P), the displacement d of
// the child's center in the parent's scaled coordinates and dL = L_C - L_P,
// the child's stored coefficients are l'[alpha] = 2^(|alpha| dL) t[alpha] with
//   t[alpha] = sum over beta >= alpha, |beta| <= p of C(beta, alpha) l[beta] d^(beta - alpha).
#pragma once

#include "multipole_kernels/coefficients.cuh"
#include "multipole_kernels/nodes.cuh"

// Everything a thread knows of its parent for translating to its children.
template <int p, int dim, typename T>
struct TranslationParent {
  NodeValue<dim, T> node;
  int scale;         // L_P
  T inverse_scale;   // 2^-L_P
  T coeffs[ncoef<dim>(p)];
};

// Takes parent i's node, already read for its validity test, and reads its
// coefficient row (its entries of degree at least `min_degree` only: the
// degree-0 entry moves no child's gradient). The parent must be valid.
template <int p, int dim, typename T>
__device__ __forceinline__ void load_translation_parent(TranslationParent<p, dim, T>& parent,
                                                        const NodeValue<dim, T>& node,
                                                        const T* coeffs_in, int i,
                                                        int min_degree = 0) {
  constexpr int N = ncoef<dim>(p);
  parent.node = node;
  parent.scale = scale_exponent<dim, T>(parent.node.level);
  parent.inverse_scale = power_of_two<T>(-parent.scale);
  const T* const row = coeffs_in + i * N;
  static_for<N>([&](auto k) {
    parent.coeffs[k] = multi_index<dim>(k).degree() >= min_degree ? __ldg(row + k) : T(0);
  });
}

// t = the parent's coefficients re-expanded about the child's center, one
// axis pass at a time, x first. The pass along axis a replaces every v[alpha]
// by
//   sum for m = alpha_a ... p - |alpha| + alpha_a of C(m, alpha_a) v[alpha_a <- m] d_a^(m - alpha_a),
// evaluated from the lowest power up: acc = 0 + v[alpha] (a real addition),
// then one fused multiply-add per higher power, ascending. Every value of a
// pass is computed from the previous pass's values.
template <int p, int dim, typename T>
__device__ __forceinline__ void translate_coefficients(T (&v)[ncoef<dim>(p)],
                                                       const Displacement<dim, T>& displacement) {
  constexpr int N = ncoef<dim>(p);
  static_for<dim>([&](auto axis) {
    const BinomialWeights<p, T> w(displacement.d[axis]);
    // Along a line of the axis a value feeds only the entries of lower
    // exponent: computed by ascending exponent, each replaces a value that
    // nothing further needs.
    static_for<N>([&](auto start) {
      if constexpr (multi_index<dim>(start).e[axis] == 0) {
        for_each_on_line<p, dim, axis>(start, [&](auto k) {
          constexpr MultiIndex alpha = multi_index<dim>(k);
          constexpr int a = alpha.e[axis];
          constexpr int highest = p - alpha.degree() + a;
          T acc = T(0) + v[k];
          static_for<highest + 1>([&](auto m) {
            if constexpr (m > a)
              acc = fused_multiply_add(v[coeff_index<dim>(alpha.with(axis, m))],
                                       w.weight[m][a], acc);
          });
          v[k] = acc;
        });
      }
    });
  });
}

// The child's stored coefficients l' of order p, into `out`: the parent's
// translated to the child's center and brought to its scale. l'[0] = t[0]
// unscaled; a degree-k entry is t times 2^(k dL), rounded once.
template <int p, int dim, typename T>
__device__ __forceinline__ void translate_to_child(const TranslationParent<p, dim, T>& parent,
                                                   const NodeValue<dim, T>& child,
                                                   T (&out)[ncoef<dim>(p)]) {
  constexpr int N = ncoef<dim>(p);
  static_for<N>([&](auto k) { out[k] = parent.coeffs[k]; });
  translate_coefficients<p>(out, Displacement<dim, T>(child, parent.node, parent.inverse_scale));
  const int dL = scale_exponent<dim, T>(child.level) - parent.scale;
  static_for<N>([&](auto k) {
    constexpr int degree = multi_index<dim>(k).degree();
    if constexpr (degree >= 1) out[k] = mulpow2(out[k], degree * dL);
  });
}

// The length of a child's output row for the run-time order pout: ncoef(pout),
// or 0 for any negative order, for which nothing is written.
template <int dim>
__device__ __forceinline__ int output_row_length(int pout) {
  return pout < 0 ? 0 : ncoef<dim>(pout);
}
