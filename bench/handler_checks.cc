// What the checks of the buffer descriptions cost a handler call, on the CPU
// flavour. Not a test: it prints timings.
//
//   cmake --build build/cpu --target handler_checks_benchmark
//   build/cpu/bench/handler_checks_benchmark build/cpu/modules/corvane*.so
//
// (1) The host-side work of the direct handler before its launch, with and
//     without check_buffers, and the leaf-leaf handler's ten checks, in a
//     loop over real XLA_FFI_Buffer descriptions.
// (2) Whole calls of DirectPairSummationFFI (the module given, through a call
//     frame as XLA builds it) on one point with a block of one thread: the
//     decoding, the host function and the stand-in's launch, which on a GPU
//     is the runtime's. Run it against a build without the checks to compare.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "pair_interface/handler_pattern.h"

// Every operator new of the process is counted: the host work before a
// launch must make none.
static long heap_allocations = 0;

// Replaces the global allocator so that every operator new in the process adds one to
// heap_allocations, including any made inside the timed loops; a failed malloc throws
// std::bad_alloc as the standard form does.
void* operator new(std::size_t size) {
  ++heap_allocations;
  if (void* memory = std::malloc(size)) return memory;
  throw std::bad_alloc();
}
// Both deletes free with std::free to pair with the malloc above; the sized form ignores the size.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping or merging the iterations measured.
inline void keep(const void* value) { asm volatile("" : : "r"(value) : "memory"); }

// A buffer description with no data. It owns its dimensions so that c.dims, which points into the
// vector, stays valid while c is used.
struct Buffer {
  std::vector<std::int64_t> dims;
  XLA_FFI_Buffer c;
  Buffer(XLA_FFI_DataType dtype, std::vector<std::int64_t> shape) : dims(std::move(shape)) {
    c = {XLA_FFI_Buffer_STRUCT_SIZE, nullptr, dtype, nullptr,
         static_cast<std::int64_t>(dims.size()), dims.data()};
  }
};

// Runs body in five rounds and returns the fastest round's mean time per iteration, which drops
// rounds slowed by outside noise; e.g. 2,000,000 calls in 3 ms give 1.5 ns.
template <typename Body>
double nanoseconds_per_iteration(long iterations, Body&& body) {
  // Starts far above any real timing so the first round always replaces it.
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (long i = 0; i < iterations; ++i) body();
    const double ns =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
    best = ns < best ? ns : best;
  }
  return best;
}

