// A read view for the edge planner and executor tests: nodes and edges written into segments
// (with or without their property sidecars), frozen memtables and the active memtable, declared
// edge property indexes, prune policies, and a brute-force answer over the newest versions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/btree_map.h>

#include "access/index_declarations.h"
#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "index/flush_sidecars.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_index.h"
#include "plan/edge_filter_eval.h"
#include "query/query_normalise.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "test_support.h"

namespace quarvelle::test_support {

inline SecondaryIndexDeclaration edge_index(uint64_t id, SecondaryIndexKind kind, uint32_t label,
                                            std::string key) {
  SecondaryIndexDeclaration d;
  d.index_id = id;
  d.target.entity = SecondaryIndexTarget::Entity::EdgeProperty;
  d.target.label_id = label;
  d.target.prop_key = std::move(key);
  d.kind = kind;
  d.state = SecondaryIndexState::Ready;
  return d;
}

inline EdgeRecord make_edge(uint64_t id, uint64_t from, uint64_t to, uint32_t label) {
  EdgeRecord e;
  e.id = id;
  e.from = from;
  e.to = to;
  e.label_id = label;
  return e;
}

inline NodeRecord make_node(uint64_t id, uint32_t label = 1, int64_t updated_at = 0) {
  NodeRecord n;
  n.id = id;
  const uint32_t labels[] = {label};
  n.labels = NodeLabelSet::from_sorted_unchecked(labels);
  n.key = "n" + std::to_string(id);
  n.updated_at = updated_at;
  return n;
}

// Sources written oldest first: staged writes become the newest segment at seal(), freeze()
// makes the active memtable the newest frozen one. Every write takes the next sequence. The model
// follows every write, so it holds the newest version of every live node and edge.
class EdgeWorld {
 public:
  explicit EdgeWorld(std::vector<SecondaryIndexDeclaration> decls = {}) : decls_(std::move(decls)) {}

  enum Tier { Stage, Active };

  void write(Tier tier, WalOp op) {
    if (const auto* e = std::get_if<EdgeRecord>(&op)) edges_[e->id] = *e;
    if (const auto* n = std::get_if<NodeRecord>(&op)) nodes_[n->id] = *n;
    if (const auto* d = std::get_if<DeleteEdgeOp>(&op)) edges_.erase(d->id);
    if (const auto* d = std::get_if<DeleteNodeOp>(&op)) nodes_.erase(d->id);
    memtable_apply_op(tier == Stage ? *staging_ : *active_, std::move(op), ++seq_);
  }
  void stage(WalOp op) { write(Stage, std::move(op)); }
  void put(WalOp op) { write(Active, std::move(op)); }

  void seal(bool with_sidecars = true) {
    const FlushLiveRecords live = collect_flush_live_records(*staging_);
    FlushBuildInput in;
    in.segment_id = ++segment_id_;
    in.node_map = live.nodes;
    in.edge_map = live.edges;
    in.frozen_memtable = staging_;
    FlushServices services;
    if (with_sidecars) {
      in.declared_indexes = decls_;
      services.property_sidecars = &memtable_property_sidecar_writer();
    }
    const FlushedSegmentDirectory built = build_flush_segment_directory(tmp_.path(), std::move(in), services);
    const SegmentInfo info{segment_id_, built.summary.node_count, built.summary.edge_count,
                           kSegmentFormatVersion, built.output.identity.data_id};
    segments_.insert(segments_.begin(), open_segment_from_manifest(built.dir, info, std::nullopt, decls_));
    staging_ = fresh();
  }

  void freeze() {
    frozen_.insert(frozen_.begin(), active_);
    active_ = fresh();
  }

  // Marks a component of the segment at `position` (0 the newest) unavailable, as a failed read
  // would.
  void disable(size_t position, ComponentKind kind) {
    mark_component_unavailable(segments_.at(position)->components, ComponentKey::of(kind), "disabled");
  }

  void prune(const std::string& name, ResolvedPrunePolicy policy) { policies_[name] = policy; }

  ReadView view() const {
    auto sources = std::make_shared<ReadSources>();
    sources->active_memtable = active_;
    for (const auto& m : frozen_) sources->frozen_memtables.push_back({m, nullptr, 0, 0, false});
    sources->segments.assign(segments_.begin(), segments_.end());
    sources->declarations = decls_;
    sources->declaration_map = load_secondary_index_declarations(sources->declarations);
    sources->prune_policies = policies_;
    ReadView v;
    v.sources = std::move(sources);
    v.visible_seq = seq_;
    return v;
  }

  std::vector<PruneCutoff> cutoffs(int64_t now_ms) const { return compile_prune_cutoffs(policies_, now_ms); }

  // The ids of the newest live edges that match the query, with both endpoints visible.
  std::vector<uint64_t> expected(const NormalizedEdgeQuery& q, std::span<const PruneCutoff> cutoffs = {}) const {
    const auto in = [](const std::vector<uint64_t>& list, uint64_t id) {
      return std::binary_search(list.begin(), list.end(), id);
    };
    const auto visible = [&](uint64_t id) {
      const auto it = nodes_.find(id);
      return it != nodes_.end() && !is_pruned(cutoffs, it->second.labels, it->second.updated_at, it->second.weight);
    };
    std::vector<uint64_t> out;
    for (const auto& [id, e] : edges_) {
      if (!visible(e.from) || !visible(e.to)) continue;
      if (q.label_id && e.label_id != *q.label_id) continue;
      if (!q.ids.empty() && !in(q.ids, id)) continue;
      if (!q.from_ids.empty() && !in(q.from_ids, e.from)) continue;
      if (!q.to_ids.empty() && !in(q.to_ids, e.to)) continue;
      if (!q.endpoint_ids.empty() && !in(q.endpoint_ids, e.from) && !in(q.endpoint_ids, e.to)) continue;
      if (!eval_edge_filter(q.filter, EdgeFilterInput{e.weight, e.updated_at, e.valid_from, e.valid_to, &e.props})) {
        continue;
      }
      if (q.after && id <= *q.after) continue;
      out.push_back(id);
    }
    return out;
  }

  const std::map<uint64_t, EdgeRecord>& edges() const { return edges_; }

 private:
  std::shared_ptr<Memtable> fresh() {
    auto m = new_memtable();
    for (const SecondaryIndexDeclaration& d : decls_) memtable_register_property_index(*m, d);
    return m;
  }

  TempDir tmp_;
  std::vector<SecondaryIndexDeclaration> decls_;
  std::shared_ptr<Memtable> staging_ = fresh();
  std::shared_ptr<Memtable> active_ = fresh();
  std::vector<std::shared_ptr<Memtable>> frozen_;
  std::vector<std::shared_ptr<const SegmentView>> segments_;
  absl::btree_map<std::string, ResolvedPrunePolicy> policies_;
  std::map<uint64_t, NodeRecord> nodes_;
  std::map<uint64_t, EdgeRecord> edges_;
  uint64_t seq_ = 0;
  uint64_t segment_id_ = 0;
};

}  // namespace quarvelle::test_support
