/*
 * Estimates how many rows and how much work follow from starting a segment at one anchor.
 * Adjacency rollups give a fanout for an edge and side, with ranks for staleness, hub risk and
 * confidence in which a larger number is worse. simulate_anchor_fanout then walks the segment
 * greedily, placing one reachable edge per round and feeding the resulting row count into the
 * next. The view is only read; the state that outlives a call is the caller's FanoutCache. Row and
 * work estimates saturate, so huge figures stay huge instead of wrapping.
 */
#include "graph_row_plan/fanout.h"

#include <algorithm>
#include <limits>

#include "graph_row_plan/text_format.h"
#include <fmt/format.h>

#include "access/source_list.h"
#include "core/engine_error.h"
#include "memtable/memtable_probes.h"
#include "stats/index_runtime.h"
#include "graph/path_scope.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

using RollupKey = std::pair<PlannerStatsDirection, std::optional<uint32_t>>;

// A label of nullopt selects the rollup over all labels of the direction. Null means there is no
// index runtime or no rollup for the key, which is not the same as a rollup counting zero edges.
// The pointer refers into the runtime's map and must not outlive it.
const AdjacencyStatsAggregate* rollup_entry(const ReadView& view, PlannerStatsDirection direction,
                                            std::optional<uint32_t> label) {
  const SecondaryIndexRuntime* runtime = view.sources->index_runtime.get();
  if (runtime == nullptr) return nullptr;
  const auto it = runtime->adjacency_aggregates.find(RollupKey{direction, label});
  return it == runtime->adjacency_aggregates.end() ? nullptr : &it->second;
}

// Some segment's statistics for the key are partial or stale: a segment left out of them, or
// one without loaded statistics at all.
bool rollup_partial(const ReadView& view, const AdjacencyStatsAggregate& entry) {
  if (!entry.coverage.excluded.empty()) return true;
  // Dereferenced without a check: an entry comes from this runtime's map, so a caller can hold one
  // only when the runtime exists.
  const SecondaryIndexRuntime& runtime = *view.sources->index_runtime;
  for (const uint64_t id : entry.coverage.uncovered) {
    if (!runtime.stats_coverage.covers(id)) return true;
  }
  return false;
}

std::optional<HopFanoutStats> lookup_stats(const ReadView& view, bool live_edges, PlannerStatsDirection direction,
                                           std::optional<uint32_t> label_id, uint8_t initial_staleness,
                                           uint8_t initial_confidence, std::string key,
                                           const std::optional<std::vector<uint64_t>>& bound_ids);

// Both helpers carry zero counts, and the trailing ranks tell them apart. Missing statistics get
// non-zero ranks, so a hop built on them is not complete; a known zero starts with every rank at
// 0.
HopFanoutStats missing_stats(std::string key) { return {std::move(key), 0, 0, 0, 0, 2, 3, 4}; }
HopFanoutStats zero_stats(std::string key) { return {std::move(key), 0, 0, 0, 0, 0, 0, 0}; }

// Counts add up because a bound row follows the edges of every part, while ranks take the worse
// value, so one stale part makes the whole stale. Averages 3 and 2 give 5; staleness 0 and 1 gives
// 1. The key is left for the caller to set.
void combine_into(HopFanoutStats& into, const HopFanoutStats& part) {
  into.average = saturating_add(into.average, part.average);
  into.p99 = saturating_add(into.p99, part.p99);
  into.max = saturating_add(into.max, part.max);
  into.total_edges = saturating_add(into.total_edges, part.total_edges);
  into.staleness = std::max(into.staleness, part.staleness);
  into.hub_risk = std::max(into.hub_risk, part.hub_risk);
  into.confidence = std::max(into.confidence, part.confidence);
}

std::string_view direction_word(PlannerStatsDirection d) {
  return d == PlannerStatsDirection::Outgoing ? "out" : "in";
}

std::string label_list_text(const std::vector<uint32_t>& labels) {
  return format_text(FMT_COMPILE("[{}]"), fmt::join(labels, ", "));
}

