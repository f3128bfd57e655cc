// Test-only stand-in for the XLA runtime's side of the FFI.
//
// XLA calls a handler by filling an XLA_FFI_CallFrame and jumping to the
// handler's entry point; everything the handler learns (operands, attributes,
// stream, how to report errors) comes through that frame and the XLA_FFI_Api
// table it points to. This module does the same from Python, so handler
// binding, decoding and error reporting can be exercised without XLA or a GPU.
//
// Only the C API is used here: the harness plays the runtime, and must not
// share any template code with the handlers it is checking.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "xla/ffi/api/c_api.h"

namespace nb = nanobind;

// Opaque to handlers; the runtime chooses the layout. Errors reaching the
// harness were all made by ErrorCreate below, so reading them back is safe.
struct XLA_FFI_Error {
  XLA_FFI_Error_Code code;
  std::string message;
};

struct XLA_FFI_ExecutionContext {
  void* stream = nullptr;
  std::optional<std::string> stream_error;  // set: Stream_Get fails with it
};

namespace {

XLA_FFI_Error* ErrorCreate(XLA_FFI_Error_Create_Args* args) {
  return new XLA_FFI_Error{args->errc, args->message ? args->message : ""};
}

void ErrorGetMessage(XLA_FFI_Error_GetMessage_Args* args) {
  args->message = args->error->message.c_str();
}

void ErrorDestroy(XLA_FFI_Error_Destroy_Args* args) { delete args->error; }

XLA_FFI_Error* StreamGet(XLA_FFI_Stream_Get_Args* args) {
  const XLA_FFI_ExecutionContext* ctx = args->ctx;
  if (ctx->stream_error) {
    return new XLA_FFI_Error{XLA_FFI_Error_Code_INTERNAL, *ctx->stream_error};
  }
  args->stream = ctx->stream;
  return nullptr;
}

// Entries left null are services no handler under test may rely on; calling
// one crashes loudly instead of pretending to work.
const XLA_FFI_Api* Api() {
  static const XLA_FFI_Api api = [] {
    XLA_FFI_Api a{};
    a.struct_size = XLA_FFI_Api_STRUCT_SIZE;
    a.api_version = {XLA_FFI_Api_Version_STRUCT_SIZE, nullptr,
                     XLA_FFI_API_MAJOR, XLA_FFI_API_MINOR};
    a.XLA_FFI_Error_Create = ErrorCreate;
    a.XLA_FFI_Error_GetMessage = ErrorGetMessage;
    a.XLA_FFI_Error_Destroy = ErrorDestroy;
    a.XLA_FFI_Stream_Get = StreamGet;
    return a;
  }();
  return &api;
}

// (kind, dtype, data address, dims, rank). Kind 1 is a buffer; any other kind
// code is passed through as is, still pointing at a buffer so the pointer is
// never null. The rank is the number of dims unless given: a rank that
// disagrees with them (a negative one) is what a broken frame could carry.
using OperandSpec = std::tuple<int, int, uintptr_t, std::vector<int64_t>,
                               std::optional<int64_t>>;

// (name, attr kind, dtype, raw value bytes, element count).
using AttrSpec = std::tuple<nb::bytes, int, int, nb::bytes, size_t>;

template <typename Kind>
struct Operands {
  std::vector<std::vector<int64_t>> dims;
  std::vector<XLA_FFI_Buffer> buffers;
  std::vector<Kind> kinds;
  std::vector<void*> ptrs;

  explicit Operands(const std::vector<OperandSpec>& specs)
      : dims(specs.size()), buffers(specs.size()), kinds(specs.size()) {
    for (size_t i = 0; i < specs.size(); ++i) {
      const auto& [kind, dtype, data, shape, rank] = specs[i];
      dims[i] = shape;
      buffers[i] = {XLA_FFI_Buffer_STRUCT_SIZE, nullptr,
                    static_cast<XLA_FFI_DataType>(dtype),
                    reinterpret_cast<void*>(data),
                    rank.value_or(static_cast<int64_t>(shape.size())),
                    dims[i].data()};
      // A kind code that the enum does not name is stored as its bytes: the
      // harness never loads it as the enum, only the handler under test does.
      static_assert(sizeof(Kind) == sizeof(int));
      std::memcpy(&kinds[i], &kind, sizeof(Kind));
      ptrs.push_back(&buffers[i]);
    }
  }
};

struct AttrSlot {
  std::string name;
  std::vector<uint64_t> value;  // uint64_t keeps scalar and array data aligned
  XLA_FFI_ByteSpan name_span;
  XLA_FFI_ByteSpan string;
  XLA_FFI_Scalar scalar;
  XLA_FFI_Array array;
  XLA_FFI_Attrs dictionary;
};

// Attributes go into the frame in the order given; sorting by name is the
// caller's business so unsorted frames can be tried too.
struct Attrs {
  std::vector<AttrSlot> slots;  // sized once: the frame points into it
  std::vector<XLA_FFI_AttrType> kinds;
  std::vector<XLA_FFI_ByteSpan*> names;
  std::vector<void*> values;

