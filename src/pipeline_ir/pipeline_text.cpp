// The structural text form of pipeline requests, which an expression holding an EXISTS subquery
// prints: a record is its type name and its fields in declaration order in braces, a variant its
// name and its payload in parentheses, lists in brackets, maps as key: value pairs in braces,
// optionals as None or Some(..), strings quoted.
#include "pipeline_ir/pipeline_text.h"

#include <iterator>

#include <fmt/format.h>

#include "core/text_form.h"
#include "graph_row_ir/expr_checks.h"

namespace quarvelle {

namespace {

// Writes one record straight into the caller's string, with no buffer of its own. field() puts the
// separator and the name and hands back that same string, so the value has to be appended before
// the next field() call. There is no destructor that ends the record: each user calls close()
// after the last field. An order item comes out as GraphOrderItem { expr: .., direction: Asc }.
struct Fields {
  std::string& out;
  bool first = true;
  Fields(std::string& o, std::string_view type) : out(o) {
    out += type;
    out += " { ";
  }
  std::string& field(std::string_view name) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    return out;
  }
  void close() { out += " }"; }
};

void text_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
void text_u64(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// f gets the output string and one element, the signature the writers below share, so they can be
// passed by name. Separators go before each element but the first: [] for an empty list, [1, 2]
// for two numbers.
template <class T, class F>
void text_list(std::string& out, const std::vector<T>& list, F&& f) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    f(out, list[i]);
  }
  out += ']';
}

// Some(..) keeps a present but empty value apart from an absent one: an empty alias prints inside
// Some(), a missing one as None.
template <class T, class F>
void text_opt(std::string& out, const std::optional<T>& v, F&& f) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  f(out, *v);
  out += ')';
}

void text_string(std::string& out, const std::string& s) { append_quoted(out, s); }
void text_strings(std::string& out, const std::vector<std::string>& list) { text_list(out, list, text_string); }
// An EXISTS inside the expression leads back here through write_subquery_text, so expression text
// and query text recurse into each other.
void text_expr(std::string& out, const GraphRowExpr& e) { append_graph_row_expr_text(out, e); }
void text_opt_expr(std::string& out, const std::optional<GraphRowExpr>& e) { text_opt(out, e, text_expr); }

// Any value other than Outgoing and Incoming prints as Both.
std::string_view direction_name(Direction d) {
  return d == Direction::Outgoing ? "Outgoing" : d == Direction::Incoming ? "Incoming" : "Both";
}

void text_props(std::string& out, const PropertySelection& p) {
  if (p.kind == PropertySelection::Kind::None) {
    out += "None";
  } else if (p.kind == PropertySelection::Kind::All) {
    out += "All";
  } else {
    // An empty key list prints as Keys([]), which stays distinct from None.
    out += "Keys(";
    text_strings(out, p.keys);
    out += ')';
  }
}

void text_node_selection(std::string& out, const GraphSelectedNodeProjection& s) {
  // Indexed by the enumerator's numeric value, so the names have to stand in the order of the
  // enumeration and a new enumerator needs an entry here. The same holds for kForms and kModes
  // below.
  static constexpr std::string_view kVectors[] = {"None", "Dense", "Sparse", "Both"};
  Fields f(out, "GraphSelectedNodeProjection");
  text_bool(f.field("id"), s.id);
  text_bool(f.field("labels"), s.labels);
  text_bool(f.field("key"), s.key);
  text_props(f.field("props"), s.props);
  text_bool(f.field("weight"), s.weight);
  text_bool(f.field("created_at"), s.created_at);
  text_bool(f.field("updated_at"), s.updated_at);
  f.field("vectors") += kVectors[static_cast<size_t>(s.vectors)];
  f.close();
}

void text_edge_selection(std::string& out, const GraphSelectedEdgeProjection& s) {
  Fields f(out, "GraphSelectedEdgeProjection");
  text_bool(f.field("id"), s.id);
  text_bool(f.field("from"), s.from);
  text_bool(f.field("to"), s.to);
  text_bool(f.field("label"), s.label);
  text_props(f.field("props"), s.props);
  text_bool(f.field("weight"), s.weight);
  text_bool(f.field("created_at"), s.created_at);
  text_bool(f.field("updated_at"), s.updated_at);
  text_bool(f.field("valid_from"), s.valid_from);
  text_bool(f.field("valid_to"), s.valid_to);
  f.close();
}

