/*
 * Merges the planner statistics of many segments into one runtime view and judges how far newer
 * segments shadow each older one. Segment handles are first turned into inputs and a map of
 * sidecar states; the merge then walks the inputs once, adds up aggregates and notes for each of
 * them which segments it speaks for. A segment ends up covered, excluded or uncovered, so a reader
 * can tell a zero that was measured from one that is unknown. The shadow classes come from a
 * separate walk over the same inputs, which depends on their order.
 */
#include "stats/index_runtime.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "stats/segment_stats_check.h"

namespace quarvelle {

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr size_t kMaxHubs = 32;

// Tests against the remaining room before adding, as the sum itself could already have wrapped.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }

// An empty value changes nothing and an empty target takes the first value it gets: 5, then 3,
// then nothing leaves 3. The counterpart below does the same for maxima.
template <typename T>
void lower(std::optional<T>& into, const std::optional<T>& v) {
  if (v && (!into || *v < *into)) into = v;
}
template <typename T>
void raise(std::optional<T>& into, const std::optional<T>& v) {
  if (v && (!into || *v > *into)) into = v;
}

// A coverage while the pass runs: the later decision about a segment wins.
struct CoverageBuilder {
  std::set<uint64_t> included;
  std::set<uint64_t> excluded;

  void include(uint64_t id) {
    included.insert(id);
    excluded.erase(id);
  }
  void exclude(uint64_t id) {
    excluded.insert(id);
    included.erase(id);
  }
  // The covered and excluded lists come out ascending, as the sets are, while the uncovered one
  // follows `order`. With 7 included, 4 excluded and an order of 9, 7, 4, the result is covered 7,
  // excluded 4, uncovered 9.
  SegmentCoverage finish(std::span<const uint64_t> order) const {
    SegmentCoverage c;
    c.covered.assign(included.begin(), included.end());
    c.excluded.assign(excluded.begin(), excluded.end());
    for (uint64_t id : order) {
      if (!included.contains(id) && !excluded.contains(id)) c.uncovered.push_back(id);
    }
    return c;
  }
};

// This code and the one for the kind are compared with the fingerprints stored in segments and
// also form the keys of the sidecar state map. Changing a number here would stop stored entries
// from matching their declarations.
uint8_t target_code(const SecondaryIndexDeclaration& d) {
  return d.target.entity == SecondaryIndexTarget::Entity::EdgeProperty ? 1 : 0;
}
uint8_t kind_code(SecondaryIndexKind kind) { return kind == SecondaryIndexKind::Range ? 1 : 0; }

// Whether a segment's statistics of `kind` for declaration `d` may speak for the segment.
template <typename Stats>
bool index_stats_usable(const Stats& entry, const SecondaryIndexDeclaration& d,
                        SecondaryIndexKind kind, const SegmentPlannerStatsV1& s, uint64_t segment_id,
                        const SidecarStateMap& states) {
  if (!entry.sidecar_present_at_build) return false;
  if (entry.target_label_id != d.target.label_id || entry.prop_key != d.target.prop_key) return false;
  const DeclaredIndexStatsFingerprint wanted{d.index_id, target_code(d), kind_code(kind),
                                             d.target.label_id, d.target.prop_key};
  // The segment must have been built with this very declaration: index id, target, kind, label and
  // key all have to agree with an entry it recorded.
  if (std::find(s.declared_indexes.begin(), s.declared_indexes.end(), wanted) ==
      s.declared_indexes.end()) {
    return false;
  }
  // A missing state counts as unusable, the same as any state other than Available.
  const auto it = states.find({segment_id, d.index_id, target_code(d), kind_code(kind)});
  return it != states.end() && it->second == RecordedSidecarState::Available;
}

std::vector<NodeFanoutFrequency> merge_hubs(const std::vector<NodeFanoutFrequency>& a,
                                            const std::vector<NodeFanoutFrequency>& b) {
  std::map<uint64_t, uint32_t> by_node;
  for (const auto* list : {&a, &b}) {
    for (const NodeFanoutFrequency& h : *list) {
      uint32_t& c = by_node[h.node_id];
      // Clamped at the 32-bit maximum, with the test arranged so that it cannot overflow itself.
      c = c > kMax32 - h.count ? kMax32 : c + h.count;
    }
  }
  std::vector<NodeFanoutFrequency> out;
  out.reserve(by_node.size());
  for (const auto& [node, count] : by_node) out.push_back({node, count});
  // The map yields ascending node ids and the stable sort keeps them among equal counts. Hubs 1
  // with 5 and 2 with 3, merged with 2 with 4, give 2 with 7 and then 1 with 5.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.count > y.count; });
  // A node cut here loses the count gathered so far; if a later segment lists it again, it starts
  // from that segment's count.
  if (out.size() > kMaxHubs) out.resize(kMaxHubs);
  return out;
}

}  // namespace

