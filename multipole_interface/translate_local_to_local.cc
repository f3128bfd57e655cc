// TranslateLocalToLocalFFI: every parent's local expansion passed down to its
// children, over a result cleared first.
#include "multipole_interface/multipole_handlers.h"

MODULE_EXPORT ffi::Error TranslateLocalToLocalFFIHost(
    cudaStream_t stream, ffi::AnyBuffer offsets, ffi::AnyBuffer coeffs_in,
    ffi::AnyBuffer parents, ffi::AnyBuffer children,
    ffi::Result<ffi::AnyBuffer> coeffs_out, int pout, int p, unsigned long block_size) {
  static constexpr char kName[] = "TranslateLocalToLocalFFIHost";
  MultipoleLaunch launch;
  if (ffi::Error error = plan_translation_launch(kName, offsets, coeffs_in, parents,
                                                  block_size, pout, launch);
      error.failure())
    return error;
  std::uint64_t fill_bytes = 0;
  if (ffi::Error error = described_bytes(kName, "coeffs_out", *coeffs_out, fill_bytes);
      error.failure())
    return error;

  // The lookup goes before the fill so that a supported kernel's buffers are
  // checked before anything is queued; an unsupported key still clears the
  // result before it is reported.
  static const MultipoleKernelTable table =
      make_multipole_kernel_table(kName, TranslateLocalToLocalInstances());
  const void* kernel = nullptr;
  ffi::Error found = table.find(launch.key(p), kernel);
  // Every parent's level and offsets are read, and the coefficient rows of
  // valid parents; the children and their rows depend on the offsets.
  if (found.success())
    if (ffi::Error error = check_buffers(
            kName, launch.layout(),
            {index_buffer("offsets", offsets),
             value_buffer("coeffs_in", coeffs_in, launch.parent_rows(p)),
             record_buffer("parents", parents, launch.parents_served()),
             record_buffer("children", children), value_buffer("coeffs_out", *coeffs_out)});
        error.failure())
      return error;

  // The kernel writes only the coefficients it translates: the rest of the
  // result (higher degrees, children in no child range) reads 0. A failed fill
  // stays pending as this thread's last error, which the launch then reports.
  (void)cudaMemsetAsync(coeffs_out->untyped_data(), 0, fill_bytes, stream);
  if (found.failure()) return found;
  return launch_multipole_kernel(kernel, launch, stream, offsets.untyped_data(),
                                 coeffs_in.untyped_data(), parents.untyped_data(),
                                 children.untyped_data(), coeffs_out->untyped_data(),
                                 launch.num_parents, pout);
}

DECLARE_HANDLER_SYMBOL(TranslateLocalToLocalFFI);
XLA_FFI_DEFINE_HANDLER_SYMBOL(TranslateLocalToLocalFFI, TranslateLocalToLocalFFIHost,
                              bind_stream_and_buffers<4>()
                                  .Attr<int>("pout")
                                  .Attr<int>("p")
                                  .Attr<unsigned long>("block_size"),
                              HANDLER_TRAITS);
