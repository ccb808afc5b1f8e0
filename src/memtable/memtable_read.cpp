/*
 * Reads nodes and edges out of a memtable by id, by key, by endpoint triple or by label, singly or
 * in batches. A lookup ends in one of three ways: a live record, a deletion, or nothing held here.
 * Single reads mostly fold the last two into an empty result, while the batch steps keep them
 * apart: answers go to the request's position, and requests the memtable cannot settle are
 * returned in input order for the caller to take elsewhere. Helpers that take tables or contents
 * expect the caller to hold the read lock, since the pointers they return lead into the memtable.
 */
#include "memtable/memtable_read.h"

#include <algorithm>
#include <array>
#include <limits>
#include <shared_mutex>

#include "util/radix_sort.h"

namespace quarvelle {

namespace {

// Used as a snapshot, this is at or past any sequence number, so the newest state is the one seen.
constexpr uint64_t kEverySequence = std::numeric_limits<uint64_t>::max();

// Id lists gathered from the hash-ordered tables: a label's ten thousand nodes sort in two byte
// passes where a comparison sort takes some fourteen rounds, and every MATCH over a label that
// the memtable holds starts with this list.
void sort_ids(std::vector<uint64_t>& ids) {
  radix_sort(ids, [](uint64_t id) { return std::array<uint64_t, 1>{id}; });
}

// Null means either that the id has no slot or that its slot shows nothing at the snapshot. A
// version that is returned may still be a deletion, so callers have to look at what it holds.
template <typename Version, typename Table>
const Version* visible_version(const Table& table, uint64_t id, uint64_t snapshot) {
  const auto* slot = table.find(id);
  return slot == nullptr ? nullptr : slot->visible_at(snapshot);
}

// Folds "nothing visible" and "deleted" into null. Code that must tell them apart tests the
// version itself first, as visit_id_batch does.
template <typename Record, typename Version>
const Record* live_record(const Version* version) {
  return version == nullptr ? nullptr : std::get_if<Record>(version);
}

// The live record visible at the snapshot, for a caller that copies it whole: the record's
// out-of-slot memory loads together with its slot.
template <typename Record, typename Table>
const Record* visible_record(const Table& table, uint64_t id, uint64_t snapshot) {
  const auto* slot = table.find_whole(id);
  return slot == nullptr ? nullptr : live_record<Record>(slot->visible_at(snapshot));
}

const NodeRecord* visible_node(const MemtableContents& contents, uint64_t id, uint64_t snapshot) {
  return visible_record<NodeRecord>(contents.nodes, id, snapshot);
}

const EdgeRecord* visible_edge(const MemtableContents& contents, uint64_t id, uint64_t snapshot) {
  return visible_record<EdgeRecord>(contents.edges, id, snapshot);
}

// The edge id a triple slot names at the snapshot.
std::optional<uint64_t> visible_triple_edge(const MemtableContents& contents,
                                            const EdgeTriple& triple, uint64_t snapshot) {
  const auto it = contents.edge_triples.find(triple);
  if (it == contents.edge_triples.end()) return std::nullopt;
  // Two levels of absence meet here: a null pointer means nothing is visible at the snapshot, and
  // an empty optional means the visible state names no edge. Both come back as nullopt.
  const std::optional<uint64_t>* target = it->second.visible_at(snapshot);
  return target == nullptr ? std::nullopt : *target;
}

// Deleted settles a request: it is not handed back, because the deletion seen here is the answer.
// NotHere leaves the question open, so the request goes into the remaining list.
enum class Outcome : uint8_t { Found, Deleted, NotHere };

// What memtable_node_metas remembers of an id, so that a repeat can copy the result already stored
// at first_position instead of reading the table again.
struct SeenId {
  Outcome outcome = Outcome::NotHere;
  uint64_t first_position = 0;
};

// A batch step starts loading requests ahead of the one it answers: the hash bucket of the
// request 2k ahead, and the slot of the one k ahead (with the record's out-of-slot memory when
// the step copies records), whose bucket is cached by then. Independent lookups thus overlap
// their memory round trips instead of queueing them.
template <typename Table>
class BatchLookahead {
 public:
  static constexpr size_t kAhead = 8;

