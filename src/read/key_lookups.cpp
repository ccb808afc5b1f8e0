#include "read/key_lookups.h"

#include <bit>
#include <cstring>
#include <limits>
#include <tuple>
#include <shared_mutex>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "memtable/memtable_read.h"
#include "read/read_internal.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"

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

// The newest visible version of `hit`, found in segment `s`, across every source newer than
// it: a deletion in a memtable or a newer segment rejects the hit, and a newer version stands
// only while it still lies on the triple.
std::optional<EdgeRecord> verify_segment_triple_hit(const SourceList& list, size_t s, EdgeRecord hit,
                                                    const EdgeTriple& triple) {
  if (is_shadowed_by_newer_tombstone(list, hit.id, s)) return std::nullopt;
  auto verified = verify_triple_hit(list, list.memtable_count(), std::move(hit), triple);
  if (!verified) return std::nullopt;
  for (size_t newer = 0; newer < s; ++newer) {
    if (auto version = read_edge_by_id(*list.segments[newer], verified->id)) {
      if (!on_triple(*version, triple)) return std::nullopt;
      return version;
    }
  }
  return verified;
}

// The triple index of a segment as (payload, entry count); no entries without the component,
// with a payload shorter than the count, or with a count of 0.
struct TripleIndex {
  const uint8_t* payload = nullptr;
  uint64_t length = 0;
  uint64_t count = 0;

  EdgeTriple at(uint64_t i) const { return read_triple_index_entry(payload, length, i); }
  uint64_t edge_id(uint64_t i) const { return read_triple_index_edge_id(payload, length, i); }
};

TripleIndex triple_index_of(const SegmentView& segment) {
  const ByteSpan bytes = component_bytes(segment.edge_triple_index);
  if (bytes.size() < 8) return {};
  return TripleIndex{bytes.data(), bytes.size(), read_u64_at(bytes, 0)};
}

bool triple_less(const EdgeTriple& a, const EdgeTriple& b) {
  return std::tie(a.from, a.to, a.label_id) < std::tie(b.from, b.to, b.label_id);
}

bool same_triple(const EdgeTriple& a, const EdgeTriple& b) {
  return a.from == b.from && a.to == b.to && a.label_id == b.label_id;
}

