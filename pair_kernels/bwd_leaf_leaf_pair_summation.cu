// The reverse mode of the near-field summation: for every target particle of a
// range of target leaves, the backward pair terms summed over its leaf's
// source sequence, written as the gradient with respect to the target's
// coordinates and mass. One block per target leaf; the walk over the list is
// leaf_leaf_walk.cuh's, the pair terms those of the backward direct kernel.
#include "pair_kernels/kernel_instances.cuh"
#include "pair_kernels/launch_bounds.cuh"
#include "pair_kernels/leaf_leaf_walk.cuh"
#include "pair_kernels/pair_terms.cuh"

// The largest block of the launch contract: a tile of one source record and
// one cotangent record per thread in shared memory besides the segment table.
template <int dim, typename T>
constexpr int kBwdLeafLeafPairSummationLargestBlock =
    largest_block_size(sizeof(PosMass<dim, T>) + sizeof(LocalExp<dim, T>),
                       sizeof(SegmentTable));

template <bool kahan, int radial_kernel_kind, int dim, typename T>
__global__ void __launch_bounds__(kBwdLeafLeafPairSummationLargestBlock<dim, T>, 1)
BwdLeafLeafPairSummation(const int2* leaf_range,
                         const int* target_leaf_offsets,
                         const int* source_leaf_offsets,
                         const int* interaction_offsets,
                         const int* interaction_list,
                         const PosMass<dim, T>* targets,
                         const PosMass<dim, T>* sources,
                         const T* softening,
                         const LocalExp<dim, T>* target_cotangent,
                         const LocalExp<dim, T>* source_cotangent,
                         PosMass<dim, T>* target_pos_mass_grad,
                         bool remove_self_interaction) {
  __shared__ SegmentTable segments;
  // A tile of block source records, then their block cotangents, slot k of both
  // the same source; the groups' partial gradients reuse the first array.
  DYNAMIC_SHARED_ARRAY(bwd_grouped_force_smem);
  const int block = blockDim.x;
  PosMass<dim, T>* const tile = reinterpret_cast<PosMass<dim, T>*>(bwd_grouped_force_smem);
  LocalExp<dim, T>* const tile_cotangent = reinterpret_cast<LocalExp<dim, T>*>(
      bwd_grouped_force_smem + std::size_t(block) * sizeof(PosMass<dim, T>));
  PosMass<dim, T>* const partials = tile;
  // The records are of one size, so a source's cotangent lies block records on.
  static_assert(sizeof(PosMass<dim, T>) == sizeof(LocalExp<dim, T>), "records of dim + 1 values");
  const auto cotangent_of = [&](const PosMass<dim, T>* source) {
    return reinterpret_cast<const LocalExp<dim, T>*>(source + block);
  };

  const T eps = softening[0];
  const int2 range = leaf_range[0];
  if (int(blockIdx.x) >= range.y - range.x) return;  // the whole block: no leaf left

  LeafLeafWalk walk({target_leaf_offsets, source_leaf_offsets, interaction_offsets,
                     interaction_list},
                    leaf_range, segments);
  const PosMass<dim, T> target = load_record(targets + walk.target());
  const LocalExp<dim, T> cotangent = load_record(target_cotangent + walk.target());
  const T eps2 = eps * eps;

  // Plain or compensated sums of the gradient by the coordinates and the mass.
  PosMass<dim, PairSum<kahan, T>> grad{};
  walk.for_each_tile<kSlotsPerStep<T>>(
      tile,
      [&](int slot, int source) {
        copy_record(tile + slot, sources + source);
        copy_record(tile_cotangent + slot, source_cotangent + source);
      },
      [&](const PosMass<dim, T>* source) {
        add_backward_pair_terms<radial_kernel_kind>(target, cotangent, load_record(source),
                                                    load_record(cotangent_of(source)), eps2,
                                                    grad.x, grad.m);
      });

  walk.store_partial_sums(partials, grad);
  if (!walk.in_first_group()) return;
  // No input record: the totals are the gradient.
  PosMass<dim, T> out = walk.total_over_groups(partials, grad);
  const int t = walk.target();
  // The forward takes m_t G(eps^2) out of every processed target's potential
  // when asked; its derivative by the mass goes with it, whether or not the
  // leaf's own particles are in its list.
  if (remove_self_interaction)
    out.m = out.m - cotangent.phi * self_value<radial_kernel_kind>(eps2);
  store_record(target_pos_mass_grad + t, out);
}

DEFINE_PAIR_KERNEL_INSTANCES(BwdLeafLeafPairSummation, sizeof(SegmentTable), 2, 3)
