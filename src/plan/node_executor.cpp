/*
 * Turns a planned node query into one page of ids. execute_node_query takes the plan's root: a
 * lone source goes to collect_node_index_candidates, which lets label and full-scan sources drive
 * the read themselves and materialises the others, while a tree goes through
 * materialize_candidate_tree. Materialised ids are verified by verify_node_candidate_ids; a
 * missing list sends the query to run_legal_universe_driver, which picks one source and calls
 * collect_node_index_candidates again. Candidate lists may hold too many ids but have to be
 * ascending and distinct, since the set operations, resuming after an id and paging rest on that
 * order.
 */
#include "plan/node_executor.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <queue>
#include <tuple>

#include "core/interrupt.h"
#include "access/merged_read.h"
#include "access/source_list.h"
#include "core/engine_error.h"
#include "memtable/memtable_read.h"
#include "plan/node_estimates.h"
#include "plan/node_materialise.h"
#include "plan/node_planner.h"
#include "read/label_scans.h"
#include "segment/node_reads.h"

namespace quarvelle {

namespace {

using F = NormalizedNodeFilter;
using plan_detail::add_sat;
using plan_detail::mul_sat;

// limit + 1 accepted ids prove a further page; none without a positive limit.
std::optional<uint64_t> take_of(const NormalizedNodeQuery& query) {
  // Zero counts as no limit here and in split_node_page. The two have to agree, or the extra id
  // would stay on the page.
  if (!query.limit || *query.limit == 0) return std::nullopt;
  return add_sat(*query.limit, 1);
}

// A reservation never larger than what can fill it, nor than a fixed chunk: the limit is the
// caller's and may be huge.
size_t reservation(std::optional<uint64_t> take, size_t available) {
  // With a limit of 10 and 600 candidates this gives min(600, 4096) = 600, then min(11, 600) = 11.
  // Accepting more ids than were reserved only costs a reallocation.
  size_t n = std::min(available, kReserveChunk);
  if (take) n = static_cast<size_t>(std::min<uint64_t>(*take, n));
  return n;
}

std::vector<std::string> property_keys_of(const NormalizedNodeQuery& query) {
  std::vector<std::string> keys;
  collect_filter_property_keys(query.filter, keys);
  return keys;
}

// Cuts off the extra id that take_of asked for and takes its presence as proof of a further page.
// With limit 2 and ids 4, 7, 9 the page keeps 4 and 7, has_more is set and last_id is 7, so a next
// query with after = 7 starts at 9. Exactly 2 ids leave has_more false.
void split_node_page(NodeQueryPage& page, const NormalizedNodeQuery& query) {
  page.has_more = false;
  if (!query.limit || *query.limit == 0 || page.ids.size() <= *query.limit) return;
  const size_t keep = static_cast<size_t>(*query.limit);
  page.ids.resize(keep);
  // Records may not be loaded yet, so they are only ever shortened here; a plain resize could add
  // blank ones.
  if (page.records.size() > keep) page.records.resize(keep);
  page.has_more = true;
  page.last_id = page.ids.back();
}

// Replaces whatever records the page holds. An id for which no record comes back adds nothing, so
// records follow page order but can be fewer than ids.
void load_page_node_records(const ReadView& view, NodeQueryPage& page) {
  page.records.clear();
  if (page.ids.empty()) return;
  page.records.reserve(page.ids.size());
  for (std::optional<NodeRecord>& r : merged_node_records(source_list_of(view), page.ids)) {
    if (r) page.records.push_back(std::move(*r));
  }
}

// The split comes first, so the record of the extra id, which is not on the page, is never loaded.
void finish_page(const ReadView& view, NodeQueryPage& page, const NormalizedNodeQuery& query,
                 bool hydrate) {
  split_node_page(page, query);
  if (hydrate) load_page_node_records(view, page);
}

// For reads that did their own paging: the presence of next_after alone sets has_more, and no
// split follows.
NodeQueryPage page_of(IdPage ids) {
  NodeQueryPage page;
  page.ids = std::move(ids.ids);
  if (ids.next_after) {
    page.has_more = true;
    page.last_id = *ids.next_after;
  }
  return page;
}

// One id stream per source, in source order.
class NodeIdStream {
 public:
  explicit NodeIdStream(std::vector<uint64_t> ids) : source_(std::move(ids)) {
    // Read from source_ because the parameter has already been moved from.
    size_ = std::get<std::vector<uint64_t>>(source_).size();
  }
  // The segment is borrowed by pointer and has to outlive the stream.
  explicit NodeIdStream(const SegmentView& segment)
      : source_(&segment), size_(segment.node_count) {}

