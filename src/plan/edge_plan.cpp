/*
 * Turns a normalised edge query into one plan tree plus a list of warnings. plan_edge_query builds
 * the structural sources first, takes their smallest known estimate as the anchor, then walks the
 * filter through plan_node, which recurses by way of plan_and and plan_or. The anchor has to come
 * first because caps and unions in that walk are measured against it. Candidates are finally
 * ordered by cost and intersected: leaving out one part of an And only widens the result, while an
 * Or must cover each branch or be given up whole. Label counts outlive a call in a mutex-guarded
 * cache shared by the process.
 */
#include "plan/edge_plan.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "access/edge_candidate_sources.h"
#include "core/engine_error.h"
#include "plan/edge_filter_eval.h"
#include "plan/edge_index_sources.h"
#include "query/edge_filter.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

using F = NormalizedEdgeFilter;
using K = EdgeSourceKind;
// From 2^62 on, four times the value no longer fits in 64 bits, so the "at most four times the
// best" tests could not tell plans apart and are bypassed.
constexpr uint64_t kBroadWorkLimit = uint64_t{1} << 62;

// "[1, 2, 3]" appended to `out`.
void append_id_list(std::string& out, std::span<const uint64_t> ids) {
  out += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", ids[i]);
  }
  out += ']';
}

// For the three endpoint kinds only: any other kind would get the AnyEndpointAdjacency name. The
// text goes into canonical keys, which break cost ties, so changing it can change the plan order.
std::string_view kind_name(K kind) {
  switch (kind) {
    case K::FromEndpointAdjacency: return "FromEndpointAdjacency";
    case K::ToEndpointAdjacency: return "ToEndpointAdjacency";
    default: return "AnyEndpointAdjacency";
  }
}

// Kinds whose own trusted estimate may lift the cap in admission_cap; the rest stay at the cap
// derived from the limit.
bool grows_with_estimate(K kind) {
  switch (kind) {
    case K::EdgeWeightIndex:
    case K::EdgeUpdatedAtIndex:
    case K::EdgeValidFromIndex:
    case K::EdgeValidToIndex:
    case K::EdgePropertyEqualityIndex:
    case K::EdgePropertyRangeIndex:
      return true;
    default:
      return false;
  }
}

// The limit's cap: (limit + 1) x 64 within 4096..65536, or 4096 without a limit.
uint64_t limit_cap(const std::optional<uint64_t>& limit) {
  // A limit of 0 counts as no limit. Otherwise 10 gives 11 x 64 = 704, lifted to 4096; 100 gives
  // 6464; 2000 gives 128064, cut to 65536. The saturating steps keep a huge limit from wrapping to
  // a small cap.
  if (!limit || *limit == 0) return kMinEdgeCandidateCap;
  return std::clamp(saturating_mul(saturating_add(*limit, 1), 64), kMinEdgeCandidateCap, kMaxEdgeCandidateCap);
}

// Whether an estimate may raise a cap: trusted, and not at least a known anchor.
bool may_raise(const CandidateEstimate& e, const std::optional<CandidateEstimate>& anchor) {
  if (!e.estimated_candidates || !e.trusted()) return false;
  // Equality already blocks the raise: with an anchor of 500, an estimate of 499 may raise and 500
  // may not. An anchor of unknown size blocks nothing.
  return !(anchor && anchor->estimated_candidates &&
           *e.estimated_candidates >= *anchor->estimated_candidates);
}

// No value means the size is unknown, which callers must keep apart from a known zero.
std::optional<uint64_t> estimate_of(const EdgePlan& plan) {
  return edge_candidate_estimate(plan).estimated_candidates;
}