void text_projection(std::string& out, const GraphProjectionMode& m) {
  static constexpr std::string_view kForms[] = {"IdOnly", "Compact", "Full"};
  // Auto, IdOnly and Element write their whole text and return; only Selected leaves the switch,
  // because its payload is a variant that needs its own dispatch.
  switch (m.kind) {
    case GraphProjectionMode::Kind::Auto: out += "Auto"; return;
    case GraphProjectionMode::Kind::IdOnly: out += "IdOnly"; return;
    case GraphProjectionMode::Kind::Element:
      out += "Element(";
      out += kForms[static_cast<size_t>(m.form)];
      out += ')';
      return;
    case GraphProjectionMode::Kind::Selected: break;
  }
  out += "Selected(";
  if (const auto* n = std::get_if<GraphSelectedNodeProjection>(&m.selection)) {
    out += "Node(";
    text_node_selection(out, *n);
  } else if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(&m.selection)) {
    out += "Edge(";
    text_edge_selection(out, *e);
  } else {
    const auto& p = std::get<GraphSelectedPathProjection>(m.selection);
    out += "Path(";
    Fields f(out, "GraphSelectedPathProjection");
    text_bool(f.field("node_ids"), p.node_ids);
    text_bool(f.field("edge_ids"), p.edge_ids);
    text_opt(f.field("nodes"), p.nodes, text_node_selection);
    text_opt(f.field("edges"), p.edges, text_edge_selection);
    f.close();
  }
  // One parenthesis closes Node(, Edge( or Path(, the other closes Selected(.
  out += "))";
}

void text_opt_edge_filter(std::string& out, const std::optional<EdgeFilter>& filter) {
  text_opt(out, filter, [](std::string& o, const EdgeFilter& ef) { append_edge_filter_text(o, ef); });
}

// An optional group prints its pieces through text_piece again, so the call depth follows the
// nesting of groups. Each branch opens with the variant's name and closes its record; the shared
// last line adds the closing parenthesis.
void text_piece(std::string& out, const GraphPatternPiece& piece) {
  if (const auto* e = piece.edge()) {
    out += "Edge(";
    Fields f(out, "GraphEdgePattern");
    text_opt(f.field("alias"), e->alias, text_string);
    text_string(f.field("from_alias"), e->from_alias);
    text_string(f.field("to_alias"), e->to_alias);
    f.field("direction") += direction_name(e->direction);
    text_strings(f.field("label_filter"), e->label_filter);
    text_opt_edge_filter(f.field("filter"), e->filter);
    f.close();
  } else if (const auto* g = piece.optional()) {
    out += "Optional(";
    Fields f(out, "GraphOptionalGroup");
    text_list(f.field("pieces"), g->pieces, text_piece);
    text_opt_expr(f.field("where_"), g->where_);
    f.close();
  } else {
    // Dereferenced without a test as the one kind left, so a further piece kind needs a branch of
    // its own before this one.
    const auto& v = *piece.variable_length();
    out += "VariableLength(";
    Fields f(out, "GraphVariableLengthPattern");
    text_opt(f.field("path_alias"), v.path_alias, text_string);
    text_opt(f.field("edge_alias"), v.edge_alias, text_string);
    text_string(f.field("from_alias"), v.from_alias);
    text_string(f.field("to_alias"), v.to_alias);
    f.field("direction") += direction_name(v.direction);
    text_strings(f.field("label_filter"), v.label_filter);
    text_opt_edge_filter(f.field("filter"), v.filter);
    text_u64(f.field("min_hops"), v.min_hops);
    text_u64(f.field("max_hops"), v.max_hops);
    f.close();
  }
  out += ')';
}

// A node id prints as NodeId(7), while a key endpoint wraps a record: NodeKey(GraphNodeKey {
// label: .., key: .. }).
void text_endpoint(std::string& out, const GraphShortestPathEndpoint& e) {
  if (const auto* a = std::get_if<GraphNodeRef::Alias>(&e.ref)) {
    out += "Alias(";
    text_string(out, a->alias);
  } else if (const auto* n = std::get_if<GraphNodeRef::NodeId>(&e.ref)) {
    out += "NodeId(";
    text_u64(out, n->id);
  } else if (const auto* k = std::get_if<GraphNodeRef::NodeKey>(&e.ref)) {
    out += "NodeKey(";
    Fields f(out, "GraphNodeKey");
    text_string(f.field("label"), k->label);
    text_string(f.field("key"), k->key);
    f.close();
  } else {
    out += "Expr(";
    text_expr(out, std::get<GraphNodeRef::Expr>(e.ref).expr);
  }
  out += ')';
}

void text_project_item(std::string& out, const GraphProjectItem& item) {
  Fields f(out, "GraphProjectItem");
  text_expr(f.field("expr"), item.expr);
  text_opt(f.field("alias"), item.alias, text_string);
  text_projection(f.field("projection"), item.projection);
  f.close();
}

void text_order_item(std::string& out, const GraphOrderItem& item) {
  Fields f(out, "GraphOrderItem");
  text_expr(f.field("expr"), item.expr);
  f.field("direction") += item.direction == OrderDirection::Asc ? "Asc" : "Desc";
  f.close();
}