  // A position past the end gives nothing, which is how the merge learns that a stream has run
  // out.
  std::optional<uint64_t> at(uint64_t i) const {
    if (i >= size_) return std::nullopt;
    return segment_node_id_at(source_, i);
  }
  // The first position whose id is above `after`.
  uint64_t first_after(uint64_t after) const {
    // Bisects [lo, hi): ids before lo are known to be at or below after, those from hi on above
    // it. For ids 3, 5, 9 and after = 5, mid 1 holds 5 and lo becomes 2, then mid 2 holds 9 and hi
    // becomes 2, so the answer is 2. When no id is above after the result is size_, where at()
    // gives nothing.
    uint64_t lo = 0;
    uint64_t hi = size_;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      const std::optional<uint64_t> id = at(mid);
      if (id && *id <= after) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

 private:
  NodeIdSource source_;
  uint64_t size_ = 0;
};

// Merges the id streams of all memtables and segments through a heap, drops repeats and verifies
// the ids in batches until limit + 1 are accepted or the streams end. A stream only proposes ids;
// whether a node is visible and matches is left to load_visible_node_candidates. The merge needs
// each stream to be ascending.
NodeQueryPage full_scan(const ReadView& view, const NormalizedNodeQuery& query, bool hydrate,
                        OptionalCutoffs cutoffs) {
  const SourceList list = source_list_of(view);
  const std::optional<uint64_t> take = take_of(query);
  // Batches of 4 x (limit + 1), but never more than a fixed chunk held at once.
  const size_t batch_size =
      take ? static_cast<size_t>(std::min<uint64_t>(mul_sat(*take, 4), kReserveChunk)) : kVerifyChunk;
  const std::vector<std::string> keys = property_keys_of(query);
  const NodeCandidateCheck check = node_candidate_check(query);
  const bool force_record = !query.keys.empty();

  std::vector<NodeIdStream> streams;
  streams.reserve(list.memtable_count() + list.segments.size());
  // Memtable ids are copied out as of visible_seq, while a segment is read by position, so the ids
  // held in memory grow with the memtables and not with the segments.
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    streams.emplace_back(memtable_visible_node_ids(list.memtable(m), list.visible_seq));
  }
  for (const SegmentHandle& segment : list.segments) streams.emplace_back(*segment);