void time_checks() {
  constexpr char kName[] = "DirectPairSummationFFIHost";
  Buffer pos_mass_c(XLA_FFI_DataType_F32, {1000, 4});
  Buffer softening_c(XLA_FFI_DataType_F32, {1});
  Buffer local_exp_c(XLA_FFI_DataType_F32, {1000, 4});
  const ffi::AnyBuffer pos_mass(&pos_mass_c.c), softening(&softening_c.c),
      local_exp(&local_exp_c.c);
  using Table = KernelTable<bool, int, int, ffi::DataType>;
  std::vector<Table::Entry> entries;
  // Fills 3 kinds × 5 dims × 2 types × 2 kahan flags = 60 entries, each with the same placeholder
  // pointer, since only the lookup is timed, not the kernel it finds.
  for (int kind = 0; kind < 3; ++kind)
    for (int dim = 2; dim <= 6; ++dim)
      for (ffi::DataType type : {ffi::DataType::F32, ffi::DataType::F64})
        for (bool kahan : {true, false})
          entries.push_back({{kahan, kind, dim, type}, &entries});
  // Built once, outside the timed loop, so only find is measured.
  const Table table(kName, "kahan, radial_kernel_kind, dim, tvec", entries);

  // What the direct host function does before its launch.
  auto plan_and_find = [&](bool check) {
    RecordArray points;
    int num_particles = 0, grid = 0;
    const void* kernel = nullptr;
    ffi::Error error = describe_records(kName, "pos_mass", pos_mass, points);
    if (error.success())
      error = grid_for_threads(kName, "pos_mass", "rows", points.rows, 128, num_particles, grid);
    if (error.success())
      error = table.find({true, 0, points.dim, points.element_type}, kernel);
    // The only step that differs between the two timings; pos_mass and local_exp are checked as
    // records of num_particles rows, softening as a single value.
    if (error.success() && check)
      error = check_buffers(kName, {points.dim, points.element_type, "pos_mass", "pos_mass"},
                            {record_buffer("pos_mass", pos_mass, num_particles),
                             value_buffer("softening", softening, 1),
                             record_buffer("local_exp", local_exp, num_particles)});
    // Makes the lookup's and the grid's results look used, so the compiler keeps the work that
    // produces them.
    keep(kernel);
    keep(&grid);
    // Aborting on any failure keeps a failed early return from being timed as if it were the full
    // work.
    if (error.failure()) std::abort();
  };
  constexpr long kIterations = 2'000'000;
  const double without = nanoseconds_per_iteration(kIterations, [&] { plan_and_find(false); });
  // Sampled after the unchecked run, so the printed count covers only the checked run's 5 rounds ×
  // 2,000,000 = 10,000,000 calls, the figure printed beside it.
  const long allocations_before = heap_allocations;
  const double with = nanoseconds_per_iteration(kIterations, [&] { plan_and_find(true); });
  std::printf("direct host work before the launch: %.1f ns without the checks, %.1f ns with "
              "(+%.1f ns), %ld heap allocations in %ld calls\n",
              without, with, with - without, heap_allocations - allocations_before,
              5 * kIterations);

  // offsets_c is reused for all three offset arguments and points_c for all four record arguments;
  // only their descriptions are read.
  Buffer range_c(XLA_FFI_DataType_S32, {2}), offsets_c(XLA_FFI_DataType_S32, {1001});
  Buffer list_c(XLA_FFI_DataType_S32, {27000}), points_c(XLA_FFI_DataType_F64, {64000, 4});
  Buffer epsilon_c(XLA_FFI_DataType_F64, {1});
  const ffi::AnyBuffer range(&range_c.c), offsets(&offsets_c.c), list(&list_c.c),
      points(&points_c.c), epsilon(&epsilon_c.c);
  // The element type is F64 to match points_c and epsilon_c, which are checked against it.
  const KernelLayout layout{3, ffi::DataType::F64, "targets", "targets"};
  const double leaf_leaf = nanoseconds_per_iteration(kIterations, [&] {
    ffi::Error error = check_buffers(
        "LeafLeafPairSummationFFIHost", layout,
        {index_buffer("leaf_range", range, 2), index_buffer("target_leaf_offsets", offsets),
         index_buffer("source_leaf_offsets", offsets),
         index_buffer("interaction_offsets", offsets),
         index_buffer("interaction_list", list), record_buffer("targets", points),
         record_buffer("sources", points), value_buffer("softening", epsilon, 1),
         record_buffer("local_exp_in", points), record_buffer("local_exp_out", points)});
    if (error.failure()) std::abort();
  });
  std::printf("the leaf-leaf handler's ten buffer checks: %.1f ns\n", leaf_leaf);
}

// The XLA side of a call frame: just enough for a successful call.
struct XlaContext {
  void* stream = nullptr;
};

// The one API callback the frame provides: it hands back the context's stream, null here, and
// returns null, which means success.
XLA_FFI_Error* stream_get(XLA_FFI_Stream_Get_Args* args) {
  args->stream = reinterpret_cast<XlaContext*>(args->ctx)->stream;
  return nullptr;
}

