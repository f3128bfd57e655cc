// What every handler of our modules shares: the kernel table with its
// unsupported-combination text, the checks of the buffer descriptions that
// stand between a call frame and a kernel, and the launch that reports the
// runtime's last error. A host function states only its own values: its key,
// what its kernel does with each buffer, its grid, block and shared memory,
// and its kernel's arguments.
//
// The order of a host function's steps matters and is the same everywhere:
// (1) derive counts, dim and element type from the descriptions of the
// buffers they come from (and, where the grid follows from a count, the
// grid), rejecting descriptions that cannot give them; (2) build the kernel
// table on the first call; (3) look the key up, failing with the
// unsupported-combination text; (4) check every buffer that the kernel reads
// or writes against the key and the counts (check_buffers); (5) launch;
// (6) report the calling thread's last CUDA error.
//
// Every rejection of a description is code 3 (INVALID_ARGUMENT) with a message
// that starts with the host function's name and names the buffer; it comes
// before anything is queued. The checks read descriptions only (buffer
// contents live on the device), so what depends on contents (offsets, ranges,
// lists) stays the caller's to get right. Only failures build a message: the
// success path allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

// The XLA name of an element type, as messages show it.
inline std::string element_type_name(ffi::DataType type) {
  switch (type) {
    case ffi::DataType::INVALID: return "INVALID";
    case ffi::DataType::PRED: return "PRED";
    case ffi::DataType::S1: return "S1";
    case ffi::DataType::S2: return "S2";
    case ffi::DataType::S4: return "S4";
    case ffi::DataType::S8: return "S8";
    case ffi::DataType::S16: return "S16";
    case ffi::DataType::S32: return "S32";
    case ffi::DataType::S64: return "S64";
    case ffi::DataType::U1: return "U1";
    case ffi::DataType::U2: return "U2";
    case ffi::DataType::U4: return "U4";
    case ffi::DataType::U8: return "U8";
    case ffi::DataType::U16: return "U16";
    case ffi::DataType::U32: return "U32";
    case ffi::DataType::U64: return "U64";
    case ffi::DataType::F16: return "F16";
    case ffi::DataType::F32: return "F32";
    case ffi::DataType::F64: return "F64";
    case ffi::DataType::BF16: return "BF16";
    case ffi::DataType::C64: return "C64";
    case ffi::DataType::C128: return "C128";
    case ffi::DataType::TOKEN: return "TOKEN";
    case ffi::DataType::F8E5M2: return "F8E5M2";
    case ffi::DataType::F8E4M3: return "F8E4M3";
    case ffi::DataType::F8E4M3FN: return "F8E4M3FN";
    case ffi::DataType::F8E4M3B11FNUZ: return "F8E4M3B11FNUZ";
    case ffi::DataType::F8E5M2FNUZ: return "F8E5M2FNUZ";
    case ffi::DataType::F8E4M3FNUZ: return "F8E4M3FNUZ";
    case ffi::DataType::F8E3M4: return "F8E3M4";
    case ffi::DataType::F4E2M1FN: return "F4E2M1FN";
    case ffi::DataType::F8E8M0FNU: return "F8E8M0FNU";
  }
  return "type code " + std::to_string(static_cast<int>(type));
}

// The number of elements a buffer describes: the product of its extents, 1
// for a buffer without dimensions. It saturates at kCountSaturated, beyond
// any count that a launch can need, so that forming it cannot overflow; an
// extent of 0 still makes it 0. A negative rank or extent describes no array
// and is rejected; the rank is judged before any extent is read, since a
// negative one would take the reads past the frame's dimensions.
constexpr std::int64_t kCountSaturated = INT64_MAX;

inline ffi::Error element_count(const char* host_function, const char* buffer,
                                const ffi::AnyBuffer& array, std::int64_t& count) {
  const auto dims = array.dimensions();
  // The frame's rank, as the signed value it was before the span took it.
  const auto rank = static_cast<std::int64_t>(dims.size());
  if (rank < 0)
    return invalid_argument(host_function, std::string(buffer) + " has a negative rank (" +
                                               std::to_string(rank) + ")");
  count = 1;
  for (std::int64_t d = 0; d < rank; ++d) {
    const std::int64_t extent = dims[d];
    if (extent < 0)
      return invalid_argument(host_function, std::string(buffer) +
                                                 " has a negative extent (" +
                                                 std::to_string(extent) + ")");
    count = extent != 0 && count > kCountSaturated / extent ? kCountSaturated
                                                           : count * extent;
  }
  return ffi::Error::Success();
}

