/*
 * Collects the key, label and timestamp index data of a segment's nodes, encodes it as packed
 * components and passes declared property indexes on to a sidecar writer. The collecting functions
 * put their lists in index order, and the encoders write what they are given without sorting or
 * checking it. Encoding is described by a list of producers, which one append function runs in
 * turn and the other runs ahead on jobs while still appending in list order. Producers refer to
 * their input rather than copying it, so the input must outlive the append.
 */
#include "segment/node_index_components.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/utf8.h"
#include "segment/key_index_layout.h"
#include "segment/ordered_pieces.h"
#include "segment/payload_stream.h"
#include "segment/record_components.h"

namespace quarvelle {

namespace {

// Decides whether a key can be shown in the duplicate key error, since keys may hold arbitrary
// bytes. An empty string counts as valid.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Scalar scalar = utf8_decode_at(s, i);
    if (!scalar.valid) return false;
    i += scalar.width;
  }
  return true;
}

// Unsigned byte order with a prefix first: what std::string_view's compare gives.
bool key_entry_less(const KeyIndexEntry& a, const KeyIndexEntry& b) {
  // Label first, then key, so nodes sharing both end up next to each other, which the duplicate
  // check relies on. Label 1 with "b" sorts before label 2 with "a", and under one label "ab"
  // sorts before "abc".
  if (a.label_id != b.label_id) return a.label_id < b.label_id;
  if (const int c = a.key.compare(b.key); c != 0) return c < 0;
  return a.node_id < b.node_id;
}

ComponentDependency source_group(const SourceGroupDigests& groups, uint8_t group) {
  return {ComponentDependency::SourceGroup{group, groups[group]}};
}

