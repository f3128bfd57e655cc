// What the three handlers of mistrel share beyond the general pattern: their
// kernel key (p, dim, element type) and tables, and the launch of one thread
// per parent, planned from the descriptions of offsets, parents and coeffs_in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "multipole_kernels/kernel_instances.cuh"
#include "pair_interface/handler_pattern.h"

// (p, dim, element type)
using MultipoleKernelTable = KernelTable<int, int, ffi::DataType>;

// The table of one host function from its kernel's instance list.
inline MultipoleKernelTable make_multipole_kernel_table(
    const char* host_function, const std::vector<MultipoleKernelInstance>& instances) {
  std::vector<MultipoleKernelTable::Entry> list;
  list.reserve(instances.size());
  for (const MultipoleKernelInstance& instance : instances)
    list.push_back({{instance.p, instance.dim,
                     instance.is_double ? ffi::DataType::F64 : ffi::DataType::F32},
                    instance.launch_handle});
  return MultipoleKernelTable(host_function, "p, dim, tvec", std::move(list));
}

// Whether the kernels' row length for a run-time order, ncoef(order) formed as
// (order + 1)(order + 2)[(order + 3)] in signed 32-bit arithmetic, fits. Only
// dims 2 and 3 have kernels; for any other dim the lookup fails anyway.
inline bool row_length_fits(int dim, int order) {
  if (order > 46340) return false;  // (q + 1)(q + 2) alone exceeds 2^31 - 1
  const std::int64_t q = order;
  const std::int64_t product = dim == 2 ? (q + 1) * (q + 2)
                               : dim == 3 ? (q + 1) * (q + 2) * (q + 3)
                                          : 0;
  return product <= INT32_MAX;
}

// Rejects a run-time order (`p_in`, `pout`) whose row length the kernels
// cannot form. Negative orders are only checked where `allow_negative` is
// false: the translations define them (nothing is written), the summaries do
// not (the children's rows would have a negative length).
inline ffi::Error check_order(const char* host_function, const char* name, int order,
                              int dim, bool allow_negative) {
  if (order < 0 && !allow_negative)
    return invalid_argument(host_function, std::string(name) + " is " +
                                               std::to_string(order) +
                                               "; an order must be 0 or more");
  if (order >= 0 && !row_length_fits(dim, order))
    return invalid_argument(host_function,
                            std::string(name) + " is " + std::to_string(order) +
                                "; its coefficient count does not fit 32-bit arithmetic");
  return ffi::Error::Success();
}

// One thread per parent: num_parents is the element count of offsets (one
// more than there are parents), dim comes from the parents' records and the
// element type from coeffs_in.
struct MultipoleLaunch {
  int num_parents = 0;
  int grid = 0;
  std::uint32_t block = 0;
  RecordArray parents;
  ffi::DataType element_type = ffi::DataType::INVALID;

  MultipoleKernelTable::Key key(int p) const { return {p, parents.dim, element_type}; }
  KernelLayout layout() const { return {parents.dim, element_type, "parents", "coeffs_in"}; }

  // Elements of num_parents rows of order p: what every thread of a
  // summary writes, and the parents' coefficient rows of a translation. Only
  // asked once the key is known to be supported (p 1 to 7, dim 2 or 3).
  std::int64_t parent_rows(int p) const {
    const std::int64_t q = p;
    const std::int64_t row = parents.dim == 2 ? (q + 1) * (q + 2) / 2
                                              : (q + 1) * (q + 2) * (q + 3) / 6;
    return parents_served() * row;
  }
  std::int64_t parents_served() const { return num_parents > 0 ? num_parents : 0; }
};

