#include "gql_exec_plan/gql_read_plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "gql_exec_plan/gql_target_run.h"
#include "graph_row/cursor.h"
#include "graph_row_plan/prepare.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

void plan_sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string plan_float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in fixed notation: 1e300 needs over 300 characters.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void append_code_point_escape(std::string& out, uint32_t cp) { out += fmt::format("\\u{{{:x}}}", cp); }

// Decodes one UTF-8 sequence at `i` (the parser only hands out valid text); advances `i`.
uint32_t plan_next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::string plan_string_literal(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const uint32_t cp = plan_next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // Control characters (C0, DEL, C1) and the line and paragraph separators are not printable.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      append_code_point_escape(out, cp);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

void format_expr_into(const GqlExpr& expr, std::string& out);

std::string format_expr_text(const GqlExpr& expr) {
  std::string s;
  format_expr_into(expr, s);
  return s;
}

void format_expr_into(const GqlExpr& expr, std::string& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Literal>) {
          std::visit(
              [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, GqlLiteral::Null>) {
                  out += "null";
                } else if constexpr (std::is_same_v<V, bool>) {
                  out += v ? "true" : "false";
                } else if constexpr (std::is_same_v<V, int64_t>) {
                  out += fmt::format("{}", v);
                } else if constexpr (std::is_same_v<V, double>) {
                  out += plan_float_text(v);
                } else {
                  out += plan_string_literal(v);
                }
              },
              n.value.value);
        } else if constexpr (std::is_same_v<T, GqlExpr::Parameter>) {
          out += '$';
          out += n.name;
        } else if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          out += n.name;
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          format_expr_into(*n.base, out);
          out += '.';
          out += n.key.name;
        } else if constexpr (std::is_same_v<T, GqlExpr::Unary>) {
          out += n.op == GqlUnaryOp::Not ? "NOT " : "-";
          format_expr_into(*n.operand, out);
        } else if constexpr (std::is_same_v<T, GqlExpr::Binary>) {
          format_expr_into(*n.left, out);
          out += ' ';
          out += gql_binary_op_text(n.op);
          out += ' ';
          format_expr_into(*n.right, out);
        } else if constexpr (std::is_same_v<T, GqlExpr::IsNull>) {
          format_expr_into(*n.operand, out);
          out += n.negated ? " IS NOT NULL" : " IS NULL";
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          out += n.name.name;
          out += '(';
          bool first = true;
          for (const GqlExpr& a : n.arguments) {
            if (!first) out += ", ";
            first = false;
            format_expr_into(a, out);
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          out += gql_aggregate_name(n.kind);
          out += '(';
          if (!n.argument) {
            out += '*';
          } else {
            if (n.distinct) out += "DISTINCT ";
            format_expr_into(**n.argument, out);
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, GqlExpr::Exists>) {
          out += "EXISTS subquery";
        } else if constexpr (std::is_same_v<T, GqlExpr::Case>) {
          std::vector<std::string> parts;
          if (n.operand) parts.push_back(format_expr_text(**n.operand));
          for (const GqlCaseBranch& b : n.branches) {
            parts.push_back(fmt::format("WHEN {} THEN {}", format_expr_text(b.when), format_expr_text(b.then)));
          }
          if (n.else_) parts.push_back("ELSE " + format_expr_text(**n.else_));
          out += fmt::format("CASE {} END", fmt::join(parts, " "));
        } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
          out += "list";
        } else {
          out += "map";
        }
      },
      expr.node);
}

// --- Graph-row projection lines ---------------------------------------------------------------

void describe_property_selection(std::vector<std::string>& lines, std::string_view label, std::string_view alias,
                                 const PropertySelection& props) {
  if (props.kind == PropertySelection::Kind::All) {
    lines.push_back(fmt::format("{}: {}.props[*]", label, alias));
  } else if (props.kind == PropertySelection::Kind::Keys) {
    for (const std::string& k : props.keys) lines.push_back(fmt::format("{}: {}.{}", label, alias, k));
  }
}

