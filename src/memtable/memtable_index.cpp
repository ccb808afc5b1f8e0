/*
 * Keeps a memtable's property indexes: their declarations, the routes from label and property key
 * to index ids, and the equality and range postings. Registering an index declares it, routes it
 * and posts the latest records already stored. Later writes find the indexes they touch through
 * the routes, gather changes in an IndexChangeLists and write them at their own sequence. Dropping
 * an index undoes all of this, and the byte tally must lose then what it gained before. Functions
 * that are given a MemtableContents take no lock and rely on the caller's.
 */
#include "memtable/memtable_index.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/fnv.h"
#include "core/msgpack.h"
#include "core/numeric.h"

namespace quarvelle {

namespace {

// The routing table of a declaration's target and kind.
PropertyRoutes& routes_for(MemtableContents& contents, const SecondaryIndexDeclaration& decl) {
  const bool node = decl.target.entity == SecondaryIndexTarget::Entity::NodeProperty;
  if (decl.kind == SecondaryIndexKind::Equality) {
    return node ? contents.node_equality_routes : contents.edge_equality_routes;
  }
  return node ? contents.node_range_routes : contents.edge_range_routes;
}

// Added on registering and subtracted on dropping, from the declaration stored at that moment, so
// code that changes the stored last_error in between has to adjust the byte tally by the
// difference in length.
uint64_t declaration_bytes(const SecondaryIndexDeclaration& decl) {
  return kDeclaredIndexBytes + decl.target.prop_key.size() +
         (decl.last_error ? decl.last_error->size() : 0);
}

// Returns the bytes the write adds, for the caller to count: one state, or 0 when the slot was
// already written at this sequence.
template <typename Map, typename Key>
uint64_t write_posting(Map& map, Key&& key, bool present, uint64_t seq) {
  return write_keyed_slot(map, std::forward<Key>(key), present, seq) == SlotWrite::SameSequence
             ? 0
             : kPostingStateBytes;
}

// The counterpart of write_posting's result: a posting that holds three states takes three times
// kPostingStateBytes off the tally when its index is dropped.
uint64_t posting_bytes(const IndexPostingState& posting) {
  return kPostingStateBytes * posting.state_count();
}

// Walks the record's properties once and queues one change for each index routed from the label
// and key; `present` says whether the changes post or unpost. A numeric property under two
// equality indexes and one range index gives three changes.
void collect_record_entries(const PropertyRoutes& equality_routes,
                            const PropertyRoutes& range_routes, uint32_t label_id,
                            uint64_t entity_id, StoredProps props, bool present,
                            IndexChangeLists& changes) {
  const auto eq_label = equality_routes.find(label_id);
  const auto range_label = range_routes.find(label_id);
  const bool has_eq = eq_label != equality_routes.end();
  const bool has_range = range_label != range_routes.end();
  if (!has_eq && !has_range) return;
  props.for_each([&](std::string_view key, const PropValue& value) {
    if (has_eq) {
      if (const auto it = eq_label->second.find(key); it != eq_label->second.end()) {
        const uint64_t hash = equality_value_hash(value);
        for (const uint64_t id : it->second) changes.equality.push_back({id, hash, entity_id, present});
      }
    }
    if (has_range) {
      if (const auto it = range_label->second.find(key); it != range_label->second.end()) {
        // A value without a range key is left out both when posting and when unposting, so the two
        // stay paired.
        if (const auto range_key = encode_numeric_range_key(value)) {
          for (const uint64_t id : it->second) {
            changes.range.push_back({id, *range_key, entity_id, present});
          }
        }
      }
    }
  });
}

// The postings one registration adds, collected during the scan and inserted afterwards.
struct PendingPosting {
  uint64_t value_hash = 0;  // equality indexes
  NumericRangeSortKey range_key;  // range indexes
  uint64_t entity_id = 0;
  uint64_t seq = 0;
};

// Looks the indexed property of a latest record up; false when the record is skipped.
bool pending_posting_for(const SecondaryIndexDeclaration& decl, StoredProps props,
                         uint64_t entity_id, uint64_t seq, PendingPosting& out) {
  const PropValue* value = props.find(decl.target.prop_key);
  if (value == nullptr) return false;
  out.entity_id = entity_id;
  out.seq = seq;
  if (decl.kind == SecondaryIndexKind::Equality) {
    out.value_hash = equality_value_hash(*value);
    return true;
  }
  const auto key = encode_numeric_range_key(*value);
  // `out` already has its entity id and sequence here, so the caller may use it only after a true
  // result.
  if (!key) return false;
  out.range_key = *key;
  return true;
}

}  // namespace

// Hashes the canonical form instead of the value as stored, so values that share that form fall
// under one hash. A lookup must hash the same way as the writes did, or it misses their postings.
uint64_t equality_value_hash(const PropValue& value) {
  // The apply hashes every indexed property it touches; a reused buffer keeps that allocation-free.
  thread_local ByteBuffer scratch;
  // The form is appended, so bytes left from the previous value would change the hash.
  scratch.clear();
  append_canonical_numeric_form(value, scratch);
  return fnv1a64(std::span<const uint8_t>(scratch));
}

// One hold of the write lock covers both the routing and the scan, so no write can fall between
// them: a record is either found by the scan or indexed through the route when it is applied.
void memtable_register_property_index(Memtable& memtable,
                                      const SecondaryIndexDeclaration& declaration) {
  std::unique_lock guard(memtable.lock());
  MemtableContents& contents = memtable.contents();
  const uint64_t index_id = declaration.index_id;
  // Registering an id again changes nothing, even with a different declaration. Going on would
  // route the id twice and count its bytes twice.
  if (contents.declared_indexes.contains(index_id)) return;
  contents.declared_indexes.emplace(index_id, declaration);
  contents.add_bytes(declaration_bytes(declaration));

  const SecondaryIndexTarget& target = declaration.target;
  auto& by_key = routes_for(contents, declaration)[target.label_id];
  auto [route, created] = by_key.try_emplace(target.prop_key);
  route->second.push_back(index_id);
  // The first index on a key pays for the entry and the key text, and kRouteEntryBytes covers its
  // id; each further index pays only kRouteIdBytes.
  contents.add_bytes(created ? kRouteEntryBytes + target.prop_key.size() : kRouteIdBytes);

  const bool equality = declaration.kind == SecondaryIndexKind::Equality;
  // The posting table is created even if no stored record matches.
  if (equality) {
    contents.equality_postings.try_emplace(index_id);
  } else {
    contents.range_postings.try_emplace(index_id);
  }

  // Only the latest version of each record is posted, at the sequence that stored it: older
  // snapshots do not find a record through an index registered after it was written.
  std::vector<PendingPosting> pending;
  // Reused for every record. It is pushed only after pending_posting_for has filled the field for
  // this index's kind, and the kind is the same for the whole scan, so no stale value gets
  // through.
  PendingPosting posting;
  if (target.entity == SecondaryIndexTarget::Entity::NodeProperty) {
    contents.nodes.for_each([&](uint64_t id, const NodeSlot& slot) {
      const auto* record = std::get_if<NodeRecord>(&slot.current());
      if (record == nullptr || !record->labels.contains(target.label_id)) return;
      if (pending_posting_for(declaration, stored_props(*record), id, record->seq, posting)) {
        pending.push_back(posting);
      }
    });
  } else {
    contents.edges.for_each([&](uint64_t id, const EdgeSlot& slot) {
      const auto* record = std::get_if<EdgeRecord>(&slot.current());
      if (record == nullptr || record->label_id != target.label_id) return;
      if (pending_posting_for(declaration, stored_props(*record), id, record->seq, posting)) {
        pending.push_back(posting);
      }
    });
  }
  for (const PendingPosting& p : pending) {
    if (equality) {
      // A record stored at sequence 40 is posted at 40, so a snapshot at 50 finds it through this
      // index even if the memtable had reached 90 when the index was registered.
      memtable_update_declared_indexes(contents, index_id, p.value_hash, p.entity_id, true, p.seq);
    } else {
      memtable_set_range_posting(contents, index_id, p.range_key, p.entity_id, true, p.seq);
    }
  }
}

// The memtables are locked one after another, never together. The total covers the frozen ones
// only, and is taken after all registrations so that it includes the bytes these added.
uint64_t register_property_index_all_memtables(Memtable& active,
                                               std::span<const std::shared_ptr<Memtable>> frozen,
                                               const SecondaryIndexDeclaration& declaration) {
  memtable_register_property_index(active, declaration);
  for (const auto& memtable : frozen) memtable_register_property_index(*memtable, declaration);
  uint64_t total = 0;
  for (const auto& memtable : frozen) total += memtable_approx_bytes(*memtable);
  return total;
}

// Removes the index with this id: its declaration, its route and its postings. An unknown id
// returns early, so a repeated call does nothing.
void memtable_update_property_indexes(Memtable& memtable, uint64_t index_id) {
  std::unique_lock guard(memtable.lock());
  MemtableContents& contents = memtable.contents();
  const auto decl_it = contents.declared_indexes.find(index_id);
  if (decl_it == contents.declared_indexes.end()) return;
  // Moved out before the erase, because the steps below still need the target and the kind.
  const SecondaryIndexDeclaration declaration = std::move(decl_it->second);
  contents.declared_indexes.erase(decl_it);
  contents.sub_bytes(declaration_bytes(declaration));

  PropertyRoutes& routes = routes_for(contents, declaration);
  const SecondaryIndexTarget& target = declaration.target;
  if (const auto label_it = routes.find(target.label_id); label_it != routes.end()) {
    auto& by_key = label_it->second;
    if (const auto key_it = by_key.find(target.prop_key); key_it != by_key.end()) {
      std::vector<uint64_t>& ids = key_it->second;
      const auto removed = std::erase(ids, index_id);
      contents.sub_bytes(kRouteIdBytes * removed);
      if (ids.empty()) {
        // The last id's kRouteIdBytes went off just above, so only the rest of the entry remains.
        // Two indexes on a 4-character key added kRouteEntryBytes + 4 and then kRouteIdBytes;
        // dropping both subtracts the same sum.
        contents.sub_bytes(kRouteEntryBytes - kRouteIdBytes + target.prop_key.size());
        by_key.erase(key_it);
        // Empty labels have to go too: has_node_index_routes and has_edge_index_routes ask only
        // whether the outer table is empty, and a leftover label would send writes looking for
        // indexes that are gone.
        if (by_key.empty()) routes.erase(label_it);
      }
    }
  }

  if (declaration.kind == SecondaryIndexKind::Equality) {
    if (const auto it = contents.equality_postings.find(index_id);
        it != contents.equality_postings.end()) {
      // The states are added up before the erase, since the postings are the only record of how
      // many were written.
      uint64_t bytes = 0;
      for (const auto& [hash, entities] : it->second) {
        for (const auto& [entity, posting] : entities) bytes += posting_bytes(posting);
      }
      contents.equality_postings.erase(it);
      contents.sub_bytes(bytes);
    }
  } else if (const auto it = contents.range_postings.find(index_id);
             it != contents.range_postings.end()) {
    uint64_t bytes = 0;
    for (const auto& [key, posting] : it->second) bytes += posting_bytes(posting);
    contents.range_postings.erase(it);
    contents.sub_bytes(bytes);
  }
}

// Writes one equality posting. The lookups create missing entries, so an id whose index was
// dropped would get a posting table again; callers should take ids from the current routes. The
// returned bytes are already in the tally and must not be added again.
uint64_t memtable_update_declared_indexes(MemtableContents& contents, uint64_t index_id,
                                          uint64_t value_hash, uint64_t entity_id, bool present,
                                          uint64_t seq) {
  auto& entities = contents.equality_postings[index_id][value_hash];
  const uint64_t bytes = write_posting(entities, entity_id, present, seq);
  contents.add_bytes(bytes);
  return bytes;
}

// The entity id is part of the key, so two entities with the same value keep separate postings.
uint64_t memtable_set_range_posting(MemtableContents& contents, uint64_t index_id,
                                    const NumericRangeSortKey& key, uint64_t entity_id,
                                    bool present, uint64_t seq) {
  auto& postings = contents.range_postings[index_id];
  const uint64_t bytes = write_posting(postings, RangePostingKey{key, entity_id}, present, seq);
  contents.add_bytes(bytes);
  return bytes;
}

bool has_node_index_routes(const MemtableContents& contents) {
  return !contents.node_equality_routes.empty() || !contents.node_range_routes.empty();
}

bool has_edge_index_routes(const MemtableContents& contents) {
  return !contents.edge_equality_routes.empty() || !contents.edge_range_routes.empty();
}

void memtable_collect_node_index_entries(const MemtableContents& contents, uint32_t label_id,
                                         uint64_t node_id, StoredProps props, bool present,
                                         IndexChangeLists& changes) {
  collect_record_entries(contents.node_equality_routes, contents.node_range_routes, label_id,
                         node_id, props, present, changes);
}

// Walks the routed keys, not the properties, so a change to a property without an index queues
// nothing. A key missing before gives only an addition, and a key missing after gives only a
// removal.
void collect_changed_index_entries(const PropertyRoutes& equality_routes,
                                   const PropertyRoutes& range_routes, uint32_t label_id,
                                   uint64_t entity_id, StoredProps before, StoredProps after,
                                   IndexChangeLists& changes) {
  if (const auto label_it = equality_routes.find(label_id); label_it != equality_routes.end()) {
    for (const auto& [key, ids] : label_it->second) {
      const PropValue* o = before.find(key);
      const PropValue* n = after.find(key);
      if (o != nullptr && n != nullptr && prop_values_equal(*o, *n)) continue;
      // The removal is queued ahead of the addition. Should two unequal values share a hash, both
      // changes hit one slot at one sequence, and the addition has to be the last write.
      if (o != nullptr) {
        const uint64_t hash = equality_value_hash(*o);
        for (const uint64_t id : ids) changes.equality.push_back({id, hash, entity_id, false});
      }
      if (n != nullptr) {
        const uint64_t hash = equality_value_hash(*n);
        for (const uint64_t id : ids) changes.equality.push_back({id, hash, entity_id, true});
      }
    }
  }
  if (const auto label_it = range_routes.find(label_id); label_it != range_routes.end()) {
    for (const auto& [key, ids] : label_it->second) {
      const PropValue* o = before.find(key);
      const PropValue* n = after.find(key);
      const auto ko = o != nullptr ? encode_numeric_range_key(*o) : std::nullopt;
      const auto kn = n != nullptr ? encode_numeric_range_key(*n) : std::nullopt;
      // Compares range keys, not values. If the old value has a key and the new one has none, the
      // test fails and only the removal is queued.
      if (ko && kn && *ko == *kn) continue;
      if (ko) {
        for (const uint64_t id : ids) changes.range.push_back({id, *ko, entity_id, false});
      }
      if (kn) {
        for (const uint64_t id : ids) changes.range.push_back({id, *kn, entity_id, true});
      }
    }
  }
}

// Keeps the order within each list, which collect_changed_index_entries depends on for a removal
// and an addition that meet in one slot.
void apply_index_changes(MemtableContents& contents, const IndexChangeLists& changes, uint64_t seq) {
  for (const EqualityIndexChange& c : changes.equality) {
    memtable_update_declared_indexes(contents, c.index_id, c.value_hash, c.entity_id, c.present, seq);
  }
  for (const RangeIndexChange& c : changes.range) {
    memtable_set_range_posting(contents, c.index_id, c.key, c.entity_id, c.present, seq);
  }
}

void memtable_index_edge_properties(MemtableContents& contents, const EdgeRecord& edge,
                                    uint64_t seq) {
  if (!has_edge_index_routes(contents)) return;
  IndexChangeLists changes;
  collect_record_entries(contents.edge_equality_routes, contents.edge_range_routes, edge.label_id,
                         edge.id, stored_props(edge), true, changes);
  apply_index_changes(contents, changes, seq);
}

// Needs the record as it was indexed: hashes and range keys are computed again from its
// properties, so other values would clear other postings and leave the old ones present.
void memtable_unindex_edge_properties(MemtableContents& contents, const EdgeRecord& edge,
                                      uint64_t seq) {
  if (!has_edge_index_routes(contents)) return;
  IndexChangeLists changes;
  collect_record_entries(contents.edge_equality_routes, contents.edge_range_routes, edge.label_id,
                         edge.id, stored_props(edge), false, changes);
  apply_index_changes(contents, changes, seq);
}

}  // namespace quarvelle