// a * b for non-negative a and b, held at kCountSaturated.
inline std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  return b != 0 && a > kCountSaturated / b ? kCountSaturated : a * b;
}

// A buffer of records of dim + 1 values, shape (rows, dim + 1), as its
// description gives it: nothing of its contents is read.
struct RecordArray {
  std::int64_t rows = 0;
  std::int64_t record_length = 0;  // dim + 1
  int dim = 0;
  ffi::DataType element_type = ffi::DataType::INVALID;
};

// The records buffer that a key's dim (and element type) come from. A buffer
// of fewer than two dimensions has no record length, and is rejected rather
// than read past its dimensions; so is a record length that a 32-bit count
// cannot hold, which truncated could name a supported dim.
inline ffi::Error describe_records(const char* host_function, const char* buffer,
                                   const ffi::AnyBuffer& records, RecordArray& array) {
  std::int64_t count = 0;
  if (ffi::Error error = element_count(host_function, buffer, records, count);
      error.failure())
    return error;
  const auto dims = records.dimensions();
  if (dims.size() < 2)
    return invalid_argument(
        host_function,
        std::string(buffer) + " has " + std::to_string(dims.size()) +
            " dimension(s); it must be an array of records of shape "
            "(rows, dim + 1)");
  if (dims[1] > INT32_MAX)
    return invalid_argument(host_function, std::string(buffer) + " has records of " +
                                               std::to_string(dims[1]) +
                                               " values; a record length is at most "
                                               "2^31 - 1");
  array.rows = dims[0];
  array.record_length = dims[1];
  array.dim = static_cast<int>(dims[1]) - 1;
  array.element_type = records.element_type();
  return ffi::Error::Success();
}

// Only the low 32 bits of the block_size attribute count.
inline std::uint32_t threads_per_block(unsigned long block_size) {
  return static_cast<std::uint32_t>(block_size);
}

// The most elements an offsets array that the kernels index in signed 32 bits
// can have: one more than 2^31 - 1 items.
constexpr std::int64_t kCountLimit = std::int64_t(1) << 31;

