// Node-id keyed sets and maps for the vector searches, and the node-id list of a segment that
// lets a newer segment hide what older ones hold.
//
// The sets and maps hash a node id to itself. They are node-based tables with a prime bucket
// count: an open-addressing table that takes its probe start from the hash's high bits would pile
// runs of consecutive ids into the same few groups, which an identity hash makes the rule here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "segment/segment_view.h"

namespace quarvelle {

struct NodeIdHash {
  size_t operator()(uint64_t id) const noexcept { return static_cast<size_t>(id); }
};

using NodeIdSet = std::unordered_set<uint64_t, NodeIdHash>;
// Node id to a 32-bit partial score.
using NodeScoreMap = std::unordered_map<uint64_t, float, NodeIdHash>;

// The ids of the segment's NodeRecords index in stored order; empty when the component is absent
// or shorter than its count. Read on the first call and kept in the view; a failed read
// (CorruptRecord "u64 read at offset {} exceeds data length {}") is not kept, so a later call
// fails the same way.
const std::vector<uint64_t>& segment_node_ids(const SegmentView& segment);

}  // namespace quarvelle
