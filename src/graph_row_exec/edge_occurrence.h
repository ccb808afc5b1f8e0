// The join of resolved edges with binding rows: each edge oriented as the pattern reads it (an
// occurrence: start binds the pattern's from endpoint, end its to endpoint), the occurrences in a
// fixed order with an index by endpoints, and the extension of one row by one occurrence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "graph_row/binding.h"
#include "graph_row_exec/frontier_expansion.h"
#include "memtable/memtable_adjacency.h"

namespace quarvelle {

struct EdgeOccurrence {
  ExpandedEdge edge;
  uint64_t start = 0;
  uint64_t end = 0;

  bool operator==(const EdgeOccurrence&) const = default;
};

// Outgoing: (from, to); incoming: (to, from); both: the two of them, a self loop once.
void append_edge_occurrences(const ExpandedEdge& edge, Direction direction,
                             std::vector<EdgeOccurrence>& out);

// Ascending by start, then end, then edge id.
void sort_edge_occurrences(std::vector<EdgeOccurrence>& occurrences);

// Positions into one ordered occurrence list, by (start, end), by start and by end; each list in
// occurrence order. The list is sorted by (start, end), so those two keys are ranges of it found
// by binary search; the end key has one permutation of its own. Nothing is allocated per key.
// The index borrows the list, which must outlive it unchanged.
struct OccurrenceEndpointIndex {
  OccurrenceEndpointIndex() = default;
  // Moved, `identity` keeps pointing into the moved room; a copy would point into the original's.
  OccurrenceEndpointIndex(OccurrenceEndpointIndex&&) = default;
  OccurrenceEndpointIndex& operator=(OccurrenceEndpointIndex&&) = default;
  OccurrenceEndpointIndex(const OccurrenceEndpointIndex&) = delete;
  OccurrenceEndpointIndex& operator=(const OccurrenceEndpointIndex&) = delete;

  std::span<const EdgeOccurrence> occurrences;
  // 0..n-1: the positions of a range of the list. A short list borrows them from one table the
  // process shares (read only), a long one holds them in `own_identity`.
  std::span<const uint64_t> identity;
  std::vector<uint64_t> own_identity;
  // The positions ordered by end, ascending positions within one end; left empty when the
  // index was built without the end key.
  std::vector<uint64_t> by_end;
  bool has_end_key = true;
};

OccurrenceEndpointIndex build_occurrence_endpoint_index(std::span<const EdgeOccurrence> occurrences);
// As above; without `end_key` the end permutation (a sort of the whole list) is skipped, and the
// index then serves only lookups whose from endpoint is bound.
OccurrenceEndpointIndex build_occurrence_endpoint_index(std::span<const EdgeOccurrence> occurrences,
                                                        bool end_key);

// A row endpoint: bound only when its node slot holds a node.
struct EndpointBinding {
  bool bound = false;
  uint64_t node = 0;
};

// The positions that fit the row's bound endpoints; empty when neither is bound (such a row is
// offered every occurrence) or the key is absent.
std::span<const uint64_t> lookup_occurrences_by_endpoints(const OccurrenceEndpointIndex& index,
                                                          EndpointBinding from, EndpointBinding to);

// lookup_occurrences_by_endpoints for a sequence of rows. Rows binding the from endpoint alone
// mostly come with ascending from ids (a frontier's order): such a row's positions are found by
// moving on from the previous such row's instead of by two searches of the whole list. The
// answers are the same.
class OccurrenceLookups {
 public:
  explicit OccurrenceLookups(const OccurrenceEndpointIndex& index) : index_(index) {}

  std::span<const uint64_t> of(EndpointBinding from, EndpointBinding to);

 private:
  const OccurrenceEndpointIndex& index_;
  // Every occurrence before `lo_` starts below `last_`, the from id of the last row answered here.
  size_t lo_ = 0;
  uint64_t last_ = 0;
};

// The slots an edge pattern binds.
struct EdgePatternSlots {
  BindingSlot from_slot;
  BindingSlot to_slot;
  std::optional<BindingSlot> edge_slot;
  std::optional<BindingSlot> hidden_slot;
};

// Extends `left` by `occurrence` into `out` when the occurrence fits: a bound endpoint must
// equal the occurrence's node, an unbound one must be in its side's accepted set. A node bind
// that fails (a conflicting node, a null slot) is no row and no error; an edge or hidden bind
// failure is the error. More than `max_intermediate_bindings` rows in `out` fails the cap.
void join_edge_occurrence(uint64_t max_intermediate_bindings, const EdgePatternSlots& slots,
                          const absl::flat_hash_set<uint64_t>& start_accepted,
                          const absl::flat_hash_set<uint64_t>& end_accepted, EndpointBinding from,
                          EndpointBinding to, const BindingRow& left,
                          const EdgeOccurrence& occurrence, std::vector<BindingRow>& out);
// As above, a null accepted set accepting every node.
void join_edge_occurrence(uint64_t max_intermediate_bindings, const EdgePatternSlots& slots,
                          const absl::flat_hash_set<uint64_t>* start_accepted,
                          const absl::flat_hash_set<uint64_t>* end_accepted, EndpointBinding from,
                          EndpointBinding to, const BindingRow& left,
                          const EdgeOccurrence& occurrence, std::vector<BindingRow>& out);

// The half of join_edge_occurrence after its endpoint tests, for a caller that made them: copies
// `left` into `out`, bound to the occurrence, and answers whether a row was added. A failed node
// bind adds none; more than `max_intermediate_bindings` rows in `out` fails the cap.
bool append_edge_occurrence(uint64_t max_intermediate_bindings, const EdgePatternSlots& slots,
                            const BindingRow& left, const EdgeOccurrence& occurrence,
                            std::vector<BindingRow>& out);

// The binding half of join_edge_occurrence: binds the occurrence's endpoints, edge and hidden
// occurrence into `row`, which the caller has matched against the endpoints already. False when
// a node bind fails (a conflicting or null endpoint): the row is then no match and is dropped;
// an edge or hidden bind failure is the error.
bool bind_edge_occurrence(const EdgePatternSlots& slots, const EdgeOccurrence& occurrence, BindingRow& row);

// Whether every slot of `slots` is a slot of its own kind (node endpoints, an edge slot, a hidden
// occurrence) inside rows of `counts`: then reset_edge_pattern_slots serves.
bool edge_pattern_slots_fit(const EdgePatternSlots& slots, const SlotCounts& counts);
// Writes what `input` holds in the slots of `slots` (which fit `row`'s schema) back into `row`: a
// row made from `input` by bind_edge_occurrence is then `input` again, ready for the next
// occurrence, without a copy of its other slots.
void reset_edge_pattern_slots(const EdgePatternSlots& slots, const BindingRow& input, BindingRow& row);

// The endpoint binding a row holds in node slot `slot`.
inline EndpointBinding endpoint_binding_of(const BindingRow& row, const BindingSlot& slot) {
  const RowNodeSlot& s = row.nodes[slot.slot_index];
  if (s.state != SlotState::Bound) return {};
  return {true, s.value.id};
}

}  // namespace quarvelle
