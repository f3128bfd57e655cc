// SummarizeMultipolesFFI: every parent's multipole coefficients from its
// children's coefficients or point masses.
#include "multipole_interface/multipole_handlers.h"

MODULE_EXPORT ffi::Error SummarizeMultipolesFFIHost(
    cudaStream_t stream, ffi::AnyBuffer offsets, ffi::AnyBuffer coeffs_in,
    ffi::AnyBuffer parents, ffi::AnyBuffer children,
    ffi::Result<ffi::AnyBuffer> coeffs_out, int p_in, bool kahan, int p) {
  static constexpr char kName[] = "SummarizeMultipolesFFIHost";
  // Every instance is compiled for at most 32 threads per block.
  constexpr std::uint32_t kBlock = 32;
  MultipoleLaunch launch;
  if (ffi::Error error = plan_multipole_launch(kName, offsets, coeffs_in, parents, kBlock, launch);
      error.failure())
    return error;
  if (ffi::Error error = check_order(kName, "p_in", p_in, launch.parents.dim, false);
      error.failure())
    return error;

  static const MultipoleKernelTable table =
      make_multipole_kernel_table(kName, SummarizeMultipolesInstances());
  return table.launch(launch.key(p), [&](const void* kernel) {
    return launch_multipole_kernel(kernel, launch, stream, offsets.untyped_data(),
                                   coeffs_in.untyped_data(), parents.untyped_data(),
                                   children.untyped_data(), coeffs_out->untyped_data(),
                                   launch.num_parents, p_in, kahan);
  });
}

DECLARE_HANDLER_SYMBOL(SummarizeMultipolesFFI);
XLA_FFI_DEFINE_HANDLER_SYMBOL(SummarizeMultipolesFFI, SummarizeMultipolesFFIHost,
                              bind_stream_and_buffers<4>()
                                  .Attr<int>("p_in")
                                  .Attr<bool>("kahan")
                                  .Attr<int>("p"),
                              HANDLER_TRAITS);
