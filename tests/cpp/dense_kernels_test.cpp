// The lane kernels of the dense sums against the scalar element-order loops they stand for: the
// same bits for every dimension from 1 to 130, every sum, random values with special ones mixed
// in (NaN, infinities, zeros of both signs, subnormals, values whose products overflow), and
// fewer points than lanes.
//
// Where two NaNs of different sign or payload meet in one addition, IEEE 754 leaves open which
// one the result carries, and the compiler may put either operand first in the scalar loop as
// in the kernel. The engine's vectors are finite, so the only NaN its sums can make is the one
// the processor generates (for inf - inf or 0 * inf), and any two such NaNs are the same bits:
// with that NaN among the inputs every result must match bit for bit; with other NaNs as input
// the result must be a NaN exactly where the reference is.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/dense_kernels.h"
#include "core/dense_math.h"

namespace quarvelle {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The NaN x86 arithmetic generates: sign set, quiet bit only.
const float kMadeNaN = std::bit_cast<float>(uint32_t{0xFFC00000});

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

enum class Specials : uint8_t { None, Generated, AnyNaN };

// Mostly Gaussian values; with specials, about one element in eight is a special value.
std::vector<float> values(std::mt19937& rng, size_t n, Specials specials) {
  const float special[] = {specials == Specials::AnyNaN ? kNaN : kMadeNaN, kInf, -kInf, 0.0f,
                           -0.0f, 1e-40f, -1e-42f, 3e38f, -3e38f, 1e20f,
                           std::numeric_limits<float>::min()};
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, std::size(special) - 1);
  std::uniform_int_distribution<int> coin(0, 7);
  std::vector<float> out(n);
  for (float& x : out) {
    x = specials != Specials::None && coin(rng) == 0 ? special[pick(rng)] : gauss(rng);
  }
  return out;
}

