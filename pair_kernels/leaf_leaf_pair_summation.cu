// Near-field summation of a tree code: for every target particle of a range of
// target leaves, the potential and gradient of the particles of the source
// leaves in its leaf's interaction list, added to an incoming field record.
// One block per target leaf; the walk over the list is leaf_leaf_walk.cuh's.
#include "pair_kernels/kernel_instances.cuh"
#include "pair_kernels/launch_bounds.cuh"
#include "pair_kernels/leaf_leaf_walk.cuh"
#include "pair_kernels/pair_terms.cuh"

// The largest block of the launch contract: a tile of one source record per
// thread in shared memory besides the segment table.
template <int dim, typename T>
constexpr int kLeafLeafPairSummationLargestBlock =
    largest_block_size(sizeof(PosMass<dim, T>), sizeof(SegmentTable));

template <bool kahan, int radial_kernel_kind, int dim, typename T>
__global__ void __launch_bounds__(kLeafLeafPairSummationLargestBlock<dim, T>, 1)
LeafLeafPairSummation(const int2* leaf_range,
                      const int* target_leaf_offsets,
                      const int* source_leaf_offsets,
                      const int* interaction_offsets,
                      const int* interaction_list,
                      const PosMass<dim, T>* targets,
                      const PosMass<dim, T>* sources,
                      const T* softening,
                      const LocalExp<dim, T>* local_exp_in,
                      LocalExp<dim, T>* local_exp_out,
                      bool remove_self_interaction) {
  __shared__ SegmentTable segments;
  // A tile of source records during the walk, the groups' partial fields after.
  DYNAMIC_SHARED_ARRAY(grouped_force_smem);
  PosMass<dim, T>* const tile = reinterpret_cast<PosMass<dim, T>*>(grouped_force_smem);
  LocalExp<dim, T>* const partials = reinterpret_cast<LocalExp<dim, T>*>(grouped_force_smem);

  const T eps = softening[0];
  const int2 range = leaf_range[0];
  if (int(blockIdx.x) >= range.y - range.x) return;  // the whole block: no leaf left

  LeafLeafWalk walk({target_leaf_offsets, source_leaf_offsets, interaction_offsets,
                     interaction_list},
                    leaf_range, segments);
  const PosMass<dim, T> target = load_record(targets + walk.target());
  const T eps2 = eps * eps;

  // Plain or compensated sums of the potential and its gradient.
  LocalExp<dim, PairSum<kahan, T>> field{};
  walk.for_each_tile<kSlotsPerStep<T>>(
      tile, [&](int slot, int source) { copy_record(tile + slot, sources + source); },
      [&](const PosMass<dim, T>* source) {
        add_forward_pair_term<radial_kernel_kind>(target, load_record(source), eps2, field.phi,
                                                  field.grad);
      });

  walk.store_partial_sums(partials, field);
  if (!walk.in_first_group()) return;
  const LocalExp<dim, T> total = walk.total_over_groups(partials, field);
  const int t = walk.target();

  LocalExp<dim, T> out = load_record(local_exp_in + t);
#pragma unroll
  for (int c = 0; c < dim + 1; ++c) out[c] = out[c] + total[c];
  // The self term goes for every target, whether or not this list holds the
  // leaf's own particles: the flag speaks of the whole field, which may reach
  // the target in several calls and through local_exp_in. The pair terms need
  // only the sources' masses, so the target's own is read again here instead
  // of holding a register through the walk.
  if (remove_self_interaction)
    out.phi = out.phi - targets[t].m * self_value<radial_kernel_kind>(eps2);
  // Read before written by this one thread, so the output may be the input.
  store_record(local_exp_out + t, out);
}

DEFINE_PAIR_KERNEL_INSTANCES(LeafLeafPairSummation, sizeof(SegmentTable), 2, 3)