// Goes from precise to coarse: the label's own rollup, then the all-label rollup, then missing
// statistics. No label list means unconstrained, whereas an empty list can match no edge and
// yields a known zero.
HopFanoutStats stats_by_label_filter(const ReadView& view, bool live_edges, PlannerStatsDirection dir,
                                     const std::optional<std::vector<uint32_t>>& labels,
                                     const std::optional<std::vector<uint64_t>>& bound_ids) {
  const std::string_view d = direction_word(dir);
  if (!labels) {
    std::string key = format_text(FMT_COMPILE("{}:global"), d);
    if (auto s = lookup_stats(view, live_edges, dir, std::nullopt, 0, 1, key, bound_ids)) return *s;
    return missing_stats(std::move(key));
  }
  if (labels->empty()) return zero_stats(format_text(FMT_COMPILE("{}:empty-label-filter"), d));
  if (labels->size() == 1) {
    const uint32_t label = labels->front();
    if (auto s = lookup_stats(view, live_edges, dir, label, 0, 1, format_text(FMT_COMPILE("{}:label:{}"), d, label), bound_ids)) {
      return *s;
    }
    // A complete all-label rollup without the label says no segment has such an edge.
    const AdjacencyStatsAggregate* all = rollup_entry(view, dir, std::nullopt);
    // Live memtable edges or partial coverage leave room for edges the rollup has not counted, so
    // absence is concluded only when neither applies.
    if (!live_edges && all != nullptr && !rollup_partial(view, *all)) {
      return zero_stats(format_text(FMT_COMPILE("{}:label:{}:absent"), d, label));
    }
    std::string key = format_text(FMT_COMPILE("{}:global_fallback:{}"), d, label);
    // The all-label figures can exceed those of one label, so they enter with staleness 1 and
    // confidence 3 instead of 0 and 1. The staleness alone keeps a hop built on them from being
    // complete.
    if (auto s = lookup_stats(view, live_edges, dir, std::nullopt, 1, 3, key, bound_ids)) return *s;
    return missing_stats(format_text(FMT_COMPILE("{}:missing:{}"), d, label));
  }
  const std::string list = label_list_text(*labels);
  HopFanoutStats combined = zero_stats(format_text(FMT_COMPILE("{}:labels:{}"), d, list));
  bool all_found = true;
  for (const uint32_t label : *labels) {
    const auto s = lookup_stats(view, live_edges, dir, label, 0, 1, format_text(FMT_COMPILE("{}:label:{}"), d, label), bound_ids);
    // One label without a rollup discards the whole sum, because adding up just the labels found
    // would leave out the edges of the others.
    if (!s) {
      all_found = false;
      break;
    }
    combine_into(combined, *s);
  }
  if (all_found) return combined;
  std::string key = format_text(FMT_COMPILE("{}:global_fallback:{}"), d, list);
  if (auto s = lookup_stats(view, live_edges, dir, std::nullopt, 1, 3, key, bound_ids)) return *s;
  return missing_stats(format_text(FMT_COMPILE("{}:missing:{}"), d, list));
}

// Descends through And, Or and Not and stops at the first property predicate. Other leaves give
// false, so a hop filtered on metadata alone is not charged for reading properties.
bool filter_reads_properties(const NormalizedEdgeFilter& filter) {
  using F = NormalizedEdgeFilter;
  return std::visit(
      [](const auto& f) -> bool {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, F::PropertyEquals> || std::is_same_v<T, F::PropertyIn> ||
                      std::is_same_v<T, F::PropertyRange> || std::is_same_v<T, F::PropertyExists> ||
                      std::is_same_v<T, F::PropertyMissing>) {
          return true;
        } else if constexpr (std::is_same_v<T, F::And> || std::is_same_v<T, F::Or>) {
          return std::any_of(f.children.begin(), f.children.end(), filter_reads_properties);
        } else if constexpr (std::is_same_v<T, F::Not>) {
          return filter_reads_properties(f.child());
        } else {
          return false;
        }
      },
      filter.node());
}