  using Entry = std::tuple<uint64_t, size_t, uint64_t>;  // id, stream, position
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  for (size_t s = 0; s < streams.size(); ++s) {
    const uint64_t start = query.after ? streams[s].first_after(*query.after) : 0;
    // The heap holds at most one entry per stream. A stream with nothing above after never enters
    // it.
    if (const auto id = streams[s].at(start)) heap.emplace(*id, s, start);
  }
  NodeQueryPage page;
  std::vector<uint64_t> batch;
  // With limit 10 a batch is 4 x 11 = 44 ids, with limit 5000 it is held to 4096, and without a
  // limit it is 256.
  batch.reserve(batch_size);
  std::optional<uint64_t> previous;
  bool done = false;
  // Sets done once enough ids are accepted, which ends the merge. The batch is emptied in either
  // case, as candidates left over after that are beyond what the page needs.
  const auto verify = [&] {
    done = load_visible_node_candidates(list, batch, check, cutoffs, force_record, keys, page.ids,
                                        take);
    batch.clear();
  };
  while (!heap.empty() && !done) {
    check_interrupt();
    const auto [id, s, position] = heap.top();
    heap.pop();
    // The stream moves on before the repeat check below; otherwise skipping a repeat would drop
    // its stream from the merge and lose the later ids in it.
    if (const auto next = streams[s].at(position + 1)) heap.emplace(*next, s, position + 1);
    // Equal ids leave the heap one after another, so comparing with the last one is enough:
    // streams 3, 8 and 3, 5 pop as 3, 3, 5, 8 and the second 3 is skipped. The optional keeps 0
    // usable as an id.
    if (previous && *previous == id) continue;
    previous = id;
    batch.push_back(id);
    if (batch.size() >= batch_size) verify();
  }
  // The streams can end with a batch that is not full, whose ids would be lost without this call.
  if (!done && !batch.empty()) verify();
  finish_page(view, page, query, hydrate);
  return page;
}

// True when membership in the label is the whole question. limit and after need no test, since
// they go along in the IdPageRequest.
bool label_alone_decides(const NormalizedNodeQuery& query, uint32_t label, OptionalCutoffs cutoffs,
                         bool hydrate) {
  return !cutoffs && !hydrate && query.filter.get_if<F::MatchAll>() && query.keys.empty() &&
         query.ids.empty() && query.single_label_id == label;
}

// Both ways page inside the label read, so finish_page is not called: records arrive with the
// found page. The shortcut through the label index alone is open to a single label; a label set
// goes through the candidate check, which carries its match mode.
NodeQueryPage label_driver(const ReadView& view, const NormalizedNodeQuery& query,
                           std::span<const uint32_t> labels, bool hydrate, OptionalCutoffs cutoffs,
                           tbb::task_arena* pool) {
  const IdPageRequest request{query.limit, query.after};
  if (labels.size() == 1 && label_alone_decides(query, labels[0], cutoffs, hydrate)) {
    return page_of(page_nodes_by_labels(view, labels[0], request));
  }
  NodeCandidatePage found = read_label_candidates(source_list_of(view), node_candidate_check(query),
                                                  labels, request, hydrate, cutoffs, pool);
  NodeQueryPage page = page_of(std::move(found.page));
  page.records = std::move(found.records);
  return page;
}

void append_reports(std::vector<IndexStateReport>& to, std::vector<IndexStateReport> from) {
  for (IndexStateReport& r : from) to.push_back(std::move(r));
}

}  // namespace

NodeCandidateCheck node_candidate_check(const NormalizedNodeQuery& query) {
  NodeCandidateCheck check;
  const ResolvedLabelFilter& lf = query.label_filter;
  switch (lf.kind) {
    case ResolvedLabelFilter::Kind::Unfiltered:
      check.label_filter = ResolvedNodeLabelFilter::match_all();
      break;
    case ResolvedLabelFilter::Kind::NoMatch:
      check.label_filter = ResolvedNodeLabelFilter::match_none();
      break;
    case ResolvedLabelFilter::Kind::Labels:
      check.label_filter = ResolvedNodeLabelFilter::by_ids(lf.mode, lf.labels.ids());
      break;
  }
  check.ids = query.ids;
  check.keys = query.keys;
  // A null filter stands for match-all. Otherwise the check keeps the address of the query's own
  // filter, so the query must outlive the check.
  check.filter = query.filter.get_if<F::MatchAll>() ? nullptr : &query.filter;
  return check;
}

// The stack lives on the heap, so a deep filter does not use up the call stack. For And(a, Or(b,
// a)) the nodes pop as And, a, Or, b, a and keys ends as a, b. Names already in keys on entry
// count as seen, and nodes with neither children nor a key add nothing.
void collect_filter_property_keys(const NormalizedNodeFilter& filter,
                                  std::vector<std::string>& keys) {
  // Pre-order with an explicit stack; children pushed last-first so they pop in order.
  std::vector<const F*> pending{&filter};
  while (!pending.empty()) {
    const F* f = pending.back();
    pending.pop_back();
    std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, F::And> || std::is_same_v<T, F::Or>) {
            for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
              pending.push_back(&*it);
            }
          } else if constexpr (std::is_same_v<T, F::Not>) {
            pending.push_back(&node.child());
          } else if constexpr (requires { node.key; }) {
            if (std::find(keys.begin(), keys.end(), node.key) == keys.end()) keys.push_back(node.key);
          }
        },
        f->node());
  }
}

// Folds the lists from left to right and stops once nothing is left, since a later list cannot add
// an id. For 1 4 7, 4 7 9 and 7 the result shrinks to 4 7 and then to 7. No lists at all give an
// empty result, not every id.
std::vector<uint64_t> intersect_sorted_ids(std::span<const std::vector<uint64_t>> lists) {
  if (lists.empty()) return {};
  std::vector<uint64_t> result = lists[0];
  for (size_t i = 1; i < lists.size() && !result.empty(); ++i) {
    std::vector<uint64_t> next;
    next.reserve(std::min(result.size(), lists[i].size()));
    std::set_intersection(result.begin(), result.end(), lists[i].begin(), lists[i].end(),
                          std::back_inserter(next));
    result = std::move(next);
  }
  return result;
}

// An id found in several lists comes out once: 1 4 and 4 9 reserve room for four ids, the disjoint
// case, and give 1 4 9.
std::vector<uint64_t> union_sorted_ids(std::span<const std::vector<uint64_t>> lists) {
  if (lists.empty()) return {};
  std::vector<uint64_t> result = lists[0];
  for (size_t i = 1; i < lists.size(); ++i) {
    std::vector<uint64_t> next;
    next.reserve(result.size() + lists[i].size());
    std::set_union(result.begin(), result.end(), lists[i].begin(), lists[i].end(),
                   std::back_inserter(next));
    result = std::move(next);
  }
  return result;
}