void time_handler(const char* module_path) {
  // PYTHON_LIBRARY is loaded with RTLD_GLOBAL before the module, so its symbols are there to
  // resolve the module's references to them.
  if (dlopen(PYTHON_LIBRARY, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", PYTHON_LIBRARY, dlerror());
    std::exit(1);
  }
  // RTLD_LOCAL keeps each module named on the command line from binding to the symbols of another
  // one loaded earlier.
  void* module = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", module_path, dlerror());
    std::exit(1);
  }
  auto* handler = reinterpret_cast<XLA_FFI_Handler*>(dlsym(module, "DirectPairSummationFFI"));
  if (handler == nullptr) {
    std::fprintf(stderr, "no DirectPairSummationFFI in %s\n", module_path);
    std::exit(1);
  }
  // Zero-initialised, so every callback except XLA_FFI_Stream_Get is null.
  XLA_FFI_Api api{};
  api.struct_size = XLA_FFI_Api_STRUCT_SIZE;
  api.api_version = {XLA_FFI_Api_Version_STRUCT_SIZE, nullptr, XLA_FFI_API_MAJOR,
                     XLA_FFI_API_MINOR};
  api.XLA_FFI_Stream_Get = stream_get;
  XlaContext context;

  // The 16-byte alignment matches what the kernels assume when they read records with vector loads
  // of up to 16 bytes.
  alignas(16) float pos_mass[4] = {0, 0, 0, 1}, softening[1] = {0.1f}, local_exp[4];
  // One row of four, shared by the input and the output record buffer.
  std::int64_t record_dims[2] = {1, 4}, softening_dims[1] = {1};
  XLA_FFI_Buffer buffers[3] = {
      {XLA_FFI_Buffer_STRUCT_SIZE, nullptr, XLA_FFI_DataType_F32, pos_mass, 2, record_dims},
      {XLA_FFI_Buffer_STRUCT_SIZE, nullptr, XLA_FFI_DataType_F32, softening, 1, softening_dims},
      {XLA_FFI_Buffer_STRUCT_SIZE, nullptr, XLA_FFI_DataType_F32, local_exp, 2, record_dims}};
  XLA_FFI_ArgType arg_types[2] = {XLA_FFI_ArgType_BUFFER, XLA_FFI_ArgType_BUFFER};
  XLA_FFI_RetType ret_types[1] = {XLA_FFI_RetType_BUFFER};
  void* args[2] = {&buffers[0], &buffers[1]};
  void* rets[1] = {&buffers[2]};

  // Sorted by name, as XLA sends them.
  const char* names[4] = {"block_size", "kahan", "radial_kernel_kind",
                          "remove_self_interaction"};
  // A block_size of 1 gives the block of one thread; each attribute's data type must match its
  // scalar's storage: U64, PRED, S32, PRED.
  std::uint64_t block_size = 1;
  bool kahan = true, remove_self_interaction = false;
  std::int32_t kind = 0;
  XLA_FFI_Scalar scalars[4] = {{XLA_FFI_DataType_U64, &block_size},
                               {XLA_FFI_DataType_PRED, &kahan},
                               {XLA_FFI_DataType_S32, &kind},
                               {XLA_FFI_DataType_PRED, &remove_self_interaction}};
  XLA_FFI_ByteSpan spans[4];
  XLA_FFI_ByteSpan* span_pointers[4];
  XLA_FFI_AttrType attr_types[4];
  void* attrs[4];
  // Builds the name spans and scalar attributes in the same order as names, so the index i lines
  // each name up with its value.
  for (int i = 0; i < 4; ++i) {
    spans[i] = {names[i], std::strlen(names[i])};
    span_pointers[i] = &spans[i];
    attr_types[i] = XLA_FFI_AttrType_SCALAR;
    attrs[i] = &scalars[i];
  }

  // Zero-initialised so that unset fields such as the extension pointers are null.
  XLA_FFI_CallFrame frame{};
  frame.struct_size = XLA_FFI_CallFrame_STRUCT_SIZE;
  frame.api = &api;
  frame.ctx = reinterpret_cast<XLA_FFI_ExecutionContext*>(&context);
  frame.stage = XLA_FFI_ExecutionStage_EXECUTE;
  frame.args = {XLA_FFI_Args_STRUCT_SIZE, nullptr, 2, arg_types, args};
  frame.rets = {XLA_FFI_Rets_STRUCT_SIZE, nullptr, 1, ret_types, rets};
  frame.attrs = {XLA_FFI_Attrs_STRUCT_SIZE, nullptr, 4, attr_types, span_pointers, attrs};

  const double call = nanoseconds_per_iteration(200'000, [&] {
    if (handler(&frame) != nullptr) {
      std::fprintf(stderr, "the call failed\n");
      std::exit(1);
    }
  });
  std::printf("DirectPairSummationFFI, one point, block of one thread: %.0f ns a call (%s)\n",
              call, module_path);
}

}  // namespace

// Times the checks once, then times the handler call once for each module path given.
int main(int argc, char** argv) {
  time_checks();
  for (int i = 1; i < argc; ++i) time_handler(argv[i]);
}