// One way to place one edge in the current round: by adjacency from a bound endpoint, or through
// the edge's own candidate source. An edge can offer both, and they compete in the same list.
struct FanoutHop {
  // Owned by the simulation's cache.
  const std::string* key = nullptr;
  // Set for adjacency hops alone. It decides whether the hop's hub risk and confidence are merged
  // into the simulation, so the ranks of a candidate source stay out of those totals.
  bool has_stats = false;
  uint64_t work = 0;
  uint64_t frontier = 0;
  uint64_t source_rank = 0;
  uint64_t edge_index = 0;
  bool complete = false;
  EdgeSourceMode kind = EdgeSourceMode::EndpointAdjacency;
  // 0 when both endpoints are already bound, 1 when the hop binds a new one. It is compared ahead
  // of any cost, so an edge that merely joins bound rows goes before one that can multiply them.
  uint8_t hop_class = 1;
  uint8_t confidence = 0;
  uint8_t hub_risk = 0;
  uint8_t staleness = 0;
};

bool hop_before(const FanoutHop& a, const FanoutHop& b) {
  if (a.hop_class != b.hop_class) return a.hop_class < b.hop_class;
  if (a.complete && b.complete) {
    const auto ka = std::tie(a.work, a.frontier, a.confidence, a.hub_risk, a.staleness, a.source_rank);
    const auto kb = std::tie(b.work, b.frontier, b.confidence, b.hub_risk, b.staleness, b.source_rank);
    if (ka != kb) return ka < kb;
    if (*a.key != *b.key) return *a.key < *b.key;
    return a.edge_index < b.edge_index;
  }
  if (a.edge_index != b.edge_index) return a.edge_index < b.edge_index;
  if (*a.key != *b.key) return *a.key < *b.key;
  return a.source_rank < b.source_rank;
}

// Rows expected per bound row. With average 3 and p99 12, a max of 20 at risk 1 gives 12 + 5 = 17,
// and a max of 40 at risk 2 gives 12 + 20 = 32. With non-zero counts, a risk above 2 yields the
// unknown estimate.
uint64_t fanout_of(const HopFanoutStats& s) {
  if (s.average == 0 && s.p99 == 0 && s.max == 0) return 0;
  switch (s.hub_risk) {
    case 0: return std::max<uint64_t>(s.average, 1);
    case 1: return saturating_add(std::max(s.average, s.p99), s.max / 4);
    case 2: return saturating_add(std::max(s.average, s.p99), s.max / 2);
    default: return kUnknownEstimate;
  }
}

// The rows a hop from `frontier` bound rows yields. A medium or high hub risk pads every bound
// row with part of the largest fanout, as if each of them might be a hub; but the hubs together
// hold no more edges than the statistics count. Unbounded, the padding priced a two-hop from one
// node far above a read of every edge, and the edge anchor that does read them all won. So the
// rows are at most the frontier at the average fanout plus every counted edge once.
uint64_t hop_rows(uint64_t frontier, const HopFanoutStats& s) {
  const uint64_t padded = saturating_mul(frontier, fanout_of(s));
  if (s.hub_risk != 1 && s.hub_risk != 2) return padded;
  // Average 3, p99 12, max 4000 and 5000 edges at risk 2 give a fanout of 2012. One bound row
  // stays at 2012, under the bound of 5003; ten rows pad to 20120 and are cut to 30 + 5000 = 5030.
  const uint64_t bound = saturating_add(saturating_mul(frontier, std::max<uint64_t>(s.average, 1)), s.total_edges);
  return std::min(padded, bound);
}

}  // namespace

// The rollups do not represent memtables, so one live edge there is enough to downgrade the
// figures read from them. The scan stops at the first hit.
bool memtables_hold_live_edges(const ReadView& view) {
  const SourceList list = source_list_of(view);
  for (size_t i = 0; i < list.memtable_count(); ++i) {
    if (memtable_has_live_edge(list.memtable(i))) return true;
  }
  return false;
}

