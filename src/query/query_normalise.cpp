/*
 * Turns node and edge query requests into the form the planner works from: labels resolved to ids,
 * filters normalised, id and key lists sorted without repeats. Each function then refuses a query
 * that gives no starting point for finding candidates, unless a full scan is allowed or the filter
 * is known to match nothing. Label problems become warnings and a MatchNone filter, not errors. A
 * separate helper attaches label names to edge records.
 */
#include "query/query_normalise.h"

#include <fmt/format.h>

#include "core/engine_error.h"
#include "query/filter_normalise.h"
#include "query/sorted_ids.h"

namespace quarvelle {

namespace {

using LabelKind = ResolvedLabelFilter::Kind;
using E = NormalizedEdgeFilter;

bool is_one_label(const ResolvedLabelFilter& filter) {
  return filter.kind == LabelKind::Labels && filter.labels.size() == 1;
}

}  // namespace

NormalizedNodeQuery normalize_node_query(const LabelCatalog& catalog, const NodeQuery& query) {
  NormalizedNodeQuery out;
  out.limit = query.limit;
  out.after = query.after;
  out.allow_full_scan = query.allow_full_scan;

  out.label_filter = resolve_label_filter(catalog.node_names_to_ids, query.label_filter);
  // One unknown label is enough for the warning, even if others resolved and the query can still
  // match.
  if (out.label_filter.kind != LabelKind::Unfiltered && out.label_filter.unknown_label_count > 0) {
    add_plan_warning(out.warnings, PlanWarning::UnknownNodeLabel);
  }

  // Runs even when the labels rule out any match, so a malformed filter is refused whatever the
  // labels are.
  if (query.filter) out.filter = validate_node_filter(*query.filter);
  // Labels that no node carries decide the query whatever the filter says.
  if (out.label_filter.kind == LabelKind::NoMatch) out.filter = NormalizedNodeFilter::match_none();

  out.ids = sorted_unique_copy(query.ids);
  out.keys = sorted_unique_copy(query.keys);

  // Keys are looked up under one label, so zero or several labels are refused. NoMatch is exempt
  // because the result is already known to be empty.
  if (!out.keys.empty() && out.label_filter.kind != LabelKind::NoMatch &&
      !is_one_label(out.label_filter)) {
    throw EngineError::invalid_operation("node query keys require exactly one resolved label");
  }
  // Has to follow the filter step: a filter that folded to MatchNone needs no scan and is let
  // through.
  if (out.keys.empty() && out.label_filter.kind == LabelKind::Unfiltered && out.ids.empty() &&
      !out.allow_full_scan && !out.filter.get_if<NormalizedNodeFilter::MatchNone>()) {
    throw EngineError::invalid_operation(
        "node query requires label_filter, ids, keys, or allow_full_scan");
  }

  if (is_one_label(out.label_filter)) out.single_label_id = out.label_filter.labels.ids().front();
  return out;
}

NormalizedEdgeQuery normalize_edge_query(const LabelCatalog& catalog, const EdgeQuery& query) {
  NormalizedEdgeQuery out;
  out.limit = query.limit;
  out.after = query.after;
  out.allow_full_scan = query.allow_full_scan;

  if (query.filter) out.filter = normalize_edge_filter(*query.filter);

  if (query.label) {
    out.label_id = resolve_edge_label_id(catalog, *query.label);
    if (!out.label_id) {
      // Replaces the filter only after it was validated above. It also makes has_start true below,
      // so an unknown label gives an empty result, not an error.
      out.filter = NormalizedEdgeFilter::match_none();
      add_plan_warning(out.warnings, PlanWarning::UnknownEdgeLabel);
    }
  }

  out.ids = sorted_unique_copy(query.ids);
  out.from_ids = sorted_unique_copy(query.from_ids);
  out.to_ids = sorted_unique_copy(query.to_ids);
  out.endpoint_ids = sorted_unique_copy(query.endpoint_ids);

  // An edge query with only a property equality has no start and is refused; adding a weight range
  // to it is enough.
  const bool has_start = out.label_id.has_value() || !out.ids.empty() || !out.from_ids.empty() ||
                         !out.to_ids.empty() || !out.endpoint_ids.empty() ||
                         edge_filter_narrows_candidates(out.filter) || out.allow_full_scan ||
                         out.filter.is_match_none();
  if (!has_start) {
    throw EngineError::invalid_operation(
        "edge query requires label, ids, from_ids, to_ids, endpoint_ids, metadata filter, or "
        "allow_full_scan");
  }
  return out;
}

bool edge_filter_narrows_candidates(const NormalizedEdgeFilter& filter) {
  return std::visit(
      [](const auto& f) -> bool {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, E::WeightRange> || std::is_same_v<T, E::UpdatedAtRange> ||
                      std::is_same_v<T, E::ValidAt> || std::is_same_v<T, E::ValidFromRange> ||
                      std::is_same_v<T, E::ValidToRange>) {
          return true;
        } else if constexpr (std::is_same_v<T, E::And>) {
          // One narrowing child bounds the whole And, since a match must satisfy that child too.
          for (const E& child : f.children) {
            if (edge_filter_narrows_candidates(child)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, E::Or>) {
          // An Or is bounded only if every branch is: in Or [weight range, property equality] the
          // second branch could match any edge. Without this line an empty Or would pass the loop
          // and count as narrowing.
          if (f.children.empty()) return false;
          for (const E& child : f.children) {
            if (!edge_filter_narrows_candidates(child)) return false;
          }
          return true;
        } else {
          return false;
        }
      },
      filter.node());
}

NamedEdgeRecord edge_label_name_of(EdgeRecord record, const LabelCatalog& catalog) {
  const SharedLabelName name = label_name_for_id(catalog.edge_ids_to_names, record.label_id);
  // A stored edge whose label id has no name is reported as an error naming both ids. The record
  // is moved from only after this check.
  if (!name) {
    throw EngineError::invalid_operation(
        fmt::format("edge record {} references missing edge-label label_id {}", record.id,
                    record.label_id));
  }
  return NamedEdgeRecord{*name, std::move(record)};
}

}  // namespace quarvelle
