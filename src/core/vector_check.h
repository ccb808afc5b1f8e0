// The checks every node vector passes before it is written (and every query vector before it is
// searched), which also bring a sparse vector into its one stored form: ascending dimensions,
// each once, every weight finite and greater than zero, never empty.
#pragma once

#include <optional>
#include <span>

#include "core/options.h"
#include "core/records.h"

namespace quarvelle {

struct CheckedVectors {
  std::optional<DenseVector> dense;
  std::optional<SparseVector> sparse;
};

// The dense input is checked first, the sparse one only after the dense one passed. Absent
// inputs stay absent; a sparse input that normalises to no pairs becomes absent.
CheckedVectors check_vector_writes(const std::optional<DenseVectorConfig>& config,
                                   const std::optional<DenseVector>& dense,
                                   const std::optional<SparseVector>& sparse);

// The configuration itself, then the length, then every value finite.
void check_dense_vector(std::span<const float> values, const DenseVectorConfig& config);

// Takes the pairs over, sorts them by dimension in place, sums the weights of repeated
// dimensions and drops zero weights. Nothing when no pair remains.
std::optional<SparseVector> check_sparse_vector(SparseVector pairs);

}  // namespace quarvelle
