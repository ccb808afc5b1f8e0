// The cost of an edge to the searches by weight: its own stored weight when the weight field is
// "weight", else a numeric property of the edge, read once per edge per request. Only finite,
// non-negative costs may enter a sum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "access/source_list.h"

namespace quarvelle {

// Edge id to the weight read from its property.
using EdgeWeightCache = absl::flat_hash_map<uint64_t, double>;

// The weight of one edge under `weight_field`. InvalidOperation "edge {} not found during weight
// extraction", "edge {} has no property '{}'" or "weight field '{}' is not numeric on edge {}";
// a failed read travels out unchanged. Ints are rounded to the nearest double; floats (NaN and
// infinities too) are taken as they are.
double extract_edge_weight(const SourceList& list, uint64_t edge_id, float stored_weight,
                           std::string_view weight_field, EdgeWeightCache& cache);

// InvalidOperation "invalid edge weight (negative, NaN, or infinite); Dijkstra requires finite
// non-negative weights" unless `weight` is finite and not below zero (-0.0 passes).
void check_edge_weight(double weight);

// The weights one search reads: extraction and test together, with the request's cache.
class EdgeWeights {
 public:
  EdgeWeights(const SourceList& list, std::string weight_field)
      : list_(list), field_(std::move(weight_field)), own_weight_(field_ == "weight") {}

  double operator()(uint64_t edge_id, float stored_weight) {
    const double w = own_weight_ ? static_cast<double>(stored_weight)
                                 : extract_edge_weight(list_, edge_id, stored_weight, field_, cache_);
    check_edge_weight(w);
    return w;
  }

 private:
  SourceList list_;
  std::string field_;
  bool own_weight_;
  EdgeWeightCache cache_;
};

}  // namespace quarvelle
