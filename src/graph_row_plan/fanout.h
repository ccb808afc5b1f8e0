// The hop-by-hop fanout simulation by which anchor alternatives of a required segment are costed:
// starting from an anchor's candidates, the remaining edges of the segment are bound greedily,
// each hop's fanout taken from the read view's adjacency statistics rolled up over its segments.
// Statistics only order legal choices: missing or stale ones lower the confidence, clear the
// completeness flag and leave the decision to the deterministic tie-breakers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "access/read_snapshot.h"
#include "graph_row_plan/plan_pattern.h"
#include "stats/planner_stats_model.h"

namespace quarvelle {

struct HopFanoutStats {
  std::string key;
  uint64_t average = 0;
  uint64_t p99 = 0;
  uint64_t max = 0;
  // The adjacency entries the statistics count in all: what one hop can add beyond the
  // average, however many of the bound rows land on hubs.
  uint64_t total_edges = 0;
  // 0 fresh, 1 stale or partial, 2 missing.
  uint8_t staleness = 0;
  // 0 low, 1 medium, 2 high, 3 unknown.
  uint8_t hub_risk = 0;
  // 0 best to 4 worst.
  uint8_t confidence = 0;

  bool operator==(const HopFanoutStats&) const = default;
};

struct FanoutSimulation {
  std::vector<uint64_t> edge_order;
  std::vector<std::pair<uint64_t, EdgeSourceMode>> edge_modes;
  CandidateCost anchor_cost;
  std::string anchor_key;
  uint64_t estimated_work = 0;
  uint64_t simulated_frontier = 0;
  uint64_t source_rank = 0;
  bool complete = true;
  bool frontier_cap = false;
  uint8_t confidence = 0;
  uint8_t staleness = 0;
  uint8_t hub_risk = 0;
};

// What the simulation derives of a hop that depends only on the edge and on which end is bound:
// the statistics after their downgrade and the hop keys. Shared by the simulations of every
// anchor of one segment, which meet the same hops again and again.
struct FanoutCache {
  struct Adjacency {
    HopFanoutStats stats;
    std::string key;
    bool reads_properties = false;
  };
  // By (edge index, 0 when `from` is the bound end, 1 when `to` is).
  std::map<std::pair<uint64_t, uint8_t>, Adjacency> adjacency;
  std::map<uint64_t, std::string> source_keys;
  std::optional<bool> live_edges;
};

// Fails with InvalidOperation "graph row edge references missing node alias '{}'" for a ready
// edge whose endpoint the pattern's alias map does not know.
FanoutSimulation simulate_anchor_fanout(const ReadView& view, bool temporal, const PlannerPattern& pattern,
                                        std::span<const uint64_t> segment_edges,
                                        std::set<std::string, std::less<>> bound_aliases,
                                        std::vector<bool> bound_edges, CandidateCost anchor_cost,
                                        uint64_t anchor_estimate, std::string anchor_key,
                                        FanoutCache* cache = nullptr);

// The rolled-up statistics of one direction and label (none: every label), none without them.
// `bound_ids` are the explicit ids of the bound endpoint, tested against the top hubs.
std::optional<HopFanoutStats> lookup_hop_fanout_stats(const ReadView& view, PlannerStatsDirection direction,
                                                      std::optional<uint32_t> label_id,
                                                      uint8_t initial_staleness, uint8_t initial_confidence,
                                                      std::string key,
                                                      const std::optional<std::vector<uint64_t>>& bound_ids);

// Why fanout figures of this view are downgraded or missing, each note at most once.
std::vector<std::string> fanout_rollup_notes(const ReadView& view, bool temporal);

// Whether a memtable of the view holds a live edge, which no adjacency rollup represents.
bool memtables_hold_live_edges(const ReadView& view);

}  // namespace quarvelle
