// The node side of a compaction's output: the entries of its KeyIndex, NodeLabelIndex and
// TimestampIndex, and one property sidecar per declared node index with the planner statistics
// of the Ready ones. Everything comes from the merged list of surviving nodes and the open input
// segments. A sidecar is carried over from the inputs' own sidecars when every input has a
// usable one (no record is decoded: for each node only what the input holding its surviving
// version lists for it is kept); otherwise it is derived again from the surviving records.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/index_decl.h"
#include "core/label_set.h"
#include "segment/component_digest.h"
#include "segment/component_kind.h"
#include "segment/node_index_components.h"
#include "segment/segment_view.h"
#include "stats/planner_stats_model.h"

namespace quarvelle {

// One surviving node of the output as the merge decided it.
struct MergedNodeItem {
  uint64_t node_id = 0;
  int64_t updated_at = 0;
  // Index in the compaction's input segments of the one holding the surviving record.
  uint64_t source_position = 0;
  // The record within that segment's NodeRecords payload.
  uint64_t record_offset = 0;
  uint32_t record_len = 0;
  std::array<uint32_t, kMaxNodeLabels> labels{};  // ascending, unique; label_count valid
  uint8_t label_count = 0;
  uint16_t key_len = 0;

  std::span<const uint32_t> label_ids() const {
    return {labels.data(), std::min<size_t>(label_count, kMaxNodeLabels)};
  }
};

struct NodeSidecarJobInput {
  // Open while the job runs and until the KeyIndex is written: key entries point into them.
  std::span<const std::shared_ptr<const SegmentView>> input_segments;
  std::span<const MergedNodeItem> items;
  std::filesystem::path segment_dir;
  uint64_t segment_id = 0;
  // Node-property declarations of every state, in declaration order; an edge target (and in the
  // range list a kind other than Range) is passed over.
  std::span<const SecondaryIndexDeclaration* const> equality_declarations;
  std::span<const SecondaryIndexDeclaration* const> range_declarations;
  // Of the new segment; the sidecars depend on its source group 2.
  SegmentDataIdentity source_identity;
};

// Why a Ready index was derived again instead of carried over: the verdict on the first input
// sidecar found unusable.
struct SidecarRebuildReason {
  uint64_t index_id = 0;
  std::string reason;

  bool operator==(const SidecarRebuildReason&) const = default;
};

struct NodeSidecarJobOutput {
  LargeVector<KeyIndexEntry> key_entries;       // KeyIndex order
  std::vector<LabelGroup> label_postings;       // label ascending
  LargeVector<TimeIndexEntry> timestamp_entries;  // TimestampIndex order
  // One per sidecar written: the equality declarations' in order, then the range ones'.
  std::vector<ComponentRecord> component_records;
  // Of the Ready declarations, ascending index id.
  std::vector<EqualityIndexPlannerStats> equality_stats;
  std::vector<RangeIndexPlannerStats> range_stats;
  // Declaration order.
  std::vector<SidecarRebuildReason> equality_rebuild_reasons;
  std::vector<SidecarRebuildReason> range_rebuild_reasons;

  // The three entry lists as the node index components' writer takes them.
  NodeIndexInput take_index_input();
};

// Key entries first (checked against the source records, then for a (label, key) pair shared by
// two nodes), before any file is written; then label postings, the equality sidecars, the range
// sidecars and the time entries. The first failure ends the job with its error; sidecars already
// written stay in `segment_dir`:
//  - a source record that is out of its payload or disagrees with its item: CorruptRecord;
//  - two surviving nodes sharing a label and a key: InvalidOperation;
//  - creating "secondary_indexes" or writing a sidecar: IoError;
//  - an input sidecar chosen for carry-over that fails its full check: its CorruptRecord, the
//    input's sidecar being marked unavailable first;
//  - a record whose declared property cannot be decoded: its CorruptRecord.
// The inputs' sidecar caches and states are left as the loads and checks made them.
NodeSidecarJobOutput build_segment_secondary_sidecars(const NodeSidecarJobInput& input);

// Its two halves, for a merge that works them out side by side: the three entry lists (key
// entries first, with their checks), and the sidecars with their statistics (the entry lists of
// its output left empty). Each fails as the whole does at the same step.
NodeIndexInput collect_node_index_input(std::span<const std::shared_ptr<const SegmentView>> segments,
                                        std::span<const MergedNodeItem> items);
NodeSidecarJobOutput build_node_property_sidecars(const NodeSidecarJobInput& input);

}  // namespace quarvelle