// The stable order of compare_edge_candidates, with each plan's cost record made once and its
// canonical key (text naming every source) made only for a tie on every rank: a query has a
// handful of candidates, sorted by insertion.
void sort_by_cost(std::vector<EdgePlan>& plans) {
  const size_t n = plans.size();
  if (n < 2) return;
  struct Ranked {
    CandidateCost cost;  // its canonical key left empty
    std::optional<std::string> key;
    size_t at = 0;
  };
  // A query has a handful of candidates: the ranks live inline.
  absl::InlinedVector<Ranked, 8> ranked(n);
  for (size_t i = 0; i < n; ++i) {
    ranked[i].cost = plan_cost_without_key(plans[i]);
    ranked[i].at = i;
  }
  // Takes mutable references because a tie fills in the keys, at most once per plan. The plans
  // stay in place until sorting ends, so `at` remains a valid index for building them.
  const auto less = [&](Ranked& a, Ranked& b) {
    if (edge_cost_less(a.cost, b.cost)) return true;
    if (edge_cost_less(b.cost, a.cost)) return false;
    // Equal in every rank: the keys decide, bytewise, as edge_cost_less compares them.
    for (Ranked* r : {&a, &b}) {
      if (!r->key) r->key = plan_canonical_key(plans[r->at]);
    }
    return *a.key < *b.key;
  };
  bool moved = false;
  for (size_t i = 1; i < n; ++i) {
    // Only a strictly smaller rank moves forward, so plans equal down to the key keep their input
    // order.
    for (size_t j = i; j > 0 && less(ranked[j], ranked[j - 1]); --j) {
      std::swap(ranked[j], ranked[j - 1]);
      moved = true;
    }
  }
  // With no swap the input order already stands, and the rebuild is skipped.
  if (!moved) return;
  std::vector<EdgePlan> sorted;
  sorted.reserve(n);
  for (const Ranked& r : ranked) sorted.push_back(std::move(plans[r.at]));
  plans = std::move(sorted);
}

void sort_warnings(std::vector<PlanWarning>& warnings) {
  // Equal codes are indistinguishable, so an unstable sort gives the same list (without the
  // buffer a stable sort takes).
  std::sort(warnings.begin(), warnings.end());
  // unique removes adjacent repeats only, so it depends on the sort before it.
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
}

// Declared ahead because plan_and and plan_or call it for their children and it calls them back.
EdgeSubResult plan_node(EdgePlanContext& ctx, const F& filter);

// The cap an And admits a later plan under.
uint64_t admission_cap(EdgePlanContext& ctx, const EdgePlan& plan) {
  const CandidateEstimate e = edge_candidate_estimate(plan);
  const bool raise = may_raise(e, ctx.anchor);
  if (plan.union_of() != nullptr) {
    // A union that may not raise its cap is admitted up to 8192 candidates, twice the base cap of
    // a single source.
    if (!raise) return 2 * 4096;
    // For example, a trusted estimate of 6000 with a limit of 10: the limit's cap is 4096, so 6000
    // wins and doubles to 12000. The result is cut off at kMaxEdgeCandidateCap.
    const uint64_t grown = std::max(std::min(*e.estimated_candidates, kMaxEdgeCandidateCap),
                                    limit_cap(ctx.query.limit));
    return std::min(saturating_mul(grown, 2), kMaxEdgeCandidateCap);
  }
  if (!raise) return kMinEdgeCandidateCap;
  uint64_t cap = limit_cap(ctx.query.limit);
  if (grows_with_estimate(dominant_source_kind(plan))) {
    // A trusted weight estimate of 20000 below the anchor gets a cap of 20000 and passes, while a
    // kind that does not grow would be held to 4096 without a limit.
    cap = std::max(cap, std::min(*e.estimated_candidates, kMaxEdgeCandidateCap));
  }
  return cap;
}

// Plans each child, keeps the cheapest plan, and adds others only while they are small and cheap
// enough to be worth intersecting. What is left out is reported as residual.
EdgeSubResult plan_and(EdgePlanContext& ctx, const F::And& f) {
  bool residual = false;
  std::vector<EdgePlan> plans;
  for (const F& child : f.children) {
    EdgeSubResult r = plan_node(ctx, child);
    // One impossible child makes the whole conjunction impossible, so the plans gathered so far
    // are dropped and later children are not planned.
    if (r.kind == EdgeSubResult::Kind::Empty) return EdgeSubResult::empty(residual || r.residual);
    residual = residual || r.residual;
    if (r.kind == EdgeSubResult::Kind::Plan) plans.push_back(std::move(r.plan));
  }
  if (plans.empty()) return EdgeSubResult::none(residual);
  sort_by_cost(plans);
  // Must be read before the front plan is moved into `kept`, which leaves the original without its
  // content.
  const uint64_t best_work = edge_candidate_cost(plans.front()).estimated_work;
  std::vector<EdgePlan> kept;
  kept.push_back(std::move(plans.front()));
  for (size_t i = 1; i < plans.size(); ++i) {
    EdgePlan& plan = plans[i];
    const std::optional<uint64_t> e = estimate_of(plan);
    // An unknown estimate is refused outright. On work, a best of 100 admits a plan of 400 and
    // refuses one of 401. The cheapest plan skips these tests, so at least one is kept.
    const bool admitted = e && *e <= admission_cap(ctx, plan) &&
                          (best_work >= kBroadWorkLimit ||
                           edge_candidate_cost(plan).estimated_work <= saturating_mul(best_work, 4));
    if (admitted) {
      kept.push_back(std::move(plan));
      continue;
    }
    // The condition of a dropped plan no longer narrows the candidates, so the caller has to learn
    // that the plan does not cover it.
    residual = true;
    if (e && is_index_source(plan)) add_plan_warning(ctx.warnings, PlanWarning::IndexSkippedAsBroad);
  }
  return EdgeSubResult::of(make_intersect(std::move(kept)), residual);
}

