#include "core/vector_check.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "core/engine_error.h"

namespace quarvelle {

namespace {

// Up to this many pairs an insertion sort beats the general sort (and keeps equal dimensions in
// input order, though nothing relies on that).
constexpr size_t kInsertionSortMaxPairs = 20;

[[noreturn]] void fail_non_finite(std::string_view what) {
  throw EngineError::invalid_operation(fmt::format("{} contains NaN or infinite value", what));
}

void sort_by_dimension(SparseVector& pairs) {
  const auto by_dimension = [](const std::pair<uint32_t, float>& a,
                               const std::pair<uint32_t, float>& b) { return a.first < b.first; };
  if (pairs.size() > kInsertionSortMaxPairs) {
    std::sort(pairs.begin(), pairs.end(), by_dimension);
    return;
  }
  for (size_t i = 1; i < pairs.size(); ++i) {
    const auto item = pairs[i];
    size_t j = i;
    for (; j > 0 && pairs[j - 1].first > item.first; --j) pairs[j] = pairs[j - 1];
    pairs[j] = item;
  }
}

}  // namespace

void check_dense_vector(std::span<const float> values, const DenseVectorConfig& config) {
  validate_dense_vector_config(config);
  if (values.size() != config.dimension) {
    throw EngineError::invalid_operation(
        fmt::format("dense vector length {} does not match configured dimension {}", values.size(),
                    config.dimension));
  }
  for (float v : values) {
    if (!std::isfinite(v)) fail_non_finite("dense vector");
  }
}

std::optional<SparseVector> check_sparse_vector(SparseVector pairs) {
  if (pairs.empty()) return std::nullopt;
  for (const auto& [dimension, weight] : pairs) {
    if (!std::isfinite(weight)) fail_non_finite("sparse vector");
    // -0.0 compares equal to 0 and passes.
    if (weight < 0.0f) {
      throw EngineError::invalid_operation("sparse vector weights must be non-negative");
    }
  }
  sort_by_dimension(pairs);
  // Merge runs of one dimension and drop zero sums in one pass; the write position never passes
  // the read position, so the list is compacted in place.
  size_t out = 0;
  size_t i = 0;
  while (i < pairs.size()) {
    const uint32_t dimension = pairs[i].first;
    float sum = pairs[i].second;
    size_t j = i + 1;
    for (; j < pairs.size() && pairs[j].first == dimension; ++j) sum += pairs[j].second;
    i = j;
    if (sum == 0.0f) continue;
    // Finite non-negative weights can only overflow to +inf.
    if (!std::isfinite(sum)) fail_non_finite("sparse vector");
    pairs[out++] = {dimension, sum};
  }
  if (out == 0) return std::nullopt;
  pairs.resize(out);
  return pairs;
}

CheckedVectors check_vector_writes(const std::optional<DenseVectorConfig>& config,
                                   const std::optional<DenseVector>& dense,
                                   const std::optional<SparseVector>& sparse) {
  CheckedVectors result;
  if (dense) {
    if (!config) {
      throw EngineError::invalid_operation(
          "dense vector writes require DbOptions::dense_vector to be configured");
    }
    check_dense_vector(*dense, *config);
    result.dense = *dense;
  }
  if (sparse) result.sparse = check_sparse_vector(*sparse);
  return result;
}

}  // namespace quarvelle
