// All-pairs summation: every point's softened potential and its gradient over
// all points, one thread per target point, the sources staged through shared
// memory one block-sized tile at a time.
#include "pair_kernels/kernel_instances.cuh"
#include "pair_kernels/pair_terms.cuh"

template <bool kahan, int radial_kernel_kind, int dim, typename T>
__global__ void DirectPairSummation(const PosMass<dim, T>* pos_mass,
                                    const T* softening,
                                    LocalExp<dim, T>* local_exp,
                                    int num_particles,
                                    bool remove_self_interaction) {
  // Both values of kahan give this same kernel: the all-pairs sums are always
  // compensated.
  DYNAMIC_SHARED_ARRAY(force_smem);
  PosMass<dim, T>* const tile = reinterpret_cast<PosMass<dim, T>*>(force_smem);

  const int n = num_particles;
  const int block = blockDim.x;
  const int i = blockIdx.x * block + threadIdx.x;
  const int ntiles = (n + block - 1) / block;
  const T eps = softening[0];
  const T eps2 = eps * eps;

  // A thread without a point still loads tiles and meets every barrier.
  const PosMass<dim, T> target = i < n ? load_record(pos_mass + i) : PosMass<dim, T>{};
  KahanSum<T> phi;
  KahanSum<T> grad[dim];

  // One uninterrupted sum per component over the sources in ascending order,
  // the point itself included, so the result does not depend on the block size.
  for (int k = 0; k < ntiles; ++k) {
    __syncthreads();  // nobody still reads the previous tile
    const int remaining = n - k * block;
    const int count = remaining < block ? remaining : block;
    if (int(threadIdx.x) < count)
      copy_record(tile + threadIdx.x, pos_mass + k * block + threadIdx.x);
    __syncthreads();  // the new tile is complete
    for (int j = 0; j < count; ++j)
      add_forward_pair_term<radial_kernel_kind>(target, load_record(tile + j), eps2,
                                                phi, grad);
  }

  // The pair of the point with itself added m G(eps^2) to the potential and
  // nothing to the gradient.
  if (remove_self_interaction)
    phi.sum = phi.sum - target.m * self_value<radial_kernel_kind>(eps2);

  if (i < n) {
    LocalExp<dim, T> out;
    out.phi = phi.sum;
#pragma unroll
    for (int d = 0; d < dim; ++d) out.grad[d] = grad[d].sum;
    store_record(local_exp + i, out);
  }
}

DEFINE_PAIR_KERNEL_INSTANCES(DirectPairSummation, 0, 2, 3, 4, 5, 6)