// Builds a union only if each branch that can match has a plan of known size and the total stays
// small. Otherwise the whole Or yields no candidate, since a union without one branch would miss
// that branch's edges.
EdgeSubResult plan_or(EdgePlanContext& ctx, const F::Or& f) {
  const auto fallback = [&](std::initializer_list<PlanWarning> warnings) {
    for (const PlanWarning w : warnings) add_plan_warning(ctx.warnings, w);
    return EdgeSubResult::none(true);
  };
  // Tested before any child is planned, so an overly wide Or spends nothing on probing.
  if (f.children.size() > kMaxOrBranches) {
    return fallback({PlanWarning::PlanningProbeBudgetExceeded, PlanWarning::BooleanBranchFallback});
  }
  struct Branch {
    ByteBuffer encoding;
    EdgePlan plan;
  };
  std::vector<Branch> branches;
  bool residual = false;
  uint64_t sum = 0;
  for (const F& child : f.children) {
    EdgeSubResult r = plan_node(ctx, child);
    // A branch that cannot match adds no edges and may be left out of the union without losing
    // any.
    if (r.kind == EdgeSubResult::Kind::Empty) {
      residual = residual || r.residual;
      continue;
    }
    // A branch without candidates could match edges that no other branch finds, so the plans built
    // for earlier branches are discarded too.
    if (r.kind == EdgeSubResult::Kind::None) return fallback({PlanWarning::BooleanBranchFallback});
    const std::optional<uint64_t> e = estimate_of(r.plan);
    if (!e) return fallback({PlanWarning::IndexSkippedAsBroad, PlanWarning::BooleanBranchFallback});
    sum = saturating_add(sum, *e);
    // Overlapping branches are counted twice in this sum. Two branches of 5000 and 4000 make 9000,
    // over kMaxOrEstimate, and the Or falls back before the remaining children are planned.
    if (sum > kMaxOrEstimate) {
      return fallback({PlanWarning::PlanningProbeBudgetExceeded, PlanWarning::BooleanBranchFallback});
    }
    residual = residual || r.residual;
    branches.push_back({encode_planner_filter(child), std::move(r.plan)});
  }
  if (branches.empty()) return EdgeSubResult::empty(residual);
  // A union estimated at the anchor's size or more narrows nothing beyond the structural source
  // already at hand; a sum equal to the anchor falls back as well. Without a known anchor this
  // test is skipped.
  if (ctx.anchor && ctx.anchor->estimated_candidates && sum >= *ctx.anchor->estimated_candidates) {
    return fallback({PlanWarning::IndexSkippedAsBroad, PlanWarning::BooleanBranchFallback});
  }
  // Ordering by the encoded child filter makes the union independent of the order in which the
  // query wrote its branches.
  std::stable_sort(branches.begin(), branches.end(),
                   [](const Branch& a, const Branch& b) { return a.encoding < b.encoding; });
  std::vector<EdgePlan> plans;
  plans.reserve(branches.size());
  for (Branch& b : branches) plans.push_back(std::move(b.plan));
  return EdgeSubResult::of(make_union(std::move(plans)), residual);
}

