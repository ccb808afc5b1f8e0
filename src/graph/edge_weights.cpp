/*
 * Prices an edge from its stored weight or a numeric property, and rejects costs that cannot enter
 * a sum. Extraction does not test the value, so a negative or NaN property is returned and cached;
 * EdgeWeights therefore runs the check after each extraction, cache hits included.
 */
#include "graph/edge_weights.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "read/point_reads.h"

namespace quarvelle {

double extract_edge_weight(const SourceList& list, uint64_t edge_id, float stored_weight,
                           std::string_view weight_field, EdgeWeightCache& cache) {
  if (weight_field == "weight") return static_cast<double>(stored_weight);
  // The key is the edge id alone, so a cache must stay with one weight field, or another
  // property's value would come back.
  if (const auto it = cache.find(edge_id); it != cache.end()) return it->second;
  const std::optional<EdgeRecord> record = get_edge_record(list, edge_id);
  if (!record) {
    throw EngineError::invalid_operation(
        fmt::format("edge {} not found during weight extraction", edge_id));
  }
  const PropValue* value = record->props.find(weight_field);
  if (value == nullptr) {
    throw EngineError::invalid_operation(
        fmt::format("edge {} has no property '{}'", edge_id, weight_field));
  }
  double weight = 0.0;
  switch (value->kind()) {
    case PropKind::Int:
      weight = static_cast<double>(value->as_int());
      break;
    case PropKind::UInt:
      weight = static_cast<double>(value->as_uint());
      break;
    case PropKind::Float:
      weight = value->as_float();
      break;
    default:
      throw EngineError::invalid_operation(
          fmt::format("weight field '{}' is not numeric on edge {}", weight_field, edge_id));
  }
  // Reached only after a numeric read, so an edge that failed is read again next time.
  cache.emplace(edge_id, weight);
  return weight;
}

void check_edge_weight(double weight) {
  // NaN compares false with 0.0, so the sign test alone would let it through.
  if (!std::isfinite(weight) || weight < 0.0) {
    throw EngineError::invalid_operation(
        "invalid edge weight (negative, NaN, or infinite); Dijkstra requires finite non-negative "
        "weights");
  }
}

}  // namespace quarvelle