bool SegmentCoverage::covers(uint64_t segment_id) const {
  // Relies on `covered` being ascending, which holds because it is filled from a std::set.
  return std::binary_search(covered.begin(), covered.end(), segment_id);
}

std::vector<SegmentStatsInput> segment_stats_inputs(std::span<const SegmentHandle> segments) {
  std::vector<SegmentStatsInput> out;
  out.reserve(segments.size());
  for (const SegmentHandle& s : segments) {
    SegmentStatsInput in;
    in.segment_id = s->segment_id;
    // Borrowed from the segment, so the segments must outlive the inputs.
    in.node_tombstones = &s->node_tombstones;
    in.stats = segment_planner_stats(*s);
    if (in.stats) {
      in.load = PlannerStatsLoad::Kind::Loaded;
    } else if (s->planner_stats.state == PlannerStatsState::State::Absent) {
      // Without statistics, only the recorded state Absent means there were none; any other state
      // is reported as Invalid.
      in.load = PlannerStatsLoad::Kind::Absent;
    } else {
      in.load = PlannerStatsLoad::Kind::Invalid;
    }
    out.push_back(std::move(in));
  }
  return out;
}

SidecarStateMap build_sidecar_state_map(std::span<const SecondaryIndexDeclaration> declarations,
                                        std::span<const SegmentHandle> segments) {
  SidecarStateMap map;
  for (const SecondaryIndexDeclaration& d : declarations) {
    if (d.state != SecondaryIndexState::Ready) continue;
    for (const SegmentHandle& s : segments) {
      RecordedSidecarState state = RecordedSidecarState::Unrecorded;
      {
        // Held for the one lookup only, since the states of a segment are shared and guarded by
        // its own lock.
        std::lock_guard lock(s->sidecar_states.lock);
        const auto it = s->sidecar_states.states.find({d.index_id, d.target.entity, d.kind});
        if (it != s->sidecar_states.states.end()) {
          // The cast carries the number over unchanged, so both types have to number their states
          // alike.
          state = static_cast<RecordedSidecarState>(it->second);
        }
      }
      // Each Ready declaration gets an entry for each segment, and Unrecorded stands in where the
      // segment has no state for it.
      map.insert_or_assign({s->segment_id, d.index_id, target_code(d), kind_code(d.kind)}, state);
    }
  }
  return map;
}