EdgeSubResult plan_node(EdgePlanContext& ctx, const F& filter) {
  // The numbers are positions in the filter's variant, so reordering its alternatives requires
  // changing these cases.
  switch (filter.node().index()) {
    case 0:  // MatchAll
      return EdgeSubResult::none(false);
    case 1:  // MatchNone
      return EdgeSubResult::empty();
    default:
      break;
  }
  if (const auto* f = filter.get_if<F::PropertyEquals>()) return plan_edge_property_equals(ctx, *f);
  if (const auto* f = filter.get_if<F::PropertyIn>()) return plan_edge_property_in(ctx, *f);
  if (const auto* f = filter.get_if<F::PropertyRange>()) return plan_edge_property_range(ctx, *f);
  if (const auto* f = filter.get_if<F::And>()) return plan_and(ctx, *f);
  if (const auto* f = filter.get_if<F::Or>()) return plan_or(ctx, *f);
  // No source is built for these kinds, and they are residual because their condition is still
  // unchecked.
  if (filter.get_if<F::PropertyExists>() || filter.get_if<F::PropertyMissing>() ||
      filter.get_if<F::Not>()) {
    return EdgeSubResult::none(true);
  }
  // Whatever is left is taken for a weight or time leaf; a new filter kind has to be handled above
  // this line.
  return plan_edge_metadata_source(ctx, filter);
}

EdgePlanSource structural(K kind, CandidateEstimate estimate, std::string key) {
  EdgePlanSource s;
  s.kind = kind;
  s.estimate = estimate;
  s.canonical_key = std::move(key);
  return s;
}

// Works on a sorted copy without duplicates, so the exact count is that of distinct ids: 7, 3, 7
// becomes 3, 7 with a count of 2.
EdgePlanSource explicit_ids_source(const NormalizedEdgeQuery& query) {
  std::vector<uint64_t> ids = query.ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  EdgePlanSource s = structural(K::ExplicitEdgeIds, CandidateEstimate::exact(ids.size()), "edge_ids");
  s.ids = std::move(ids);
  return s;
}

EdgePlanSource adjacency_source(const SourceList& list, K kind, const std::vector<uint64_t>& nodes,
                                const std::optional<uint32_t>& label) {
  const Direction direction = kind == K::FromEndpointAdjacency ? Direction::Outgoing
                              : kind == K::ToEndpointAdjacency ? Direction::Incoming
                                                               : Direction::Both;
  EdgeLabelFilter labels;
  // The span points into the caller's optional, which outlives the estimate call that uses it.
  if (label) labels = std::span<const uint32_t>(&*label, 1);
  // The rows the estimate finds are the ones the execution reads if this source is chosen.
  auto found = std::make_shared<FoundEndpointRows>();
  EdgePlanSource s = endpoint_adjacency_source(
      kind, nodes, label, estimate_endpoint_edge_candidates(list, nodes, direction, labels, found.get()));
  // The estimate call above fills `found`, so it can be tested and attached only after that call.
  if (!found->nodes.empty()) s.endpoint_rows = std::move(found);
  return s;
}

// Requires one from id, one to id and a label; front() and the dereference are invalid without
// them. The estimate is left unknown because no count is looked up here.
EdgePlanSource triple_source(const NormalizedEdgeQuery& query) {
  EdgePlanSource s;
  s.kind = K::EdgeTripleIndex;
  s.estimate = PlanTraits<EdgePlanSource>::combined(std::nullopt);
  s.from = query.from_ids.front();
  s.to = query.to_ids.front();
  s.label_id = query.label_id;
  s.canonical_key = fmt::format("edge_triple:{}:{}:{}", s.from, s.to, *query.label_id);
  return s;
}

CandidateEstimate full_scan_estimate(const SourceList& list) {
  return CandidateEstimate::counted(total_edge_count(list));
}

EdgePlanSource full_scan_source(const SourceList& list) {
  return structural(K::FallbackFullEdgeScan, full_scan_estimate(list), "fallback_full_edge_scan");
}

// Edge label counts kept for the views they were counted over. Counting a label's memtable
// postings reads them one by one (up to kExactEdgeLabelCountLimit of them), and every query of
// the label over one view would count the same: the view's sources and sequence fix the postings
// it sees. A few counts are kept, each with the sources it was counted over (compared by
// identity: a weak reference keeps that identity from being reused) and the sequence.
class KeptLabelCounts {
 public:
  static constexpr size_t kMaxEntries = 8;

  std::optional<CandidateEstimate> find(const ReadView& view, uint32_t label_id) {
    const std::lock_guard<std::mutex> held(lock_);
    // A hit needs the same label, sequence and sources. The sequence matters by itself because
    // views can share sources and still see different postings.
    for (const Entry& e : entries_) {
      if (e.label_id == label_id && e.visible_seq == view.visible_seq && same_sources(e, view)) return e.count;
    }
    return std::nullopt;
  }

