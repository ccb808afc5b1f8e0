#include "graph_row_exec/hydration.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "access/merged_read.h"
#include "access/source_list.h"
#include "graph_row/eval.h"
#include "read/adjacency_scan.h"
#include "core/engine_error.h"
#include "core/prop_codec.h"

namespace quarvelle {

namespace {

uint8_t vector_flags(VectorSelection v) {
  switch (v) {
    case VectorSelection::None: return kHydrateNoVectors;
    case VectorSelection::Dense: return kHydrateDenseVector;
    case VectorSelection::Sparse: return kHydrateSparseVector;
    case VectorSelection::Both: return kHydrateDenseVector | kHydrateSparseVector;
  }
  return kHydrateNoVectors;
}

NodeHydrationNeeds node_read_needs(const NodeNeed& need) {
  return NodeHydrationNeeds{need.props, need.key, need.created_at, vector_flags(need.vectors)};
}

EdgeHydrationNeeds edge_read_needs(const EdgeNeed& need) { return EdgeHydrationNeeds{need.props, need.created_at}; }

// Node label names by label set, remembering the last set: the nodes of one load mostly share one.
class NodeLabelNames {
 public:
  explicit NodeLabelNames(const LabelCatalog& labels) : labels_(labels) {}

  const std::vector<std::string>& names(uint64_t node_id, std::span<const uint32_t> ids) {
    if (known_ && std::equal(ids.begin(), ids.end(), last_ids_.begin(), last_ids_.end())) return last_names_;
    known_ = false;
    last_names_.clear();
    last_names_.reserve(ids.size());
    for (const uint32_t label_id : ids) {
      const SharedLabelName name = label_name_for_id(labels_.node_ids_to_names, label_id);
      if (!name) {
        throw EngineError::invalid_operation(
            fmt::format("node record {} references missing node label_id {}", node_id, label_id));
      }
      last_names_.push_back(*name);
    }
    last_ids_.assign(ids.begin(), ids.end());
    known_ = true;
    return last_names_;
  }

 private:
  const LabelCatalog& labels_;
  bool known_ = false;
  std::vector<uint32_t> last_ids_;
  std::vector<std::string> last_names_;
};

// The label names of a node whose need reads them, into `out` reusing its storage; none (and
// no name resolved) for a need that does not.
void assign_labels(GraphNodeValue& out, uint64_t id, const NodeLabelSet& labels, NodeLabelNames& label_names,
                   const NodeNeed& need) {
  if (!need.labels) {
    out.labels.reset();
    return;
  }
  const std::vector<std::string>& names = label_names.names(id, labels.ids());
  if (out.labels) {
    *out.labels = names;
  } else {
    out.labels = names;
  }
}

GraphNodeValue node_value(uint64_t id, const HydratedNode& record, NodeLabelNames& label_names,
                          const NodeNeed& need) {
  GraphNodeValue out;
  out.id = id;
  if (need.labels) out.labels = label_names.names(id, record.labels.ids());
  if (record.key) out.key = record.key;
  if (need.props.kind != PropertySelection::Kind::None) out.props = row_property_map(record.props);
  out.weight = record.weight;
  if (record.created_at) out.created_at = record.created_at;
  out.updated_at = record.updated_at;
  if (record.dense_vector) out.dense_vector = record.dense_vector;
  if (record.sparse_vector) out.sparse_vector = record.sparse_vector;
  return out;
}

// node_value into `out`, reusing the storage `out` already holds: one value judged after another
// allocates nothing once its lists are as long as the longest seen.
void assign_node_value(GraphNodeValue& out, uint64_t id, const HydratedNode& record, NodeLabelNames& label_names,
                       const NodeNeed& need) {
  out.id = id;
  assign_labels(out, id, record.labels, label_names, need);
  out.key = record.key;
  if (need.props.kind != PropertySelection::Kind::None) {
    if (!out.props) out.props.emplace();
    out.props->clear();
    out.props->reserve(record.props.size());
    for (const auto& [k, v] : record.props) out.props->push_back_sorted(k, prop_to_row_value(v));
  } else {
    out.props.reset();
  }
  out.weight = record.weight;
  out.created_at = record.created_at;
  out.updated_at = record.updated_at;
  out.dense_vector = record.dense_vector;
  out.sparse_vector = record.sparse_vector;
}

// The nodes a WHERE over one node reads through merged_node_selected_values instead of whole
// hydrated records: those whose need names at most some properties. Their values are the ones
// node_value and assign_node_value give the record hydration would read.
bool reads_selected_values(const NodeNeed& need) {
  return !need.key && !need.created_at && need.vectors == VectorSelection::None &&
         need.props.kind != PropertySelection::Kind::All;
}

// The keys of such a need, ascending and distinct, as a selected record holds them.
std::vector<std::string> selected_keys(const NodeNeed& need) {
  std::vector<std::string> keys = need.props.kind == PropertySelection::Kind::Keys ? need.props.keys
                                                                                  : std::vector<std::string>{};
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// assign_node_value for a node read as selected values.
void assign_selected_node_value(GraphNodeValue& out, uint64_t id, const NodeSelectedHead& head,
                                std::span<const std::string> keys, std::span<const std::optional<PropValue>> values,
                                NodeLabelNames& label_names, const NodeNeed& need) {
  out.id = id;
  assign_labels(out, id, head.labels, label_names, need);
  out.key.reset();
  if (need.props.kind != PropertySelection::Kind::None) {
    if (!out.props) out.props.emplace();
    out.props->clear();
    out.props->reserve(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
      if (values[k]) out.props->push_back_sorted(keys[k], prop_to_row_value(*values[k]));
    }
  } else {
    out.props.reset();
  }
  out.weight = head.weight;
  out.created_at.reset();
  out.updated_at = head.updated_at;
  out.dense_vector.reset();
  out.sparse_vector.reset();
}

// node_value for a node read as selected values.
GraphNodeValue selected_node_value(uint64_t id, const NodeSelectedHead& head, std::span<const std::string> keys,
                                   std::span<const std::optional<PropValue>> values, NodeLabelNames& label_names,
                                   const NodeNeed& need) {
  GraphNodeValue out;
  out.id = id;
  if (need.labels) out.labels = label_names.names(id, head.labels.ids());
  if (need.props.kind != PropertySelection::Kind::None) {
    PropertyMap props;
    props.reserve(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
      if (values[k]) props.insert_or_assign_view(keys[k], PropValue(*values[k]));
    }
    out.props = row_property_map(props);
  }
  out.weight = head.weight;
  out.updated_at = head.updated_at;
  return out;
}

void sort_unique(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

EngineError kind_error(BindingSlotKind kind, std::string_view expected) {
  return EngineError::invalid_operation(
      fmt::format("graph row binding slot has kind {}, expected {}", binding_slot_kind_name(kind), expected));
}

EngineError bounds_error(std::string_view word, uint64_t index) {
  return EngineError::invalid_operation(fmt::format("graph row {} slot {} is out of bounds", word, index));
}

absl::flat_hash_map<uint64_t, GraphNodeValue> load_nodes(const SourceList& list, const LabelCatalog& labels,
                                                         std::vector<uint64_t> ids, const NodeNeed& need) {
  absl::flat_hash_map<uint64_t, GraphNodeValue> values;
  sort_unique(ids);
  if (ids.empty()) return values;
  const auto records = read_node_records(list, ids, node_read_needs(need));
  NodeLabelNames names(labels);
  values.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (records[i]) values.emplace(ids[i], node_value(ids[i], *records[i], names, need));
  }
  return values;
}

// A loaded element and how many slots still take it: the last one takes the value itself, the
// others a copy, so that a value bound once (the common case) is never copied.
template <class V>
struct CountedValue {
  V value;
  uint64_t uses = 0;
  // For filter_rows_by_node_slot: the predicate's verdict (-1 while unasked) and the rows kept.
  int8_t verdict = -1;
  uint64_t kept = 0;
};

// The ids in `ids` (any order, repeats) with their repeat counts, ascending.
std::vector<std::pair<uint64_t, uint64_t>> counted_ids(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t i = 0; i < ids.size();) {
    size_t j = i + 1;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    out.emplace_back(ids[i], j - i);
    i = j;
  }
  return out;
}

// Edge label names by id, remembering the last one: the edges of one load mostly share a label.
class EdgeLabelNames {
 public:
  explicit EdgeLabelNames(const LabelCatalog& labels) : labels_(labels) {}

