/*
 * Turns one edge pattern into an ascending, duplicate-free list of candidate edge ids, or into a
 * verdict that the planner refused it or that it exceeds the cap. Each label becomes its own
 * query, planned first; the shape of the plan then decides whether the query is executed or its
 * candidates are merely collected, with execution as the fallback when collection gives up. The
 * ids of each label flow into one running union, which is held against max_frontier after every
 * merge. Edge metadata is carried beside the ids only while each label so far was executed.
 */
#include "graph_row_exec/edge_candidate_source.h"

#include <algorithm>
#include <limits>

#include "plan/edge_plan.h"
#include "plan/edge_query_exec.h"
#include "plan/plan_explain.h"

namespace quarvelle {

namespace {

// An empty result doubles as "nothing written yet", so "a" and "b" give "a|b", while a leading
// empty text leaves no separator behind.
std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += '|';
    out += t;
  }
  return out;
}

// Neither list has to arrive sorted: 2, 5 merged with 5, 3 gives 2, 3, 5. An edge found under two
// labels thus counts once toward the cap.
void merge_ids(std::vector<uint64_t>& ids, const std::vector<uint64_t>& more) {
  ids.insert(ids.end(), more.begin(), more.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The reports are moved out, so `more` keeps its size but its elements must not be read
// afterwards.
void append_reports(std::vector<IndexStateReport>& into, std::vector<IndexStateReport>& more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

EdgeCandidateSourceResult materialize_edge_candidate_source(const ReadView& view, uint64_t max_frontier,
                                                            bool allow_full_scan,
                                                            const EdgeCandidatePattern& pattern,
                                                            PruneCutoffs cutoffs,
                                                            uint64_t& frontier_peak, bool with_metas) {
  using Result = EdgeCandidateSourceResult;
  // Both pointers of the pattern are dereferenced unchecked and must be set, although they default
  // to null.
  const EdgeLabelIds& labels = *pattern.labels;
  // An absent label list means no label restriction, while a present but empty one matches
  // nothing. This exit leaves frontier_peak untouched and returns no metas even when they were
  // asked for.
  if (pattern.filter->is_match_none() || (labels && labels->empty())) {
    return Result{Result::Materialized{{}, {}, "EmptyResult", std::nullopt, std::nullopt}};
  }
  std::vector<std::optional<uint32_t>> options;
  if (labels) {
    options.assign(labels->begin(), labels->end());
  } else {
    options.push_back(std::nullopt);
  }
  // One id beyond the cap is enough to prove overflow: a cap of 100 asks for 101. At the largest
  // uint64_t the addition would wrap to 0, so the cap itself is used.
  const uint64_t limit = max_frontier == std::numeric_limits<uint64_t>::max() ? max_frontier
                                                                               : max_frontier + 1;
  std::vector<uint64_t> ids;
  std::vector<IndexStateReport> reports;
  std::vector<std::string> texts;
  std::vector<std::string> intersections;
  // The verified metadata of every label run so far; dropped once a label is only collected.
  std::optional<std::vector<EdgeMeta>> metas;
  if (with_metas) metas.emplace();
  const EdgePageWant want = with_metas ? EdgePageWant::with_metas() : EdgePageWant();
  // A single page without metadata disengages `metas` for good, since a partial list could not run
  // parallel to the ids; later calls then return at once.
  const auto keep_metas = [&](EdgePage& page) {
    if (!metas) return;
    if (!page.metas) {
      metas.reset();
      return;
    }
    metas->insert(metas->end(), page.metas->begin(), page.metas->end());
  };
  for (const std::optional<uint32_t>& label : options) {
    NormalizedEdgeQuery query;
    query.ids.assign(pattern.explicit_ids.begin(), pattern.explicit_ids.end());
    query.label_id = label;
    query.filter = *pattern.filter;
    query.limit = limit;
    query.allow_full_scan = allow_full_scan;
    EdgeQueryPlan plan;
    // Only planning is guarded: an InvalidOperation thrown while executing or collecting still
    // propagates.
    try {
      plan = plan_edge_query(view, query);
    } catch (const EngineError& error) {
      if (error.kind() == EngineErrorKind::InvalidOperation) return Result{Result::PlannerRefused{}};
      throw;
    }
    std::string text = plan_node_text(edge_plan_to_plan_node(plan.root));
    const bool intersection = plan.root.intersect() != nullptr;
    const EdgePlanSource* lone = plan.root.source();
    // Stays empty unless the whole plan is a lone full scan, so every other plan goes on to the
    // collector.
    const std::optional<uint64_t> estimate =
        lone && lone->kind == EdgeSourceKind::FallbackFullEdgeScan
            ? edge_candidate_estimate(plan.root).estimated_candidates
            : std::nullopt;
    if (estimate && *estimate <= max_frontier) {
      EdgeQueryResult run = execute_edge_query(view, query, plan, want, cutoffs);
      append_reports(reports, run.reports);
      merge_ids(ids, run.page.ids);
      keep_metas(run.page);
      texts.push_back(text);
      // The estimate covered one label, but the union can still overflow: with a cap of 100, two
      // labels of 60 different ids each make 120. A cursor means the page left ids unread.
      if (ids.size() > max_frontier || run.page.next_cursor) {
        return Result{Result::TooBroad{std::move(reports), "FallbackFullEdgeScan"}};
      }
      frontier_peak = std::max<uint64_t>(frontier_peak, ids.size());
      continue;
    }
    CollectedCandidates collected = collect_edge_query_candidates(view, limit, plan.anchor, plan.root);
    append_reports(reports, collected.reports);
    if (collected.ids) {
      metas.reset();  // collected, not verified
    } else {
      // The collector gives up at its own candidate bound (a few thousand ids, or a scan it
      // does not run), which says nothing about max_frontier. Run the query itself: its page
      // stops at max_frontier + 1 ids, so only a source that really exceeds the cap is too broad.
      EdgeQueryResult run = execute_edge_query(view, query, plan, want, cutoffs);
      append_reports(reports, run.reports);
      if (run.page.next_cursor || run.page.ids.size() > max_frontier) {
        return Result{Result::TooBroad{std::move(reports), std::move(text)}};
      }
      keep_metas(run.page);
      collected.ids = std::move(run.page.ids);
    }
    merge_ids(ids, *collected.ids);
    if (intersection) intersections.push_back(text);
    texts.push_back(text);
    if (ids.size() > max_frontier) {
      // The text of the current label was pushed just above, so the last entry names the query
      // that crossed the cap.
      return Result{Result::TooBroad{std::move(reports), std::move(texts.back())}};
    }
    frontier_peak = std::max<uint64_t>(frontier_peak, ids.size());
  }
  frontier_peak = std::max<uint64_t>(frontier_peak, ids.size());
  Result::Materialized out;
  out.ids = std::move(ids);
  out.reports = std::move(reports);
  out.source_text = texts.empty() ? "none" : join_texts(texts);
  if (!intersections.empty()) out.intersection_text = join_texts(intersections);
  if (metas) {
    // In step with the ids: ascending, one per id (a label named twice ran twice).
    std::stable_sort(metas->begin(), metas->end(), [](const EdgeMeta& a, const EdgeMeta& b) { return a.id < b.id; });
    // Label runs append in list order, so metas for 4, 9 and then 2 were sorted to 2, 4, 9 first;
    // unique drops only neighbouring repeats and keeps the earliest run's copy.
    metas->erase(std::unique(metas->begin(), metas->end(),
                             [](const EdgeMeta& a, const EdgeMeta& b) { return a.id == b.id; }),
                 metas->end());
    // On a size mismatch the metas stay absent, because callers pair them with the ids by
    // position.
    if (metas->size() == out.ids.size()) out.metas = std::move(metas);
  }
  return Result{std::move(out)};
}

std::string edge_pattern_display_name(const BoundEdgePattern& pattern) {
  // Presence decides, not content: an alias that is set but empty gives "alias:".
  return pattern.alias ? "alias:" + *pattern.alias : "hidden-edge";
}

}  // namespace quarvelle
