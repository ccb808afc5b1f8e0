/*
 * Answers reads of one memtable at a snapshot: a node's entries, the next edge id after a cursor,
 * an edge's state, and the sets of deleted ids. Listings go through push_node_entries, which picks
 * the lists for the direction, while cursor steps search a single list; both admit an entry by the
 * same passing_entry test, so they agree on what is visible. The functions that take a Memtable
 * hold its read lock for the whole lookup and hand back copies, so results stay usable after the
 * lock is released.
 */
#include "memtable/memtable_adjacency.h"

#include <algorithm>
#include <shared_mutex>

namespace quarvelle {

namespace {

// What stays fixed over a walk, plus the state push_node_entries resets for each node. The
// pointers are borrowed: filter, contents and output must outlive the walk.
struct AdjacencyWalk {
  uint64_t snapshot = 0;
  const EdgeLabelFilter* filter = nullptr;
  const MemtableContents* contents = nullptr;
  uint64_t node_id = 0;
  // Self-loops met in the first pass; only self-loop edge ids ever enter it.
  absl::flat_hash_set<uint64_t> self_loops;
  // Only appended to here; emptying it is left to the public functions, so that many nodes can
  // share one buffer.
  std::vector<NeighborEntry>* out = nullptr;
};

// The entry of a slot that a reader at the snapshot may report, or null.
const AdjacencyEntry* passing_entry(const AdjacencySlot& slot, uint64_t snapshot,
                                    const EdgeLabelFilter& filter, const MemtableContents& contents) {
  // Two kinds of nothing: a null state means the slot had none yet at the snapshot, an empty
  // optional means the edge had left this list by then. For an entry written at sequence 5 and
  // removed at 9, snapshot 4 sees null, 7 the entry and 10 the empty optional.
  const std::optional<AdjacencyEntry>* state = slot.visible_at(snapshot);
  if (state == nullptr || !state->has_value()) return nullptr;
  const AdjacencyEntry& entry = **state;
  if (!edge_label_passes(filter, entry.label)) return nullptr;
  // Deleting a node does not rewrite its neighbours' lists, so an entry can still name a deleted
  // node.
  if (tombstone_deleted_at(contents.node_tombstones, entry.neighbor_id, snapshot)) return nullptr;
  // Points into the slot, so it may be used only while the read lock is held.
  return &entry;
}

void push_memtable_adjacency_entries(const AdjacencyList* list, bool second_pass,
                                     AdjacencyWalk& walk) {
  if (list == nullptr) return;
  list->for_each([&](uint64_t edge_id, const AdjacencySlot& slot) {
    const AdjacencyEntry* entry = passing_entry(slot, walk.snapshot, *walk.filter, *walk.contents);
    if (entry == nullptr) return;
    // A self-loop lies in both lists of its node. For edge 7 from node 3 to node 3, the outgoing
    // pass records 7 and reports it; in the incoming pass the insert fails and the entry is
    // skipped.
    if (entry->neighbor_id == walk.node_id) {
      if (!second_pass) {
        walk.self_loops.insert(edge_id);
      } else if (!walk.self_loops.insert(edge_id).second) {
        return;
      }
    }
    walk.out->push_back({entry->neighbor_id, edge_id, entry->valid_from, entry->valid_to,
                         entry->label, entry->weight});
  });
}

const AdjacencyList* find_list(const AdjacencyTable& table, uint64_t node_id) {
  const auto it = table.find(node_id);
  return it == table.end() ? nullptr : &it->second;
}

// The node's entries in the direction appended to walk.out, as memtable_adjacency_entries_into
// gives them.
void push_node_entries(const MemtableContents& contents, uint64_t node_id, Direction direction,
                       AdjacencyWalk& walk) {
  // Returns without touching the output, so in a walk over many nodes a deleted node gets an empty
  // range.
  if (tombstone_deleted_at(contents.node_tombstones, node_id, walk.snapshot)) return;
  walk.node_id = node_id;
  // Keeps the set to this node's loops instead of letting it grow over a long walk.
  walk.self_loops.clear();
  switch (direction) {
    case Direction::Outgoing:
      push_memtable_adjacency_entries(find_list(contents.out_adjacency, node_id), false, walk);
      break;
    case Direction::Incoming:
      push_memtable_adjacency_entries(find_list(contents.in_adjacency, node_id), false, walk);
      break;
    case Direction::Both:
      // The outgoing pass must run first and as the first pass: it records the loops the incoming
      // one checks against.
      push_memtable_adjacency_entries(find_list(contents.out_adjacency, node_id), false, walk);
      push_memtable_adjacency_entries(find_list(contents.in_adjacency, node_id), true, walk);
      break;
  }
}

// A walk over many nodes starts loading the buckets of a node this far ahead, and its lists
// once their buckets have had time to arrive.
constexpr size_t kBucketsAhead = 8;
// Must stay below kBucketsAhead, since finding a list reads its bucket. Node 12 has its buckets
// started at step 4, its lists at step 8, and is read at step 12.
constexpr size_t kListsAhead = 4;

absl::flat_hash_set<uint64_t> deleted_at(const TombstoneTable& tombstones, uint64_t snapshot) {
  absl::flat_hash_set<uint64_t> ids;
  for (const auto& [id, slot] : tombstones) {
    const bool* deleted = slot.visible_at(snapshot);
    // A cleared tombstone stays in the table as false. An id deleted at sequence 5 and restored at
    // 9 is in the set at snapshot 7, but not at 3 or 12.
    if (deleted != nullptr && *deleted) ids.insert(id);
  }
  return ids;
}

}  // namespace

std::vector<NeighborEntry> memtable_adjacency_entries(const Memtable& memtable, uint64_t node_id,
                                                      Direction direction,
                                                      const EdgeLabelFilter& filter,
                                                      uint64_t snapshot) {
  std::vector<NeighborEntry> out;
  memtable_adjacency_entries_into(memtable, node_id, direction, filter, snapshot, out);
  return out;
}

void memtable_adjacency_entries_into(const Memtable& memtable, uint64_t node_id,
                                     Direction direction, const EdgeLabelFilter& filter,
                                     uint64_t snapshot, std::vector<NeighborEntry>& out) {
  // Needed even when nothing is found, as the walk only appends; the capacity is kept for the next
  // call.
  out.clear();
  std::shared_lock guard(memtable.lock());
  AdjacencyWalk walk{snapshot, &filter, &memtable.contents(), node_id, {}, &out};
  push_node_entries(memtable.contents(), node_id, direction, walk);
}

void memtable_adjacency_entries_of_each(const Memtable& memtable, std::span<const uint64_t> nodes,
                                        Direction direction, const EdgeLabelFilter& filter,
                                        uint64_t snapshot, std::vector<NeighborEntry>& out,
                                        std::vector<size_t>& ends) {
  out.clear();
  ends.clear();
  ends.reserve(nodes.size());
  // Held over the whole span, so writers wait until the last node is read.
  std::shared_lock guard(memtable.lock());
  const MemtableContents& contents = memtable.contents();
  const bool outgoing = direction != Direction::Incoming;
  const bool incoming = direction != Direction::Outgoing;
  const auto prefetch_buckets = [&](uint64_t node) {
    prefetch_bucket(contents.node_tombstones, node);
    if (outgoing) prefetch_bucket(contents.out_adjacency, node);
    if (incoming) prefetch_bucket(contents.in_adjacency, node);
  };
  const auto prefetch_lists = [&](uint64_t node) {
    if (const AdjacencyList* list = outgoing ? find_list(contents.out_adjacency, node) : nullptr) list->prefetch_entries();
    if (const AdjacencyList* list = incoming ? find_list(contents.in_adjacency, node) : nullptr) list->prefetch_entries();
  };
  // The loop below starts at index kBucketsAhead, so the first nodes are started here; the minimum
  // covers shorter spans.
  for (size_t i = 0; i < std::min(nodes.size(), kBucketsAhead); ++i) prefetch_buckets(nodes[i]);
  AdjacencyWalk walk{snapshot, &filter, &contents, 0, {}, &out};
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i + kBucketsAhead < nodes.size()) prefetch_buckets(nodes[i + kBucketsAhead]);
    if (i + kListsAhead < nodes.size()) prefetch_lists(nodes[i + kListsAhead]);
    push_node_entries(contents, nodes[i], direction, walk);
    // Recorded even for a node without entries: counts of 2, 0 and 3 give ends 2, 2 and 5.
    ends.push_back(out.size());
  }
}