std::optional<HopFanoutStats> lookup_hop_fanout_stats(const ReadView& view, PlannerStatsDirection direction,
                                                      std::optional<uint32_t> label_id,
                                                      uint8_t initial_staleness, uint8_t initial_confidence,
                                                      std::string key,
                                                      const std::optional<std::vector<uint64_t>>& bound_ids) {
  // Scans the memtables on each call; the simulation passes its cached flag to lookup_stats
  // instead.
  return lookup_stats(view, memtables_hold_live_edges(view), direction, label_id, initial_staleness,
                      initial_confidence, std::move(key), bound_ids);
}

namespace {

// None means there is no rollup for the key, and the caller picks the fallback. When bound_ids
// holds more than one id it must be sorted, because hubs are looked up in it by binary search.
std::optional<HopFanoutStats> lookup_stats(const ReadView& view, bool live_edges, PlannerStatsDirection direction,
                                           std::optional<uint32_t> label_id, uint8_t initial_staleness,
                                           uint8_t initial_confidence, std::string key,
                                           const std::optional<std::vector<uint64_t>>& bound_ids) {
  const AdjacencyStatsAggregate* entry = rollup_entry(view, direction, label_id);
  if (entry == nullptr) return std::nullopt;
  HopFanoutStats s;
  s.key = std::move(key);
  // Live memtable edges or partial coverage set the staleness to 1 whatever the caller passed.
  // Live edges also worsen confidence by one step, so a starting 1 becomes 2.
  s.staleness = live_edges || rollup_partial(view, *entry) ? 1 : initial_staleness;
  s.confidence = static_cast<uint8_t>(initial_confidence + (live_edges ? 1 : 0));
  // Rounded up, so a rollup with few edges per source does not drop to 0: 10 edges over 4 sources
  // give 2 + 1 = 3. Testing the remainder avoids the overflow that adding to the total first could
  // cause.
  s.average = entry->source_node_count == 0
                  ? 0
                  : entry->total_edges / entry->source_node_count +
                        (entry->total_edges % entry->source_node_count != 0 ? 1 : 0);
  s.p99 = entry->p99_fanout;
  s.total_edges = entry->total_edges;
  std::optional<uint64_t> hub_hit;
  if (bound_ids && !bound_ids->empty()) {
    for (const NodeFanoutFrequency& hub : entry->top_hubs) {
      const bool hit = bound_ids->size() == 1
                           ? bound_ids->front() == hub.node_id
                           : std::binary_search(bound_ids->begin(), bound_ids->end(), hub.node_id);
      if (hit) hub_hit = std::max<uint64_t>(hub_hit.value_or(0), hub.count);
    }
  }
  // A bound id listed among the top hubs settles the risk at 2. Otherwise it is judged from how
  // far the largest and p99 fanouts stand above the average.
  if (hub_hit) {
    s.max = std::max<uint64_t>(*hub_hit, entry->max_fanout);
    s.hub_risk = 2;
  } else {
    s.max = entry->max_fanout;
    const uint64_t l = std::max<uint64_t>(s.average, 1);
    // From 2^61 up, 8 * l would overflow 64 bits. Below that, average 3 with max 24 gives risk 2,
    // since 8 * 3 <= 24; with p99 12 and max 20 it gives risk 1, since 4 * 3 <= 12.
    if (l >= (uint64_t{1} << 61)) {
      s.hub_risk = 0;
    } else if (8 * l <= entry->max_fanout) {
      s.hub_risk = 2;
    } else if (4 * l <= entry->p99_fanout) {
      s.hub_risk = 1;
    } else {
      s.hub_risk = 0;
    }
  }
  return s;
}

}  // namespace

