/*
 * Turns a single leaf of an edge filter into a candidate source for the planner, with an estimate
 * of how many edges it yields. Each planning function ends in one of three ways: a plan, an empty
 * result when the counts or bounds prove that no edge can match, or none when no source is
 * offered. Counts are summed over the memtables and segments of the context's list. Metadata
 * leaves fall back to a scan source when an index is not usable, while property leaves need a
 * label and a ready declared index. Reasons for giving up on a property leaf are added to the
 * context's warnings, and index trouble to its reports.
 */
#include "plan/edge_index_sources.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "access/edge_candidate_sources.h"
#include "core/numeric.h"
#include "memtable/memtable_index.h"
#include "memtable/memtable_index_probe.h"
#include "plan/node_estimates.h"
#include "plan/probe_statistics.h"
#include "read/property_finds.h"
#include "segment/edge_time_weight_probes.h"
#include "segment/property_probes.h"
#include "segment/sidecar_caches.h"
#include "stats/index_runtime.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

using F = NormalizedEdgeFilter;
using K = EdgeSourceKind;

// Spells out the missing label, so that label 0, written Some(0), and no label, written None, give
// different canonical keys.
std::string label_text(const std::optional<uint32_t>& label) {
  return label ? fmt::format("Some({})", *label) : std::string("None");
}

template <typename T>
std::string bounds_text(const RangeBoundFlags<T>& flags) {
  std::string out;
  append_range_bound_flags(out, flags);
  return out;
}

// An open end is written as None, which keeps it distinct from a bound with a value in the
// canonical key.
std::string range_end_text(const std::optional<RangeBound>& bound) {
  if (!bound) return "None";
  std::string out = "Some(";
  append_range_bound(out, *bound);
  out += ')';
  return out;
}

// A source estimated as counted; a count of zero over exact parts proves the source empty.
EdgePlanSource index_source(K kind, std::optional<uint32_t> label, CandidateEstimate estimate,
                            std::string key) {
  // Fills only what all kinds share; the caller sets the time window, weight window, index id,
  // hashes or range ends that belong to its kind.
  EdgePlanSource s;
  s.kind = kind;
  s.label_id = label;
  s.estimate = estimate;
  s.canonical_key = std::move(key);
  return s;
}

// The label may be absent here, unlike for property sources. The field selects the availability
// flag, the index kind and the key prefix together, so a new field must set all three; the values
// before the switch are placeholders.
EdgePlanSource time_source(EdgePlanContext& ctx, EdgeTimeField field, const RangeBoundFlags<int64_t>& window) {
  const std::optional<uint32_t> label = ctx.query.label_id;
  bool indexed = false;
  K kind = K::EdgeMetadataScan;
  const char* prefix = "";
  switch (field) {
    case EdgeTimeField::UpdatedAt:
      indexed = ctx.available.updated_at();
      kind = K::EdgeUpdatedAtIndex;
      prefix = "edge_updated_at";
      break;
    case EdgeTimeField::ValidFrom:
      indexed = ctx.available.valid_from();
      kind = K::EdgeValidFromIndex;
      prefix = "edge_valid_from";
      break;
    case EdgeTimeField::ValidTo:
      indexed = ctx.available.valid_to();
      kind = K::EdgeValidToIndex;
      prefix = "edge_valid_to";
      break;
  }
  // The estimate is told whether the index is used, so that it describes the same access path as
  // the kind chosen next. The key does not depend on that choice: index and scan over one label
  // and window share it.
  const CandidateEstimate estimate = estimate_edge_time_candidates(ctx.list, field, label, window, indexed);
  EdgePlanSource s = index_source(indexed ? kind : K::EdgeMetadataScan, label, estimate,
                                  fmt::format("{}:{}:{}", prefix, label_text(label), bounds_text(window)));
  s.time = window;
  return s;
}

// Both ends are included, matching how the evaluator tests these ranges.
RangeBoundFlags<int64_t> closed(int64_t lower, int64_t upper) { return {lower, true, upper, true}; }

EdgeSubResult source_result(EdgePlanSource s) {
  // A proven empty source is dropped here rather than planned, and the caller learns that the
  // whole leaf matches nothing.
  if (s.estimate.proven_empty) return EdgeSubResult::empty();
  return EdgeSubResult::of(edge_source_plan(std::move(s)));
}

