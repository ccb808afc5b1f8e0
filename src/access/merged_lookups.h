// The newest-wins lookups through the sources' key and triple indexes. An index older than the
// newest source can name an id whose newest version moved on (relabelled, rekeyed, moved to
// other endpoints, deleted), so every hit from a source older than the active memtable is
// checked against the id's newest visible version before it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "access/source_list.h"
#include "core/records.h"
#include "memtable/memtable.h"
#include "memtable/memtable_probes.h"

namespace quarvelle {

struct NodeKeyLookup {
  uint32_t label_id = 0;
  std::string_view key;  // borrowed from the caller for the call
};

// One record per input position; absent where the key names no live node that still carries
// the label and the key. The first source whose key index has the key decides the position.
std::vector<std::optional<NodeRecord>> merged_node_keys(const SourceList& list,
                                                        std::span<const NodeKeyLookup> keys);

// As merged_node_keys, for a writer placing the nodes' next versions: only the nodes' heads,
// into `heads` (resized to one per key; a caller that keeps it across batches reuses its memory).
// The active memtable answers the whole batch under one lock; only the keys it does not know go
// on to the older sources.
void merged_node_key_heads(const SourceList& list, std::span<const NodeKeyLookup> keys,
                           std::vector<std::optional<NodeKeyHead>>& heads);

// A live edge whose newest visible version lies on the triple, or none. A memtable hit that
// fails the check goes on to the older sources; a segment's hit decides.
std::optional<EdgeRecord> merged_edge_by_triple(const SourceList& list, const EdgeTriple& triple);
// One result per input position, in input order; repeated triples share one lookup per segment.
std::vector<std::optional<EdgeRecord>> merged_edges_by_triples(const SourceList& list,
                                                               std::span<const EdgeTriple> triples);

}  // namespace quarvelle
