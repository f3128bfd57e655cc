// DirectPairSummationFFI: the all-pairs potential and gradient of every point.
#include "pair_interface/pair_handlers.h"

MODULE_EXPORT ffi::Error DirectPairSummationFFIHost(
    cudaStream_t stream, ffi::AnyBuffer pos_mass, ffi::AnyBuffer softening,
    ffi::Result<ffi::AnyBuffer> local_exp, bool remove_self_interaction,
    bool kahan, int radial_kernel_kind, unsigned long block_size) {
  // Starts every message that this handler's rejections build.
  static constexpr char kName[] = "DirectPairSummationFFIHost";
  // Filled by the plan, then read for the key, the layout and the launch.
  DirectPairLaunch launch;
  // Every count, the dim and the element type come from pos_mass's description; a malformed one is
  // rejected here, before any lookup.
  if (ffi::Error error = plan_direct_launch(kName, pos_mass, block_size, launch);
      error.failure())
    return error;

  // Built once, on the first call, from the instance list.
  static const PairKernelTable table =
      make_pair_kernel_table(kName, DirectPairSummationInstances());
  const void* kernel = nullptr;
  // A key with no instance fails here with the text listing every supported key, before any buffer
  // is checked, so no buffer mismatch can hide it.
  if (ffi::Error error = table.find(launch.key(kahan, radial_kernel_kind), kernel);
      error.failure())
    return error;
  // n points read, softening[0] read by every thread, n records written.
  if (ffi::Error error =
          check_buffers(kName, launch.layout(),
                        {record_buffer("pos_mass", pos_mass, launch.num_particles),
                         value_buffer("softening", softening, 1),
                         record_buffer("local_exp", *local_exp, launch.num_particles)});
      error.failure())
    return error;
  // One tile of block PosMass records.
  return launch_direct_kernel(kernel, launch, 1, stream, remove_self_interaction,
                              pos_mass.untyped_data(), softening.untyped_data(),
                              local_exp->untyped_data());
}

DECLARE_HANDLER_SYMBOL(DirectPairSummationFFI);
XLA_FFI_DEFINE_HANDLER_SYMBOL(DirectPairSummationFFI, DirectPairSummationFFIHost,
                              bind_pair_handler<2>(), HANDLER_TRAITS);
