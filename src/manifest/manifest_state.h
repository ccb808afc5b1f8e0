// The database manifest as a plain value: the root record of a database directory. It names the
// live segments and holds the label token tables, the id and sequence counters, the log
// generations, the pending flush epochs, the dense-vector configuration, the prune policies and
// the declared property indexes. Copying it copies everything inside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/btree_map.h>

#include "core/index_decl.h"
#include "core/options.h"

namespace quarvelle {

// Label name to label token id, ordered by the names' bytes.
using LabelTokenTable = absl::btree_map<std::string, uint32_t>;

inline constexpr uint32_t kSegmentFormatVersion = 10;
inline constexpr uint32_t kLabelTokenSchemaVersion = 1;
inline constexpr uint32_t kManifestFormatVersion = 1;

struct SegmentInfo {
  uint64_t id = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint32_t segment_format_version = 0;
  std::array<uint8_t, 32> segment_data_id{};

  bool operator==(const SegmentInfo&) const = default;
};

struct PrunePolicy {
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<std::string> label;

  // Floats compare as values here (NaN never equals itself), as everywhere else.
  bool operator==(const PrunePolicy&) const = default;
};

enum class FlushEpochState : uint8_t { FrozenPendingFlush, PublishedPendingRetire };

struct FlushEpochMeta {
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  FlushEpochState state = FlushEpochState::FrozenPendingFlush;
  std::optional<uint64_t> segment_id;

  bool operator==(const FlushEpochMeta&) const = default;
};

// The manifest's record of one declared property index is the engine's declaration itself.
using SecondaryIndexManifestEntry = SecondaryIndexDeclaration;

// Field order is the order of the members in the stored text.
struct ManifestState {
  uint32_t version = 0;
  uint32_t label_token_schema_version = 0;
  LabelTokenTable node_label_tokens;
  LabelTokenTable edge_label_tokens;
  uint32_t next_node_label_id = 0;
  uint32_t next_edge_label_id = 0;
  std::vector<SegmentInfo> segments;
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;
  std::optional<DenseVectorConfig> dense_vector;
  absl::btree_map<std::string, PrunePolicy> prune_policies;
  uint64_t next_engine_seq = 0;
  uint64_t next_wal_generation_id = 0;
  uint64_t active_wal_generation_id = 0;
  std::vector<FlushEpochMeta> pending_flush_epochs;
  std::vector<SecondaryIndexManifestEntry> secondary_indexes;
  uint64_t next_secondary_index_id = 0;

  bool operator==(const ManifestState&) const = default;
};

// The manifest of a database that has never held anything.
inline ManifestState fresh_manifest_state() {
  ManifestState m;
  m.version = kManifestFormatVersion;
  m.label_token_schema_version = kLabelTokenSchemaVersion;
  m.next_node_label_id = 1;
  m.next_edge_label_id = 1;
  m.next_node_id = 1;
  m.next_edge_id = 1;
  m.next_secondary_index_id = 1;
  return m;
}

// Variant names as stored (case-sensitive) and as shown in messages.
std::string_view flush_epoch_state_name(FlushEpochState state);
std::string_view secondary_index_kind_name(SecondaryIndexKind kind);
std::string_view secondary_index_state_name(SecondaryIndexState state);
std::string_view secondary_index_target_variant_name(SecondaryIndexTarget::Entity entity);

}  // namespace quarvelle
