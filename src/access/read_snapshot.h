// The read snapshot: what one read view consults. The engine builds these records whenever the
// set of sources changes and publishes them; every reader (point reads, neighbours, the coming
// scans and indexes) sees them here, below the engine, so that no reader includes the engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/btree_map.h>

#include "access/index_declarations.h"
#include "core/index_decl.h"
#include "core/options.h"
#include "manifest/label_registry.h"
#include "memtable/degree_overlay.h"
#include "memtable/memtable.h"

namespace quarvelle {

// An open segment; defined by the segment reader.
struct SegmentView;
using SegmentHandle = std::shared_ptr<const SegmentView>;

// A segment's sidecar state for one ready declaration, or that the segment recorded none.
enum class RecordedSidecarState : uint8_t { Available = 0, Missing = 1, Unavailable = 2, Unrecorded = 3 };

struct SidecarStateMapKey {
  uint64_t segment_id = 0;
  uint64_t index_id = 0;
  uint8_t target = 0;  // 0 node, 1 edge
  uint8_t kind = 0;    // 0 equality, 1 range

  auto operator<=>(const SidecarStateMapKey&) const = default;
};
// One entry per (open segment, ready declaration), copied from the segments once per rebuild.
using SidecarStateMap = std::map<SidecarStateMapKey, RecordedSidecarState>;

// What the planner statistics and the declared indexes of the open segments are worth to a
// read view; built by the statistics library.
struct SecondaryIndexRuntime;

// A frozen memtable awaiting its flush.
struct ImmutableMemtableSlot {
  std::shared_ptr<Memtable> memtable;
  std::shared_ptr<const DegreeOverlay> degree_overlay;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  // Set once a flush job has been queued for it in this process.
  bool in_flight = false;
};

// A named prune policy with its label resolved to a node label id.
struct ResolvedPrunePolicy {
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<uint32_t> label_id;
};

// What a read consults, rebuilt whenever the set of sources, the declarations or the prune
// policies change; immutable once built.
struct ReadSources {
  std::shared_ptr<Memtable> active_memtable;
  std::vector<ImmutableMemtableSlot> frozen_memtables;  // newest first
  std::vector<SegmentHandle> segments;                  // newest first
  std::vector<SecondaryIndexDeclaration> declarations;
  SecondaryIndexDeclarationMap declaration_map;
  absl::btree_map<std::string, ResolvedPrunePolicy> prune_policies;
  std::optional<DenseVectorConfig> dense_vector;
  std::shared_ptr<const SidecarStateMap> sidecar_states;
  std::shared_ptr<const SecondaryIndexRuntime> index_runtime;
  // The number of the rebuild that produced this record.
  uint64_t generation = 0;
};

// The immutable snapshot a read call loads once and keeps for its length.
struct ReadView {
  std::shared_ptr<const ReadSources> sources;
  std::shared_ptr<const DegreeOverlay> degree_overlay;
  std::shared_ptr<const LabelCatalog> labels;
  // Memtable versions written with a greater sequence are invisible through this view.
  uint64_t visible_seq = 0;
  bool edge_uniqueness = false;
  // Whether the active memtable held neither an edge version nor an edge tombstone when the view
  // was built. It then never shows the view one: every write it takes later gets a sequence
  // above visible_seq, and one applied before shows in it before visible_seq reaches it.
  bool active_holds_no_edges = false;
};

}  // namespace quarvelle
