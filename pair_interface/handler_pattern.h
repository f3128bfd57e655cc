// What every handler of our modules shares: the kernel table with its
// unsupported-combination text, the checks of the buffer shapes that the host
// functions rely on, and the launch that reports the runtime's last error.
// A host function states only its own values: its key, its grid, block and
// shared memory, and its kernel's arguments.
//
// The order of a host function's steps matters and is the same everywhere:
// (1) derive counts, dim and element type from the buffer descriptions (and,
// where the grid follows from a count, the grid); (2) build the kernel table on
// the first call; (3) look the key up, failing with the unsupported-combination
// text; (4) launch; (5) report the calling thread's last CUDA error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu_device/platform.h"
#include "xla/ffi/api/ffi.h"

namespace ffi = xla::ffi;

// Handler symbols and host functions are the only symbols a module exports.
#define MODULE_EXPORT __attribute__((visibility("default")))

// Declares a handler symbol with its export; define it after its host function
// with XLA_FFI_DEFINE_HANDLER_SYMBOL.
#define DECLARE_HANDLER_SYMBOL(name) \
  extern "C" MODULE_EXPORT XLA_FFI_Error* name(XLA_FFI_CallFrame* call_frame)

// The binding every handler starts from: the execute stage (the binding's
// default) with the platform stream as its one context value, then
// num_buffers untyped buffer arguments and one untyped buffer result.
template <std::size_t num_buffers, typename Binding>
auto bind_buffer_arguments(Binding binding) {
  if constexpr (num_buffers == 0)
    return std::move(binding).template Ret<ffi::AnyBuffer>();
  else
    return bind_buffer_arguments<num_buffers - 1>(
        std::move(binding).template Arg<ffi::AnyBuffer>());
}

template <std::size_t num_buffers>
auto bind_stream_and_buffers() {
  return bind_buffer_arguments<num_buffers>(
      ffi::Ffi::Bind().Ctx<ffi::PlatformStream<CUstream_st*>>());
}

// Handlers can be recorded into command buffers: they only launch a kernel.
#define HANDLER_TRAITS {::xla::ffi::Traits::kCmdBufferCompatible}

inline ffi::Error invalid_argument(const char* host_function,
                                   const std::string& what) {
  return ffi::Error(ffi::ErrorCode::kInvalidArgument,
                    std::string(host_function) + ": " + what);
}

// dim of a record of `record_length` elements. A length outside the int range
// cannot name a supported dim; it maps to one that is unsupported, not to a
// truncated value that might be.
inline int dim_of(std::int64_t record_length) {
  const std::int64_t dim = record_length - 1;
  return dim < INT32_MIN || dim > INT32_MAX ? -1 : static_cast<int>(dim);
}

// A buffer of records of dim + 1 values, shape (rows, dim + 1), as its
// description gives it: nothing of its contents is read.
struct RecordArray {
  std::int64_t rows = 0;
  std::int64_t record_length = 0;  // dim + 1
  int dim = 0;
  ffi::DataType element_type = ffi::DataType::INVALID;
};

// A buffer of fewer than two dimensions has no record length, and is rejected
// rather than read past its dimensions.
inline ffi::Error describe_records(const char* host_function, const char* buffer,
                                   const ffi::AnyBuffer& records, RecordArray& array) {
  const auto dims = records.dimensions();
  if (dims.size() < 2)
    return invalid_argument(
        host_function,
        std::string(buffer) + " has " + std::to_string(dims.size()) +
            " dimension(s); it must be an array of records of shape "
            "(rows, dim + 1)");
  array.rows = dims[0];
  array.record_length = dims[1];
  array.dim = dim_of(array.record_length);
  array.element_type = records.element_type();
  return ffi::Error::Success();
}

// Only the low 32 bits of the block_size attribute count.
inline std::uint32_t threads_per_block(unsigned long block_size) {
  return static_cast<std::uint32_t>(block_size);
}

// The number of elements a buffer describes: the product of its extents, 1
// for a buffer without dimensions. Held at kCountLimit + 1 once it exceeds
// kCountLimit (2^31), so that it cannot overflow; an extent of 0 still makes
// it 0. A negative extent describes no buffer and is rejected.
constexpr std::int64_t kCountLimit = std::int64_t(1) << 31;

inline ffi::Error element_count(const char* host_function, const char* buffer,
                                const ffi::AnyBuffer& array, std::int64_t& count) {
  constexpr std::int64_t kTooMany = kCountLimit + 1;
  count = 1;
  for (const std::int64_t extent : array.dimensions()) {
    if (extent < 0)
      return invalid_argument(host_function, std::string(buffer) +
                                                 " has a negative extent (" +
                                                 std::to_string(extent) + ")");
    count = extent != 0 && count > kTooMany / extent ? kTooMany : count * extent;
  }
  return ffi::Error::Success();
}

