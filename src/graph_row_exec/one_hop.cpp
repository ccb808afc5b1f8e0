/*
 * Joins binding rows with one shared list of candidate edges. The graph call sees all rows at once
 * and yields that list; the endpoint sets and the index are then built from it before the row loop
 * starts. For each row, in input order, the bound endpoints choose which candidates to try, and a
 * single lambda tests a candidate, counts it against the per-start cap and appends to the output.
 * With a notes sink, each normal return pushes one explain item, while a cap error leaves without
 * one.
 */
#include "graph_row_exec/one_hop.h"

#include <limits>
#include <span>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph_row_plan/plan_pattern.h"

namespace quarvelle {

std::vector<BindingRow> run_one_hop_equivalent(const VarLengthCall& call, const BoundVariableLengthPattern& piece,
                                               std::vector<BindingRow> rows) {
  const std::vector<EdgeOccurrence> occurrences =
      call.graph.one_hop_occurrences(piece, rows, call.limits.max_frontier, call.counters.frontier_peak);
  if (occurrences.empty()) {
    if (call.notes) {
      explain_text_push(*call.notes, "VariableLengthPathRuntime",
                        fmt::format("piece_index={}; path={}; one_hop_fixed_equivalent=true; output_rows=0",
                                    piece.piece_position, variable_length_path_name(piece)));
    }
    return {};
  }
  const NormalizedNodePattern& from_pattern = resolve_runtime_node_pattern(call.pattern, piece.from_alias);
  const NormalizedNodePattern& to_pattern = resolve_runtime_node_pattern(call.pattern, piece.to_alias);

  std::vector<uint64_t> ids;
  ids.reserve(occurrences.size());
  for (const EdgeOccurrence& o : occurrences) ids.push_back(o.start);
  const absl::flat_hash_set<uint64_t> accepted_start = call.graph.verify_endpoints(from_pattern, ids);
  absl::flat_hash_set<uint64_t> accepted_end;
  if (&from_pattern == &to_pattern) {
    accepted_end = accepted_start;
  } else {
    ids.clear();
    for (const EdgeOccurrence& o : occurrences) ids.push_back(o.end);
    accepted_end = call.graph.verify_endpoints(to_pattern, ids);
  }
  // The index yields positions into occurrences, so that list must keep its order and contents
  // until the row loop ends.
  const OccurrenceEndpointIndex index = build_occurrence_endpoint_index(occurrences);

  std::vector<BindingRow> out;
  absl::flat_hash_map<uint64_t, uint64_t> per_start;
  for (const BindingRow& row : rows) {
    const std::optional<uint64_t> start = read_endpoint_slot(row, piece.from_slot);
    const std::optional<uint64_t> end = read_endpoint_slot(row, piece.to_slot);
    // Counts belong to one input row: two rows bound to the same start each get the full cap.
    per_start.clear();
    auto offer = [&](const EdgeOccurrence& o) {
      // A bound endpoint is compared by id alone; the accepted set decides only for a side the row
      // leaves open.
      if (start ? o.start != *start : !accepted_start.contains(o.start)) return;
      if (end ? o.end != *end : !accepted_end.contains(o.end)) return;
      uint64_t& count = per_start[o.start];
      // Tested before the increment: with a cap of 2, a row's third fitting edge from one start
      // throws, and the rows built so far are lost.
      if (count >= call.limits.max_paths_per_start) {
        throw variable_length_cap_error("max_paths_per_start", call.limits.max_paths_per_start, piece);
      }
      ++count;
      const uint64_t nodes[2] = {o.start, o.end};
      const uint64_t edges[1] = {o.edge.edge_id};
      append_variable_length_row(call.limits.max_intermediate_bindings, piece, row, nodes, edges, out);
    };
    bool stop = false;
    if (!start && !end) {
      for (const EdgeOccurrence& o : occurrences) {
        offer(o);
        // Tests the output rather than the offer, since offer may turn an edge down; stop then
        // carries the exit out to the row loop.
        if ((stop = call.first_row_only && !out.empty())) break;
      }
    } else {
      const EndpointBinding from{start.has_value(), start.value_or(0)};
      const EndpointBinding to{end.has_value(), end.value_or(0)};
      for (uint64_t p : lookup_occurrences_by_endpoints(index, from, to)) {
        offer(occurrences[p]);
        if ((stop = call.first_row_only && !out.empty())) break;
      }
    }
    if (stop) break;
  }
  call.counters.paths_enumerated = saturating_add(call.counters.paths_enumerated, out.size());
  if (call.notes) {
    explain_text_push(*call.notes, "VariableLengthPathRuntime",
                      fmt::format("piece_index={}; path={}; one_hop_fixed_equivalent=true; output_rows={}; "
                                  "edge_alias={}; path_alias={}; direction={}; "
                                  "source_verification=latest_visible_edges_and_endpoints",
                                  piece.piece_position, variable_length_path_name(piece), out.size(),
                                  bool_text(piece.edge_alias.has_value()), bool_text(piece.path_alias.has_value()),
                                  direction_name(piece.direction)));
  }
  return out;
}

}  // namespace quarvelle