// The merge runs in two stages: the loop over the segments adds up values and collects coverage
// decisions, and the part after it turns those into sorted lists once all segments are known.
SecondaryIndexRuntime build_secondary_index_runtime(
    uint64_t generation, std::span<const SegmentStatsInput> segments,
    std::span<const SecondaryIndexDeclaration> declarations, const SidecarStateMap& states) {
  SecondaryIndexRuntime rt;
  rt.runtime_generation = generation;
  rt.segment_count = segments.size();
  std::vector<uint64_t> order;
  order.reserve(segments.size());
  for (const SegmentStatsInput& s : segments) order.push_back(s.segment_id);

  std::map<uint64_t, const SecondaryIndexDeclaration*> equality_decls, range_decls;
  for (const SecondaryIndexDeclaration& d : declarations) {
    if (d.state != SecondaryIndexState::Ready) continue;
    (d.kind == SecondaryIndexKind::Equality ? equality_decls : range_decls)[d.index_id] = &d;
  }
  std::map<uint64_t, CoverageBuilder> equality_cov, range_cov;
  // Seeds an entry for each Ready declaration, so an index without any usable statistics still
  // appears, with zero totals and no covered segment.
  for (const auto& [id, d] : equality_decls) {
    rt.equality_indexes[id] = EqualityIndexRuntime{id, d->target.label_id, d->target.prop_key, {}, 0, 0, 0, {}, {}};
    equality_cov[id];
  }
  for (const auto& [id, d] : range_decls) {
    rt.range_indexes[id] = RangeIndexRuntime{id, d->target.label_id, d->target.prop_key, {}, 0, {}, {}, {}};
    range_cov[id];
  }

  CoverageBuilder totals;
  std::map<std::pair<uint32_t, std::string>, CoverageBuilder, std::less<>> property_cov;
  std::map<std::pair<PlannerStatsDirection, std::optional<uint32_t>>, CoverageBuilder> adjacency_cov;
  std::vector<uint64_t> complete;
  std::map<uint64_t, std::pair<std::set<uint32_t>, std::set<uint32_t>>> label_sets;  // node, time

  for (const SegmentStatsInput& in : segments) {
    if (in.load == PlannerStatsLoad::Kind::Absent) ++rt.absent_stats_segment_count;
    if (in.load == PlannerStatsLoad::Kind::Invalid) ++rt.invalid_stats_segment_count;
    // A segment without loaded statistics adds nothing and gets no decision, so it comes out as
    // uncovered in each coverage.
    if (in.load != PlannerStatsLoad::Kind::Loaded || !in.stats) continue;
    const SegmentPlannerStatsV1& s = *in.stats;
    const uint64_t id = in.segment_id;
    ++rt.merged_segment_count;
    totals.include(id);
    rt.node_total = add_sat(rt.node_total, s.node_count);
    rt.edge_total = add_sat(rt.edge_total, s.edge_count);
    if (s.general_property_stats_complete) complete.push_back(id);
    auto& [node_labels, time_labels] = label_sets[id];
    for (const NodeLabelPlannerStats& l : s.node_label_stats) {
      node_labels.insert(l.label_id);
      LabelStatsAggregate& a = rt.label_aggregates[l.label_id];
      a.label_id = l.label_id;
      a.node_count = add_sat(a.node_count, l.node_count);
      lower(a.min_node_id, l.min_node_id);
      raise(a.max_node_id, l.max_node_id);
      lower(a.min_updated_at_ms, l.min_updated_at_ms);
      raise(a.max_updated_at_ms, l.max_updated_at_ms);
    }
    for (const TimestampPlannerStats& t : s.timestamp_stats) {
      time_labels.insert(t.label_id);
      TimestampStatsAggregate& a = rt.timestamp_aggregates[t.label_id];
      a.label_id = t.label_id;
      a.count = add_sat(a.count, t.count);
      lower(a.min_ms, std::optional(t.min_ms));
      raise(a.max_ms, std::optional(t.max_ms));
      a.segment_stats.insert_or_assign(id, TimestampSegmentStats{t.min_ms, t.max_ms, t.buckets, t.count});
    }
    for (const PropertyPlannerStats& p : s.property_stats) {
      auto key = std::make_pair(p.label_id, p.prop_key);
      PropertyStatsAggregate& a = rt.property_aggregates[key];
      a.label_id = p.label_id;
      a.prop_key = p.prop_key;
      property_cov[key].include(id);
      a.present_count = add_sat(a.present_count, p.present_count);
      a.null_count = add_sat(a.null_count, p.null_count);
      // Only values that a segment listed are added. A value outside its list contributes nothing,
      // so the sums are lower bounds.
      for (const ValueFrequency& v : p.top_values) a.top_values[v.value_hash] = add_sat(a.top_values[v.value_hash], v.count);
    }
    for (const AdjacencyPlannerStats& adj : s.adjacency_stats) {
      const auto key = std::make_pair(adj.direction, adj.edge_label_id);
      AdjacencyStatsAggregate& a = rt.adjacency_aggregates[key];
      a.direction = adj.direction;
      a.edge_label_id = adj.edge_label_id;
      adjacency_cov[key].include(id);
      // Summed over segments, so a node with edges in two of them counts twice as a source.
      a.source_node_count = add_sat(a.source_node_count, adj.source_node_count);
      a.total_edges = add_sat(a.total_edges, adj.total_edges);
      // The largest figure of any single segment, not one computed over the combined edges: p99
      // values of 4 and 9 give 9. The hubs, in contrast, add up their counts for each node.
      a.max_fanout = std::max(a.max_fanout, adj.max_fanout);
      a.p99_fanout = std::max(a.p99_fanout, adj.p99_fanout);
      a.top_hubs = merge_hubs(a.top_hubs, adj.top_hubs);
    }
    std::set<uint64_t> seen;
    for (const EqualityIndexPlannerStats& e : s.equality_index_stats) {
      // The first entry for an index id wins; adding a repeated one would count its postings
      // twice.
      if (!seen.insert(e.index_id).second) continue;
      const auto d = equality_decls.find(e.index_id);
      if (d == equality_decls.end()) continue;
      if (!index_stats_usable(e, *d->second, SecondaryIndexKind::Equality, s, id, states)) {
        // Excluded differs from uncovered: the segment has an entry for this index, but it may not
        // be used. A segment with no entry at all stays uncovered.
        equality_cov[e.index_id].exclude(id);
        continue;
      }
      equality_cov[e.index_id].include(id);
      EqualityIndexRuntime& r = rt.equality_indexes[e.index_id];
      r.total_postings = add_sat(r.total_postings, e.total_postings);
      r.value_group_count = add_sat(r.value_group_count, e.value_group_count);
      r.max_group_postings = std::max(r.max_group_postings, e.max_group_postings);
      EqualityIndexSegmentStats per{e.total_postings, e.value_group_count, {}, 0};
      for (const ValueFrequency& v : e.top_value_hashes) {
        r.top_values[v.value_hash] = add_sat(r.top_values[v.value_hash], v.count);
        per.top_values[v.value_hash] = v.count;
        per.top_postings = add_sat(per.top_postings, v.count);
      }
      r.segment_stats.insert_or_assign(id, std::move(per));
    }
    // Equality and range entries are checked for repeats separately, so an id seen among the first
    // must not block one here.
    seen.clear();
    for (const RangeIndexPlannerStats& e : s.range_index_stats) {
      if (!seen.insert(e.index_id).second) continue;
      const auto d = range_decls.find(e.index_id);
      if (d == range_decls.end()) continue;
      if (!index_stats_usable(e, *d->second, SecondaryIndexKind::Range, s, id, states)) {
        range_cov[e.index_id].exclude(id);
        continue;
      }
      range_cov[e.index_id].include(id);
      RangeIndexRuntime& r = rt.range_indexes[e.index_id];
      r.total_entries = add_sat(r.total_entries, e.total_entries);
      lower(r.min_key, e.min_key);
      raise(r.max_key, e.max_key);
      r.segment_stats.insert_or_assign(id, RangeIndexSegmentStats{e.buckets, e.total_entries, e.min_key, e.max_key});
    }
  }

  // Nothing is ever excluded from the totals, so this is simply the loaded segments against the
  // rest, and the two coverages below share it.
  rt.node_totals_coverage = totals.finish(order);
  rt.label_stats_coverage = rt.node_totals_coverage;
  rt.stats_coverage = rt.node_totals_coverage;
  for (auto& [key, a] : rt.property_aggregates) {
    CoverageBuilder& c = property_cov[key];
    // A segment with complete general statistics counts as covered for each pair in the
    // aggregates, even where it stored no entry for the pair and so added nothing to the counts.
    for (uint64_t id : complete) c.include(id);
    a.coverage = c.finish(order);
  }
  // Every label with label or timestamp statistics gets a timestamp aggregate; a segment counts
  // for it when it has both, and is left out when it has nodes of the label but no times.
  std::set<uint32_t> labels;
  for (const auto& [label, a] : rt.label_aggregates) labels.insert(label);
  for (const auto& [label, a] : rt.timestamp_aggregates) labels.insert(label);
  for (uint32_t label : labels) {
    TimestampStatsAggregate& a = rt.timestamp_aggregates[label];
    a.label_id = label;
    CoverageBuilder c;
    for (const auto& [id, sets] : label_sets) {
      // A segment without nodes of the label gets no decision and ends up uncovered for it.
      if (!sets.first.contains(label)) continue;
      if (sets.second.contains(label)) {
        c.include(id);
      } else {
        c.exclude(id);
      }
    }
    a.coverage = c.finish(order);
  }
  for (auto& [key, a] : rt.adjacency_aggregates) a.coverage = adjacency_cov[key].finish(order);
  for (auto& [id, r] : rt.equality_indexes) r.coverage = equality_cov[id].finish(order);
  for (auto& [id, r] : rt.range_indexes) r.coverage = range_cov[id].finish(order);
  return rt;
}

