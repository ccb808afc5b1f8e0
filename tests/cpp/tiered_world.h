// A read view over the three kinds of source, written through memtables, for the tests of the
// graph reads; and a runner on a small stack for the walks that must not recurse.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>

#include "access/read_snapshot.h"
#include "index/flush_sidecars.h"
#include "memtable/memtable_apply.h"
#include "segment/segment_open.h"
#include "segment/segment_writer.h"
#include "util/mapped_file.h"
#include "test_support.h"

namespace quarvelle::test_support {

// The memtable flushed into a segment in `dir` and opened as the engine opens it, with `decls`
// declared; `with_sidecars` has the flush write their property sidecars.
inline std::shared_ptr<SegmentView> flush_to_segment(
    const std::shared_ptr<Memtable>& flushed, const std::filesystem::path& dir, uint64_t segment_id,
    const std::vector<SecondaryIndexDeclaration>& decls = {}, bool with_sidecars = false) {
  const FlushLiveRecords live = collect_flush_live_records(*flushed);
  FlushBuildInput in;
  in.segment_id = segment_id;
  in.node_map = live.nodes;
  in.edge_map = live.edges;
  in.frozen_memtable = flushed;
  FlushServices services;
  if (with_sidecars) {
    in.declared_indexes = decls;
    services.property_sidecars = &memtable_property_sidecar_writer();
  }
  const FlushedSegmentDirectory built = build_flush_segment_directory(dir, std::move(in), services);
  const SegmentInfo info{segment_id, built.summary.node_count, built.summary.edge_count,
                         kSegmentFormatVersion, built.output.identity.data_id};
  return open_segment_from_manifest(built.dir, info, std::nullopt, decls);
}

using LabelNames = std::initializer_list<std::pair<const std::string, uint32_t>>;

// Writes go to one of three tiers, oldest to newest: a memtable flushed into a segment when the
// next view is taken, a frozen memtable and the active memtable. Every write takes the next
// sequence, so a later write decides over an earlier one whatever their tiers.
class TieredWorld {
 public:
  enum Tier { Segment, Frozen, Active };

  TieredWorld(LabelNames node_labels, LabelNames edge_labels) {
    auto labels = std::make_shared<LabelCatalog>();
    labels->node_names_to_ids = node_labels;
    labels->edge_names_to_ids = edge_labels;
    labels_ = std::move(labels);
  }

  void put(Tier tier, WalOp op) { memtable_apply_op(*memtable(tier), std::move(op), ++seq_); }
  void edges(Tier tier, std::initializer_list<EdgeRecord> edges) {
    for (const EdgeRecord& e : edges) put(tier, WalOp(e));
  }
  void prune(const std::string& name, ResolvedPrunePolicy policy) { policies_[name] = policy; }

  ReadView view() {
    if (!segment_memtable_->contents().nodes.empty() ||
        !segment_memtable_->contents().edges.empty()) {
      segments_.insert(segments_.begin(),
                       flush_to_segment(segment_memtable_, tmp_.path(), ++segment_id_));
      segment_memtable_ = new_memtable();
    }
    auto sources = std::make_shared<ReadSources>();
    sources->active_memtable = active_;
    if (frozen_) {
      sources->frozen_memtables.push_back(ImmutableMemtableSlot{frozen_, nullptr, 0, 0, false});
    }
    sources->segments = segments_;
    sources->prune_policies = policies_;
    ReadView v;
    v.sources = sources;
    v.labels = labels_;
    v.visible_seq = seq_;
    return v;
  }

  // A segment made by hand from raw outgoing adjacency bytes, newest of the segments.
  void add_raw_segment(const std::vector<uint8_t>& index, const std::vector<uint8_t>& postings) {
    auto segment = std::make_shared<SegmentView>();
    segment->adj_out_index = component_of(index, "index.bin");
    segment->adj_out_postings = component_of(postings, "postings.bin");
    segments_.insert(segments_.begin(), segment);
  }

 private:
  std::shared_ptr<Memtable>& memtable(Tier tier) {
    if (tier == Frozen && !frozen_) frozen_ = new_memtable();
    return tier == Segment ? segment_memtable_ : tier == Frozen ? frozen_ : active_;
  }

  ComponentView component_of(const std::vector<uint8_t>& bytes, const std::string& name) {
    const std::filesystem::path path = tmp_.path() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return ComponentView{MappedFile::open(path), 0, bytes.size()};
  }

  TempDir tmp_;
  std::shared_ptr<const LabelCatalog> labels_;
  std::shared_ptr<Memtable> segment_memtable_ = new_memtable();
  std::shared_ptr<Memtable> frozen_;
  std::shared_ptr<Memtable> active_ = new_memtable();
  std::vector<SegmentHandle> segments_;
  absl::btree_map<std::string, ResolvedPrunePolicy> policies_;
  uint64_t seq_ = 0;
  uint64_t segment_id_ = 0;
};

// Runs `work` on a thread whose stack is `stack_bytes`, rethrowing what it throws: a walk that
// recursed once per hop would overflow it.
inline void on_small_stack(size_t stack_bytes, const std::function<void()>& work) {
  struct Job {
    const std::function<void()>* work;
    std::exception_ptr error;
  } job{&work, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
          (*j->work)();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace quarvelle::test_support
