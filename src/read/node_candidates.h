// The reads of node-query execution: a batch of candidate node ids checked against the newest
// visible state of each (existence, labels, listed ids, prune cutoffs, the filter, listed keys),
// the label-driven scan that feeds such batches from the label postings of several labels, node
// keys resolved to confirmed ids, and the tests the explain of a node query asks of its plan.
// The query arrives in its lower-layer parts: the planner hands them over from its query form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "access/merged_lookups.h"
#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "core/label_set.h"
#include "core/node_filter.h"
#include "read/label_scans.h"

namespace quarvelle {

// What a node query asks of every candidate. The spans borrow from the caller for the call.
struct NodeCandidateCheck {
  ResolvedNodeLabelFilter label_filter;
  // Ascending; empty: no restriction.
  std::span<const uint64_t> ids;
  // Sorted by their bytes; empty: no restriction.
  std::span<const std::string> keys;
  // None: every node passes.
  const NormalizedNodeFilter* filter = nullptr;
};

// Checks the candidates against their newest visible state and appends the accepted ones to
// `out` in candidate order until it holds `cap` ids (none: no cap); true when the cap was
// reached. A candidate is read in full only when its filter cannot be decided on its metadata,
// or `force_record` is set (callers set it when keys are listed); `property_keys` are the
// properties the filter reads.
bool load_visible_node_candidates(const SourceList& list, std::span<const uint64_t> candidates,
                                  const NodeCandidateCheck& check,
                                  std::optional<std::span<const PruneCutoff>> cutoffs,
                                  bool force_record, std::span<const std::string> property_keys,
                                  std::vector<uint64_t>& out, std::optional<uint64_t> cap);

// Whether a node is visible from its metadata: live, and not hidden by a prune cutoff.
bool node_meta_visible(const NodeMeta& meta, std::optional<std::span<const PruneCutoff>> cutoffs);

// Whether a candidate whose check is decided on its metadata alone (no listed keys, no filter)
// passes, as load_visible_node_candidates judges it from `meta`.
bool node_meta_accepted(const NodeMeta& meta, uint64_t id, const NodeCandidateCheck& check,
                        std::optional<std::span<const PruneCutoff>> cutoffs);

// The property keys a filter reads, sorted, each once.
std::vector<std::string> filter_property_keys(const NormalizedNodeFilter* filter);

struct NodeCandidatePage {
  IdPage page;
  // With records asked for: the records of the page's ids, in page order.
  std::vector<NodeRecord> records;
};

// The label-driven node-query scan: the union of the postings of `label_ids` over every source,
// after `after`, checked in batches, cut to `limit` (none or 0: every match) with `next_after`
// set when a further match exists. A node listed under several labels is checked once. With a
// pool, a read of every match checks its candidates there; the answer is the same.
NodeCandidatePage read_label_candidates(const SourceList& list, const NodeCandidateCheck& check,
                                        std::span<const uint32_t> label_ids,
                                        const IdPageRequest& request, bool with_records,
                                        std::optional<std::span<const PruneCutoff>> cutoffs,
                                        tbb::task_arena* pool = nullptr);

// One node id per key, in input order: present when the key names a live node that still
// carries the label and the key.
std::vector<std::optional<uint64_t>> resolve_node_keys_to_ids(const SourceList& list,
                                                              std::span<const NodeKeyLookup> keys);

// --- plan tests for the explain ---

// What a node candidate source reads to produce its candidates.
enum class NodeSourceMaterialization : uint8_t {
  ExplicitIds,
  KeyLookup,
  NodeLabelIndex,
  NodeLabelAnyIndex,
  PropertyEqualityIndex,
  PropertyRangeIndex,
  TimestampIndex,
  FallbackNodeLabelScan,
};

// The postings of one label, of any of several, or one label's as a fallback scan.
constexpr bool reads_label_postings(NodeSourceMaterialization m) {
  return m == NodeSourceMaterialization::NodeLabelIndex ||
         m == NodeSourceMaterialization::NodeLabelAnyIndex ||
         m == NodeSourceMaterialization::FallbackNodeLabelScan;
}
constexpr bool reads_any_label_postings(NodeSourceMaterialization m) {
  return m == NodeSourceMaterialization::NodeLabelAnyIndex;
}

// Whether some source of a plan tree passes `test`. `source_of(plan)` gives a pointer to the
// materialization of a source node (null for any other node); `inputs_of(plan)` the children
// of an intersection or union (empty for any other node). Inputs are visited in order and the
// walk stops at the first match; the empty-result node and empty input lists give false. The
// depth is the plan's, which the planner bounds with its filters.
template <typename Plan, typename SourceOf, typename InputsOf, typename Test>
bool plan_has_source(const Plan& plan, SourceOf&& source_of, InputsOf&& inputs_of, Test&& test) {
  if (const NodeSourceMaterialization* m = source_of(plan)) return test(*m);
  for (const Plan& input : inputs_of(plan)) {
    if (plan_has_source(input, source_of, inputs_of, test)) return true;
  }
  return false;
}

}  // namespace quarvelle
