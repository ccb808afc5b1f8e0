// The explain dictionary of a node or edge query: the candidate-source tree, the estimate, the
// planner's warnings and notes, and the label names the request used. The keys, their order and
// every text are part of the Python interface.
#pragma once

#include "binding.h"
#include "plan/plan_explain.h"

namespace quarvelle::py {

// Consumes the record; throws the pending Python error when an object cannot be made.
PyRef node_edge_explain_to_dict(QueryExplain explain);
// One candidate-source dictionary: "kind", then "inputs" or "input" for the nodes with children.
PyRef plan_node_to_dict(const QueryPlanTree& node);
// {"node_labels": [...], "edge_labels": [...]}, each entry {"alias", "name", "known", "mode"}.
PyRef explain_public_inputs_to_dict(ExplainPublicInputs inputs);

}  // namespace quarvelle::py
