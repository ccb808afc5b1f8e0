#include "graph_row/where_kernels.h"

#include <cstddef>

#include "graph_row/binding.h"

namespace quarvelle {

namespace {

constexpr size_t kBlock = PackedScalarColumn::kPackedBlock;

template <class T, class Cmp>
[[gnu::always_inline]] inline void compare_block(const T* __restrict values, const uint8_t* __restrict present, T literal,
                          uint8_t* __restrict t, uint8_t* __restrict f, Cmp cmp) {
  for (size_t i = 0; i < kBlock; ++i) {
    const uint8_t c = present[i] & static_cast<uint8_t>(cmp(values[i], literal));
    t[i] = c;
    f[i] = present[i] ^ c;
  }
}

template <class T>
[[gnu::always_inline]] inline void compare_any(WhereCompare op, const T* values, const uint8_t* present, T literal, uint8_t* t,
                        uint8_t* f) {
  switch (op) {
    case WhereCompare::Eq: compare_block(values, present, literal, t, f, [](T a, T b) { return a == b; }); break;
    case WhereCompare::Neq: compare_block(values, present, literal, t, f, [](T a, T b) { return a != b; }); break;
    case WhereCompare::Lt: compare_block(values, present, literal, t, f, [](T a, T b) { return a < b; }); break;
    case WhereCompare::Le: compare_block(values, present, literal, t, f, [](T a, T b) { return a <= b; }); break;
    case WhereCompare::Gt: compare_block(values, present, literal, t, f, [](T a, T b) { return a > b; }); break;
    case WhereCompare::Ge: compare_block(values, present, literal, t, f, [](T a, T b) { return a >= b; }); break;
  }
}

}  // namespace

// One copy per instruction set, picked at load time: AVX2 has the 64-bit lane compares that
// the baseline lacks, and AVX-512 compares into mask registers, which spares the narrowing of
// 64-bit lane masks to bytes.
#define QUARVELLE_WHERE_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))

QUARVELLE_WHERE_KERNEL
void where_compare_i64(WhereCompare op, const int64_t* values, const uint8_t* present, int64_t literal,
                       uint8_t* t, uint8_t* f) {
  compare_any(op, values, present, literal, t, f);
}

QUARVELLE_WHERE_KERNEL
void where_compare_u64(WhereCompare op, const uint64_t* values, const uint8_t* present, uint64_t literal,
                       uint8_t* t, uint8_t* f) {
  compare_any(op, values, present, literal, t, f);
}

QUARVELLE_WHERE_KERNEL
void where_compare_f64(WhereCompare op, const double* values, const uint8_t* present, double literal,
                       uint8_t* t, uint8_t* f) {
  compare_any(op, values, present, literal, t, f);
}

void where_constant(bool value, const uint8_t* present, uint8_t* t, uint8_t* f) {
  for (size_t i = 0; i < kBlock; ++i) {
    t[i] = value ? present[i] : 0;
    f[i] = value ? 0 : present[i];
  }
}

QUARVELLE_WHERE_KERNEL
void where_and(uint8_t* __restrict t, uint8_t* __restrict f, const uint8_t* __restrict t2,
               const uint8_t* __restrict f2) {
  for (size_t i = 0; i < kBlock; ++i) {
    t[i] &= t2[i];
    f[i] |= f2[i];
  }
}

QUARVELLE_WHERE_KERNEL
void where_or(uint8_t* __restrict t, uint8_t* __restrict f, const uint8_t* __restrict t2,
              const uint8_t* __restrict f2) {
  for (size_t i = 0; i < kBlock; ++i) {
    t[i] |= t2[i];
    f[i] &= f2[i];
  }
}

}  // namespace quarvelle