inline ffi::Error plan_multipole_launch(const char* host_function,
                                        const ffi::AnyBuffer& offsets,
                                        const ffi::AnyBuffer& coeffs_in,
                                        const ffi::AnyBuffer& parents, std::uint32_t block,
                                        MultipoleLaunch& launch) {
  std::int64_t count = 0;
  if (ffi::Error error = element_count(host_function, "offsets", offsets, count);
      error.failure())
    return error;
  if (count > kCountLimit)
    return invalid_argument(host_function,
                            "offsets has more than 2^31 elements; it holds one offset more "
                            "than there are parents, and a launch serves at most 2^31 - 1");
  if (ffi::Error error =
          grid_for_threads(host_function, "offsets", "parents", count - 1, block,
                           launch.num_parents, launch.grid);
      error.failure())
    return error;
  launch.block = block;
  if (ffi::Error error = describe_records(host_function, "parents", parents, launch.parents);
      error.failure())
    return error;
  launch.element_type = coeffs_in.element_type();
  return ffi::Error::Success();
}

// The plan of a translation or its product: blocks of block_size threads,
// and an output order whose row length the kernels can form (a negative one
// writes nothing).
inline ffi::Error plan_translation_launch(const char* host_function,
                                          const ffi::AnyBuffer& offsets,
                                          const ffi::AnyBuffer& coeffs_in,
                                          const ffi::AnyBuffer& parents,
                                          unsigned long block_size, int pout,
                                          MultipoleLaunch& launch) {
  if (ffi::Error error = plan_multipole_launch(host_function, offsets, coeffs_in, parents,
                                               threads_per_block(block_size), launch);
      error.failure())
    return error;
  return check_order(host_function, "pout", pout, launch.parents.dim, true);
}

// Launches a multipole kernel: the planned grid and block, no shared memory,
// and the kernel's arguments: `buffers` (data addresses in parameter order),
// then num_parents and the run-time values `scalars`.
template <typename... Arguments>
ffi::Error launch_multipole_kernel(const void* kernel, const MultipoleLaunch& launch,
                                   cudaStream_t stream, Arguments... arguments) {
  return launch_kernel(kernel, dim3(launch.grid), dim3(launch.block), 0, stream,
                       arguments...);
}

// Bytes per element of an XLA element type, as the zero fill of a result
// counts them: 0 for INVALID and TOKEN (and the tuple and opaque codes, which
// are no element types), 1 for the 8-bit types and every type beyond C128
// (the 8-bit and sub-byte floating-point and integer types).
inline std::uint64_t fill_byte_width(ffi::DataType type) {
  switch (type) {
    case ffi::DataType::PRED:
    case ffi::DataType::S8:
    case ffi::DataType::U8:
      return 1;
    case ffi::DataType::S16:
    case ffi::DataType::U16:
    case ffi::DataType::F16:
    case ffi::DataType::BF16:
      return 2;
    case ffi::DataType::S32:
    case ffi::DataType::U32:
    case ffi::DataType::F32:
      return 4;
    case ffi::DataType::S64:
    case ffi::DataType::U64:
    case ffi::DataType::F64:
    case ffi::DataType::C64:
      return 8;
    case ffi::DataType::C128:
      return 16;
    default:
      return static_cast<int>(type) > static_cast<int>(ffi::DataType::C128) &&
                     type != ffi::DataType::TOKEN
                 ? 1
                 : 0;
  }
}

// The bytes that a buffer's description covers: its element width times the
// product of its extents (1 without extents), in 64-bit arithmetic. An extent
// of 0 makes it 0 bytes whatever the other extents, so the product is not
// formed then: taken extent by extent it could overflow before it reached the
// 0. A description of no array (a negative rank or extent) or of more than
// 2^64 bytes is rejected.
inline ffi::Error described_bytes(const char* host_function, const char* buffer,
                                  const ffi::AnyBuffer& array, std::uint64_t& bytes) {
  std::int64_t count = 0;
  if (ffi::Error error = element_count(host_function, buffer, array, count); error.failure())
    return error;
  bytes = 0;
  if (count == 0) return ffi::Error::Success();
  bytes = fill_byte_width(array.element_type());
  for (const std::int64_t extent : array.dimensions())  // a rank that element_count took
    if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(extent), &bytes))
      return invalid_argument(host_function,
                              std::string(buffer) + " describes more bytes than 2^64");
  return ffi::Error::Success();
}
