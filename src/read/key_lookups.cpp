#include "read/key_lookups.h"

#include <cstring>
#include <shared_mutex>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "memtable/memtable_read.h"
#include "read/read_internal.h"

namespace quarvelle {

namespace {

using read_internal::Known;

constexpr uint64_t kTripleEntryBytes = 28;
constexpr uint64_t kTripleEntriesOffset = 8;

template <typename T>
T read_checked(const uint8_t* payload, uint64_t payload_len, uint64_t index, uint64_t field,
               const char* width) {
  uint64_t offset = 0;
  if (__builtin_mul_overflow(index, kTripleEntryBytes, &offset) ||
      __builtin_add_overflow(offset, kTripleEntriesOffset + field, &offset)) {
    throw EngineError::corrupt_record(fmt::format("{} offset overflow", width));
  }
  if (offset > payload_len || payload_len - offset < sizeof(T)) {
    throw EngineError::corrupt_record(
        fmt::format("{} read at offset {} exceeds data length {}", width, offset, payload_len));
  }
  T value;
  std::memcpy(&value, payload + offset, sizeof(T));  // the stored form is little-endian, as is the host
  return value;
}

bool on_triple(const EdgeRecord& e, const EdgeTriple& t) {
  return e.from == t.from && e.to == t.to && e.label_id == t.label_id;
}

// The newest visible version of `hit` across the memtables newer than memtable `m`, when it
// still lies on the triple: a newer deletion rejects the hit, a newer live version replaces it.
// Segments newer than a segment hit join here with the segment reader.
std::optional<EdgeRecord> verify_triple_hit(const SourceList& list, size_t m, EdgeRecord hit,
                                            const EdgeTriple& triple) {
  for (size_t newer = 0; newer < m; ++newer) {
    const Memtable& memtable = list.memtable(newer);
    std::shared_lock guard(memtable.lock());
    const auto probe = read_internal::probe_edge(memtable.contents(), hit.id, list.visible_seq);
    if (probe.state == Known::Deleted) return std::nullopt;
    if (probe.state == Known::Live) {
      if (!on_triple(*probe.record, triple)) return std::nullopt;
      return *probe.record;
    }
  }
  if (!on_triple(hit, triple)) return std::nullopt;
  return hit;
}

struct KeyCandidate {
  uint64_t position = 0;
  uint32_t label_id = 0;
  uint64_t node_id = 0;
};

// Keeps a candidate only when the node's newest record is live and still carries the label and
// the key it was found under.
void verify_key_candidates(const SourceList& list, std::span<const NodeKeyLookup> keys,
                           std::span<const KeyCandidate> candidates,
                           std::vector<std::optional<NodeRecord>>& results) {
  std::vector<uint64_t> ids;
  ids.reserve(candidates.size());
  for (const KeyCandidate& c : candidates) ids.push_back(c.node_id);
  read_internal::sort_unique_ids(ids);

  absl::flat_hash_map<uint64_t, absl::InlinedVector<uint32_t, 2>> labels_by_id;
  for (const KeyCandidate& c : candidates) {
    auto& labels = labels_by_id[c.node_id];
    if (std::find(labels.begin(), labels.end(), c.label_id) == labels.end()) labels.push_back(c.label_id);
  }
  const std::vector<NodeMeta> metas = get_node_metas(list, ids);
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (metas[i].state != kNodeMetaLive) continue;
    for (const uint32_t label : labels_by_id[ids[i]]) {
      if (metas[i].labels.contains(label)) {
        kept.push_back(ids[i]);
        break;
      }
    }
  }
  if (kept.empty()) return;
  auto records = source_list_get_node_records(list, kept);
  absl::flat_hash_map<uint64_t, size_t> record_at;
  for (size_t i = 0; i < kept.size(); ++i) record_at.emplace(kept[i], i);
  for (const KeyCandidate& c : candidates) {
    const auto it = record_at.find(c.node_id);
    if (it == record_at.end()) continue;
    const std::optional<NodeRecord>& record = records[it->second];
    if (record && record->labels.contains(c.label_id) && record->key == keys[c.position].key) {
      results[c.position] = *record;
    }
  }
}

}  // namespace