// Stable, so entries with the same index id keep the order the writer gave them.
void sort_stats(std::vector<IndexPlannerStatsRef>& stats) {
  std::stable_sort(stats.begin(), stats.end(),
                   [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
}

}  // namespace

void write_label_index(ComponentPayloadWriter& out, std::span<const LabelGroup> groups) {
  PayloadStream s(out);
  using namespace label_index;
  s.u64(groups.size());
  // Offsets count from the start of the payload, so the first group's postings begin right after
  // the group table. For groups of 2 and 3 ids, the second offset is postings_at(2) plus two
  // postings.
  uint64_t offset = postings_at(groups.size());
  for (const auto& g : groups) {
    uint8_t* at = s.claim(kGroupSize);
    put_le<uint32_t>(at + kLabelIdAt, g.label_id);
    put_le<uint64_t>(at + kPostingsOffsetAt, offset);
    put_le<uint32_t>(at + kPostingCountAt, static_cast<uint32_t>(g.ids.size()));
    offset += kPostingSize * static_cast<uint64_t>(g.ids.size());
  }
  // The ids must follow in the same group order, one u64 per kPostingSize counted above, or the
  // offsets already written would point elsewhere.
  for (const auto& g : groups) {
    for (uint64_t id : g.ids) s.u64(id);
  }
  s.flush();
}

void write_time_index_entries(ComponentPayloadWriter& out, std::span<const TimeIndexEntry> entries) {
  PayloadStream s(out);
  s.u64(entries.size());
  // Fields go out as label, time, id, which is the sort order of the entries and not the order of
  // the struct's fields.
  for (const auto& e : entries) {
    s.u32(e.label_id);
    s.i64(e.time);
    s.u64(e.id);
  }
  s.flush();
}

void append_index_components(SegmentCoreWriter& core, const SourceGroupDigests& groups,
                             std::span<const IndexComponent> components) {
  // Each payload is produced once, and its digest fed beside the container's on a thread of
  // its own. Producing it a second time only for its digest read every merged input again.
  for (const IndexComponent& c : components) {
    core.append_packed_component_deferred(ComponentKey::of(c.kind),
                                          {source_group(groups, c.source_group)}, c.writer_name,
                                          c.produce);
  }
}

// Returns functions that write the payloads; nothing is encoded until one is called. Each holds a
// reference to `input`, which therefore has to stay alive and unchanged until the last of them has
// run.
std::vector<IndexComponent> node_index_components(const NodeIndexInput& input) {
  std::vector<IndexComponent> out;
  out.push_back({ComponentKind::KeyIndex, 0, "flush.key_index", [&input](ComponentPayloadWriter& w) {
                   PayloadStream s(w);
                   const auto& entries = input.key_entries;
                   using namespace key_index;
                   s.u64(entries.size());
                   // The offset table is written before the entries, so positions are summed from
                   // the stored entry sizes. Each entry_size has to equal the fixed header plus
                   // the key bytes written below: with keys of 3 and 5 bytes, the second offset is
                   // entries_at(2) plus the size of an entry with a 3-byte key.
                   uint64_t offset = entries_at(entries.size());
                   for (const auto& e : entries) {
                     s.u64(offset);
                     offset += e.entry_size;
                   }
                   for (const auto& e : entries) {
                     uint8_t* at = s.claim(kKeyAt);
                     put_le<uint32_t>(at + kLabelIdAt, e.label_id);
                     put_le<uint64_t>(at + kNodeIdAt, e.node_id);
                     put_le<uint16_t>(at + kKeyLenAt, static_cast<uint16_t>(e.key.size()));
                     s.bytes(ByteSpan(reinterpret_cast<const uint8_t*>(e.key.data()), e.key.size()));
                   }
                   s.flush();
                 }});
  out.push_back({ComponentKind::NodeLabelIndex, 0, "flush.node_label_index",
                 [&input](ComponentPayloadWriter& w) { write_label_index(w, input.label_groups); }});
  out.push_back({ComponentKind::TimestampIndex, 0, "flush.timestamp_index",
                 [&input](ComponentPayloadWriter& w) { write_time_index_entries(w, input.time_entries); }});
  return out;
}

// Encodes the payloads on jobs while this thread appends them in list order, so the container's
// layout does not depend on which job ends first. The producers run at the same time as each other
// and must not share state they change.
void append_index_components_produced_ahead(SegmentCoreWriter& core, const SourceGroupDigests& groups,
                                            std::span<const IndexComponent> components) {
  // Sized once and not grown afterwards, because running jobs write into its elements.
  std::vector<ByteBuffer> payloads(components.size());
  // Declared after the payloads they fill, so that they end first.
  std::vector<std::unique_ptr<PieceJob>> jobs(components.size());
  size_t started = 0;
  for (size_t i = 0; i < components.size(); ++i) {
    // Keeps jobs started up to kPiecesAhead past the component being appended. Were that 2, with
    // five components, the first round would start 0, 1 and 2, the second 3 and the third 4. At
    // most kPiecesAhead + 1 payloads are thus held at once.
    for (; started < components.size() && started <= i + kPiecesAhead; ++started) {
      // The index is captured by value because `started` moves on while the job runs.
      jobs[started] = std::make_unique<PieceJob>([&, c = started] {
        ComponentPayloadWriter w = ComponentPayloadWriter::staging(payloads[c]);
        components[c].produce(w);
      });
    }
    // A producer's error surfaces here on the calling thread, when its turn comes; the components
    // before it have been appended by then.
    if (const std::exception_ptr error = jobs[i]->join()) std::rethrow_exception(error);
    jobs[i].reset();
    const IndexComponent& c = components[i];
    core.append_packed_component_deferred(ComponentKey::of(c.kind),
                                          {source_group(groups, c.source_group)}, c.writer_name,
                                          [&](ComponentPayloadWriter& w) { w.write_component_bytes(payloads[i]); });
    // Swapping with an empty buffer gives the memory back now instead of at the end of the
    // function, which keeps the bound on payloads held.
    ByteBuffer().swap(payloads[i]);
  }
}

void write_node_label_key_timestamp_indexes(SegmentCoreWriter& core,
                                            const SourceGroupDigests& groups,
                                            const NodeIndexInput& input) {
  // The temporary list lives until the end of this call, long enough for the span that views it.
  append_index_components(core, groups, node_index_components(input));
}

LargeVector<KeyIndexEntry> collect_node_key_entries(const FlushNodeMap& nodes) {
  size_t count = 0;
  // Checks the keys and counts one entry per label of each node, so a node with three labels adds
  // three. An oversized key is refused before anything is collected.
  for (const auto& [id, node] : nodes) {
    if (node.key.size() > kMaxNodeKeyBytes) {
      throw EngineError::serialization(
          fmt::format("node key exceeds maximum length of {} bytes", kMaxNodeKeyBytes));
    }
    count += node.labels.size();
  }
  LargeVector<KeyIndexEntry> entries;
  entries.reserve(count);
  for (const auto& [id, node] : nodes) {
    for (uint32_t label : node.labels.ids()) {
      entries.push_back({node.key, id, static_cast<uint32_t>(key_index::entry_size(node.key.size())), label});
    }
  }
  sort_and_check_node_key_entries(entries);
  return entries;
}

void sort_and_check_node_key_entries(LargeVector<KeyIndexEntry>& entries) {
  std::sort(entries.begin(), entries.end(), key_entry_less);
  for (size_t i = 1; i < entries.size(); ++i) {
    const auto& a = entries[i - 1];
    const auto& b = entries[i];
    // One pass over neighbours is enough after the sort. Nodes 7 and 9 with the same key under
    // label 3 are refused, while the same key under labels 3 and 4 is allowed, and so is a
    // repeated entry of one node.
    if (a.label_id == b.label_id && a.key == b.key && a.node_id != b.node_id) {
      throw EngineError::invalid_operation(fmt::format(
          "duplicate live node key membership for label {} and key '{}'", b.label_id,
          valid_utf8(b.key) ? std::string(b.key) : std::string("<invalid utf8>")));
    }
  }
}

std::vector<LabelGroup> snapshot_node_label_groups(const Memtable& memtable) {
  std::vector<LabelGroup> groups;
  {
    // The shared lock covers only the copying; the sorting below works on the copies after it is
    // released.
    std::shared_lock guard(memtable.lock());
    const auto& postings = memtable.contents().node_label_postings;
    groups.reserve(postings.size());
    for (const auto& [label, members] : postings) {
      LabelGroup g{label, {}};
      g.ids.reserve(members.size());
      for (const auto& [id, state] : members) {
        // Only ids whose state is current are taken, and a label left with none gets no group, so
        // the index holds no empty groups.
        if (state.current()) g.ids.push_back(id);
      }
      if (!g.ids.empty()) groups.push_back(std::move(g));
    }
  }
  for (auto& g : groups) std::sort(g.ids.begin(), g.ids.end());
  std::sort(groups.begin(), groups.end(),
            [](const LabelGroup& a, const LabelGroup& b) { return a.label_id < b.label_id; });
  return groups;
}

LargeVector<TimeIndexEntry> snapshot_node_time_entries(const Memtable& memtable) {
  LargeVector<TimeIndexEntry> entries;
  // Held for the whole walk. The list is returned as read, so its order rests entirely on the
  // table's.
  std::shared_lock guard(memtable.lock());
  // The ordered table is already in (label, time, node) order, each key once.
  for (const auto& [key, state] : memtable.contents().node_label_times) {
    if (state.current()) entries.push_back({key.updated_at, key.label_id, key.node_id});
  }
  return entries;
}

PropertySidecarResult write_flush_property_sidecars(const PropertySidecarRequest& request,
                                                    const FlushPropertySidecarWriter* writer) {
  // With nothing declared a null writer is fine; it becomes an error only when there is an index
  // to build.
  if (request.equality.empty() && request.range.empty()) return {};
  if (writer == nullptr) {
    throw EngineError::invalid_operation(
        "declared property indexes cannot be flushed without a property sidecar writer");
  }
  PropertySidecarResult result = writer->write_flush_property_sidecars(request);
  sort_stats(result.equality_index_stats);
  sort_stats(result.range_index_stats);
  return result;
}

// Keys come from the node map, labels and times from the memtable, and the two snapshots lock it
// separately. The lists describe one state only if neither source changes during the call.
NodeIndexInput collect_flush_node_index_input(const FlushNodeMap& nodes, const Memtable& memtable) {
  NodeIndexInput out;
  out.key_entries = collect_node_key_entries(nodes);
  out.label_groups = snapshot_node_label_groups(memtable);
  out.time_entries = snapshot_node_time_entries(memtable);
  return out;
}

PropertySidecarResult write_side_property_sidecars(const FlushSideInput& side,
                                                   SecondaryIndexTarget::Entity target,
                                                   uint8_t group) {
  PropertySidecarRequest request;
  request.segment_dir = side.segment_dir;
  request.segment_id = side.segment_id;
  request.target = target;
  request.equality = side.equality;
  request.range = side.range;
  request.memtable = side.memtable;
  // The same `group` picks the number and its digest, so the two recorded with the sidecars belong
  // together.
  request.source_group = {group, side.groups[group]};
  return write_flush_property_sidecars(request, side.sidecars);
}

// Property sidecars only: the key, label and timestamp indexes are not written here. Without
// declared node property indexes the output stays empty.
NodeSideOutput build_flush_node_side(const FlushSideInput& input) {
  NodeSideOutput out;
  PropertySidecarResult sidecars =
      write_side_property_sidecars(input, SecondaryIndexTarget::Entity::NodeProperty, 2);
  out.records = std::move(sidecars.records);
  out.equality_index_stats = std::move(sidecars.equality_index_stats);
  out.range_index_stats = std::move(sidecars.range_index_stats);
  return out;
}

}  // namespace quarvelle
