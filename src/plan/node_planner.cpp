/*
 * Turns a normalised query into one candidate plan by pricing the query's own starting points
 * against the plan its filter can offer. plan_node_query checks the depth, takes the cheapest
 * starting point as the anchor estimate, then has plan_node_candidates walk the filter
 * recursively: leaves ask the index planners, plan_and intersects and plan_or unites what comes
 * back. The budget, the warnings and the index-state reports are passed by reference through the
 * whole walk, so sibling conditions share them. A condition that gives no candidate list comes
 * back as unconstrained, which widens the candidates without losing a match.
 */
#include "plan/node_planner.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "query/filter_keys.h"
#include "query/filter_normalise.h"
#include "query/sorted_ids.h"

namespace quarvelle {

namespace {

using F = NormalizedNodeFilter;
using plan_detail::add_sat;
// How many times dearer than the cheapest a plan may be before it counts as broad. It scales work
// in plan_and and candidate counts in plan_node_query.
constexpr uint64_t kBroadFactor = 4;
// Values below 2^62 can be multiplied by kBroadFactor without wrapping: (2^62 - 1) x 4 still fits
// in 64 bits. Raising the factor means lowering this limit.
constexpr uint64_t kWorkComparable = uint64_t{1} << 62;
// Ids or keys up to this many are cheaper to verify than any index probe.
constexpr size_t kExplicitPlanThreshold = 16;

bool plan_less(const NodeCandidatePlan& a, const NodeCandidatePlan& b) {
  return node_candidate_less(a, b);
}

// Both branches must be stable, since plans that compare equal keep the order they were added in
// and the first one wins in plan_node_query.
template <typename T, typename Less>
void stable_sort_small(std::vector<T>& items, Less less) {
  if (items.size() <= kInsertionSortMaxEntries) {
    for (size_t i = 1; i < items.size(); ++i) {
      T value = std::move(items[i]);
      size_t j = i;
      // Shifts only while the value is strictly less, so equal items keep their order. A less that
      // returned true for equals would break that.
      for (; j > 0 && less(value, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
      items[j] = std::move(value);
    }
  } else {
    std::stable_sort(items.begin(), items.end(), less);
  }
}

// The sort has to come first, because unique removes adjacent duplicates only. It also makes the
// order of warnings independent of the order in which planning raised them.
void finish_warnings(std::vector<PlanWarning>& warnings) {
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
}

// Splices one level: an Intersect's inputs are lifted out when building an Intersect, a Union's
// when building a Union. A node of the other kind is added whole, because lifting its inputs would
// change which ids the plan stands for.
void flatten_into(std::vector<NodeCandidatePlan>& out, NodeCandidatePlan plan, bool intersect) {
  if (intersect) {
    if (auto* all = std::get_if<NodeCandidatePlan::Intersect>(&plan.node)) {
      for (NodeCandidatePlan& input : all->inputs) out.push_back(std::move(input));
      return;
    }
  } else if (auto* any = std::get_if<NodeCandidatePlan::Union>(&plan.node)) {
    for (NodeCandidatePlan& input : any->inputs) out.push_back(std::move(input));
    return;
  }
  out.push_back(std::move(plan));
}

// The union rule: empty inputs dropped, unions spliced in, one input standing alone.
NodeCandidatePlan union_of(std::vector<NodeCandidatePlan> plans) {
  std::vector<NodeCandidatePlan> inputs;
  for (NodeCandidatePlan& p : plans) {
    if (p.is_empty_result()) continue;
    flatten_into(inputs, std::move(p), false);
  }
  // Reached when every branch was dropped as empty, so the union itself is empty rather than a
  // Union node with no inputs.
  if (inputs.empty()) return empty_node_plan();
  if (inputs.size() == 1) return std::move(inputs.front());
  return NodeCandidatePlan{NodeCandidatePlan::Union{std::move(inputs)}};
}

// x > y, exactly across numeric kinds.
bool above(const PropValue& x, const PropValue& y) {
  // Asks whether x lies in the range that starts just past y and has no upper end. Any other
  // verdict, equality included, reads as not above.
  return compare_numeric_exact(x, RangeBound::excluded(y), std::nullopt) == RangeVerdict::Inside;
}

// Whether bound `a` admits less than bound `b` on the same side: a lower bound above the other
// (or as high and exclusive), an upper bound below it (or as low and exclusive).
bool tighter(const RangeBound& a, const RangeBound& b, bool lower) {
  if (above(a.value, b.value)) return lower;
  if (above(b.value, a.value)) return !lower;
  // With equal values the exclusive bound is the tighter: "gt 10" beats "gte 10". Two equal bounds
  // of the same kind give false, so the earlier one stays.
  return !a.inclusive() && b.inclusive();
}

// A range open on one side is never reported. With both bounds, 5 to 5 admits nothing unless both
// ends are inclusive. The test does not reason about gaps between integers: "gt 5" with "lt 6"
// returns false.
bool admits_nothing(const F::PropertyRange& r) {
  if (!r.lower || !r.upper) return false;
  if (above(r.lower->value, r.upper->value)) return true;
  const bool same = !above(r.upper->value, r.lower->value);
  return same && (!r.lower->inclusive() || !r.upper->inclusive());
}

// The children of a conjunction with the numeric ranges on one property taken as one range:
// "gte" and "lte" written as two conditions are planned as the range they bound together. The
// conjunction is still verified as written, so the merged range only chooses the candidates.
std::vector<F> conjunction_for_planning(const F::And& node) {
  // Works on copies, so the query's filter is unchanged. For one property, "gte 10", "lte 20" and
  // "gt 10" become 10 to 20 after the second child, then the exclusive lower bound replaces the
  // inclusive one. The merged range keeps the position of the earlier condition.
  std::vector<F> out;
  out.reserve(node.children.size());
  for (const F& child : node.children) {
    const auto* range = child.get_if<F::PropertyRange>();
    F::PropertyRange* merged = nullptr;
    if (range != nullptr) {
      for (F& earlier : out) {
        auto* r = std::get_if<F::PropertyRange>(&earlier.node());
        // No break here: if several ranges on the key were left apart, the last of them is the one
        // merged into.
        if (r != nullptr && r->key == range->key) merged = r;
      }
    }
    if (merged == nullptr) {
      out.push_back(child);
      continue;
    }
    // Merged into a copy, so that bounds which turn out to contradict each other leave the earlier
    // entry as it was.
    F::PropertyRange both = *merged;
    if (range->lower && (!both.lower || tighter(*range->lower, *both.lower, true))) {
      both.lower = range->lower;
    }
    if (range->upper && (!both.upper || tighter(*range->upper, *both.upper, false))) {
      both.upper = range->upper;
    }
    // Bounds that admit nothing together are left as written, for the planner's own rules.
    if (admits_nothing(both)) {
      out.push_back(child);
    } else {
      *merged = std::move(both);
    }
  }
  return out;
}

// Plans each child, sorts the resulting plans from cheapest up, and intersects the cheapest with
// those others that are worth reading. Leaving an input out is sound because an intersection of
// fewer lists can only grow; the price is that the filter must then be verified.
FilterCandidates plan_and(const ReadView& view, const NormalizedNodeQuery& query,
                          const F& filter, const F::And& node, PlanningBudget& budget,
                          std::vector<PlanWarning>& warnings,
                          std::vector<IndexStateReport>& reports) {
  bool verify = false;
  std::vector<NodeCandidatePlan> collected;
  const std::vector<F> children = conjunction_for_planning(node);
  for (const F& child : children) {
    FilterCandidates c = plan_node_candidates(view, query, child, budget, warnings, reports);
    verify = verify || c.needs_verification;
    // One impossible condition decides the conjunction, so the remaining children are not planned
    // and spend none of the budget. Warnings and reports already gathered stay.
    if (c.kind == FilterCandidates::Kind::Empty) return FilterCandidates::empty();
    if (c.kind == FilterCandidates::Kind::Candidate) collected.push_back(std::move(c.plan));
  }
  // No child offered a list, so the conjunction cannot narrow anything. The flag still tells the
  // caller whether some child needs checking.
  if (collected.empty()) return FilterCandidates::unconstrained(verify);
  std::vector<NodeCandidatePlan> kept;
  if (collected.size() == 1) {
    kept.push_back(std::move(collected.front()));
  } else {
    // The first plan after this sort is kept unconditionally and sets the work the others are
    // measured against.
    stable_sort_small(collected, plan_less);
    const uint64_t first_work = plan_estimated_work(collected.front());
    kept.push_back(std::move(collected.front()));
    for (size_t i = 1; i < collected.size(); ++i) {
      NodeCandidatePlan& p = collected[i];
      const CandidateEstimate e = node_candidate_estimate(p);
      bool keep = candidate_cap_accepts(e, budget.anchor);
      // With a first plan at or above 2^62 the product below could wrap, so the comparison is
      // skipped and the candidate cap alone decides. Otherwise, with a first work of 100, a plan
      // of 400 is kept and one of 401 is dropped.
      if (keep && first_work < kWorkComparable) {
        keep = plan_estimated_work(p) <= first_work * kBroadFactor;
      }
      if (keep) {
        kept.push_back(std::move(p));
        continue;
      }
      // The dropped condition no longer shapes the candidates, so it has to be checked on each
      // node.
      verify = true;
      // The warning is about an index that was passed over, so a dropped plan with no estimate or
      // no index source raises none.
      if (e.estimated_candidates && plan_has_index_source(p)) {
        push_plan_warning(warnings, PlanWarning::IndexSkippedAsBroad);
      }
    }
  }
  std::vector<NodeCandidatePlan> inputs;
  for (NodeCandidatePlan& p : kept) {
    // An empty input makes the whole intersection empty. The flag is carried along because
    // plan_node_query reads it before it looks at the kind, so VerifyOnlyFilter can still be
    // reported.
    if (p.is_empty_result()) {
      FilterCandidates empty = FilterCandidates::empty();
      empty.needs_verification = verify;
      return empty;
    }
    flatten_into(inputs, std::move(p), true);
  }
  NodeCandidatePlan plan = inputs.size() == 1
                               ? std::move(inputs.front())
                               : NodeCandidatePlan{NodeCandidatePlan::Intersect{std::move(inputs)}};
  // The key comes from the filter as written, not from the children with merged ranges.
  FilterCandidates result = FilterCandidates::candidate(std::move(plan), node_filter_canonical_key(filter));
  result.needs_verification = verify;
  return result;
}

// A union is usable only if every branch that can match has a list: a node matching just the
// branch without one would be lost. So a single unbounded branch gives up the whole disjunction,
// whereas plan_and can simply leave such a child out.
FilterCandidates plan_or(const ReadView& view, const NormalizedNodeQuery& query, const F& filter,
                         const F::Or& node, PlanningBudget& budget,
                         std::vector<PlanWarning>& warnings,
                         std::vector<IndexStateReport>& reports) {
  // The two flags choose the extra warning; the outcome is the same unconstrained result in each
  // case.
  const auto fall_back = [&](bool budget_exceeded, bool broad) {
    if (budget_exceeded) push_plan_warning(warnings, PlanWarning::PlanningProbeBudgetExceeded);
    if (broad) push_plan_warning(warnings, PlanWarning::IndexSkippedAsBroad);
    push_plan_warning(warnings, PlanWarning::BooleanBranchFallback);
    return FilterCandidates::unconstrained(true);
  };
  // Tested before any child is planned, so an oversized disjunction costs no probes.
  if (node.children.size() > kMaxInValues) return fall_back(true, false);
  bool verify = false;
  uint64_t total = 0;
  std::vector<std::pair<ByteBuffer, NodeCandidatePlan>> branches;
  for (const F& child : node.children) {
    FilterCandidates c = plan_node_candidates(view, query, child, budget, warnings, reports);
    verify = verify || c.needs_verification;
    // An impossible branch adds no nodes to a union, so it is skipped rather than ending the plan
    // as it does in plan_and.
    if (c.kind == FilterCandidates::Kind::Empty) continue;
    if (c.kind == FilterCandidates::Kind::Unconstrained) return fall_back(false, false);
    const CandidateEstimate e = node_candidate_estimate(c.plan);
    // Without a count the total cannot be bounded, so the branch is treated as broad.
    if (!e.estimated_candidates) return fall_back(false, true);
    // The saturating sum cannot wrap round to a small total and slip under the limit tested next.
    // Nodes matched by several branches are counted once per branch.
    total = add_sat(total, *e.estimated_candidates);
    if (total > kMaxBranchCandidates) return fall_back(true, false);
    branches.emplace_back(std::move(c.filter_key), std::move(c.plan));
  }
  if (branches.empty()) return FilterCandidates::empty();
  // The union must beat the anchor strictly. Branches of 200 and 300 against an anchor of 500 give
  // a total of 500 and fall back.
  if (budget.anchor && budget.anchor->estimated_candidates &&
      *budget.anchor->estimated_candidates <= total) {
    return fall_back(false, true);
  }
  // Ordering by filter key makes the plan independent of the order in which the branches were
  // written.
  std::stable_sort(branches.begin(), branches.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NodeCandidatePlan> plans;
  plans.reserve(branches.size());
  for (auto& [key, plan] : branches) plans.push_back(std::move(plan));
  FilterCandidates result =
      FilterCandidates::candidate(union_of(std::move(plans)), node_filter_canonical_key(filter));
  result.needs_verification = verify;
  return result;
}

}  // namespace

// Has to run before plan_node_candidates, which recurses through And and Or without a depth check
// of its own.
void check_node_query_depth(const NormalizedNodeQuery& query) {
  if (normalized_node_filter_deeper_than(query.filter, kMaxFilterDepth)) {
    throw EngineError::invalid_operation(fmt::format(
        "node filter nesting exceeds the maximum depth of {}", kMaxFilterDepth));
  }
}

// Under mode All a match carries every listed label, so an index on any one of them can hold all
// matches. Under the other mode a match may lack a given label, so such an index could miss it;
// the empty result makes plan_node_candidates skip the index probes.
std::vector<uint32_t> node_label_context(const NormalizedNodeQuery& query) {
  if (query.single_label_id) {
    if (*query.single_label_id == 0) return {};
    return {*query.single_label_id};
  }
  const ResolvedLabelFilter& lf = query.label_filter;
  if (lf.kind == ResolvedLabelFilter::Kind::Labels && lf.mode == LabelMatchMode::All) {
    const auto ids = lf.labels.ids();
    return {ids.begin(), ids.end()};
  }
  return {};
}

// Looks through And and Or at any depth. Equality, set and range conditions do not count, nor do
// MatchAll and MatchNone.
bool filter_needs_verification(const NormalizedNodeFilter& filter) {
  // An explicit stack: the walk must not recurse on deep trees.
  std::vector<const F*> pending{&filter};
  while (!pending.empty()) {
    const F* f = pending.back();
    pending.pop_back();
    if (f->get_if<F::PropertyExists>() || f->get_if<F::PropertyMissing>() || f->get_if<F::Not>()) {
      return true;
    }
    const std::vector<F>* children = nullptr;
    if (const auto* all = f->get_if<F::And>()) children = &all->children;
    if (const auto* any = f->get_if<F::Or>()) children = &any->children;
    if (children == nullptr) continue;
    // Pushed in reverse so that children are visited from left to right. The stored pointers stay
    // valid because the filter is not changed during the walk.
    for (auto it = children->rbegin(); it != children->rend(); ++it) pending.push_back(&*it);
  }
  return false;
}

// Label, id, key and scan sources do not count. For an intersection or union one index input at
// any depth is enough, and a plan that is none of these shapes gives false.
bool plan_has_index_source(const NodeCandidatePlan& plan) {
  if (const NodeSource* s = plan.source()) {
    return s->kind == NodeSourceKind::PropertyEqualityIndex ||
           s->kind == NodeSourceKind::PropertyRangeIndex || s->kind == NodeSourceKind::TimestampIndex;
  }
  const std::vector<NodeCandidatePlan>* inputs = nullptr;
  if (const auto* all = plan.intersect()) inputs = &all->inputs;
  if (const auto* any = plan.union_of()) inputs = &any->inputs;
  if (inputs == nullptr) return false;
  return std::any_of(inputs->begin(), inputs->end(), plan_has_index_source);
}

void push_plan_warning(std::vector<PlanWarning>& warnings, PlanWarning warning) {
  add_plan_warning(warnings, warning);
}

NodeSource label_source_node(uint32_t label_id, const CandidateEstimate& estimate) {
  return NodeSource{estimate, NodeLabelPayload{label_id}, fmt::format("label:{}", label_id),
                    NodeSourceKind::NodeLabelIndex};
}

NodeSource fallback_label_source_node(uint32_t label_id, const CandidateEstimate& estimate) {
  return NodeSource{estimate, NodeFallbackLabelPayload{label_id},
                    fmt::format("fallback_label:{}", label_id),
                    NodeSourceKind::FallbackNodeLabelScan};
}

// The order of insertion matters after sorting too, because the sort is stable and an earlier
// source wins a tie.
std::vector<NodeSource> legal_universe_sources(const ReadView& view,
                                               const NormalizedNodeQuery& query, bool fallback) {
  std::vector<NodeSource> sources;
  if (!query.ids.empty()) {
    const uint64_t n = query.ids.size();
    sources.push_back(NodeSource{CandidateEstimate{n, false, false, 0, 0, 0},
                                 NodeIdsPayload{query.ids}, "ids", NodeSourceKind::ExplicitIds});
  }
  if (!query.keys.empty()) {
    const uint64_t n = query.keys.size();
    // Unlike the ids above, the keys are not copied into the payload.
    sources.push_back(NodeSource{CandidateEstimate{n, false, false, 3, 3, 2}, NodeKeysPayload{},
                                 "keys", NodeSourceKind::KeyLookup});
  }
  const ResolvedLabelFilter& lf = query.label_filter;
  if (lf.kind == ResolvedLabelFilter::Kind::Labels) {
    const auto labels = lf.labels.ids();
    const auto single = [&](uint32_t label, const CandidateEstimate& e) {
      return fallback ? fallback_label_source_node(label, e) : label_source_node(label, e);
    };
    if (labels.size() == 1) {
      sources.push_back(single(labels[0], estimate_label_set(view, labels, lf.mode).estimate));
    } else if (lf.mode == LabelMatchMode::All) {
      const LabelSetEstimate e = estimate_label_set(view, labels, lf.mode);
      // Every match carries all the labels, so one driving label covers them and the others are
      // left for the check of each node. Without a driver no label source is added.
      if (e.driver) sources.push_back(single(*e.driver, e.estimate));
    } else {
      // Labels 3 and 7 give "label_any:[3, 7]". This source stays a label index even when fallback
      // is set.
      std::string key = "label_any:[";
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) key += ", ";
        key += std::to_string(labels[i]);
      }
      key += ']';
      sources.push_back(NodeSource{estimate_label_set(view, labels, lf.mode).estimate,
                                   NodeLabelSetPayload{lf.labels}, std::move(key),
                                   NodeSourceKind::NodeLabelIndex});
    }
  }
  if (query.allow_full_scan) {
    sources.push_back(NodeSource{estimate_full_node_scan(view), NodeFullScanPayload{},
                                 "fallback_full", NodeSourceKind::FallbackFullNodeScan});
  }
  return sources;
}

void sort_node_sources(std::vector<NodeSource>& sources) {
  // Costs are compared on the sources wrapped as plans.
  std::vector<NodeCandidatePlan> plans;
  plans.reserve(sources.size());
  for (NodeSource& s : sources) plans.push_back(node_plan_of(std::move(s)));
  stable_sort_small(plans, plan_less);
  sources.clear();
  // The get relies on node_plan_of having stored the source itself; any other alternative would
  // throw.
  for (NodeCandidatePlan& p : plans) sources.push_back(std::move(std::get<NodeSource>(p.node)));
}

// Settles the kinds that need no index first, then the two boolean kinds, and only then looks at
// labels, so a conjunction over an unlabelled query still reaches its children. Callers must have
// checked the filter's depth.
FilterCandidates plan_node_candidates(const ReadView& view, const NormalizedNodeQuery& query,
                                      const NormalizedNodeFilter& filter, PlanningBudget& budget,
                                      std::vector<PlanWarning>& warnings,
                                      std::vector<IndexStateReport>& reports) {
  if (filter.get_if<F::MatchAll>()) return FilterCandidates::unconstrained(false);
  if (filter.get_if<F::MatchNone>()) return FilterCandidates::empty();
  if (filter.get_if<F::PropertyExists>() || filter.get_if<F::PropertyMissing>() ||
      filter.get_if<F::Not>()) {
    // These conditions have no candidate list here, so they are left entirely to the check of each
    // node.
    return FilterCandidates::unconstrained(true);
  }
  if (const auto* all = filter.get_if<F::And>()) {
    return plan_and(view, query, filter, *all, budget, warnings, reports);
  }
  if (const auto* any = filter.get_if<F::Or>()) {
    return plan_or(view, query, filter, *any, budget, warnings, reports);
  }
  const std::vector<uint32_t> labels = node_label_context(query);
  if (labels.empty()) {
    push_plan_warning(warnings, PlanWarning::MissingReadyIndex);
    return FilterCandidates::unconstrained(true);
  }
  const ByteBuffer key = node_filter_canonical_key(filter);
  if (const auto* eq = filter.get_if<F::PropertyEquals>()) {
    return outcome_to_filter_candidates(
        plan_equality_over_labels(view, labels, eq->key, eq->value, budget.anchor), warnings,
        reports, key);
  }
  if (const auto* in = filter.get_if<F::PropertyIn>()) {
    return plan_in_over_labels(view, labels, in->key, in->values, in->keys, budget.anchor,
                               warnings, reports, key);
  }
  if (const auto* range = filter.get_if<F::PropertyRange>()) {
    return outcome_to_filter_candidates(
        plan_range_over_labels(view, labels, range->key, range->lower, range->upper, budget),
        warnings, reports, key);
  }
  // The kinds handled above leave only this one. A filter kind added later needs its own branch
  // before this line, or the get throws.
  const auto& window = std::get<F::UpdatedAtRange>(filter.node());
  return outcome_to_filter_candidates(
      plan_timestamp_over_labels(view, labels, window.lower_ms, window.upper_ms, budget), warnings,
      reports, key);
}

NodeQueryPlan plan_node_query(const ReadView& view, const NormalizedNodeQuery& query) {
  check_node_query_depth(query);
  NodeQueryPlan plan;
  plan.warnings = query.warnings;
  // Returns before any source is built, so a query that matches nothing is not rejected for
  // lacking a starting point.
  if (query.filter.get_if<F::MatchNone>()) {
    finish_warnings(plan.warnings);
    return plan;
  }
  {
    // These sources serve only for the estimate and are built again below. The cheapest becomes
    // the anchor that index plans have to beat; without a starting point there is no anchor.
    std::vector<NodeSource> anchors = legal_universe_sources(view, query, true);
    if (!anchors.empty()) {
      sort_node_sources(anchors);
      plan.anchor_estimate = anchors.front().estimate;
    }
  }
  PlanningBudget budget;
  budget.anchor = plan.anchor_estimate;

  const bool match_all = query.filter.get_if<F::MatchAll>() != nullptr;
  size_t explicit_count = 0;
  if (!query.ids.empty()) explicit_count = query.ids.size();
  if (!query.keys.empty()) {
    // With both given, the smaller count bounds the result, as each list covers every match. 40
    // ids with 5 keys count as 5.
    explicit_count = explicit_count == 0 ? query.keys.size() : std::min(explicit_count, query.keys.size());
  }
  FilterCandidates outcome;
  if (match_all) {
    // Index planning runs when there are no ids or keys, or when there are more than 16 and the
    // labels allow a probe. 5 keys, or 40 ids without a usable label, go to the last branch, where
    // the filter is just checked on each node.
    outcome = FilterCandidates::unconstrained(false);
  } else if (explicit_count == 0 ||
             (explicit_count > kExplicitPlanThreshold && !node_label_context(query).empty())) {
    outcome = plan_node_candidates(view, query, query.filter, budget, plan.warnings,
                                   plan.index_state_reports);
  } else {
    outcome = FilterCandidates::unconstrained(filter_needs_verification(query.filter));
  }
  // Comes before the test for Empty so that an empty outcome reports it as well.
  if (outcome.needs_verification) push_plan_warning(plan.warnings, PlanWarning::VerifyOnlyFilter);
  if (outcome.kind == FilterCandidates::Kind::Empty) {
    finish_warnings(plan.warnings);
    return plan;
  }

  // A real filter turns a label source into its fallback scan, while MatchAll reads the plain
  // label index.
  std::vector<NodeSource> sources = legal_universe_sources(view, query, !match_all);
  std::vector<NodeCandidatePlan> alternatives;
  alternatives.reserve(sources.size() + 1);
  for (NodeSource& s : sources) alternatives.push_back(node_plan_of(std::move(s)));
  std::optional<NodeCandidatePlan> filter_plan;
  if (outcome.kind == FilterCandidates::Kind::Candidate) {
    // Copied rather than moved, because the alternatives are sorted and the winner moved out
    // before the comparison below needs this plan again.
    filter_plan = outcome.plan;
    alternatives.push_back(std::move(outcome.plan));
  }
  // MatchNone and an empty outcome have already returned, so this is reached only when neither a
  // starting point nor the filter gave candidates.
  if (alternatives.empty()) {
    throw EngineError::invalid_operation(
        "node query requires label_filter, ids, keys, or allow_full_scan");
  }
  if (alternatives.size() > 1) stable_sort_small(alternatives, plan_less);
  plan.root = std::move(alternatives.front());

  if (filter_plan) {
    const CandidateEstimate root_e = node_candidate_estimate(plan.root);
    const CandidateEstimate filter_e = node_candidate_estimate(*filter_plan);
    // The keys tell whether the filter's plan won, since the plans themselves have been moved. If
    // it lost, it is reported as broad only past the factor: against a root of 100 candidates, 401
    // warns and 400 does not. The kWorkComparable test keeps the product from wrapping.
    if (node_canonical_key(*filter_plan) != node_canonical_key(plan.root) &&
        root_e.estimated_candidates && filter_e.estimated_candidates &&
        *root_e.estimated_candidates < kWorkComparable &&
        *filter_e.estimated_candidates > *root_e.estimated_candidates * kBroadFactor &&
        plan_has_index_source(*filter_plan)) {
      push_plan_warning(plan.warnings, PlanWarning::IndexSkippedAsBroad);
    }
  }
  // An intersection or union has no single source, so neither scan warning applies to it.
  if (const NodeSource* root = plan.root.source()) {
    if (root->kind == NodeSourceKind::FallbackFullNodeScan) {
      push_plan_warning(plan.warnings, PlanWarning::FullScanExplicitlyAllowed);
    } else if (root->kind == NodeSourceKind::FallbackNodeLabelScan) {
      push_plan_warning(plan.warnings, PlanWarning::UsingFallbackScan);
    }
  }
  finish_warnings(plan.warnings);
  return plan;
}

}  // namespace quarvelle