// The segments must come newest first. Each is judged against what the ones before it left in the
// two sets, and its own ids are added only afterwards, so it never shadows itself.
std::map<uint64_t, ShadowClass> compute_shadow_classes(std::span<const SegmentStatsInput> segments) {
  std::map<uint64_t, ShadowClass> out;
  std::set<uint64_t> sampled;     // P: sampled by newer segments
  std::set<uint64_t> tombstoned;  // D: tombstoned by newer segments
  bool unknown_newer = false;     // U: a newer segment had no statistics
  for (const SegmentStatsInput& in : segments) {
    ShadowClass c = ShadowClass::Unassessed;
    const bool loaded = in.load == PlannerStatsLoad::Kind::Loaded && in.stats;
    if (loaded) {
      const SegmentPlannerStatsV1& s = *in.stats;
      const uint64_t n = s.node_id_sample.size();
      const uint64_t N = s.node_count;
      uint64_t hp = 0, hd = 0;
      for (uint64_t id : s.node_id_sample) {
        hp += sampled.contains(id);
        hd += tombstoned.contains(id);
      }
      // An id that newer segments both sampled and tombstoned counts twice, so the hits can exceed
      // the sample size.
      const uint64_t h = hp + hd;
      if (N == 0) {
        c = ShadowClass::Unshadowed;
      } else if (n < std::min<uint64_t>(8, N)) {
        c = ShadowClass::Unassessed;
      } else if (h == 0) {
        // Finding no hits proves little when a newer segment had no statistics, as its nodes are
        // missing from the set.
        c = unknown_newer ? ShadowClass::Unassessed : ShadowClass::Unshadowed;
      } else {
        const uint64_t pct = (h > kMax64 / 100 ? kMax64 : h * 100) / n;
        const auto product = static_cast<unsigned __int128>(N) * h;
        // Scales the hits from the sample to the whole segment, rounding up: 1000 nodes, a sample
        // of 100 and 6 hits give an estimate of 60. The cap below keeps double hits from pushing
        // it past the node count, which would make the subtraction wrap.
        uint64_t est = static_cast<uint64_t>(product / n + (product % n != 0 ? 1 : 0));
        est = std::min(est, N);
        const uint64_t live = N - est;
        // Settled first because the ratio below divides by the live count.
        if (live == 0) {
          c = ShadowClass::HeavilyShadowed;
        } else {
          const auto scaled = static_cast<unsigned __int128>(N) * 10000;
          // All nodes over live nodes in ten-thousandths, rounded up. For 1000 nodes and a sample
          // of 100, 3 sampled hits leave 970 live and give 10310, Unshadowed; 6 give 10639,
          // lightly shadowed; 25 give 13334, heavily shadowed.
          const auto ratio = scaled / live + (scaled % live != 0 ? 1 : 0);
          if (pct > 24 || ratio > 13333) {
            // One tombstoned id in the sample is enough for the light class, however small the
            // estimate.
            c = ShadowClass::HeavilyShadowed;
          } else if (hd > 0 || pct >= 5 || est >= 1024 || ratio > 10525) {
            c = ShadowClass::LightlyShadowed;
          } else {
            c = ShadowClass::Unshadowed;
          }
        }
      }
    }
    out.insert_or_assign(in.segment_id, c);
    if (loaded) sampled.insert(in.stats->node_id_sample.begin(), in.stats->node_id_sample.end());
    // Tombstones count even when the segment's statistics did not load, since they come from the
    // segment itself.
    if (in.node_tombstones != nullptr) {
      for (const auto& [id, value] : *in.node_tombstones) tombstoned.insert(id);
    }
    // Stays set for all older segments that follow.
    if (!loaded) unknown_newer = true;
  }
  return out;
}

}  // namespace quarvelle