// The ready declared index of the query's label on `key`, or none (MissingReadyIndex added).
std::optional<SecondaryIndexDeclaration> ready_index(EdgePlanContext& ctx, const std::string& key,
                                                     SecondaryIndexKind kind) {
  // The label is dereferenced without a test, so callers must have ruled out a query without one.
  // A declaration that exists but is not Ready is treated like a missing one.
  std::optional<SecondaryIndexDeclaration> decl =
      find_edge_property_index_declaration(ctx.view, *ctx.query.label_id, key, kind);
  if (!decl || decl->state != SecondaryIndexState::Ready) {
    add_plan_warning(ctx.warnings, PlanWarning::MissingReadyIndex);
    return std::nullopt;
  }
  return decl;
}

// The value's postings over every source: exact memtable counts (colliding values left out) and
// each segment's sidecar group of the value's hash. None when some segment cannot answer; the
// observation then goes to the reports.
std::optional<uint64_t> count_equality_value(EdgePlanContext& ctx, uint64_t index_id,
                                             const std::string& key, const PropValue& value,
                                             uint64_t hash) {
  // The total saturates instead of wrapping. A wrapped sum could come out as 0, which
  // value_estimate would take as proof that no edge holds the value.
  uint64_t total = 0;
  for (size_t i = 0; i < ctx.list.memtable_count(); ++i) {
    // Counted as of the list's visible sequence number, the same for every memtable.
    total = saturating_add(total, memtable_equality_probe_edges(ctx.list.memtable(i), index_id, key, value,
                                                         ctx.list.visible_seq));
  }
  for (const SegmentHandle& segment : ctx.list.segments) {
    std::optional<uint64_t> n;
    try {
      // The sidecar is asked by hash alone, so a different value with the same hash is counted
      // too. The total can therefore be too high, but a collision cannot turn it into zero.
      n = edge_equality_sidecar_candidates(*segment, index_id, hash);
    } catch (const EngineError& error) {
      if (auto report = equality_index_state_report(ctx.view.sources->declarations, index_id, error)) {
        ctx.reports.push_back(std::move(*report));
      }
      // One segment without an answer discards the whole count, because the sum of the others
      // could be zero while this segment holds matches.
      return std::nullopt;
    }
    // No answer without an error ends the same way; the report is then built with no observed
    // error.
    if (!n) {
      if (auto report = equality_index_state_report(ctx.view.sources->declarations, index_id, std::nullopt)) {
        ctx.reports.push_back(std::move(*report));
      }
      return std::nullopt;
    }
    total = saturating_add(total, *n);
  }
  return total;
}

// A value's estimate. Every part of the count covers the value's one hash, so a zero count over
// all sources proves that no edge holds the value.
CandidateEstimate value_estimate(uint64_t count) {
  // The flag is set after counted() has filled the estimate, and it is what lets callers return an
  // empty result instead of a source.
  CandidateEstimate e = CandidateEstimate::counted(count);
  e.proven_empty = count == 0;
  e.directly_counted = true;
  return e;
}

EdgePlanSource equality_source(EdgePlanContext& ctx, uint64_t index_id, const std::string& key,
                               uint64_t hash, CandidateEstimate estimate) {
  // The source and its key carry the hash of the value, not the value itself. The label must be
  // present, as in ready_index.
  EdgePlanSource s = index_source(K::EdgePropertyEqualityIndex, ctx.query.label_id, estimate,
                                  fmt::format("edge_prop_eq:{}:{}:{}", *ctx.query.label_id, key, hash));
  s.index_id = index_id;
  s.value_hashes = {hash};
  return s;
}

// The per-value cap of an equality probe: the cap of an equality source with the estimate.
bool above_value_cap(EdgePlanContext& ctx, const CandidateEstimate& estimate) {
  // A throwaway source, built only because edge_plan_cap takes one; it needs just the kind and the
  // estimate. A missing count reads as kMaxU64 and so exceeds any smaller cap, while a count equal
  // to the cap is still allowed.
  EdgePlanSource probe;
  probe.kind = K::EdgePropertyEqualityIndex;
  probe.estimate = estimate;
  return estimate.estimated_candidates.value_or(kMaxU64) >
         edge_plan_cap(probe, ctx.query.limit, ctx.anchor);
}

}  // namespace

