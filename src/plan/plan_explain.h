// Explain output of planned node and edge queries: the plan-node tree (the candidate-source tree
// in the explain vocabulary, with its verification wrapper), its one-line and multi-line texts,
// and the record the Python layer turns into the explain dictionary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/candidate_plan.h"
#include "plan/edge_plan.h"
#include "query/plan_warning.h"

namespace quarvelle {

// A plan node and its children: Intersect and Union hold their inputs, the three verification
// variants one input, every other variant none.
struct QueryPlanTree {
  QueryPlanNode node = QueryPlanNode::EmptyResult;
  std::vector<QueryPlanTree> children;

  bool operator==(const QueryPlanTree&) const = default;
};

// The variant's name, as explain texts print it ("EdgeLabelIndex").
std::string_view query_plan_node_name(QueryPlanNode node);
// Whether the variant holds a list of inputs (Intersect, Union) or one input (the verifications).
bool plan_node_has_inputs(QueryPlanNode node);
bool plan_node_has_input(QueryPlanNode node);

// Intersect { inputs: [EdgeLabelIndex, EdgeEndpointAdjacency] }
std::string plan_node_text(const QueryPlanTree& tree);
// The same with each field and list element on its own line, indented by four blanks a level,
// each followed by ",".
std::string plan_node_text_multiline(const QueryPlanTree& tree);

// The explain variant of an edge source kind: the three adjacency kinds are EdgeEndpointAdjacency,
// valid-from and valid-to EdgeValidityIndex.
QueryPlanNode edge_plan_variant_code(EdgeSourceKind kind);

// An edge candidate plan in the explain vocabulary.
QueryPlanTree edge_plan_to_plan_node(const EdgePlan& plan);

// A node candidate plan in the explain vocabulary; the source type's traits give each source's
// variant through `explain(source)` (the label kind shows NodeLabelAnyIndex for an any-label set).
template <class Source>
QueryPlanTree node_plan_to_plan_node(const CandidatePlan<Source>& plan) {
  QueryPlanTree tree;
  if (plan.is_empty_result()) return tree;
  if (const Source* s = plan.source()) {
    tree.node = PlanTraits<Source>::explain(*s);
    return tree;
  }
  const bool all = plan.intersect() != nullptr;
  tree.node = all ? QueryPlanNode::Intersect : QueryPlanNode::Union;
  for (const CandidatePlan<Source>& input : all ? plan.intersect()->inputs : plan.union_of()->inputs) {
    tree.children.push_back(node_plan_to_plan_node(input));
  }
  return tree;
}

// The notes of node plans, by code.
enum class PlanNote : uint8_t {
  NodeLabelAnyDedupeBeforePagination = 0,
  NodeLabelAnyFinalVerification = 1,
  NodeLabelAllSupersetVerification = 2,
  StaleNodeLabelMembershipVerification = 3,
};
inline constexpr uint8_t kPlanNoteCount = 4;
std::string_view plan_note_text(PlanNote note);

// The label-filter mode an explain reports for a label name; edge labels have none.
enum class ExplainLabelMode : uint8_t { Any = 0, All = 1, None = 2 };

// One label named by a request, as explain reports it.
struct ExplainLabelInput {
  std::optional<std::string> alias;
  std::string name;
  bool known = false;
  ExplainLabelMode mode = ExplainLabelMode::None;

  bool operator==(const ExplainLabelInput&) const = default;
};

struct ExplainPublicInputs {
  std::vector<ExplainLabelInput> node_labels;
  std::vector<ExplainLabelInput> edge_labels;

  bool operator==(const ExplainPublicInputs&) const = default;
};

enum class QueryExplainKind : uint8_t { NodeQuery = 0, EdgeQuery = 1 };

// What explain_node_query and explain_edge_query hand to the Python conversion.
struct QueryExplain {
  std::optional<uint64_t> estimated_candidates;
  QueryPlanTree root;
  std::vector<PlanWarning> warnings;
  std::vector<PlanNote> notes;
  ExplainPublicInputs public_inputs;
  QueryExplainKind kind = QueryExplainKind::NodeQuery;
};

// The explain record of an edge plan: VerifyEdgeFilter over the plan's tree, the root's estimate
// and the plan's warnings.
QueryExplain edge_query_explain(const EdgeQueryPlan& plan, ExplainPublicInputs inputs = {});

}  // namespace quarvelle