  const std::string& name(uint64_t edge_id, uint32_t label_id) {
    const std::string* found = find(label_id);
    if (!found) {
      throw EngineError::invalid_operation(
          fmt::format("edge record {} references missing edge-label label_id {}", edge_id, label_id));
    }
    return *found;
  }

  // The name, or null when the registry has none.
  const std::string* find(uint32_t label_id) {
    if (!last_ || label_id != last_id_) {
      SharedLabelName name = label_name_for_id(labels_.edge_ids_to_names, label_id);
      if (!name) return nullptr;
      last_ = std::move(name);
      last_id_ = label_id;
    }
    return &*last_;
  }

 private:
  const LabelCatalog& labels_;
  SharedLabelName last_;
  uint32_t last_id_ = 0;
};

// The value hydration gives an edge without properties or creation time: every field of it is
// in the edge's metadata, the same for its newest record.
GraphEdgeValue edge_value_of_meta(const EdgeMeta& meta, const std::string& label) {
  GraphEdgeValue out;
  out.id = meta.id;
  out.from = meta.from;
  out.to = meta.to;
  out.label = label;
  out.weight = meta.weight;
  out.updated_at = meta.updated_at;
  out.valid_from = meta.valid_from;
  out.valid_to = meta.valid_to;
  return out;
}

EdgeMeta meta_of_resolved(const ExpandedEdge& e) {
  return EdgeMeta{e.edge_id, e.from, e.to, e.updated_at, e.valid_from, e.valid_to, e.label, e.weight};
}

absl::flat_hash_map<uint64_t, CountedValue<GraphEdgeValue>> load_counted_edges(const SourceList& list,
                                                                             const LabelCatalog& labels,
                                                                             std::vector<uint64_t> ids,
                                                                             const EdgeNeed& need,
                                                                             const ResolvedEdgeMemo* resolved) {
  absl::flat_hash_map<uint64_t, CountedValue<GraphEdgeValue>> values;
  const std::vector<std::pair<uint64_t, uint64_t>> counted = counted_ids(ids);
  if (counted.empty()) return values;
  ids.clear();
  for (const auto& [id, uses] : counted) ids.push_back(id);
  const bool with_props = need.props.kind != PropertySelection::Kind::None;
  EdgeLabelNames names(labels);
  values.reserve(ids.size());
  if (!with_props && !need.created_at) {
    // Metadata alone answers: no record body is read or decoded, and an edge the step resolved
    // itself is not read at all.
    std::vector<std::optional<EdgeMeta>> metas(ids.size());
    std::vector<uint64_t> unresolved;
    std::vector<size_t> unresolved_at;
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto it = resolved ? resolved->find(ids[i]) : ResolvedEdgeMemo::const_iterator();
      if (resolved && it != resolved->end()) {
        metas[i] = meta_of_resolved(it->second);
      } else {
        unresolved.push_back(ids[i]);
        unresolved_at.push_back(i);
      }
    }
    if (!unresolved.empty()) {
      std::vector<std::optional<EdgeMeta>> read = get_edge_metas(list, unresolved);
      for (size_t j = 0; j < read.size(); ++j) metas[unresolved_at[j]] = std::move(read[j]);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (metas[i]) {
        values.emplace(ids[i], CountedValue<GraphEdgeValue>{
                                   edge_value_of_meta(*metas[i], names.name(ids[i], metas[i]->label_id)),
                                   counted[i].second});
      }
    }
    return values;
  }
  const auto records = read_edge_records(list, ids, edge_read_needs(need));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (records[i]) {
      const HydratedEdge& r = *records[i];
      GraphEdgeValue value = edge_value_of_meta(
          EdgeMeta{ids[i], r.from, r.to, r.updated_at, r.valid_from, r.valid_to, r.label_id, r.weight},
          names.name(ids[i], r.label_id));
      if (with_props) value.props = row_property_map(r.props);
      if (r.created_at) value.created_at = r.created_at;
      values.emplace(ids[i], CountedValue<GraphEdgeValue>{std::move(value), counted[i].second});
    }
  }
  return values;
}

// The value for one more slot: moved out on its last use, copied before.
template <class V>
V take_counted(CountedValue<V>& entry) {
  return --entry.uses == 0 ? std::move(entry.value) : entry.value;
}

// What the per-slot steps need to know of a node or an edge slot list.
struct NodeSlots {
  using Value = GraphNodeValue;
  static constexpr BindingSlotKind kKind = BindingSlotKind::Node;
  static constexpr std::string_view kKindName = "Node";
  static constexpr std::string_view kWord = "node";
  template <class Row>
  static auto& of(Row& row) { return row.nodes; }
  static void bind(BindingRow& row, BindingSlot slot, uint64_t id, Value value) {
    bind_node_slot(row.nodes, slot.slot_index, slot.kind, BoundNode::loaded(id, std::move(value)));
  }
};

