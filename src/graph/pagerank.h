// Personalized PageRank over one read view: the stationary probability of a walk that follows
// out-edges in proportion to their weights and, with probability 1 - damping, jumps back to a
// seed chosen uniformly. Exact power iteration over everything the seeds reach, or approximate
// forward push that moves residual mass only from nodes holding enough of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "access/read_snapshot.h"

namespace quarvelle {

enum class PprAlgorithm : uint8_t { Exact, Approx };

// "exact" or "approx".
const char* ppr_algorithm_name(PprAlgorithm algorithm);

// Always complete: the caller has filled in its defaults.
struct PprRequest {
  PprAlgorithm algorithm = PprAlgorithm::Exact;
  double damping_factor = 0.85;
  uint32_t max_iterations = 20;
  double epsilon = 1e-6;
  double approx_residual_tolerance = 1e-5;
  // Edge label names; absent or empty: every label.
  std::optional<std::vector<std::string>> edge_label_filter;
  // Absent: the whole ranking.
  std::optional<uint64_t> max_results;
};

struct PprApproxMeta {
  double residual_tolerance = 0.0;
  uint64_t pushes = 0;
  // The largest residual left, never below 0.0.
  double max_remaining_residual = 0.0;

  bool operator==(const PprApproxMeta&) const = default;
};

struct PprOutcome {
  // (node id, score), score descending, then node id ascending; only scores above 0.
  std::vector<std::pair<uint64_t, double>> ranked;
  uint32_t iterations = 0;  // power-iteration passes; always 0 for Approx
  bool converged = true;
  PprAlgorithm algorithm = PprAlgorithm::Exact;
  std::optional<PprApproxMeta> approx;  // Approx only
};

// The most pushes an approximate call makes before it stops with `converged` false, for a valid
// damping factor and tolerance.
uint64_t approx_push_cap(double damping_factor, double tolerance);

// Seeds in any order, repeats allowed; only live ones take part (prune policies do not apply to
// them). No seed at all: the empty outcome without any check. Otherwise InvalidOperation
// "damping_factor must be in (0.0, 1.0)" and, for Approx, "approx_residual_tolerance must be >
// 0.0", before anything is read. Errors of the label resolution and of the reads travel out.
PprOutcome personalized_pagerank(const ReadView& view, std::span<const uint64_t> seed_node_ids,
                                 const PprRequest& request);

// The same with an explicit push cap for Approx (approx_push_cap otherwise).
PprOutcome personalized_pagerank(const ReadView& view, std::span<const uint64_t> seed_node_ids,
                                 const PprRequest& request, uint64_t approx_max_pushes);

}  // namespace quarvelle