void describe_node_need(std::vector<std::string>& lines, std::string_view label, std::string_view alias,
                        const NodeNeed& need, bool include_vectors) {
  describe_property_selection(lines, label, alias, need.props);
  if (need.key) lines.push_back(fmt::format("{}: {}.key", label, alias));
  if (need.created_at) lines.push_back(fmt::format("{}: {}.created_at", label, alias));
  if (include_vectors && (need.vectors == VectorSelection::Dense || need.vectors == VectorSelection::Both)) {
    lines.push_back(fmt::format("{}: {}.dense_vector", label, alias));
  }
  if (include_vectors && (need.vectors == VectorSelection::Sparse || need.vectors == VectorSelection::Both)) {
    lines.push_back(fmt::format("{}: {}.sparse_vector", label, alias));
  }
}

void describe_edge_need(std::vector<std::string>& lines, std::string_view label, std::string_view alias,
                        const EdgeNeed& need) {
  describe_property_selection(lines, label, alias, need.props);
  if (need.created_at) lines.push_back(fmt::format("{}: {}.created_at", label, alias));
}

void describe_path_need(std::vector<std::string>& lines, std::string_view label, std::string_view alias,
                        const PathNeed& need, bool include_vectors) {
  lines.push_back(fmt::format("{}: {}.node_ids", label, alias));
  lines.push_back(fmt::format("{}: {}.edge_ids", label, alias));
  const std::string nodes = fmt::format("{}.nodes", alias);
  if (need.nodes) describe_node_need(lines, label, nodes, *need.nodes, include_vectors);
  if (need.start) describe_node_need(lines, label, fmt::format("{}.start", alias), *need.start, include_vectors);
  if (need.end) describe_node_need(lines, label, fmt::format("{}.end", alias), *need.end, include_vectors);
  if (need.edges) describe_edge_need(lines, label, fmt::format("{}.relationships", alias), *need.edges);
}

std::string_view plan_node_field_name(GraphRowNodeField f) {
  switch (f) {
    case GraphRowNodeField::Id: return "id";
    case GraphRowNodeField::Labels: return "labels";
    case GraphRowNodeField::Key: return "key";
    case GraphRowNodeField::Weight: return "weight";
    case GraphRowNodeField::CreatedAt: return "created_at";
    case GraphRowNodeField::UpdatedAt: return "updated_at";
  }
  return "id";
}

std::string_view plan_edge_field_name(GraphRowEdgeField f) {
  switch (f) {
    case GraphRowEdgeField::Id: return "id";
    case GraphRowEdgeField::From: return "from";
    case GraphRowEdgeField::To: return "to";
    case GraphRowEdgeField::Label: return "label";
    case GraphRowEdgeField::Weight: return "weight";
    case GraphRowEdgeField::CreatedAt: return "created_at";
    case GraphRowEdgeField::UpdatedAt: return "updated_at";
    case GraphRowEdgeField::ValidFrom: return "valid_from";
    case GraphRowEdgeField::ValidTo: return "valid_to";
  }
  return "id";
}

std::string_view plan_path_field_name(GraphRowPathField f) {
  switch (f) {
    case GraphRowPathField::NodeIds: return "node_ids";
    case GraphRowPathField::EdgeIds: return "edge_ids";
    case GraphRowPathField::Length: return "length";
  }
  return "node_ids";
}

std::optional<std::string_view> plan_function_field(GraphRowFunction f) {
  switch (f) {
    case GraphRowFunction::Id: return "id";
    case GraphRowFunction::Labels: return "labels";
    case GraphRowFunction::Type: return "label";
    case GraphRowFunction::Length: return "length";
    case GraphRowFunction::StartNode: return "start_node";
    case GraphRowFunction::EndNode: return "end_node";
    case GraphRowFunction::Nodes: return "nodes";
    case GraphRowFunction::Relationships: return "relationships";
    default: return std::nullopt;
  }
}

