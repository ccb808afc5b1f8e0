// Graph-row results into the values execute_gql hands its caller and mutation RETURN rows use.
// The conversion is total: bare node and edge ids become UInt, everything else keeps its kind and
// content (a float keeps its bits, NaN included), and storage is moved rather than copied.
#pragma once

#include <vector>

#include "gql_eval/gql_value.h"
#include "graph_row/row_value.h"

namespace quarvelle {

GqlValue convert_gql_result_row(GraphRowValue value);
// Element by element in order, each input element emptied as soon as it is converted. The only
// failure is a value nested past the graph-row bound (or an allocation): then the elements
// already converted and the rest of the input are released, and the error travels on.
std::vector<GqlValue> convert_gql_result_rows(std::vector<GraphRowValue> values);
GqlNodeValue convert_row_node_value(GraphNodeValue node);
GqlEdgeValue convert_row_edge_value(GraphEdgeValue edge);

// The other way, for the rows RETURN gives after a mutation: GQL values into the graph-row result
// form the caller's converter takes; nodes, edges and paths keep the fields they hold.
GraphRowValue gql_result_to_row_value(const GqlValue& value);

}  // namespace quarvelle
