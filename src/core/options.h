// The tuning choices a database is opened with. They live in the engine, unchanged, for as long
// as the database is open; the dense-vector part is also recorded in the manifest so that a
// database keeps the vector layout it was created with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvelle {

inline constexpr uint64_t kDefaultGroupCommitIntervalMs = 50;
inline constexpr uint64_t kDefaultGroupCommitSoftTriggerBytes = 2097152;  // 2 MiB
inline constexpr uint64_t kDefaultGroupCommitHardCapBytes = 16777216;     // 16 MiB

// How log appends become durable. Immediate syncs every append; GroupCommit batches appends and
// syncs on a timer or when enough bytes are pending. The byte and interval fields are meaningful
// for GroupCommit only and are ignored (and not compared) for Immediate.
struct WalSyncMode {
  enum class Kind : uint8_t { Immediate = 0, GroupCommit = 1 };

  Kind kind = Kind::GroupCommit;
  uint64_t interval_ms = kDefaultGroupCommitIntervalMs;
  uint64_t soft_trigger_bytes = kDefaultGroupCommitSoftTriggerBytes;
  uint64_t hard_cap_bytes = kDefaultGroupCommitHardCapBytes;

  static WalSyncMode immediate();
  static WalSyncMode group_commit(uint64_t interval_ms = kDefaultGroupCommitIntervalMs,
                                  uint64_t soft_trigger_bytes = kDefaultGroupCommitSoftTriggerBytes,
                                  uint64_t hard_cap_bytes = kDefaultGroupCommitHardCapBytes);

  bool is_immediate() const { return kind == Kind::Immediate; }
  bool is_group_commit() const { return kind == Kind::GroupCommit; }

  bool operator==(const WalSyncMode& other) const;
};

// The open-time checks of a GroupCommit mode; Immediate has nothing to check.
void validate_wal_sync_mode(const WalSyncMode& mode);

enum class DenseVectorMetric : uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

// "Cosine", "Euclidean", "DotProduct": the names the manifest records and the text form shows.
std::string_view dense_vector_metric_name(DenseVectorMetric metric);
std::optional<DenseVectorMetric> dense_vector_metric_from_name(std::string_view name);

// The largest `m` whose level-0 lists (2 * m entries) fit the graph file's 16-bit counts.
inline constexpr uint16_t kMaxHnswM = 32767;

struct HnswConfig {
  uint16_t m = 16;
  uint16_t ef_construction = 200;

  bool operator==(const HnswConfig&) const = default;
};

struct DenseVectorConfig {
  uint32_t dimension = 0;
  DenseVectorMetric metric = DenseVectorMetric::Cosine;
  HnswConfig hnsw;

  bool operator==(const DenseVectorConfig&) const = default;
};

// Checks dimension, m and ef_construction; leaves the configuration as it is.
void validate_dense_vector_config(const DenseVectorConfig& config);

// The open-time checks of the manifest's and the requested dense configuration: each present one
// is validated (the manifest's first), and when both are present they must be equal.
void check_dense_vector_configs(const std::optional<DenseVectorConfig>& manifest,
                                const std::optional<DenseVectorConfig>& requested);

// DenseVectorConfig { dimension: 128, metric: Cosine, hnsw: HnswConfig { m: 16, ef_construction: 200 } }
void append_dense_vector_config(std::string& out, const DenseVectorConfig& config);
// HnswConfig { m: 16, ef_construction: 200 }
void append_hnsw_config(std::string& out, const HnswConfig& config);
std::string dense_vector_config_text(const DenseVectorConfig& config);

struct DbOptions {
  bool create_if_missing = true;
  bool edge_uniqueness = false;
  uint64_t memtable_flush_threshold = 134217728;  // 128 MiB
  uint32_t compact_after_n_flushes = 4;
  WalSyncMode wal_sync_mode;                       // GroupCommit with its defaults
  uint64_t memtable_hard_cap_bytes = 536870912;    // 512 MiB
  uint64_t max_immutable_memtables = 4;
  std::optional<DenseVectorConfig> dense_vector;
};

}  // namespace quarvelle
