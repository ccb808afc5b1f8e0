/*
 * Derives the node side of a compacted segment from the surviving nodes and the input segments:
 * key, label and time lists in memory, and a property sidecar file per declared node index. For
 * each declaration a choice comes first: its entries are carried over from the inputs' sidecars
 * when every input has a usable one, and are otherwise decoded from the surviving records.
 * Carry-over can still give up part way, and the records are then read after all. An item's source
 * position ties this together: it selects the input whose record is read, and it decides which
 * input's sidecar may speak for the node.
 */
#include "index/compaction_node_side.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "index/flush_sidecars.h"
#include "segment/key_index_layout.h"
#include "segment/node_reads.h"
#include "segment/property_sidecar_checks.h"
#include "segment/property_sidecar_write.h"
#include "segment/record_layout.h"
#include "segment/sidecar_caches.h"

namespace quarvelle {

namespace {

using Entity = SecondaryIndexTarget::Entity;
using Segments = std::span<const std::shared_ptr<const SegmentView>>;

// Sidecars depend on the node records' source group.
constexpr uint8_t kNodeSourceGroup = 2;

[[noreturn]] void corrupt(std::string message) {
  throw EngineError::corrupt_record(std::move(message));
}

// The position is checked before it indexes the list. A bad one is an invalid operation, unlike
// the corrupt-record errors raised when stored bytes disagree with the merge.
const SegmentView& source_of(Segments segments, const MergedNodeItem& item) {
  if (item.source_position >= segments.size()) {
    throw EngineError::invalid_operation(
        fmt::format("node {} source position {} is outside the {} input segments", item.node_id,
                    item.source_position, segments.size()));
  }
  return *segments[item.source_position];
}

// The binary search relies on the item's label ids being ascending; in an unsorted list a label
// could be missed and the node left out of that label's sidecars.
bool has_label(const MergedNodeItem& item, uint32_t label) {
  const auto ids = item.label_ids();
  return std::binary_search(ids.begin(), ids.end(), label);
}

// The key of each item read from its source record, checked against what the merge recorded.
void append_key_entries(Segments segments, const MergedNodeItem& item,
                        LargeVector<KeyIndexEntry>& out) {
  const ByteSpan payload = component_bytes(source_of(segments, item).node_records);
  const uint64_t id = item.node_id;
  const uint64_t start = item.record_offset;
  uint64_t end = 0;
  // The span comes from the merge's metadata, not from the record. Wrap-around is ruled out first,
  // because a wrapped end would be a small number and could pass the length test that follows.
  if (__builtin_add_overflow(start, uint64_t{item.record_len}, &end)) {
    corrupt(fmt::format("node {} source record span overflow", id));
  }
  if (end > payload.size()) {
    corrupt(fmt::format("node {} source record span [{}, {}) exceeds source mmap length {}", id,
                        start, end, payload.size()));
  }
  if (start >= end) corrupt(fmt::format("node {} source record is empty", id));
  const uint64_t n = payload[start + node_record::kLabelCountAt];
  // The label count decides where the key length lies, so it has to agree with the metadata before
  // an offset is computed from it.
  if (n != item.label_count) {
    corrupt(fmt::format("node {} raw label count {} does not match metadata label count {}", id, n,
                        item.label_count));
  }
  uint64_t p = 0;
  if (__builtin_add_overflow(start, node_record::key_len_at(n), &p)) {
    corrupt(fmt::format("node {} key length offset overflow", id));
  }
  uint64_t k0 = 0;
  if (__builtin_add_overflow(p, node_record::kKeyLenSize, &k0)) {
    corrupt(fmt::format("node {} key start offset overflow", id));
  }
  // `k0` is the first byte after the length field, so this test has to come before the length is
  // read. Equality is allowed: a record may end right there when its key is empty.
  if (k0 > end) corrupt(fmt::format("node {} key length field exceeds source record span", id));
  const uint64_t len = read_u16_at(payload, p);
  if (len != item.key_len) {
    corrupt(fmt::format("node {} raw key length {} does not match metadata key length {}", id, len,
                        item.key_len));
  }
  uint64_t k1 = 0;
  if (__builtin_add_overflow(k0, len, &k1)) corrupt(fmt::format("node {} key end offset overflow", id));
  // With `k0` at 120 and a length of 5, `k1` is 125, one past the last key byte, and a record
  // ending at 125 still passes.
  if (k1 > end) {
    corrupt(fmt::format("node {} key bytes [{}, {}) exceed source record span ending at {}", id, k0,
                        k1, end));
  }
  // The key is a view of the source record's bytes, not a copy, so the entries must not be used
  // after the input segments' bytes are gone.
  const std::string_view key(reinterpret_cast<const char*>(payload.data() + k0), len);
  const auto size = static_cast<uint32_t>(key_index::entry_size(len));
  // One entry per label, all sharing the same key view and size: a node with three labels adds
  // three entries, one without labels adds none.
  for (uint32_t label : item.label_ids()) out.push_back({key, id, size, label});
}

LargeVector<KeyIndexEntry> collect_key_entries(Segments segments,
                                               std::span<const MergedNodeItem> items) {
  // Labels are counted first so that the list is allocated once: nodes with 2 and 3 labels reserve
  // 5 entries. Sorting and checking cover the whole list, so they follow the last append.
  size_t count = 0;
  for (const MergedNodeItem& item : items) count += item.label_ids().size();
  LargeVector<KeyIndexEntry> entries;
  entries.reserve(count);
  for (const MergedNodeItem& item : items) append_key_entries(segments, item, entries);
  sort_and_check_node_key_entries(entries);
  return entries;
}

// The ordered map yields the groups ascending by label. Node 7 with labels {1, 3} and node 4 with
// label {3} give 1: [7] and 3: [4, 7].
std::vector<LabelGroup> collect_label_postings(std::span<const MergedNodeItem> items) {
  std::map<uint32_t, LargeVector<uint64_t>> lists;
  for (const MergedNodeItem& item : items) {
    for (uint32_t label : item.label_ids()) lists[label].push_back(item.node_id);
  }
  std::vector<LabelGroup> out;
  out.reserve(lists.size());
  for (auto& [label, ids] : lists) {
    // Items may come in any id order. The sort also has to precede the removal of duplicates,
    // which only drops equal neighbours.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    out.push_back({label, std::move(ids)});
  }
  return out;
}

LargeVector<TimeIndexEntry> collect_time_entries(std::span<const MergedNodeItem> items) {
  LargeVector<TimeIndexEntry> out;
  size_t count = 0;
  for (const MergedNodeItem& item : items) count += item.label_ids().size();
  out.reserve(count);
  for (const MergedNodeItem& item : items) {
    for (uint32_t label : item.label_ids()) out.push_back({item.updated_at, label, item.node_id});
  }
  // The label ranks above the time: label 1 at time 50 comes before label 2 at time 10. The id
  // settles equal times, so the result does not depend on the order of the items.
  std::sort(out.begin(), out.end(), [](const TimeIndexEntry& a, const TimeIndexEntry& b) {
    if (a.label_id != b.label_id) return a.label_id < b.label_id;
    if (a.time != b.time) return a.time < b.time;
    return a.id < b.id;
  });
  return out;
}

void create_sidecar_dir(const std::filesystem::path& segment_dir) {
  // A directory that already exists is no error here, so the equality and range builders can both
  // call this for the same segment.
  std::error_code ec;
  std::filesystem::create_directories(segment_dir / kSecondaryIndexDirName, ec);
  if (ec) throw EngineError::io_from_errno(ec.value());
}

// The reason a Ready declaration is derived again when an input's sidecar is not available:
// the verdict's reason when the component was refused, none when it is merely absent.
std::optional<std::string> unavailable_reason(const SegmentView& segment,
                                              const SecondaryIndexDeclaration& d) {
  const ComponentAvailability verdict = component_status(
      segment.components, sidecar_component_key(d.index_id, Entity::NodeProperty, d.kind));
  if (sidecar_state_for(verdict) == SidecarState::Unavailable) return verdict.reason;
  return std::nullopt;
}

// How a declaration's entries are obtained.
struct Choice {
  // False until every input has passed, so an early return means that the entries are derived from
  // the records.
  bool carry_over = false;
  std::optional<std::string> reason;  // of a Ready declaration derived again
};

// The first input without a usable sidecar settles the choice, since its surviving nodes would be
// missing from a carried-over result. A Failed declaration is derived without looking at any input
// and without a reason. With no inputs at all the choice is carry-over, which then yields no
// entries.
Choice choose_equality(Segments segments, const SecondaryIndexDeclaration& d) {
  Choice choice;
  if (d.state == SecondaryIndexState::Failed) return choice;
  const bool ready = d.state == SecondaryIndexState::Ready;
  for (const auto& segment : segments) {
    if (load_equality_sidecar_cache(*segment, d.index_id, Entity::NodeProperty)) continue;
    if (ready) choice.reason = unavailable_reason(*segment, d);
    return choice;
  }
  choice.carry_over = true;
  return choice;
}

// Follows the equality choice, except that the refresh may throw. An EngineError from it becomes
// the reason for deriving again instead of ending the job; other exceptions pass through.
Choice choose_range(Segments segments, const SecondaryIndexDeclaration& d) {
  Choice choice;
  if (d.state == SecondaryIndexState::Failed) return choice;
  const bool ready = d.state == SecondaryIndexState::Ready;
  for (const auto& segment : segments) {
    {
      // Refreshed from the file, not from what an earlier check left cached.
      std::lock_guard lock(segment->range_sidecars.lock);
      // The lock covers only this removal and is released before the refresh below.
      take_sidecar_cache_entry(segment->range_sidecars, d.index_id, Entity::NodeProperty);
    }
    bool usable = false;
    try {
      usable = refresh_range_sidecar_cache(*segment, d.index_id, Entity::NodeProperty);
    } catch (const EngineError& e) {
      if (ready) choice.reason = e.display();
      return choice;
    }
    if (usable) continue;
    if (ready) choice.reason = unavailable_reason(*segment, d);
    return choice;
  }
  choice.carry_over = true;
  return choice;
}

// Node id to the position of the input holding its surviving version, for the nodes carrying
// the label: an input's sidecar speaks only for the nodes whose version it supplied.
using NodeSources = absl::flat_hash_map<uint64_t, uint64_t>;

// Labels are those of the surviving version, so a node that has lost the label is absent here, and
// old postings for it are dropped during carry-over.
NodeSources node_sources_of(std::span<const MergedNodeItem> items, uint32_t label) {
  NodeSources sources;
  for (const MergedNodeItem& item : items) {
    if (has_label(item, label)) sources.emplace(item.node_id, item.source_position);
  }
  return sources;
}

// If node 7 is listed by inputs 0 and 2 and its surviving version came from input 2, the posting
// from input 0 is refused and the one from input 2 kept.
bool supplied_by(const NodeSources& sources, uint64_t node_id, uint64_t position) {
  const auto it = sources.find(node_id);
  return it != sources.end() && it->second == position;
}

// Carry-over from every input's sidecar, checked in full once per open input. False when an
// input's sidecar has gone from its cache and cannot be opened again since the choice was made:
// the caller derives the declaration again, so that every surviving node is still covered.
bool carry_over_equality(Segments segments, std::span<const MergedNodeItem> items,
                         const SecondaryIndexDeclaration& d, EqualityEntries& entries) {
  const NodeSources sources = node_sources_of(items, d.target.label_id);
  for (uint64_t position = 0; position < segments.size(); ++position) {
    const bool read = use_property_sidecar(
        *segments[position], d.index_id, Entity::NodeProperty, SecondaryIndexKind::Equality,
        SidecarCheck::Full, [&](ByteSpan payload) {
          const EqualitySidecarHeader header = parse_equality_sidecar_header(payload);
          for (uint64_t g = 0; g < header.group_count; ++g) {
            // Groups with the same hash are joined across inputs: [3, 8] from one and [5] from the
            // next become [3, 8, 5]. The caller sorts the ids afterwards.
            const uint64_t hash = equality_sidecar_value_hash(payload, g);
            const EqualitySidecarGroup group = read_equality_sidecar_group(
                payload, header.groups_end, equality_sidecar_entry_offset(g));
            // Every group the inputs list is kept, even when none of its nodes survives here.
            std::vector<uint64_t>& ids = entries[hash];
            // No surviving node carries the label, so no posting can qualify. The test stands
            // after the group's creation so that the empty group is still kept.
            if (sources.empty()) continue;
            for (uint64_t k = 0; k < group.posting_count; ++k) {
              const uint64_t id = equality_sidecar_posting(payload, group, k);
              if (supplied_by(sources, id, position)) ids.push_back(id);
            }
          }
        });
    // What earlier inputs added stays in `entries`, so the caller has to clear them before
    // deriving.
    if (!read) return false;
  }
  return true;
}

// Entries are appended input by input and are not in overall key order until the caller finishes
// them. Unlike in the equality case, a value whose nodes are all gone leaves nothing behind.
bool carry_over_range(Segments segments, std::span<const MergedNodeItem> items,
                      const SecondaryIndexDeclaration& d, RangeEntries& entries) {
  const NodeSources sources = node_sources_of(items, d.target.label_id);
  for (uint64_t position = 0; position < segments.size(); ++position) {
    const bool read = use_property_sidecar(
        *segments[position], d.index_id, Entity::NodeProperty, SecondaryIndexKind::Range,
        SidecarCheck::Full, [&](ByteSpan payload) {
          const uint64_t count = parse_range_sidecar_header(payload);
          for (uint64_t i = 0; i < count; ++i) {
            const RangeSidecarEntry e = range_sidecar_entry(payload, i);
            if (supplied_by(sources, e.id, position)) entries.push_back({e.key, e.id});
          }
        });
    if (!read) return false;
  }
  return true;
}

// Calls `visit(node_id, value)` with the declared property of every surviving node carrying
// the label that has it, read from its surviving record.
template <typename Visit>
void for_each_surviving_value(Segments segments, std::span<const MergedNodeItem> items,
                              const SecondaryIndexDeclaration& d, Visit&& visit) {
  for (const MergedNodeItem& item : items) {
    // Tested before decoding, so records of nodes without the label are not read for this
    // declaration.
    if (!has_label(item, d.target.label_id)) continue;
    const std::optional<PropValue> value = decode_node_targeted_property(
        source_of(segments, item), item.node_id, item.record_offset, d.target.prop_key);
    if (value) visit(item.node_id, *value);
  }
}

// The declaration lists may also name other entities or kinds; the builders pass over those.
bool is_node_declaration(const SecondaryIndexDeclaration& d, SecondaryIndexKind kind) {
  return d.target.entity == Entity::NodeProperty && d.kind == kind;
}

void build_equality_sidecars(const NodeSidecarJobInput& input, NodeSidecarJobOutput& out) {
  // An empty list creates no directory, whereas a list whose declarations are all passed over
  // still does.
  if (input.equality_declarations.empty()) return;
  create_sidecar_dir(input.segment_dir);
  for (const SecondaryIndexDeclaration* d : input.equality_declarations) {
    if (!is_node_declaration(*d, SecondaryIndexKind::Equality)) continue;
    const Choice choice = choose_equality(input.input_segments, *d);
    EqualityEntries entries;
    bool carried = choice.carry_over &&
                   carry_over_equality(input.input_segments, input.items, *d, entries);
    // Also reached when carry-over stopped part way. Without the clear, nodes already taken from
    // earlier inputs would be added a second time from their records.
    if (!carried) {
      entries.clear();
      for_each_surviving_value(input.input_segments, input.items, *d,
                               [&](uint64_t id, const PropValue& v) { add_equality_entry(entries, v, id); });
    }
    // Needed on both paths: carried ids arrive input by input, derived ones in item order.
    sort_equality_entry_ids(entries);
    out.component_records.push_back(write_new_equality_sidecar(
        input.segment_dir, input.segment_id, *d, input.source_identity.groups[kNodeSourceGroup],
        entries));
    // A sidecar is written whatever the declaration's state, but only a Ready one contributes
    // statistics.
    if (d->state == SecondaryIndexState::Ready) {
      out.equality_stats.push_back(equality_entries_stats(*d, entries));
    }
    if (choice.reason) out.equality_rebuild_reasons.push_back({d->index_id, *choice.reason});
  }
}

// Takes the same steps as the equality builder. Both append to the same component records, so the
// order in which they are called is the order of the records.
void build_range_sidecars(const NodeSidecarJobInput& input, NodeSidecarJobOutput& out) {
  if (input.range_declarations.empty()) return;
  create_sidecar_dir(input.segment_dir);
  for (const SecondaryIndexDeclaration* d : input.range_declarations) {
    if (!is_node_declaration(*d, SecondaryIndexKind::Range)) continue;
    const Choice choice = choose_range(input.input_segments, *d);
    RangeEntries entries;
    bool carried = choice.carry_over &&
                   carry_over_range(input.input_segments, input.items, *d, entries);
    if (!carried) {
      entries.clear();
      for_each_surviving_value(input.input_segments, input.items, *d,
                               [&](uint64_t id, const PropValue& v) { add_range_entry(entries, v, id); });
    }
    // Runs after either path and before the entries are written or measured, as both leave them in
    // the order of arrival.
    finish_range_entries(entries);
    out.component_records.push_back(write_new_range_sidecar(
        input.segment_dir, input.segment_id, *d, input.source_identity.groups[kNodeSourceGroup],
        entries));
    if (d->state == SecondaryIndexState::Ready) {
      out.range_stats.push_back(range_entries_stats(*d, entries));
    }
    if (choice.reason) out.range_rebuild_reasons.push_back({d->index_id, *choice.reason});
  }
}

}  // namespace

// Moves the three lists out, so it is meant to be called once; component records, statistics and
// rebuild reasons stay in place.
NodeIndexInput NodeSidecarJobOutput::take_index_input() {
  NodeIndexInput in;
  in.key_entries = std::move(key_entries);
  in.label_groups = std::move(label_postings);
  in.time_entries = std::move(timestamp_entries);
  return in;
}

NodeSidecarJobOutput build_segment_secondary_sidecars(const NodeSidecarJobInput& input) {
  NodeSidecarJobOutput out;
  // Collected before any sidecar is written, so a record that fails the key checks ends the job
  // before it has created a file.
  out.key_entries = collect_key_entries(input.input_segments, input.items);
  out.label_postings = collect_label_postings(input.items);
  build_equality_sidecars(input, out);
  build_range_sidecars(input, out);
  out.timestamp_entries = collect_time_entries(input.items);
  const auto by_index = [](const auto& a, const auto& b) { return a.index_id < b.index_id; };
  // Statistics are put in index id order while component records keep declaration order:
  // declarations 9 and 4 give statistics 4, 9 but records 9, 4. Equal ids keep their declaration
  // order.
  std::stable_sort(out.equality_stats.begin(), out.equality_stats.end(), by_index);
  std::stable_sort(out.range_stats.begin(), out.range_stats.end(), by_index);
  return out;
}

// Builds the three lists only, in memory, and writes no file.
NodeIndexInput collect_node_index_input(Segments segments, std::span<const MergedNodeItem> items) {
  NodeIndexInput in;
  in.key_entries = collect_key_entries(segments, items);
  in.label_groups = collect_label_postings(items);
  in.time_entries = collect_time_entries(items);
  return in;
}

// The counterpart that writes only the property sidecars. The key, label and time lists stay
// empty, so take_index_input on this result returns empty lists.
NodeSidecarJobOutput build_node_property_sidecars(const NodeSidecarJobInput& input) {
  NodeSidecarJobOutput out;
  build_equality_sidecars(input, out);
  build_range_sidecars(input, out);
  const auto by_index = [](const auto& a, const auto& b) { return a.index_id < b.index_id; };
  std::stable_sort(out.equality_stats.begin(), out.equality_stats.end(), by_index);
  std::stable_sort(out.range_stats.begin(), out.range_stats.end(), by_index);
  return out;
}

}  // namespace quarvelle