// Looks at one direction only, so a self-loop is found by both the outgoing and the incoming
// cursor.
std::optional<uint64_t> memtable_next_adjacent_edge_id(const MemtableContents& contents,
                                                       uint64_t node_id, bool outgoing,
                                                       const EdgeLabelFilter& filter,
                                                       uint64_t snapshot,
                                                       std::optional<uint64_t> after) {
  if (tombstone_deleted_at(contents.node_tombstones, node_id, snapshot)) return std::nullopt;
  const AdjacencyList* list =
      find_list(outgoing ? contents.out_adjacency : contents.in_adjacency, node_id);
  if (list == nullptr) return std::nullopt;
  // Slots that fail the test are passed over and do not end the search: with ids 4, 7 and 9 and 7
  // deleted, the step after 4 gives 9.
  return list->first_after(after, [&](const AdjacencySlot& slot) {
    return passing_entry(slot, snapshot, filter, contents) != nullptr;
  });
}

// The lock is released between steps, so the cursor is an id and not a position in the list, which
// a writer may change meanwhile.
std::optional<uint64_t> memtable_next_outgoing_edge_id(const Memtable& memtable, uint64_t node_id,
                                                       const EdgeLabelFilter& filter,
                                                       uint64_t snapshot,
                                                       std::optional<uint64_t> after) {
  std::shared_lock guard(memtable.lock());
  return memtable_next_adjacent_edge_id(memtable.contents(), node_id, true, filter, snapshot, after);
}

