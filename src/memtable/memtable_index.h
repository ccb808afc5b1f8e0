// Declared property indexes inside a memtable: each memtable keeps its own copy of the
// declarations, the routes from (label, property key) to index ids, and versioned postings of the
// records it holds, so that index probes cover writes not yet in a segment.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <absl/container/inlined_vector.h>

#include "core/index_decl.h"
#include "core/prop_value.h"
#include "core/range_key.h"
#include "core/records.h"
#include "memtable/memtable.h"

namespace quarvelle {

// The equality-index value hash: FNV-1a 64 over the canonical numeric form of the value. Every
// kind is hashed; 1, 1u and 1.0 share a hash. Equal hashes do not prove equal values.
uint64_t equality_value_hash(const PropValue& value);

struct EqualityIndexChange {
  uint64_t index_id = 0;
  uint64_t value_hash = 0;
  uint64_t entity_id = 0;
  bool present = false;
};

struct RangeIndexChange {
  uint64_t index_id = 0;
  NumericRangeSortKey key;
  uint64_t entity_id = 0;
  bool present = false;
};

// Collected first and applied afterwards, so that the routing tables are only read while the
// lists are built.
struct IndexChangeLists {
  absl::InlinedVector<EqualityIndexChange, 8> equality;
  absl::InlinedVector<RangeIndexChange, 4> range;

  bool empty() const { return equality.empty() && range.empty(); }
};

// Registers one declaration and posts the records the memtable already holds (latest versions
// only, at the sequence that stored them). Registering an id twice changes nothing.
void memtable_register_property_index(Memtable& memtable, const SecondaryIndexDeclaration& declaration);

// Registers the declaration in the active memtable, then in each frozen one in the given order;
// returns the new total of the frozen memtables' approximate bytes.
uint64_t register_property_index_all_memtables(Memtable& active,
                                               std::span<const std::shared_ptr<Memtable>> frozen,
                                               const SecondaryIndexDeclaration& declaration);

// Removes one index id, its routes and all its postings. An unknown id changes nothing.
void memtable_update_property_indexes(Memtable& memtable, uint64_t index_id);

// --- Writers used under the write lock (registration and the apply) ---

// Set one posting at `seq` by the slot rule; each returns the bytes it added (0 or 16).
uint64_t memtable_update_declared_indexes(MemtableContents& contents, uint64_t index_id,
                                          uint64_t value_hash, uint64_t entity_id, bool present,
                                          uint64_t seq);
uint64_t memtable_set_range_posting(MemtableContents& contents, uint64_t index_id,
                                    const NumericRangeSortKey& key, uint64_t entity_id,
                                    bool present, uint64_t seq);

bool has_node_index_routes(const MemtableContents& contents);
bool has_edge_index_routes(const MemtableContents& contents);

// For one label of a node: one change per index routed for (label, key) of each property the
// node has, in key order, equality ids before range ids; range changes only for values with a
// range key.
void memtable_collect_node_index_entries(const MemtableContents& contents, uint32_t label_id,
                                         uint64_t node_id, StoredProps props, bool present,
                                         IndexChangeLists& changes);

// For an entity that keeps a label across two versions: the changes of each routed property
// whose value (or range key) differs between `before` and `after`.
void collect_changed_index_entries(const PropertyRoutes& equality_routes,
                                   const PropertyRoutes& range_routes, uint32_t label_id,
                                   uint64_t entity_id, StoredProps before, StoredProps after,
                                   IndexChangeLists& changes);

// Equality changes in list order, then range changes, all at `seq`.
void apply_index_changes(MemtableContents& contents, const IndexChangeLists& changes, uint64_t seq);

// All declared-index entries of one edge version, set present (respectively absent) at `seq`.
void memtable_index_edge_properties(MemtableContents& contents, const EdgeRecord& edge, uint64_t seq);
void memtable_unindex_edge_properties(MemtableContents& contents, const EdgeRecord& edge,
                                      uint64_t seq);

}  // namespace quarvelle
