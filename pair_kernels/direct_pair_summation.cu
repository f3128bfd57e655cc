// All-pairs summation: every point's softened potential and its gradient over
// all points, one thread per target point, the sources staged through shared
// memory one block-sized tile at a time.
#include "pair_kernels/kernel_instances.cuh"
#include "pair_kernels/launch_bounds.cuh"
#include "pair_kernels/pair_terms.cuh"

// The largest block of the launch contract: a tile of one point record per
// thread in shared memory.
template <int dim, typename T>
constexpr int kDirectPairSummationLargestBlock =
    largest_block_size(sizeof(PosMass<dim, T>), 0);

// In double from dim 4 up, the thread's point and its compensated sums take
// half or more of the registers that a thread of the largest block gets (64,
// or 72 for dim 6). Unrolling the pair loop would keep the next sources'
// values live beside them and spill the sums to memory, so there the loop
// evaluates one source per iteration.
template <int dim, typename T>
constexpr bool kDirectPairSummationUnrolls = !(sizeof(T) == 8 && dim >= 4);

template <bool kahan, int radial_kernel_kind, int dim, typename T>
__global__ void __launch_bounds__(kDirectPairSummationLargestBlock<dim, T>, 1)
DirectPairSummation(const PosMass<dim, T>* pos_mass,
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
    const auto add_source = [&](int j) {
      add_forward_pair_term<radial_kernel_kind>(target, load_record(tile + j), eps2,
                                                phi, grad);
    };
    if constexpr (kDirectPairSummationUnrolls<dim, T>) {
      for (int j = 0; j < count; ++j) add_source(j);
    } else {
#pragma unroll 1
      for (int j = 0; j < count; ++j) add_source(j);
    }
  }

  if (i < n) {
    // The pair of the point with itself added m G(eps^2) to the potential and
    // nothing to the gradient. The pair terms need only the sources' masses,
    // so the point's own is read again here instead of holding a register
    // through the loop.
    if (remove_self_interaction)
      phi.sum = phi.sum - pos_mass[i].m * self_value<radial_kernel_kind>(eps2);
    LocalExp<dim, T> out;
    out.phi = phi.sum;
#pragma unroll
    for (int d = 0; d < dim; ++d) out.grad[d] = grad[d].sum;
    store_record(local_exp + i, out);
  }
}

DEFINE_PAIR_KERNEL_INSTANCES(DirectPairSummation, 0, 2, 3, 4, 5, 6)