  // The first sixteen buckets are requested here because advance starts at request 16. The table
  // is held by reference and the requests as a span, so both must outlive this object.
  BatchLookahead(const Table& table, std::span<const PositionedId> requests, bool whole)
      : table_(table), requests_(requests), whole_(whole) {
    for (size_t i = 0; i < std::min(requests.size(), 2 * kAhead); ++i) {
      table.prefetch(requests[i].id);
    }
  }

  // Called before request `i` is answered.
  void advance(size_t i) const {
    // With 20 requests, the bucket step has work up to i = 3 and the slot step up to i = 11; past
    // that the bounds tests make the call do nothing.
    if (i + 2 * kAhead < requests_.size()) table_.prefetch(requests_[i + 2 * kAhead].id);
    if (i + kAhead < requests_.size()) table_.prefetch_slot(requests_[i + kAhead].id, whole_);
  }

 private:
  const Table& table_;
  std::span<const PositionedId> requests_;
  bool whole_;
};

// The shared body of the id batch steps: answer(position, record) for each request whose
// version visible at the snapshot is a live record, and again with the same record for each
// repeat of its id; `whole` says whether the answer reads the record's properties.
template <typename Record, typename Table, typename Answer>
std::vector<PositionedId> visit_id_batch(const Table& table, std::span<const PositionedId> requests,
                                         uint64_t snapshot, bool whole, Answer&& answer) {
  // Requests in strictly ascending id order (a statement's sorted ids) repeat no id: they need
  // no record of the ids seen.
  const bool distinct = std::adjacent_find(requests.begin(), requests.end(),
                                           [](const PositionedId& a, const PositionedId& b) {
                                             // Equal neighbours count as a break, so 3, 5, 5 is
                                             // not distinct. Neither is 5, 3, although it repeats
                                             // nothing: an unordered batch merely pays for the
                                             // map.
                                             return a.id >= b.id;
                                           }) == requests.end();
  // The record pointer stays good for the whole batch because the caller holds the read lock
  // throughout.
  struct Seen {
    Outcome outcome = Outcome::NotHere;
    const Record* record = nullptr;
  };
  absl::flat_hash_map<uint64_t, Seen> seen;
  if (!distinct) seen.reserve(requests.size());
  std::vector<PositionedId> remaining;
  remaining.reserve(requests.size());
  const BatchLookahead lookahead(table, requests, whole);
  // Stands in for a map entry when no id can repeat, so the code below can note its outcome
  // without a branch. Nothing reads it back.
  Seen unrepeated;
  for (size_t i = 0; i < requests.size(); ++i) {
    lookahead.advance(i);
    const PositionedId& request = requests[i];
    Seen* seen_id = &unrepeated;
    if (!distinct) {
      // An id seen before leaves its entry untouched and comes back with `first` false; a new one
      // starts as NotHere and is filled in below.
      auto [it, first] = seen.try_emplace(request.id);
      if (!first) {
        // A repeat gets the outcome of the first request without touching the table. For ids 7, 9,
        // 7 with 7 live, the third request calls answer with its own position and the record found
        // for the first.
        switch (it->second.outcome) {
          case Outcome::Found: answer(request.position, *it->second.record); break;
          case Outcome::Deleted: break;
          case Outcome::NotHere: remaining.push_back(request); break;
        }
        continue;
      }
      // This pointer into the map is used up before the next insertion, which could otherwise move
      // the entry.
      seen_id = &it->second;
    }
    // The whole lookup brings in the record's out-of-slot memory too, which is wasted on an answer
    // that reads just the fields in the slot.
    const auto* slot = whole ? table.find_whole(request.id) : table.find(request.id);
    const auto* version = slot == nullptr ? nullptr : slot->visible_at(snapshot);
    if (version == nullptr) {
      seen_id->outcome = Outcome::NotHere;
      remaining.push_back(request);
    } else if (const auto* record = std::get_if<Record>(version)) {
      seen_id->outcome = Outcome::Found;
      seen_id->record = record;
      answer(request.position, *record);
    } else {
      // The deletion is the answer, so the request is neither answered with a record nor handed
      // back. A caller sees a position that stayed as it was and is missing from the returned
      // list.
      seen_id->outcome = Outcome::Deleted;
    }
  }
  return remaining;
}

// visit_id_batch storing build(record) at each answered position.
template <typename Record, typename Table, typename Result, typename Build>
std::vector<PositionedId> resolve_id_batch(const Table& table, std::span<const PositionedId> requests,
                                           uint64_t snapshot, std::span<std::optional<Result>> results,
                                           bool whole, Build build) {
  // Positions index `results` directly and must lie inside it. Entries of deleted or unsettled
  // requests are not written, so they keep what the caller put there.
  return visit_id_batch<Record>(table, requests, snapshot, whole,
                                [&](uint64_t position, const Record& record) { results[position] = build(record); });
}

// The values fill the result by position, so their order has to follow its members: weight comes
// before valid_to here.
EdgeReplaceInfo replace_info(const EdgeRecord& e) {
  return {e.from, e.to, e.created_at, e.updated_at, e.valid_from, e.weight, e.valid_to};
}

// Walks the tombstones and looks up the matching slot for the deletion's details. Both are read in
// their newest state, and an id is listed when the two agree that it is deleted.
template <typename Slot>
absl::flat_hash_map<uint64_t, DeletionRecord> deleted_ids(const TombstoneTable& tombstones,
                                                          const SlotTable<Slot>& versions) {
  absl::flat_hash_map<uint64_t, DeletionRecord> out;
  for (const auto& [id, tombstone] : tombstones) {
    // A tombstone whose newest state is false no longer marks its id as deleted.
    if (!tombstone.current()) continue;
    const Slot* slot = versions.find(id);
    // Without a slot there is no DeletionRecord to return, so the id is left out.
    if (slot == nullptr) continue;
    if (const auto* deletion = std::get_if<DeletionRecord>(&slot->current())) out.emplace(id, *deletion);
  }
  return out;
}

}  // namespace

PropertyMap select_properties(const PropertyMap& props, const PropertySelection& selection) {
  return StoredProps(props).select(selection);
}

// Copies the fields the options ask for and leaves the others at their defaults. The id, labels,
// weight and updated_at are filled in whatever the options say.
HydratedNode hydrate_node(const NodeRecord& record, const NodeHydrationOptions& options) {
  HydratedNode out;
  if (options.include_created_at) out.created_at = record.created_at;
  out.id = record.id;
  if (options.include_key) out.key = record.key;
  // The two vector kinds are separate bits of one mask, so a caller can ask for either, both or
  // neither.
  if ((options.vectors & kHydrateDenseVector) != 0) out.dense_vector = record.dense_vector;
  if ((options.vectors & kHydrateSparseVector) != 0) out.sparse_vector = record.sparse_vector;
  out.props = stored_props(record).select(options.props);
  out.updated_at = record.updated_at;
  out.labels = record.labels;
  out.weight = record.weight;
  return out;
}

// Only created_at and the properties depend on the options; the endpoints, label, times and weight
// are copied regardless.
HydratedEdge hydrate_edge(const EdgeRecord& record, const EdgeHydrationOptions& options) {
  HydratedEdge out;
  if (options.include_created_at) out.created_at = record.created_at;
  out.id = record.id;
  out.from = record.from;
  out.to = record.to;
  out.updated_at = record.updated_at;
  out.valid_from = record.valid_from;
  out.valid_to = record.valid_to;
  out.label_id = record.label_id;
  out.weight = record.weight;
  out.props = stored_props(record).select(options.props);
  return out;
}

std::optional<NodeRecord> memtable_get_node_at(const Memtable& memtable, uint64_t node_id,
                                               uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  const NodeRecord* record = visible_node(memtable.contents(), node_id, snapshot);
  if (record == nullptr) return std::nullopt;
  // The copy is built before the guard is released, so the caller's record shares no lifetime with
  // the slot.
  return copy_stored_record(*record);
}

std::optional<EdgeRecord> memtable_get_edge_at(const Memtable& memtable, uint64_t edge_id,
                                               uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  const EdgeRecord* record = visible_edge(memtable.contents(), edge_id, snapshot);
  if (record == nullptr) return std::nullopt;
  return copy_stored_record(*record);
}

// Returns nullopt for an id with no slot, for one with nothing visible at the snapshot and for a
// live node. An empty answer therefore does not mean that the node exists.
std::optional<DeletionRecord> memtable_node_deletion_at(const Memtable& memtable, uint64_t node_id,
                                                        uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  const auto* version = visible_version<NodeVersion>(memtable.contents().nodes, node_id, snapshot);
  if (version == nullptr) return std::nullopt;
  const auto* deletion = std::get_if<DeletionRecord>(version);
  if (deletion == nullptr) return std::nullopt;
  return *deletion;
}

// The edge counterpart of memtable_node_deletion_at, with the same three cases behind an empty
// answer.
std::optional<DeletionRecord> memtable_edge_deletion_at(const Memtable& memtable, uint64_t edge_id,
                                                        uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  const auto* version = visible_version<EdgeVersion>(memtable.contents().edges, edge_id, snapshot);
  if (version == nullptr) return std::nullopt;
  const auto* deletion = std::get_if<DeletionRecord>(version);
  if (deletion == nullptr) return std::nullopt;
  return *deletion;
}

// Asks the tombstones rather than the node's versions, so it can answer true for an id that has no
// version visible here.
bool memtable_node_deleted_at(const Memtable& memtable, uint64_t node_id, uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  return tombstone_deleted_at(memtable.contents().node_tombstones, node_id, snapshot);
}

bool memtable_edge_deleted_at(const Memtable& memtable, uint64_t edge_id, uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  return tombstone_deleted_at(memtable.contents().edge_tombstones, edge_id, snapshot);
}

// Reads the newest version, whatever snapshots are open. A missing edge and a deleted one both
// give nullopt; memtable_latest_edge_states tells them apart.
std::optional<EdgeReplaceInfo> memtable_latest_edge(const Memtable& memtable, uint64_t edge_id) {
  std::shared_lock guard(memtable.lock());
  const EdgeSlot* slot = memtable.contents().edges.find(edge_id);
  if (slot == nullptr) return std::nullopt;
  const auto* record = std::get_if<EdgeRecord>(&slot->current());
  if (record == nullptr) return std::nullopt;
  return replace_info(*record);
}

// Settles each request against the newest state: a live edge fills its position, a deleted one is
// dropped without a result, and an unknown one is returned. Repeated ids are simply looked up
// again.
std::vector<PositionedId> memtable_latest_edge_states(const Memtable& memtable,
                                                      std::span<const PositionedId> requests,
                                                      std::span<std::optional<EdgeReplaceInfo>> results) {
  std::shared_lock guard(memtable.lock());
  const MemtableContents& contents = memtable.contents();
  std::vector<PositionedId> remaining;
  // False, because replace_info reads none of the edge's properties.
  const BatchLookahead lookahead(contents.edges, requests, false);
  for (size_t i = 0; i < requests.size(); ++i) {
    lookahead.advance(i);
    const PositionedId& request = requests[i];
    if (const EdgeSlot* slot = contents.edges.find(request.id)) {
      if (const auto* record = std::get_if<EdgeRecord>(&slot->current())) {
        results[request.position] = replace_info(*record);
        // A live newest version decides the request, so the tombstones are not consulted for it.
        continue;
      }
    }
    // Reached when there is no slot or its newest version is a deletion. The largest snapshot
    // makes the tombstone test read the newest state too, in step with current() above.
    if (!tombstone_deleted_at(contents.edge_tombstones, request.id, kEverySequence)) remaining.push_back(request);
  }
  return remaining;
}

// Goes from label to key map, from key to slot reference and from there to the node's version, all
// at one snapshot. The caller must hold the read lock for as long as it uses the pointer. The
// record is not checked against the label and key, which memtable_lookup_node_key_at does for
// itself.
const NodeRecord* memtable_keyed_node(const MemtableContents& contents, uint32_t label_id,
                                      std::string_view key, uint64_t snapshot, bool whole) {
  const auto label_it = contents.node_keys.find(label_id);
  if (label_it == contents.node_keys.end()) return nullptr;
  prefetch_bucket(label_it->second, key);
  const auto key_it = label_it->second.find(key);
  if (key_it == label_it->second.end()) return nullptr;
  const SlotRef* holder = key_it->second.visible_at(snapshot);
  // Either nothing is visible for the key at the snapshot, or the visible state refers to no node.
  if (holder == nullptr || !holder->refers()) return nullptr;
  // The pair names the node's slot: no lookup by id.
  const auto& slot = whole ? contents.nodes.at_whole(*holder) : contents.nodes.at(*holder);
  // The key can still point at a slot whose visible version is a deletion, which also comes back
  // as null.
  return live_record<NodeRecord>(slot.visible_at(snapshot));
}

// Takes the key pair at its word and copies the whole record, properties included;
// memtable_lookup_node_key_head is the lighter form.
std::optional<NodeRecord> memtable_lookup_node_key(const Memtable& memtable, uint32_t label_id,
                                                   std::string_view key, uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  const NodeRecord* record = memtable_keyed_node(memtable.contents(), label_id, key, snapshot, true);
  if (record == nullptr) return std::nullopt;
  return copy_stored_record(*record);
}

// Resolves the triple to an edge id, then reads that edge, using the same snapshot under one lock
// so that both steps see the same state. An edge that is not live at the snapshot gives nullopt.
std::optional<EdgeRecord> memtable_find_edge_by_triple(const Memtable& memtable, uint64_t from,
                                                       uint64_t to, uint32_t label_id,
                                                       uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  const MemtableContents& contents = memtable.contents();
  const std::optional<uint64_t> edge_id =
      visible_triple_edge(contents, EdgeTriple{from, to, label_id}, snapshot);
  if (!edge_id) return std::nullopt;
  const EdgeRecord* record = visible_edge(contents, *edge_id, snapshot);
  if (record == nullptr) return std::nullopt;
  return copy_stored_record(*record);
}

std::vector<uint64_t> memtable_node_ids_by_label(const Memtable& memtable, uint32_t label_id,
                                                 uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  std::vector<uint64_t> ids;
  const auto& postings = memtable.contents().node_label_postings;
  const auto it = postings.find(label_id);
  if (it == postings.end()) return ids;
  // The postings are hashed: the list is gathered whole, then sorted. Their ids are distinct, so
  // when they span no more ids than there are of them they are that whole range, which a label
  // whose nodes were written together is: the range is written out in order instead.
  ids.reserve(it->second.size());
  // Starting at the opposite extremes lets the first id set both bounds.
  uint64_t lo = std::numeric_limits<uint64_t>::max();
  uint64_t hi = 0;
  for (const auto& [id, posting] : it->second) {
    const bool* present = posting.visible_at(snapshot);
    if (present != nullptr && *present) {
      ids.push_back(id);
      lo = std::min(lo, id);
      hi = std::max(hi, id);
    }
  }
  // Ids 12, 10, 11 span 2, which is 3 - 1, so 10, 11, 12 is written over them. Ids 10, 11, 14 span
  // 4 and are sorted. The empty test keeps size() - 1 from wrapping.
  if (!ids.empty() && hi - lo == ids.size() - 1) {
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = lo + i;
  } else {
    sort_ids(ids);
  }
  return ids;
}

std::vector<uint64_t> memtable_visible_node_ids(const Memtable& memtable, uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  std::vector<uint64_t> ids;
  // The slot count is an upper bound, since slots that are deleted or not yet visible are skipped.
  ids.reserve(memtable.contents().nodes.size());
  memtable.contents().nodes.for_each([&](uint64_t id, const NodeSlot& slot) {
    const NodeVersion* version = slot.visible_at(snapshot);
    if (version != nullptr && std::holds_alternative<NodeRecord>(*version)) ids.push_back(id);
  });
  sort_ids(ids);
  return ids;
}

// Calls `visit` with the index into `ids`, passing silently over ids that are missing or deleted.
// The read lock is held during the calls, so `visit` must not do anything that takes the lock
// exclusively, and must copy what it wants to keep.
void memtable_visit_node_records(const Memtable& memtable, std::span<const uint64_t> ids,
                                 uint64_t snapshot,
                                 const std::function<void(size_t, const NodeRecord&)>& visit) {
  std::shared_lock guard(memtable.lock());
  const auto& nodes = memtable.contents().nodes;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Four ids ahead, the bucket is requested so that it can load while this record is visited.
    if (i + 4 < ids.size()) nodes.prefetch(ids[i + 4]);
    if (const NodeRecord* record = live_record<NodeRecord>(visible_version<NodeVersion>(nodes, ids[i], snapshot))) {
      visit(i, *record);
    }
  }
}

