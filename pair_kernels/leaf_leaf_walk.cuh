// The block-level machinery of the leaf-leaf kernels, which sum pair terms of
// the near field of a tree: for every target particle of a target leaf, over
// the source sequence of the leaf, that is the particles of the source leaves
// in the leaf's interaction list, in list order, each leaf's particles in
// ascending order.
//
// One thread block serves one target leaf of n particles. Its threads form
// q = blockDim / n groups, each a full replica of the leaf's targets (thread
// tid is member r = tid mod n of group tid / n, serving target t0 + r); the
// threads past the last full group are leftovers, which take part in every
// load and barrier but add nothing. The block walks the source sequence in
// tiles of blockDim particles, which all groups share: slot k of a tile is
// filled by thread k and evaluated by the group k mod q, so each group sums
// every q-th source of each tile, in ascending order of the sequence. At the
// end the first group adds up the groups' partial sums with one compensated
// sum per component.
//
// What a kernel adds to this is its own: what a tile slot holds and how a
// thread fills it, what it accumulates for a (target, slot) pair, and which
// record of sums it reduces. A kernel reads like this:
//
//   LeafLeafWalk walk(leaves, leaf_range, segments);
//   ... load the thread's target; set its record of sums to zero ...
//   walk.for_each_tile<kSlotsPerStep<T>>(tile, fill_slot, accumulate_slot);
//   walk.store_partial_sums(partials, sums);
//   if (!walk.in_first_group()) return;
//   const Record total = walk.total_over_groups(partials, sums);
//   ... finish and write the record of target walk.target() ...
//
// Every value of the walk is the same in all threads of the block, so all of
// them meet the same barriers in the same order: two per batch of the list,
// two per tile, and one after the partial sums are stored.
//
// The pair loop needs nearly every register the launch bounds leave, so the
// walk holds only what the tile passes use. What it needs only now and then
// (the leaf, where its targets lie, where its list ends) it reads again from
// the inputs when it needs it: a few cached loads per batch and after the
// walk instead of registers spilled to memory.
#pragma once

#include "pair_kernels/point_records.cuh"
#include "pair_kernels/radial_kernels.cuh"

// The offset arrays and interaction list that describe a tree's near field,
// all signed 32-bit, in compressed-row form.
struct LeafStructures {
  const int* target_leaf_offsets;  // target leaf L: targets [off[L], off[L+1])
  const int* source_leaf_offsets;  // source leaf S: sources [off[S], off[S+1])
  const int* interaction_offsets;  // target leaf L: list positions [off[L], off[L+1])
  const int* interaction_list;     // source leaf per position; null: position p is leaf p
};

// One list entry's source leaf as a run of source particles: {first, count}.
using Segment = int2;

// The list entries of a leaf pass through shared memory in batches of 32, so
// the kernels' static shared memory is this table whatever the list length.
constexpr int kSegmentsPerBatch = 32;
using SegmentTable = Segment[kSegmentsPerBatch];
static_assert(sizeof(SegmentTable) == 256, "a batch of 32 {first, count} pairs");

// The tile slots that a thread evaluates per step of its pair loop: four, or
// two in double, where a pair's source values take twice the registers: four
// double pairs in flight crowd out the walk's own values, which the compiler
// then spills to memory.
template <typename T>
constexpr int kSlotsPerStep = sizeof(T) == 8 ? 2 : 4;

class LeafLeafWalk {
 public:
  // Sets the thread's place in the groups and loads the first batch of the
  // list of leaf leaf_range[0].x + blockIdx.x, which the caller has checked
  // to be in the range. Every thread of the block constructs the walk, for
  // its barriers.
  __device__ __forceinline__ LeafLeafWalk(const LeafStructures& leaves, const int2* leaf_range,
                                          SegmentTable& segments)
      : target_leaf_offsets_(leaves.target_leaf_offsets),
        source_leaf_offsets_(leaves.source_leaf_offsets),
        interaction_offsets_(leaves.interaction_offsets),
        interaction_list_(leaves.interaction_list),
        segments_(segments),
        leaf_range_(leaf_range),
        block_(int(blockDim.x)),
        tid_(int(threadIdx.x)) {
    const int leaf_size = leaf_targets().size;
    groups_ = int(unsigned(block_) / unsigned(leaf_size));
    group_ = int(unsigned(tid_) / unsigned(leaf_size));
    unloaded_ = list_end() - leaves.interaction_offsets[leaf()];
    load_batch();
  }