// The fields an output expression reads by itself, walking the whole tree.
void describe_selected_fields(std::vector<std::string>& lines, const GraphRowExpr& expr) {
  using K = GraphRowExpr::Kind;
  switch (expr.kind) {
    case K::Property: lines.push_back(fmt::format("output selected field: {}.{}", expr.text, expr.key)); break;
    case K::NodeField:
      lines.push_back(fmt::format("output selected field: {}.{}", expr.text,
                                  plan_node_field_name(static_cast<GraphRowNodeField>(expr.code))));
      break;
    case K::EdgeField:
      lines.push_back(fmt::format("output selected field: {}.{}", expr.text,
                                  plan_edge_field_name(static_cast<GraphRowEdgeField>(expr.code))));
      break;
    case K::PathField:
      lines.push_back(fmt::format("output selected field: {}.{}", expr.text,
                                  plan_path_field_name(static_cast<GraphRowPathField>(expr.code))));
      break;
    case K::Function: {
      const auto field = plan_function_field(static_cast<GraphRowFunction>(expr.code));
      if (field && expr.children.size() == 1 && expr.children[0].kind == K::Binding) {
        lines.push_back(fmt::format("output selected field: {}.{}", expr.children[0].text, *field));
      }
      break;
    }
    default: break;
  }
  if (expr.kind == K::ExistsSubquery) return;
  for (const GraphRowExpr& c : expr.children) describe_selected_fields(lines, c);
}

void describe_node_selection(std::vector<std::string>& lines, std::string_view alias,
                             const GraphSelectedNodeProjection& s) {
  const auto add = [&](bool on, std::string_view f) {
    if (on) lines.push_back(fmt::format("output selected field: {}.{}", alias, f));
  };
  add(s.id, "id");
  add(s.labels, "labels");
  add(s.key, "key");
  describe_property_selection(lines, "output selected field", alias, s.props);
  add(s.weight, "weight");
  add(s.created_at, "created_at");
  add(s.updated_at, "updated_at");
  add(s.vectors == VectorSelection::Dense || s.vectors == VectorSelection::Both, "dense_vector");
  add(s.vectors == VectorSelection::Sparse || s.vectors == VectorSelection::Both, "sparse_vector");
}

void describe_edge_selection(std::vector<std::string>& lines, std::string_view alias,
                             const GraphSelectedEdgeProjection& s) {
  const auto add = [&](bool on, std::string_view f) {
    if (on) lines.push_back(fmt::format("output selected field: {}.{}", alias, f));
  };
  add(s.id, "id");
  add(s.from, "from");
  add(s.to, "to");
  add(s.label, "label");
  describe_property_selection(lines, "output selected field", alias, s.props);
  add(s.weight, "weight");
  add(s.created_at, "created_at");
  add(s.updated_at, "updated_at");
  add(s.valid_from, "valid_from");
  add(s.valid_to, "valid_to");
}

// What a whole element of a column selects: a full element every field, a compact one its
// identity fields, an id-only one the id.
GraphSelectedNodeProjection node_selection_of(const GraphProjectionMode& mode, bool include_vectors) {
  if (mode.kind == GraphProjectionMode::Kind::Selected) {
    if (const auto* s = std::get_if<GraphSelectedNodeProjection>(&mode.selection)) return *s;
  }
  GraphSelectedNodeProjection s;
  s.id = true;
  if (mode.kind == GraphProjectionMode::Kind::IdOnly || mode.form == GraphElementForm::IdOnly) return s;
  s.labels = true;
  s.key = true;
  if (mode.form == GraphElementForm::Compact) return s;
  s.props = PropertySelection::all();
  s.weight = s.created_at = s.updated_at = true;
  if (include_vectors) s.vectors = VectorSelection::Both;
  return s;
}

GraphSelectedEdgeProjection edge_selection_of(const GraphProjectionMode& mode) {
  if (mode.kind == GraphProjectionMode::Kind::Selected) {
    if (const auto* s = std::get_if<GraphSelectedEdgeProjection>(&mode.selection)) return *s;
  }
  GraphSelectedEdgeProjection s;
  s.id = true;
  if (mode.kind == GraphProjectionMode::Kind::IdOnly || mode.form == GraphElementForm::IdOnly) return s;
  s.from = s.to = s.label = true;
  if (mode.form == GraphElementForm::Compact) return s;
  s.props = PropertySelection::all();
  s.weight = s.created_at = s.updated_at = s.valid_from = s.valid_to = true;
  return s;
}