// The list is cached under its kind, label and snapshot, and built by the lambda when the cache
// needs it. No lock is taken here: the builder locks for itself, and one thread must not lock a
// shared mutex twice.
SharedIdList memtable_sorted_label_ids(const Memtable& memtable, uint32_t label_id,
                                       uint64_t snapshot) {
  return memtable.read_cache().get(MemtableReadCache::List::NodeLabel, label_id, snapshot, [&] {
    return memtable_node_ids_by_label(memtable, label_id, snapshot);
  });
}

// Lists the ids the memtable can say something about at the snapshot, deleted ones included. With
// node 5 live, node 8 holding a visible deletion and node 9 known by a tombstone alone, the list
// is 5, 8, 9.
SharedIdList memtable_known_node_ids(const Memtable& memtable, uint64_t snapshot) {
  // This list belongs to no label, so 0 merely fills that part of the cache key.
  return memtable.read_cache().get(MemtableReadCache::List::KnownNodes, 0, snapshot, [&] {
    std::shared_lock guard(memtable.lock());
    const MemtableContents& contents = memtable.contents();
    std::vector<uint64_t> ids;
    ids.reserve(contents.nodes.size());
    contents.nodes.for_each([&](uint64_t id, const NodeSlot& slot) {
      // Any visible version counts here, a deletion as much as a live record, unlike in
      // memtable_visible_node_ids.
      if (slot.visible_at(snapshot) != nullptr) ids.push_back(id);
    });
    for (const auto& [id, state] : contents.node_tombstones) {
      const bool* deleted = state.visible_at(snapshot);
      // An id with a visible version is listed already.
      if (deleted != nullptr && *deleted &&
          visible_version<NodeVersion>(contents.nodes, id, snapshot) == nullptr) {
        ids.push_back(id);
      }
    }
    // Slots and tombstones are gathered one after the other, so the list needs sorting even if
    // either part came in order.
    sort_ids(ids);
    return ids;
  });
}

