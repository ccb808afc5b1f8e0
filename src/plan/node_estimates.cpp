/*
 * Estimates how many nodes a property, timestamp, label or full-scan access path would yield, and
 * turns the affordable ones into candidate plans for the planner. Counts start from the memtables,
 * then take segments from index statistics where those cover them and from sidecars or direct
 * probes where they do not. The sum is graded by how it was obtained, and that grade together with
 * the caller's anchor estimate picks the cap that accepts or refuses the path. Range and timestamp
 * probes also draw on a shared planning budget, so the order in which labels are tried affects
 * what later labels may still read. A refused path comes back as a warning, sometimes with an
 * index state report, instead of a plan.
 */
#include "plan/node_estimates.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "access/edge_candidate_sources.h"
#include "access/merged_read.h"
#include "access/read_source.h"
#include "access/source_list.h"
#include "core/engine_error.h"
#include "core/node_filter.h"
#include "memtable/memtable.h"
#include "memtable/memtable_index.h"
#include "memtable/memtable_index_probe.h"
#include "memtable/memtable_probes.h"
#include "plan/probe_statistics.h"
#include "read/property_finds.h"
#include "read/property_index_probes.h"
#include "segment/property_probes.h"
#include "segment/sidecar_caches.h"
#include "stats/index_runtime.h"