  // The target particle that this thread serves; every thread has one, the
  // leftovers included. Each call reads the leaf's offsets again.
  __device__ __forceinline__ int target() const {
    const LeafTargets targets = leaf_targets();
    return targets.first + member(targets.size);
  }

  // Runs the tile passes over the leaf's source sequence, whose records the
  // kernel keeps in `tile`, slot k in tile[k]. In each pass, the thread that
  // owns slot k calls fill_slot(k, source) with the index of its source
  // particle; after a barrier each thread calls accumulate_slot(tile + k) for
  // its group's slots k of the tile, ascending, slots_per_step of them a step
  // (see accumulate_group_slots). A leaf whose list is empty runs none.
  template <int slots_per_step, typename Record, typename FillSlot, typename AccumulateSlot>
  __device__ __forceinline__ void for_each_tile(const Record* tile, FillSlot&& fill_slot,
                                                AccumulateSlot&& accumulate_slot) {
    while (entries_remain()) {
      const TilePass pass = next_tile();
      if (pass.has_slot_source) fill_slot(tid_, pass.slot_source);
      __syncthreads();  // the tile is complete
      if (group_ < groups_)  // leftovers add nothing
        accumulate_group_slots<slots_per_step>(tile, pass.fill, accumulate_slot);
      __syncthreads();  // nobody still reads the tile
    }
  }

  // Stores the thread's partial sums (without their compensations) as a
  // record into slot tid of `partials`, and waits for the whole block. Every
  // thread stores, so the tile's memory may serve as `partials`.
  template <typename Record, typename SumRecord>
  __device__ __forceinline__ void store_partial_sums(Record* partials,
                                                     const SumRecord& sums) const {
    static_assert(RecordTraits<Record>::components == RecordTraits<SumRecord>::components,
                  "one sum per component of the record");
    Record partial;
#pragma unroll
    for (int c = 0; c < RecordTraits<Record>::components; ++c) partial[c] = sums[c].sum;
    store_record(partials + tid_, partial);
    __syncthreads();  // every group's partial sums are stored
  }

  // Whether the thread belongs to the first group, whose threads form and
  // write the totals of the leaf's targets; the others are done after
  // store_partial_sums.
  __device__ __forceinline__ bool in_first_group() const { return tid_ < leaf_targets().size; }

  // The total over the groups for the thread's target: per component one
  // compensated sum of the groups' partial sums, in group order. It starts
  // from the compensation of the thread's own sum (zero for plain sums), so
  // the first addend, the thread's own partial sum, is corrected by it.
  template <typename Record, typename SumRecord>
  __device__ __forceinline__ Record total_over_groups(const Record* partials,
                                                      const SumRecord& own) const {
    using T = typename RecordTraits<Record>::Element;
    constexpr int components = RecordTraits<Record>::components;
    KahanSum<T> total[components];
#pragma unroll
    for (int c = 0; c < components; ++c) total[c].compensation = own[c].compensation;
    const int leaf_size = leaf_targets().size;
    const int own_slot = member(leaf_size);  // in group 0
    for (int group = 0; group < groups_; ++group) {
      const Record partial = load_record(partials + group * leaf_size + own_slot);
#pragma unroll
      for (int c = 0; c < components; ++c) total[c].add(partial[c]);
    }
    Record result;
#pragma unroll
    for (int c = 0; c < components; ++c) result[c] = total[c].sum;
    return result;
  }

 private:
  // The leaf and its targets [first, first + size), and the end of its list,
  // read again wherever they are needed.
  struct LeafTargets {
    int first;
    int size;
  };
  __device__ __forceinline__ LeafTargets leaf_targets() const {
    const int first = target_leaf_offsets_[leaf()];
    return {first, target_leaf_offsets_[leaf() + 1] - first};
  }
  __device__ __forceinline__ int leaf() const { return leaf_range_[0].x + int(blockIdx.x); }
  __device__ __forceinline__ int list_end() const { return interaction_offsets_[leaf() + 1]; }

