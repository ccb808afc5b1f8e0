#include "flush/merged_sidecars.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <oneapi/tbb/task_group.h>

#include "core/interrupt.h"
#include "dense_hnsw/hnsw_build.h"
#include "index/compaction_edge_side.h"
#include "index/compaction_node_side.h"
#include "segment/component_file.h"
#include "segment/edge_index_components.h"
#include "segment/edge_index_merge.h"
#include "segment/merged_core_writer.h"
#include "segment/node_index_components.h"
#include "segment/segment_writer.h"
#include "segment/vector_components.h"
#include "stats/compaction_stats.h"
#include "stats/flush_stats.h"
#include "util/claimed_work.h"

namespace quarvelle {

namespace {

template <typename F>
void capture(std::exception_ptr& error, F&& f) {
  try {
    f();
  } catch (...) {
    error = std::current_exception();
  }
}

std::vector<MergedNodeItem> node_items(const MergedEntries& entries) {
  std::vector<MergedNodeItem> items(entries.node_count());
  size_t i = 0;
  entries.for_each_node([&](const MergedNodeEntry& n) {
    MergedNodeItem& item = items.at(i++);
    item.node_id = n.node_id;
    item.updated_at = n.updated_at;
    item.source_position = n.input_index;
    item.record_offset = n.source_record_offset;
    item.record_len = n.record_len;
    const std::span<const uint32_t> labels = n.labels.ids();
    item.label_count = static_cast<uint8_t>(labels.size());
    std::copy(labels.begin(), labels.end(), item.labels.begin());
    item.key_len = n.key_len;
  });
  return items;
}

std::vector<CompactionStatsNode> stats_nodes(std::span<const MergedNodeItem> items) {
  std::vector<CompactionStatsNode> out(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const MergedNodeItem& it = items[i];
    out[i] = CompactionStatsNode{it.node_id, it.updated_at, it.source_position, it.record_offset,
                                 it.record_len, it.labels, it.label_count};
  }
  return out;
}

std::vector<CompactionStatsEdge> stats_edges(const MergedEntries& entries) {
  std::vector<CompactionStatsEdge> out;
  out.reserve(entries.edge_count());
  entries.for_each_edge([&](const MergedEdgeEntry& e) { out.push_back({e.from, e.to, e.label_id}); });
  return out;
}

// One job of the work ahead, on the pool: whoever claims it first runs it. When the stage needs
// a job no worker has taken up yet, it runs the job itself; a job nobody needed by the end is
// dropped unrun.
class AheadJob {
 public:
  AheadJob(tbb::task_arena& pool, std::function<void()> work)
      : state_(std::make_shared<ClaimedWork>(std::move(work))) {
    pool.enqueue([state = state_] {
      if (state->claim()) state->run();
    });
  }
  AheadJob(const AheadJob&) = delete;
  AheadJob& operator=(const AheadJob&) = delete;
  ~AheadJob() { finish(/*run_unclaimed=*/false); }

  // Returns once the work has run, here when no worker has begun it. The work keeps its own
  // errors.
  void join(tbb::task_arena& pool) { finish(true, &pool); }

 private:
  void finish(bool run_unclaimed, tbb::task_arena* pool = nullptr) {
    if (!state_) return;
    const std::shared_ptr<ClaimedWork> state = std::move(state_);
    if (state->claim()) {
      if (run_unclaimed) pool->execute([&] { state->run(); });
      return;
    }
    state->wait();
  }

  std::shared_ptr<ClaimedWork> state_;
};

// The work of the stage that needs neither the core components nor the new segment's identity,
// started beside the records. The node side: the surviving nodes' items and the entries of the
// node index components (their key check, sorts and label lists), so that the stage can write
// those components the moment the core ones are in. The edge side: the check of the inputs' edge
// index components (their digests read every byte of them) and the merged adjacency groups of
// both directions, which the planner statistics and the postings producers read. The groups are
// worked out beside the check, before it has decided that they are wanted: when it finds an
// input damaged they are dropped, and an error of their walk is left for the stage's own use of
// them to meet and report.
class SidecarAhead final : public MergedSidecarAhead {
 public:
  SidecarAhead(const MergedEntries& entries, tbb::task_arena& pool) : pool_(&pool) {
    nodes_.emplace(pool, [this, &entries] {
      try {
        items_ = node_items(entries);
      } catch (...) {
        items_error_ = std::current_exception();
        return;
      }
      try {
        node_index_ = collect_node_index_input(entries.inputs(), items_);
      } catch (...) {
        node_index_error_ = std::current_exception();
      }
    });
    if (entries.edge_selection() == nullptr || !merge_streamed_edge_indexes()) return;
    adjacency_ = std::make_shared<MergedAdjacencyGroups>(entries);
    check_.emplace(pool, [this, inputs = entries.inputs()] {
      try {
        mergeable_ = edge_indexes_mergeable(inputs);
      } catch (...) {
        check_error_ = std::current_exception();
      }
    });
    for (const bool outgoing : {true, false}) {
      walks_.push_back(std::make_unique<AheadJob>(pool, [this, outgoing] {
        // A merge that ends early (an error, a stop) ends a walk still running with it.
        CancelPoller poller(cancelled_);
        const InterruptScope scope(&poller);
        try {
          adjacency_->direction(outgoing);
        } catch (...) {  // NOLINT: met again, and reported, where the stage reads the groups
        }
      }));
    }
  }
  // The walks end before the groups they fill.
  ~SidecarAhead() override {
    cancelled_.store(true);
    walks_.clear();
  }