// Runs rounds until the unbound segment edges are placed or none of the rest can be reached. The
// alias set and edge flags are taken by value because the walk updates them. Every index in
// segment_edges must lie within pattern.edges and appear once: a repeated unbound index would be
// counted twice in to_place but placed once.
FanoutSimulation simulate_anchor_fanout(const ReadView& view, bool temporal, const PlannerPattern& pattern,
                                        std::span<const uint64_t> segment_edges,
                                        std::set<std::string, std::less<>> bound_aliases,
                                        std::vector<bool> bound_edges, CandidateCost anchor_cost,
                                        uint64_t anchor_estimate, std::string anchor_key, FanoutCache* cache) {
  bound_edges.resize(pattern.edges.size(), false);
  size_t to_place = 0;
  for (const uint64_t e : segment_edges) to_place += bound_edges[e] ? 0 : 1;
  FanoutSimulation sim;
  uint64_t frontier = std::min(anchor_estimate, kFrontierClamp);
  sim.frontier_cap = anchor_estimate >= kFrontierClamp;
  uint64_t work = anchor_cost.estimated_work;
  const bool pruning = !view.sources->prune_policies.empty();
  FanoutCache local;
  // A cache shared between anchors must stay with one view, pattern and temporal flag. Its
  // adjacency entries are keyed by edge and side alone, yet hold statistics with the confidence
  // penalties already applied.
  FanoutCache& c = cache != nullptr ? *cache : local;
  if (!c.live_edges) c.live_edges = memtables_hold_live_edges(view);

  size_t placed = 0;
  std::vector<FanoutHop> ready;
  while (placed < to_place) {
    ready.clear();
    for (const uint64_t e : segment_edges) {
      if (bound_edges[e]) continue;
      const PlannerEdge& edge = pattern.edges[e];
      const bool from_bound = bound_aliases.contains(edge.from_alias);
      const bool to_bound = bound_aliases.contains(edge.to_alias);
      // An edge touching no bound alias has to wait; placing a neighbour binds that edge's
      // endpoints and can make this one eligible in a later round.
      if (!from_bound && !to_bound) continue;
      const uint8_t hop_class = from_bound && to_bound ? 0 : 1;
      const std::string& bound_alias = from_bound ? edge.from_alias : edge.to_alias;
      const std::string& other_alias = from_bound ? edge.to_alias : edge.from_alias;
      const bool other_bound = from_bound && to_bound;

      // Endpoint adjacency from the bound endpoint.
      const auto from_node = pattern.node_index.find(edge.from_alias);
      if (from_node == pattern.node_index.end()) {
        throw EngineError::invalid_operation(
            format_text(FMT_COMPILE("graph row edge references missing node alias '{}'"), edge.from_alias));
      }
      const auto to_node = pattern.node_index.find(edge.to_alias);
      if (to_node == pattern.node_index.end()) {
        throw EngineError::invalid_operation(
            format_text(FMT_COMPILE("graph row edge references missing node alias '{}'"), edge.to_alias));
      }
      const PlannerNode& other_node = pattern.nodes[from_bound ? to_node->second : from_node->second];
      // The side is part of the key because the same edge walked from its other end reads other
      // statistics and another node's ids.
      const std::pair<uint64_t, uint8_t> side{e, static_cast<uint8_t>(from_bound ? 0 : 1)};
      auto cached = c.adjacency.find(side);
      if (cached == c.adjacency.end()) {
        const PlannerNode& bound_node = pattern.nodes[from_bound ? from_node->second : to_node->second];
        // From the to side the edge is read backwards, so an Outgoing edge is looked up in the
        // Incoming rollups. Direction Both reads the two directions and adds their figures.
        const Direction scanned = from_bound ? edge.direction : reversed_direction(edge.direction);
        std::vector<PlannerStatsDirection> dirs;
        if (scanned != Direction::Incoming) dirs.push_back(PlannerStatsDirection::Outgoing);
        if (scanned != Direction::Outgoing) dirs.push_back(PlannerStatsDirection::Incoming);
        HopFanoutStats stats = stats_by_label_filter(view, *c.live_edges, dirs[0], edge.label_ids, bound_node.ids);
        if (dirs.size() == 2) {
          const HopFanoutStats second =
              stats_by_label_filter(view, *c.live_edges, dirs[1], edge.label_ids, bound_node.ids);
          std::string key = format_text(FMT_COMPILE("{}:{}"), stats.key, second.key);
          combine_into(stats, second);
          stats.key = std::move(key);
        }
        const bool reads_properties = filter_reads_properties(edge.filter);
        // Temporal filtering, prune policies and property predicates can each drop rows that the
        // rollups still count, so each worsens confidence by one step, up to 4. A confidence of 1
        // with two of them becomes 3.
        const unsigned steps = (temporal ? 1u : 0u) + (pruning ? 1u : 0u) + (reads_properties ? 1u : 0u);
        if (steps > 0) stats.confidence = static_cast<uint8_t>(std::min(stats.confidence + steps, 4u));
        std::string key =
            format_text(FMT_COMPILE("adjacency:{}:{}:{}:{}:{}"), edge.name(), bound_alias, other_alias, stats.key, e);
        cached = c.adjacency.emplace(side,
                                     FanoutCache::Adjacency{std::move(stats), std::move(key), reads_properties})
                     .first;
      }
      const HopFanoutStats& stats = cached->second.stats;
      const bool reads_properties = cached->second.reads_properties;
      const uint64_t next = hop_rows(frontier, stats);
      uint64_t scaled = next;
      // Scales the rows by the share of nodes the other endpoint's pattern is estimated to keep,
      // rounded up: 200 rows at 30 of 1000 give 6. The result is at least 1 but not above next, so
      // zero rows stay zero. The 128-bit product keeps the multiplication from overflowing before
      // it is capped.
      if (!other_bound && other_node.selectivity && other_node.selectivity->reference > 0) {
        const unsigned __int128 product =
            static_cast<unsigned __int128>(next) * other_node.selectivity->estimate;
        const uint64_t bounded = product > kMaxU64 ? kMaxU64 : static_cast<uint64_t>(product);
        const uint64_t r = other_node.selectivity->reference;
        const uint64_t ratio = bounded / r + (bounded % r != 0 ? 1 : 0);
        scaled = std::min(next, std::max<uint64_t>(1, ratio));
      }
      FanoutHop adjacency;
      adjacency.has_stats = true;
      // With a property filter, the rows before endpoint selectivity are charged on top, as in 6 +
      // 200 = 206 for the example above.
      adjacency.work = reads_properties ? saturating_add(scaled, next) : scaled;
      adjacency.frontier = other_bound ? frontier : std::min(adjacency.work, kFrontierClamp);
      adjacency.source_rank = 2;
      adjacency.edge_index = e;
      // Any staleness, whether from live memtable edges, partial coverage or the all-label
      // fallback, makes the hop incomplete, and through it the whole simulation.
      adjacency.complete = stats.staleness == 0;
      adjacency.kind = EdgeSourceMode::EndpointAdjacency;
      adjacency.hop_class = hop_class;
      adjacency.confidence = stats.confidence;
      adjacency.hub_risk = stats.hub_risk;
      adjacency.staleness = stats.staleness;
      // These pointers stay in ready while later edges add cache entries, so the cache's
      // containers must not move their elements on insertion.
      adjacency.key = &cached->second.key;
      ready.push_back(std::move(adjacency));

      // The edge's own candidate source, joined to the bound rows.
      if (edge.source.kind == EdgeSourcePlan::Kind::NeedsFullScan) continue;
      const bool estimated = edge.source.kind == EdgeSourcePlan::Kind::Estimated;
      const uint64_t base = estimated ? std::max<uint64_t>(edge.source.estimate, 1) : kUnknownEstimate;
      FanoutHop source;
      // An estimated source costs twice its rows plus its own work: 50 rows with work 60 give 160.
      // An estimate of 0 is counted as 1 row.
      source.work = saturating_add(estimated ? saturating_mul(2, base) : kDoubledUnknownEstimate,
                                   edge.source.cost.estimated_work);
      source.frontier = other_bound ? frontier : std::min(base, kFrontierClamp);
      source.complete = estimated;
      source.confidence = edge.source.cost.confidence;
      source.hub_risk = 0;
      source.staleness = 2;
      source.source_rank = edge.source.cost.source_rank;
      source.edge_index = e;
      source.kind = EdgeSourceMode::EdgeCandidateSource;
      source.hop_class = hop_class;
      auto source_key = c.source_keys.find(e);
      if (source_key == c.source_keys.end()) {
        source_key =
            c.source_keys.emplace(e, format_text(FMT_COMPILE("bound-edge-source:{}:{}:{}"), edge.name(), e, edge.source.description))
                .first;
      }
      source.key = &source_key->second;
      ready.push_back(std::move(source));
    }
    // The remaining edges have no path to the bound aliases; leaving here keeps the loop from
    // spinning without progress.
    if (ready.empty()) break;
    std::stable_sort(ready.begin(), ready.end(), hop_before);
    // Refers into ready, so everything needed from the hop must be taken before the next round
    // clears the list.
    const FanoutHop& hop = ready.front();
    const PlannerEdge& edge = pattern.edges[hop.edge_index];
    bound_edges[hop.edge_index] = true;
    bound_aliases.insert(edge.from_alias);
    bound_aliases.insert(edge.to_alias);
    sim.edge_order.push_back(hop.edge_index);
    sim.edge_modes.emplace_back(hop.edge_index, hop.kind);
    work = saturating_add(work, hop.work);
    sim.frontier_cap = sim.frontier_cap || hop.frontier > kFrontierClamp - 1;
    frontier = std::min(hop.frontier, kFrontierClamp);
    if (hop.has_stats) {
      sim.confidence = std::max(sim.confidence, hop.confidence);
      sim.hub_risk = std::max(sim.hub_risk, hop.hub_risk);
      if (hop.hub_risk == 2) sim.staleness = 1;
    }
    sim.complete = sim.complete && hop.complete;
    ++placed;
  }
  // Unreached edges are appended in segment order with their query-order mode, so the result still
  // lists every edge that was to be placed. The summed work would cover just part of the segment,
  // so it falls back to the anchor's own.
  if (placed < to_place) {
    for (const uint64_t e : segment_edges) {
      if (bound_edges[e]) continue;
      sim.edge_order.push_back(e);
      sim.edge_modes.emplace_back(e, query_order_edge_mode(pattern.edges[e]));
    }
    sim.complete = false;
    work = anchor_cost.estimated_work;
  }
  sim.estimated_work = work;
  sim.simulated_frontier = frontier;
  sim.source_rank = anchor_cost.source_rank;
  sim.anchor_cost = std::move(anchor_cost);
  sim.anchor_key = std::move(anchor_key);
  return sim;
}

