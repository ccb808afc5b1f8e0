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

}  // namespace quarvelle