  // The surviving nodes' items; the entries of the node index components, or the error their
  // collection met, in `index`/`index_error`.
  std::vector<MergedNodeItem> take_items(std::optional<NodeIndexInput>& index,
                                         std::exception_ptr& index_error) {
    nodes_->join(*pool_);
    if (items_error_) std::rethrow_exception(items_error_);
    index_error = node_index_error_;
    if (!node_index_error_) index.emplace(std::move(node_index_));
    return std::move(items_);
  }

  // The merged groups when the inputs' edge index components are merged, else null.
  std::shared_ptr<MergedAdjacencyGroups> take() {
    if (!check_) return nullptr;
    check_->join(*pool_);
    if (check_error_) std::rethrow_exception(check_error_);
    return mergeable_ ? adjacency_ : nullptr;
  }

 private:
  class CancelPoller final : public InterruptPoller {
   public:
    explicit CancelPoller(const std::atomic<bool>& cancelled) : cancelled_(cancelled) {}
    bool stop_requested() override { return cancelled_.load(); }

   private:
    const std::atomic<bool>& cancelled_;
  };

  std::vector<MergedNodeItem> items_;
  std::exception_ptr items_error_;
  NodeIndexInput node_index_;
  std::exception_ptr node_index_error_;
  // After what it fills, so that it ends first.
  std::optional<AheadJob> nodes_;
  tbb::task_arena* pool_;
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<MergedAdjacencyGroups> adjacency_;
  bool mergeable_ = false;
  std::exception_ptr check_error_;
  std::optional<AheadJob> check_;
  std::vector<std::unique_ptr<AheadJob>> walks_;
};

}  // namespace

std::vector<ComponentRecord> write_merged_sparse_postings(
    const std::filesystem::path& segment_dir, uint64_t segment_id,
    const MergedEntries& entries, const SourceGroupDigests& groups) {
  const std::span<const std::shared_ptr<const SegmentView>> inputs = entries.inputs();
  SparsePostingMap map;
  entries.for_each_node([&](const MergedNodeEntry& n) {
    if (n.sparse_len == 0) return;
    const ByteSpan bytes = merged_vector_bytes(inputs, n, MergedVectorKind::Sparse);
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      uint32_t dim = 0;
      float weight = 0.0f;
      std::memcpy(&dim, bytes.data() + at, 4);
      std::memcpy(&weight, bytes.data() + at + 4, 4);
      map[dim].push_back({n.node_id, weight});
    }
  });
  return write_sparse_posting_files(segment_dir, segment_id, std::move(map), groups);
}

