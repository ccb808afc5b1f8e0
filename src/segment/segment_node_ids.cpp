#include "segment/segment_node_ids.h"

#include <algorithm>
#include <mutex>

#include "core/engine_error.h"
#include "segment/record_layout.h"

namespace quarvelle {

namespace {

std::vector<uint64_t> read_node_id_list(ByteSpan payload) {
  using namespace record_table;
  std::vector<uint64_t> ids;
  if (payload.size() < kCountSize) return ids;
  const uint64_t n = read_u64_at(payload, kCountAt);
  // The stored count is only believed as far as the payload can hold its entries: a damaged count
  // fails at the first entry past the end instead of reserving room for it.
  ids.reserve(static_cast<size_t>(std::min<uint64_t>(n, (payload.size() - kIndexAt) / kIndexEntrySize)));
  for (uint64_t j = 0; j < n; ++j) {
    uint64_t at;
    if (__builtin_mul_overflow(j, kIndexEntrySize, &at) || __builtin_add_overflow(at, kIndexAt, &at)) {
      throw EngineError::corrupt_record("u64 offset overflow");
    }
    ids.push_back(read_u64_at(payload, at));
  }
  return ids;
}

}  // namespace

const std::vector<uint64_t>& segment_node_ids(const SegmentView& segment) {
  std::call_once(segment.node_id_list_once, [&] {
    segment.node_id_list = read_node_id_list(component_bytes(segment.node_records));
  });
  return segment.node_id_list;
}

}  // namespace quarvelle
