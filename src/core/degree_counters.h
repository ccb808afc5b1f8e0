// The degree counters of one node: what the degree overlay of a memtable keeps and what a segment's
// degree sidecar stores per node.
#pragma once

#include <cstdint>

namespace quarvelle {

// Deltas: single maps may hold negative values; only the sum over all sources means anything.
struct DegreeCounters {
  int64_t out_count = 0;
  int64_t in_count = 0;
  double out_weight = 0.0;
  double in_weight = 0.0;
  int64_t self_loop_count = 0;
  double self_loop_weight = 0.0;
  int64_t bounded_edge_count = 0;

  // -0.0 counts as zero, NaN does not.
  bool all_zero() const {
    return out_count == 0 && in_count == 0 && self_loop_count == 0 && bounded_edge_count == 0 &&
           out_weight == 0.0 && in_weight == 0.0 && self_loop_weight == 0.0;
  }
  void add(const DegreeCounters& d) {
    out_count += d.out_count;
    in_count += d.in_count;
    out_weight += d.out_weight;
    in_weight += d.in_weight;
    self_loop_count += d.self_loop_count;
    self_loop_weight += d.self_loop_weight;
    bounded_edge_count += d.bounded_edge_count;
  }
};

// The integer counters alone, without the weight sums: all that a degree needs.
struct DegreeCounts {
  int64_t out_count = 0;
  int64_t in_count = 0;
  int64_t self_loop_count = 0;
  int64_t bounded_edge_count = 0;

  void add(const DegreeCounts& d) {
    out_count += d.out_count;
    in_count += d.in_count;
    self_loop_count += d.self_loop_count;
    bounded_edge_count += d.bounded_edge_count;
  }
  bool operator==(const DegreeCounts&) const = default;
};

}  // namespace quarvelle