// Declared ahead because the writers form a cycle: text_query writes stages, and a Call or Union
// stage writes whole queries again.
void text_query(std::string& out, const GraphPipelineQuery& q);

// Serves both Call stages and EXISTS payloads. The box is dereferenced unconditionally, so the
// stage must not be one that has been moved from, whose pointer is null.
void text_subquery(std::string& out, const GraphSubqueryStage& s) {
  Fields f(out, "GraphSubqueryStage");
  text_query(f.field("query"), *s.query);
  text_strings(f.field("import_aliases"), s.import_aliases);
  f.close();
}

// Tries the accessors in turn; each returns null unless the stage is of its kind, so exactly one
// branch runs. The name before the parenthesis comes from that branch, and the record inside
// carries the payload's type name, as in Match(GraphPipelineMatchStage { .. }).
void text_stage(std::string& out, const GraphPipelineStage& stage) {
  if (const auto* m = stage.match()) {
    out += "Match(";
    Fields f(out, "GraphPipelineMatchStage");
    text_bool(f.field("optional"), m->optional);
    text_list(f.field("nodes"), m->nodes, append_graph_node_pattern_text);
    text_list(f.field("pieces"), m->pieces, text_piece);
    text_opt_expr(f.field("where_"), m->where_);
    text_opt_expr(f.field("optional_candidate_where"), m->optional_candidate_where);
    f.close();
  } else if (const auto* p = stage.project()) {
    out += "Project(";
    Fields f(out, "GraphProjectStage");
    f.field("kind") += p->kind == GraphProjectKind::With ? "With" : "Return";
    // items is the output string itself, not a separate buffer: the text goes on right after the
    // field name. Star is a bare word, while an empty explicit list prints as Items([]).
    std::string& items = f.field("items");
    if (p->items.kind == GraphProjectItems::Kind::Star) {
      items += "Star";
    } else {
      items += "Items(";
      text_list(items, p->items.items, text_project_item);
      items += ')';
    }
    text_bool(f.field("distinct"), p->distinct);
    text_opt_expr(f.field("where_"), p->where_);
    text_list(f.field("order_by"), p->order_by, text_order_item);
    text_opt_expr(f.field("skip"), p->skip);
    text_opt_expr(f.field("limit"), p->limit);
    f.close();
  } else if (const auto* s = stage.shortest_path()) {
    out += "ShortestPath(";
    Fields f(out, "GraphShortestPathStage");
    text_bool(f.field("optional"), s->optional);
    text_string(f.field("output_path_alias"), s->output_path_alias);
    f.field("mode") += s->mode == GraphShortestPathMode::One ? "One" : "All";
    text_endpoint(f.field("from"), s->from);
    text_endpoint(f.field("to"), s->to);
    f.field("direction") += direction_name(s->direction);
    text_strings(f.field("edge_label_filter"), s->edge_label_filter);
    text_u64(f.field("min_hops"), s->min_hops);
    text_u64(f.field("max_hops"), s->max_hops);
    text_opt(f.field("weight_field"), s->weight_field, text_string);
    text_opt(f.field("max_cost"), s->max_cost, [](std::string& o, double v) { append_f64(o, v); });
    text_opt(f.field("max_paths"), s->max_paths, text_u64);
    f.close();
  } else if (const auto* c = stage.call()) {
    out += "Call(";
    text_subquery(out, *c);
  } else {
    const auto& u = *stage.union_stage();
    out += "Union(";
    Fields f(out, "GraphUnionStage");
    text_list(f.field("branches"), u.branches, text_query);
    text_bool(f.field("all"), u.all);
    f.close();
  }
  out += ')';
}

