// Newest-wins lookups of nodes by (label, key) and of edges by (from, to, label) triple. An
// older source's index can name an id whose newest version moved on, so every hit from a source
// older than the active memtable is checked against the id's newest visible version. The merge
// is the access layer's (access/merged_lookups.h); these are the read path's entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "access/merged_lookups.h"
#include "access/triple_index.h"
#include "core/records.h"
#include "memtable/memtable.h"
#include "read/source_list.h"

namespace quarvelle {

// One record per input position, in input order; absent where the key names no live node that
// still carries the label and the key.
std::vector<std::optional<NodeRecord>> resolve_node_keys(const SourceList& list,
                                                         std::span<const NodeKeyLookup> keys);

// A live edge whose newest visible version lies on the triple, or none.
std::optional<EdgeRecord> find_edge_by_triple(const SourceList& list, uint64_t from, uint64_t to,
                                              uint32_t label_id);
// One result per input position, in input order; repeated triples share one lookup per source.
std::vector<std::optional<EdgeRecord>> find_edges_by_triples(const SourceList& list,
                                                             std::span<const EdgeTriple> triples);

}  // namespace quarvelle
