// A read view for the node planner and executor tests: writes go to staged memtables that become
// segments (with their property sidecars), a frozen memtable or the active memtable, every
// memtable holding the declared node indexes' postings; every write takes the next sequence.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/index_declarations.h"
#include "access/read_snapshot.h"
#include "index/flush_sidecars.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_index.h"
#include "query/query_normalise.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "stats/index_runtime.h"
#include "test_support.h"

namespace quarvelle::test_support {

inline SecondaryIndexDeclaration node_index(uint64_t id, SecondaryIndexKind kind, uint32_t label,
                                            std::string key,
                                            SecondaryIndexState state = SecondaryIndexState::Ready) {
  SecondaryIndexDeclaration d;
  d.index_id = id;
  d.target.entity = SecondaryIndexTarget::Entity::NodeProperty;
  d.target.label_id = label;
  d.target.prop_key = std::move(key);
  d.kind = kind;
  d.state = state;
  return d;
}

inline NodeRecord node_record(uint64_t id, std::vector<uint32_t> labels, PropertyMap props = {},
                              int64_t updated_at = 100) {
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  NodeRecord r;
  r.id = id;
  r.labels = NodeLabelSet::from_sorted_unchecked(labels);
  r.key = "k" + std::to_string(id);
  r.created_at = updated_at;
  r.updated_at = updated_at;
  r.weight = 1.0f;
  r.props = std::move(props);
  return r;
}

class NodeWorld {
 public:
  explicit NodeWorld(std::vector<SecondaryIndexDeclaration> decls = {}) : decls_(std::move(decls)) {
    auto labels = std::make_shared<LabelCatalog>();
    labels->node_names_to_ids = {{"a", 1}, {"b", 2}, {"c", 3}};
    labels_ = std::move(labels);
  }

  enum Tier { Staged, Active };
  void put(Tier tier, WalOp op) {
    memtable_apply_op(tier == Staged ? *staging_ : *active_, std::move(op), ++seq_);
  }
  void node(Tier tier, NodeRecord r) { put(tier, WalOp(std::move(r))); }
  void erase(Tier tier, uint64_t id) { put(tier, WalOp(DeleteNodeOp{id, 0})); }

  // The staged writes become the newest segment.
  SegmentHandle seal(bool with_sidecars = true) {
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
    const FlushedSegmentDirectory built =
        build_flush_segment_directory(tmp_.path(), std::move(in), services);
    const SegmentInfo info{segment_id_, built.summary.node_count, built.summary.edge_count,
                           kSegmentFormatVersion, built.output.identity.data_id};
    SegmentHandle segment = open_segment_from_manifest(built.dir, info, std::nullopt, decls_);
    segments_.insert(segments_.begin(), segment);
    staging_ = fresh();
    return segment;
  }

  // The active memtable becomes the newest frozen one.
  void freeze() {
    frozen_.insert(frozen_.begin(), active_);
    active_ = fresh();
  }

  void prune(const std::string& name, ResolvedPrunePolicy policy) { policies_[name] = policy; }
  void set_runtime(std::shared_ptr<const SecondaryIndexRuntime> runtime) { runtime_ = std::move(runtime); }
  std::vector<SecondaryIndexDeclaration>& declarations() { return decls_; }

  ReadView view() const {
    auto sources = std::make_shared<ReadSources>();
    sources->active_memtable = active_;
    for (const auto& m : frozen_) sources->frozen_memtables.push_back({m, nullptr, 0, 0, false});
    sources->segments = segments_;
    sources->declarations = decls_;
    sources->declaration_map = load_secondary_index_declarations(sources->declarations);
    sources->prune_policies = policies_;
    sources->index_runtime = runtime_;
    ReadView v;
    v.sources = std::move(sources);
    v.labels = labels_;
    v.visible_seq = seq_;
    return v;
  }

  const LabelCatalog& labels() const { return *labels_; }

 private:
  std::shared_ptr<Memtable> fresh() {
    auto m = new_memtable();
    for (const SecondaryIndexDeclaration& d : decls_) memtable_register_property_index(*m, d);
    return m;
  }

  TempDir tmp_;
  std::vector<SecondaryIndexDeclaration> decls_;
  std::shared_ptr<const LabelCatalog> labels_;
  std::shared_ptr<Memtable> staging_ = fresh();
  std::shared_ptr<Memtable> active_ = fresh();
  std::vector<std::shared_ptr<Memtable>> frozen_;
  std::vector<SegmentHandle> segments_;
  absl::btree_map<std::string, ResolvedPrunePolicy> policies_;
  std::shared_ptr<const SecondaryIndexRuntime> runtime_;
  uint64_t seq_ = 0;
  uint64_t segment_id_ = 0;
};

}  // namespace quarvelle::test_support