// Copies the whole record to each answered position; a repeated id gets a copy of its own.
std::vector<PositionedId> memtable_resolve_node_records(const Memtable& memtable,
                                                        std::span<const PositionedId> requests,
                                                        uint64_t snapshot,
                                                        std::span<std::optional<NodeRecord>> results) {
  std::shared_lock guard(memtable.lock());
  return resolve_id_batch<NodeRecord>(memtable.contents().nodes, requests, snapshot, results, true,
                                      [](const NodeRecord& r) { return copy_stored_record(r); });
}

// Hands out the records in place instead of copying them, in request order and once per request,
// repeats included. A reference is good for the duration of its call, and the read lock is held
// meanwhile.
std::vector<PositionedId> memtable_visit_resolved_node_records(
    const Memtable& memtable, std::span<const PositionedId> requests, uint64_t snapshot,
    const std::function<void(uint64_t, const NodeRecord&)>& visit) {
  std::shared_lock guard(memtable.lock());
  return visit_id_batch<NodeRecord>(memtable.contents().nodes, requests, snapshot, true, visit);
}

std::vector<PositionedId> memtable_resolve_node_properties(
    const Memtable& memtable, std::span<const PositionedId> requests, uint64_t snapshot,
    std::string_view key, std::span<std::optional<NodePropertyRead>> results) {
  std::shared_lock guard(memtable.lock());
  return resolve_id_batch<NodeRecord>(memtable.contents().nodes, requests, snapshot, results, true,
                                      [&](const NodeRecord& r) {
                                        // A null value means the node lacks the property. The
                                        // position is still filled, with an empty value inside, so
                                        // the caller can tell that from a node that was not found.
                                        const PropValue* value = stored_props(r).find(key);
                                        return NodePropertyRead{
                                            r.labels, r.updated_at, r.weight,
                                            value ? std::optional(*value) : std::nullopt};
                                      });
}