  // Overwrites slots in rotation, so the oldest entry goes first. The lock is not held between
  // find and keep: two callers that both miss may store the same count twice, and find returns the
  // first match.
  void keep(const ReadView& view, uint32_t label_id, const CandidateEstimate& count) {
    const std::lock_guard<std::mutex> held(lock_);
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % kMaxEntries;
    slot = Entry{view.sources, view.visible_seq, label_id, count};
  }

 private:
  struct Entry {
    std::weak_ptr<const ReadSources> sources;
    uint64_t visible_seq = 0;
    uint32_t label_id = 0;
    CandidateEstimate count;
  };

  // Neither side ordering before the other means both share one control block. The null test stops
  // an unused slot, whose weak pointer is empty, from matching a view without sources.
  static bool same_sources(const Entry& e, const ReadView& view) {
    return view.sources && !e.sources.owner_before(view.sources) && !view.sources.owner_before(e.sources) &&
           !e.sources.expired();
  }

  // Guards both entries_ and next_.
  std::mutex lock_;
  std::array<Entry, kMaxEntries> entries_;
  size_t next_ = 0;
};

KeptLabelCounts& kept_label_counts() {
  // One instance for the process, initialised once even when several threads arrive together.
  static KeptLabelCounts counts;
  return counts;
}

}  // namespace

// --- cost records ---

uint8_t PlanTraits<EdgePlanSource>::materialization(const EdgePlanSource& s) {
  // Kinds not listed, the weight, time and property indexes and the metadata scan among them, take
  // 3, and so would a newly added kind.
  switch (s.kind) {
    case K::ExplicitEdgeIds: return 1;
    case K::EdgeTripleIndex: return 2;
    case K::EdgeLabelIndex:
    case K::FromEndpointAdjacency:
    case K::ToEndpointAdjacency:
    case K::AnyEndpointAdjacency:
    case K::FallbackFullEdgeScan:
      return 5;
    default:
      return 3;
  }
}

CandidateEstimate PlanTraits<EdgePlanSource>::combined(std::optional<uint64_t> count) {
  CandidateEstimate e;
  e.estimated_candidates = count;
  e.estimate_kind = 3;
  e.confidence = count ? 3 : 4;
  e.staleness = count ? 2 : 4;
  return e;
}

CandidateEstimate edge_candidate_estimate(const EdgePlan& plan) { return plan_estimate(plan); }
CandidateCost edge_candidate_cost(const EdgePlan& plan) { return plan_cost(plan); }
uint64_t edge_source_rank(const EdgePlan& plan) { return plan_source_rank(plan); }
std::string edge_canonical_key(const EdgePlan& plan) { return plan_canonical_key(plan); }

bool compare_edge_candidates(const EdgePlan& a, const EdgePlan& b) {
  return edge_cost_less(edge_candidate_cost(a), edge_candidate_cost(b));
}

// edge_source_plan takes its argument by value, so each call copies both sources with their id
// lists; sort_by_cost avoids this for longer runs.
bool edge_source_less(const EdgePlanSource& a, const EdgePlanSource& b) {
  return compare_edge_candidates(edge_source_plan(a), edge_source_plan(b));
}

// --- tree helpers ---

EdgePlan edge_source_plan(EdgePlanSource source) {
  EdgePlan plan;
  plan.node = std::move(source);
  return plan;
}

EdgePlan make_intersect(std::vector<EdgePlan> inputs) {
  std::vector<EdgePlan> flat;
  flat.reserve(inputs.size());
  for (EdgePlan& input : inputs) {
    if (input.is_empty_result()) return EdgePlan{};
    // Opens one level, which is enough for inputs made by this function: A with Intersect(B, C)
    // becomes Intersect(A, B, C).
    if (auto* all = std::get_if<EdgePlan::Intersect>(&input.node)) {
      for (EdgePlan& inner : all->inputs) flat.push_back(std::move(inner));
    } else {
      flat.push_back(std::move(input));
    }
  }
  if (flat.empty()) return EdgePlan{};
  // The explicit move is needed because an element of a vector would otherwise be copied on
  // return.
  if (flat.size() == 1) return std::move(flat.front());
  EdgePlan plan;
  plan.node = EdgePlan::Intersect{std::move(flat)};
  return plan;
}

