/*
 * Evaluates WHERE comparisons, constants and AND/OR over one fixed-size block of rows, with no
 * branch per row. The loops are written once as inlined templates, then stamped out by a macro
 * into one set of functions per instruction set. The public functions at the end forward through a
 * table of function pointers that is picked from the CPU's features on the first call and kept
 * from then on. A row's result lives in two bytes, t and f, which are never both 1 as long as the
 * input masks hold only 0 or 1 and no incoming pair has both set.
 */
#include "graph_row/where_kernels.h"

#include <cstddef>

#include "graph_row/binding.h"

namespace quarvelle {

namespace {

// Every loop runs this many times and takes no row count, so all arrays passed in must have this
// many elements, even when fewer rows matter.
constexpr size_t kBlock = PackedScalarColumn::kPackedBlock;

// With present 1, value 5 and literal 7, Lt gives t = 1, f = 0 and Gt gives t = 0, f = 1; with
// present 0 both stay 0, which is null. The __restrict pointers promise that the outputs overlap
// neither each other nor the inputs.
template <class T, class Cmp>
[[gnu::always_inline]] inline void compare_block(const T* __restrict values, const uint8_t* __restrict present, T literal,
                          uint8_t* __restrict t, uint8_t* __restrict f, Cmp cmp) {
  for (size_t i = 0; i < kBlock; ++i) {
    // An absent row's value is compared as well and then masked out, so its slot must be readable
    // but may hold anything.
    const uint8_t c = present[i] & static_cast<uint8_t>(cmp(values[i], literal));
    t[i] = c;
    // c is a subset of present, so the exclusive or leaves exactly the present rows that failed
    // the comparison.
    f[i] = present[i] ^ c;
  }
}

// The operator is chosen once per block, outside the loop, so that each case becomes its own loop
// around one fixed comparison.
template <class T>
[[gnu::always_inline]] inline void compare_any(WhereCompare op, const T* values, const uint8_t* present, T literal, uint8_t* t,
                        uint8_t* f) {
  switch (op) {
    case WhereCompare::Eq: compare_block(values, present, literal, t, f, [](T a, T b) { return a == b; }); break;
    // For doubles, a present NaN makes this true and the other five operators false; it never
    // makes the row null.
    case WhereCompare::Neq: compare_block(values, present, literal, t, f, [](T a, T b) { return a != b; }); break;
    case WhereCompare::Lt: compare_block(values, present, literal, t, f, [](T a, T b) { return a < b; }); break;
    case WhereCompare::Le: compare_block(values, present, literal, t, f, [](T a, T b) { return a <= b; }); break;
    case WhereCompare::Gt: compare_block(values, present, literal, t, f, [](T a, T b) { return a > b; }); break;
    case WhereCompare::Ge: compare_block(values, present, literal, t, f, [](T a, T b) { return a >= b; }); break;
  }
}

[[gnu::always_inline]] inline void constant_block(bool value, const uint8_t* __restrict present,
                                                  uint8_t* __restrict t, uint8_t* __restrict f) {
  // A mask rather than a choice per row: the loop is then the same for both values.
  const uint8_t keep = value ? 0xFF : 0;
  for (size_t i = 0; i < kBlock; ++i) {
    t[i] = present[i] & keep;
    // ~ widens keep to int, so the cast brings it back to one byte: keep 0xFF gives 0, keep 0
    // gives 0xFF.
    f[i] = present[i] & static_cast<uint8_t>(~keep);
  }
}

// Null AND false is false (t = 0 & 0, f = 0 | 1), while null AND true stays null (t = 0 & 1, f = 0
// | 0).
[[gnu::always_inline]] inline void and_block(uint8_t* __restrict t, uint8_t* __restrict f,
                                             const uint8_t* __restrict t2, const uint8_t* __restrict f2) {
  for (size_t i = 0; i < kBlock; ++i) {
    t[i] &= t2[i];
    f[i] |= f2[i];
  }
}

// The mirror of and_block: null OR true is true (t = 0 | 1, f = 0 & 0), while null OR false stays
// null.
[[gnu::always_inline]] inline void or_block(uint8_t* __restrict t, uint8_t* __restrict f,
                                            const uint8_t* __restrict t2, const uint8_t* __restrict f2) {
  for (size_t i = 0; i < kBlock; ++i) {
    t[i] |= t2[i];
    f[i] &= f2[i];
  }
}

// One copy of every kernel per instruction set, each a function compiled for it with the loops
// inlined, so that each vectorises in its own registers: AVX2 has the 64-bit lane compares that
// the baseline lacks, and AVX-512 twice their width. Chosen once, on first use, rather than by
// the compiler's function clones, so that tests can run every copy the CPU has side by side.
#define QV_WHERE_COPY(name, target)                                                               \
  [[gnu::flatten]] target void name##_compare_i64(WhereCompare op, const int64_t* values,         \
                                                  const uint8_t* present, int64_t literal,        \
                                                  uint8_t* t, uint8_t* f) {                       \
    compare_any(op, values, present, literal, t, f);                                              \
  }                                                                                               \
  [[gnu::flatten]] target void name##_compare_u64(WhereCompare op, const uint64_t* values,        \
                                                  const uint8_t* present, uint64_t literal,       \
                                                  uint8_t* t, uint8_t* f) {                       \
    compare_any(op, values, present, literal, t, f);                                              \
  }                                                                                               \
  [[gnu::flatten]] target void name##_compare_f64(WhereCompare op, const double* values,          \
                                                  const uint8_t* present, double literal,         \
                                                  uint8_t* t, uint8_t* f) {                       \
    compare_any(op, values, present, literal, t, f);                                              \
  }                                                                                               \
  [[gnu::flatten]] target void name##_constant(bool value, const uint8_t* present, uint8_t* t,    \
                                               uint8_t* f) {                                      \
    constant_block(value, present, t, f);                                                         \
  }                                                                                               \
  [[gnu::flatten]] target void name##_and(uint8_t* t, uint8_t* f, const uint8_t* t2,              \
                                          const uint8_t* f2) {                                    \
    and_block(t, f, t2, f2);                                                                      \
  }                                                                                               \
  [[gnu::flatten]] target void name##_or(uint8_t* t, uint8_t* f, const uint8_t* t2,               \
                                         const uint8_t* f2) {                                     \
    or_block(t, f, t2, f2);                                                                       \
  }                                                                                               \
  constexpr WhereKernels name = {#name,         name##_compare_i64, name##_compare_u64,           \
                                 name##_compare_f64, name##_constant, name##_and, name##_or};

// The first two copies may hold instructions that an older CPU cannot execute, so they must be
// called only after the matching feature test. The baseline copy has an empty target and follows
// the build's own flags.
QV_WHERE_COPY(avx512, __attribute__((target("arch=x86-64-v4"))))
QV_WHERE_COPY(avx2, __attribute__((target("avx2"))))
QV_WHERE_COPY(baseline, )

#undef QV_WHERE_COPY

constexpr WhereKernels kCopies[] = {avx512, avx2, baseline};

// The first of kCopies the CPU runs.
size_t widest_copy() {
  // Fills in the feature data that the tests below read, in case this runs before the runtime's
  // own start-up has done so.
  __builtin_cpu_init();
  // The numbers returned are positions in kCopies, so the tests and that array must keep the same
  // order.
  if (__builtin_cpu_supports("x86-64-v4")) return 0;
  if (__builtin_cpu_supports("avx2")) return 1;
  return 2;
}

// The static is initialised once, even when several threads make the first call together.
const WhereKernels& chosen() {
  static const WhereKernels& copy = kCopies[widest_copy()];
  return copy;
}

}  // namespace

