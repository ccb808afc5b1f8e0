// A read view over every kind of source for the planner, executor and candidate tests: staged
// writes become the newest segment at seal() (with or without their property sidecars), freeze()
// makes the active memtable the newest frozen one, every memtable holds the declared indexes'
// postings, and every write takes the next sequence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>

#include "access/index_declarations.h"
#include "access/prune_rule.h"
#include "access/read_snapshot.h"
#include "memtable/memtable_apply.h"
#include "memtable/memtable_index.h"
#include "stats/index_runtime.h"
#include "util/mapped_file.h"
#include "test_support.h"
#include "tiered_world.h"

namespace quarvelle::test_support {

class SourceWorld {
 public:
  explicit SourceWorld(std::vector<SecondaryIndexDeclaration> decls = {})
      : decls_(std::move(decls)) {}

  enum Tier { Stage, Active };

  void write(Tier tier, WalOp op) {
    memtable_apply_op(tier == Stage ? *staging_ : *active_, std::move(op), ++seq_);
  }
  void stage(WalOp op) { write(Stage, std::move(op)); }
  void put(WalOp op) { write(Active, std::move(op)); }

  std::shared_ptr<SegmentView> seal(bool with_sidecars = true) {
    std::shared_ptr<SegmentView> segment =
        flush_to_segment(staging_, tmp_.path(), ++segment_id_, decls_, with_sidecars);
    segments_.insert(segments_.begin(), segment);
    staging_ = fresh();
    return segment;
  }

  void freeze() {
    frozen_.insert(frozen_.begin(), active_);
    active_ = fresh();
  }

  // Marks a component of the segment at `position` (0 the newest) unavailable, as a failed read
  // would.
  void disable(size_t position, ComponentKind kind) {
    mark_component_unavailable(segments_.at(position)->components, ComponentKey::of(kind),
                               "disabled");
  }

  // Hand-made component bytes, mapped; and a hand-made segment as the newest.
  ComponentView component(const std::vector<uint8_t>& bytes) {
    const std::filesystem::path path = tmp_.path() / ("raw" + std::to_string(++raw_));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return ComponentView{MappedFile::open(path), 0, bytes.size()};
  }
  void add_segment(SegmentHandle segment) { segments_.insert(segments_.begin(), std::move(segment)); }

  void prune(const std::string& name, ResolvedPrunePolicy policy) { policies_[name] = policy; }
  void set_labels(std::shared_ptr<const LabelCatalog> labels) { labels_ = std::move(labels); }
  void set_runtime(std::shared_ptr<const SecondaryIndexRuntime> runtime) {
    runtime_ = std::move(runtime);
  }
  std::vector<SecondaryIndexDeclaration>& declarations() { return decls_; }
  std::vector<PruneCutoff> cutoffs(int64_t now_ms) const {
    return compile_prune_cutoffs(policies_, now_ms);
  }
  uint64_t seq() const { return seq_; }
  Memtable& active() { return *active_; }

  // `state`, when given, replaces every declaration's state in the view (not in the memtables).
  ReadView view(std::optional<SecondaryIndexState> state = std::nullopt) const {
    auto sources = std::make_shared<ReadSources>();
    sources->active_memtable = active_;
    for (const auto& m : frozen_) sources->frozen_memtables.push_back({m, nullptr, 0, 0, false});
    sources->segments = segments_;
    sources->declarations = decls_;
    if (state) {
      for (SecondaryIndexDeclaration& d : sources->declarations) d.state = *state;
    }
    sources->declaration_map = load_secondary_index_declarations(sources->declarations);
    sources->prune_policies = policies_;
    sources->index_runtime = runtime_;
    ReadView v;
    v.sources = std::move(sources);
    v.labels = labels_;
    v.visible_seq = seq_;
    return v;
  }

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
  int raw_ = 0;
};

}  // namespace quarvelle::test_support