// Works by recursion. Ids that are present but empty mean that no node can match; absent ids mean
// the tree was given up and the caller has to find candidates another way. Confusing the two would
// lose results. Reports of the inputs visited are kept in both cases.
MaterializedTree materialize_candidate_tree(const ReadView& view, const NormalizedNodeQuery& query,
                                            const std::optional<CandidateEstimate>& anchor,
                                            const NodeCandidatePlan& node) {
  MaterializedTree out;
  if (node.is_empty_result()) {
    out.ids.emplace();
    return out;
  }
  if (const NodeSource* source = node.source()) {
    // Label and scan sources get no ids from this call, so a tree that contains one is given up.
    MaterializedCandidates m = materialize_candidate_source(view, query, anchor, *source);
    out.ids = std::move(m.ids);
    out.reports = std::move(m.reports);
    return out;
  }
  if (const auto* all = node.intersect()) {
    std::vector<std::vector<uint64_t>> lists;
    lists.reserve(all->inputs.size());
    for (const NodeCandidatePlan& input : all->inputs) {
      MaterializedTree child = materialize_candidate_tree(view, query, anchor, input);
      append_reports(out.reports, std::move(child.reports));
      // One input without ids gives up the whole intersection, and the inputs after it are not
      // read.
      if (!child.ids) return out;
      lists.push_back(std::move(*child.ids));
    }
    out.ids = intersect_sorted_ids(lists);
    return out;
  }
  const auto& any = *node.union_of();
  // The cap moves away from 8192 only for an estimate that is known, confident and not at or above
  // a known anchor. It is then twice the larger of the estimate and the limit's base, held to
  // kMaxSourceCandidateCap: an estimate of 6000 with a base of 5000 gives 12000 if that maximum
  // allows it.
  uint64_t cap = kUnionCandidateCap;
  const CandidateEstimate e = node_candidate_estimate(node);
  if (e.estimated_candidates &&
      !(anchor && anchor->estimated_candidates &&
        *e.estimated_candidates >= *anchor->estimated_candidates) &&
      e.confidence <= 1 && e.staleness != 2) {
    const uint64_t b = limit_cap_base(query);
    cap = std::min(mul_sat(2, std::max(std::min(*e.estimated_candidates, kMaxSourceCandidateCap), b)),
                   kMaxSourceCandidateCap);
  }
  std::vector<std::vector<uint64_t>> lists;
  lists.reserve(any.inputs.size());
  uint64_t total = 0;
  for (const NodeCandidatePlan& input : any.inputs) {
    MaterializedTree child = materialize_candidate_tree(view, query, anchor, input);
    append_reports(out.reports, std::move(child.reports));
    // A union lacking one of its inputs would miss matching nodes, so a failed input fails the
    // union.
    if (!child.ids) return out;
    // Sizes are summed before repeats are merged, so an id in two inputs counts twice: inputs of
    // 5000 and 4000 ids are given up at a cap of 8192 even when they overlap.
    total = add_sat(total, child.ids->size());
    if (total > cap) return out;
    lists.push_back(std::move(*child.ids));
  }
  std::vector<uint64_t> ids = union_sorted_ids(lists);
  if (ids.size() > cap) return out;
  out.ids = std::move(ids);
  return out;
}

// Passes the candidates in slices to the same check as full_scan and stops once limit + 1 are
// accepted. Without a limit, 600 candidates go as 256, 256 and 88.
NodeQueryPage verify_node_candidate_ids(const ReadView& view, std::span<const uint64_t> candidates,
                                        const NormalizedNodeQuery& query, bool hydrate,
                                        OptionalCutoffs cutoffs) {
  const std::optional<uint64_t> take = take_of(query);
  size_t from = 0;
  if (query.after) {
    // With after = 7 and candidates 4, 7, 9 this starts at 9. Ids at or below after are skipped
    // without being verified.
    from = static_cast<size_t>(
        std::upper_bound(candidates.begin(), candidates.end(), *query.after) - candidates.begin());
  }
  NodeQueryPage page;
  page.ids.reserve(reservation(take, candidates.size() - from));
  const std::vector<std::string> keys = property_keys_of(query);
  const NodeCandidateCheck check = node_candidate_check(query);
  const bool force_record = !query.keys.empty();
  const SourceList list = source_list_of(view);
  while (from < candidates.size()) {
    check_interrupt_now();
    const size_t n = std::min(kVerifyChunk, candidates.size() - from);
    if (load_visible_node_candidates(list, candidates.subspan(from, n), check, cutoffs,
                                     force_record, keys, page.ids, take)) {
      break;
    }
    from += n;
  }
  finish_page(view, page, query, hydrate);
  return page;
}