  // The thread's index in its group, for the given leaf size.
  __device__ __forceinline__ int member(int leaf_size) const { return tid_ - group_ * leaf_size; }

  // What the walk assigns to a tile pass: how many slots it fills, and this
  // thread's source particle, if its slot is one of them.
  struct TilePass {
    int fill = 0;
    bool has_slot_source = false;
    int slot_source = 0;
  };

  __device__ __forceinline__ static int smaller(int a, int b) { return a < b ? a : b; }

  // Calls accumulate_slot with the group's slots k = group, group + groups,
  // ... below fill, in that order: slots_per_step slots a step while that many
  // remain, then one at a time. The calls and their order are those of a
  // plain loop, but the compiler keeps the sums in place across the step's
  // pairs instead of moving them between registers for every pair, and the
  // loop's own work is paid once per step. It steps through the records
  // themselves rather than slot numbers, so a slot costs the one addition
  // that forms its address and the bound is tested on the step's last record,
  // whose address the step needs anyway. (Those addresses may run past the
  // tile by less than a step; only the ones below `end` are read.)
  template <int slots_per_step, typename Record, typename AccumulateSlot>
  __device__ __forceinline__ void accumulate_group_slots(const Record* tile, int fill,
                                                         AccumulateSlot& accumulate_slot) const {
    const int stride = groups_;
    const Record* const end = tile + fill;
    const Record* last = tile + group_ + (slots_per_step - 1) * stride;  // of the step
    for (; last < end; last += slots_per_step * stride) {
#pragma unroll
      for (int step = 0; step < slots_per_step; ++step)
        accumulate_slot(last - (slots_per_step - 1 - step) * stride);
    }
    const Record* slot = last - (slots_per_step - 1) * stride;
    for (; slot < end; slot += stride) accumulate_slot(slot);
  }

  __device__ __forceinline__ bool entries_remain() const {
    return entry_ < batch_ || unloaded_ > 0;
  }

  // Loads the next batch of list entries into the table, thread i the entry i.
  __device__ __forceinline__ void load_batch() {
    __syncthreads();  // nobody still reads the previous batch
    batch_ = smaller(unloaded_, kSegmentsPerBatch);
    if (tid_ < batch_) {
      const int position = list_end() - unloaded_ + tid_;
      const int leaf = interaction_list_ != nullptr ? interaction_list_[position] : position;
      const int first = source_leaf_offsets_[leaf];
      segments_[tid_] = Segment{first, source_leaf_offsets_[leaf + 1] - first};
    }
    unloaded_ -= batch_;
    entry_ = 0;
    __syncthreads();  // the batch is complete
  }

  // Assigns the next blockDim positions of the source sequence to the tile's
  // slots, segment by segment. A segment longer than the room left goes on in
  // the next tile; a tile may span batches; only the last tile is not full,
  // and it is empty when the sequence ends with a full tile.
  __device__ __forceinline__ TilePass next_tile() {
    TilePass pass;
    do {
      if (entry_ >= batch_) load_batch();
      const Segment segment = segments_[entry_];
      const int take = smaller(segment.y - consumed_, block_ - pass.fill);
      if (tid_ >= pass.fill && tid_ < pass.fill + take) {
        pass.has_slot_source = true;
        pass.slot_source = segment.x + consumed_ + (tid_ - pass.fill);
      }
      pass.fill += take;
      if (pass.fill >= block_) {  // full: the segment goes on in the next tile
        consumed_ += take;
        break;
      }
      ++entry_;  // the segment is used up
      consumed_ = 0;
    } while (entries_remain());
    return pass;
  }

  const int* target_leaf_offsets_;
  const int* source_leaf_offsets_;
  const int* interaction_offsets_;
  const int* interaction_list_;
  SegmentTable& segments_;

  // The thread's place: its leaf (leaf_range_[0].x + blockIdx.x), the block
  // size, its index, the number of groups and its own.
  const int2* leaf_range_;
  int block_;
  int tid_;
  int groups_;
  int group_;

  // The walk, equal in every thread: the current entry of the table, the
  // particles of its segment placed in earlier tiles, the valid entries of
  // the table, and the list entries not yet loaded into it (the next one to
  // load lies that many entries before the end of the list).
  int entry_ = 0;
  int consumed_ = 0;
  int batch_ = 0;
  int unloaded_;
};