bool EdgeIndexAvailability::answer(Index index) {
  // A reference into the cache, so the assignment at the end stores the answer. Each index is
  // examined at most once per object, and later changes to the segment list would not be noticed.
  std::optional<bool>& known = known_[index];
  if (known) return *known;
  bool all = true;
  bool any = false;
  for (const SegmentHandle& segment : list_->segments) {
    // A segment without edges has nothing to index and must not veto the others. With edge counts
    // 0, 10 and 20, only the last two are asked.
    if (segment->edge_count == 0) continue;
    any = true;
    // Each case overwrites all instead of combining with it. That is correct only because the loop
    // stops right after the first false.
    switch (index) {
      case kWeight: all = edge_weight_index_usable(*segment); break;
      case kUpdatedAt: all = edge_time_index_component(*segment, kEdgeUpdatedAtIndexName); break;
      case kValidFrom: all = edge_time_index_component(*segment, kEdgeValidFromIndexName); break;
      case kValidTo: all = edge_time_index_component(*segment, kEdgeValidToIndexName); break;
    }
    if (!all) break;
  }
  // Without any segment holding edges the answer is false, so the metadata planners choose the
  // scan kind, even though no index was found missing.
  known = any && all;
  return *known;
}

EdgeSubResult plan_edge_metadata_source(EdgePlanContext& ctx, const NormalizedEdgeFilter& leaf) {
  // Beside a structural source this small the metadata source could only be verified, and its
  // estimate is not free: the memtable side of it walks every memtable edge.
  if (ctx.anchor && ctx.anchor->estimated_candidates &&
      *ctx.anchor->estimated_candidates <= kVerifiedBelow) {
    return EdgeSubResult::none(true);
  }
  const std::optional<uint32_t> label = ctx.query.label_id;
  if (const auto* f = leaf.get_if<F::WeightRange>()) {
    // The flags mark both ends as inclusive, as the evaluator does; an absent bound stays absent
    // and leaves its side open.
    const RangeBoundFlags<float> window{f->lower, true, f->upper, true};
    const bool indexed = ctx.available.weight();
    // Lacking a usable index in every segment with edges, the source becomes a metadata scan over
    // the same window instead of being refused.
    EdgePlanSource s = index_source(
        indexed ? K::EdgeWeightIndex : K::EdgeMetadataScan, label,
        estimate_edge_weight_candidates(ctx.list, label, window, indexed),
        fmt::format("edge_weight:{}:{}", label_text(label), bounds_text(window)));
    s.weight = window;
    return source_result(std::move(s));
  }
  if (const auto* f = leaf.get_if<F::UpdatedAtRange>()) {
    return source_result(time_source(ctx, EdgeTimeField::UpdatedAt, closed(f->lower_ms, f->upper_ms)));
  }
  if (const auto* f = leaf.get_if<F::ValidFromRange>()) {
    return source_result(time_source(ctx, EdgeTimeField::ValidFrom, closed(f->lower_ms, f->upper_ms)));
  }
  if (const auto* f = leaf.get_if<F::ValidToRange>()) {
    return source_result(time_source(ctx, EdgeTimeField::ValidTo, closed(f->lower_ms, f->upper_ms)));
  }
  if (const auto* f = leaf.get_if<F::ValidAt>()) {
    // valid_from <= t and valid_to > t.
    EdgePlanSource from = time_source(ctx, EdgeTimeField::ValidFrom, {std::nullopt, false, f->epoch_ms, true});
    // The lower end is exclusive: at time 100 an edge whose valid_to is 100 has already ended,
    // which agrees with the evaluator's half-open test.
    EdgePlanSource to = time_source(ctx, EdgeTimeField::ValidTo, {f->epoch_ms, false, std::nullopt, false});
    // Both conditions must hold, so one side proven empty is enough to empty the intersection.
    if (from.estimate.proven_empty || to.estimate.proven_empty) return EdgeSubResult::empty();
    std::vector<EdgePlan> inputs;
    inputs.push_back(edge_source_plan(std::move(from)));
    inputs.push_back(edge_source_plan(std::move(to)));
    return EdgeSubResult::of(make_intersect(std::move(inputs)));
  }
  // Leaves that are not weight or time predicates get no source from this function.
  return EdgeSubResult::none(true);
}