MergedSidecarOutput write_merged_sidecars(const MergedSidecarInput& in, tbb::task_arena* pool) {
  const SplitDeclaredIndexes split = split_declared_indexes(in.declarations);
  const SourceGroupDigests& groups = in.core_output->identity.groups;

  auto* ahead = dynamic_cast<SidecarAhead*>(in.ahead);
  std::optional<NodeIndexInput> node_index;
  std::exception_ptr node_index_error;
  const std::vector<MergedNodeItem> items =
      ahead != nullptr ? ahead->take_items(node_index, node_index_error) : node_items(*in.entries);
  // The edge index components are merged from the inputs' own when each input has them intact,
  // and sorted from the kept rows otherwise.
  bool merge_edge_indexes = false;
  std::shared_ptr<const MergedAdjacencyGroups> adjacency;
  if (ahead != nullptr) {
    adjacency = ahead->take();
    merge_edge_indexes = adjacency != nullptr;
  } else {
    const auto decide = [&] {
      merge_edge_indexes = in.entries->edge_selection() != nullptr &&
                           merge_streamed_edge_indexes() && edge_indexes_mergeable(in.inputs);
    };
    if (pool != nullptr) {
      pool->execute(decide);
    } else {
      decide();
    }
    if (merge_edge_indexes) adjacency = std::make_shared<MergedAdjacencyGroups>(*in.entries);
  }
  NodeSidecarJobInput node_in{in.inputs, items, in.out_dir, in.segment_id, split.node_equality,
                              split.node_range, in.core_output->identity};
  CompactionEdgeJobInput edge_in{in.entries,          !merge_edge_indexes, in.no_prune_policies,
                                 in.inputs,           in.out_dir,          in.segment_id,
                                 groups,              split.edge_equality, split.edge_range};

  NodeSidecarJobOutput node_out;
  CompactionEdgeJobResult edge_out;
  std::vector<ComponentRecord> sparse;
  std::optional<PlannerStatsParts> stats_parts;
  std::optional<BuiltHnswGraph> graph;
  const std::optional<DenseVectorConfig> no_config;
  const std::optional<DenseVectorConfig>& dense_config =
      in.dense_vector_config != nullptr ? *in.dense_vector_config : no_config;
  std::array<std::exception_ptr, 4> errors;
  std::exception_ptr index_write_error;

  auto jobs = [&] {
    tbb::task_group group;
    group.run([&] { capture(errors[1], [&] { edge_out = build_compaction_edge_components(edge_in); }); });
    group.run([&] {
      capture(errors[2], [&] {
        sparse = write_merged_sparse_postings(in.out_dir, in.segment_id, *in.entries, groups);
      });
    });
    group.run([&] {
      capture(errors[3], [&] {
        graph = build_dense_hnsw_graph(std::move(in.core_output->dense_vectors), dense_config);
      });
    });
    group.run([&] {
      // Statistics are optional: a failure leaves the segment without them.
      try {
        if (merge_edge_indexes) {
          // The fan-outs come from the merged adjacency groups, not from a list of every edge.
          stats_parts = build_compaction_planner_stats(
              in.inputs, stats_nodes(items), in.entries->edge_count(),
              [&](bool outgoing, const AdjacencyGroupVisit& visit) {
                for (const MergedAdjacencyGroups::Group& g : adjacency->direction(outgoing).groups) {
                  visit(g.node, g.label, g.count);
                }
              },
              in.declarations);
        } else {
          stats_parts = build_compaction_planner_stats(in.inputs, stats_nodes(items),
                                                       stats_edges(*in.entries), in.declarations);
        }
      } catch (...) {
        stats_parts.reset();
      }
    });
    group.run([&] { capture(errors[0], [&] { node_out = build_node_property_sidecars(node_in); }); });
    // Meanwhile the index components go into the container, which needs none of the jobs when
    // the edge indexes are merged from the inputs' own: its digest is kept fed.
    capture(node_index_error, [&] {
      if (!node_index_error && !node_index) node_index = collect_node_index_input(in.inputs, items);
    });
    if (!node_index_error) {
      capture(index_write_error, [&] {
        write_node_label_key_timestamp_indexes(*in.core, groups, std::move(*node_index));
        node_index.reset();
        if (merge_edge_indexes) {
          append_index_components(*in.core, groups, merged_edge_index_components(*in.entries, adjacency));
          // Nothing more goes into the container: its digest finishes beside the jobs.
          in.core->hand_over_appended();
        }
      });
    }
    group.wait();
  };
  if (pool != nullptr) {
    pool->execute(jobs);
  } else {
    jobs();
  }
  // The failures in the order the steps had one after the other: the key entries' checks, the
  // jobs, then the writes of the index components.
  if (node_index_error) std::rethrow_exception(node_index_error);
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  if (index_write_error) std::rethrow_exception(index_write_error);

  std::vector<ComponentRecord> hnsw;
  if (dense_config && graph) {
    hnsw = write_dense_hnsw_files(in.out_dir, in.segment_id, *dense_config, *graph, groups);
  }
  graph.reset();
  if (!merge_edge_indexes) write_edge_index_components(*in.core, groups, edge_out.index_input);

  std::vector<EqualityIndexPlannerStats> equality = std::move(node_out.equality_stats);
  std::vector<RangeIndexPlannerStats> range = std::move(node_out.range_stats);
  for (auto& s : edge_out.equality_index_stats) equality.push_back(std::move(s));
  for (auto& s : edge_out.range_index_stats) range.push_back(std::move(s));
  const auto by_id = [](const auto& a, const auto& b) { return a.index_id < b.index_id; };
  std::stable_sort(equality.begin(), equality.end(), by_id);
  std::stable_sort(range.begin(), range.end(), by_id);

  MergedSidecarOutput out;
  for (auto* list : {&node_out.component_records, &edge_out.records, &sparse, &hnsw}) {
    for (auto& r : *list) out.records.push_back(std::move(r));
  }
  // A sidecar derived again from the records because an input's was unusable is as good as a
  // carried-over one: the reasons say why the slower way was taken, not that the index failed,
  // so they mark nothing Failed (which would retire a working index for good). Every real
  // failure of a side ends the compaction instead.
  if (stats_parts) {
    if (std::optional<ComponentRecord> r = write_planner_stats_file(
            in.out_dir, in.segment_id, PlannerStatsBuildKind::Compaction, in.declarations,
            in.core_output->identity.data_id, std::move(equality), std::move(range), std::move(*stats_parts))) {
      out.records.push_back(std::move(*r));
    }
  }
  return out;
}

MergedSidecarWriter compaction_sidecar_writer(tbb::task_arena* pool) {
  MergedSidecarWriter::StartAhead start;
  // Without a pool nothing runs beside the caller: the stage does it all in its turn.
  if (pool != nullptr) {
    start = [pool](const MergedEntries& entries) -> std::unique_ptr<MergedSidecarAhead> {
      return std::make_unique<SidecarAhead>(entries, *pool);
    };
  }
  return {[pool](const MergedSidecarInput& in) { return write_merged_sidecars(in, pool); },
          std::move(start)};
}

}  // namespace quarvelle