// The first entry not below `t` (upper: the first entry above it).
uint64_t triple_partition(const TripleIndex& index, const EdgeTriple& t, bool upper) {
  uint64_t lo = 0;
  uint64_t hi = index.count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const EdgeTriple e = index.at(mid);
    if (upper ? !triple_less(t, e) : triple_less(e, t)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

EdgeTriple triple_of(const PositionedTriple& p) { return {p.from, p.to, p.label_id}; }

// For pending triples sorted ascending: the lowest entry carrying each one, or nothing. One
// merged walk over the entries when the probed span is small against a bisection per distinct
// triple, else those bisections; repeated triples share the first one's answer.
std::vector<std::optional<uint64_t>> search_triple_index(const TripleIndex& index,
                                                         std::span<const PositionedTriple> pending) {
  std::vector<std::optional<uint64_t>> hits(pending.size());
  if (index.count == 0 || pending.empty()) return hits;
  uint64_t distinct = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    distinct += (i == 0 || !same_triple(triple_of(pending[i]), triple_of(pending[i - 1])));
  }
  bool walk = false;
  if (index.count >= 2 && distinct >= 3) {
    const uint64_t lo = triple_partition(index, triple_of(pending.front()), false);
    const uint64_t hi = triple_partition(index, triple_of(pending.back()), true);
    const uint64_t span = std::max(hi > lo ? hi - lo : 0, distinct);
    const uint64_t bits = 64 - static_cast<uint64_t>(std::countl_zero(index.count - 1));
    uint64_t cost = 0;
    if (__builtin_mul_overflow(distinct, bits, &cost) || __builtin_mul_overflow(cost, uint64_t{4}, &cost)) {
      walk = span != std::numeric_limits<uint64_t>::max();
    } else {
      walk = span < cost;
    }
  }
  if (walk) {
    uint64_t j = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      const EdgeTriple t = triple_of(pending[i]);
      while (j < index.count && triple_less(index.at(j), t)) ++j;
      if (j < index.count && same_triple(index.at(j), t)) hits[i] = j;
    }
    return hits;
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i > 0 && same_triple(triple_of(pending[i]), triple_of(pending[i - 1]))) {
      hits[i] = hits[i - 1];
      continue;
    }
    const EdgeTriple t = triple_of(pending[i]);
    const uint64_t j = triple_partition(index, t, false);
    if (j < index.count && same_triple(index.at(j), t)) hits[i] = j;
  }
  return hits;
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
    // The segments' key indexes answer probes in (label, key) order, keys by their bytes.
    std::vector<KeyProbe> probes;
    probes.reserve(pending.size());
    for (const uint64_t position : pending) {
      probes.push_back({position, keys[position].label_id, std::string(keys[position].key)});
    }
    read_internal::sort_pending(std::span<KeyProbe>(probes), [](const KeyProbe& a, const KeyProbe& b) {
      return std::tie(a.label_id, a.key) < std::tie(b.label_id, b.key);
    });
    for (const SegmentHandle& segment : list.segments) {
      if (probes.empty()) break;
      const std::vector<KeyMatch> matches = lookup_key_index(*segment, probes);
      if (matches.empty()) continue;
      absl::flat_hash_set<uint64_t> answered;
      for (const KeyMatch& match : matches) {
        candidates.push_back({match.probe_index, keys[match.probe_index].label_id, match.node_id});
        answered.insert(match.probe_index);
      }
      std::erase_if(probes, [&](const KeyProbe& p) { return answered.contains(p.probe_index); });
    }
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
  for (size_t s = 0; s < list.segments.size(); ++s) {
    const SegmentView& segment = *list.segments[s];
    const TripleIndex index = triple_index_of(segment);
    uint64_t lo = 0;
    uint64_t hi = index.count;
    std::optional<uint64_t> found;
    while (lo < hi && !found) {
      const uint64_t mid = lo + (hi - lo) / 2;
      const EdgeTriple e = index.at(mid);
      if (triple_less(e, triple)) {
        lo = mid + 1;
      } else if (triple_less(triple, e)) {
        hi = mid;
      } else {
        found = mid;
      }
    }
    if (!found) continue;
    auto record = read_edge_by_id(segment, index.edge_id(*found));
    if (!record) continue;  // the index names an edge this segment does not hold
    return verify_segment_triple_hit(list, s, std::move(*record), triple);
  }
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
  if (pending.empty() || list.segments.empty()) return results;
  read_internal::sort_pending(std::span<PositionedTriple>(pending),
                              [](const PositionedTriple& a, const PositionedTriple& b) {
                                return triple_less(triple_of(a), triple_of(b));
                              });
  for (size_t s = 0; s < list.segments.size() && !pending.empty(); ++s) {
    const SegmentView& segment = *list.segments[s];
    const TripleIndex index = triple_index_of(segment);
    const std::vector<std::optional<uint64_t>> entries = search_triple_index(index, pending);
    std::vector<PositionedId> hits;
    std::vector<PositionedTriple> still;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (!entries[i]) {
        still.push_back(pending[i]);
        continue;
      }
      const uint64_t edge_id = index.edge_id(*entries[i]);
      // Edges tombstoned where the index names them are not decoded.
      if (!segment.edge_tombstones.contains(edge_id)) hits.push_back({pending[i].position, edge_id});
    }
    read_internal::sort_pending_by_id(hits);
    segment_get_edges_by_ids(segment, hits, results);
    for (const PositionedId& hit : hits) {
      std::optional<EdgeRecord>& result = results[hit.position];
      if (!result) continue;
      const EdgeTriple triple = triples[hit.position];
      result = verify_segment_triple_hit(list, s, std::move(*result), triple);
    }
    pending = std::move(still);
  }
  return results;
}

}  // namespace quarvelle
