// Node and edge query requests turned into the normalised queries that the planners and
// executors read: label names resolved to label ids through the read view's label catalog, the
// filter validated and normalised, id and key lists sorted without repeats, unknown labels
// turned into a warning and a filter that matches nothing, and a query without any starting
// point refused unless it opts into a full scan. Both normalisations are pure functions of the
// request and the catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/node_filter.h"
#include "core/records.h"
#include "graph/neighbors.h"
#include "manifest/label_registry.h"
#include "query/edge_filter.h"
#include "query/plan_warning.h"
#include "query/query_requests.h"

namespace quarvelle {

// The resolved label filter of a node query is graph's ResolvedLabelFilter
// (graph/neighbors.h): Kind::Unfiltered when the request has none; Kind::NoMatch when no node
// can satisfy it (no name registered, or mode All with some name unregistered), with the mode
// and the count of unregistered names; Kind::Labels with the resolved NodeLabelSet (1 to 10
// ids, ascending), the mode and the unregistered count (above 0 only in mode Any).

// A normalised node query, owned by its caller for the length of one query.
struct NormalizedNodeQuery {
  // As requested; absent means no limit.
  std::optional<uint64_t> limit;
  // As requested: an exclusive node-id position.
  std::optional<uint64_t> after;
  // MatchAll without a requested filter; MatchNone whenever the label filter is NoMatch.
  NormalizedNodeFilter filter;
  // Ascending, no repeats.
  std::vector<uint64_t> ids;
  // Ascending by bytes (a prefix first), no repeats.
  std::vector<std::string> keys;
  ResolvedLabelFilter label_filter;
  // Present exactly when `label_filter` is Labels with one label, and then that label.
  std::optional<uint32_t> single_label_id;
  // At most UnknownNodeLabel here; the planner appends its own.
  std::vector<PlanWarning> warnings;
  bool allow_full_scan = false;
};

// A normalised edge query.
struct NormalizedEdgeQuery {
  std::optional<uint64_t> limit;
  // An exclusive edge-id position.
  std::optional<uint64_t> after;
  // MatchAll without a requested filter; MatchNone when the requested label is unregistered.
  NormalizedEdgeFilter filter;
  // Present when the requested label name is registered.
  std::optional<uint32_t> label_id;
  // Each ascending without repeats; empty means not given.
  std::vector<uint64_t> ids;
  std::vector<uint64_t> from_ids;
  std::vector<uint64_t> to_ids;
  std::vector<uint64_t> endpoint_ids;
  // UnknownEdgeLabel at most once.
  std::vector<PlanWarning> warnings;
  bool allow_full_scan = false;
};

// In this order, the first failure ending the call: the label filter (the label-set checks and
// the label token name rules, failures unchanged), the filter (validate_node_filter), then the
// key rule: keys need a label filter that is NoMatch or one resolved label ("node query keys
// require exactly one resolved label"), then the starting point: without keys, label filter
// and ids, and without allow_full_scan, only a filter that normalised to MatchNone is accepted
// ("node query requires label_filter, ids, keys, or allow_full_scan").
NormalizedNodeQuery normalize_node_query(const LabelCatalog& catalog, const NodeQuery& query);

// In this order: the filter (normalize_edge_filter), then the label (an invalid name fails with
// the label token name rules; an unregistered one gives MatchNone and UnknownEdgeLabel), then
// the id lists, then the starting point: a label id, a non-empty id list, a filter that narrows
// the candidates by itself, allow_full_scan or a MatchNone filter; otherwise "edge query requires
// label, ids, from_ids, to_ids, endpoint_ids, metadata filter, or allow_full_scan".
NormalizedEdgeQuery normalize_edge_query(const LabelCatalog& catalog, const EdgeQuery& query);

// Whether the filter alone restricts the candidate edges through edge metadata: a weight range,
// a time window or ValidAt; an And with at least one such child; an Or whose every child is one.
// Constants, property predicates and Not never do.
bool edge_filter_narrows_candidates(const NormalizedEdgeFilter& filter);

// A stored edge with its label name, the data an edge view is built from.
struct NamedEdgeRecord {
  std::string label;
  EdgeRecord record;
};

// Looks the record's label id up among the catalog's edge label names. A miss drops the record
// and fails with InvalidOperation "edge record {} references missing edge-label label_id {}".
NamedEdgeRecord edge_label_name_of(EdgeRecord record, const LabelCatalog& catalog);

}  // namespace quarvelle
