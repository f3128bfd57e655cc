// DirectPairSummationFFI: the all-pairs potential and gradient of every point.
#include "pair_interface/pair_handlers.h"

MODULE_EXPORT ffi::Error DirectPairSummationFFIHost(
    cudaStream_t stream, ffi::AnyBuffer pos_mass, ffi::AnyBuffer softening,
    ffi::Result<ffi::AnyBuffer> local_exp, bool remove_self_interaction,
    bool kahan, int radial_kernel_kind, unsigned long block_size) {
  static constexpr char kName[] = "DirectPairSummationFFIHost";
  RecordArrayShape points;
  if (ffi::Error error = describe_records(kName, "pos_mass", pos_mass, points);
      error.failure())
    return error;
  const int dim = dim_of(points.record_length);
  const ffi::DataType tvec = pos_mass.element_type();
  const std::uint32_t block = threads_per_block(block_size);
  int num_particles = 0;
  int grid = 0;
  if (ffi::Error error =
          grid_for_rows(kName, "pos_mass", points.rows, block, num_particles, grid);
      error.failure())
    return error;

  static const PairKernelTable table =
      make_pair_kernel_table(kName, DirectPairSummationInstances());
  return table.launch({kahan, radial_kernel_kind, dim, tvec}, [&](const void* kernel) {
    // Room for one tile of block PosMass records.
    const std::size_t tile_bytes =
        std::size_t(points.record_length) * block * element_size(tvec);
    return launch_kernel(kernel, dim3(grid), dim3(block), tile_bytes, stream,
                         pos_mass.untyped_data(), softening.untyped_data(),
                         local_exp->untyped_data(), num_particles,
                         remove_self_interaction);
  });
}

DECLARE_HANDLER_SYMBOL(DirectPairSummationFFI);
XLA_FFI_DEFINE_HANDLER_SYMBOL(DirectPairSummationFFI, DirectPairSummationFFIHost,
                              bind_pair_handler<2>(), HANDLER_TRAITS);