void describe_element_column(std::vector<std::string>& lines, const GraphProjectItem& item, GqlAliasKind kind,
                             std::string_view alias, bool bare_alias, bool include_vectors) {
  const bool element_mode = item.projection.kind == GraphProjectionMode::Kind::Element ||
                            item.projection.kind == GraphProjectionMode::Kind::Selected;
  if (!element_mode) return;
  switch (kind) {
    case GqlAliasKind::Node:
      describe_node_selection(lines, alias, node_selection_of(item.projection, include_vectors));
      if (bare_alias) {
        lines.push_back(fmt::format("output selected field: node element {} ({})", alias,
                                    include_vectors ? "vectors included" : "vectors omitted"));
      }
      break;
    case GqlAliasKind::Edge:
      describe_edge_selection(lines, alias, edge_selection_of(item.projection));
      if (bare_alias) lines.push_back(fmt::format("output selected field: edge element {}", alias));
      break;
    case GqlAliasKind::Path: {
      GraphSelectedPathProjection s;
      if (item.projection.kind == GraphProjectionMode::Kind::Selected) {
        if (const auto* p = std::get_if<GraphSelectedPathProjection>(&item.projection.selection)) s = *p;
      } else {
        s.node_ids = s.edge_ids = true;
        s.nodes = GraphSelectedNodeProjection{};
        s.edges = GraphSelectedEdgeProjection{};
      }
      const auto add = [&](bool on, std::string_view f) {
        if (on) lines.push_back(fmt::format("output selected field: {}.{}", alias, f));
      };
      add(s.node_ids, "node_ids");
      add(s.edge_ids, "edge_ids");
      add(s.nodes.has_value(), "nodes");
      add(s.edges.has_value(), "relationships");
      if (bare_alias) lines.push_back(fmt::format("output selected field: path element {}", alias));
      break;
    }
    case GqlAliasKind::Scalar: break;
  }
}

std::vector<std::string> plan_residual_lines(const GqlReadTarget& target) {
  std::vector<std::string> out;
  out.reserve(target.residual.size());
  for (const GqlExpr& e : target.residual) out.push_back("residual filter: " + format_gql_expression(e));
  return out;
}

std::vector<std::string> plan_pushdown_texts(const GqlReadTarget& target) {
  std::vector<std::string> out;
  out.reserve(target.pushed_down.size());
  for (const PushdownNote& n : target.pushed_down) out.push_back(n.text);
  return out;
}

std::vector<GqlTargetRowOp> plan_target_row_ops(const GqlReadTarget& target, const std::vector<GqlOrderItem>& order) {
  GqlTargetShape shape;
  shape.has_residual_filters = !target.residual.empty();
  shape.has_order_by = !order.empty();
  shape.has_skip = target.skip.has_value();
  shape.has_limit = target.limit.has_value();
  return graph_row_target_shape_codes(shape);
}

void append_order_key_lines(std::vector<std::string>& lines, const std::vector<GqlOrderItem>& order) {
  for (size_t i = 0; i < order.size(); ++i) {
    lines.push_back(fmt::format("order key {}: {} {}", i + 1, format_gql_expression(order[i].expression),
                                order[i].descending ? "Desc" : "Asc"));
  }
}

}  // namespace

std::string_view gql_read_target_kind_name(GqlReadTargetKind kind) {
  switch (kind) {
    case GqlReadTargetKind::NodeQuery: return "node_query";
    case GqlReadTargetKind::EdgeQuery: return "edge_query";
    case GqlReadTargetKind::GraphRowQuery: return "graph_row_query";
    case GqlReadTargetKind::GraphPipelineQuery: return "graph_pipeline_query";
  }
  return "graph_row_query";
}

