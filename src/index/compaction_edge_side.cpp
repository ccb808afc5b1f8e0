#include "index/compaction_edge_side.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "index/flush_sidecars.h"
#include "segment/degree_sidecar_merge.h"
#include "segment/node_reads.h"
#include "segment/property_sidecar_checks.h"
#include "segment/property_sidecar_write.h"
#include "segment/sidecar_caches.h"
#include "util/radix_sort.h"
#include "util/run_jobs.h"

namespace quarvelle {

namespace {

using Entity = SecondaryIndexTarget::Entity;
using Kind = SecondaryIndexKind;

EdgeRow row_of(const MergedEdgeEntry& e) {
  EdgeRow r;
  r.id = e.edge_id;
  r.from = e.from;
  r.to = e.to;
  r.updated_at = e.updated_at;
  r.valid_from = e.valid_from;
  r.valid_to = e.valid_to;
  r.label_id = e.label_id;
  r.weight = e.weight;
  return r;
}

// The edges as rows in ascending id order, which every list below is gathered in: their sorts
// then keep the id order among equal keys instead of comparing ids.
LargeVector<EdgeRow> rows_in_id_order(const MergedEntries& edges) {
  LargeVector<EdgeRow> rows;
  rows.reserve(edges.edge_count());
  edges.for_each_edge([&](const MergedEdgeEntry& e) { rows.push_back(row_of(e)); });
  const auto by_id = [](const EdgeRow& a, const EdgeRow& b) { return a.id < b.id; };
  if (!std::is_sorted(rows.begin(), rows.end(), by_id)) {
    radix_sort(std::span<EdgeRow>(rows), [](const EdgeRow& r) { return std::array<uint64_t, 1>{r.id}; });
  }
  return rows;
}

// A row's place in the id order under its (node, label) key: sorting these small keys instead of
// whole postings keeps the sort's two buffers at half the size.
struct KeyedRow {
  uint64_t node_id;
  uint64_t row;
  uint32_t label_id;
};

// The groups of one direction: every edge under (from, label) with its target, or under
// (to, label) with its source, ascending by (node, label) and, from the id order of the rows,
// by edge id within a group.
AdjacencyGroups adjacency_groups_of(std::span<const EdgeRow> rows, bool outgoing) {
  std::vector<KeyedRow> keyed;
  keyed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    keyed.push_back({outgoing ? rows[i].from : rows[i].to, i, rows[i].label_id});
  }
  radix_sort(std::span<KeyedRow>(keyed), [](const KeyedRow& k) {
    return std::array<uint64_t, 2>{k.node_id, k.label_id};
  });
  AdjacencyGroups out;
  out.postings.reserve(keyed.size());
  std::vector<uint32_t> labels;
  labels.reserve(keyed.size());
  for (const KeyedRow& k : keyed) {
    const EdgeRow& r = rows[k.row];
    out.postings.push_back({r.id, outgoing ? r.to : r.from, r.valid_from, r.weight, r.valid_to});
    labels.push_back(k.label_id);
  }
  uint64_t offset = 0;
  for (size_t begin = 0; begin < keyed.size();) {
    size_t end = begin + 1;
    while (end < keyed.size() && keyed[end].node_id == keyed[begin].node_id) ++end;
    append_adjacency_groups(out, keyed[begin].node_id, labels, begin, end, offset);
    begin = end;
  }
  return out;
}

struct LabelledId {
  uint32_t label_id;
  uint64_t id;
};

std::vector<LabelGroup> label_groups_of(std::span<const EdgeRow> rows) {
  std::vector<LabelledId> pairs;
  pairs.reserve(rows.size());
  for (const EdgeRow& r : rows) pairs.push_back({r.label_id, r.id});
  // Stable on the label over rows in id order: ids stay ascending within a label.
  radix_sort(std::span<LabelledId>(pairs),
             [](const LabelledId& p) { return std::array<uint64_t, 1>{p.label_id}; });
  std::vector<LabelGroup> groups;
  for (const LabelledId& p : pairs) {
    if (groups.empty() || groups.back().label_id != p.label_id) groups.push_back({p.label_id, {}});
    groups.back().ids.push_back(p.id);
  }
  return groups;
}

EdgeIndexInput edge_index_input_of(std::span<const EdgeRow> rows) {
  EdgeIndexInput ix;
  const std::array<std::function<void()>, 4> jobs = {
      [&] { collect_edge_row_entries(rows, ix, true); },
      [&] { ix.outgoing = adjacency_groups_of(rows, true); },
      [&] { ix.incoming = adjacency_groups_of(rows, false); },
      [&] { ix.label_groups = label_groups_of(rows); },
  };
  run_jobs(jobs, true);
  return ix;
}

void create_secondary_index_dir(const std::filesystem::path& segment_dir) {
  std::error_code ec;
  std::filesystem::create_directories(segment_dir / kSecondaryIndexDirName, ec);
  if (ec) throw EngineError::io_from_errno(ec.value());
}

// The reason a Ready index reports for an input whose sidecar could not be used: the verdict of
// a sidecar that is there but refused; none for one that is simply absent.
std::optional<std::string> refused_sidecar_reason(const SegmentView& segment, uint64_t index_id,
                                                  Kind kind) {
  using S = ComponentAvailability::State;
  const ComponentAvailability verdict = component_status(
      segment.components, sidecar_component_key(index_id, Entity::EdgeProperty, kind));
  switch (verdict.state) {
    case S::Incompatible:
    case S::CorruptIdentity:
    case S::Unsupported:
      return verdict.reason;
    case S::Available:
    case S::Missing:
      break;
  }
  return std::nullopt;
}

// Whether every input has a usable sidecar for the declaration; at the first that has none, a
// Ready declaration records why (when there is a reason beyond absence). A Failed declaration is
// never merged: it is rebuilt from the records.
bool every_input_has_sidecar(const CompactionEdgeJobInput& input,
                             const SecondaryIndexDeclaration& d,
                             std::optional<std::string>& reason) {
  if (d.state == SecondaryIndexState::Failed) return false;
  const bool ready = d.state == SecondaryIndexState::Ready;
  for (const auto& segment : input.inputs) {
    if (d.kind == Kind::Equality) {
      if (load_equality_sidecar_cache(*segment, d.index_id, Entity::EdgeProperty)) continue;
    } else {
      try {
        if (refresh_range_sidecar_cache(*segment, d.index_id, Entity::EdgeProperty)) continue;
      } catch (const EngineError& e) {
        // Already recorded on the segment by the refresh.
        if (ready) reason = e.display();
        return false;
      }
    }
    if (ready) reason = refused_sidecar_reason(*segment, d.index_id, d.kind);
    return false;
  }
  return true;
}

const SegmentView& source_segment(const CompactionEdgeJobInput& input,
                                  const MergedEdgeEntry& e) {
  if (e.input_index >= input.inputs.size()) {
    throw EngineError::invalid_operation(
        fmt::format("compaction edge {} names input {} of {}", e.edge_id, e.input_index,
                    input.inputs.size()));
  }
  return *input.inputs[e.input_index];
}

// Calls `visit(edge_id, value)` for the declaration's property of every merged edge of its
// label, decoded from the surviving record; an edge without the property is passed over.
template <typename Visit>
void for_each_survivor_value(const CompactionEdgeJobInput& input,
                             const SecondaryIndexDeclaration& d, Visit&& visit) {
  input.entries->for_each_edge([&](const MergedEdgeEntry& e) {
    if (e.label_id != d.target.label_id) return;
    const std::optional<PropValue> value = decode_edge_targeted_property(
        source_segment(input, e), e.edge_id, e.source_record_offset, d.target.prop_key);
    if (value) visit(e.edge_id, *value);
  });
}

// Reads every input's sidecar (checked in full before its first read) and keeps, of each, the
// ids whose surviving version came from that input. Nothing when a sidecar found usable a moment
// ago no longer is (the caller rebuilds from the records); a sidecar that fails its check or a
// read is marked failed on its segment and its error thrown.
template <typename ReadInput>
bool merge_from_sidecars(const CompactionEdgeJobInput& input, const SecondaryIndexDeclaration& d,
                         ReadInput&& read_input) {
  for (size_t i = 0; i < input.inputs.size(); ++i) {
    const bool used = use_property_sidecar(*input.inputs[i], d.index_id, Entity::EdgeProperty,
                                           d.kind, SidecarCheck::Full,
                                           [&](ByteSpan payload) { read_input(i, payload); });
    if (!used) return false;
  }
  return true;
}

// The finished entries of the output's sidecar: merged from the inputs' sidecars when
// `from_sidecars`, else (or when that could not be done after all) rebuilt from the records.
EqualityEntries equality_entries_of(const CompactionEdgeJobInput& input,
                                    const SecondaryIndexDeclaration& d, bool from_sidecars) {
  EqualityEntries entries;
  const bool merged = from_sidecars && merge_from_sidecars(input, d, [&](size_t position, ByteSpan payload) {
    const EqualitySidecarHeader header = parse_equality_sidecar_header(payload);
    for (uint64_t g = 0; g < header.group_count; ++g) {
      const uint64_t hash = equality_sidecar_value_hash(payload, g);
      const EqualitySidecarGroup group = read_equality_sidecar_group(
          payload, header.groups_end, equality_sidecar_entry_offset(g));
      std::vector<uint64_t>* ids = nullptr;
      for (uint64_t k = 0; k < group.posting_count; ++k) {
        const uint64_t id = equality_sidecar_posting(payload, group, k);
        if (!input.entries->keeps_edge(position, id)) continue;
        if (ids == nullptr) ids = &entries[hash];
        ids->push_back(id);
      }
    }
  });
  if (!merged) {
    entries.clear();
    for_each_survivor_value(input, d, [&](uint64_t id, const PropValue& v) {
      add_equality_entry(entries, v, id);
    });
  }
  finish_equality_entries(entries);
  return entries;
}

RangeEntries range_entries_of(const CompactionEdgeJobInput& input,
                              const SecondaryIndexDeclaration& d, bool from_sidecars) {
  RangeEntries entries;
  const bool merged = from_sidecars && merge_from_sidecars(input, d, [&](size_t position, ByteSpan payload) {
    const uint64_t n = parse_range_sidecar_header(payload);
    for (uint64_t i = 0; i < n; ++i) {
      const RangeSidecarEntry e = range_sidecar_entry(payload, i);
      if (!input.entries->keeps_edge(position, e.id)) continue;
      entries.push_back({e.key, e.id});
    }
  });
  if (!merged) {
    entries.clear();
    for_each_survivor_value(input, d, [&](uint64_t id, const PropValue& v) {
      add_range_entry(entries, v, id);
    });
  }
  finish_range_entries(entries);
  return entries;
}

bool is_edge_index(const SecondaryIndexDeclaration& d, Kind kind) {
  return d.target.entity == Entity::EdgeProperty && d.kind == kind;
}

}  // namespace

