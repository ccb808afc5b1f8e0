// Newest-wins lookups of nodes by (label, key) and of edges by (from, to, label) triple. An
// older source's index can name an id whose newest version moved on, so every hit from a source
// older than the active memtable is checked against the id's newest visible version.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "memtable/memtable.h"
#include "read/source_list.h"

namespace quarvelle {

struct NodeKeyLookup {
  uint32_t label_id = 0;
  std::string_view key;  // borrowed from the caller for the call
};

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

// Entry i of a segment's triple index (little-endian: a u64 count, then 28-byte entries of from
// u64, to u64, label u32, edge id u64), each field read checked against the payload length.
// Throws CorruptRecord on an offset overflow or a field past the end.
EdgeTriple read_triple_index_entry(const uint8_t* payload, uint64_t payload_len, uint64_t i);
// The edge id of entry i, checked the same way.
uint64_t read_triple_index_edge_id(const uint8_t* payload, uint64_t payload_len, uint64_t i);

}  // namespace quarvelle