struct EdgeSlots {
  using Value = GraphEdgeValue;
  static constexpr BindingSlotKind kKind = BindingSlotKind::Edge;
  static constexpr std::string_view kKindName = "Edge";
  static constexpr std::string_view kWord = "edge";
  template <class Row>
  static auto& of(Row& row) { return row.edges; }
  static void bind(BindingRow& row, BindingSlot slot, uint64_t id, Value value) {
    bind_edge_slot(row.edges, slot.slot_index, slot.kind, BoundEdge::loaded(id, std::move(value)));
  }
};

template <class Slots>
using Counted = absl::flat_hash_map<uint64_t, CountedValue<typename Slots::Value>>;

template <class Slots>
void check_slot_rows(const std::vector<BindingRow>& rows, BindingSlot slot) {
  if (slot.kind != Slots::kKind) throw kind_error(slot.kind, Slots::kKindName);
  for (const BindingRow& row : rows) {
    if (slot.slot_index >= Slots::of(row).size()) throw bounds_error(Slots::kWord, slot.slot_index);
  }
}

// The ids `slot` binds over `rows`, once per row binding one.
template <class Slots>
std::vector<uint64_t> bound_slot_ids(const std::vector<BindingRow>& rows, BindingSlot slot) {
  std::vector<uint64_t> ids;
  ids.reserve(rows.size());
  for (const BindingRow& row : rows) {
    const auto& s = Slots::of(row)[slot.slot_index];
    if (s.state == SlotState::Bound) ids.push_back(s.value.id);
  }
  return ids;
}

// Binds each loaded value into the rows of `slot` that bind its element; the counts must be
// those of `rows`, so that the last row takes the value itself.
template <class Slots>
void bind_counted(std::vector<BindingRow>& rows, BindingSlot slot, Counted<Slots>& values) {
  for (BindingRow& row : rows) {
    const auto& s = Slots::of(row)[slot.slot_index];
    if (s.state != SlotState::Bound) continue;
    const auto it = values.find(s.value.id);
    if (it == values.end()) continue;
    Slots::bind(row, slot, it->first, take_counted(it->second));
  }
}

// Whether `needs` name nothing but `alias` in `group` (one of its maps), or nothing at all.
template <class Map>
bool needs_only(const ProjectionNeedSet& needs, const Map& group, const std::string& alias) {
  const size_t others = needs.nodes.size() + needs.edges.size() + needs.paths.size() + needs.hidden_edges.size() +
                        needs.hidden_paths.size() - group.size();
  return others == 0 && (group.empty() || (group.size() == 1 && group.begin()->first == alias));
}

// The filter of filter_rows_reading_one_slot over one kind of slot: `load` reads the slot's
// values (counted over every row), `keep` is asked once per distinct bound element with its value
// in the slot, and the kept rows receive the values.
template <class Slots, class Load, class Keep>
std::optional<std::vector<BindingRow>> filter_by_slot_values(std::vector<BindingRow>& rows, BindingSlot slot,
                                                             Load load, const Keep& keep,
                                                             const std::function<void()>& on_kept) {
  check_slot_rows<Slots>(rows, slot);
  // A value already in a row would merge with the loaded one, row by row.
  for (BindingRow& row : rows) {
    const auto& s = Slots::of(row)[slot.slot_index];
    if (s.state == SlotState::Bound && s.value.value) return std::nullopt;
  }
  Counted<Slots> values = load();
  // The predicate reads the slot alone, so one verdict serves every row binding the same element.
  absl::flat_hash_map<uint64_t, bool> unloaded_verdicts;
  std::vector<uint8_t> kept(rows.size(), 0);
  size_t kept_rows = 0;
  // One box carries each element's value into its row while the predicate is asked, so that a
  // verdict allocates nothing.
  Box<typename Slots::Value> carrier{typename Slots::Value{}};
  for (size_t i = 0; i < rows.size(); ++i) {
    BindingRow& row = rows[i];
    auto& s = Slots::of(row)[slot.slot_index];
    bool pass;
    if (s.state != SlotState::Bound) {
      pass = keep(row.view());
    } else if (const auto loaded = values.find(s.value.id); loaded != values.end()) {
      auto& entry = loaded->second;
      if (entry.verdict < 0) {
        // The row sees the element as hydration loads it; the value goes back for the rows kept.
        *carrier = std::move(entry.value);
        s.value.value = std::move(carrier);
        entry.verdict = keep(row.view()) ? 1 : 0;
        carrier = std::move(s.value.value);
        entry.value = std::move(*carrier);
      }
      pass = entry.verdict == 1;
      if (pass) ++entry.kept;
    } else if (const auto known = unloaded_verdicts.find(s.value.id); known != unloaded_verdicts.end()) {
      pass = known->second;
    } else {
      pass = keep(row.view());
      unloaded_verdicts.emplace(s.value.id, pass);
    }
    if (!pass) continue;
    kept[i] = 1;
    ++kept_rows;
    on_kept();
  }
  for (auto& [id, entry] : values) entry.uses = entry.kept;
  std::vector<BindingRow> out;
  out.reserve(kept_rows);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (kept[i]) out.push_back(std::move(rows[i]));
  }
  rows.clear();
  bind_counted<Slots>(out, slot, values);
  return out;
}

bool same_node_reads(const NodeHydrationNeeds& a, const NodeHydrationNeeds& b) {
  return a.props == b.props && a.include_key == b.include_key && a.include_created_at == b.include_created_at &&
         a.vectors == b.vectors;
}

// The records of `ids` (ascending, unique) with `needs`, one per id (null: no live node): those
// `memo` holds for the same fields are read in place there, the rest are read into `read`.
std::vector<const HydratedNode*> node_records_of(const SourceList& list, const std::vector<uint64_t>& ids,
                                                 const NodeHydrationNeeds& needs, const NodeRecordMemo* memo,
                                                 std::vector<std::optional<HydratedNode>>& read) {
  std::vector<const HydratedNode*> records(ids.size(), nullptr);
  const auto take_read = [&](const std::vector<size_t>& at) {
    for (size_t j = 0; j < read.size(); ++j) {
      if (read[j]) records[at[j]] = &*read[j];
    }
  };
  // A memo holding selected values alone has no records to lend: every record is read here.
  if (!memo || memo->selected || !same_node_reads(memo->needs, needs) || memo->positions.empty()) {
    read = read_node_records(list, ids, needs);
    std::vector<size_t> at(ids.size());
    for (size_t i = 0; i < at.size(); ++i) at[i] = i;
    take_read(at);
    return records;
  }
  std::vector<uint64_t> missing;
  std::vector<size_t> missing_at;
  const std::vector<uint32_t> located = memo->locate(ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint32_t at = located[i];
    if (at == NodePositionMap::kNone) {
      missing.push_back(ids[i]);
      missing_at.push_back(i);
    } else if (const std::optional<HydratedNode>& r = memo->records[at]) {
      records[i] = &*r;
    }
  }
  if (!missing.empty()) {
    read = read_node_records(list, missing, needs);
    take_read(missing_at);
  }
  return records;
}