  explicit Attrs(const std::vector<AttrSpec>& specs) : slots(specs.size()) {
    for (size_t i = 0; i < specs.size(); ++i) {
      const auto& [name, kind, dtype, payload, count] = specs[i];
      AttrSlot& s = slots[i];
      s.name.assign(name.c_str(), name.size());
      s.value.resize(payload.size() / sizeof(uint64_t) + 1, 0);
      std::memcpy(s.value.data(), payload.c_str(), payload.size());
      s.name_span = {s.name.data(), s.name.size()};
      auto type = static_cast<XLA_FFI_DataType>(dtype);
      void* value = nullptr;
      switch (kind) {
        case XLA_FFI_AttrType_ARRAY:
          s.array = {type, count, s.value.data()};
          value = &s.array;
          break;
        case XLA_FFI_AttrType_DICTIONARY:
          s.dictionary = {XLA_FFI_Attrs_STRUCT_SIZE, nullptr, 0,
                          nullptr, nullptr, nullptr};
          value = &s.dictionary;
          break;
        case XLA_FFI_AttrType_SCALAR:
          s.scalar = {type, s.value.data()};
          value = &s.scalar;
          break;
        case XLA_FFI_AttrType_STRING:
          s.string = {reinterpret_cast<const char*>(s.value.data()),
                      payload.size()};
          value = &s.string;
          break;
        default:
          throw nb::value_error("unknown attribute kind");
      }
      kinds.push_back(static_cast<XLA_FFI_AttrType>(kind));
      names.push_back(&s.name_span);
      values.push_back(value);
    }
  }
};

nb::tuple Call(uintptr_t handler, const std::vector<OperandSpec>& arg_specs,
               const std::vector<OperandSpec>& ret_specs,
               const std::vector<AttrSpec>& attr_specs, int stage,
               size_t struct_size,
               std::optional<std::tuple<size_t, size_t>> metadata,
               uintptr_t stream, std::optional<std::string> stream_error) {
  if (handler == 0) throw nb::value_error("null handler address");

  Operands<XLA_FFI_ArgType> args(arg_specs);
  Operands<XLA_FFI_RetType> rets(ret_specs);
  Attrs attrs(attr_specs);  // reads Python bytes: needs the GIL
  XLA_FFI_ExecutionContext ctx{reinterpret_cast<void*>(stream),
                               std::move(stream_error)};

  XLA_FFI_CallFrame frame{};
  frame.struct_size = struct_size;
  frame.api = Api();
  frame.ctx = &ctx;
  frame.stage = static_cast<XLA_FFI_ExecutionStage>(stage);
  frame.args = {XLA_FFI_Args_STRUCT_SIZE, nullptr,
                static_cast<int64_t>(args.ptrs.size()), args.kinds.data(),
                args.ptrs.data()};
  frame.rets = {XLA_FFI_Rets_STRUCT_SIZE, nullptr,
                static_cast<int64_t>(rets.ptrs.size()), rets.kinds.data(),
                rets.ptrs.data()};
  frame.attrs = {XLA_FFI_Attrs_STRUCT_SIZE, nullptr,
                 static_cast<int64_t>(attrs.values.size()), attrs.kinds.data(),
                 attrs.names.data(), attrs.values.data()};

  XLA_FFI_Metadata md{};
  XLA_FFI_Metadata_Extension ext{};
  if (metadata) {
    md.struct_size = std::get<1>(*metadata);
    ext.extension_base = {std::get<0>(*metadata), XLA_FFI_Extension_Metadata,
                          nullptr};
    ext.metadata = &md;
    frame.extension_start = &ext.extension_base;
  }

  XLA_FFI_Error* error;
  {
    nb::gil_scoped_release release;
    error = reinterpret_cast<XLA_FFI_Handler*>(handler)(&frame);
  }

  int code = 0;
  std::string message;
  if (error != nullptr) {
    code = error->code;
    message = std::move(error->message);
    delete error;
  }
  if (!metadata) return nb::make_tuple(code, message);
  return nb::make_tuple(
      code, message,
      nb::make_tuple(md.api_version.major_version,
                     md.api_version.minor_version, md.traits));
}

}  // namespace

NB_MODULE(xla_harness, m) {
  m.doc() = "Calls XLA FFI handlers through call frames built as XLA does.";
  m.attr("CALL_FRAME_SIZE") = size_t{XLA_FFI_CallFrame_STRUCT_SIZE};
  m.attr("METADATA_EXTENSION_SIZE") =
      size_t{XLA_FFI_Metadata_Extension_STRUCT_SIZE};
  m.attr("METADATA_SIZE") = size_t{XLA_FFI_Metadata_STRUCT_SIZE};
  m.def("call", &Call, nb::arg("handler_address"), nb::arg("args"),
        nb::arg("rets"), nb::arg("attrs"), nb::arg("stage") = 3,
        nb::arg("struct_size") = size_t{XLA_FFI_CallFrame_STRUCT_SIZE},
        nb::arg("metadata") = nb::none(), nb::arg("stream") = uintptr_t{0},
        nb::arg("stream_error") = nb::none(),
        "Call the handler at `handler_address` once. Returns (code, message),"
        " plus (major, minor, traits) when `metadata` is given.");
}
