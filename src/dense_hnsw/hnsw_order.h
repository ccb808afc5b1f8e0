// The order of distances inside the HNSW graph: the IEEE 754 total order (negative zero below
// positive zero, NaN with the sign bit clear above +infinity), equal distances by point index.
#pragma once

#include <bit>
#include <cstdint>

namespace quarvelle {

// A signed integer that orders like the float under the total order.
inline int32_t total_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ ((bits >> 31) & 0x7FFFFFFF);
}

// Whether (da, ia) comes before (db, ib).
inline bool hnsw_closer(float da, uint32_t ia, float db, uint32_t ib) {
  const int32_t ka = total_order_key(da);
  const int32_t kb = total_order_key(db);
  return ka < kb || (ka == kb && ia < ib);
}

// (distance, index) as one word that orders as hnsw_closer does: a heap of words compares in
// one instruction, where a heap of pairs computes two keys and a tie test per comparison.
inline uint64_t hnsw_order_word(float distance, uint32_t index) {
  const uint32_t key = static_cast<uint32_t>(total_order_key(distance)) ^ 0x80000000u;
  return (uint64_t{key} << 32) | index;
}
inline uint32_t hnsw_word_index(uint64_t word) { return static_cast<uint32_t>(word); }
// The distance's key alone: equal for two words exactly when their distances have the same bits.
inline uint32_t hnsw_word_key(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
// The distance back, bit for bit (the key's mapping is its own inverse).
inline float hnsw_word_distance(uint64_t word) {
  const int32_t key = static_cast<int32_t>(static_cast<uint32_t>(word >> 32) ^ 0x80000000u);
  return std::bit_cast<float>(key ^ ((key >> 31) & 0x7FFFFFFF));
}

}  // namespace quarvelle