// The distinct ids a node slot binds over `rows`, ascending, and for each row the position of its
// id among them (kNoElement for a row leaving the slot unbound or null).
constexpr uint32_t kNoElement = std::numeric_limits<uint32_t>::max();

struct SlotElements {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> element_of;
};

SlotElements node_slot_elements(const std::vector<BindingRow>& rows, BindingSlot slot) {
  std::vector<std::pair<uint64_t, uint32_t>> bound;
  bound.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const RowNodeSlot& s = rows[i].nodes[slot.slot_index];
    if (s.state == SlotState::Bound) bound.emplace_back(s.value.id, static_cast<uint32_t>(i));
  }
  std::sort(bound.begin(), bound.end());
  SlotElements out;
  out.element_of.assign(rows.size(), kNoElement);
  out.ids.reserve(bound.size());
  for (const auto& [id, row] : bound) {
    if (out.ids.empty() || out.ids.back() != id) out.ids.push_back(id);
    out.element_of[row] = static_cast<uint32_t>(out.ids.size() - 1);
  }
  return out;
}

// hydrate_binding_rows for one node slot: the values are made in id order (so that a record with
// an unknown label fails where the load meets it), and each goes into the rows binding its node,
// the last of them taking the value itself.
void hydrate_node_slot(const SourceList& list, const LabelCatalog& labels, std::vector<BindingRow>& rows,
                       BindingSlot slot, const NodeNeed& need) {
  const SlotElements elements = node_slot_elements(rows, slot);
  if (elements.ids.empty()) return;
  const std::vector<uint64_t>& ids = elements.ids;
  NodeLabelNames names(labels);
  std::vector<std::optional<GraphNodeValue>> values(ids.size());
  if (reads_selected_values(need)) {
    const std::vector<std::string> keys = selected_keys(need);
    const NodeSelectedValues read = merged_node_selected_values(list, ids, keys, need.labels);
    const size_t width = keys.size();
    for (size_t e = 0; e < ids.size(); ++e) {
      if (!read.heads[e].live) continue;
      const auto of = std::span<const std::optional<PropValue>>(read.values).subspan(e * width, width);
      values[e] = selected_node_value(ids[e], read.heads[e], keys, of, names, need);
    }
  } else {
    const std::vector<std::optional<HydratedNode>> records = read_node_records(list, ids, node_read_needs(need));
    for (size_t e = 0; e < ids.size(); ++e) {
      if (records[e]) values[e] = node_value(ids[e], *records[e], names, need);
    }
  }
  std::vector<uint32_t> uses(ids.size(), 0);
  for (const uint32_t e : elements.element_of) {
    if (e != kNoElement) ++uses[e];
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint32_t e = elements.element_of[i];
    if (e == kNoElement || !values[e]) continue;
    NodeSlots::bind(rows[i], slot, ids[e], --uses[e] == 0 ? std::move(*values[e]) : *values[e]);
  }
}

// filter_by_slot_values for a node slot, without a value per element: each distinct element is
// judged on its record filled into one reused value, in the row order the generic filter judges
// it, and only the elements some kept row binds are made into values. The label names of every
// record are resolved before any row is judged, as the generic load does, so that a record with
// an unknown label fails the filter before a predicate error could. Converting the properties
// later cannot fail instead: stored values nest no deeper than rows hold.
static_assert(kMaxPropNestingDepth < kMaxGraphValueNesting);

template <class Keep>
std::vector<BindingRow> filter_by_node_records(const SourceList& list, const LabelCatalog& labels,
                                               std::vector<BindingRow>& rows, BindingSlot slot, const NodeNeed* need,
                                               const Keep& keep, const std::function<void()>& on_kept,
                                               const NodeRecordMemo* memo) {
  const SlotElements elements = node_slot_elements(rows, slot);
  const std::vector<uint64_t>& ids = elements.ids;
  const std::vector<uint32_t>& element_of = elements.element_of;
  std::vector<std::optional<HydratedNode>> read;
  std::vector<const HydratedNode*> records;
  if (need && !ids.empty()) records = node_records_of(list, ids, node_read_needs(*need), memo, read);
  NodeLabelNames names(labels);
  for (size_t e = 0; e < records.size() && need->labels; ++e) {
    if (records[e]) names.names(ids[e], records[e]->labels.ids());
  }
  const auto record_of = [&](uint32_t e) -> const HydratedNode* { return e < records.size() ? records[e] : nullptr; };
  // Per element: the verdict (-1 while unasked) and the kept rows binding it.
  std::vector<int8_t> verdict(ids.size(), -1);
  std::vector<uint32_t> uses(ids.size(), 0);
  std::vector<uint8_t> kept(rows.size(), 0);
  size_t kept_rows = 0;
  // One box carries each element's value into its row while the predicate is asked.
  Box<GraphNodeValue> carrier{GraphNodeValue{}};
  for (size_t i = 0; i < rows.size(); ++i) {
    BindingRow& row = rows[i];
    RowNodeSlot& s = row.nodes[slot.slot_index];
    bool pass;
    const uint32_t e = element_of[i];
    if (e == kNoElement) {
      pass = keep(row.view());
    } else if (verdict[e] >= 0) {
      pass = verdict[e] == 1;
    } else {
      if (const HydratedNode* record = record_of(e)) {
        assign_node_value(*carrier, ids[e], *record, names, *need);
        s.value.value = std::move(carrier);
        pass = keep(row.view());
        carrier = std::move(s.value.value);
      } else {
        pass = keep(row.view());
      }
      verdict[e] = pass ? 1 : 0;
    }
    if (!pass) continue;
    kept[i] = 1;
    ++kept_rows;
    if (e != kNoElement) ++uses[e];
    on_kept();
  }
  std::vector<BindingRow> out;
  out.reserve(kept_rows);
  // The value of each element a kept row binds, made at its first kept row and moved into its
  // last, so that an element bound once is never copied.
  std::vector<Box<GraphNodeValue>> values(ids.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!kept[i]) continue;
    BindingRow& row = out.emplace_back(std::move(rows[i]));
    const uint32_t e = element_of[i];
    const HydratedNode* record = e == kNoElement ? nullptr : record_of(e);
    if (!record) continue;
    if (!values[e]) values[e] = Box<GraphNodeValue>(node_value(ids[e], *record, names, *need));
    NodeSlots::bind(row, slot, ids[e], --uses[e] == 0 ? std::move(*values[e]) : *values[e]);
  }
  rows.clear();
  return out;
}

