#include "access/graph_sweeps.h"

#include <algorithm>

#include "segment/key_index_layout.h"

namespace quarvelle {

std::vector<uint32_t> memtable_node_labels_in_use(const Memtable& memtable, uint64_t snapshot) {
  std::vector<uint32_t> labels;
  std::shared_lock guard(memtable.lock());
  for (const auto& [label, members] : memtable.contents().node_label_postings) {
    for (const auto& [node_id, posting] : members) {
      const bool* present = posting.visible_at(snapshot);
      if (present != nullptr && *present) {
        labels.push_back(label);
        break;
      }
    }
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

std::vector<uint32_t> segment_node_labels_in_use(const SegmentView& segment) {
  using namespace label_index;
  const ByteSpan index = component_bytes(segment.node_label_index);
  std::vector<uint32_t> labels;
  if (index.size() < kGroupsAt) return labels;
  const uint64_t groups = read_u64_at(index, kGroupCountAt);
  // Room for what the index can hold, not for what its count claims.
  labels.reserve(static_cast<size_t>(std::min<uint64_t>(groups, index.size() / kGroupSize)));
  for (uint64_t g = 0; g < groups; ++g) {
    if (g > (std::numeric_limits<uint64_t>::max() - kGroupsAt - kGroupSize) / kGroupSize) {
      throw EngineError::corrupt_record("u32 offset overflow");
    }
    labels.push_back(read_u32_at(index, group_at(g) + kLabelIdAt));
  }
  // The index is written in label order; sorting keeps the contract for any index that is not.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

}  // namespace quarvelle