EdgeTriple read_triple_index_entry(const uint8_t* payload, uint64_t payload_len, uint64_t i) {
  EdgeTriple t;
  t.from = read_checked<uint64_t>(payload, payload_len, i, 0, "u64");
  t.to = read_checked<uint64_t>(payload, payload_len, i, 8, "u64");
  t.label_id = read_checked<uint32_t>(payload, payload_len, i, 16, "u32");
  return t;
}

uint64_t read_triple_index_edge_id(const uint8_t* payload, uint64_t payload_len, uint64_t i) {
  return read_checked<uint64_t>(payload, payload_len, i, 20, "u64");
}

std::vector<std::optional<NodeRecord>> resolve_node_keys(const SourceList& list,
                                                         std::span<const NodeKeyLookup> keys) {
  std::vector<std::optional<NodeRecord>> results(keys.size());
  if (keys.empty()) return results;
  const uint64_t seq = list.visible_seq;

  // The active memtable is the newest source: its answer needs no check.
  std::vector<uint64_t> pending;
  for (size_t i = 0; i < keys.size(); ++i) {
    results[i] = memtable_lookup_node_key(*list.active, keys[i].label_id, keys[i].key, seq);
    if (!results[i]) pending.push_back(i);
  }

  std::vector<KeyCandidate> candidates;
  for (size_t m = 1; m < list.memtable_count() && !pending.empty(); ++m) {
    std::vector<uint64_t> still;
    for (const uint64_t position : pending) {
      const NodeKeyLookup& k = keys[position];
      const auto record = memtable_lookup_node_key(list.memtable(m), k.label_id, k.key, seq);
      if (!record) {
        still.push_back(position);
        continue;
      }
      bool deleted_in_newer = false;
      for (size_t newer = 0; newer < m && !deleted_in_newer; ++newer) {
        deleted_in_newer = memtable_node_deleted_at(list.memtable(newer), record->id, seq);
      }
      if (!deleted_in_newer) candidates.push_back({position, k.label_id, record->id});
    }
    pending = std::move(still);
  }
  if (!pending.empty() && !list.segments.empty()) {
    read_internal::segment_reads_unavailable("resolve_node_keys");
  }
  if (!candidates.empty()) verify_key_candidates(list, keys, candidates, results);
  return results;
}

std::optional<EdgeRecord> find_edge_by_triple(const SourceList& list, uint64_t from, uint64_t to,
                                              uint32_t label_id) {
  const EdgeTriple triple{from, to, label_id};
  for (size_t m = 0; m < list.memtable_count(); ++m) {
    auto hit = memtable_find_edge_by_triple(list.memtable(m), from, to, label_id, list.visible_seq);
    if (!hit) continue;
    // A hit that fails the check is stale in this source; an older source may still hold a
    // live edge on the triple, and its hit is checked the same way.
    if (auto verified = verify_triple_hit(list, m, std::move(*hit), triple)) return verified;
  }
  if (!list.segments.empty()) read_internal::segment_reads_unavailable("find_edge_by_triple");
  return std::nullopt;
}

std::vector<std::optional<EdgeRecord>> find_edges_by_triples(const SourceList& list,
                                                             std::span<const EdgeTriple> triples) {
  std::vector<std::optional<EdgeRecord>> results(triples.size());
  if (triples.empty()) return results;
  std::vector<PositionedTriple> pending;
  pending.reserve(triples.size());
  for (size_t i = 0; i < triples.size(); ++i) {
    pending.push_back({i, triples[i].from, triples[i].to, triples[i].label_id});
  }
  for (size_t m = 0; m < list.memtable_count() && !pending.empty(); ++m) {
    memtable_resolve_edge_triples(list.memtable(m), pending, list.visible_seq, results);
    // Rebuilt from the entries asked, in their order: answered ones that fail the check of
    // their edge's newest version go on to the older sources like unanswered ones.
    std::vector<PositionedTriple> still;
    for (const PositionedTriple& p : pending) {
      std::optional<EdgeRecord>& result = results[p.position];
      if (result) result = verify_triple_hit(list, m, std::move(*result), {p.from, p.to, p.label_id});
      if (!result) still.push_back(p);
    }
    pending = std::move(still);
  }
  if (!pending.empty() && !list.segments.empty()) {
    read_internal::segment_reads_unavailable("find_edges_by_triples");
  }
  return results;
}

}  // namespace quarvelle