GqlReadLimits gql_read_limits_of(const GqlRequestOptions& o) {
  GqlReadLimits l;
  l.allow_full_scan = o.allow_full_scan;
  l.max_rows = o.max_rows;
  l.max_intermediate_bindings = o.max_intermediate_bindings;
  l.max_skip = o.max_skip;
  l.max_query_bytes = o.max_query_bytes;
  l.max_param_bytes = o.max_param_bytes;
  l.max_ast_depth = o.max_ast_depth;
  l.max_literal_items = o.max_literal_items;
  return l;
}

std::vector<GqlReturnColumn> collect_gql_return_items(const GqlReadAnalysis& statement) {
  std::vector<GqlReturnColumn> out;
  if (const auto* items = std::get_if<GqlProjectionOutputs::Items>(&statement.return_outputs.value)) {
    out.reserve(items->items.size());
    for (const GqlCheckedItem& item : items->items) out.push_back({item.name, item.expression, item.span});
    return out;
  }
  const auto& star = std::get<GqlProjectionOutputs::Names>(statement.return_outputs.value);
  const SourceSpan statement_span = std::get<GqlStatement::Query>(statement.statement.value).query.span;
  out.reserve(star.names.size());
  for (const std::string& name : star.names) {
    GqlExpr ref;
    ref.node = GqlExpr::Variable{name};
    const auto it = statement.bindings.find(name);
    ref.span = it != statement.bindings.end() ? it->second.span : statement_span;
    out.push_back({name, ref, ref.span});
  }
  return out;
}

std::vector<std::string> collect_column_names(const std::vector<GqlReturnColumn>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const GqlReturnColumn& c : columns) out.push_back(c.name);
  return out;
}

std::string format_gql_expression(const GqlExpr& expr) { return format_expr_text(expr); }

void describe_output_columns(std::vector<std::string>& lines, std::string_view label, const ProjectionNeedSet& needs,
                             bool include_vectors) {
  for (const auto& [alias, need] : needs.nodes) describe_node_need(lines, label, alias, need, include_vectors);
  for (const auto& [alias, need] : needs.edges) describe_edge_need(lines, label, alias, need);
  for (const auto& [alias, need] : needs.paths) describe_path_need(lines, label, alias, need, include_vectors);
  for (const auto& [index, need] : needs.hidden_edges) {
    describe_edge_need(lines, label, fmt::format("hidden_edge[{}]", index), need);
  }
  for (const auto& [index, need] : needs.hidden_paths) {
    describe_path_need(lines, label, fmt::format("hidden_path[{}]", index), need, include_vectors);
  }
}

GqlReadPlan format_gql_target_plan(const GqlReadTarget& target, const std::vector<GqlReturnColumn>& columns,
                                   const std::vector<GqlOrderItem>& order, const GqlRequestOptions& options) {
  GqlReadPlan plan;
  plan.columns = collect_column_names(columns);
  plan.pushed_down = plan_pushdown_texts(target);
  plan.residual = plan_residual_lines(target);
  for (const std::string& name : plan.columns) plan.projection.push_back("output column: " + name);
  append_order_key_lines(plan.projection, order);
  plan.row_ops = target.is_graph_row() ? plan_target_row_ops(target, order)
                                       : std::vector<GqlTargetRowOp>{GqlTargetRowOp::Projection};
  plan.warnings = target.warnings;
  plan.caps = gql_read_limits_of(options);
  plan.target = target.is_graph_row() ? GqlReadTargetKind::GraphRowQuery : GqlReadTargetKind::GraphPipelineQuery;
  return plan;
}