std::vector<PositionedId> memtable_resolve_edge_records(const Memtable& memtable,
                                                        std::span<const PositionedId> requests,
                                                        uint64_t snapshot,
                                                        std::span<std::optional<EdgeRecord>> results) {
  std::shared_lock guard(memtable.lock());
  return resolve_id_batch<EdgeRecord>(memtable.contents().edges, requests, snapshot, results, true,
                                      [](const EdgeRecord& r) { return copy_stored_record(r); });
}

// Builds just the parts the options ask for. When no properties are wanted, the batch looks up
// slots without their out-of-slot memory.
std::vector<PositionedId> memtable_resolve_nodes_batch(const Memtable& memtable,
                                                       std::span<const PositionedId> requests,
                                                       const NodeHydrationOptions& options,
                                                       uint64_t snapshot,
                                                       std::span<std::optional<HydratedNode>> results) {
  std::shared_lock guard(memtable.lock());
  return resolve_id_batch<NodeRecord>(
      memtable.contents().nodes, requests, snapshot, results,
      options.props.kind != PropertySelection::Kind::None,
      [&](const NodeRecord& r) { return hydrate_node(r, options); });
}

// Works as memtable_resolve_nodes_batch does, over the edge table and the edge options.
std::vector<PositionedId> memtable_resolve_edges(const Memtable& memtable,
                                                 std::span<const PositionedId> requests,
                                                 const EdgeHydrationOptions& options,
                                                 uint64_t snapshot,
                                                 std::span<std::optional<HydratedEdge>> results) {
  std::shared_lock guard(memtable.lock());
  return resolve_id_batch<EdgeRecord>(
      memtable.contents().edges, requests, snapshot, results,
      options.props.kind != PropertySelection::Kind::None,
      [&](const EdgeRecord& r) { return hydrate_edge(r, options); });
}