// ceil(count / block) blocks for one thread per counted item (`count` of
// `unit` in `buffer`). The kernels and the host form count + block - 1 in
// signed 32-bit arithmetic, so that sum must fit; it is judged on the 64-bit
// count, before anything is truncated, and compared so that it cannot
// overflow itself.
inline ffi::Error grid_for_threads(const char* host_function, const char* buffer,
                                   const char* unit, std::int64_t count,
                                   std::uint32_t block, int& num_threads, int& grid) {
  if (block == 0)
    return invalid_argument(host_function,
                            "block_size is 0; a block needs at least one thread");
  if (count > std::int64_t(INT32_MAX) - (std::int64_t(block) - 1))
    return invalid_argument(
        host_function, std::string(buffer) + " has " + std::to_string(count) + " " +
                           unit + "; with block_size " + std::to_string(block) +
                           " the " + unit + " plus block_size - 1 exceed 2^31 - 1");
  num_threads = static_cast<int>(count);
  grid = static_cast<int>((count + block - 1) / block);
  return ffi::Error::Success();
}

// The bytes of element type `type` in a kernel: 8 for F64, 4 for every other
// type (only F32 and F64 reach a kernel).
inline std::size_t element_size(ffi::DataType type) {
  return type == ffi::DataType::F64 ? 8 : 4;
}

// Writes a kernel key element as the unsupported-combination text shows it.
inline void append_key_element(std::string& text, bool value) {
  text += value ? "true" : "false";
}
inline void append_key_element(std::string& text, int value) {
  text += std::to_string(value);
}
inline void append_key_element(std::string& text, ffi::DataType type) {
  text += type == ffi::DataType::F64 ? "double" : "float";
}

// An immutable map from a kernel key to the launch handle of one kernel
// instance, built from a construction list whose order the unsupported-
// combination text keeps. Lookups compare whole keys, lexicographically.
template <typename... KeyElements>
class KernelTable {
 public:
  using Key = std::tuple<KeyElements...>;
  using Entry = std::pair<Key, const void*>;

  KernelTable(const char* host_function, const char* key_names,
              std::vector<Entry> construction_list)
      : host_function_(host_function),
        key_names_(key_names),
        construction_list_(std::move(construction_list)),
        handles_(construction_list_.begin(), construction_list_.end()) {}

  // Finds the key's kernel and launches it through `launch(handle)`, or fails
  // with the unsupported-combination text; nothing is queued in that case.
  template <typename Launch>
  ffi::Error launch(const Key& key, Launch&& launch) const {
    const auto found = handles_.find(key);
    if (found == handles_.end())
      return ffi::Error(ffi::ErrorCode::kInternal, unsupported_text());
    return launch(found->second);
  }

  std::string unsupported_text() const {
    std::string text = "\nUnsupported template parameter combination for (";
    text += key_names_;
    text += ") in ";
    text += host_function_;
    text += " -- Only supporting:\n";
    bool first = true;
    for (const Entry& entry : construction_list_) {
      if (!first) text += ", ";
      first = false;
      text += '(';
      std::apply(
          [&text](const auto&... element) {
            bool first_element = true;
            ((text += first_element ? "" : ", ", first_element = false,
              append_key_element(text, element)),
             ...);
          },
          entry.first);
      text += ')';
    }
    return text;
  }

 private:
  const char* host_function_;
  const char* key_names_;
  std::vector<Entry> construction_list_;
  std::map<Key, const void*> handles_;
};

// Launches a kernel on the caller's stream with the addresses of `arguments`,
// in the kernel's parameter order. The launch's own result is not used: the
// outcome is the calling thread's last error, read right after, so an error
// left pending by an earlier runtime call is reported (and cleared) here too.
template <typename... Arguments>
ffi::Error launch_kernel(const void* handle, dim3 grid, dim3 block,
                         std::size_t dynamic_shared_bytes, cudaStream_t stream,
                         Arguments... arguments) {
  void* argument_addresses[] = {static_cast<void*>(&arguments)...};
  (void)cudaLaunchKernel(handle, grid, block, argument_addresses,
                         dynamic_shared_bytes, stream);
  const cudaError_t error = cudaGetLastError();
  if (error != cudaSuccess)
    return ffi::Error(ffi::ErrorCode::kInternal,
                      std::string("CUDA error: ") + cudaGetErrorString(error));
  return ffi::Error::Success();
}
