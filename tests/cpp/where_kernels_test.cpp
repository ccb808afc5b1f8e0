// Every copy of the packed WHERE kernels the CPU runs against plain one-row-at-a-time loops: the
// same masks for every comparison, on values where vector compares go wrong most easily (the
// signed and unsigned ends of the 64-bit ranges, values equal to the literal, -0.0 against 0.0,
// NaN and the infinities), with absent rows mixed in and a run of absent rows at the end of the
// block, as the last block of a batch is padded.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "graph_row/binding.h"
#include "graph_row/where_kernels.h"

namespace quarvelle {
namespace {

constexpr size_t kBlock = PackedScalarColumn::kPackedBlock;
constexpr WhereCompare kOps[] = {WhereCompare::Eq, WhereCompare::Neq, WhereCompare::Lt,
                                 WhereCompare::Le, WhereCompare::Gt,  WhereCompare::Ge};

template <class T>
bool holds(WhereCompare op, T a, T b) {
  switch (op) {
    case WhereCompare::Eq: return a == b;
    case WhereCompare::Neq: return a != b;
    case WhereCompare::Lt: return a < b;
    case WhereCompare::Le: return a <= b;
    case WhereCompare::Gt: return a > b;
    case WhereCompare::Ge: return a >= b;
  }
  return false;
}

// Present rows at random, then `tail` absent rows ending the block.
std::vector<uint8_t> presence(std::mt19937_64& rng, size_t tail) {
  std::vector<uint8_t> present(kBlock);
  for (size_t i = 0; i < kBlock; ++i) present[i] = i + tail < kBlock && rng() % 5 != 0;
  return present;
}

// One block of values drawn from `special` and at random, compared by every copy with each
// special value as the literal.
template <class T, class Kernel, class Random>
void check_compares(Kernel WhereKernels::*kernel, const std::vector<T>& special, Random random) {
  std::mt19937_64 rng(20261221);
  for (const WhereKernels& copy : where_kernel_copies()) {
    SCOPED_TRACE(copy.name);
    for (const size_t tail : {size_t{0}, size_t{1}, size_t{37}, kBlock - 1}) {
      std::vector<T> values(kBlock);
      for (T& v : values) v = rng() % 2 == 0 ? special[rng() % special.size()] : random(rng);
      const std::vector<uint8_t> present = presence(rng, tail);
      for (const T literal : special) {
        for (const WhereCompare op : kOps) {
          std::vector<uint8_t> t(kBlock, 7);
          std::vector<uint8_t> f(kBlock, 7);
          (copy.*kernel)(op, values.data(), present.data(), literal, t.data(), f.data());
          for (size_t i = 0; i < kBlock; ++i) {
            const bool want = present[i] != 0 && holds(op, values[i], literal);
            ASSERT_EQ(t[i], want ? 1 : 0) << "op " << int(op) << " row " << i << " tail " << tail;
            ASSERT_EQ(f[i], present[i] != 0 && !want ? 1 : 0)
                << "op " << int(op) << " row " << i << " tail " << tail;
          }
        }
      }
    }
  }
}

TEST(WhereKernels, EveryCopyRunsOnThisCpu) {
  // The widest first; the baseline is always there.
  ASSERT_FALSE(where_kernel_copies().empty());
  EXPECT_EQ(std::string(where_kernel_copies().back().name), "baseline");
}

TEST(WhereKernels, SignedComparesMatchTheRowLoop) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  check_compares<int64_t>(&WhereKernels::compare_i64, {kMin, kMin + 1, -1, 0, 1, 500, kMax - 1, kMax},
                          [](std::mt19937_64& rng) { return static_cast<int64_t>(rng()); });
}

TEST(WhereKernels, UnsignedComparesMatchTheRowLoop) {
  // Values with the top bit set order above every other: a signed lane compare gets them wrong.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kTop = uint64_t{1} << 63;
  check_compares<uint64_t>(&WhereKernels::compare_u64, {0, 1, kTop - 1, kTop, kTop + 1, kMax - 1, kMax},
                           [](std::mt19937_64& rng) { return rng(); });
}

TEST(WhereKernels, FloatComparesMatchTheRowLoop) {
  // NaN is unequal to everything (itself too) and in no order; -0.0 equals 0.0.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  check_compares<double>(&WhereKernels::compare_f64,
                         {-kInf, -1e300, -1.0, -0.0, 0.0, 5e-324, 0.5, 1.0, kInf, nan},
                         [](std::mt19937_64& rng) {
                           return std::bit_cast<double>(rng() & ~(uint64_t{1} << 62)) * 1e300;
                         });
}

// The constant, and Kleene's AND and OR over every pair of states (true, false, null) in every
// row: AND is false when either side is, true when both are, null otherwise; OR the reverse.
TEST(WhereKernels, ConstantAndLogicMatchTheRowLoop) {
  enum State : uint8_t { True, False, Null };
  const auto kleene_and = [](State a, State b) {
    return a == False || b == False ? False : a == True && b == True ? True : Null;
  };
  const auto kleene_or = [](State a, State b) {
    return a == True || b == True ? True : a == False && b == False ? False : Null;
  };
  const auto state = [](const std::vector<uint8_t>& t, const std::vector<uint8_t>& f, size_t i) {
    EXPECT_FALSE(t[i] != 0 && f[i] != 0) << i;
    return t[i] == 1 ? True : f[i] == 1 ? False : Null;
  };
  std::mt19937_64 rng(7);
  for (const WhereKernels& copy : where_kernel_copies()) {
    SCOPED_TRACE(copy.name);
    const std::vector<uint8_t> present = presence(rng, 19);
    for (const bool value : {false, true}) {
      std::vector<uint8_t> t(kBlock, 7);
      std::vector<uint8_t> f(kBlock, 7);
      copy.constant(value, present.data(), t.data(), f.data());
      for (size_t i = 0; i < kBlock; ++i) {
        ASSERT_EQ(state(t, f, i), present[i] == 0 ? Null : value ? True : False) << i;
      }
    }
    std::vector<State> a(kBlock), b(kBlock);
    std::vector<uint8_t> t(kBlock), f(kBlock), t2(kBlock), f2(kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
      a[i] = static_cast<State>(i % 3);
      b[i] = static_cast<State>((i / 3 + rng() % 2) % 3);
      t[i] = a[i] == True, f[i] = a[i] == False, t2[i] = b[i] == True, f2[i] = b[i] == False;
    }
    std::vector<uint8_t> t_and = t, f_and = f, t_or = t, f_or = f;
    copy.and_(t_and.data(), f_and.data(), t2.data(), f2.data());
    copy.or_(t_or.data(), f_or.data(), t2.data(), f2.data());
    for (size_t i = 0; i < kBlock; ++i) {
      EXPECT_EQ(state(t_and, f_and, i), kleene_and(a[i], b[i])) << i;
      EXPECT_EQ(state(t_or, f_or, i), kleene_or(a[i], b[i])) << i;
    }
  }
}

}  // namespace
}  // namespace quarvelle
