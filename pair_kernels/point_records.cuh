// The records in which points, fields, gradients and cotangents pass between
// the caller's buffers and the kernels, and their vector loads and stores.
#pragma once

#include <cstddef>

#include "cpu_device/platform.h"

// The largest power of two that divides a record's size, at most 16 bytes:
// the width of the vector accesses with which the kernels move records, and so
// the alignment that every record array must have.
constexpr std::size_t record_alignment(std::size_t record_bytes) {
  std::size_t alignment = 16;
  while (record_bytes % alignment != 0) alignment /= 2;
  return alignment;
}

// One point: its dim coordinates, then its mass. The same layout carries a
// gradient with respect to a point.
template <int dim, typename T>
struct alignas(record_alignment((dim + 1) * sizeof(T))) PosMass {
  T x[dim];
  T m;

  // Component c in memory order, for code that treats every record alike.
  __device__ __forceinline__ T& operator[](int c) { return c < dim ? x[c] : m; }
  __device__ __forceinline__ const T& operator[](int c) const { return c < dim ? x[c] : m; }
};

// The field at one point: the potential, then its gradient with respect to the
// point's coordinates. The same layout carries the cotangent of such a record.
template <int dim, typename T>
struct alignas(record_alignment((dim + 1) * sizeof(T))) LocalExp {
  T phi;
  T grad[dim];

  // Component c in memory order, for code that treats every record alike.
  __device__ __forceinline__ T& operator[](int c) { return c == 0 ? phi : grad[c - 1]; }
  __device__ __forceinline__ const T& operator[](int c) const {
    return c == 0 ? phi : grad[c - 1];
  }
};

// The vector type of a record's element type that is `bytes` wide.
template <typename T, std::size_t bytes>
struct VectorOf;
template <> struct VectorOf<float, 4> { using type = float; };
template <> struct VectorOf<float, 8> { using type = float2; };
template <> struct VectorOf<float, 16> { using type = float4; };
template <> struct VectorOf<double, 8> { using type = double; };
template <> struct VectorOf<double, 16> { using type = double2; };

// A record's element type and its number of components, dim + 1. A record of
// running sums (PosMass<dim, KahanSum<T>>, say) is a record like any other.
template <typename Record>
struct RecordTraits;
template <int dim, typename T>
struct RecordTraits<PosMass<dim, T>> {
  using Element = T;
  static constexpr int components = dim + 1;
};
template <int dim, typename T>
struct RecordTraits<LocalExp<dim, T>> {
  using Element = T;
  static constexpr int components = dim + 1;
};

// Copies a whole record with vector accesses of the record's alignment.
template <typename Record>
__device__ __forceinline__ void copy_record(Record* dst, const Record* src) {
  using Vector =
      typename VectorOf<typename RecordTraits<Record>::Element, alignof(Record)>::type;
  constexpr int pieces = sizeof(Record) / sizeof(Vector);
  const Vector* from = reinterpret_cast<const Vector*>(src);
  Vector* to = reinterpret_cast<Vector*>(dst);
#pragma unroll
  for (int k = 0; k < pieces; ++k) to[k] = from[k];
}

template <typename Record>
__device__ __forceinline__ Record load_record(const Record* src) {
  Record record;
  copy_record(&record, src);
  return record;
}

template <typename Record>
__device__ __forceinline__ void store_record(Record* dst, const Record& record) {
  copy_record(dst, &record);
}
