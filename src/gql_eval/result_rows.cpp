#include "gql_eval/result_rows.h"

#include <utility>

namespace quarvelle {

namespace {

GqlValue convert_value(GraphRowValue&& v, unsigned depth);

GqlValueMap convert_map(RowMap&& m, unsigned depth) {
  GqlValueMap out;
  out.reserve(m.size());
  // Entries arrive in key order, so each lands at the end.
  for (auto& [k, e] : m) out.push_back_sorted(std::move(k), convert_value(std::move(e), depth + 1));
  return out;
}

GqlNodeValue convert_node(GraphNodeValue&& n, unsigned depth) {
  GqlNodeValue out;
  out.id = n.id;
  out.labels = std::move(n.labels);
  out.key = std::move(n.key);
  if (n.props) out.props = convert_map(std::move(*n.props), depth);
  out.weight = n.weight;
  out.created_at = n.created_at;
  out.updated_at = n.updated_at;
  out.dense_vector = std::move(n.dense_vector);
  out.sparse_vector = std::move(n.sparse_vector);
  return out;
}

GqlEdgeValue convert_edge(GraphEdgeValue&& e, unsigned depth) {
  GqlEdgeValue out;
  out.id = e.id;
  out.from = e.from;
  out.to = e.to;
  out.label = std::move(e.label);
  if (e.props) out.props = convert_map(std::move(*e.props), depth);
  out.weight = e.weight;
  out.created_at = e.created_at;
  out.updated_at = e.updated_at;
  out.valid_from = e.valid_from;
  out.valid_to = e.valid_to;
  return out;
}

GqlValue convert_value(GraphRowValue&& v, unsigned depth) {
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  auto& s = v.storage;
  switch (v.kind()) {
    case RowKind::Null: return {};
    case RowKind::Bool: return GqlValue::boolean(std::get<1>(s));
    case RowKind::Int: return GqlValue::integer(std::get<2>(s));
    case RowKind::UInt: return GqlValue::uinteger(std::get<3>(s));
    case RowKind::Float: return GqlValue::floating(std::get<4>(s));
    case RowKind::String: return GqlValue::string(std::move(std::get<5>(s)));
    case RowKind::Bytes: return GqlValue::bytes(std::move(std::get<6>(s)));
    case RowKind::List: {
      RowList& in = std::get<7>(s);
      GqlValueList out;
      out.reserve(in.size());
      for (auto& e : in) out.push_back(convert_value(std::move(e), depth + 1));
      return GqlValue::list(std::move(out));
    }
    case RowKind::Map: return GqlValue::map(convert_map(std::move(std::get<8>(s)), depth));
    case RowKind::NodeId: return GqlValue::uinteger(std::get<9>(s).id);
    case RowKind::EdgeId: return GqlValue::uinteger(std::get<10>(s).id);
    case RowKind::Node: return GqlValue::node(convert_node(std::move(*std::get<11>(s)), depth + 1));
    case RowKind::Edge: return GqlValue::edge(convert_edge(std::move(*std::get<12>(s)), depth + 1));
    case RowKind::Path: {
      GraphPathValue& p = *std::get<13>(s);
      GqlPathValue out;
      out.node_ids = std::move(p.node_ids);
      out.edge_ids = std::move(p.edge_ids);
      if (p.nodes) {
        out.nodes.emplace();
        out.nodes->reserve(p.nodes->size());
        for (auto& n : *p.nodes) out.nodes->push_back(convert_node(std::move(n), depth + 1));
      }
      if (p.edges) {
        out.edges.emplace();
        out.edges->reserve(p.edges->size());
        for (auto& e : *p.edges) out.edges->push_back(convert_edge(std::move(e), depth + 1));
      }
      return GqlValue::path(std::move(out));
    }
  }
  return {};
}

}  // namespace

GqlValue convert_gql_result_row(GraphRowValue value) { return convert_value(std::move(value), 0); }

std::vector<GqlValue> convert_gql_result_rows(std::vector<GraphRowValue> values) {
  std::vector<GqlValue> out;
  out.reserve(values.size());
  for (auto& v : values) {
    out.push_back(convert_value(std::move(v), 0));
    // The converted input's remains go at once, so that input and output never both hold a
    // row's contents.
    v = GraphRowValue{};
  }
  return out;
}

GqlNodeValue convert_row_node_value(GraphNodeValue node) { return convert_node(std::move(node), 0); }
GqlEdgeValue convert_row_edge_value(GraphEdgeValue edge) { return convert_edge(std::move(edge), 0); }

namespace {

GraphRowValue result_form(const GqlValue& v, unsigned depth);

std::optional<RowMap> result_props(const std::optional<GqlValueMap>& props, unsigned depth) {
  if (!props) return std::nullopt;
  RowMap out;
  out.reserve(props->size());
  for (const auto& [k, e] : *props) out.push_back_sorted(k, result_form(e, depth + 1));
  return out;
}

GraphNodeValue result_node(const GqlNodeValue& n, unsigned depth) {
  return GraphNodeValue{n.id,     n.labels,     n.key,          result_props(n.props, depth),
                        n.weight, n.created_at, n.updated_at, n.dense_vector, n.sparse_vector};
}

GraphEdgeValue result_edge(const GqlEdgeValue& e, unsigned depth) {
  GraphEdgeValue out;
  out.id = e.id;
  out.from = e.from;
  out.to = e.to;
  out.label = e.label;
  out.props = result_props(e.props, depth);
  out.weight = e.weight;
  out.created_at = e.created_at;
  out.updated_at = e.updated_at;
  out.valid_from = e.valid_from;
  out.valid_to = e.valid_to;
  return out;
}

GraphRowValue result_form(const GqlValue& v, unsigned depth) {
  if (depth > kMaxGraphValueNesting) throw_value_too_deep();
  switch (v.kind()) {
    case GqlValueKind::List: {
      RowList out;
      out.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) out.push_back(result_form(e, depth + 1));
      return GraphRowValue::list(std::move(out));
    }
    case GqlValueKind::Map: {
      RowMap out;
      out.reserve(v.as_map().size());
      for (const auto& [k, e] : v.as_map()) out.push_back_sorted(k, result_form(e, depth + 1));
      return GraphRowValue::map(std::move(out));
    }
    case GqlValueKind::Node: return GraphRowValue::node(result_node(v.as_node(), depth));
    case GqlValueKind::Edge: return GraphRowValue::edge(result_edge(v.as_edge(), depth));
    case GqlValueKind::Path: {
      const GqlPathValue& p = v.as_path();
      GraphPathValue out{p.node_ids, p.edge_ids, std::nullopt, std::nullopt};
      if (p.nodes) {
        out.nodes.emplace();
        for (const GqlNodeValue& n : *p.nodes) out.nodes->push_back(result_node(n, depth + 1));
      }
      if (p.edges) {
        out.edges.emplace();
        for (const GqlEdgeValue& e : *p.edges) out.edges->push_back(result_edge(e, depth + 1));
      }
      return GraphRowValue::path(std::move(out));
    }
    default: {
      std::optional<GraphRowValue> scalar = gql_value_to_row_value(v);
      return std::move(*scalar);
    }
  }
}

}  // namespace

GraphRowValue gql_result_to_row_value(const GqlValue& value) { return result_form(value, 0); }

}  // namespace quarvelle
