// TranslateLocalToLocal_XVJPFFI: the gradient of a local-to-local translation
// with respect to every child's center.
#include "multipole_interface/multipole_handlers.h"

// Plans one thread per parent (one fewer than the elements of offsets), rejects a pout whose row
// length overflows 32 bits but lets a negative one through, then looks up, checks and launches in
// that order, so every rejection comes before anything is queued.
MODULE_EXPORT ffi::Error TranslateLocalToLocal_XVJPFFIHost(
    cudaStream_t stream, ffi::AnyBuffer offsets, ffi::AnyBuffer coeffs_in,
    ffi::AnyBuffer parents, ffi::AnyBuffer children, ffi::AnyBuffer coeffs_out_cot,
    ffi::Result<ffi::AnyBuffer> centers_cot, int pout, int p, unsigned long block_size) {
  static constexpr char kName[] = "TranslateLocalToLocal_XVJPFFIHost";
  MultipoleLaunch launch;
  if (ffi::Error error = plan_translation_launch(kName, offsets, coeffs_in, parents,
                                                  block_size, pout, launch);
      error.failure())
    return error;

  // Built on the first call only; the instance list fixes which (p, dim, element type) keys exist
  // and the order in which the unsupported text lists them.
  static const MultipoleKernelTable table =
      make_multipole_kernel_table(kName, TranslateLocalToLocal_XVJPInstances());
  const void* kernel = nullptr;
  // Looked up before the buffers are checked, so an unsupported key is reported as such whatever
  // the buffers hold.
  if (ffi::Error error = table.find(launch.key(p), kernel); error.failure()) return error;
  // As the translation's, and the children's cotangents and gradients, which
  // depend on the offsets.
  if (ffi::Error error = check_buffers(
          kName, launch.layout(),
          {index_buffer("offsets", offsets),
           value_buffer("coeffs_in", coeffs_in, launch.parent_rows(p)),
           record_buffer("parents", parents, launch.parents_served()),
           record_buffer("children", children), value_buffer("coeffs_out_cot", coeffs_out_cot),
           value_buffer("centers_cot", *centers_cot)});
      error.failure())
    return error;
  return launch_multipole_kernel(kernel, launch, stream, offsets.untyped_data(),
                                 coeffs_in.untyped_data(), parents.untyped_data(),
                                 children.untyped_data(), coeffs_out_cot.untyped_data(),
                                 centers_cot->untyped_data(), launch.num_parents, pout);
}

DECLARE_HANDLER_SYMBOL(TranslateLocalToLocal_XVJPFFI);
// Five buffer arguments, offsets through coeffs_out_cot, then the one result centers_cot, in the
// host function's parameter order.
XLA_FFI_DEFINE_HANDLER_SYMBOL(TranslateLocalToLocal_XVJPFFI,
                              TranslateLocalToLocal_XVJPFFIHost,
                              bind_stream_and_buffers<5>()
                                  .Attr<int>("pout")
                                  .Attr<int>("p")
                                  .Attr<unsigned long>("block_size"),
                              HANDLER_TRAITS);