EdgePlan make_union(std::vector<EdgePlan> inputs) {
  std::vector<EdgePlan> flat;
  flat.reserve(inputs.size());
  for (EdgePlan& input : inputs) {
    if (input.is_empty_result()) continue;
    if (auto* any = std::get_if<EdgePlan::Union>(&input.node)) {
      for (EdgePlan& inner : any->inputs) {
        if (!inner.is_empty_result()) flat.push_back(std::move(inner));
      }
    } else {
      flat.push_back(std::move(input));
    }
  }
  if (flat.empty()) return EdgePlan{};
  if (flat.size() == 1) return std::move(flat.front());
  EdgePlan plan;
  plan.node = EdgePlan::Union{std::move(flat)};
  return plan;
}

EdgeSourceKind dominant_source_kind(const EdgePlan& plan) {
  if (plan.is_empty_result()) return K::ExplicitEdgeIds;
  if (const EdgePlanSource* s = plan.source()) return s->kind;
  if (const auto* all = plan.intersect()) {
    if (all->inputs.empty()) return K::EdgeMetadataScan;
    const EdgePlan* best = &all->inputs.front();
    for (const EdgePlan& input : all->inputs) {
      // The strict comparison keeps the first of equally cheap inputs, so the answer depends on
      // input order only in a tie.
      if (compare_edge_candidates(input, *best)) best = &input;
    }
    return dominant_source_kind(*best);
  }
  // A plan that is neither empty, a source nor an Intersect is a Union, hence the dereference
  // without a test.
  const auto& inputs = plan.union_of()->inputs;
  if (inputs.empty()) return K::EdgeMetadataScan;
  const K first = dominant_source_kind(inputs.front());
  for (const EdgePlan& input : inputs) {
    // Mixed unions have no single kind: two weight inputs give the weight index, weight with a
    // property index gives the metadata scan.
    if (dominant_source_kind(input) != first) return K::EdgeMetadataScan;
  }
  return first;
}

bool is_index_kind(EdgeSourceKind kind) {
  const auto k = static_cast<uint8_t>(kind);
  // Relies on the numeric values of the enumerators. Kind 2 is the one that all_index_sources
  // accepts and this test leaves out.
  return k == 1 || (k >= 3 && k <= 12);
}

bool is_index_source(const EdgePlan& plan) {
  if (plan.is_empty_result()) return false;
  if (const EdgePlanSource* s = plan.source()) return is_index_kind(s->kind);
  const auto& inputs = plan.intersect() ? plan.intersect()->inputs : plan.union_of()->inputs;
  return std::any_of(inputs.begin(), inputs.end(), [](const EdgePlan& p) { return is_index_source(p); });
}

bool all_index_sources(const EdgePlan& plan) {
  if (plan.is_empty_result()) return false;
  if (const EdgePlanSource* s = plan.source()) {
    const auto k = static_cast<uint8_t>(s->kind);
    return k >= 1 && k <= 12;
  }
  const auto& inputs = plan.intersect() ? plan.intersect()->inputs : plan.union_of()->inputs;
  return std::all_of(inputs.begin(), inputs.end(), [](const EdgePlan& p) { return all_index_sources(p); });
}

EdgePlanSource endpoint_adjacency_source(EdgeSourceKind kind, std::vector<uint64_t> node_ids,
                                         std::optional<uint32_t> label, CandidateEstimate estimate) {
  EdgePlanSource s;
  s.kind = kind;
  s.estimate = estimate;
  // "{kind}:{ids}:Some([{label}])" or "...:None", written into one string.
  std::string& key = s.canonical_key;
  // Each id takes up to 20 digits plus a two-character separator.
  key.reserve(kind_name(kind).size() + 16 + 22 * node_ids.size());
  key.append(kind_name(kind)).append(1, ':');
  // The key has to be written before node_ids is moved into the source below. Nodes 4 and 9 with
  // label 7 give "FromEndpointAdjacency:[4, 9]:Some([7])".
  append_id_list(key, node_ids);
  if (label) {
    fmt::format_to(std::back_inserter(key), ":Some([{}])", *label);
  } else {
    key += ":None";
  }
  s.ids = std::move(node_ids);
  if (label) s.labels = std::vector<uint32_t>{*label};
  s.label_id = label;
  return s;
}