CompactionEdgeJobResult build_compaction_edge_components(const CompactionEdgeJobInput& input) {
  CompactionEdgeJobResult out;
  std::optional<ComponentRecord> degree;
  std::vector<ComponentRecord> sidecars;

  const auto index_input = [&] {
    if (!input.index_lists) return;
    const LargeVector<EdgeRow> rows = rows_in_id_order(*input.entries);
    out.index_input = edge_index_input_of(rows);
  };
  const auto degree_sidecar = [&] {
    std::vector<const DegreeSidecarView*> degree_inputs;
    degree_inputs.reserve(input.inputs.size());
    for (const auto& segment : input.inputs) {
      degree_inputs.push_back(segment->degree_sidecar ? &*segment->degree_sidecar : nullptr);
    }
    degree = merge_degree_sidecars(degree_inputs, input.degree_sidecar_requested, input.segment_dir,
                                   input.segment_id, input.groups[5]);
  };
  const auto property_sidecars = [&] {
    const Digest32& edge_group = input.groups[property_sidecar_source_group(Entity::EdgeProperty)];
    auto write_file = [&](const SecondaryIndexDeclaration& d,
                          const std::function<void(ComponentFileWriter&)>& write_payload) {
      sidecars.push_back(write_property_sidecar_file(input.segment_dir, input.segment_id, d,
                                                     Entity::EdgeProperty, d.kind, edge_group,
                                                     write_payload));
    };
    auto note_reason = [&](const SecondaryIndexDeclaration& d, std::optional<std::string> reason) {
      if (reason) out.fallback_reasons.push_back({d.index_id, std::move(*reason)});
    };

    if (!input.equality.empty()) create_secondary_index_dir(input.segment_dir);
    for (const SecondaryIndexDeclaration* d : input.equality) {
      if (!is_edge_index(*d, Kind::Equality)) continue;
      std::optional<std::string> reason;
      const bool from_sidecars = every_input_has_sidecar(input, *d, reason);
      const EqualityEntries entries = equality_entries_of(input, *d, from_sidecars);
      write_file(*d, [&](ComponentFileWriter& f) { write_equality_sidecar_payload(f, entries); });
      if (d->state == SecondaryIndexState::Ready) {
        out.equality_index_stats.push_back(equality_entries_stats(*d, entries));
      }
      note_reason(*d, std::move(reason));
    }

    if (!input.range.empty()) create_secondary_index_dir(input.segment_dir);
    for (const SecondaryIndexDeclaration* d : input.range) {
      if (!is_edge_index(*d, Kind::Range)) continue;
      std::optional<std::string> reason;
      const bool from_sidecars = every_input_has_sidecar(input, *d, reason);
      const RangeEntries entries = range_entries_of(input, *d, from_sidecars);
      write_file(*d, [&](ComponentFileWriter& f) { write_range_sidecar_payload(f, entries); });
      if (d->state == SecondaryIndexState::Ready) {
        out.range_index_stats.push_back(range_entries_stats(*d, entries));
      }
      note_reason(*d, std::move(reason));
    }
  };
  // The three write nothing the others read: the index lists stay in memory for the container,
  // the degree and property sidecars are files of their own.
  run_jobs(std::array<std::function<void()>, 3>{index_input, degree_sidecar, property_sidecars}, true);

  if (degree) out.records.push_back(std::move(*degree));
  for (auto& r : sidecars) out.records.push_back(std::move(r));
  const auto by_id = [](const auto& a, const auto& b) { return a.index_id < b.index_id; };
  std::stable_sort(out.equality_index_stats.begin(), out.equality_index_stats.end(), by_id);
  std::stable_sort(out.range_index_stats.begin(), out.range_index_stats.end(), by_id);
  return out;
}

}  // namespace quarvelle