absl::flat_hash_map<uint64_t, GraphEdgeValue> load_edges(const SourceList& list, const LabelCatalog& labels,
                                                         std::vector<uint64_t> ids, const EdgeNeed& need) {
  absl::flat_hash_map<uint64_t, GraphEdgeValue> values;
  sort_unique(ids);
  if (ids.empty()) return values;
  const auto records = read_edge_records(list, ids, edge_read_needs(need));
  const bool with_props = need.props.kind != PropertySelection::Kind::None;
  values.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (records[i]) {
      values.emplace(ids[i], resolve_label_names_for_hydration(ids[i], *records[i], labels, with_props));
    }
  }
  return values;
}

}  // namespace

GraphEdgeValue resolve_label_names_for_hydration(uint64_t edge_id, const HydratedEdge& record,
                                                 const LabelCatalog& labels, bool with_props) {
  const SharedLabelName name = label_name_for_id(labels.edge_ids_to_names, record.label_id);
  if (!name) {
    throw EngineError::invalid_operation(
        fmt::format("edge record {} references missing edge-label label_id {}", edge_id, record.label_id));
  }
  GraphEdgeValue out;
  out.id = edge_id;
  out.from = record.from;
  out.to = record.to;
  out.label = *name;
  if (with_props) out.props = row_property_map(record.props);
  out.weight = record.weight;
  if (record.created_at) out.created_at = record.created_at;
  out.updated_at = record.updated_at;
  out.valid_from = record.valid_from;
  out.valid_to = record.valid_to;
  return out;
}

void hydrate_binding_rows(const ReadView& view, std::vector<BindingRow>& rows, const BindingSchema& schema,
                          const ProjectionNeedSet& needs) {
  hydrate_binding_rows(view, rows, schema, needs, nullptr);
}

struct NodeSlotWhere::State {
  State(const ReadView& view, const BindingSchema& schema, BindingSlot slot, const NodeNeed& need,
        const BoundGraphRowExpr& where, std::vector<uint64_t> ids)
      : list(source_list_of(view)),
        slot(slot),
        need(need),
        where(where),
        ids(std::move(ids)),
        names(*view.labels),
        scratch(schema.counts()) {}

  const HydratedNode* record_of(uint32_t e) const { return e < records.size() ? records[e] : nullptr; }
  const NodeSelectedHead& head_of(uint32_t e) const { return *heads[e]; }
  std::span<const std::optional<PropValue>> values_of(uint32_t e) const {
    return std::span<const std::optional<PropValue>>(values_at[e], keys.size());
  }

  // f(row) over the scratch row binding element e, with the element's value in the slot as the
  // load gives it (an element without a visible record stays id-only). The carrier goes back
  // whether or not f throws, so that a caller keeping a fault may ask again.
  template <typename F>
  auto with_element(uint32_t e, F&& f) {
    RowNodeSlot& bound = scratch.nodes[slot.slot_index];
    bound.state = SlotState::Bound;
    bound.value.id = ids[e];
    const HydratedNode* record = lean ? nullptr : record_of(e);
    if (lean ? !head_of(e).live : !record) return f(scratch.view());
    if (lean) {
      assign_selected_node_value(*carrier, ids[e], head_of(e), keys, values_of(e), names, need);
    } else {
      assign_node_value(*carrier, ids[e], *record, names, need);
    }
    bound.value.value = std::move(carrier);
    struct Return {
      Box<GraphNodeValue>& from;
      Box<GraphNodeValue>& to;
      ~Return() { to = std::move(from); }
    } give_back{bound.value.value, carrier};
    return f(scratch.view());
  }

  // The rows ask their elements in row order, which jumps about the heads and values; the
  // program's verdicts are taken in element order first instead, so that they are read in the
  // order they were stored. An element the program leaves undecided, or whose judgement fails,
  // keeps no verdict: its first ask judges it as before, and a failure surfaces there.
  void judge_in_order() {
    for (size_t e = 0; e < ids.size(); ++e) {
      if (!head_of(static_cast<uint32_t>(e)).live) continue;
      try {
        if (const std::optional<bool> judged = judge->judge(values_of(static_cast<uint32_t>(e)))) {
          verdict[e] = *judged ? 1 : 0;
        }
      } catch (const EngineError&) {
        // Left to the element's first ask, which meets the same failure in row order.
      }
    }
  }

  SourceList list;
  BindingSlot slot;
  const NodeNeed& need;
  const BoundGraphRowExpr& where;
  std::vector<uint64_t> ids;
  std::vector<std::optional<HydratedNode>> read;
  std::vector<const HydratedNode*> records;
  // With `lean`, the nodes are read as selected values of `keys` instead of records.
  bool lean = false;
  std::vector<std::string> keys;
  NodeSelectedValues selected;
  // With `lean`, a WHERE reading the slot's properties alone, judged from the values directly.
  std::optional<NodePropertyWhere> judge;
  // Per element, where its head and values lie: in `selected`, or in place in the memo.
  std::vector<const NodeSelectedHead*> heads;
  std::vector<const std::optional<PropValue>*> values_at;
  NodeLabelNames names;
  std::vector<int8_t> verdict;
  bool judged_in_order = false;
  std::vector<uint32_t> uses;
  std::vector<Box<GraphNodeValue>> values;
  // A row binding nothing but the slot, in which the WHERE is asked.
  BindingRow scratch;
  Box<GraphNodeValue> carrier{GraphNodeValue{}};
};

