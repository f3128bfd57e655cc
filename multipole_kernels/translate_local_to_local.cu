// Local-to-local translation, one step of the downward pass: every parent's
// local expansion re-expanded about the center of each of its children and
// written as the child's coefficients of the run-time order pout (truncated,
// or the first ncoef(p) values of a longer row, whose rest the handler's zero
// fill supplies).
//
// One thread per parent, which serves its children in ascending order; child
// ranges are disjoint, so every row has one writer and the result depends
// neither on the launch shape nor on the scheduling.
#include "multipole_kernels/kernel_instances.cuh"
#include "multipole_kernels/local_translation.cuh"

template <int p, int dim, typename T>
__global__ void TranslateLocalToLocal(const int* offsets, const T* coeffs_in,
                                      const Node<dim, T>* parents,
                                      const Node<dim, T>* children, T* coeffs_out,
                                      int num_parents, int pout) {
  constexpr int N = ncoef<dim>(p);
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= num_parents) return;
  const int begin = __ldg(offsets + i);
  const int end = __ldg(offsets + i + 1);
  const int R = output_row_length<dim>(pout);
  if (end <= begin || R == 0) return;  // nothing to write

  // The parent's node is read once, for its level and its center. An invalid
  // parent has no expansion a child could take: its children's rows are
  // zeros, the whole row, and nothing else of it is read.
  const NodeValue<dim, T> parent_node = load_node(parents + i);
  if (!parent_is_valid<dim, T>(parent_node.level)) {
    for (int j = begin; j < end; ++j)
      for (int k = 0; k < R; ++k) coeffs_out[j * R + k] = T(0);
    return;
  }

  TranslationParent<p, dim, T> parent;
  load_translation_parent(parent, parent_node, coeffs_in, i);
  const int written = R < N ? R : N;
  for (int j = begin; j < end; ++j) {
    T child_coeffs[N];
    translate_to_child(parent, load_node(children + j), child_coeffs);
    T* const row = coeffs_out + j * R;
    static_for<N>([&](auto k) {
      if (k < written) row[k] = child_coeffs[k];
    });
  }
}

DEFINE_MULTIPOLE_KERNEL_INSTANCES(TranslateLocalToLocal)