// Unlike the steps built on visit_id_batch, this one writes an explicit deleted entry and also
// consults the tombstones, so a deletion without a visible version is settled here too. It
// therefore keeps its own loop and table of seen ids.
std::vector<PositionedId> memtable_node_metas(const Memtable& memtable,
                                              std::span<const PositionedId> requests,
                                              uint64_t snapshot, std::span<NodeMeta> results) {
  std::shared_lock guard(memtable.lock());
  const MemtableContents& contents = memtable.contents();
  absl::flat_hash_map<uint64_t, SeenId> seen;
  seen.reserve(requests.size());
  std::vector<PositionedId> remaining;
  remaining.reserve(requests.size());
  const BatchLookahead lookahead(contents.nodes, requests, false);
  for (size_t i = 0; i < requests.size(); ++i) {
    lookahead.advance(i);
    const PositionedId& request = requests[i];
    auto [it, first] = seen.try_emplace(request.id);
    if (!first) {
      if (it->second.outcome == Outcome::NotHere) {
        remaining.push_back(request);
      } else {
        // The first request for this id has already stored its result, live or deleted. If
        // positions 0 and 4 ask for the same id, entry 4 is copied from entry 0.
        results[request.position] = results[it->second.first_position];
      }
      continue;
    }
    it->second.first_position = request.position;
    const NodeVersion* version = visible_version<NodeVersion>(contents.nodes, request.id, snapshot);
    if (version != nullptr) {
      if (const auto* record = std::get_if<NodeRecord>(version)) {
        it->second.outcome = Outcome::Found;
        results[request.position] =
            NodeMeta{kNodeMetaLive, record->updated_at, record->labels, record->weight};
        continue;
      }
      // Leaves the branch without `continue`, so that the deleted entry is written at the foot of
      // the loop.
      it->second.outcome = Outcome::Deleted;
    } else if (tombstone_deleted_at(contents.node_tombstones, request.id, snapshot)) {
      it->second.outcome = Outcome::Deleted;
    } else {
      it->second.outcome = Outcome::NotHere;
      remaining.push_back(request);
      continue;
    }
    // Both kinds of deletion arrive here, from a visible version or from a tombstone. The entry
    // has no labels and zero time and weight, so the first field is what tells it from a live
    // node.
    results[request.position] = NodeMeta{kNodeMetaDeleted, 0, {}, 0.0f};
  }
  return remaining;
}

