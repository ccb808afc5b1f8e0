// A segment's EdgeTripleIndex as the readers probe it: entries by position, each field read
// checked against the payload, and the searches of one triple or of a sorted batch of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "memtable/memtable.h"
#include "memtable/memtable_read.h"
#include "segment/segment_view.h"

namespace quarvelle {

// Entry i of a triple index payload (segment/triple_index_layout.h), each field read checked
// against the payload length. Throws CorruptRecord on an offset overflow or a field past the end.
EdgeTriple read_triple_index_entry(const uint8_t* payload, uint64_t payload_len, uint64_t i);
// The edge id of entry i, checked the same way.
uint64_t read_triple_index_edge_id(const uint8_t* payload, uint64_t payload_len, uint64_t i);

// The triple index of a segment as (payload, entry count); no entries without the component,
// with a payload shorter than the count, or with a count of 0.
struct TripleIndex {
  const uint8_t* payload = nullptr;
  uint64_t length = 0;
  uint64_t count = 0;

  EdgeTriple at(uint64_t i) const { return read_triple_index_entry(payload, length, i); }
  uint64_t edge_id(uint64_t i) const { return read_triple_index_edge_id(payload, length, i); }
};

TripleIndex triple_index_of(const SegmentView& segment);

// Some entry carrying the triple, or nothing.
std::optional<uint64_t> find_triple_entry(const TripleIndex& index, const EdgeTriple& triple);

// For pending triples sorted ascending by (from, to, label): the lowest entry carrying each one,
// or nothing, one answer per pending position.
std::vector<std::optional<uint64_t>> search_triple_index(const TripleIndex& index,
                                                         std::span<const PositionedTriple> pending);

bool triple_less(const EdgeTriple& a, const EdgeTriple& b);

// The triple a pending lookup asks for.
inline EdgeTriple triple_of(const PositionedTriple& p) { return {p.from, p.to, p.label_id}; }

}  // namespace quarvelle
