// The stored node and edge versions. Apart from `seq`, the field order is the order in which the
// log writes the fields.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/label_set.h"
#include "core/prop_value.h"

namespace quarvelle {

inline constexpr int64_t kOpenValidTo = std::numeric_limits<int64_t>::max();
// A node key is stored with a 16-bit length in the log and the segments.
inline constexpr size_t kMaxNodeKeyBytes = 65535;

using DenseVector = std::vector<float>;
using SparseVector = std::vector<std::pair<uint32_t, float>>;

struct NodeRecord {
  uint64_t id = 0;
  NodeLabelSet labels;
  std::string key;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  PropertyMap props;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
  // Sequence of the log operation that stored this version in a memtable; not logged, and 0 in
  // records decoded from the log or a segment.
  uint64_t seq = 0;
};

// The record without its properties and vectors: what a writer placing the node's next version
// reads of the one before.
inline NodeRecord node_record_head(const NodeRecord& r) {
  NodeRecord head;
  head.id = r.id;
  head.labels = r.labels;
  head.key = r.key;
  head.created_at = r.created_at;
  head.updated_at = r.updated_at;
  head.weight = r.weight;
  head.seq = r.seq;
  return head;
}

struct EdgeRecord {
  uint64_t id = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t label_id = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  float weight = 0.0f;
  PropertyMap props;
  int64_t valid_from = 0;
  int64_t valid_to = kOpenValidTo;  // exclusive
  uint64_t seq = 0;

  bool valid_at(int64_t epoch_ms) const { return valid_from <= epoch_ms && epoch_ms < valid_to; }
};

}  // namespace quarvelle