NodeQueryPage collect_node_index_candidates(const ReadView& view, const NodeSource& source,
                                            const NormalizedNodeQuery& query,
                                            const NodeQueryPlan& plan, bool hydrate,
                                            OptionalCutoffs cutoffs, tbb::task_arena* pool) {
  switch (source.kind) {
    case NodeSourceKind::NodeLabelIndex:
    case NodeSourceKind::FallbackNodeLabelScan: {
      // The payload type, not the source kind, tells where the labels are. A payload that is none
      // of the three makes std::get throw.
      if (const auto* one = std::get_if<NodeLabelPayload>(&source.payload)) {
        const uint32_t label[] = {one->label_id};
        return label_driver(view, query, label, hydrate, cutoffs, pool);
      }
      if (const auto* one = std::get_if<NodeFallbackLabelPayload>(&source.payload)) {
        const uint32_t label[] = {one->label_id};
        return label_driver(view, query, label, hydrate, cutoffs, pool);
      }
      const auto& set = std::get<NodeLabelSetPayload>(source.payload);
      return label_driver(view, query, set.labels.ids(), hydrate, cutoffs, pool);
    }
    case NodeSourceKind::FallbackFullNodeScan:
      return full_scan(view, query, hydrate, cutoffs);
    default: break;
  }
  MaterializedCandidates m = materialize_candidate_source(view, query, plan.anchor_estimate, source);
  NodeQueryPage page = m.ids ? verify_node_candidate_ids(view, *m.ids, query, hydrate, cutoffs)
                             : run_legal_universe_driver(view, query, plan, hydrate, cutoffs, pool);
  // The source's own reports go first. The page brings reports only when the fallback ran, as
  // verification adds none.
  std::vector<IndexStateReport> reports = std::move(m.reports);
  append_reports(reports, std::move(page.index_state_reports));
  page.index_state_reports = std::move(reports);
  return page;
}

NodeQueryPage run_legal_universe_driver(const ReadView& view, const NormalizedNodeQuery& query,
                                        const NodeQueryPlan& plan, bool hydrate,
                                        OptionalCutoffs cutoffs, tbb::task_arena* pool) {
  std::vector<NodeSource> sources = legal_universe_sources(view, query, true);
  if (sources.empty()) {
    throw EngineError::invalid_operation(
        "node query requires label_filter, ids, keys, or allow_full_scan");
  }
  // Only the source that sorts first is run; the others are not tried after it.
  sort_node_sources(sources);
  // Every legal-universe source materialises (ids, keys) or drives (labels, full scan) by
  // itself, so this never comes back here.
  return collect_node_index_candidates(view, sources.front(), query, plan, hydrate, cutoffs,
                                       pool);
}

NodeQueryPage execute_node_query(const ReadView& view, const NormalizedNodeQuery& query,
                                 const NodeQueryPlan& plan, bool hydrate, OptionalCutoffs cutoffs,
                                 tbb::task_arena* pool) {
  check_node_query_depth(query);
  NodeQueryPage page;
  // A plan proven empty returns without reading the view, but still hands on the reports gathered
  // while planning.
  if (plan.root.is_empty_result()) {
    page.index_state_reports = plan.index_state_reports;
    return page;
  }
  std::vector<IndexStateReport> reports = plan.index_state_reports;
  // A lone source skips the tree step so that label and scan sources can drive the read
  // themselves.
  if (const NodeSource* source = plan.root.source()) {
    page = collect_node_index_candidates(view, *source, query, plan, hydrate, cutoffs, pool);
  } else {
    MaterializedTree tree = materialize_candidate_tree(view, query, plan.anchor_estimate, plan.root);
    append_reports(reports, std::move(tree.reports));
    page = tree.ids ? verify_node_candidate_ids(view, *tree.ids, query, hydrate, cutoffs)
                    : run_legal_universe_driver(view, query, plan, hydrate, cutoffs, pool);
  }
  append_reports(reports, std::move(page.index_state_reports));
  page.index_state_reports = std::move(reports);
  return page;
}

}  // namespace quarvelle