// Resolves endpoint triples in two steps, triple to edge id and id to record. Whatever does not
// end in a live record is handed back, a deleted edge included, so there is no separate deleted
// outcome here.
std::vector<PositionedTriple> memtable_resolve_edge_triples(const Memtable& memtable,
                                                            std::span<const PositionedTriple> requests,
                                                            uint64_t snapshot,
                                                            std::span<std::optional<EdgeRecord>> results) {
  std::shared_lock guard(memtable.lock());
  const MemtableContents& contents = memtable.contents();
  // `forwarded` notes that the first request for the triple was handed back, which means its
  // result was never written and must not be copied.
  struct SeenTriple {
    bool forwarded = false;
    uint64_t first_position = 0;
  };
  absl::flat_hash_map<EdgeTriple, SeenTriple> seen;
  seen.reserve(requests.size());
  std::vector<PositionedTriple> remaining;
  remaining.reserve(requests.size());
  for (const PositionedTriple& request : requests) {
    const EdgeTriple triple{request.from, request.to, request.label_id};
    auto [it, first] = seen.try_emplace(triple);
    if (!first) {
      // Repeats follow the first request: all of them are handed back, or all of them receive a
      // copy of its record.
      if (it->second.forwarded) {
        remaining.push_back(request);
      } else {
        results[request.position] = results[it->second.first_position];
      }
      continue;
    }
    it->second.first_position = request.position;
    const std::optional<uint64_t> edge_id = visible_triple_edge(contents, triple, snapshot);
    // The edge is read at the same snapshot as the triple; without an id there is nothing to look
    // up.
    const EdgeRecord* record = edge_id ? visible_edge(contents, *edge_id, snapshot) : nullptr;
    if (record != nullptr) {
      results[request.position] = copy_stored_record(*record);
    } else {
      it->second.forwarded = true;
      remaining.push_back(request);
    }
  }
  return remaining;
}

// Takes no snapshot: it reports the newest state, and a node known by its tombstone alone does not
// appear.
absl::flat_hash_map<uint64_t, DeletionRecord> memtable_deleted_node_ids(const Memtable& memtable) {
  std::shared_lock guard(memtable.lock());
  return deleted_ids(memtable.contents().node_tombstones, memtable.contents().nodes);
}

absl::flat_hash_map<uint64_t, DeletionRecord> memtable_deleted_edge_ids(const Memtable& memtable) {
  std::shared_lock guard(memtable.lock());
  return deleted_ids(memtable.contents().edge_tombstones, memtable.contents().edges);
}

}  // namespace quarvelle
