// The ShortestPath stage: rows keyed by endpoint pair, one search per distinct pair, rows emitted
// in input order with the pair's kept paths in the search's order.
#include "pipeline_exec/pipeline_shortest.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include <absl/container/btree_map.h>
#include <fmt/format.h>

#include "access/source_list.h"
#include "core/bounds.h"
#include "core/engine_error.h"
#include "graph/path_search.h"
#include "graph_row/eval.h"
#include "graph_row/sort_atom.h"
#include "manifest/label_registry.h"
#include "pipeline_exec/pipeline_values.h"
#include "pipeline_ir/stage_schema.h"
#include "read/node_candidates.h"
#include "read/prune_cutoff.h"

namespace quarvelle {

namespace {

// An endpoint after resolution: a node slot read row by row, or one node (or none) for every row.
struct ShortestEndpointSource {
  std::optional<BindingSlot> slot;
  std::optional<uint64_t> constant;
};

ShortestEndpointSource resolve_shortest_endpoint(const ReadView& view, const ResolvedEndpoint& endpoint) {
  if (const auto* a = std::get_if<ResolvedEndpoint::Alias>(&endpoint.endpoint)) return {a->slot, std::nullopt};
  // A missing or hidden id is the search's to answer: it finds no path.
  if (const auto* n = std::get_if<ResolvedEndpoint::NodeId>(&endpoint.endpoint)) return {std::nullopt, n->id};
  const auto& k = std::get<ResolvedEndpoint::NodeKey>(endpoint.endpoint);
  const std::optional<uint32_t> label = resolve_node_label_id(*view.labels, k.label);
  if (!label) return {};
  const NodeKeyLookup lookup{*label, k.key};
  const std::vector<std::optional<uint64_t>> found =
      resolve_node_keys_to_ids(source_list_of(view), std::span<const NodeKeyLookup>(&lookup, 1));
  if (found.empty() || !found.front()) return {};
  const uint64_t id = *found.front();
  if (collect_pruned_node_ids(view, std::span<const uint64_t>(&id, 1)).contains(id)) return {};
  return {std::nullopt, id};
}

// The node an endpoint names for one row: none for an unbound or null slot, or a constant
// without a node.
std::optional<uint64_t> shortest_endpoint_node(const ShortestEndpointSource& source, const BindingRow& row) {
  if (!source.slot) return source.constant;
  const BindingSlot slot = *source.slot;
  if (slot.kind != BindingSlotKind::Node) {
    throw EngineError::invalid_operation(fmt::format("graph row binding slot has kind {}, expected {}",
                                                     binding_slot_kind_name(slot.kind),
                                                     binding_slot_kind_name(BindingSlotKind::Node)));
  }
  if (slot.slot_index >= row.nodes.size()) {
    throw EngineError::invalid_operation(fmt::format("graph row {} slot {} is out of bounds", "node", slot.slot_index));
  }
  const RowNodeSlot& s = row.nodes[slot.slot_index];
  if (s.state != SlotState::Bound) return std::nullopt;
  return s.value.id;
}

void count_up(uint64_t& counter) { counter = saturating_add(counter, 1); }

// Whether every input slot goes to the output slot of the same kind and index and the output
// adds nothing but the path slot: input rows then become output rows by growing their path list.
bool shortest_carry_in_place(const ValidatedShortestPathStage& stage, const SlotCounts& input) {
  const SlotCounts& out = stage.output_schema.counts();
  if (out.node != input.node || out.edge != input.edge || out.scalar != input.scalar || out.hidden != input.hidden ||
      out.path != input.path + 1 || stage.path_slot.kind != BindingSlotKind::Path ||
      stage.path_slot.slot_index != input.path) {
    return false;
  }
  const uint64_t total = input.node + input.edge + input.path + input.scalar + input.hidden;
  if (stage.carry.size() != total) return false;
  for (const SlotCarry& c : stage.carry) {
    if (!(c.source == c.target)) return false;
  }
  return true;
}

// A fresh row of the output schema filled from the carried bindings of `input`.
BindingRow carry_shortest_path_row(const ValidatedShortestPathStage& stage, const BindingRow& input) {
  BindingRow out(stage.output_schema.counts());
  const RowView v = input.view();
  for (const SlotCarry& c : stage.carry) {
    bind_pipeline_value(stage.output_schema, out, c.target.slot_index, c.target.kind,
                        eval_binding_reference(v, c.source.slot_index, c.source.kind));
  }
  return out;
}

// The scalar slot of the internal cursor key, when the schema has one.
std::optional<uint64_t> shortest_cursor_key_slot(const BindingSchema& schema) {
  for (const BindingSlotEntry& e : schema.entries()) {
    if (is_cursor_key_column(e)) return e.slot_index;
  }
  return std::nullopt;
}

// Rows that one input row gives for several paths share its cursor key; extended by the path's
// sort image they stay apart, so that a page boundary between them loses neither. Keys are
// prefix-free sort or canonical images, so the extended keys of distinct (row, path) pairs differ.
void extend_cursor_key_by_path(BindingRow& row, uint64_t slot, const PathRecord& path) {
  if (slot >= row.scalars.size()) return;
  RowScalarSlot& key = row.scalars[slot];
  if (key.state != SlotState::Bound || key.value.kind() != ExprKind::Bytes) return;
  std::string image;
  sort_bytes::append_path(image, path.nodes, path.edges);
  ExprBytes bytes = key.value.as_bytes();
  bytes.insert(bytes.end(), image.begin(), image.end());
  key.value = GraphExprValue::bytes(std::move(bytes));
}

// The cursor key of a row when no earlier stage gave one: the sort image of its path, or of
// null for a row without one.
void set_cursor_key_from_path(BindingRow& row, uint64_t slot, const PathRecord* path) {
  std::string image;
  if (path) {
    sort_bytes::append_path(image, path->nodes, path->edges);
  } else {
    sort_bytes::append_null(image);
  }
  bind_scalar_value(row, slot, BindingSlotKind::Scalar, GraphExprValue::bytes(ExprBytes(image.begin(), image.end())));
}

}  // namespace

std::string describe_shortest_path_endpoint(const ResolvedEndpoint& endpoint) {
  if (const auto* a = std::get_if<ResolvedEndpoint::Alias>(&endpoint.endpoint)) return fmt::format("alias({})", a->alias);
  if (std::holds_alternative<ResolvedEndpoint::NodeId>(endpoint.endpoint)) return "node_id";
  return "node_key";
}

ShortestPathStageResult execute_shortest_path_stage(const ReadView& view, const ValidatedShortestPathStage& stage,
                                                    std::vector<BindingRow> rows, int64_t at_epoch,
                                                    const GraphPipelineOptions& options) {
  // Whatever happens, the input rows go when the stage does.
  std::vector<BindingRow> input = std::move(rows);
  ShortestPathStageResult result;
  ShortestPathStageCounters& counters = result.counters;
  const uint64_t max_paths = stage.max_paths.value_or(options.max_paths_per_start);
  const ShortestEndpointSource from = resolve_shortest_endpoint(view, stage.from);
  const ShortestEndpointSource to = resolve_shortest_endpoint(view, stage.to);

  // Every search setting but the two ids is the stage's: the pair of ids keys a search. Pairs
  // are searched in ascending order; each row remembers the position of its pair's answer.
  using PairKey = std::pair<uint64_t, uint64_t>;
  constexpr size_t kNoPair = std::numeric_limits<size_t>::max();
  absl::btree_map<PairKey, size_t> pairs;
  std::vector<PairKey> row_pairs;
  std::vector<bool> row_has_pair;
  row_pairs.reserve(input.size());
  row_has_pair.reserve(input.size());
  for (const BindingRow& row : input) {
    const std::optional<uint64_t> a = shortest_endpoint_node(from, row);
    const std::optional<uint64_t> b = shortest_endpoint_node(to, row);
    if (!a || !b) {
      row_pairs.emplace_back();
      row_has_pair.push_back(false);
      continue;
    }
    const PairKey key{*a, *b};
    if (!pairs.try_emplace(key, kNoPair).second) count_up(counters.cache_hits);
    row_pairs.push_back(key);
    row_has_pair.push_back(true);
  }
  if (pairs.size() > options.max_shortest_path_pairs) {
    throw EngineError::invalid_operation(
        fmt::format("graph pipeline shortest-path stage resolved {} distinct endpoint pair(s), exceeding "
                    "max_shortest_path_pairs {}",
                    pairs.size(), options.max_shortest_path_pairs));
  }

  AllShortestPathsRequest request;
  request.direction = stage.direction;
  if (!stage.labels.empty()) request.edge_label_filter = stage.labels;
  request.weight_field = stage.weight_field;
  request.at_epoch = at_epoch;
  request.max_depth = stage.max_hops;
  request.max_cost = stage.max_cost;
  request.max_paths = max_paths;
  std::vector<std::vector<PathRecord>> answers;
  answers.reserve(pairs.size());
  for (auto& [key, position] : pairs) {
    std::vector<PathRecord> kept;
    if (stage.mode == GraphShortestPathMode::One) {
      // Only the shortest path counts: one shorter than min_hops leaves the pair without a path.
      std::optional<PathRecord> found = shortest_path_core(view, key.first, key.second, request);
      if (found && found->edges.size() >= stage.min_hops) kept.push_back(std::move(*found));
    } else {
      for (PathRecord& p : all_shortest_paths_core(view, key.first, key.second, request)) {
        if (p.edges.size() >= stage.min_hops) kept.push_back(std::move(p));
      }
    }
    position = answers.size();
    answers.push_back(std::move(kept));
    count_up(counters.distinct_pair_count);
  }

  // The output layout is normally the input's plus the path slot: rows are then moved on and
  // grown rather than rebuilt slot by slot.
  SlotCounts in_counts = stage.output_schema.counts();
  in_counts.path = in_counts.path > 0 ? in_counts.path - 1 : 0;
  const bool in_place = shortest_carry_in_place(stage, in_counts);
  const std::optional<uint64_t> cursor_key = shortest_cursor_key_slot(stage.output_schema);
  // Whether the input rows carry a cursor key of their own, or the stage makes one.
  const bool fresh_key = cursor_key && std::none_of(stage.carry.begin(), stage.carry.end(), [&](const SlotCarry& c) {
    return c.target.kind == BindingSlotKind::Scalar && c.target.slot_index == *cursor_key;
  });
  const uint64_t cap = options.max_pipeline_rows;
  const auto check_row_cap = [&] {
    if (result.rows.size() >= cap) {
      throw EngineError::invalid_operation(fmt::format("graph pipeline exceeded {} {}", "max_pipeline_rows", cap));
    }
  };
  // The output row for `row`; `last` when no further output row comes from it.
  const auto carried = [&](BindingRow& row, bool last) {
    const bool fits = row.nodes.size() == in_counts.node && row.edges.size() == in_counts.edge &&
                      row.paths.size() == in_counts.path && row.scalars.size() == in_counts.scalar &&
                      row.hidden.size() == in_counts.hidden;
    if (!in_place || !fits) return carry_shortest_path_row(stage, row);
    BindingRow out = last ? std::move(row) : row;
    out.paths.resize(in_counts.path + 1);
    return out;
  };
  for (size_t i = 0; i < input.size(); ++i) {
    const std::vector<PathRecord>* paths = row_has_pair[i] ? &answers[pairs.find(row_pairs[i])->second] : nullptr;
    if (paths == nullptr || paths->empty()) {
      count_up(counters.no_path_count);
      if (!stage.optional) continue;
      check_row_cap();
      BindingRow out = carried(input[i], true);
      bind_null_slot(out.slots(), stage.output_schema, stage.path_slot.slot_index, stage.path_slot.kind);
      if (fresh_key) set_cursor_key_from_path(out, *cursor_key, nullptr);
      result.rows.push_back(std::move(out));
      continue;
    }
    const size_t take = stage.mode == GraphShortestPathMode::One ? 1 : paths->size();
    const bool split_keys = take > 1 && cursor_key && !fresh_key;
    for (size_t p = 0; p < take; ++p) {
      check_row_cap();
      BindingRow out = carried(input[i], p + 1 == take);
      const PathRecord& path = (*paths)[p];
      bind_path_slot(out.paths, stage.path_slot.slot_index, stage.path_slot.kind,
                     validate_path_ids(path.nodes, path.edges));
      if (split_keys) extend_cursor_key_by_path(out, *cursor_key, path);
      if (fresh_key) set_cursor_key_from_path(out, *cursor_key, &path);
      result.rows.push_back(std::move(out));
      count_up(counters.emitted_path_count);
    }
  }
  return result;
}

}  // namespace quarvelle
