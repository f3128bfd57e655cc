// The reverse mode of the all-pairs summation: from a cotangent of every
// point's (potential, gradient) record, the gradient with respect to every
// point's coordinates and mass. One thread per point, the points and their
// cotangents staged through shared memory one block-sized tile at a time.
#include "pair_kernels/kernel_instances.cuh"
#include "pair_kernels/launch_bounds.cuh"
#include "pair_kernels/pair_terms.cuh"

// The largest block of the launch contract: a tile of one point record and one
// cotangent record per thread in shared memory.
template <int dim, typename T>
constexpr int kBwdDirectPairSummationLargestBlock =
    largest_block_size(sizeof(PosMass<dim, T>) + sizeof(LocalExp<dim, T>), 0);

template <bool kahan, int radial_kernel_kind, int dim, typename T>
__global__ void __launch_bounds__(kBwdDirectPairSummationLargestBlock<dim, T>, 1)
BwdDirectPairSummation(const LocalExp<dim, T>* cotangent,
                       const PosMass<dim, T>* pos_mass,
                       const T* softening,
                       PosMass<dim, T>* pos_mass_grad,
                       int num_particles,
                       bool remove_self_interaction) {
  // Both values of kahan give this same kernel: the all-pairs sums are always
  // compensated.
  DYNAMIC_SHARED_ARRAY(bwd_force_smem);
  // A tile of block points, then their cotangents, slot t of both the same
  // source. block records leave the second array aligned like the first.
  const int block = blockDim.x;
  PosMass<dim, T>* const tile = reinterpret_cast<PosMass<dim, T>*>(bwd_force_smem);
  LocalExp<dim, T>* const tile_cotangent = reinterpret_cast<LocalExp<dim, T>*>(
      bwd_force_smem + std::size_t(block) * sizeof(PosMass<dim, T>));

  const int n = num_particles;
  const int i = blockIdx.x * block + threadIdx.x;
  const int ntiles = (n + block - 1) / block;
  const T eps = softening[0];
  const T eps2 = eps * eps;

  // A thread without a point still loads tiles and meets every barrier.
  const PosMass<dim, T> target = i < n ? load_record(pos_mass + i) : PosMass<dim, T>{};
  const LocalExp<dim, T> target_cotangent =
      i < n ? load_record(cotangent + i) : LocalExp<dim, T>{};
  KahanSum<T> grad[dim];
  KahanSum<T> mass;

  // One uninterrupted sum per component over the sources in ascending order,
  // the point itself included, so the result does not depend on the block size.
  for (int k = 0; k < ntiles; ++k) {
    __syncthreads();  // nobody still reads the previous tile
    const int remaining = n - k * block;
    const int count = remaining < block ? remaining : block;
    if (int(threadIdx.x) < count) {
      copy_record(tile + threadIdx.x, pos_mass + k * block + threadIdx.x);
      copy_record(tile_cotangent + threadIdx.x, cotangent + k * block + threadIdx.x);
    }
    __syncthreads();  // the new tile is complete
    for (int j = 0; j < count; ++j)
      add_backward_pair_terms<radial_kernel_kind>(target, target_cotangent,
                                                  load_record(tile + j),
                                                  load_record(tile_cotangent + j),
                                                  eps2, grad, mass);
  }

  // The point's own pair added g_i G(eps^2) to the mass sum, the derivative of
  // the m_i G(eps^2) that the forward takes out of phi_i when asked, and
  // nothing to the coordinate sums.
  if (remove_self_interaction)
    mass.sum = mass.sum - target_cotangent.phi * self_value<radial_kernel_kind>(eps2);

  if (i < n) {
    PosMass<dim, T> out;
#pragma unroll
    for (int d = 0; d < dim; ++d) out.x[d] = grad[d].sum;
    out.m = mass.sum;
    store_record(pos_mass_grad + i, out);
  }
}

DEFINE_PAIR_KERNEL_INSTANCES(BwdDirectPairSummation, 0, 2, 3, 4, 5, 6)
