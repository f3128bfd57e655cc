// The vector-Jacobian product of the local-to-local translation with respect
// to the children's centers: for every child, the gradient by its center of
// sum over alpha of g[alpha] l'[alpha], g the cotangent of its translated
// coefficients l'. Since dt[alpha]/dd_k = (alpha_k + 1) t[alpha + e_k] and
// the child's center enters through d = (c_C - c_P) 2^-L_P, component k is
//   sum over |alpha| <= min(pout, p - 1) of (alpha_k + 1) g[alpha] l'[alpha + e_k] 2^-L_C.
// Entries of degree p do not depend on the center, nor does the parent's
// degree-0 entry.
//
// One thread per parent; it recomputes each child's l' with the translation's
// own operations. Nothing is cleared beforehand: Vecs of children outside
// every child range keep their contents.
#include "multipole_kernels/kernel_instances.cuh"
#include "multipole_kernels/local_translation.cuh"

template <int p, int dim, typename T>
__global__ void TranslateLocalToLocal_XVJP(const int* offsets, const T* coeffs_in,
                                           const Node<dim, T>* parents,
                                           const Node<dim, T>* children,
                                           const T* coeffs_out_cot, Vec<dim, T>* centers_cot,
                                           int num_parents, int pout) {
  constexpr int N = ncoef<dim>(p);
  constexpr int contracted = ncoef<dim>(p - 1);  // the degrees below p
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= num_parents) return;
  const int begin = __ldg(offsets + i);
  const int end = __ldg(offsets + i + 1);
  if (end <= begin) return;

  // The parent's node is read once, for its level and its center.
  const NodeValue<dim, T> parent_node = load_node(parents + i);
  if (pout < 0 || !parent_is_valid<dim, T>(parent_node.level)) {
    for (int j = begin; j < end; ++j)
#pragma unroll
      for (int a = 0; a < dim; ++a) centers_cot[j].component[a] = T(0);
    return;
  }

  TranslationParent<p, dim, T> parent;
  load_translation_parent(parent, parent_node, coeffs_in, i, /*min_degree=*/1);
  const int R = ncoef<dim>(pout);
  const int read = R < contracted ? R : contracted;
  for (int j = begin; j < end; ++j) {
    NodeValue<dim, T> child;
    if constexpr (p == 1) {
      // Degree-1 coefficients do not move with the center: only the level
      // (the child's scale) matters, so the center is not read.
      child = parent.node;
      child.level = load_level(children + j);
    } else {
      child = load_node(children + j);
    }
    T translated[N];
    translate_to_child(parent, child, translated);

    const T* const cotangent_row = coeffs_out_cot + j * R;
    T g[contracted];
    static_for<contracted>([&](auto k) { g[k] = k < read ? __ldg(cotangent_row + k) : T(0); });

    const T child_inverse_scale = power_of_two<T>(-scale_exponent<dim, T>(child.level));
    static_for<dim>([&](auto axis) {
      T acc = T(0);
      static_for<contracted>([&](auto k) {
        constexpr MultiIndex alpha = multi_index<dim>(k);
        constexpr int factor = alpha.e[axis] + 1;
        const T l = translated[coeff_index<dim>(alpha.with(axis, factor))];
        if (k < read) {
          const T product = l * g[k];
          T term;
          if constexpr (factor == 1)
            term = product;
          else if constexpr (factor == 2)
            term = fused_multiply_add(l, g[k], product);  // 2 l g, rounded once
          else
            term = product * T(factor);
          acc = fused_multiply_add(term, child_inverse_scale, acc);
        }
      });
      centers_cot[j].component[axis] = acc;
    });
  }
}

DEFINE_MULTIPOLE_KERNEL_INSTANCES(TranslateLocalToLocal_XVJP)
