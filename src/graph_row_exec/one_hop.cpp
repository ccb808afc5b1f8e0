#include "graph_row_exec/one_hop.h"

#include <limits>
#include <span>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph_row_plan/plan_pattern.h"

namespace quarvelle {

namespace {

// Positions into the occurrence list (kept in occurrence order) by (start, end), start and end.
struct EndpointIndex {
  absl::flat_hash_map<std::pair<uint64_t, uint64_t>, std::vector<size_t>> by_pair;
  absl::flat_hash_map<uint64_t, std::vector<size_t>> by_start;
  absl::flat_hash_map<uint64_t, std::vector<size_t>> by_end;

  explicit EndpointIndex(std::span<const VarLengthOccurrence> occurrences) {
    for (size_t p = 0; p < occurrences.size(); ++p) {
      const VarLengthOccurrence& o = occurrences[p];
      by_pair[{o.start, o.end}].push_back(p);
      by_start[o.start].push_back(p);
      by_end[o.end].push_back(p);
    }
  }

  // Only for a row that binds at least one endpoint; nothing when no occurrence fits.
  std::span<const size_t> lookup(std::optional<uint64_t> start, std::optional<uint64_t> end) const {
    auto found = [](const auto& map, const auto& key) -> std::span<const size_t> {
      const auto it = map.find(key);
      if (it == map.end()) return {};
      return it->second;
    };
    if (start && end) return found(by_pair, std::pair{*start, *end});
    if (start) return found(by_start, *start);
    return found(by_end, *end);
  }
};

}  // namespace

std::vector<BindingRow> run_one_hop_equivalent(const VarLengthCall& call, const BoundVariableLengthPattern& piece,
                                               std::vector<BindingRow> rows) {
  const std::vector<VarLengthOccurrence> occurrences =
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
  for (const VarLengthOccurrence& o : occurrences) ids.push_back(o.start);
  const absl::flat_hash_set<uint64_t> accepted_start = call.graph.verify_endpoints(from_pattern, ids);
  absl::flat_hash_set<uint64_t> accepted_end;
  if (&from_pattern == &to_pattern) {
    accepted_end = accepted_start;
  } else {
    ids.clear();
    for (const VarLengthOccurrence& o : occurrences) ids.push_back(o.end);
    accepted_end = call.graph.verify_endpoints(to_pattern, ids);
  }
  const EndpointIndex index(occurrences);

  std::vector<BindingRow> out;
  absl::flat_hash_map<uint64_t, uint64_t> per_start;
  for (const BindingRow& row : rows) {
    const std::optional<uint64_t> start = read_endpoint_slot(row, piece.from_slot);
    const std::optional<uint64_t> end = read_endpoint_slot(row, piece.to_slot);
    per_start.clear();
    auto offer = [&](const VarLengthOccurrence& o) {
      if (start ? o.start != *start : !accepted_start.contains(o.start)) return;
      if (end ? o.end != *end : !accepted_end.contains(o.end)) return;
      uint64_t& count = per_start[o.start];
      if (count >= call.limits.max_paths_per_start) {
        throw variable_length_cap_error("max_paths_per_start", call.limits.max_paths_per_start, piece);
      }
      ++count;
      const uint64_t nodes[2] = {o.start, o.end};
      const uint64_t edges[1] = {o.edge.id};
      append_variable_length_row(call.limits.max_intermediate_bindings, piece, row, nodes, edges, out);
    };
    bool stop = false;
    if (!start && !end) {
      for (const VarLengthOccurrence& o : occurrences) {
        offer(o);
        if ((stop = call.first_row_only && !out.empty())) break;
      }
    } else {
      for (size_t p : index.lookup(start, end)) {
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