EdgeSubResult plan_edge_property_equals(EdgePlanContext& ctx,
                                        const NormalizedEdgeFilter::PropertyEquals& leaf) {
  // Indexes are looked up per label, and the helpers below dereference it, so this test has to
  // come first.
  if (!ctx.query.label_id) {
    add_plan_warning(ctx.warnings, PlanWarning::MissingReadyIndex);
    return EdgeSubResult::none(true);
  }
  const std::optional<SecondaryIndexDeclaration> decl = ready_index(ctx, leaf.key, SecondaryIndexKind::Equality);
  if (!decl) return EdgeSubResult::none(true);
  const uint64_t hash = equality_value_hash(leaf.value);
  const std::optional<uint64_t> count = count_equality_value(ctx, decl->index_id, leaf.key, leaf.value, hash);
  // An index can be declared ready and still fail to answer for some segment. It is then reported
  // as missing to the planner, and the leaf gets no source.
  if (!count) {
    add_plan_warning(ctx.warnings, PlanWarning::MissingReadyIndex);
    return EdgeSubResult::none(true);
  }
  const CandidateEstimate estimate = value_estimate(*count);
  if (estimate.proven_empty) return EdgeSubResult::empty();
  // The value does occur, but too often for a probe to be worthwhile under the query's limit and
  // anchor.
  if (above_value_cap(ctx, estimate)) {
    add_plan_warning(ctx.warnings, PlanWarning::CandidateCapExceeded);
    return EdgeSubResult::none(true);
  }
  return EdgeSubResult::of(edge_source_plan(equality_source(ctx, decl->index_id, leaf.key, hash, estimate)));
}

EdgeSubResult plan_edge_property_in(EdgePlanContext& ctx, const NormalizedEdgeFilter::PropertyIn& leaf) {
  if (!ctx.query.label_id) {
    add_plan_warning(ctx.warnings, PlanWarning::MissingReadyIndex);
    return EdgeSubResult::none(true);
  }
  // 1 and 1.0 are one value.
  const std::vector<const PropValue*> distinct = distinct_in_values(leaf.values, leaf.keys);
  // The limit applies after duplicates are merged: a list of 1, 1.0 and 2 counts as two values.
  if (distinct.size() > kMaxInValues) {
    add_plan_warning(ctx.warnings, PlanWarning::PlanningProbeBudgetExceeded);
    return EdgeSubResult::none(true);
  }
  // A list that shrinks to one value, such as 1 and 1.0, is planned as a plain equality, without
  // the checks on the combined total further down.
  if (distinct.size() == 1) {
    return plan_edge_property_equals(ctx, F::PropertyEquals{leaf.key, *distinct.front()});
  }
  // Looked up once for the whole list, so a missing index adds a single warning rather than one
  // per value.
  const std::optional<SecondaryIndexDeclaration> decl = ready_index(ctx, leaf.key, SecondaryIndexKind::Equality);
  if (!decl) return EdgeSubResult::none(true);
  std::vector<EdgePlan> sources;
  uint64_t total = 0;
  for (const PropValue* value : distinct) {
    const uint64_t hash = equality_value_hash(*value);
    const std::optional<uint64_t> count = count_equality_value(ctx, decl->index_id, leaf.key, *value, hash);
    // The union has to cover every value. Leaving out one that could not be counted would lose its
    // edges, so the whole list is given up.
    if (!count) {
      add_plan_warning(ctx.warnings, PlanWarning::MissingReadyIndex);
      return EdgeSubResult::none(true);
    }
    const CandidateEstimate estimate = value_estimate(*count);
    // Each value has to stay within the equality cap by itself; one frequent value rules out the
    // list.
    if (above_value_cap(ctx, estimate)) {
      add_plan_warning(ctx.warnings, PlanWarning::CandidateCapExceeded);
      return EdgeSubResult::none(true);
    }
    total = saturating_add(total, *count);
    // Tested on the running total, so a broad list stops probing as soon as the budget is passed.
    if (total > kMaxOrEstimate) {
      add_plan_warning(ctx.warnings, PlanWarning::PlanningProbeBudgetExceeded);
      return EdgeSubResult::none(true);
    }
    // Values that no edge holds are left out of the union: counts of 0, 4 and 6 give two sources
    // and a total of 10.
    if (!estimate.proven_empty) {
      sources.push_back(edge_source_plan(equality_source(ctx, decl->index_id, leaf.key, hash, estimate)));
    }
  }
  // Reached with no sources when each value was proven absent, or when the list itself was empty;
  // either way no edge matches.
  if (sources.empty()) return EdgeSubResult::empty();
  // The union must be strictly smaller than the anchor to be of use. A total of 10 beside an
  // anchor estimated at 10 is skipped.
  if (ctx.anchor && ctx.anchor->estimated_candidates && total >= *ctx.anchor->estimated_candidates) {
    add_plan_warning(ctx.warnings, PlanWarning::IndexSkippedAsBroad);
    return EdgeSubResult::none(true);
  }
  return EdgeSubResult::of(make_union(std::move(sources)));
}

