// Dense sums for many points at once. Every point's sum is the one dense_math.h gives, bit for
// bit: 32-bit floats accumulated in element order from zero, products and differences rounded
// on their own (no fused multiply-add). Speed comes from lanes, not from reordering: each SIMD
// lane holds one point and adds its own terms in element order, so a kernel is exactly as many
// scalar sums side by side. The widest instruction set the CPU has is picked at first use; the
// scalar loops of dense_math.h are the reference the kernels are tested against.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvelle {

// Points per kernel call: one 512-bit register of 32-bit floats.
inline constexpr size_t kDenseLanes = 16;

enum class DenseSum : uint8_t {
  Dot,              // sum of q[i] * v[i]
  SquaredDistance,  // sum of (q[i] - v[i])^2
};

// Whether searches and builds take the lane kernels (and the scan shortcuts built on them); off,
// they run the scalar loops one point at a time. The answers are the same either way: the switch
// exists so that tests can hold the two against each other. On by default.
bool dense_fast_paths();
void set_dense_fast_paths(bool on);

// The sums of up to 16 points given by their first elements (`rows[l]` for lane l < count),
// over their first n elements: out[l] for each lane. With `squares`, squares[l] also gets the
// sum of v[i] * v[i] of lane l (for norms). Lanes at and above `count` are not written.
void dense_row_sums(DenseSum kind, const float* query, const float* const* rows, size_t count,
                    size_t n, float* out, float* squares = nullptr);

// Points held 16 to a block, transposed: element i of lane l of a block is block[i * 16 + l].
// Adds elements [from, to) of `blocks` consecutive blocks (each `stride` floats after the last,
// at most 4) to the lanes' running sums acc[b * 16 + l]. Called over [0, n) in one call or in
// consecutive pieces, the sums are the element-order sums from whatever acc held.
void dense_block_sums(DenseSum kind, const float* query, const float* blocks, size_t stride,
                      size_t count, size_t from, size_t to, float* acc);

// Up to 16 rows (`rows[l]` for lane l < count, n elements each) copied into one transposed block
// as dense_block_sums reads it: element i of lane l at block[i * 16 + l]. Lanes at and above
// `count` are zero. Every float is copied as it is, NaN payloads included.
void dense_transpose_rows(const float* const* rows, size_t count, size_t n, float* block);

// The element-order sum of v[i] * v[i] of each lane of one transposed block over [0, n), from
// zero: the squares under a stored vector's norm.
void dense_block_squares(const float* block, size_t n, float* out);

}  // namespace quarvelle