// Taking the tail relies on a CPU that runs one copy also running those after it: with AVX2 but
// not x86-64-v4, first is 1 and the span holds avx2 and baseline. The span views a static array,
// so it stays valid.
std::span<const WhereKernels> where_kernel_copies() {
  static const size_t first = widest_copy();
  return std::span<const WhereKernels>(kCopies).subspan(first);
}

void where_compare_i64(WhereCompare op, const int64_t* values, const uint8_t* present, int64_t literal,
                       uint8_t* t, uint8_t* f) {
  chosen().compare_i64(op, values, present, literal, t, f);
}

void where_compare_u64(WhereCompare op, const uint64_t* values, const uint8_t* present, uint64_t literal,
                       uint8_t* t, uint8_t* f) {
  chosen().compare_u64(op, values, present, literal, t, f);
}

void where_compare_f64(WhereCompare op, const double* values, const uint8_t* present, double literal,
                       uint8_t* t, uint8_t* f) {
  chosen().compare_f64(op, values, present, literal, t, f);
}

void where_constant(bool value, const uint8_t* present, uint8_t* t, uint8_t* f) {
  chosen().constant(value, present, t, f);
}

// The result replaces the first pair, so a longer condition can be folded in term by term. The
// second pair must be separate arrays, as the loops assume no overlap.
void where_and(uint8_t* t, uint8_t* f, const uint8_t* t2, const uint8_t* f2) { chosen().and_(t, f, t2, f2); }

void where_or(uint8_t* t, uint8_t* f, const uint8_t* t2, const uint8_t* f2) { chosen().or_(t, f, t2, f2); }

}  // namespace quarvelle
