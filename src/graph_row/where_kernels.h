// The comparison and three-valued logic loops of the column-wise WHERE over packed scalar
// columns. Each works on one block of PackedScalarColumn::kPackedBlock rows and writes two byte
// masks: t[i] = 1 where the row's result is true, f[i] = 1 where it is false; a row with
// neither is null. Fixed-length loops over plain arrays, so the compiler vectorises them; the
// comparisons are exact (no fused or reassociated float operations), as the row-wise ones.
#pragma once

#include <cstdint>
#include <span>

namespace quarvelle {

// The comparison of a packed column with a literal, value on the left: value OP literal. Packed
// strings compare as u64 keys (short_string_key), exact against a literal of at most 7 bytes.
enum class WhereCompare : uint8_t { Eq, Neq, Lt, Le, Gt, Ge };

void where_compare_i64(WhereCompare op, const int64_t* values, const uint8_t* present, int64_t literal,
                       uint8_t* t, uint8_t* f);
void where_compare_u64(WhereCompare op, const uint64_t* values, const uint8_t* present, uint64_t literal,
                       uint8_t* t, uint8_t* f);
void where_compare_f64(WhereCompare op, const double* values, const uint8_t* present, double literal,
                       uint8_t* t, uint8_t* f);
// t = present, f = 0 (every present row true) or the reverse.
void where_constant(bool value, const uint8_t* present, uint8_t* t, uint8_t* f);
// Kleene AND and OR of (t, f) with (t2, f2), into (t, f).
void where_and(uint8_t* t, uint8_t* f, const uint8_t* t2, const uint8_t* f2);
void where_or(uint8_t* t, uint8_t* f, const uint8_t* t2, const uint8_t* f2);

// The kernels of one instruction set. The functions above run the widest copy the CPU has;
// where_kernel_copies() lists every copy it can run, widest first, so that tests can hold each
// one against the plain loops.
struct WhereKernels {
  const char* name;
  decltype(&where_compare_i64) compare_i64;
  decltype(&where_compare_u64) compare_u64;
  decltype(&where_compare_f64) compare_f64;
  decltype(&where_constant) constant;
  decltype(&where_and) and_;
  decltype(&where_or) or_;
};
std::span<const WhereKernels> where_kernel_copies();

}  // namespace quarvelle