std::vector<EdgePlanSource> build_structural_edge_sources(const SourceList& list,
                                                          const NormalizedEdgeQuery& query,
                                                          bool with_full_scan, const ReadView* view) {
  std::vector<EdgePlanSource> sources;
  sources.reserve(5 + (with_full_scan ? 1 : 0));  // ids, label, three endpoint kinds
  if (!query.ids.empty()) sources.push_back(explicit_ids_source(query));
  if (query.label_id) {
    std::optional<CandidateEstimate> count;
    // The cache is keyed by the view while the count comes from `list`, so passing a view that
    // `list` was not made from would store a wrong count for later queries.
    if (view) count = kept_label_counts().find(*view, *query.label_id);
    if (!count) {
      count = estimate_edge_label_count(list, *query.label_id);
      if (view) kept_label_counts().keep(*view, *query.label_id, *count);
    }
    EdgePlanSource s = structural(K::EdgeLabelIndex, *count,
                                  fmt::format("label:{}", *query.label_id));
    s.label_id = query.label_id;
    sources.push_back(std::move(s));
  }
  if (!query.from_ids.empty()) {
    sources.push_back(adjacency_source(list, K::FromEndpointAdjacency, query.from_ids, query.label_id));
  }
  if (!query.to_ids.empty()) {
    sources.push_back(adjacency_source(list, K::ToEndpointAdjacency, query.to_ids, query.label_id));
  }
  if (!query.endpoint_ids.empty()) {
    sources.push_back(adjacency_source(list, K::AnyEndpointAdjacency, query.endpoint_ids, query.label_id));
  }
  if (with_full_scan) sources.push_back(full_scan_source(list));
  return sources;
}

uint64_t edge_plan_cap(const EdgePlanSource& source, const std::optional<uint64_t>& limit,
                       const std::optional<CandidateEstimate>& anchor) {
  return edge_candidate_cap(source, edge_candidate_limits(limit, anchor));
}

EdgeCandidateLimits edge_candidate_limits(const std::optional<uint64_t>& limit,
                                          const std::optional<CandidateEstimate>& anchor) {
  EdgeCandidateLimits limits;
  limits.limit = limit;
  // Without a known anchor count, mode and threshold keep their defaults.
  if (anchor && anchor->estimated_candidates) {
    limits.cap_mode = 1;
    limits.cap_threshold = *anchor->estimated_candidates;
  }
  return limits;
}

// --- the planner ---

