/*
 * Builds and compares WAL sync modes, checks them and dense vector configurations, and renders the
 * latter as text. The factories check nothing, so a mode's numbers are tested only when it goes
 * through the validator. Each validator throws an invalid-operation EngineError at the first rule
 * broken, so the order of its tests decides which message a caller sees. The text writers append
 * to a caller's string and nest, and the mismatch error is built from them.
 */
#include "core/options.h"

#include <iterator>

#include <fmt/format.h>

#include "core/engine_error.h"

namespace quarvelle {

WalSyncMode WalSyncMode::immediate() {
  WalSyncMode mode;
  mode.kind = Kind::Immediate;
  return mode;
}

WalSyncMode WalSyncMode::group_commit(uint64_t interval_ms, uint64_t soft_trigger_bytes,
                                      uint64_t hard_cap_bytes) {
  WalSyncMode mode;
  mode.kind = Kind::GroupCommit;
  mode.interval_ms = interval_ms;
  mode.soft_trigger_bytes = soft_trigger_bytes;
  mode.hard_cap_bytes = hard_cap_bytes;
  return mode;
}

bool WalSyncMode::operator==(const WalSyncMode& other) const {
  if (kind != other.kind) return false;
  // The interval and byte thresholds have no bearing on Immediate, so two such modes are equal
  // whatever those fields hold.
  if (kind == Kind::Immediate) return true;
  return interval_ms == other.interval_ms && soft_trigger_bytes == other.soft_trigger_bytes &&
         hard_cap_bytes == other.hard_cap_bytes;
}

void validate_wal_sync_mode(const WalSyncMode& mode) {
  // Immediate passes unchecked, even with zero thresholds.
  if (!mode.is_group_commit()) return;
  if (mode.interval_ms == 0) {
    throw EngineError::invalid_operation("GroupCommit interval_ms must be > 0");
  }
  if (mode.soft_trigger_bytes == 0) {
    throw EngineError::invalid_operation("GroupCommit soft_trigger_bytes must be > 0");
  }
  if (mode.hard_cap_bytes == 0) {
    throw EngineError::invalid_operation("GroupCommit hard_cap_bytes must be > 0");
  }
  // The cap must be strictly larger: with a soft trigger of 4096, a cap of 4096 throws and 4097
  // passes.
  if (mode.hard_cap_bytes <= mode.soft_trigger_bytes) {
    throw EngineError::invalid_operation(
        fmt::format("GroupCommit hard_cap_bytes ({}) must be > soft_trigger_bytes ({})",
                    mode.hard_cap_bytes, mode.soft_trigger_bytes));
  }
}

std::string_view dense_vector_metric_name(DenseVectorMetric metric) {
  switch (metric) {
    case DenseVectorMetric::Cosine: return "Cosine";
    case DenseVectorMetric::Euclidean: return "Euclidean";
    case DenseVectorMetric::DotProduct: return "DotProduct";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return "Unknown";
}

// Inverts the naming function by trying each metric's name, so the spellings live in one place.
// The match is exact: "cosine" and "Unknown" both give nullopt.
std::optional<DenseVectorMetric> dense_vector_metric_from_name(std::string_view name) {
  for (auto metric :
       {DenseVectorMetric::Cosine, DenseVectorMetric::Euclidean, DenseVectorMetric::DotProduct}) {
    if (dense_vector_metric_name(metric) == name) return metric;
  }
  return std::nullopt;
}

void validate_dense_vector_config(const DenseVectorConfig& config) {
  if (config.dimension == 0) {
    throw EngineError::invalid_operation("dense vector dimension must be > 0");
  }
  if (config.hnsw.m == 0) {
    throw EngineError::invalid_operation("dense HNSW m must be > 0");
  }
  if (config.hnsw.ef_construction == 0) {
    throw EngineError::invalid_operation("dense HNSW ef_construction must be > 0");
  }
  // Equality is allowed: with m = 16, an ef_construction of 16 passes and 15 throws.
  if (config.hnsw.ef_construction < config.hnsw.m) {
    throw EngineError::invalid_operation(
        fmt::format("dense HNSW ef_construction ({}) must be >= m ({})",
                    config.hnsw.ef_construction, config.hnsw.m));
  }
  // Last, so that a configuration the earlier checks refuse keeps their message. A level-0
  // list holds up to 2 * m neighbours behind a 16-bit count in the graph file.
  if (config.hnsw.m > kMaxHnswM) {
    throw EngineError::invalid_operation(
        fmt::format("dense HNSW m ({}) must be <= {}", config.hnsw.m, kMaxHnswM));
  }
}

void check_dense_vector_configs(const std::optional<DenseVectorConfig>& manifest,
                                const std::optional<DenseVectorConfig>& requested) {
  // Each side is validated before the two are compared, so an invalid manifest is reported ahead
  // of a bad request or a mismatch. With either side absent there is nothing to compare.
  if (manifest) validate_dense_vector_config(*manifest);
  if (requested) validate_dense_vector_config(*requested);
  if (manifest && requested && *manifest != *requested) {
    throw EngineError::invalid_operation(
        fmt::format("dense vector configuration mismatch: manifest has {}, open requested {}",
                    dense_vector_config_text(*manifest), dense_vector_config_text(*requested)));
  }
}

void append_hnsw_config(std::string& out, const HnswConfig& config) {
  // Doubled braces are fmt's escape for literal ones, giving for example "HnswConfig { m: 16,
  // ef_construction: 200 }".
  fmt::format_to(std::back_inserter(out), "HnswConfig {{ m: {}, ef_construction: {} }}", config.m,
                 config.ef_construction);
}

void append_dense_vector_config(std::string& out, const DenseVectorConfig& config) {
  fmt::format_to(std::back_inserter(out), "DenseVectorConfig {{ dimension: {}, metric: {}, hnsw: ",
                 config.dimension, dense_vector_metric_name(config.metric));
  append_hnsw_config(out, config.hnsw);
  // Closes the brace opened before the nested HNSW text; append does no formatting, so this brace
  // stays single.
  out.append(" }");
}

std::string dense_vector_config_text(const DenseVectorConfig& config) {
  std::string out;
  append_dense_vector_config(out, config);
  return out;
}

}  // namespace quarvelle
