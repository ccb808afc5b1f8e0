/*
 * Turns a planned edge query into one page of verified edges, either by streaming a single source
 * or by first collecting candidate ids through the plan tree. Candidates may include edges that do
 * not match, but must not omit one that does, because the later verification can only drop ids. An
 * absent id list means collection gave up and leads to replan_edge_query, while a present but
 * empty list is a final answer of no edges. Index-state reports gathered before giving up are kept
 * and precede those of the fallback.
 */
#include "plan/edge_query_exec.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/interrupt.h"
#include "core/engine_error.h"
#include "access/edge_candidate_sources.h"
#include "core/bounds.h"
#include "plan/edge_filter_eval.h"

namespace quarvelle {

namespace {

using K = EdgeSourceKind;
// Once a collected list is this short, further index inputs are verified rather than collected.
constexpr size_t kShortList = 65;
// Bound on the ids a union gathers when its estimate is missing, untrusted or no smaller than the
// anchor's.
constexpr uint64_t kUnionCap = 8192;
// Up to this many postings around the node, reading them all costs less than the plan that would
// weigh them against the time and weight indexes.
constexpr uint64_t kOneNodeAdjacencyCap = 1024;

void append_reports(std::vector<IndexStateReport>& to, std::vector<IndexStateReport> from) {
  for (IndexStateReport& r : from) to.push_back(std::move(r));
}

// Merges a child's decided metadata into `to`, both ascending by id; an edge's fields are the
// same whichever input found it.
void merge_decided(std::vector<EdgeCore>& to, std::vector<EdgeCore> from) {
  // Both early exits avoid building a third vector in the common case where only one side has
  // metadata.
  if (from.empty()) return;
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  const auto less = [](const EdgeCore& a, const EdgeCore& b) { return a.id < b.id; };
  std::vector<EdgeCore> merged;
  merged.reserve(to.size() + from.size());
  // set_union relies on both inputs being ascending and emits an id found in both once, taking the
  // entry from `to`.
  std::set_union(to.begin(), to.end(), from.begin(), from.end(), std::back_inserter(merged), less);
  to = std::move(merged);
}

// A trusted estimate below the anchor's earns a cap derived from that estimate and the page limit;
// otherwise the fixed cap applies.
uint64_t union_cap(const EdgePlan& plan, const std::optional<uint64_t>& limit,
                   const std::optional<CandidateEstimate>& anchor) {
  const CandidateEstimate e = edge_candidate_estimate(plan);
  if (!e.estimated_candidates || !e.trusted()) return kUnionCap;
  if (anchor && anchor->estimated_candidates &&
      *e.estimated_candidates >= *anchor->estimated_candidates) {
    return kUnionCap;
  }
  uint64_t limit_cap = kMinEdgeCandidateCap;
  if (limit && *limit != 0) {
    // A limit of 10 gives 11 * 64 = 704 before clamping, the extra one being the edge that reveals
    // a further page. The saturating steps keep a huge limit from wrapping round to a small cap. A
    // limit of zero counts as no limit and leaves the minimum.
    limit_cap = std::clamp(saturating_mul(saturating_add(*limit, 1), 64), kMinEdgeCandidateCap, kMaxEdgeCandidateCap);
  }
  const uint64_t grown = std::max(std::min(*e.estimated_candidates, kMaxEdgeCandidateCap), limit_cap);
  // Doubling leaves room for an estimate that was too low: one of 3000 that exceeds limit_cap
  // allows 6000 ids, unless the maximum is smaller.
  return std::min(saturating_mul(grown, 2), kMaxEdgeCandidateCap);
}

// Kinds other than the two one-sided adjacencies map to Both, so callers should pass only
// adjacency kinds.
Direction direction_of(K kind) {
  return kind == K::FromEndpointAdjacency ? Direction::Outgoing
         : kind == K::ToEndpointAdjacency ? Direction::Incoming
                                          : Direction::Both;
}

// Searches the whole tree, since the scan may sit below an intersection or a union. An
// empty-result plan has none.
bool contains_metadata_scan(const EdgePlan& plan) {
  if (const EdgePlanSource* s = plan.source()) return s->kind == K::EdgeMetadataScan;
  if (const auto* all = plan.intersect()) {
    return std::any_of(all->inputs.begin(), all->inputs.end(), contains_metadata_scan);
  }
  if (const auto* any = plan.union_of()) {
    return std::any_of(any->inputs.begin(), any->inputs.end(), contains_metadata_scan);
  }
  return false;
}

}  // namespace

std::vector<uint64_t> intersect_sorted_ids(const std::vector<std::vector<uint64_t>>& lists) {
  if (lists.empty()) return {};
  size_t shortest = 0;
  for (size_t i = 1; i < lists.size(); ++i) {
    if (lists[i].size() < lists[shortest].size()) shortest = i;
  }
  std::vector<uint64_t> out;
  out.reserve(lists[shortest].size());
  // Walking the shortest list bounds the number of binary searches and keeps the output ascending.
  // For {2,5,9}, {5,9} and {1,5} the walk takes {5,9}, the first of the two shortest; 5 is in both
  // others, 9 is missing from {1,5}, and the result is {5}.
  for (const uint64_t id : lists[shortest]) {
    check_interrupt();
    bool everywhere = true;
    for (size_t i = 0; i < lists.size() && everywhere; ++i) {
      if (i != shortest) everywhere = std::binary_search(lists[i].begin(), lists[i].end(), id);
    }
    if (everywhere) out.push_back(id);
  }
  return out;
}

// Folds the lists in one at a time, so {1,4} and {4,7} become {1,4,7}. An unsorted input would
// break both the order and the removal of repeats.
std::vector<uint64_t> union_sorted_ids(const std::vector<std::vector<uint64_t>>& lists) {
  std::vector<uint64_t> out;
  for (const std::vector<uint64_t>& list : lists) {
    std::vector<uint64_t> merged;
    merged.reserve(out.size() + list.size());
    std::set_union(out.begin(), out.end(), list.begin(), list.end(), std::back_inserter(merged));
    out = std::move(merged);
  }
  return out;
}

CollectedCandidates collect_edge_query_candidates(const ReadView& view, const std::optional<uint64_t>& limit,
                                                  const std::optional<CandidateEstimate>& anchor,
                                                  const EdgePlan& plan) {
  CollectedCandidates out;
  if (plan.is_empty_result()) {
    // Engages the optional with an empty list; left unset, it would send the caller to the
    // fallback.
    out.ids.emplace();
    return out;
  }
  if (const EdgePlanSource* s = plan.source()) {
    EdgeCandidateOutcome collected = collect_edge_source_candidates(view, edge_candidate_limits(limit, anchor), *s);
    out.reports = std::move(collected.reports);
    out.decided = std::move(collected.decided);
    // A scan outcome leaves `ids` unset, while its reports and decided metadata still reach the
    // parent.
    if (!collected.scan) {
      std::vector<uint64_t> ids = std::move(collected.ids);
      // Explicit ids come as the plan lists them, already ascending and distinct.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      out.ids = std::move(ids);
    }
    return out;
  }
  if (const auto* all = plan.intersect()) {
    std::vector<std::vector<uint64_t>> lists;
    // Starts at the maximum so that no list counts as short until one has been collected.
    size_t shortest = std::numeric_limits<size_t>::max();
    for (const EdgePlan& input : all->inputs) {
      // Skipping an input only widens the candidate set, and verification applies the whole query
      // anyway. After a child of 40 ids, an input made only of index sources is not read and adds
      // no reports; any other input is still collected.
      if (!lists.empty() && shortest < kShortList && all_index_sources(input)) continue;
      CollectedCandidates child = collect_edge_query_candidates(view, limit, anchor, input);
      append_reports(out.reports, std::move(child.reports));
      merge_decided(out.decided, std::move(child.decided));
      // An input that gave up is left out of the intersection, which the remaining lists still
      // bound. If no input yields a list, `ids` stays unset and the whole node gives up.
      if (!child.ids) continue;
      if (child.ids->empty()) {
        // One empty input proves the intersection empty, so the inputs after it are not read.
        out.ids.emplace();
        return out;
      }
      shortest = std::min(shortest, child.ids->size());
      lists.push_back(std::move(*child.ids));
    }
    if (!lists.empty()) out.ids = intersect_sorted_ids(lists);
    return out;
  }
  // Only a union is left here, as the other plan forms have returned above.
  const uint64_t cap = union_cap(plan, limit, anchor);
  std::vector<std::vector<uint64_t>> lists;
  uint64_t total = 0;
  for (const EdgePlan& input : plan.union_of()->inputs) {
    CollectedCandidates child = collect_edge_query_candidates(view, limit, anchor, input);
    append_reports(out.reports, std::move(child.reports));
    merge_decided(out.decided, std::move(child.decided));
    // Unlike in an intersection, a missing input could hide matching edges, so the whole union
    // gives up.
    if (!child.ids) return out;
    // The total counts an id again for each input that holds it: lists of 5000 and 4000 exceed a
    // cap of 8192 even if they largely overlap. This stops the reading before any merge is paid
    // for.
    total = saturating_add(total, child.ids->size());
    if (total > cap) return out;
    lists.push_back(std::move(*child.ids));
  }
  std::vector<uint64_t> merged = union_sorted_ids(lists);
  if (merged.size() <= cap) out.ids = std::move(merged);
  return out;
}

std::optional<EdgeQueryResult> run_one_node_edge_query(const ReadView& view, const NormalizedEdgeQuery& query,
                                                       EdgePageWant want, PruneCutoffs cutoffs) {
  if (!query.label_id || query.filter.is_match_none() || !query.ids.empty() || !query.endpoint_ids.empty()) {
    return std::nullopt;
  }
  // Exactly one id in total, so either from_ids or to_ids holds it and the other is empty.
  if (query.from_ids.size() + query.to_ids.size() != 1) return std::nullopt;
  // A property test may be served by a declared index, whose state the plan would observe.
  if (filter_mentions_property(query.filter)) return std::nullopt;
  check_edge_filter_depth(query.filter);
  const bool outgoing = query.from_ids.size() == 1;
  const std::span<const uint64_t> node(outgoing ? query.from_ids : query.to_ids);
  const Direction direction = outgoing ? Direction::Outgoing : Direction::Incoming;
  // A view onto the query's own label, valid only while the query lives.
  const EdgeLabelFilter labels = std::span<const uint32_t>(&*query.label_id, 1);
  const SourceList list = source_list_of(view);
  FoundEndpointRows found;
  // The estimate also leaves the adjacency rows it located in `found`, so that the stream below
  // need not look them up again.
  const CandidateEstimate around = estimate_endpoint_edge_candidates(list, node, direction, labels, &found);
  // An estimate of 1024 is still read here; 1025, or no estimate, goes to the planner.
  if (!around.estimated_candidates || *around.estimated_candidates > kOneNodeAdjacencyCap) return std::nullopt;
  EdgeQueryResult result;
  result.page = stream_endpoint_adjacency(list, node, direction, labels, query, want, cutoffs, &found);
  return result;
}

// Label, adjacency and scan kinds are streamed and can stop once the page is full; the other kinds
// are collected into a list first.
EdgeQueryResult execute_edge_source(const ReadView& view, const EdgePlanSource& source,
                                    const NormalizedEdgeQuery& query, const EdgeQueryPlan& plan,
                                    EdgePageWant want, PruneCutoffs cutoffs) {
  const SourceList list = source_list_of(view);
  EdgeQueryResult result;
  switch (source.kind) {
    case K::EdgeLabelIndex:
      result.page = stream_label_edges(list, source.label_id.value_or(0), query, want, cutoffs);
      return result;
    case K::FromEndpointAdjacency:
    case K::ToEndpointAdjacency:
    case K::AnyEndpointAdjacency: {
      EdgeLabelFilter labels;
      if (source.labels) labels = std::span<const uint32_t>(*source.labels);
      // The rows located during planning may be absent; given null, the stream locates them
      // itself.
      result.page = stream_endpoint_adjacency(list, source.ids, direction_of(source.kind), labels, query,
                                              want, cutoffs, source.endpoint_rows.get());
      return result;
    }
    case K::FallbackFullEdgeScan:
    // A scan of edge metadata verifies the predicate on every edge the scan meets: the full scan
    // stream with the query's filter does exactly that, in id order, stopping at the page.
    case K::EdgeMetadataScan:
      result.page = stream_full_edge_scan(list, query, want, cutoffs);
      return result;
    default:
      break;
  }
  EdgeCandidateOutcome collected =
      collect_edge_source_candidates(view, edge_candidate_limits(query.limit, plan.anchor), source);
  result.reports = std::move(collected.reports);
  // The source could not be listed within its limits, so another is chosen, with this attempt's
  // reports kept ahead of the new ones.
  if (collected.scan) {
    EdgeQueryResult fallback = replan_edge_query(view, query, plan, want, cutoffs);
    result.page = std::move(fallback.page);
    append_reports(result.reports, std::move(fallback.reports));
    return result;
  }
  std::vector<uint64_t> ids = std::move(collected.ids);
  // execute_edge_id_list finds the `after` cursor by binary search and takes the next cursor from
  // the last id of the page, so the ids must be ascending and distinct.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  result.page = execute_edge_id_list(list, ids, query, want, cutoffs, collected.decided);
  return result;
}

// Builds its sources afresh from the query; the old plan supplies only the anchor and the sign
// that a metadata scan was chosen.
EdgeQueryResult replan_edge_query(const ReadView& view, const NormalizedEdgeQuery& query,
                                  const EdgeQueryPlan& plan, EdgePageWant want, PruneCutoffs cutoffs) {
  std::vector<EdgePlanSource> sources =
      build_structural_edge_sources(source_list_of(view), query, query.allow_full_scan);
  if (sources.empty() && contains_metadata_scan(plan.root)) {
    // The planner chose to scan metadata for a filter that narrows by itself; run that scan.
    EdgePlanSource scan;
    scan.kind = K::EdgeMetadataScan;
    sources.push_back(std::move(scan));
  }
  if (sources.empty()) throw EngineError::invalid_operation(std::string(kEdgeQueryNeedsSourceMessage));
  // The stable sort keeps equally ranked sources in the order they were built, so ties resolve the
  // same way each time.
  std::stable_sort(sources.begin(), sources.end(), edge_source_less);
  return execute_edge_source(view, sources.front(), query, plan, want, cutoffs);
}

EdgeQueryResult execute_edge_query(const ReadView& view, const NormalizedEdgeQuery& query,
                                   const EdgeQueryPlan& plan, EdgePageWant want, PruneCutoffs cutoffs) {
  // Comes before any read, because evaluating the filter follows its nesting.
  check_edge_filter_depth(query.filter);
  EdgeQueryResult result;
  result.reports = plan.reports;
  // A lone source skips tree collection, which lets the streamed kinds avoid materialising their
  // ids.
  if (const EdgePlanSource* s = plan.root.source()) {
    EdgeQueryResult run = execute_edge_source(view, *s, query, plan, want, cutoffs);
    result.page = std::move(run.page);
    append_reports(result.reports, std::move(run.reports));
    return result;
  }
  CollectedCandidates collected = collect_edge_query_candidates(view, query.limit, plan.anchor, plan.root);
  append_reports(result.reports, std::move(collected.reports));
  // Tests for the presence of a list, not its length: an empty one yields an empty page without a
  // fallback.
  if (collected.ids) {
    result.page = execute_edge_id_list(source_list_of(view), *collected.ids, query, want,
                                       cutoffs, collected.decided);
    return result;
  }
  // The partial collection's metadata is dropped here, since the fallback finds its own
  // candidates.
  EdgeQueryResult fallback = replan_edge_query(view, query, plan, want, cutoffs);
  result.page = std::move(fallback.page);
  append_reports(result.reports, std::move(fallback.reports));
  return result;
}

}  // namespace quarvelle