namespace quarvelle {

namespace {

using plan_detail::add_sat;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// No frozen memtable, no segment, no prune policy: the memtable counts are the whole truth.
bool active_only(const ReadView& view) {
  // Callers use this test to decide whether a count may be called exact. With a frozen memtable, a
  // segment or a prune policy present, the same sum is only graded, never marked exact.
  const ReadSources& s = *view.sources;
  return s.frozen_memtables.empty() && s.segments.empty() && s.prune_policies.empty();
}

// Adds up what count returns for the memtables of the view's source list, saturating instead of
// wrapping. The per-memtable results are summed without matching ids, so a node counted in two
// memtables adds two.
uint64_t memtable_total(const ReadView& view, auto&& count) {
  const SourceList list = source_list_of(view);
  uint64_t total = 0;
  for (size_t m = 0; m < list.memtable_count(); ++m) total = add_sat(total, count(list.memtable(m)));
  return total;
}

// May be null, when the view carries no index runtime; callers that dereference the result check
// it first.
const SecondaryIndexRuntime* runtime_of(const ReadView& view) {
  return view.sources->index_runtime.get();
}

// Staleness grade for a sum taken purely from statistics: the highest shadow class recorded for
// any segment. With no runtime or no classes recorded it answers 3, so missing information is not
// mistaken for fresh data.
uint8_t largest_stale_risk(const ReadView& view) {
  const SecondaryIndexRuntime* runtime = runtime_of(view);
  if (runtime == nullptr || runtime->shadow_classes.empty()) return 3;
  uint8_t largest = 0;
  for (const auto& [segment, shadow] : runtime->shadow_classes) {
    largest = std::max(largest, static_cast<uint8_t>(shadow));
  }
  return largest;
}

// Lower is more telling, by warning code 0 to 11; later codes rank 3.
uint8_t warning_priority(PlanWarning w) {
  static constexpr uint8_t kPriority[] = {2, 3, 3, 3, 3, 1, 1, 1, 1, 3, 3, 0};
  const auto code = static_cast<uint8_t>(w);
  // The bounds check keeps a warning code beyond the table from reading past its end. In the
  // table, code 11 outranks the rest, codes 5 to 8 come next, then code 0; the others tie at 3.
  return code < std::size(kPriority) ? kPriority[code] : 3;
}

// Writes two digits per byte, so the text maps back to one byte string. The bytes 0a ff give
// "0aff"; without the zero padding, 01 23 and 12 03 would both give "123" and two ranges could
// share a canonical key.
std::string hex_of(const ByteBuffer& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Treats an index that is declared but not Ready exactly like an absent one, so callers answer
// both cases with MissingReadyIndex.
std::optional<SecondaryIndexDeclaration> ready_index(const ReadView& view, uint32_t label_id,
                                                     const std::string& key,
                                                     SecondaryIndexKind kind) {
  std::optional<SecondaryIndexDeclaration> d = lookup_node_property_index(view, label_id, key, kind);
  if (!d || d->state != SecondaryIndexState::Ready) return std::nullopt;
  return d;
}

// Statistics of one segment for an equality index: the postings of the listed hashes, and
// whether that sum is exact. None without statistics for the segment.
struct StatsAnswer {
  uint64_t postings = 0;
  // Stays true while the listed hashes are found among the top values or are known to be absent;
  // one guessed hash clears it for the whole answer.
  bool exact = true;
};

// Returns nullopt when the runtime, the index, the coverage or the segment summary is missing,
// which sends count_equality to the segment's sidecar instead. An answer of zero postings is
// different: it is a real answer and stops the sidecar read.
std::optional<StatsAnswer> estimate_postings_from_statistics(const ReadView& view,
                                                             uint64_t index_id,
                                                             const SegmentView& segment,
                                                             std::span<const uint64_t> hashes) {
  const SecondaryIndexRuntime* runtime = runtime_of(view);
  if (runtime == nullptr) return std::nullopt;
  const auto index = runtime->equality_indexes.find(index_id);
  if (index == runtime->equality_indexes.end()) return std::nullopt;
  if (!index->second.coverage.covers(segment.segment_id)) return std::nullopt;
  const auto summary = index->second.segment_stats.find(segment.segment_id);
  if (summary == index->second.segment_stats.end()) return std::nullopt;
  const EqualityIndexSegmentStats& s = summary->second;
  StatsAnswer answer;
  uint64_t misses = 0;
  absl::flat_hash_set<uint64_t> seen;
  for (const uint64_t hash : hashes) {
    // A hash listed twice is counted once, otherwise its postings would be added twice.
    if (!seen.insert(hash).second) continue;
    if (const auto top = s.top_values.find(hash); top != s.top_values.end()) {
      answer.postings = add_sat(answer.postings, top->second);
    } else if (s.value_group_count > s.top_values.size()) {
      ++misses;
      answer.exact = false;
    }
  }
  // Missed hashes are charged the average size of the groups outside the top list, rounded up.
  // With 100 postings, 70 of them in 3 top values, and 10 groups, 30 postings remain over 7
  // groups, so one miss adds 5. The division cannot be by zero, because a miss is only recorded
  // when there are more groups than top values.
  if (misses > 0) {
    const uint64_t rest = s.total_postings > s.top_postings ? s.total_postings - s.top_postings : 0;
    const uint64_t groups = s.value_group_count - s.top_values.size();
    const uint64_t per_group = rest / groups + (rest % groups != 0 ? 1 : 0);
    // Dividing first detects a product that would overflow; the max with 1 guards the division
    // when no postings remain. The guess is then limited to the remaining postings: in the example
    // above 7 misses would give 35, but only 30 are added.
    const uint64_t guess = misses > kMax / std::max<uint64_t>(per_group, 1) ? kMax : misses * per_group;
    answer.postings = add_sat(answer.postings, std::min(rest, guess));
  }
  return answer;
}

// The count of one value over every source (steps shared by equality and property-in).
struct EqualityCount {
  // Holds only a partial sum when unusable is set, so callers must test that flag before reading
  // it.
  uint64_t total = 0;
  // Both this and sidecar_read can be true, when statistics cover some segments and the others are
  // read from their sidecars. Both stay false when no segment was consulted.
  bool stats_used = false;
  bool sidecar_read = false;
  bool stats_exact = true;
  // Set when some segment could not answer: the predicate is then not planned.
  bool unusable = false;
  std::optional<IndexStateReport> report;
};

// Adds the memtable count, then takes segments one by one, preferring statistics and falling back
// to the sidecar. The first segment that cannot answer ends the count, since a sum lacking a
// segment would look cheaper than the path really is.
EqualityCount count_equality(const ReadView& view, uint64_t index_id, const std::string& key,
                             const PropValue& value) {
  EqualityCount c;
  const SourceList list = source_list_of(view);
  c.total = memtable_total(view, [&](const Memtable& m) {
    return memtable_equality_probe_nodes(m, index_id, key, value, list.visible_seq);
  });
  if (active_only(view)) return c;
  const std::vector<uint64_t> hashes = equality_value_hashes(value);
  for (const SegmentHandle& segment : list.segments) {
    if (const auto stats = estimate_postings_from_statistics(view, index_id, *segment, hashes)) {
      c.total = add_sat(c.total, stats->postings);
      c.stats_used = true;
      c.stats_exact = c.stats_exact && stats->exact;
      continue;
    }
    c.sidecar_read = true;
    for (const uint64_t hash : hashes) {
      std::optional<uint64_t> count;
      // Only EngineError is turned into a report here; other exceptions leave the planner. A
      // sidecar that yields no count ends the same way, but its report is built without an error.
      try {
        count = equality_sidecar_candidates_for_plan(*segment, index_id, hash);
      } catch (const EngineError& e) {
        c.unusable = true;
        c.report = equality_index_state_report(view.sources->declarations, index_id, e);
        return c;
      }
      if (!count) {
        c.unusable = true;
        c.report = equality_index_state_report(view.sources->declarations, index_id, std::nullopt);
        return c;
      }
      c.total = add_sat(c.total, *count);
    }
  }
  return c;
}

// A candidate replaces the kept one only when strictly cheaper; a warning only when strictly
// more telling; outcomes with neither are dropped.
ProbeOutcome choose_over_labels(std::span<const uint32_t> labels, auto&& per_label) {
  if (labels.size() == 1) return per_label(labels[0]);
  std::optional<ProbeOutcome> best;
  std::optional<ProbeOutcome> warned;
  for (const uint32_t label : labels) {
    ProbeOutcome o = per_label(label);
    if (o.candidate) {
      if (!best || node_candidate_less(*o.candidate, *best->candidate)) best = std::move(o);
    } else if (o.warning) {
      // Whole outcomes are moved, so a kept warning travels with the report of the same label,
      // while reports of the losing labels are dropped.
      if (!warned || warning_priority(*o.warning) < warning_priority(*warned->warning)) {
        warned = std::move(o);
      }
    }
  }
  if (best) {
    // A usable candidate hides warnings: those from labels that failed were never merged into it,
    // and its own is cleared here.
    best->warning.reset();
    return std::move(*best);
  }
  if (warned) return std::move(*warned);
  return ProbeOutcome{std::nullopt, std::nullopt, PlanWarning::MissingReadyIndex};
}

// The entries a planning probe may read and what reading `found` of them left of the budget.
uint64_t probe_allowance(const PlanningBudget& budget) {
  return std::min(budget.remaining, kPlanningProbeChunk);
}
// Callers read one entry more than allowed to notice an overrun, so found can exceed the
// allowance; the charge is clamped to it. If 10 is left, below the chunk size, then finding 11
// charges 10 and leaves 0.
void spend(PlanningBudget& budget, uint64_t found) {
  const uint64_t used = std::min(found, probe_allowance(budget));
  budget.remaining = used > budget.remaining ? 0 : budget.remaining - used;
}

// Works in two stages. A cheap estimate is tried first and costs no budget; only if the cap
// refuses it are the matching ids read and counted within the budget. Either stage can yield the
// same range source, differing just in its estimate.
ProbeOutcome range_for_label(const ReadView& view, uint32_t label_id, const std::string& key,
                             const std::optional<RangeBound>& lower,
                             const std::optional<RangeBound>& upper, PlanningBudget& budget) {
  // An empty range needs no index to be answered.
  if (validate_range_query_bounds(lower, upper, std::nullopt).empty) {
    // An empty range becomes an explicit list of no ids with an exact count of zero, so it is
    // answered even when the label has no range index and the budget is spent.
    NodeSource source;
    source.estimate = CandidateEstimate::exact(0);
    source.payload = NodeIdsPayload{};
    source.canonical_key = fmt::format("range_empty:{}:{}", label_id, key);
    source.kind = NodeSourceKind::ExplicitIds;
    return {node_plan_of(std::move(source)), std::nullopt, std::nullopt};
  }
  const auto index = ready_index(view, label_id, key, SecondaryIndexKind::Range);
  if (!index) return {std::nullopt, std::nullopt, PlanWarning::MissingReadyIndex};
  ByteBuffer lo;
  ByteBuffer hi;
  range_bound_sort_key(lo, lower);
  range_bound_sort_key(hi, upper);
  const auto source_of = [&](CandidateEstimate estimate) {
    NodeSource source;
    source.estimate = estimate;
    // The payload keeps the caller's bounds, while the canonical key uses their sort keys in hex,
    // so the key text depends on the encoded form of the bounds.
    source.payload = NodeRangePayload{key, lower, upper, index->index_id};
    source.canonical_key = fmt::format("range:{}:{}:{}:{}", label_id, key, hex_of(lo), hex_of(hi));
    source.kind = NodeSourceKind::PropertyRangeIndex;
    return ProbeOutcome{node_plan_of(std::move(source)), std::nullopt, std::nullopt};
  };
  // First an estimate: memtable postings, the segments' range statistics, and for segments
  // without statistics the count of their sidecar entries in range.
  const EncodedRangeBounds keys = encode_range_bounds(lower, upper);
  {
    const SourceList list = source_list_of(view);
    uint64_t total = memtable_total(view, [&](const Memtable& m) {
      return memtable_range_posting_count(m, index->index_id, keys.lower, keys.upper, std::nullopt,
                                          list.visible_seq);
    });
    bool stats_used = false;
    bool stats_exact = true;
    bool sidecar_read = false;
    for (const SegmentHandle& segment : list.segments) {
      if (const auto stats = range_stats_estimate(runtime_of(view), index->index_id,
                                                  segment->segment_id, keys.lower, keys.upper)) {
        total = add_sat(total, stats->count);
        stats_used = true;
        stats_exact = stats_exact && stats->exact;
        continue;
      }
      sidecar_read = true;
      std::optional<uint64_t> n;
      // As in equality counting, a sidecar that throws or gives no count drops the whole range
      // path for this label, because a total without that segment would be too low.
      try {
        n = acquire_validated_sidecar(*segment, index->index_id, IndexEntity::NodeProperty,
                                      SecondaryIndexKind::Range, [&](ByteSpan payload) {
                                        return count_range_entries(payload, segment->node_tombstones,
                                                                   keys.lower, keys.upper);
                                      });
      } catch (const EngineError& e) {
        return {std::nullopt, range_index_state_report(view.sources->declarations, index->index_id, e),
                PlanWarning::MissingReadyIndex};
      }
      if (!n) {
        return {std::nullopt,
                range_index_state_report(view.sources->declarations, index->index_id, std::nullopt),
                PlanWarning::MissingReadyIndex};
      }
      total = add_sat(total, *n);
    }
    // The sum can count a node twice when two sources hold it, which is one reason a refusal here
    // is not final and the exact count below gets a chance.
    const CandidateEstimate estimate =
        active_only(view) ? CandidateEstimate::exact(total)
                          : grade_count_estimate(view, total, stats_used, sidecar_read, stats_exact);
    if (candidate_cap_accepts(estimate, budget.anchor)) return source_of(estimate);
  }
  // Too many by the estimate: count exactly, within the budget.
  if (budget.remaining == 0) return {std::nullopt, std::nullopt, PlanWarning::PlanningProbeBudgetExceeded};
  const uint64_t allowed = probe_allowance(budget);
  // One id more than allowed is enough to tell a full result from too many. With 100 allowed, 100
  // ids give an exact estimate of 100, and a 101st turns the result into
  // RangeCandidateCapExceeded. The readers are asked for at most 256 at a time.
  const uint64_t want = allowed + 1;
  std::vector<RangeSource> readers =
      range_index_readers(view, index->index_id, IndexEntity::NodeProperty, keys, std::min<uint64_t>(want, 256));
  // A set across all readers, so a node delivered by two of them counts once. The budget is
  // therefore charged for distinct ids, not for the steps taken.
  absl::flat_hash_set<uint64_t> found;
  try {
    for (RangeSource& reader : readers) {
      while (found.size() < want) {
        const RangeStep step = reader.next();
        if (step.kind == RangeStepKind::End) break;
        if (step.kind == RangeStepKind::Unavailable) {
          // The failing exits charge what was already found too, so a label with a broken index
          // still uses up budget that later labels share.
          spend(budget, found.size());
          return {std::nullopt,
                  range_index_state_report(view.sources->declarations, index->index_id, std::nullopt),
                  PlanWarning::MissingReadyIndex};
        }
        found.insert(step.item.entity_id);
      }
      if (found.size() >= want) break;
    }
  } catch (const EngineError& e) {
    spend(budget, found.size());
    return {std::nullopt, range_index_state_report(view.sources->declarations, index->index_id, e),
            PlanWarning::MissingReadyIndex};
  }
  spend(budget, found.size());
  if (found.size() > allowed) return {std::nullopt, std::nullopt, PlanWarning::RangeCandidateCapExceeded};
  return source_of(CandidateEstimate::exact(found.size()));
}

ProbeOutcome timestamp_for_label(const ReadView& view, uint32_t label_id, int64_t lower_ms,
                                 int64_t upper_ms, PlanningBudget& budget) {
  const uint64_t allowed = probe_allowance(budget);
  // Chosen before the budget is touched. If less than a full chunk remained, the budget was the
  // limit that stopped the count; otherwise the fixed chunk was, and the warning names the
  // timestamp cap.
  const PlanWarning over_cap = budget.remaining < kPlanningProbeChunk
                                   ? PlanWarning::PlanningProbeBudgetExceeded
                                   : PlanWarning::TimestampCandidateCapExceeded;
  const SecondaryIndexRuntime* runtime = runtime_of(view);
  const SourceList list = source_list_of(view);
  const auto source_of = [&](CandidateEstimate estimate) {
    NodeSource source;
    source.estimate = estimate;
    source.payload = NodeTimestampPayload{label_id, lower_ms, upper_ms};
    source.canonical_key = fmt::format("time:{}:{}:{}", label_id, lower_ms, upper_ms);
    source.kind = NodeSourceKind::TimestampIndex;
    return ProbeOutcome{node_plan_of(std::move(source)), std::nullopt, std::nullopt};
  };
  // Past this branch runtime is dereferenced, so the check has to turn down a null runtime.
  if (!timestamp_statistics_usable(runtime, label_id)) {
    // Without statistics the window is counted over every source, within the budget.
    if (budget.remaining == 0) return {std::nullopt, std::nullopt, PlanWarning::PlanningProbeBudgetExceeded};
    const std::vector<uint64_t> ids =
        collect_time_range_candidates(list, label_id, lower_ms, upper_ms, allowed + 1);
    // The clamp matters because the collected ids may include the one extra: with 40 left and 41
    // ids, subtracting 41 from the unsigned counter would wrap to a huge budget.
    budget.remaining -= std::min<uint64_t>(ids.size(), budget.remaining);
    if (ids.size() > allowed) return {std::nullopt, std::nullopt, over_cap};
    return source_of(CandidateEstimate::exact(ids.size()));
  }
  // Statistics answer for the segments they cover; memtables count through their own time
  // postings; only the segments the statistics leave out are probed, within the budget.
  std::optional<size_t> probe_at = next_segment_needing_timestamp_probe(list.segments, *runtime, label_id);
  // An exhausted budget is fatal only if some segment needs a probe. When statistics cover
  // everything, the window can still be planned with nothing left.
  if (budget.remaining == 0 && probe_at) {
    return {std::nullopt, std::nullopt, PlanWarning::PlanningProbeBudgetExceeded};
  }
  const StatsEstimate stats = timestamp_stats_estimate(*runtime, label_id, lower_ms, upper_ms);
  // A reversed window counts as zero without scanning the memtables.
  const uint64_t memtables = upper_ms < lower_ms ? 0 : memtable_total(view, [&](const Memtable& m) {
    return memtable_timestamp_range_scan(m, label_id, lower_ms, upper_ms, list.visible_seq).size();
  });
  uint64_t probed = 0;
  const bool probed_directly = probe_at.has_value();
  // Both loops stop once the count passes allowed, so at most one surplus entry is read over all
  // probed segments together. The search resumes just after the segment probed last, which keeps a
  // segment from being counted twice.
  for (; probe_at && probed <= allowed;
       probe_at = next_segment_needing_timestamp_probe(list.segments, *runtime, label_id, *probe_at + 1)) {
    // The segment's own tombstoned nodes are already left out; a missing index fails even for
    // an empty window.
    const std::unique_ptr<IdCursor> ids =
        SegmentSource(*list.segments[*probe_at]).node_time_range(label_id, lower_ms, upper_ms);
    for (; ids && ids->valid() && probed <= allowed; ids->next()) ++probed;
  }
  probed = std::min(probed, allowed + 1);
  budget.remaining -= std::min(probed, budget.remaining);
  if (probed > allowed) return {std::nullopt, std::nullopt, over_cap};
  const uint64_t total = add_sat(add_sat(stats.count, memtables), probed);
  // One directly probed segment is enough to lower the grade, even if it contributed no entries,
  // because probed_directly records that a probe was needed and not what it found.
  const CandidateEstimate estimate =
      active_only(view) ? CandidateEstimate::exact(total)
                        : grade_count_estimate(view, total, true, probed_directly, stats.exact);
  if (!candidate_cap_accepts(estimate, budget.anchor)) {
    return {std::nullopt, std::nullopt, PlanWarning::TimestampCandidateCapExceeded};
  }
  return source_of(estimate);
}

// plan_in_for_label: one label, writing into the given lists.
FilterCandidates in_for_label(const ReadView& view, uint32_t label_id, const std::string& key,
                              std::span<const PropValue> values,
                              std::span<const ByteBuffer> canonical_values,
                              const std::optional<CandidateEstimate>& anchor,
                              std::vector<PlanWarning>& warnings,
                              std::vector<IndexStateReport>& reports, const ByteBuffer& filter_key) {
  // The raw list size is tested before duplicates are removed. A list such as 5, 5 therefore takes
  // the longer path below and ends with that path's fixed grades, not with those of
  // estimate_equality.
  if (values.size() == 1) {
    return outcome_to_filter_candidates(estimate_equality(view, label_id, key, values[0], anchor),
                                        warnings, reports, filter_key);
  }
  const std::vector<const PropValue*> distinct = distinct_in_values(values, canonical_values);
  if (distinct.size() > kMaxInValues) {
    add_plan_warning(warnings, PlanWarning::PlanningProbeBudgetExceeded);
    return FilterCandidates::unconstrained(true);
  }
  const auto index = ready_index(view, label_id, key, SecondaryIndexKind::Equality);
  if (!index) {
    add_plan_warning(warnings, PlanWarning::MissingReadyIndex);
    return FilterCandidates::unconstrained(true);
  }
  const bool exact = active_only(view);
  uint64_t total = 0;
  std::vector<NodeCandidatePlan> sources;
  for (const PropValue* value : distinct) {
    EqualityCount c = count_equality(view, index->index_id, key, *value);
    if (c.unusable) {
      if (c.report) reports.push_back(std::move(*c.report));
      add_plan_warning(warnings, PlanWarning::MissingReadyIndex);
      return FilterCandidates::unconstrained(true);
    }
    // Outside the memtable-only case the grades are fixed at their cautious values, and confidence
    // 2 means that the small cap applies to each value.
    CandidateEstimate estimate = exact ? CandidateEstimate::exact(c.total)
                                       : CandidateEstimate{c.total, false, !c.stats_used, 3, 3, 2};
    if (!candidate_cap_accepts(estimate, anchor)) {
      add_plan_warning(warnings, PlanWarning::CandidateCapExceeded);
      return FilterCandidates::unconstrained(true);
    }
    total = add_sat(total, c.total);
    // The cap above bounds one value; this one bounds the union, since many values that pass
    // singly can still add up to a broad read.
    if (total > kMaxBranchCandidates) {
      add_plan_warning(warnings, PlanWarning::PlanningProbeBudgetExceeded);
      return FilterCandidates::unconstrained(true);
    }
    // Only the memtable-only case can set proven_empty here, because the other estimate is built
    // with it false. A count of zero from statistics or sidecars thus still gets a source.
    if (estimate.proven_empty) continue;
    const uint64_t hash = equality_value_hashes(*value).front();
    sources.push_back(
        node_plan_of(make_equality_source(label_id, index->index_id, key, *value, hash, estimate)));
  }
  // Tested before the anchor comparison, so a filter with no possible match is reported as Empty
  // even if the anchor is itself zero.
  if (sources.empty()) return FilterCandidates::empty();
  // Compares the sum with the anchor, which the per-value check does not. With an anchor of 100,
  // values of 60 and 40 reach 100 together, so the index would save nothing and is skipped.
  if (anchor && anchor->estimated_candidates && *anchor->estimated_candidates <= total) {
    add_plan_warning(warnings, PlanWarning::IndexSkippedAsBroad);
    return FilterCandidates::unconstrained(true);
  }
  NodeCandidatePlan plan = sources.size() == 1
                               ? std::move(sources.front())
                               : NodeCandidatePlan{NodeCandidatePlan::Union{std::move(sources)}};
  FilterCandidates f = FilterCandidates::candidate(std::move(plan), filter_key);
  // Replaces the estimate that candidate derived from the plan with the summed total and cautious
  // grades, even when the individual counts were exact.
  f.estimate = CandidateEstimate{total, false, false, 3, 3, 2};
  return f;
}

}  // namespace

FilterCandidates FilterCandidates::candidate(NodeCandidatePlan plan, ByteBuffer key) {
  FilterCandidates f;
  f.kind = Kind::Candidate;
  // Must come before the plan is moved, since the estimate is read from it.
  f.estimate = node_candidate_estimate(plan);
  f.plan = std::move(plan);
  f.filter_key = std::move(key);
  return f;
}

// Allows the large cap only for an estimate that is below the anchor, if there is one, and well
// graded. With an anchor of 500, an estimate of 500 gets the small cap, while 499 with confidence
// 1 and staleness 1 gets the large one. Lower grades are better, and an unknown count is treated
// as the largest possible.
uint64_t candidate_cap(const CandidateEstimate& estimate,
                       const std::optional<CandidateEstimate>& anchor) {
  const uint64_t e = estimate.estimated_candidates.value_or(kMax);
  if (anchor && anchor->estimated_candidates && e >= *anchor->estimated_candidates) {
    return kSmallCandidateCap;
  }
  if (estimate.confidence >= 2 || estimate.staleness == 2) return kSmallCandidateCap;
  return kLargeCandidateCap;
}

// An unknown count is refused whatever the cap. A count equal to the cap is accepted.
bool candidate_cap_accepts(const CandidateEstimate& estimate,
                           const std::optional<CandidateEstimate>& anchor) {
  return estimate.estimated_candidates &&
         *estimate.estimated_candidates <= candidate_cap(estimate, anchor);
}

// Fills in staleness, estimate kind and confidence, in that order, with 0 the best. Any direct
// count, or no statistics at all, gives 3, 3, 2. The best grade, 0, 1, 0, needs exact statistics
// on a single segment without tombstones, empty memtables and no pruning.
CandidateEstimate grade_count_estimate(const ReadView& view, uint64_t total, bool stats_used,
                                       bool direct_count, bool stats_exact) {
  const ReadSources& s = *view.sources;
  const bool pruning = !s.prune_policies.empty();
  if (direct_count || !stats_used) return {total, false, false, 3, 3, 2};
  const bool active_empty = memtable_is_empty(*s.active_memtable);
  if (stats_exact && active_empty && s.frozen_memtables.empty() && s.segments.size() == 1 &&
      s.segments[0]->node_tombstones.empty() && s.segments[0]->edge_tombstones.empty() && !pruning) {
    return {total, false, false, 0, 1, 0};
  }
  // Data in memtables may overlap what the statistics counted, so confidence falls to 2, or 3 with
  // pruning, and candidate_cap then picks the small cap. Only statistics without memtable data or
  // pruning reach confidence 1 below.
  if (!active_empty || !s.frozen_memtables.empty()) {
    return pruning ? CandidateEstimate{total, false, false, 2, 2, 3}
                   : CandidateEstimate{total, false, false, 1, 2, 2};
  }
  if (pruning) return {total, false, false, 2, 2, 3};
  return {total, false, false, largest_stale_risk(view), 2, 1};
}

// Combines the memtable postings, one aggregate for the covered segments and a direct count for
// the rest. With 3 in memtables, 900 in the aggregate and 50 in an uncovered segment the total is
// 953, graded as a direct count.
CandidateEstimate estimate_node_label_count(const ReadView& view, uint32_t label_id) {
  const SourceList list = source_list_of(view);
  const uint64_t memtables = memtable_total(view, [&](const Memtable& m) {
    return memtable_label_posting_count(m, label_id, list.visible_seq);
  });
  if (active_only(view)) return CandidateEstimate::exact(memtables);
  uint64_t total = memtables;
  const SecondaryIndexRuntime* runtime = runtime_of(view);
  bool stats_used = false;
  bool direct = false;
  if (runtime != nullptr && !runtime->label_stats_coverage.covered.empty()) {
    stats_used = true;
    // A label missing from the aggregates adds nothing, yet statistics still count as used: the
    // covered segments are skipped below and not counted again.
    if (const auto it = runtime->label_aggregates.find(label_id); it != runtime->label_aggregates.end()) {
      total = add_sat(total, it->second.node_count);
    }
    direct = !runtime->label_stats_coverage.excluded.empty();
  }
  for (const SegmentHandle& segment : list.segments) {
    // Testing stats_used first also protects the runtime pointer, which may be null when it is
    // false. Without this skip, covered segments would be added on top of their aggregate.
    if (stats_used && runtime->label_stats_coverage.covers(segment->segment_id)) continue;
    total = add_sat(total, SegmentSource(*segment).node_label_count(label_id));
    direct = true;
  }
  return grade_count_estimate(view, total, stats_used, direct, true);
}

// For Any it sums the labels; otherwise it takes the smallest label count, because a node carrying
// all labels is in that set too. One label alone keeps its own grades and is its own driver.
LabelSetEstimate estimate_label_set(const ReadView& view, std::span<const uint32_t> labels,
                                    LabelMatchMode mode) {
  if (labels.size() == 1) return {estimate_node_label_count(view, labels[0]), labels[0]};
  const CandidateEstimate unknown{std::nullopt, false, false, 3, 4, 4};
  if (mode == LabelMatchMode::Any) {
    uint64_t sum = 0;
    uint8_t staleness = 0;
    uint8_t confidence = 0;
    for (const uint32_t label : labels) {
      const CandidateEstimate e = estimate_node_label_count(view, label);
      if (!e.estimated_candidates) return {unknown, std::nullopt};
      // A node with two of the labels is counted twice, so the sum leans high. One label of
      // unknown size makes the whole sum unknown.
      sum = add_sat(sum, *e.estimated_candidates);
      staleness = std::max(staleness, e.staleness);
      confidence = std::max(confidence, e.confidence);
    }
    return {CandidateEstimate{sum, false, false, staleness, 3, confidence}, std::nullopt};
  }
  std::optional<uint32_t> driver;
  CandidateEstimate best = unknown;
  uint8_t staleness = 0;
  uint8_t confidence = 0;
  for (const uint32_t label : labels) {
    const CandidateEstimate e = estimate_node_label_count(view, label);
    staleness = std::max(staleness, e.staleness);
    confidence = std::max(confidence, e.confidence);
    if (!e.estimated_candidates) continue;
    // Equal counts go to the lower label id, so the driver does not depend on the order of the
    // labels. With label 7 at 20, 3 at 20 and 5 at 50, the driver is 3.
    if (!driver || *e.estimated_candidates < *best.estimated_candidates ||
        (*e.estimated_candidates == *best.estimated_candidates && label < *driver)) {
      driver = label;
      best = e;
    }
  }
  if (!driver) return {unknown, std::nullopt};
  // The driver's count only bounds the combined result, so its exactness marks are cleared, and it
  // takes the worst staleness and confidence seen over the labels.
  best.estimate_kind = 3;
  best.staleness = staleness;
  best.confidence = confidence;
  best.proven_empty = false;
  best.directly_counted = false;
  return {best, driver};
}

// Follows the same pattern as the label count, with the runtime's node total standing for the
// covered segments and the stored node_count for the others. A node present in several sources is
// counted in each.
CandidateEstimate estimate_full_node_scan(const ReadView& view) {
  const SourceList list = source_list_of(view);
  const uint64_t memtables = memtable_total(
      view, [&](const Memtable& m) { return memtable_visible_node_count(m, list.visible_seq); });
  if (active_only(view)) return CandidateEstimate::exact(memtables);
  uint64_t total = memtables;
  const SecondaryIndexRuntime* runtime = runtime_of(view);
  bool stats_used = false;
  bool direct = false;
  if (runtime != nullptr && !runtime->node_totals_coverage.covered.empty()) {
    stats_used = true;
    total = add_sat(total, runtime->node_total);
    direct = !runtime->node_totals_coverage.excluded.empty();
  }
  for (const SegmentHandle& segment : list.segments) {
    if (stats_used && runtime->node_totals_coverage.covers(segment->segment_id)) continue;
    total = add_sat(total, segment->node_count);
    direct = true;
  }
  return grade_count_estimate(view, total, stats_used, direct, true);
}

// Must return at least one hash, since callers take front() for the canonical key; the counting
// code loops over the whole list.
std::vector<uint64_t> equality_value_hashes(const PropValue& value) {
  return {equality_value_hash(value)};
}

NodeSource make_equality_source(uint32_t label_id, uint64_t index_id, const std::string& key,
                                const PropValue& value, uint64_t value_hash,
                                const CandidateEstimate& estimate) {
  NodeSource source;
  source.estimate = estimate;
  source.payload = NodeEqualityPayload{key, value, index_id};
  source.canonical_key = fmt::format("eq:{}:{}:{}", label_id, key, value_hash);
  source.kind = NodeSourceKind::PropertyEqualityIndex;
  return source;
}

// Unlike range and timestamp probes, this one takes no planning budget, so only the cap chosen
// from the estimate and the anchor can refuse a path with a working index.
ProbeOutcome estimate_equality(const ReadView& view, uint32_t label_id, const std::string& key,
                               const PropValue& value,
                               const std::optional<CandidateEstimate>& anchor) {
  const auto index = ready_index(view, label_id, key, SecondaryIndexKind::Equality);
  if (!index) return {std::nullopt, std::nullopt, PlanWarning::MissingReadyIndex};
  EqualityCount c = count_equality(view, index->index_id, key, value);
  if (c.unusable) return {std::nullopt, std::move(c.report), PlanWarning::MissingReadyIndex};
  CandidateEstimate estimate;
  if (active_only(view)) {
    // The memtable count compares values, so it speaks for every hash the value is filed under.
    estimate = CandidateEstimate::exact(c.total);
  } else {
    estimate = grade_count_estimate(view, c.total, c.stats_used, c.sidecar_read, c.stats_exact);
    // grade_count_estimate leaves this mark false. It is set here when no segment was answered
    // from statistics; a mix of statistics and sidecars keeps it false.
    estimate.directly_counted = !c.stats_used;
  }
  if (!candidate_cap_accepts(estimate, anchor)) {
    return {std::nullopt, std::nullopt, PlanWarning::CandidateCapExceeded};
  }
  const uint64_t hash = equality_value_hashes(value).front();
  return {node_plan_of(make_equality_source(label_id, index->index_id, key, value, hash, estimate)),
          std::nullopt, std::nullopt};
}

ProbeOutcome plan_equality_over_labels(const ReadView& view, std::span<const uint32_t> labels,
                                       const std::string& key, const PropValue& value,
                                       const std::optional<CandidateEstimate>& anchor) {
  return choose_over_labels(
      labels, [&](uint32_t label) { return estimate_equality(view, label, key, value, anchor); });
}

ProbeOutcome plan_range_over_labels(const ReadView& view, std::span<const uint32_t> labels,
                                    const std::string& key, const std::optional<RangeBound>& lower,
                                    const std::optional<RangeBound>& upper,
                                    PlanningBudget& budget) {
  // The budget is passed by reference through the labels, so an early label that needs an exact
  // count can leave a later one with PlanningProbeBudgetExceeded.
  return choose_over_labels(labels, [&](uint32_t label) {
    return range_for_label(view, label, key, lower, upper, budget);
  });
}

ProbeOutcome plan_timestamp_over_labels(const ReadView& view, std::span<const uint32_t> labels,
                                        int64_t lower_ms, int64_t upper_ms,
                                        PlanningBudget& budget) {
  return choose_over_labels(labels, [&](uint32_t label) {
    return timestamp_for_label(view, label, lower_ms, upper_ms, budget);
  });
}

FilterCandidates plan_in_over_labels(const ReadView& view, std::span<const uint32_t> labels,
                                     const std::string& key, std::span<const PropValue> values,
                                     std::span<const ByteBuffer> canonical_values,
                                     const std::optional<CandidateEstimate>& anchor,
                                     std::vector<PlanWarning>& warnings,
                                     std::vector<IndexStateReport>& reports,
                                     const ByteBuffer& filter_key) {
  if (labels.size() == 1) {
    return in_for_label(view, labels[0], key, values, canonical_values, anchor, warnings, reports,
                        filter_key);
  }
  // Warnings and reports are gathered per label, so those of a label that loses to a cheaper one
  // never reach the caller.
  struct Kept {
    FilterCandidates result;
    std::vector<PlanWarning> warnings;
    std::vector<IndexStateReport> reports;
  };
  std::optional<Kept> best;
  std::vector<PlanWarning> common_warnings;
  std::vector<IndexStateReport> common_reports;
  for (const uint32_t label : labels) {
    Kept k;
    k.result = in_for_label(view, label, key, values, canonical_values, anchor, k.warnings,
                            k.reports, filter_key);
    switch (k.result.kind) {
      // One label proven empty settles the filter at once: later labels are not probed, and only
      // this label's warnings and reports are passed on.
      case FilterCandidates::Kind::Empty:
        add_plan_warnings(warnings, k.warnings);
        reports.insert(reports.end(), k.reports.begin(), k.reports.end());
        return FilterCandidates::empty();
      case FilterCandidates::Kind::Candidate:
        if (!best || node_candidate_less(k.result.plan, best->result.plan)) best = std::move(k);
        break;
      case FilterCandidates::Kind::Unconstrained:
        add_plan_warnings(common_warnings, k.warnings);
        common_reports.insert(common_reports.end(), k.reports.begin(), k.reports.end());
        break;
    }
  }
  if (best) {
    add_plan_warnings(warnings, best->warnings);
    reports.insert(reports.end(), best->reports.begin(), best->reports.end());
    return std::move(best->result);
  }
  // Reached when no label gave a plan. What the labels reported is then merged, and
  // MissingReadyIndex is added if they gave no warning, so the caller learns of at least one
  // reason.
  reports.insert(reports.end(), common_reports.begin(), common_reports.end());
  if (common_warnings.empty()) common_warnings.push_back(PlanWarning::MissingReadyIndex);
  add_plan_warnings(warnings, common_warnings);
  return FilterCandidates::unconstrained(true);
}

// Warning and report are recorded before the candidate is examined, so they are kept whichever
// result follows. A missing candidate means the filter does not narrow the nodes, whereas one
// proven empty means nothing can match; the two must not be confused.
FilterCandidates outcome_to_filter_candidates(ProbeOutcome outcome,
                                              std::vector<PlanWarning>& warnings,
                                              std::vector<IndexStateReport>& reports,
                                              const ByteBuffer& filter_key) {
  if (outcome.warning) add_plan_warning(warnings, *outcome.warning);
  if (outcome.report) reports.push_back(std::move(*outcome.report));
  if (!outcome.candidate) return FilterCandidates::unconstrained(true);
  if (node_candidate_estimate(*outcome.candidate).proven_empty) return FilterCandidates::empty();
  return FilterCandidates::candidate(std::move(*outcome.candidate), filter_key);
}

}  // namespace quarvelle
