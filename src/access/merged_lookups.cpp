#include "access/merged_lookups.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "access/merged_read.h"
#include "access/triple_index.h"

namespace quarvelle {

namespace {

// Calls fn(source) for the first `k` sources, newest first, while it returns true.
template <typename Fn>
void for_first_sources(const SourceList& list, size_t k, Fn&& fn) {
  size_t i = 0;
  for_each_source(list, [&](const ReadSource& source) { return i++ < k && fn(source); });
}

bool on_triple(const EdgeRecord& e, const EdgeTriple& t) {
  return e.from == t.from && e.to == t.to && e.label_id == t.label_id;
}

// The hit found in source k, checked against the edge's newest version in the sources newer
// than k: a newer deletion rejects it, a newer version replaces it and stands only while it
// still lies on the triple.
std::optional<EdgeRecord> verify_triple_hit(const SourceList& list, size_t k, EdgeRecord hit,
                                            const EdgeTriple& triple) {
  if (k > 0) {
    std::optional<EdgeRecord> newer;
    SourceVerdict verdict = SourceVerdict::Unknown;
    for_first_sources(list, k, [&](const ReadSource& source) {
      verdict = source.get_edge(hit.id, &newer);
      return verdict == SourceVerdict::Unknown;
    });
    if (verdict == SourceVerdict::Deleted) return std::nullopt;
    if (verdict == SourceVerdict::Live) {
      if (!on_triple(*newer, triple)) return std::nullopt;
      return newer;
    }
  }
  if (!on_triple(hit, triple)) return std::nullopt;
  return hit;
}

bool node_deleted_before(const SourceList& list, size_t k, uint64_t id) {
  bool deleted = false;
  for_first_sources(list, k, [&](const ReadSource& source) {
    deleted = source.node_deleted(id);
    return !deleted;
  });
  return deleted;
}

struct KeyCandidate {
  uint64_t position = 0;
  uint32_t label_id = 0;
  uint64_t node_id = 0;
};

NodeRecord answer_of(const NodeRecord& record, bool heads, const std::optional<NodeRecord>*) {
  return heads ? node_record_head(record) : record;
}
NodeKeyHead answer_of(const NodeRecord& record, bool, const std::optional<NodeKeyHead>*) {
  return NodeKeyHead{record.id, record.created_at, record.labels};
}

// Keeps a candidate only when the node's newest record is live and still carries the label and
// the key it was found under.
template <typename Answer>
void verify_key_candidates(const SourceList& list, std::span<const NodeKeyLookup> keys,
                           std::span<const KeyCandidate> candidates,
                           std::span<std::optional<Answer>> results, bool heads) {
  std::vector<uint64_t> ids;
  ids.reserve(candidates.size());
  for (const KeyCandidate& c : candidates) ids.push_back(c.node_id);
  sort_pending(std::span<uint64_t>(ids), std::less<>{});
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  absl::flat_hash_map<uint64_t, absl::InlinedVector<uint32_t, 2>> labels_by_id;
  for (const KeyCandidate& c : candidates) {
    auto& labels = labels_by_id[c.node_id];
    if (std::find(labels.begin(), labels.end(), c.label_id) == labels.end()) labels.push_back(c.label_id);
  }
  const std::vector<NodeMeta> metas = merged_node_metas(list, ids);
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
  auto records = merged_node_records(list, kept);
  absl::flat_hash_map<uint64_t, size_t> record_at;
  for (size_t i = 0; i < kept.size(); ++i) record_at.emplace(kept[i], i);
  for (const KeyCandidate& c : candidates) {
    const auto it = record_at.find(c.node_id);
    if (it == record_at.end()) continue;
    const std::optional<NodeRecord>& record = records[it->second];
    if (record && record->labels.contains(c.label_id) && record->key == keys[c.position].key) {
      results[c.position] = answer_of(*record, heads, &results[c.position]);
    }
  }
}

}  // namespace

namespace {

// The lookups of `pending` in the sources from the first_source-th on (0: all of them), into
// `results`, which start out empty.
template <typename Answer>
void merged_node_keys_into(const SourceList& list, std::span<const NodeKeyLookup> keys,
                           std::vector<KeyProbe> pending, size_t first_source, bool heads,
                           std::span<std::optional<Answer>> results) {
  const size_t memtables = list.memtable_count();
  std::vector<NodeKeyHit> hits;
  std::vector<KeyCandidate> candidates;
  size_t k = 0;
  for_each_source(list, [&](const auto& source) {
    if (pending.empty()) return false;
    if (k < first_source) {
      ++k;
      return true;
    }
    if (k == memtables) {
      // The segments' key indexes answer probes in (label, key) order, keys by their bytes.
      sort_pending(std::span<KeyProbe>(pending), [](const KeyProbe& a, const KeyProbe& b) {
        return std::tie(a.label_id, a.key) < std::tie(b.label_id, b.key);
      });
    }
    hits.clear();
    // A batch of updates finds most of its keys in the first source.
    hits.reserve(pending.size());
    if constexpr (std::is_same_v<std::decay_t<decltype(source)>, MemtableSource>) {
      if (heads) {
        source.node_key_head_hits(pending, hits);
      } else {
        source.node_key_hits(pending, hits);
      }
    } else {
      source.node_key_hits(pending, hits);
    }
    for (NodeKeyHit& hit : hits) {
      if (k == 0) {
        // The active memtable is the newest source: its answer needs no check.
        if constexpr (std::is_same_v<Answer, NodeRecord>) {
          results[hit.position] = std::move(hit.record);
        } else {
          results[hit.position] = answer_of(*hit.record, heads, &results[hit.position]);
        }
      } else if (k >= memtables || !node_deleted_before(list, k, hit.node_id)) {
        candidates.push_back({hit.position, keys[hit.position].label_id, hit.node_id});
      }
    }
    ++k;
    return true;
  });
  if (!candidates.empty()) verify_key_candidates<Answer>(list, keys, candidates, results, heads);
}

std::vector<KeyProbe> key_probes(std::span<const NodeKeyLookup> keys) {
  std::vector<KeyProbe> pending;
  pending.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) pending.push_back({i, keys[i].label_id, std::string(keys[i].key)});
  return pending;
}

}  // namespace