NodeSlotWhere::NodeSlotWhere(const ReadView& view, const BindingSchema& schema, BindingSlot slot,
                             const NodeNeed& need, const BoundGraphRowExpr& where, const NodeRecordMemo* memo,
                             std::vector<uint64_t> ids)
    : state_(std::make_unique<State>(view, schema, slot, need, where, std::move(ids))) {
  State& s = *state_;
  check_slot_rows<NodeSlots>({s.scratch}, slot);
  const NodeHydrationNeeds needs = node_read_needs(need);
  const bool memo_fits = memo && same_node_reads(memo->needs, needs) && (memo->labels || !need.labels) &&
                         !memo->positions.empty();
  // A need naming at most some properties reads them alone, taking what a memo holds of them.
  s.lean = !s.ids.empty() && reads_selected_values(need) && (!memo_fits || memo->selected);
  if (s.lean) {
    s.keys = selected_keys(need);
    if (need.props.kind != PropertySelection::Kind::None) s.judge = NodePropertyWhere::plan(where, slot.slot_index, s.keys);
    const size_t width = s.keys.size();
    s.heads.assign(s.ids.size(), nullptr);
    s.values_at.assign(s.ids.size(), nullptr);
    // The nodes the memo holds are read in place there; the rest are read after them.
    std::vector<uint64_t> missing;
    std::vector<size_t> missing_at;
    const std::vector<uint32_t> located = memo_fits ? memo->locate(s.ids) : std::vector<uint32_t>();
    for (size_t e = 0; e < s.ids.size(); ++e) {
      if (memo_fits) {
        if (const uint32_t at = located[e]; at != NodePositionMap::kNone) {
          s.heads[e] = &memo->heads[at];
          s.values_at[e] = memo->values.data() + size_t{at} * width;
          continue;
        }
      }
      missing.push_back(s.ids[e]);
      missing_at.push_back(e);
    }
    if (!missing.empty()) {
      s.selected = merged_node_selected_values(s.list, missing, s.keys, need.labels);
      for (size_t j = 0; j < missing.size(); ++j) {
        s.heads[missing_at[j]] = &s.selected.heads[j];
        s.values_at[missing_at[j]] = s.selected.values.data() + j * width;
      }
    }
    for (size_t e = 0; e < s.ids.size() && need.labels; ++e) {
      if (s.head_of(e).live) s.names.names(s.ids[e], s.head_of(e).labels.ids());
    }
  } else if (!s.ids.empty()) {
    s.records = node_records_of(s.list, s.ids, needs, memo, s.read);
  }
  for (size_t e = 0; e < s.records.size() && need.labels; ++e) {
    if (s.records[e]) s.names.names(s.ids[e], s.records[e]->labels.ids());
  }
  s.verdict.assign(s.ids.size(), -1);
  s.uses.assign(s.ids.size(), 0);
}

NodeSlotWhere::~NodeSlotWhere() = default;

const std::vector<uint64_t>& NodeSlotWhere::ids() const { return state_->ids; }

bool NodeSlotWhere::pass(uint32_t e) {
  State& s = *state_;
  if (!s.judged_in_order) {
    s.judged_in_order = true;
    if (s.judge) s.judge_in_order();
  }
  if (s.verdict[e] < 0) {
    std::optional<bool> judged;
    if (s.judge && s.head_of(e).live) judged = s.judge->judge(s.values_of(e));
    const bool pass = judged ? *judged : s.with_element(e, [&](const RowView& row) {
      return eval_where_filter(s.where, row);
    });
    s.verdict[e] = pass ? 1 : 0;
  }
  return s.verdict[e] == 1;
}

GraphExprValue NodeSlotWhere::value(uint32_t e, const BoundGraphRowExpr& expr) {
  return state_->with_element(e, [&](const RowView& row) { return eval_row_expression(expr, row); });
}

void NodeSlotWhere::count_kept(uint32_t e) { ++state_->uses[e]; }

void NodeSlotWhere::bind(BindingRow& row, uint32_t e) {
  State& s = *state_;
  const HydratedNode* record = s.record_of(e);
  const bool selected = s.lean && s.head_of(e).live;
  if (!record && !selected) return;
  if (s.values.empty()) s.values.resize(s.ids.size());
  if (!s.values[e]) {
    s.values[e] = Box<GraphNodeValue>(
        selected ? selected_node_value(s.ids[e], s.head_of(e), s.keys, s.values_of(e), s.names, s.need)
                 : node_value(s.ids[e], *record, s.names, s.need));
  }
  // The row holds the element's id alone: its slot takes the value in place.
  RowNodeSlot& slot = row.nodes[s.slot.slot_index];
  slot.value.value = --s.uses[e] == 0 ? std::move(s.values[e]) : Box<GraphNodeValue>(*s.values[e]);
}

namespace {

// The slot `where` reads alone, of `kind`, and its need in `group` (needs.nodes or needs.edges),
// when `needs` name that slot's alias there and nothing else.
template <class Map>
std::optional<std::pair<BindingSlot, const typename Map::mapped_type*>> sole_slot_need(
    const BindingSchema& schema, const ProjectionNeedSet& needs, const Map& group, BindingSlotKind kind,
    const BoundGraphRowExpr& where) {
  const std::optional<BindingSlot> slot = sole_slot_read(where);
  if (!slot || slot->kind != kind) return std::nullopt;
  const BindingSlotEntry* entry = schema.entry_for(slot->kind, slot->slot_index);
  if (!entry || !entry->alias || !needs_only(needs, group, *entry->alias)) return std::nullopt;
  const auto need = group.find(*entry->alias);
  if (need == group.end()) return std::nullopt;
  return std::pair(*slot, &need->second);
}

}  // namespace

std::optional<NodeRecordMemo> residual_node_record_memo(const BindingSchema& schema, const ProjectionNeedSet& needs,
                                                        const BoundGraphRowExpr& where) {
  const auto found = sole_slot_need(schema, needs, needs.nodes, BindingSlotKind::Node, where);
  if (!found) return std::nullopt;
  const NodeNeed& need = *found->second;
  NodeRecordMemo memo;
  memo.node_slot = found->first.slot_index;
  memo.needs = node_read_needs(need);
  memo.labels = need.labels;
  if (reads_selected_values(need)) {
    memo.selected = true;
    memo.keys = selected_keys(need);
  }
  return memo;
}

std::optional<std::vector<BindingRow>> filter_rows_reading_one_slot(const ReadView& view, std::vector<BindingRow>& rows,
                                                                    const BindingSchema& schema,
                                                                    const ProjectionNeedSet& needs,
                                                                    const BoundGraphRowExpr& where,
                                                                    const ResolvedEdgeMemo* resolved,
                                                                    const std::function<void()>& on_kept,
                                                                    const NodeRecordMemo* memo) {
  const std::optional<BindingSlot> slot = sole_slot_read(where);
  if (!slot) return std::nullopt;
  const BindingSlotEntry* entry = schema.entry_for(slot->kind, slot->slot_index);
  if (!entry || !entry->alias) return std::nullopt;
  const auto keep = [&](const RowView& row) { return eval_where_filter(where, row); };
  const SourceList list = source_list_of(view);
  if (slot->kind == BindingSlotKind::Node) {
    if (!needs_only(needs, needs.nodes, *entry->alias)) return std::nullopt;
    const auto need = needs.nodes.find(*entry->alias);
    check_slot_rows<NodeSlots>(rows, *slot);
    // A value already in a row would merge with the loaded one, row by row.
    for (const BindingRow& row : rows) {
      const RowNodeSlot& s = row.nodes[slot->slot_index];
      if (s.state == SlotState::Bound && s.value.value) return std::nullopt;
    }
    return filter_by_node_records(list, *view.labels, rows, *slot,
                                  need == needs.nodes.end() ? nullptr : &need->second, keep, on_kept,
                                  memo && memo->node_slot == slot->slot_index ? memo : nullptr);
  }
  if (slot->kind == BindingSlotKind::Edge) {
    if (!needs_only(needs, needs.edges, *entry->alias)) return std::nullopt;
    const auto need = needs.edges.find(*entry->alias);
    return filter_by_slot_values<EdgeSlots>(
        rows, *slot,
        [&] {
          return need == needs.edges.end() ? Counted<EdgeSlots>()
                                           : load_counted_edges(list, *view.labels, bound_slot_ids<EdgeSlots>(rows, *slot),
                                                                need->second, resolved);
        },
        keep, on_kept);
  }
  return std::nullopt;
}

