#include "plan/node_candidate_plan.h"

namespace quarvelle {

uint8_t PlanTraits<NodeSource>::materialization(const NodeSource& source) {
  switch (source.payload.index()) {
    case 0: return 1;  // ids
    case 1: return 2;  // keys
    case 4:            // equality
    case 5:            // range
    case 6: return 3;  // timestamp
    default: return 5;  // label, label set, fallback label, full scan
  }
}

CandidateEstimate node_candidate_estimate(const NodeCandidatePlan& plan) {
  return plan_estimate(plan);
}

CandidateCost node_candidate_cost(const NodeCandidatePlan& plan) { return plan_cost(plan); }

uint64_t node_source_rank(const NodeCandidatePlan& plan) { return plan_source_rank(plan); }

std::string node_canonical_key(const NodeCandidatePlan& plan) { return plan_canonical_key(plan); }

bool node_candidate_less(const NodeCandidatePlan& a, const NodeCandidatePlan& b) {
  return node_cost_less(node_candidate_cost(a), node_candidate_cost(b));
}

namespace {

template <typename Test>
bool any_source(const NodeCandidatePlan& plan, const Test& test) {
  if (const NodeSource* source = plan.source()) return test(*source);
  const std::vector<NodeCandidatePlan>* inputs = nullptr;
  if (const auto* all = plan.intersect()) inputs = &all->inputs;
  if (const auto* any = plan.union_of()) inputs = &any->inputs;
  if (inputs == nullptr) return false;
  for (const NodeCandidatePlan& input : *inputs) {
    if (any_source(input, test)) return true;
  }
  return false;
}

bool is_any_label_index(const NodeSource& source) {
  return std::holds_alternative<NodeLabelSetPayload>(source.payload);
}

}  // namespace

bool explain_node_query_helper(const NodeCandidatePlan& plan) {
  return any_source(plan, [](const NodeSource& source) {
    return std::holds_alternative<NodeLabelPayload>(source.payload) ||
           std::holds_alternative<NodeFallbackLabelPayload>(source.payload) ||
           is_any_label_index(source);
  });
}

bool plan_uses_any_label_index(const NodeCandidatePlan& plan) {
  return any_source(plan, is_any_label_index);
}

}  // namespace quarvelle