// Returns the reasons for downgraded estimates in a fixed order: memtables first, then missing or
// partial rollups, then temporal or prune state. An empty list means none of them applies.
std::vector<std::string> fanout_rollup_notes(const ReadView& view, bool temporal) {
  std::vector<std::string> notes;
  if (memtables_hold_live_edges(view)) {
    notes.emplace_back(
        "fanout confidence downgraded because active/immutable memtables are not represented by immutable "
        "adjacency rollups");
  }
  const SecondaryIndexRuntime* runtime = view.sources->index_runtime.get();
  // This test also protects the loop below, since rollup_partial dereferences the runtime.
  if (runtime == nullptr || runtime->adjacency_aggregates.empty()) {
    notes.emplace_back(
        "missing fanout stats; deterministic legal-source tie-breakers preserve query correctness and logical order");
  } else {
    for (const auto& [key, entry] : runtime->adjacency_aggregates) {
      if (rollup_partial(view, entry)) {
        notes.emplace_back(
            "stale or partial adjacency stats coverage; fanout estimates are advisory and downgraded");
        // One note speaks for all affected rollups, so the search ends at the first.
        break;
      }
    }
  }
  if (temporal || !view.sources->prune_policies.empty()) {
    notes.emplace_back(
        "temporal/prune active state downgrades fanout confidence; final visibility verification remains "
        "authoritative");
  }
  return notes;
}

}  // namespace quarvelle
