/*
 * Builds the binding schema of a query and sorts what has to be loaded into verifier, residual,
 * order and output needs. build_graph_row_binding_schema assigns the slots, hidden ones last, and
 * build_projection_needs walks filters, WHERE clauses, ORDER BY and RETURN items against that
 * finished schema. Two walks over the pattern pieces, collect_hidden_occurrence_slots and
 * piece_filter_needs, have to count anonymous pieces identically, because a hidden need is tied to
 * its slot by ordinal alone. Both must therefore receive the same pieces in the same order.
 */
#include "graph_row_ir/schema_assembly.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/overloaded.h"
#include "graph_row_ir/return_items.h"
#include "graph_row/row_errors.h"

namespace quarvelle {

namespace {

constexpr NeedClass kVerifier = NeedClass::Verifier;

// Collects the needs of a filter tree for one alias. And, Or and Not are treated alike: each
// branch may have to be evaluated, so the reads of all of them are merged.
void node_filter_needs(const std::string& alias, const NodeFilter& filter, ProjectionNeedSet& set) {
  std::visit(Overloaded{
                 [&](const NodeFilter::And& f) {
                   for (const auto& c : f.children) node_filter_needs(alias, c, set);
                 },
                 [&](const NodeFilter::Or& f) {
                   for (const auto& c : f.children) node_filter_needs(alias, c, set);
                 },
                 [&](const NodeFilter::Not& f) { node_filter_needs(alias, f.child(), set); },
                 [&](const NodeFilter::UpdatedAtRange&) { merge_node_need(set.nodes, alias, NodeNeed{}, kVerifier); },
                 [&](const auto& f) {
                   // The catch-all takes each remaining alternative and reads f.key, so one
                   // without a key member does not compile until it gets its own overload, as
                   // UpdatedAtRange has.
                   NodeNeed need;
                   need.props = PropertySelection::of_keys({f.key});
                   need.labels = false;
                   merge_node_need(set.nodes, alias, need, kVerifier);
                 },
             },
             filter.node());
}

void edge_filter_needs(const std::string& alias, const EdgeFilter& filter, ProjectionNeedSet& set) {
  auto metadata = [&] { merge_edge_need(set.edges, alias, EdgeNeed{}, kVerifier); };
  auto property = [&](const std::string& key) {
    EdgeNeed need;
    need.props = PropertySelection::of_keys({key});
    merge_edge_need(set.edges, alias, need, kVerifier);
  };
  // The catch-all here works the other way from the one in node_filter_needs: an alternative not
  // listed compiles and merges an empty need. A new filter that reads a property must be listed,
  // or its key is not requested.
  std::visit(Overloaded{
                 [&](const EdgeFilter::And& f) {
                   for (const auto& c : f.children) edge_filter_needs(alias, c, set);
                 },
                 [&](const EdgeFilter::Or& f) {
                   for (const auto& c : f.children) edge_filter_needs(alias, c, set);
                 },
                 [&](const EdgeFilter::Not& f) { edge_filter_needs(alias, f.child(), set); },
                 [&](const EdgeFilter::PropertyEquals& f) { property(f.key); },
                 [&](const EdgeFilter::PropertyIn& f) { property(f.key); },
                 [&](const EdgeFilter::PropertyRange& f) { property(f.key); },
                 [&](const EdgeFilter::PropertyExists& f) { property(f.key); },
                 [&](const EdgeFilter::PropertyMissing& f) { property(f.key); },
                 [&](const auto&) { metadata(); },
             },
             filter.node());
}

void check_hidden_ordinal(const BindingSchema& schema, uint64_t ordinal) {
  if (schema.entry_for(BindingSlotKind::HiddenOccurrence, ordinal) == nullptr) {
    fail(fmt::format("graph row hidden occurrence slot {} is missing from binding schema", ordinal));
  }
}

// The ordinal is shared by hidden edges and hidden paths and passed by reference into optional
// groups. Take an anonymous edge without filter, an aliased edge, and an optional group holding an
// anonymous variable-length piece with a filter: the first edge takes 0, the aliased one takes
// none, and the path need is stored under 1.
void piece_filter_needs(const BindingSchema& schema, const std::vector<GraphPatternPiece>& pieces,
                        uint64_t& ordinal, ProjectionNeedSet& set) {
  for (const auto& piece : pieces) {
    if (const auto* e = piece.edge()) {
      if (e->alias) {
        if (e->filter) edge_filter_needs(*e->alias, *e->filter, set);
        continue;
      }
      if (e->filter) {
        check_hidden_ordinal(schema, ordinal);
        merge_hidden_edge_need(set.hidden_edges, ordinal, edge_filter_need(*e->filter), kVerifier);
      }
      // Counted even without a filter, since the piece still owns a hidden slot; skipping it would
      // shift the needs of later anonymous pieces.
      ++ordinal;
    } else if (const auto* v = piece.variable_length()) {
      // The edge alias is tested first, so with both aliases present the filter need goes to the
      // edge alias and not to the path. Either alias means no hidden slot and no step of the
      // ordinal.
      if (v->edge_alias) {
        if (v->filter) edge_filter_needs(*v->edge_alias, *v->filter, set);
      } else if (v->path_alias) {
        if (v->filter) {
          PathNeed need;
          need.edges = edge_filter_need(*v->filter);
          merge_path_need(set.paths, *v->path_alias, need, kVerifier);
        }
      } else {
        if (v->filter) {
          check_hidden_ordinal(schema, ordinal);
          PathNeed need;
          need.edges = edge_filter_need(*v->filter);
          need.edge_elements = true;
          merge_hidden_path_need(set.hidden_paths, ordinal, need, kVerifier);
        }
        ++ordinal;
      }
    } else {
      // A piece that is neither an edge nor variable-length must be an optional group, as the
      // pointer is used without a check.
      piece_filter_needs(schema, piece.optional()->pieces, ordinal, set);
    }
  }
}

// Reaches the WHERE of groups nested at any depth. These join the query's own WHERE in the
// residual class, while filters on the pieces inside the groups are handled by piece_filter_needs.
void optional_where_needs(const BindingSchema& schema, const std::vector<GraphPatternPiece>& pieces,
                          ProjectionNeedSet& set) {
  for (const auto& piece : pieces) {
    const auto* group = piece.optional();
    if (group == nullptr) continue;
    optional_where_needs(schema, group->pieces, set);
    if (group->where_) collect_projection_needs(*group->where_, schema, set, NeedClass::Residual);
  }
}

}  // namespace

void collect_hidden_occurrence_slots(BindingSchema& schema, const std::vector<GraphPatternPiece>& pieces,
                                     uint64_t& counter, bool nullable) {
  for (const auto& piece : pieces) {
    if (const auto* e = piece.edge()) {
      if (e->alias) continue;
      // One counter serves both name forms: an anonymous edge followed by an anonymous
      // variable-length piece gives __hidden_edge_occurrence_0 and __hidden_path_occurrence_1.
      add_hidden_occurrence_slot(schema, fmt::format("__hidden_edge_occurrence_{}", counter++), nullable);
    } else if (const auto* v = piece.variable_length()) {
      if (v->path_alias || v->edge_alias) continue;
      add_hidden_occurrence_slot(schema, fmt::format("__hidden_path_occurrence_{}", counter++), nullable);
    } else {
      collect_hidden_occurrence_slots(schema, piece.optional()->pieces, counter, true);
    }
  }
}

BindingSchema build_graph_row_binding_schema(const GraphRowAliasScope& scope,
                                             const std::vector<GraphPatternPiece>& pieces,
                                             const std::optional<std::vector<BindingSlotEntry>>& outer_entries) {
  BindingSchema schema;
  if (outer_entries) {
    for (const auto& entry : *outer_entries) {
      // Hidden occurrence entries of the outer stage fail both tests and are dropped, so the
      // hidden slots of this schema come from its own pieces alone, in step with the counter that
      // starts at 0.
      if (entry.alias && entry.kind != BindingSlotKind::HiddenOccurrence) {
        assign_binding_slot(schema, *entry.alias, entry.kind, entry.nullable);
      } else if (!entry.alias && entry.kind == BindingSlotKind::Scalar) {
        add_internal_scalar_slot(schema, entry.label, entry.nullable);
      }
    }
  }
  // Outer entries are already assigned, so an alias imported from there keeps its outer kind and
  // nullability, and the loops below skip it.
  auto assigned = [&](const std::string& alias) { return schema.find_alias(alias).has_value(); };
  auto flag = [](const absl::flat_hash_map<std::string, bool>& map, const std::string& alias) {
    auto it = map.find(alias);
    return it != map.end() && it->second;
  };
  for (const auto& alias : scope.node_aliases) {
    if (!assigned(alias)) assign_binding_slot(schema, alias, BindingSlotKind::Node, flag(scope.node_nullable, alias));
  }
  for (const auto& alias : scope.required_edge_aliases) {
    if (!assigned(alias)) assign_binding_slot(schema, alias, BindingSlotKind::Edge, false);
  }
  // Only members of edge_set are taken here. An alias that is also in required_edge_aliases was
  // assigned by the loop before and stays non-nullable, so the order of the two loops matters.
  for (const auto& alias : scope.optional_aliases) {
    if (!assigned(alias) && scope.edge_set.contains(alias)) {
      assign_binding_slot(schema, alias, BindingSlotKind::Edge, true);
    }
  }
  for (const auto& alias : scope.path_aliases) {
    if (!assigned(alias)) assign_binding_slot(schema, alias, BindingSlotKind::Path, flag(scope.path_nullable, alias));
  }
  for (const auto& alias : scope.scalar_aliases) {
    if (!assigned(alias)) assign_binding_slot(schema, alias, BindingSlotKind::Scalar, true);
  }
  uint64_t counter = 0;
  collect_hidden_occurrence_slots(schema, pieces, counter, false);
  return schema;
}

// Maps outer entries to their slots in the new schema, whose indexes need not equal the outer
// ones. Entries without a counterpart are left out silently.
std::vector<BindingSlot> resolve_imported_slots(const std::optional<std::vector<BindingSlotEntry>>& outer_entries,
                                                const BindingSchema& schema) {
  std::vector<BindingSlot> slots;
  if (!outer_entries) return slots;
  for (const auto& entry : *outer_entries) {
    if (entry.alias) {
      if (auto slot = schema.find_alias(*entry.alias)) slots.push_back(*slot);
    } else if (entry.kind == BindingSlotKind::Scalar) {
      for (const auto& e : schema.entries()) {
        if (e.kind == BindingSlotKind::Scalar && !e.alias && e.label == entry.label) {
          slots.push_back({e.slot_index, e.kind});
          break;
        }
      }
    }
  }
  // std::unique removes only adjacent equals, so the sort has to come first.
  std::sort(slots.begin(), slots.end(), binding_slot_less);
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

std::vector<NodeFilterEntry> collect_node_filters(const std::vector<GraphNodePattern>& nodes) {
  std::vector<NodeFilterEntry> out;
  out.reserve(nodes.size());
  for (const auto& node : nodes) out.push_back({node.alias, node.filter});
  return out;
}

EdgeNeed edge_filter_need(const EdgeFilter& filter) {
  // A scratch name inside a private set: it never reaches a need group, whatever the query's
  // own aliases are.
  ProjectionNeedSet scratch;
  const std::string name = "__edge_filter_needs";
  edge_filter_needs(name, filter, scratch);
  auto it = scratch.edges.find(name);
  // A filter that visits no leaf, such as an And without children, leaves no entry, and the empty
  // need covers that case.
  return it == scratch.edges.end() ? EdgeNeed{} : it->second;
}

ProjectionNeeds build_projection_needs(const BindingSchema& schema, const std::vector<NodeFilterEntry>& node_filters,
                                       const std::vector<GraphPatternPiece>& pieces,
                                       const std::optional<GraphRowExpr>& where,
                                       const std::vector<GraphOrderItem>& order_by,
                                       const std::vector<GraphProjectItem>& return_items, bool include_vectors,
                                       GraphOutputMode mode) {
  ProjectionNeeds needs;
  {
    // Each group collects into a set of its own block, so a property read by ORDER BY alone ends
    // up in the order group and not in the output group.
    ProjectionNeedSet fresh;
    for (const auto& entry : node_filters) {
      if (entry.filter) node_filter_needs(entry.alias, *entry.filter, fresh);
    }
    uint64_t ordinal = 0;
    piece_filter_needs(schema, pieces, ordinal, fresh);
    merge_projection_needs(needs.verifier, fresh, NeedClass::Verifier);
  }
  {
    ProjectionNeedSet fresh;
    if (where) collect_projection_needs(*where, schema, fresh, NeedClass::Residual);
    optional_where_needs(schema, pieces, fresh);
    merge_projection_needs(needs.residual, fresh, NeedClass::Residual);
  }
  {
    ProjectionNeedSet fresh;
    for (const auto& item : order_by) collect_projection_needs(item.expr, schema, fresh, NeedClass::Order);
    merge_projection_needs(needs.order, fresh, NeedClass::Order);
  }
  {
    ProjectionNeedSet fresh;
    for (const auto& item : return_items) {
      // The two calls complement each other: this one covers what the expression reads, the next
      // one what the requested projection adds.
      collect_projection_needs(item.expr, schema, fresh, NeedClass::Output);
      return_item_output_needs(schema, item.expr, item.projection, include_vectors, mode, fresh);
    }
    merge_projection_needs(needs.output, fresh, NeedClass::Output);
  }
  needs.verifier = finalize_need_set(std::move(needs.verifier), NeedClass::Verifier);
  needs.residual = finalize_need_set(std::move(needs.residual), NeedClass::Residual);
  needs.order = finalize_need_set(std::move(needs.order), NeedClass::Order);
  needs.output = finalize_need_set(std::move(needs.output), NeedClass::Output);
  return needs;
}

}  // namespace quarvelle