std::optional<EdgeMetadataWhere> edge_metadata_where(const BindingSchema& schema, const ProjectionNeedSet& needs,
                                                     const BoundGraphRowExpr& where) {
  const auto found = sole_slot_need(schema, needs, needs.edges, BindingSlotKind::Edge, where);
  if (!found || found->second->props.kind != PropertySelection::Kind::None || found->second->created_at) {
    return std::nullopt;
  }
  // The edge as a whole (a binding, a function of it) shows every field.
  const bool named_fields_only = every_subexpression(where, [](const BoundGraphRowExpr& e) {
    return !reads_slot(e) || (e.kind == BoundGraphRowExpr::Kind::EdgeField &&
                              e.code != static_cast<uint8_t>(GraphRowEdgeField::UpdatedAt));
  });
  return EdgeMetadataWhere{found->first, !named_fields_only};
}

struct EdgeSlotWhere::State {
  State(const ReadView& view, const BindingSchema& schema, BindingSlot slot, const BoundGraphRowExpr& where)
      : list(source_list_of(view)),
        labels(*view.labels),
        names(*view.labels),
        slot(slot),
        where(where),
        scratch(schema.counts()) {}

  SourceList list;
  const LabelCatalog& labels;
  EdgeLabelNames names;
  BindingSlot slot;
  const BoundGraphRowExpr& where;
  // A row binding nothing but the slot, in which the WHERE is asked.
  BindingRow scratch;
  Box<GraphEdgeValue> carrier{GraphEdgeValue{}};
  // The label id whose name the carrier holds.
  std::optional<uint32_t> carrier_label;
};

namespace {

// A WHERE that compares the slot's weight with a finite float literal, weight on the left: the
// comparison of two finite floats is the plain one.
std::optional<EdgeSlotWhere::WeightTest> weight_test_of(const BoundGraphRowExpr& where, BindingSlot slot) {
  using BK = BoundGraphRowExpr::Kind;
  if (where.kind != BK::Binary || where.children.size() != 2) return std::nullopt;
  const auto op = static_cast<GraphRowBinaryOp>(where.code);
  if (op < GraphRowBinaryOp::Eq || op > GraphRowBinaryOp::Ge) return std::nullopt;
  const BoundGraphRowExpr& field = where.children[0];
  const BoundGraphRowExpr& literal = where.children[1];
  if (field.kind != BK::EdgeField || !(field.slot == slot) ||
      field.code != static_cast<uint8_t>(GraphRowEdgeField::Weight) || literal.kind != BK::Literal ||
      literal.literal.kind() != ExprKind::Float || !std::isfinite(literal.literal.as_float())) {
    return std::nullopt;
  }
  // By operator (Eq, Neq, Lt, Le, Gt, Ge), whether it holds when the weight is below, equal to or
  // above the literal: bits 0, 1 and 2.
  static constexpr uint8_t kHolds[6] = {0b010, 0b101, 0b001, 0b011, 0b100, 0b110};
  return EdgeSlotWhere::WeightTest{literal.literal.as_float(),
                                   kHolds[static_cast<int>(op) - static_cast<int>(GraphRowBinaryOp::Eq)]};
}

}  // namespace

EdgeSlotWhere::EdgeSlotWhere(const ReadView& view, const BindingSchema& schema, BindingSlot slot,
                             const BoundGraphRowExpr& where)
    : state_(std::make_unique<State>(view, schema, slot, where)) {
  check_slot_rows<EdgeSlots>({state_->scratch}, slot);
  weight_test_ = weight_test_of(where, slot);
}

EdgeSlotWhere::~EdgeSlotWhere() = default;

bool EdgeSlotWhere::named(const ExpandedEdge& edge) { return state_->names.find(edge.label) != nullptr; }

bool EdgeSlotWhere::pass_asking_where(const ExpandedEdge& edge) {
  State& s = *state_;
  RowEdgeSlot& bound = s.scratch.edges[s.slot.slot_index];
  bound.state = SlotState::Bound;
  bound.value.id = edge.edge_id;
  // The fields edge_value_of_meta sets, in storage the carrier keeps between edges.
  GraphEdgeValue& value = *s.carrier;
  value.id = edge.edge_id;
  value.from = edge.from;
  value.to = edge.to;
  // The carrier keeps the last edge's label name: edges of one label do not copy it again.
  if (!s.carrier_label || *s.carrier_label != edge.label) {
    value.label = s.names.name(edge.edge_id, edge.label);
    s.carrier_label = edge.label;
  }
  value.weight = edge.weight;
  value.updated_at = edge.updated_at;
  value.valid_from = edge.valid_from;
  value.valid_to = edge.valid_to;
  bound.value.value = std::move(s.carrier);
  struct Return {
    Box<GraphEdgeValue>& from;
    Box<GraphEdgeValue>& to;
    ~Return() { to = std::move(from); }
  } give_back{bound.value.value, s.carrier};
  return eval_where_filter(s.where, s.scratch.view());
}