std::optional<uint64_t> memtable_next_incoming_edge_id(const Memtable& memtable, uint64_t node_id,
                                                       const EdgeLabelFilter& filter,
                                                       uint64_t snapshot,
                                                       std::optional<uint64_t> after) {
  std::shared_lock guard(memtable.lock());
  return memtable_next_adjacent_edge_id(memtable.contents(), node_id, false, filter, snapshot, after);
}

EdgeState memtable_edge_state_at(const Memtable& memtable, uint64_t edge_id, uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  const MemtableContents& contents = memtable.contents();
  if (const EdgeSlot* slot = contents.edges.find(edge_id)) {
    // A slot may hold only versions newer than the snapshot; the tombstone then decides.
    if (const EdgeVersion* version = slot->visible_at(snapshot)) {
      return std::holds_alternative<DeletionRecord>(*version) ? EdgeState::Deleted : EdgeState::Live;
    }
  }
  // Absent means only that this memtable records nothing of the edge at the snapshot.
  return tombstone_deleted_at(contents.edge_tombstones, edge_id, snapshot) ? EdgeState::Deleted
                                                                          : EdgeState::Absent;
}

absl::flat_hash_set<uint64_t> memtable_deleted_node_ids_at(const Memtable& memtable,
                                                           uint64_t snapshot) {
  // Held while the whole tombstone table is scanned, so the cost grows with the table and not with
  // the number of ids returned.
  std::shared_lock guard(memtable.lock());
  return deleted_at(memtable.contents().node_tombstones, snapshot);
}

absl::flat_hash_set<uint64_t> memtable_deleted_edge_ids_at(const Memtable& memtable,
                                                           uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  return deleted_at(memtable.contents().edge_tombstones, snapshot);
}

}  // namespace quarvelle