// The kernel's value against the reference's, as the note at the top says.
testing::AssertionResult same(float got, float want, Specials specials) {
  if (bits(got) == bits(want)) return testing::AssertionSuccess();
  if (specials == Specials::AnyNaN && std::isnan(got) && std::isnan(want)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "got " << got << " (0x" << std::hex << bits(got)
                                     << "), want " << want << " (0x" << bits(want) << ")";
}

float reference(DenseSum kind, const float* q, const float* v, size_t n) {
  return kind == DenseSum::Dot ? dense_dot(q, v, n) : dense_squared_distance(q, v, n);
}

struct KernelCase {
  DenseSum kind;
  Specials specials;
};

class DenseKernelTest : public testing::TestWithParam<KernelCase> {};

TEST_P(DenseKernelTest, RowSumsGiveTheScalarBits) {
  const auto [kind, specials] = GetParam();
  std::mt19937 rng(41 + static_cast<int>(kind) * 3 + static_cast<int>(specials));
  for (size_t n = 1; n <= 130; ++n) {
    const std::vector<float> q = values(rng, n, specials);
    std::vector<std::vector<float>> points;
    for (size_t l = 0; l < kDenseLanes; ++l) points.push_back(values(rng, n, specials));
    // One all-zero point, and one equal to the query.
    points[3].assign(n, 0.0f);
    points[5] = q;
    const float* rows[kDenseLanes];
    for (size_t l = 0; l < kDenseLanes; ++l) rows[l] = points[l].data();
    // Past a copy's width (4, 8 or 16) the points go a width at a time, then the rest.
    for (const size_t count : {1, 2, 3, 4, 7, 8, 9, 10, 13, 16}) {
      float out[kDenseLanes];
      float squares[kDenseLanes];
      float plain[kDenseLanes];  // without the squares
      dense_row_sums(kind, q.data(), rows, count, n, out, squares);
      dense_row_sums(kind, q.data(), rows, count, n, plain);
      for (size_t l = 0; l < count; ++l) {
        ASSERT_TRUE(same(out[l], reference(kind, q.data(), rows[l], n), specials))
            << "n " << n << " lane " << l << " of " << count;
        ASSERT_TRUE(same(plain[l], out[l], specials)) << "n " << n << " lane " << l << " of " << count;
        ASSERT_TRUE(same(squares[l], dense_dot(rows[l], rows[l], n), specials))
            << "n " << n << " lane " << l << " of " << count;
      }
    }
  }
}

TEST_P(DenseKernelTest, BlockSumsGiveTheScalarBitsAndRowsTransposeAsTheyAre) {
  const auto [kind, specials] = GetParam();
  std::mt19937 rng(97 + static_cast<int>(kind) * 3 + static_cast<int>(specials));
  for (size_t n = 1; n <= 130; ++n) {
    const std::vector<float> q = values(rng, n, specials);
    // Four blocks of 16 points, transposed, and the same points row by row.
    const size_t stride = n * kDenseLanes;
    std::vector<float> blocks(4 * stride);
    std::vector<std::vector<float>> points;
    for (size_t p = 0; p < 4 * kDenseLanes; ++p) {
      points.push_back(p == 9 ? std::vector<float>(n, -0.0f) : values(rng, n, specials));
      for (size_t i = 0; i < n; ++i) {
        blocks[(p / kDenseLanes) * stride + i * kDenseLanes + p % kDenseLanes] = points[p][i];
      }
    }
    for (const size_t count : {size_t{1}, size_t{3}, size_t{4}}) {
      float whole[4 * kDenseLanes] = {};
      dense_block_sums(kind, q.data(), blocks.data(), stride, count, 0, n, whole);
      float pieces[4 * kDenseLanes] = {};
      const size_t cut = n / 3;
      dense_block_sums(kind, q.data(), blocks.data(), stride, count, 0, cut, pieces);
      dense_block_sums(kind, q.data(), blocks.data(), stride, count, cut, n, pieces);
      for (size_t p = 0; p < count * kDenseLanes; ++p) {
        const float want = reference(kind, q.data(), points[p].data(), n);
        ASSERT_TRUE(same(whole[p], want, specials)) << "n " << n << " point " << p;
        ASSERT_TRUE(same(pieces[p], want, specials)) << "n " << n << " point " << p;
      }
    }
    // The first block again from its rows, whole and with its last lanes missing.
    const float* rows[kDenseLanes];
    for (size_t l = 0; l < kDenseLanes; ++l) rows[l] = points[l].data();
    for (const size_t count : {size_t{16}, size_t{5}}) {
      std::vector<float> block(stride, 1.0f);
      dense_transpose_rows(rows, count, n, block.data());
      for (size_t i = 0; i < n; ++i) {
        for (size_t l = 0; l < kDenseLanes; ++l) {
          const float want = l < count ? points[l][i] : 0.0f;
          ASSERT_EQ(std::bit_cast<uint32_t>(block[i * kDenseLanes + l]),
                    std::bit_cast<uint32_t>(want))
              << "n " << n << " lane " << l << " element " << i;
        }
      }
    }
    float squares[kDenseLanes];
    dense_block_squares(blocks.data(), n, squares);
    for (size_t l = 0; l < kDenseLanes; ++l) {
      ASSERT_TRUE(same(squares[l], dense_dot(points[l].data(), points[l].data(), n), specials))
          << "n " << n << " lane " << l;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sums, DenseKernelTest,
                         testing::Values(KernelCase{DenseSum::Dot, Specials::None},
                                         KernelCase{DenseSum::Dot, Specials::Generated},
                                         KernelCase{DenseSum::Dot, Specials::AnyNaN},
                                         KernelCase{DenseSum::SquaredDistance, Specials::None},
                                         KernelCase{DenseSum::SquaredDistance, Specials::Generated},
                                         KernelCase{DenseSum::SquaredDistance, Specials::AnyNaN}));

TEST(DenseKernelTest, NoElementsGiveZeroSums) {
  const float q = 1.0f;
  const float* rows[1] = {&q};
  float out[1] = {kNaN};
  float squares[1] = {kNaN};
  dense_row_sums(DenseSum::SquaredDistance, &q, rows, 1, 0, out, squares);
  EXPECT_EQ(bits(out[0]), bits(0.0f));
  EXPECT_EQ(bits(squares[0]), bits(0.0f));
}

}  // namespace
}  // namespace quarvelle