std::vector<std::optional<NodeRecord>> merged_node_keys(const SourceList& list,
                                                        std::span<const NodeKeyLookup> keys) {
  std::vector<std::optional<NodeRecord>> results(keys.size());
  if (keys.empty()) return results;
  merged_node_keys_into<NodeRecord>(list, keys, key_probes(keys), 0, false, results);
  return results;
}

void merged_node_key_heads(const SourceList& list, std::span<const NodeKeyLookup> keys,
                           std::vector<std::optional<NodeKeyHead>>& heads) {
  heads.assign(keys.size(), std::nullopt);
  if (keys.empty()) return;
  // The active memtable is the newest source: its answers need no check, and a batch of updates
  // finds most of its keys there.
  std::vector<PositionedKey> probes;
  probes.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) probes.push_back({i, keys[i].label_id, keys[i].key});
  std::vector<PositionedKey> unanswered;
  memtable_node_key_heads(*list.active, probes, list.visible_seq, heads, unanswered);
  if (unanswered.empty()) return;
  std::vector<KeyProbe> pending;
  pending.reserve(unanswered.size());
  for (const PositionedKey& p : unanswered) pending.push_back({p.position, p.label_id, std::string(p.key)});
  merged_node_keys_into<NodeKeyHead>(list, keys, std::move(pending), 1, true, std::span(heads));
}

std::optional<EdgeRecord> merged_edge_by_triple(const SourceList& list, const EdgeTriple& triple) {
  const size_t memtables = list.memtable_count();
  std::optional<EdgeRecord> answer;
  size_t k = 0;
  for_each_source(list, [&](const ReadSource& source) {
    const size_t at = k++;
    auto hit = source.edge_by_triple(triple);
    if (!hit) return true;
    answer = verify_triple_hit(list, at, std::move(*hit), triple);
    // A memtable hit that fails the check is stale there; an older source may still hold a
    // live edge on the triple.
    return at < memtables && !answer;
  });
  return answer;
}

std::vector<std::optional<EdgeRecord>> merged_edges_by_triples(const SourceList& list,
                                                               std::span<const EdgeTriple> triples) {
  std::vector<std::optional<EdgeRecord>> results(triples.size());
  if (triples.empty()) return results;
  std::vector<PositionedTriple> pending;
  pending.reserve(triples.size());
  for (size_t i = 0; i < triples.size(); ++i) {
    pending.push_back({i, triples[i].from, triples[i].to, triples[i].label_id});
  }
  const size_t memtables = list.memtable_count();
  std::vector<uint64_t> answered;
  size_t k = 0;
  for_each_source(list, [&](const ReadSource& source) {
    if (pending.empty()) return false;
    const size_t at = k++;
    if (at == memtables) {
      sort_pending(std::span<PositionedTriple>(pending),
                   [](const PositionedTriple& a, const PositionedTriple& b) {
                     return triple_less(triple_of(a), triple_of(b));
                   });
    }
    answered.clear();
    source.edge_triple_hits(pending, results, answered);
    for (const uint64_t position : answered) {
      std::optional<EdgeRecord>& result = results[position];
      if (result) result = verify_triple_hit(list, at, std::move(*result), triples[position]);
      // A memtable's answer that fails the check goes on to the older sources.
      if (!result && at < memtables) {
        const EdgeTriple& t = triples[position];
        pending.push_back({position, t.from, t.to, t.label_id});
      }
    }
    return true;
  });
  return results;
}

}  // namespace quarvelle
