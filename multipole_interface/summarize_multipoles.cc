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
  const void* kernel = nullptr;
  if (ffi::Error error = table.find(launch.key(p), kernel); error.failure()) return error;
  // Every parent's level and offsets are read and its whole row written; the
  // children and their rows read depend on the offsets.
  if (ffi::Error error = check_buffers(
          kName, launch.layout(),
          {index_buffer("offsets", offsets), value_buffer("coeffs_in", coeffs_in),
           record_buffer("parents", parents, launch.parents_served()),
           record_buffer("children", children),
           value_buffer("coeffs_out", *coeffs_out, launch.parent_rows(p))});
      error.failure())
    return error;
  return launch_multipole_kernel(kernel, launch, stream, offsets.untyped_data(),
                                 coeffs_in.untyped_data(), parents.untyped_data(),
                                 children.untyped_data(), coeffs_out->untyped_data(),
                                 launch.num_parents, p_in, kahan);
}

DECLARE_HANDLER_SYMBOL(SummarizeMultipolesFFI);
XLA_FFI_DEFINE_HANDLER_SYMBOL(SummarizeMultipolesFFI, SummarizeMultipolesFFIHost,
                              bind_stream_and_buffers<4>()
                                  .Attr<int>("p_in")
                                  .Attr<bool>("kahan")
                                  .Attr<int>("p"),
                              HANDLER_TRAITS);
