// BwdDirectPairSummationFFI: the gradient of the all-pairs summation with
// respect to every point's coordinates and mass, from a cotangent per point.
#include "pair_interface/pair_handlers.h"

MODULE_EXPORT ffi::Error BwdDirectPairSummationFFIHost(
    cudaStream_t stream, ffi::AnyBuffer cotangent, ffi::AnyBuffer pos_mass,
    ffi::AnyBuffer softening, ffi::Result<ffi::AnyBuffer> pos_mass_grad,
    bool remove_self_interaction, bool kahan, int radial_kernel_kind,
    unsigned long block_size) {
  static constexpr char kName[] = "BwdDirectPairSummationFFIHost";
  // The key and every count come from pos_mass; the cotangent is held to them.
  DirectPairLaunch launch;
  if (ffi::Error error = plan_direct_launch(kName, pos_mass, block_size, launch);
      error.failure())
    return error;

  static const PairKernelTable table =
      make_pair_kernel_table(kName, BwdDirectPairSummationInstances());
  const void* kernel = nullptr;
  if (ffi::Error error = table.find(launch.key(kahan, radial_kernel_kind), kernel);
      error.failure())
    return error;
  // n cotangents and n points read, softening[0] read by every thread, n
  // gradient records written.
  if (ffi::Error error =
          check_buffers(kName, launch.layout(),
                        {record_buffer("cotangent", cotangent, launch.num_particles),
                         record_buffer("pos_mass", pos_mass, launch.num_particles),
                         value_buffer("softening", softening, 1),
                         record_buffer("pos_mass_grad", *pos_mass_grad, launch.num_particles)});
      error.failure())
    return error;
  // One tile of block PosMass records, then their block LocalExp cotangents.
  return launch_direct_kernel(kernel, launch, 2, stream, remove_self_interaction,
                              cotangent.untyped_data(), pos_mass.untyped_data(),
                              softening.untyped_data(), pos_mass_grad->untyped_data());
}

DECLARE_HANDLER_SYMBOL(BwdDirectPairSummationFFI);
XLA_FFI_DEFINE_HANDLER_SYMBOL(BwdDirectPairSummationFFI, BwdDirectPairSummationFFIHost,
                              bind_pair_handler<3>(), HANDLER_TRAITS);