// ceil(count / block) blocks for one thread per counted item (`count` of
// `unit` in `buffer`). The kernels and the host form count + block - 1 in
// signed 32-bit arithmetic, so that sum must fit; it is judged on the 64-bit
// count, before anything is truncated, and compared so that it cannot
// overflow itself. A count of -1 (one item fewer than the elements of an
// empty offsets array) is kept: it gives a grid of 0 blocks, or of 2^32 - 1
// for a block of 1, which the runtime rejects as it must.
inline ffi::Error grid_for_threads(const char* host_function, const char* buffer,
                                   const char* unit, std::int64_t count,
                                   std::uint32_t block, int& num_threads, int& grid) {
  if (block == 0)
    return invalid_argument(host_function,
                            "block_size is 0; a block needs at least one thread");
  if (count < -1)
    return invalid_argument(host_function, std::string(buffer) + " has " +
                                               std::to_string(count) + " " + unit +
                                               "; a count is never negative");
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

// What a kernel instance was built for, as far as its buffers go: the dim of
// its records and its element type T, with the names of the buffers that the
// host function took them from (for the messages).
struct KernelLayout {
  int dim = 0;
  ffi::DataType element_type = ffi::DataType::INVALID;
  const char* dim_from = "";
  const char* element_type_from = "";
};

// What a launch does with one buffer, as the host function states it:
//   record_buffer  an array of records of dim + 1 values of T (PosMass,
//                  LocalExp, Node): rank at least 2, shape (rows, dim + 1,
//                  ...), element type T, memory for all its rows and at
//                  least `at_least` records;
//   value_buffer   values of T (softening, coefficient vectors, Vec), any
//                  shape, at least `at_least` elements;
//   index_buffer   signed 32-bit values (offsets, ranges, lists), any shape,
//                  at least `at_least` elements.
// `at_least` is what the kernel touches whatever the buffers hold; where that
// depends on contents (an offset, a range, a list entry) it is 0 and the
// contents are the caller's to get right. For example:
//
//   check_buffers(kName, {dim, T, "parents", "coeffs_in"},
//                 {index_buffer("offsets", offsets),
//                  record_buffer("parents", parents, num_parents),
//                  value_buffer("coeffs_out", *coeffs_out, rows * row_length)});
struct BufferUse {
  enum class Kind { kRecords, kValues, kIndices };
  Kind kind;
  const char* name;
  const ffi::AnyBuffer* buffer;
  std::int64_t at_least;
};

inline BufferUse record_buffer(const char* name, const ffi::AnyBuffer& buffer,
                               std::int64_t at_least = 0) {
  return {BufferUse::Kind::kRecords, name, &buffer, at_least};
}
inline BufferUse value_buffer(const char* name, const ffi::AnyBuffer& buffer,
                              std::int64_t at_least = 0) {
  return {BufferUse::Kind::kValues, name, &buffer, at_least};
}
inline BufferUse index_buffer(const char* name, const ffi::AnyBuffer& buffer,
                              std::int64_t at_least = 0) {
  return {BufferUse::Kind::kIndices, name, &buffer, at_least};
}

// Checks one buffer's description against its use by a kernel of `layout`:
// that it describes an array at all, then its element type, then (records)
// its rank and record length, then its size.
inline ffi::Error check_buffer(const char* host_function, const KernelLayout& layout,
                               const BufferUse& use) {
  std::int64_t count = 0;
  if (ffi::Error error = element_count(host_function, use.name, *use.buffer, count);
      error.failure())
    return error;

  const bool is_indices = use.kind == BufferUse::Kind::kIndices;
  const ffi::DataType expected_type = is_indices ? ffi::DataType::S32 : layout.element_type;
  if (use.buffer->element_type() != expected_type)
    return invalid_argument(
        host_function,
        std::string(use.name) + " has element type " +
            element_type_name(use.buffer->element_type()) + "; expected " +
            (is_indices ? std::string("S32")
                        : element_type_name(expected_type) + ", the element type of " +
                              layout.element_type_from));

  if (use.kind != BufferUse::Kind::kRecords) {
    if (count < use.at_least)
      return invalid_argument(host_function, std::string(use.name) + " has " +
                                                 std::to_string(count) +
                                                 " element(s); expected at least " +
                                                 std::to_string(use.at_least));
    return ffi::Error::Success();
  }

  const auto dims = use.buffer->dimensions();
  const std::int64_t record_length = std::int64_t(layout.dim) + 1;
  if (dims.size() < 2)
    return invalid_argument(host_function, std::string(use.name) + " has " +
                                               std::to_string(dims.size()) +
                                               " dimension(s); expected records of shape "
                                               "(rows, " +
                                               std::to_string(record_length) + ")");
  if (dims[1] != record_length)
    return invalid_argument(host_function,
                            std::string(use.name) + " has records of " +
                                std::to_string(dims[1]) + " values; expected " +
                                std::to_string(record_length) + ", dim " +
                                std::to_string(layout.dim) + " (from " + layout.dim_from +
                                ") + 1");
  // Memory for all its rows too: a trailing extent of 0 leaves them without
  // any, and the caller's offsets may index them.
  const std::int64_t records_needed = dims[0] > use.at_least ? dims[0] : use.at_least;
  if (count < saturating_product(records_needed, record_length))
    return invalid_argument(host_function, std::string(use.name) + " holds " +
                                               std::to_string(count / record_length) +
                                               " record(s) of " +
                                               std::to_string(record_length) +
                                               " values; expected at least " +
                                               std::to_string(records_needed));
  return ffi::Error::Success();
}

// Checks every buffer that a launch reads or writes, in the order given; the
// first mismatch is the error. Run once the key is known to be supported, so
// that an unsupported combination is reported as such whatever its buffers.
inline ffi::Error check_buffers(const char* host_function, const KernelLayout& layout,
                                std::initializer_list<BufferUse> uses) {
  for (const BufferUse& use : uses)
    if (ffi::Error error = check_buffer(host_function, layout, use); error.failure())
      return error;
  return ffi::Error::Success();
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

  // The launch handle of the key's kernel, or the unsupported-combination
  // error.
  ffi::Error find(const Key& key, const void*& handle) const {
    const auto found = handles_.find(key);
    if (found == handles_.end())
      return ffi::Error(ffi::ErrorCode::kInternal, unsupported_text());
    handle = found->second;
    return ffi::Error::Success();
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