EdgeQueryPlan plan_edge_query(const ReadView& view, const NormalizedEdgeQuery& query) {
  // Comes first because the planning below recurses through the filter, and this bounds how deep
  // it can go.
  check_edge_filter_depth(query.filter);
  const SourceList list = source_list_of(view);
  EdgeQueryPlan plan;
  plan.warnings = query.warnings;

  // The anchor: the first smallest known estimate of the ids, label and endpoint sources. The
  // same sources are the structural candidates below, so each endpoint's adjacency rows are
  // looked up once, for the estimate, and handed on to the execution.
  std::vector<EdgePlanSource> structural_sources =
      build_structural_edge_sources(list, query, false, &view);
  for (const EdgePlanSource& s : structural_sources) {
    const std::optional<uint64_t>& n = s.estimate.estimated_candidates;
    // The anchor is taken before the triple index replaces any source, so label and adjacency
    // counts still set it even when those sources are dropped.
    if (n && (!plan.anchor || *n < *plan.anchor->estimated_candidates)) plan.anchor = s.estimate;
  }
  // The root is still a default plan, which stands for an empty result; the anchor is returned all
  // the same.
  if (query.filter.is_match_none()) return plan;

  // One source and one label pin a pair of endpoints: the triple index stands in for the label
  // and the from and to adjacency sources.
  const bool triple = query.from_ids.size() == 1 && query.to_ids.size() == 1 && query.label_id;
  std::vector<EdgePlan> candidates;
  candidates.reserve(structural_sources.size() + 1);
  for (EdgePlanSource& s : structural_sources) {
    if (triple && (s.kind == K::EdgeLabelIndex || s.kind == K::FromEndpointAdjacency ||
                   s.kind == K::ToEndpointAdjacency)) {
      // A label source exists whenever the query has a label, so the triple goes in exactly once,
      // at the label's place. Explicit ids and any-endpoint adjacency stay as further candidates.
      if (s.kind == K::EdgeLabelIndex) candidates.push_back(edge_source_plan(triple_source(query)));
      continue;
    }
    candidates.push_back(edge_source_plan(std::move(s)));
  }

  if (!query.filter.is_match_all()) {
    // Warnings and reports are bound by reference, so the leaf planners write straight into the
    // plan. The availability object keeps a pointer to the local `list`, which must outlive the
    // context.
    EdgePlanContext ctx{view, list, query, plan.anchor, EdgeIndexAvailability(list),
                        kEdgeProbeBudget, plan.warnings, plan.reports};
    EdgeSubResult r = plan_node(ctx, query.filter);
    if (r.kind == EdgeSubResult::Kind::Empty) {
      // The filter is proven unmatchable, so the structural candidates are discarded as well.
      plan.root = EdgePlan{};
      sort_warnings(plan.warnings);
      return plan;
    }
    if (r.kind == EdgeSubResult::Kind::Plan) candidates.push_back(std::move(r.plan));
    // A residual in a filter that names no property gives neither warning.
    if (r.residual && filter_mentions_property(query.filter)) {
      add_plan_warning(plan.warnings, PlanWarning::EdgePropertyPostFilter);
      add_plan_warning(plan.warnings, PlanWarning::VerifyOnlyFilter);
    }
  }

  if (candidates.empty()) {
    if (!query.allow_full_scan) {
      throw EngineError::invalid_operation(std::string(kEdgeQueryNeedsSourceMessage));
    }
    add_plan_warning(plan.warnings, PlanWarning::FullScanExplicitlyAllowed);
    candidates.push_back(edge_source_plan(full_scan_source(list)));
  } else if (query.allow_full_scan && query.ids.empty() && !query.label_id && query.from_ids.empty() &&
             query.to_ids.empty() && query.endpoint_ids.empty()) {
    // Only the filter supplied candidates here; the opt-in is reported although no full scan joins
    // the plan.
    add_plan_warning(plan.warnings, PlanWarning::FullScanExplicitlyAllowed);
  }

  // Cap pass over the leaves.
  for (const EdgePlan& candidate : candidates) {
    const EdgePlanSource* s = candidate.source();
    // Intersections and unions are not single sources and are passed over. This pass only adds
    // warnings and removes no candidate.
    if (s == nullptr) continue;
    if (s->kind == K::EdgeMetadataScan) add_plan_warning(plan.warnings, PlanWarning::UsingFallbackScan);
    if (!is_index_kind(s->kind)) continue;
    const std::optional<uint64_t>& e = s->estimate.estimated_candidates;
    // An unknown estimate counts as over the cap, since it cannot be shown to fit.
    if (e && *e <= edge_plan_cap(*s, query.limit, plan.anchor)) continue;
    switch (s->kind) {
      case K::EdgeWeightIndex:
      case K::EdgePropertyRangeIndex:
        add_plan_warning(plan.warnings, PlanWarning::RangeCandidateCapExceeded);
        break;
      case K::EdgeUpdatedAtIndex:
      case K::EdgeValidFromIndex:
      case K::EdgeValidToIndex:
        add_plan_warning(plan.warnings, PlanWarning::TimestampCandidateCapExceeded);
        break;
      default:
        add_plan_warning(plan.warnings, PlanWarning::CandidateCapExceeded);
        break;
    }
  }

  sort_by_cost(candidates);

  // Broad sources stay (verification covers them), but are reported.
  if (const std::optional<uint64_t> first = estimate_of(candidates.front());
      first && *first < kBroadWorkLimit) {
    for (size_t i = 1; i < candidates.size(); ++i) {
      const std::optional<uint64_t> e = estimate_of(candidates[i]);
      // If the cheapest candidate has 100, an index source of 400 goes unreported and one of 401
      // is reported. Unlike in plan_and, it still joins the intersection.
      if (e && *e > saturating_mul(*first, 4) && is_index_source(candidates[i])) {
        add_plan_warning(plan.warnings, PlanWarning::IndexSkippedAsBroad);
      }
    }
  }

  sort_warnings(plan.warnings);
  // The list holds at least one candidate by now, and the inputs keep their cost order; a lone
  // candidate becomes the root itself.
  plan.root = make_intersect(std::move(candidates));
  return plan;
}

}  // namespace quarvelle