void EdgeSlotWhere::bind(std::vector<BindingRow>& kept, std::span<const uint32_t> keys, size_t key_count) {
  assert(keys.size() == kept.size());
  State& s = *state_;
  constexpr uint32_t kUnseen = std::numeric_limits<uint32_t>::max();
  // Each key's edge once, from its first row: the rows of one key bind one edge.
  std::vector<uint32_t> distinct_of(key_count, kUnseen);
  std::vector<std::pair<uint64_t, uint32_t>> by_id;
  for (size_t i = 0; i < kept.size(); ++i) {
    const RowEdgeSlot& slot = kept[i].edges[s.slot.slot_index];
    if (slot.state != SlotState::Bound || distinct_of[keys[i]] != kUnseen) continue;
    distinct_of[keys[i]] = 0;
    by_id.emplace_back(slot.value.id, keys[i]);
  }
  // The metadata is read in one batch ascending by id, and the values are made in that order, so
  // that an edge whose label has no name fails where a load of the rows' ids would. Keys sharing
  // an edge (both orientations of one edge) share its value.
  std::sort(by_id.begin(), by_id.end());
  std::vector<uint64_t> ids;
  ids.reserve(by_id.size());
  for (const auto& [id, key] : by_id) {
    if (ids.empty() || ids.back() != id) ids.push_back(id);
    distinct_of[key] = static_cast<uint32_t>(ids.size() - 1);
  }
  const std::vector<std::optional<EdgeMeta>> metas = get_edge_metas(s.list, ids);
  // Each value is made in its box once; a row takes a copy of the box, the last one the box itself.
  std::vector<Box<GraphEdgeValue>> values(ids.size());
  for (size_t u = 0; u < ids.size(); ++u) {
    if (metas[u]) values[u] = Box(edge_value_of_meta(*metas[u], s.names.name(ids[u], metas[u]->label_id)));
  }
  std::vector<uint32_t> uses(ids.size(), 0);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].edges[s.slot.slot_index].state == SlotState::Bound) ++uses[distinct_of[keys[i]]];
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    RowEdgeSlot& slot = kept[i].edges[s.slot.slot_index];
    if (slot.state != SlotState::Bound) continue;
    const uint32_t u = distinct_of[keys[i]];
    Box<GraphEdgeValue>& value = values[u];
    if (!value) continue;
    const bool last = --uses[u] == 0;
    if (slot.value.value) {
      // A value already there is completed field by field, as binding the edge again does.
      EdgeSlots::bind(kept[i], s.slot, ids[u], last ? std::move(*value) : *value);
    } else {
      slot.value.value = last ? std::move(value) : value;
    }
  }
}

namespace {

// Whether `need` reads an edge's metadata alone and every row binding `slot` holds all of it
// already (an optional group's WHERE left its edges' values there): a load would give values of
// those fields only, and merging them changes nothing a row holds.
bool holds_edge_metadata(const std::vector<BindingRow>& rows, BindingSlot slot, const EdgeNeed& need) {
  if (need.props.kind != PropertySelection::Kind::None || need.created_at) return false;
  for (const BindingRow& row : rows) {
    const RowEdgeSlot& s = row.edges[slot.slot_index];
    if (s.state != SlotState::Bound) continue;
    if (!s.value.value) return false;
    const GraphEdgeValue& v = *s.value.value;
    if (!v.id || !v.from || !v.to || !v.label || !v.weight || !v.updated_at || !v.valid_from || !v.valid_to) {
      return false;
    }
  }
  return true;
}

}  // namespace

void hydrate_binding_rows(const ReadView& view, std::vector<BindingRow>& rows, const BindingSchema& schema,
                          const ProjectionNeedSet& needs, const ResolvedEdgeMemo* resolved) {
  if (rows.empty() || needs.empty()) return;
  const SourceList list = source_list_of(view);
  const LabelCatalog& labels = *view.labels;

  for (const auto& [alias, need] : needs.nodes) {
    const std::optional<BindingSlot> slot = schema.find_alias(alias);
    if (!slot) continue;
    check_slot_rows<NodeSlots>(rows, *slot);
    hydrate_node_slot(list, labels, rows, *slot, need);
  }

  for (const auto& [alias, need] : needs.edges) {
    const std::optional<BindingSlot> slot = schema.find_alias(alias);
    if (!slot) continue;
    check_slot_rows<EdgeSlots>(rows, *slot);
    if (holds_edge_metadata(rows, *slot, need)) continue;
    Counted<EdgeSlots> values =
        load_counted_edges(list, labels, bound_slot_ids<EdgeSlots>(rows, *slot), need, resolved);
    if (!values.empty()) bind_counted<EdgeSlots>(rows, *slot, values);
  }

  for (const auto& [alias, need] : needs.paths) {
    const std::optional<BindingSlot> slot = schema.find_alias(alias);
    if (!slot) continue;
    if (slot->kind != BindingSlotKind::Path) throw kind_error(slot->kind, "Path");
    auto path_of = [&](const BindingRow& row) -> const BoundPath* {
      if (slot->slot_index >= row.paths.size()) throw bounds_error("path", slot->slot_index);
      const RowPathSlot& s = row.paths[slot->slot_index];
      if (s.state == SlotState::Unbound) {
        throw EngineError::invalid_operation(
            fmt::format("graph row {} slot {} is unbound", "path", slot->slot_index));
      }
      return s.state == SlotState::Null ? nullptr : &s.value;
    };
    const std::optional<NodeNeed> node_need = path_node_needs(need);
    absl::flat_hash_map<uint64_t, GraphNodeValue> nodes;
    absl::flat_hash_map<uint64_t, GraphEdgeValue> edges;
    if (node_need) {
      std::vector<uint64_t> ids;
      for (const BindingRow& row : rows) {
        const BoundPath* p = path_of(row);
        if (!p || p->node_ids.empty()) continue;
        if (need.nodes) {
          ids.insert(ids.end(), p->node_ids.begin(), p->node_ids.end());
        } else {
          if (need.start) ids.push_back(p->node_ids.front());
          if (need.end) ids.push_back(p->node_ids.back());
        }
      }
      nodes = load_nodes(list, labels, std::move(ids), *node_need);
    }
    if (need.edges) {
      std::vector<uint64_t> ids;
      for (const BindingRow& row : rows) {
        const BoundPath* p = path_of(row);
        if (p) ids.insert(ids.end(), p->edge_ids.begin(), p->edge_ids.end());
      }
      edges = load_edges(list, labels, std::move(ids), *need.edges);
    }
    for (BindingRow& row : rows) {
      const BoundPath* p = path_of(row);
      if (!p) continue;
      std::vector<BoundNode> bound_nodes;
      bound_nodes.reserve(p->node_ids.size());
      for (const uint64_t id : p->node_ids) {
        const auto it = nodes.find(id);
        bound_nodes.push_back(it == nodes.end() ? BoundNode::id_only(id) : BoundNode::loaded(id, it->second));
      }
      std::vector<BoundEdge> bound_edges;
      bound_edges.reserve(p->edge_ids.size());
      for (const uint64_t id : p->edge_ids) {
        const auto it = edges.find(id);
        bound_edges.push_back(it == edges.end() ? BoundEdge::id_only(id) : BoundEdge::loaded(id, it->second));
      }
      BoundPath fresh =
          check_synthetic_path_values(p->node_ids, p->edge_ids, std::move(bound_nodes), std::move(bound_edges));
      bind_path_slot(row.paths, slot->slot_index, slot->kind, std::move(fresh));
    }
  }
}

}  // namespace quarvelle