// Writes the whole request, parameter values and defaulted options included, not just what differs
// from the defaults. It measures no depth itself: append_pipeline_query_text and
// write_subquery_text do that before they start the recursion.
void text_query(std::string& out, const GraphPipelineQuery& q) {
  static constexpr std::string_view kModes[] = {"Ids", "Elements", "Projected"};
  Fields f(out, "GraphPipelineQuery");
  text_list(f.field("stages"), q.stages, text_stage);
  // A map is not a record, so it is written by hand in iteration order, with quoted names: {} when
  // empty, {"a": .., "b": ..} for two parameters.
  std::string& params = f.field("params");
  params += '{';
  bool first = true;
  for (const auto& [name, value] : q.params) {
    if (!first) params += ", ";
    first = false;
    append_quoted(params, name);
    params += ": ";
    fmt_prop_value_debug(value, params);
  }
  params += '}';
  // text_u64 would take the signed time as unsigned and print -1 as 18446744073709551615; the
  // lambda formats it as int64_t.
  text_opt(f.field("at_epoch"), q.at_epoch,
           [](std::string& o, int64_t v) { fmt::format_to(std::back_inserter(o), "{}", v); });
  {
    // f.field("page") runs first and writes the field name, then the nested record opens in the
    // same string. It must be closed before f gets its next field. Skip 0, limit 10000 and no
    // cursor give page: GraphPageRequest { skip: 0, limit: 10000, cursor: None }.
    Fields page(f.field("page"), "GraphPageRequest");
    text_u64(page.field("skip"), q.page.skip);
    text_u64(page.field("limit"), q.page.limit);
    text_opt(page.field("cursor"), q.page.cursor, text_string);
    page.close();
  }
  {
    Fields output(f.field("output"), "GraphOutputOptions");
    output.field("mode") += kModes[static_cast<size_t>(q.output.mode)];
    text_bool(output.field("compact_rows"), q.output.compact_rows);
    text_bool(output.field("include_vectors"), q.output.include_vectors);
    output.close();
  }
  {
    // The fields are listed by hand in the order GraphPipelineOptions declares them; an option
    // added there appears in the text only once it has a line here.
    const GraphPipelineOptions& o = q.options;
    Fields opt(f.field("options"), "GraphPipelineOptions");
    text_bool(opt.field("allow_full_scan"), o.allow_full_scan);
    text_u64(opt.field("max_rows"), o.max_rows);
    text_u64(opt.field("max_pipeline_rows"), o.max_pipeline_rows);
    text_u64(opt.field("max_groups"), o.max_groups);
    text_u64(opt.field("max_collect_items"), o.max_collect_items);
    text_u64(opt.field("max_union_branches"), o.max_union_branches);
    text_u64(opt.field("max_subquery_invocations"), o.max_subquery_invocations);
    text_u64(opt.field("max_subquery_depth"), o.max_subquery_depth);
    text_u64(opt.field("max_shortest_path_pairs"), o.max_shortest_path_pairs);
    text_u64(opt.field("max_intermediate_bindings"), o.max_intermediate_bindings);
    text_u64(opt.field("max_frontier"), o.max_frontier);
    text_u64(opt.field("max_path_hops"), o.max_path_hops);
    text_u64(opt.field("max_paths_per_start"), o.max_paths_per_start);
    text_u64(opt.field("max_order_materialization"), o.max_order_materialization);
    text_u64(opt.field("max_skip"), o.max_skip);
    text_u64(opt.field("max_cursor_bytes"), o.max_cursor_bytes);
    text_u64(opt.field("max_query_bytes"), o.max_query_bytes);
    text_u64(opt.field("max_param_bytes"), o.max_param_bytes);
    text_u64(opt.field("max_ast_depth"), o.max_ast_depth);
    text_u64(opt.field("max_literal_items"), o.max_literal_items);
    text_bool(opt.field("include_plan"), o.include_plan);
    text_bool(opt.field("profile"), o.profile);
    opt.close();
  }
  f.close();
}

// Hands the expression printer the text of one EXISTS payload. Depth is counted anew from the
// subquery as level 1, whatever the depth of the expression around it, and an EXISTS further
// inside is measured again when its turn comes.
void write_subquery_text(std::string& out, const GraphSubqueryStage& stage) {
  // The text walk recurses through the nesting: a subquery nested beyond the bound keeps the
  // short form.
  if (!pipeline_nesting_within_bound(*stage.query)) {
    out += "..";
    return;
  }
  text_subquery(out, stage);
}

// Expressions print their EXISTS subqueries through this writer from the moment the pipeline
// code is loaded.
const bool kWriterInstalled = (set_subquery_text_writer(&write_subquery_text), true);

}  // namespace

// These three enter the recursive writers directly and measure no nesting of pieces or
// expressions, so keeping the argument within the bound is up to the caller.
void append_graph_pattern_piece_text(std::string& out, const GraphPatternPiece& piece) { text_piece(out, piece); }
void append_graph_project_item_text(std::string& out, const GraphProjectItem& item) { text_project_item(out, item); }
void append_graph_order_item_text(std::string& out, const GraphOrderItem& item) { text_order_item(out, item); }

// The depth is measured before the first append, so a request nested too deep adds only the short
// form and no half-written text. Text already in out stays in front.
void append_pipeline_query_text(std::string& out, const GraphPipelineQuery& query) {
  if (!pipeline_nesting_within_bound(query)) {
    out += "GraphPipelineQuery { .. }";
    return;
  }
  text_query(out, query);
}

std::string pipeline_query_text(const GraphPipelineQuery& query) {
  (void)kWriterInstalled;
  std::string out;
  append_pipeline_query_text(out, query);
  return out;
}

}  // namespace quarvelle