EdgeSubResult plan_edge_property_range(EdgePlanContext& ctx,
                                       const NormalizedEdgeFilter::PropertyRange& leaf) {
  // Tested before the bounds, so even an empty range yields none with a warning when the query has
  // no label.
  if (!ctx.query.label_id) {
    add_plan_warning(ctx.warnings, PlanWarning::MissingReadyIndex);
    return EdgeSubResult::none(true);
  }
  // An empty range is answered without an index.
  if (validate_range_query_bounds(leaf.lower, leaf.upper, std::nullopt).empty) return EdgeSubResult::empty();
  const std::optional<SecondaryIndexDeclaration> decl = ready_index(ctx, leaf.key, SecondaryIndexKind::Range);
  if (!decl) return EdgeSubResult::none(true);
  const uint64_t index_id = decl->index_id;
  // The encoded form is used for counting in memtables, statistics and sidecars; the source itself
  // keeps the original bounds.
  const EncodedRangeBounds bounds = encode_range_bounds(leaf.lower, leaf.upper);
  // These three flags record where the count came from, and decide below how far it can be relied
  // on.
  bool stats_used = false;
  bool stats_exact = true;
  bool sidecar_read = false;
  uint64_t total = 0;
  for (size_t i = 0; i < ctx.list.memtable_count(); ++i) {
    total = saturating_add(total, memtable_range_posting_count(ctx.list.memtable(i), index_id, bounds.lower,
                                                        bounds.upper, std::nullopt, ctx.list.visible_seq));
  }
  // Shared exit for a sidecar that fails and one that gives no answer. Returning through it drops
  // the partial total, which would miss the segment's entries.
  const auto unavailable = [&](std::optional<EngineError> observed) {
    if (auto report = range_index_state_report(ctx.view.sources->declarations, index_id, observed)) {
      ctx.reports.push_back(std::move(*report));
    }
    add_plan_warning(ctx.warnings, PlanWarning::MissingReadyIndex);
    return EdgeSubResult::none(true);
  };
  for (const SegmentHandle& segment : ctx.list.segments) {
    // The segment's range statistics answer without opening its sidecar.
    if (const auto stats = range_stats_estimate(ctx.view.sources->index_runtime.get(), index_id,
                                                segment->segment_id, bounds.lower, bounds.upper)) {
      total = saturating_add(total, stats->count);
      stats_used = true;
      // A single inexact segment makes the statistics as a whole inexact.
      stats_exact = stats_exact && stats->exact;
      continue;
    }
    sidecar_read = true;
    std::optional<uint64_t> n;
    try {
      // The count is taken inside the callback, over the payload handed to it, and receives the
      // segment's edge tombstones along with the bounds.
      n = acquire_validated_sidecar(*segment, index_id, IndexEntity::EdgeProperty, SecondaryIndexKind::Range,
                                    [&](ByteSpan payload) {
                                      return count_range_entries(payload, segment->edge_tombstones,
                                                                 bounds.lower, bounds.upper);
                                    });
    } catch (const EngineError& error) {
      return unavailable(error);
    }
    if (!n) return unavailable(std::nullopt);
    total = saturating_add(total, *n);
  }
  // Assumes at first that everything was counted directly, in which case zero proves the range
  // empty.
  CandidateEstimate estimate = CandidateEstimate::counted(total);
  estimate.proven_empty = total == 0;
  estimate.directly_counted = true;
  // Once statistics contributed, the graded estimate replaces the one above entirely, including
  // its proof of emptiness. For 40 memtable entries, 60 from statistics and 25 from a sidecar, a
  // total of 125 is graded with both statistics and sidecar marked as used.
  if (stats_used) estimate = grade_count_estimate(ctx.view, total, true, sidecar_read, stats_exact);
  EdgePlanSource s = index_source(
      K::EdgePropertyRangeIndex, ctx.query.label_id, estimate,
      fmt::format("edge_prop_range:{}:{}:{}:{}:{}", *ctx.query.label_id, index_id, leaf.key,
                  range_end_text(leaf.lower), range_end_text(leaf.upper)));
  s.index_id = index_id;
  s.range_lower = leaf.lower;
  s.range_upper = leaf.upper;
  // Goes through source_result so that an estimate proven empty becomes an empty result here as
  // well.
  return source_result(std::move(s));
}

}  // namespace quarvelle