GqlReadPlan plan_gql_read_target(const ReadView& view, const GqlReadTarget& target,
                                 const std::vector<GqlReturnColumn>& columns, const std::vector<GqlOrderItem>& order,
                                 const GqlRequestOptions& options) {
  if (!target.is_graph_row()) {
    // Pipeline targets are planned by the pipeline explain, which owns its read view.
    throw EngineError::invalid_operation("GQL graph-row plan received a non-graph-row target");
  }
  std::vector<std::string> warnings = target.warnings;
  const LoweredGraphRowQuery lowered = normalize_gql_graph_row_target(target);
  const GraphRowQuery& request = target.graph_row()->query;
  const GraphRowCursorLimits limits{request.options.max_page_limit, request.options.max_cursor_bytes};
  const std::optional<GraphRowCursor> cursor = decode_graph_row_cursor(request.page, limits);
  const CheckedGraphRowCursor checked =
      check_graph_row_cursor_request(cursor, request.page, request.at_epoch, wall_clock_now_ms());
  const GraphRowExplain prepared = prepare_graph_row_plan(view, lowered, checked);
  for (const std::string& w : prepared.warnings) warnings.push_back(w);
  plan_sort_unique(warnings);

  const bool include_vectors = options.include_vectors;
  std::vector<std::string> lines;
  describe_output_columns(lines, "residual selected field", lowered.projection_needs.residual, include_vectors);
  describe_output_columns(lines, "order selected field", lowered.projection_needs.order, include_vectors);
  describe_output_columns(lines, "output selected field", lowered.projection_needs.output, include_vectors);
  const GqlAliasKinds kinds = gql_alias_kinds_of(target.statement->bindings);
  for (const GraphProjectItem& item : lowered.return_items) {
    describe_selected_fields(lines, item.expr);
    const bool bare = item.expr.kind == GraphRowExpr::Kind::Binding;
    const std::string alias = bare || item.expr.kind == GraphRowExpr::Kind::Property ? item.expr.text : "expr";
    const auto kind = bare ? lookup_gql_alias_kind(kinds, item.expr.text) : std::nullopt;
    if (kind) describe_element_column(lines, item, *kind, alias, bare, include_vectors);
  }
  for (const GqlReturnColumn& c : columns) lines.push_back("output column: " + c.name);
  append_order_key_lines(lines, order);
  plan_sort_unique(lines);

  for (const GraphRowExplainItem& step : prepared.plan) {
    lines.push_back(fmt::format("graph row plan: {}: {}", step.kind, step.detail));
  }
  for (const GraphRowRowOp& op : prepared.row_ops) {
    lines.push_back(fmt::format("graph row row op: {}: {}", op.kind, op.detail));
  }
  lines.push_back(fmt::format("graph row order: explicit={}, items={}, stable_logical_row_key={}",
                              bool_text(prepared.order.explicit_order), prepared.order.items,
                              bool_text(prepared.order.stable_logical_row_key)));
  lines.push_back(fmt::format("graph row cursor: supplied={}, codec_implemented={}, message={}",
                              bool_text(prepared.cursor.supplied), bool_text(prepared.cursor.codec_implemented),
                              prepared.cursor.message.value_or("none")));
  const GraphRowCaps& caps = prepared.caps;
  lines.push_back(fmt::format(
      "graph row caps: allow_full_scan={}, max_frontier={}, max_intermediate_bindings={}, "
      "max_order_materialization={}, max_page_limit={}, max_cursor_bytes={}, max_query_bytes={}",
      bool_text(caps.allow_full_scan), caps.max_frontier, caps.max_intermediate_bindings,
      caps.max_order_materialization, caps.max_page_limit, caps.max_cursor_bytes, caps.max_query_bytes));
  for (const std::string& note : prepared.notes) lines.push_back("graph row note: " + note);

  GqlReadPlan plan;
  plan.columns = collect_column_names(columns);
  plan.pushed_down = plan_pushdown_texts(target);
  plan.residual = plan_residual_lines(target);
  plan.projection = std::move(lines);
  plan.row_ops = plan_target_row_ops(target, order);
  plan.warnings = std::move(warnings);
  plan.caps = gql_read_limits_of(options);
  plan.target = GqlReadTargetKind::GraphRowQuery;
  return plan;
}

GqlPlan build_gql_plan_record(GqlReadPlan read, const GqlRequestOptions& options) {
  GqlPlan plan;
  plan.kind = GqlPlanKind::Query;
  plan.columns = read.columns;
  plan.warnings = read.warnings;
  plan.caps = options;
  plan.allow_full_scan = options.allow_full_scan;
  plan.read = std::move(read);
  return plan;
}

}  // namespace quarvelle
