#include "core/dense_kernels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/dense_math.h"

namespace quarvelle {

namespace {

std::atomic<bool> fast_paths{true};

// These vector types never cross a call that is not inlined, so the note that passing them by
// value depends on the instruction set does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// Sixteen, eight and four floats: one register of AVX-512, AVX2 and SSE. Each copy of the kernels
// works in its own width; a generic vector wider than the instruction set is split by the
// compiler, and its lane shuffles into single-float moves.
using V16 = float __attribute__((vector_size(64)));
using V8 = float __attribute__((vector_size(32)));
using V4 = float __attribute__((vector_size(16)));

template <typename V>
inline constexpr size_t kWidth = sizeof(V) / sizeof(float);

template <typename V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first k floats at p, the other lanes zero.
template <typename V>
[[gnu::always_inline]] inline V load_part(const float* p, size_t k) {
  float lanes[kWidth<V>] = {};
  for (size_t i = 0; i < k; ++i) lanes[i] = p[i];
  return load<V>(lanes);
}

// One stage of a transpose swaps bit h of the row index with bit h of the column index: for
// each pair of rows (j, j + h) with bit h of j clear, the columns with bit h set of row j trade
// places with the columns with bit h clear of row j + h. log2(width) stages transpose the tile.
#define QV_STAGE(W, h, LO, HI)                                   \
  _Pragma("GCC unroll 16")                                       \
  for (size_t j = 0; j < (W); ++j) {                             \
    if (j & (h)) continue;                                       \
    const auto a = r[j];                                         \
    const auto b = r[j + (h)];                                   \
    r[j] = __builtin_shufflevector(a, b, LO);                    \
    r[j + (h)] = __builtin_shufflevector(a, b, HI);              \
  }

#define QV_LO8 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23
#define QV_HI8 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31
#define QV_LO4 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27
#define QV_HI4 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31
#define QV_LO2 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29
#define QV_HI2 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31
#define QV_LO1 0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30
#define QV_HI1 1, 17, 3, 19, 5, 21, 7, 23, 9, 25, 11, 27, 13, 29, 15, 31

#define QV8_LO4 0, 1, 2, 3, 8, 9, 10, 11
#define QV8_HI4 4, 5, 6, 7, 12, 13, 14, 15
#define QV8_LO2 0, 1, 8, 9, 4, 5, 12, 13
#define QV8_HI2 2, 3, 10, 11, 6, 7, 14, 15
#define QV8_LO1 0, 8, 2, 10, 4, 12, 6, 14
#define QV8_HI1 1, 9, 3, 11, 5, 13, 7, 15

#define QV4_LO2 0, 1, 4, 5
#define QV4_HI2 2, 3, 6, 7
#define QV4_LO1 0, 4, 2, 6
#define QV4_HI1 1, 5, 3, 7

// r[j] holds consecutive terms of point j; afterwards r[i] holds term i of every point.
[[gnu::always_inline]] inline void transpose(V16* r) {
  QV_STAGE(16, 8, QV_LO8, QV_HI8)
  QV_STAGE(16, 4, QV_LO4, QV_HI4)
  QV_STAGE(16, 2, QV_LO2, QV_HI2)
  QV_STAGE(16, 1, QV_LO1, QV_HI1)
}
[[gnu::always_inline]] inline void transpose(V8* r) {
  QV_STAGE(8, 4, QV8_LO4, QV8_HI4)
  QV_STAGE(8, 2, QV8_LO2, QV8_HI2)
  QV_STAGE(8, 1, QV8_LO1, QV8_HI1)
}
[[gnu::always_inline]] inline void transpose(V4* r) {
  QV_STAGE(4, 2, QV4_LO2, QV4_HI2)
  QV_STAGE(4, 1, QV4_LO1, QV4_HI1)
}

#undef QV_STAGE

// The terms of one tile of W elements starting at element `at` (k of them, k <= W) of every
// row, transposed and added to the lanes in element order.
template <typename V, DenseSum Kind, bool Squares>
[[gnu::always_inline]] inline void row_tile(const float* query, const float* const* rows,
                                            size_t count, size_t at, size_t k, V& acc, V& sq) {
  constexpr size_t W = kWidth<V>;
  const V q = k == W ? load<V>(query + at) : load_part<V>(query + at, k);
  V r[W];
  V s[W];
#pragma GCC unroll 16
  for (size_t j = 0; j < W; ++j) {
    const V v = j >= count ? V{} : (k == W ? load<V>(rows[j] + at) : load_part<V>(rows[j] + at, k));
    if constexpr (Kind == DenseSum::Dot) {
      r[j] = q * v;
    } else {
      const V d = q - v;
      r[j] = d * d;
    }
    if constexpr (Squares) s[j] = v * v;
  }
  transpose(r);
#pragma GCC unroll 16
  for (size_t i = 0; i < k; ++i) acc = acc + r[i];
  if constexpr (Squares) {
    transpose(s);
#pragma GCC unroll 16
    for (size_t i = 0; i < k; ++i) sq = sq + s[i];
  }
}

template <typename V, DenseSum Kind, bool Squares>
[[gnu::always_inline]] inline void row_sums_of(const float* query, const float* const* rows,
                                               size_t count, size_t n, float* out,
                                               float* squares) {
  constexpr size_t W = kWidth<V>;
  V acc = {};
  V sq = {};
  size_t at = 0;
  for (; at + W <= n; at += W) row_tile<V, Kind, Squares>(query, rows, count, at, W, acc, sq);
  if (at < n) row_tile<V, Kind, Squares>(query, rows, count, at, n - at, acc, sq);
  float lanes[W];
  std::memcpy(lanes, &acc, sizeof lanes);
  for (size_t l = 0; l < count; ++l) out[l] = lanes[l];
  if constexpr (Squares) {
    std::memcpy(lanes, &sq, sizeof lanes);
    for (size_t l = 0; l < count; ++l) squares[l] = lanes[l];
  }
}

// The term of element i of row v.
template <DenseSum Kind>
[[gnu::always_inline]] inline float term(const float* query, const float* v, size_t i) {
  if constexpr (Kind == DenseSum::Dot) {
    return query[i] * v[i];
  } else {
    const float d = query[i] - v[i];
    return d * d;
  }
}

// Two points summed side by side in one loop: each sum is a chain of dependent additions, and
// two chains in one loop overlap where one after the other would wait out both.
template <DenseSum Kind, bool Squares>
[[gnu::always_inline]] inline void pair_sums(const float* query, const float* const* rows,
                                             size_t n, float* out, float* squares) {
  const float* a = rows[0];
  const float* b = rows[1];
  float sa = 0.0f;
  float sb = 0.0f;
  float qa = 0.0f;
  float qb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    sa += term<Kind>(query, a, i);
    sb += term<Kind>(query, b, i);
    if constexpr (Squares) {
      qa += a[i] * a[i];
      qb += b[i] * b[i];
    }
  }
  out[0] = sa;
  out[1] = sb;
  if constexpr (Squares) {
    squares[0] = qa;
    squares[1] = qb;
  }
}

// More points than the copy's width V holds go V at a time. One or two points are summed as they
// are, which costs less than any transpose; up to eight take vectors of eight where the copy has
// them (three or four points four elements a tile took longer than eight points eight a tile:
// the sum is a chain of as many additions either way, and the narrow tiles cost more shuffles
// and loads per element), more than eight the copy's own.
template <typename V, DenseSum Kind, bool Squares>
[[gnu::always_inline]] inline void row_sums(const float* query, const float* const* rows,
                                            size_t count, size_t n, float* out, float* squares) {
  constexpr size_t W = kWidth<V>;
  for (; count > W; count -= W, rows += W, out += W) {
    row_sums_of<V, Kind, Squares>(query, rows, W, n, out, squares);
    if constexpr (Squares) squares += W;
  }
  if (count == 1) {
    out[0] = Kind == DenseSum::Dot ? dense_dot(query, rows[0], n)
                                   : dense_squared_distance(query, rows[0], n);
    if constexpr (Squares) squares[0] = dense_dot(rows[0], rows[0], n);
  } else if (count == 2) {
    pair_sums<Kind, Squares>(query, rows, n, out, squares);
  } else if constexpr (W == 4) {
    row_sums_of<V4, Kind, Squares>(query, rows, count, n, out, squares);
  } else if (count <= 8) {
    row_sums_of<V8, Kind, Squares>(query, rows, count, n, out, squares);
  } else if constexpr (W >= 16) {
    row_sums_of<V16, Kind, Squares>(query, rows, count, n, out, squares);
  }
}

template <typename V>
void row_sums_any(DenseSum kind, const float* query, const float* const* rows, size_t count,
                  size_t n, float* out, float* squares) {
  if (count == 0) return;
  if (kind == DenseSum::Dot) {
    if (squares != nullptr) {
      row_sums<V, DenseSum::Dot, true>(query, rows, count, n, out, squares);
    } else {
      row_sums<V, DenseSum::Dot, false>(query, rows, count, n, out, squares);
    }
  } else if (squares != nullptr) {
    row_sums<V, DenseSum::SquaredDistance, true>(query, rows, count, n, out, squares);
  } else {
    row_sums<V, DenseSum::SquaredDistance, false>(query, rows, count, n, out, squares);
  }
}

// A block's 16 lanes are P = 16 / width vectors of the copy's width.
template <typename V>
inline constexpr size_t kParts = kDenseLanes / kWidth<V>;

template <typename V, DenseSum Kind, size_t Count>
[[gnu::always_inline]] inline void block_sums(const float* query, const float* blocks,
                                              size_t stride, size_t from, size_t to, float* acc) {
  constexpr size_t W = kWidth<V>;
  constexpr size_t P = kParts<V>;
  // Unrolled so that the running sums stay in registers: a sum kept in memory waits on a store
  // and a reload at every element.
  V a[Count * P];
#pragma GCC unroll 16
  for (size_t b = 0; b < Count * P; ++b) a[b] = load<V>(acc + b * W);
  for (size_t i = from; i < to; ++i) {
    // A scalar operand is broadcast to every lane.
    const float q = query[i];
#pragma GCC unroll 16
    for (size_t b = 0; b < Count * P; ++b) {
      const V v = load<V>(blocks + b / P * stride + i * kDenseLanes + b % P * W);
      if constexpr (Kind == DenseSum::Dot) {
        a[b] = a[b] + q * v;
      } else {
        const V d = q - v;
        a[b] = a[b] + d * d;
      }
    }
  }
#pragma GCC unroll 16
  for (size_t b = 0; b < Count * P; ++b) std::memcpy(acc + b * W, &a[b], sizeof(V));
}

template <typename V, DenseSum Kind>
[[gnu::always_inline]] inline void block_sums_any(const float* query, const float* blocks,
                                                  size_t stride, size_t count, size_t from,
                                                  size_t to, float* acc) {
  switch (count) {
    case 1: block_sums<V, Kind, 1>(query, blocks, stride, from, to, acc); break;
    case 2: block_sums<V, Kind, 2>(query, blocks, stride, from, to, acc); break;
    case 3: block_sums<V, Kind, 3>(query, blocks, stride, from, to, acc); break;
    default: block_sums<V, Kind, 4>(query, blocks, stride, from, to, acc); break;
  }
}

template <typename V>
void block_sums_of(DenseSum kind, const float* query, const float* blocks, size_t stride,
                   size_t count, size_t from, size_t to, float* acc) {
  if (count == 0) return;
  if (kind == DenseSum::Dot) {
    block_sums_any<V, DenseSum::Dot>(query, blocks, stride, count, from, to, acc);
  } else {
    block_sums_any<V, DenseSum::SquaredDistance>(query, blocks, stride, count, from, to, acc);
  }
}

// Each W x W tile of (lanes, elements) transposes on its own: lanes [g W, g W + W) of elements
// [at, at + W) of the block.
template <typename V>
void transpose_rows_of(const float* const* rows, size_t count, size_t n, float* block) {
  constexpr size_t W = kWidth<V>;
  // Missing lanes read zeros, so that the whole tiles take one load per row and no branch.
  static constexpr float kZeros[W] = {};
  for (size_t g = 0; g < kDenseLanes; g += W) {
    size_t at = 0;
    for (; at + W <= n; at += W) {
      V r[W];
#pragma GCC unroll 16
      for (size_t j = 0; j < W; ++j) r[j] = load<V>(g + j < count ? rows[g + j] + at : kZeros);
      transpose(r);
#pragma GCC unroll 16
      for (size_t i = 0; i < W; ++i) std::memcpy(block + (at + i) * kDenseLanes + g, &r[i], sizeof(V));
    }
    if (at == n) continue;
    const size_t k = n - at;
    V r[W];
    for (size_t j = 0; j < W; ++j) r[j] = g + j < count ? load_part<V>(rows[g + j] + at, k) : V{};
    transpose(r);
    for (size_t i = 0; i < k; ++i) std::memcpy(block + (at + i) * kDenseLanes + g, &r[i], sizeof(V));
  }
}

template <typename V>
void block_squares_of(const float* block, size_t n, float* out) {
  constexpr size_t W = kWidth<V>;
  constexpr size_t P = kParts<V>;
  V acc[P] = {};
  for (size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
    for (size_t p = 0; p < P; ++p) {
      const V v = load<V>(block + i * kDenseLanes + p * W);
      acc[p] = acc[p] + v * v;
    }
  }
  std::memcpy(out, acc, sizeof acc);
}

// The kernels of one instruction set, each in the width of its registers.
struct DenseCopy {
  decltype(&row_sums_any<V4>) row_sums;
  decltype(&block_sums_of<V4>) block_sums;
  decltype(&transpose_rows_of<V4>) transpose_rows;
  decltype(&block_squares_of<V4>) block_squares;
};

// One copy per instruction set: the templates are inlined into functions compiled for it.
#define QV_DENSE_COPY(name, target, V)                                                        \
  [[gnu::flatten]] target void name##_row_sums(                                \
      DenseSum kind, const float* query, const float* const* rows, size_t count, size_t n,   \
      float* out, float* squares) {                                                           \
    row_sums_any<V>(kind, query, rows, count, n, out, squares);                               \
  }                                                                                           \
  [[gnu::flatten]] target void name##_block_sums(                              \
      DenseSum kind, const float* query, const float* blocks, size_t stride, size_t count,   \
      size_t from, size_t to, float* acc) {                                                   \
    block_sums_of<V>(kind, query, blocks, stride, count, from, to, acc);                      \
  }                                                                                           \
  [[gnu::flatten]] target void name##_transpose_rows(                          \
      const float* const* rows, size_t count, size_t n, float* block) {                       \
    transpose_rows_of<V>(rows, count, n, block);                                              \
  }                                                                                           \
  [[gnu::flatten]] target void name##_block_squares(const float* block,        \
                                                                  size_t n, float* out) {     \
    block_squares_of<V>(block, n, out);                                                       \
  }                                                                                           \
  constexpr DenseCopy name = {name##_row_sums, name##_block_sums, name##_transpose_rows,      \
                              name##_block_squares};

QV_DENSE_COPY(avx512, __attribute__((target("arch=x86-64-v4"))), V16)
QV_DENSE_COPY(avx2, __attribute__((target("avx2"))), V8)
QV_DENSE_COPY(baseline, , V4)

#undef QV_DENSE_COPY

// The widest copy the CPU runs, unless the build keeps one (QUARVELLE_DENSE_COPY in CMake) to
// test or measure it on a CPU that would pick another.
const DenseCopy& chosen_copy() {
  static const DenseCopy& copy = []() -> const DenseCopy& {
#if defined(QUARVELLE_DENSE_COPY_AVX512)
    return avx512;
#elif defined(QUARVELLE_DENSE_COPY_AVX2)
    return avx2;
#elif defined(QUARVELLE_DENSE_COPY_BASELINE)
    return baseline;
#else
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return avx512;
    if (__builtin_cpu_supports("avx2")) return avx2;
    return baseline;
#endif
  }();
  return copy;
}

}  // namespace

bool dense_fast_paths() { return fast_paths.load(std::memory_order_relaxed); }
void set_dense_fast_paths(bool on) { fast_paths.store(on, std::memory_order_relaxed); }

void dense_row_sums(DenseSum kind, const float* query, const float* const* rows, size_t count,
                    size_t n, float* out, float* squares) {
  chosen_copy().row_sums(kind, query, rows, count, n, out, squares);
}

void dense_block_sums(DenseSum kind, const float* query, const float* blocks, size_t stride,
                      size_t count, size_t from, size_t to, float* acc) {
  chosen_copy().block_sums(kind, query, blocks, stride, count, from, to, acc);
}

void dense_transpose_rows(const float* const* rows, size_t count, size_t n, float* block) {
  chosen_copy().transpose_rows(rows, count, n, block);
}

void dense_block_squares(const float* block, size_t n, float* out) {
  chosen_copy().block_squares(block, n, out);
}

}  // namespace quarvelle
