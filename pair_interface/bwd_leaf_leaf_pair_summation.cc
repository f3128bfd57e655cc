// BwdLeafLeafPairSummationFFI: the reverse mode of the near field of a tree
// code, the gradient by every processed target's coordinates and mass, one
// block per target leaf.
#include "pair_interface/leaf_leaf_handlers.h"

MODULE_EXPORT ffi::Error BwdLeafLeafPairSummationFFIHost(
    cudaStream_t stream, ffi::AnyBuffer leaf_range, ffi::AnyBuffer target_leaf_offsets,
    ffi::AnyBuffer source_leaf_offsets, ffi::AnyBuffer interaction_offsets,
    ffi::AnyBuffer interaction_list, ffi::AnyBuffer targets, ffi::AnyBuffer sources,
    ffi::AnyBuffer softening, ffi::AnyBuffer target_cotangent,
    ffi::AnyBuffer source_cotangent, ffi::Result<ffi::AnyBuffer> target_pos_mass_grad,
    bool remove_self_interaction, bool kahan, int radial_kernel_kind,
    unsigned long block_size) {
  static constexpr char kName[] = "BwdLeafLeafPairSummationFFIHost";
  LeafLeafLaunch launch;
  if (ffi::Error error = plan_leaf_leaf_launch(kName, target_leaf_offsets, targets, launch);
      error.failure())
    return error;

  static const PairKernelTable table =
      make_pair_kernel_table(kName, BwdLeafLeafPairSummationInstances());
  const void* kernel = nullptr;
  if (ffi::Error error = table.find(launch.key(kahan, radial_kernel_kind), kernel);
      error.failure())
    return error;
  // Records per target or source: how many the kernel touches follows from
  // the offsets' contents.
  if (ffi::Error error = check_leaf_leaf_call(
          kName, launch, block_size, leaf_range, target_leaf_offsets, source_leaf_offsets,
          interaction_offsets, interaction_list, targets, sources, softening,
          {record_buffer("target_cotangent", target_cotangent),
           record_buffer("source_cotangent", source_cotangent),
           record_buffer("target_pos_mass_grad", *target_pos_mass_grad)});
      error.failure())
    return error;
  // One tile of block source PosMass records, then their LocalExp cotangents.
  return launch_leaf_leaf_kernel(
      kernel, launch, block_size, 2, stream, remove_self_interaction,
      leaf_range.untyped_data(), target_leaf_offsets.untyped_data(),
      source_leaf_offsets.untyped_data(), interaction_offsets.untyped_data(),
      interaction_list.untyped_data(), targets.untyped_data(), sources.untyped_data(),
      softening.untyped_data(), target_cotangent.untyped_data(),
      source_cotangent.untyped_data(), target_pos_mass_grad->untyped_data());
}

DECLARE_HANDLER_SYMBOL(BwdLeafLeafPairSummationFFI);
XLA_FFI_DEFINE_HANDLER_SYMBOL(BwdLeafLeafPairSummationFFI, BwdLeafLeafPairSummationFFIHost,
                              bind_pair_handler<10>(), HANDLER_TRAITS);
