// Reads of the declared-index postings of one memtable at a snapshot: how many entities an
// equality index finds for a value (checked against the records, since value hashes collide),
// which node ids it finds, the unverified candidates under a value hash, how many range postings
// lie between two encoded bounds, and resumable range walks that copy one batch per lock.
//
// A posting counts at snapshot v when its state visible at v says present. Every call takes the
// memtable's read lock for its own walk (a range source once per refill) and never fails; merging
// the answers with older memtables and with segment sidecars is the callers' business.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/prop_value.h"
#include "core/range_key.h"
#include "memtable/memtable.h"

namespace quarvelle {

// --- Equality ---

// The entities (nodes; edges) with a posting under the value's hash present at the snapshot whose
// record visible at the snapshot is live and holds `prop_key` with a value equal to `value` (1,
// 1u and 1.0 are one value; NaN equals nothing). A colliding value is not counted; the label is
// not checked again, the postings already follow it.
uint64_t memtable_equality_probe_nodes(const Memtable& memtable, uint64_t index_id,
                                       std::string_view prop_key, const PropValue& value,
                                       uint64_t snapshot);
uint64_t memtable_equality_probe_edges(const Memtable& memtable, uint64_t index_id,
                                       std::string_view prop_key, const PropValue& value,
                                       uint64_t snapshot);

// The node ids memtable_equality_probe_nodes counts, ascending.
std::vector<uint64_t> memtable_property_equality_scan(const Memtable& memtable, uint64_t index_id,
                                                      std::string_view prop_key,
                                                      const PropValue& value, uint64_t snapshot);
// The same for a caller that has the value's equality_value_hash already, as a probe of
// every source of a view has.
std::vector<uint64_t> memtable_property_equality_scan(const Memtable& memtable, uint64_t index_id,
                                                      std::string_view prop_key,
                                                      const PropValue& value, uint64_t value_hash,
                                                      uint64_t snapshot);

// The entity ids with a posting under (index id, value hash) present at the snapshot, ascending,
// at most `limit` of them (which ones, past the limit, is arbitrary). Records are not read: an id
// may hold a colliding value, and the caller verifies.
std::vector<uint64_t> memtable_equality_hash_lookup(const Memtable& memtable, uint64_t index_id,
                                                    uint64_t value_hash, uint64_t snapshot,
                                                    uint64_t limit);
// memtable_equality_hash_lookup for every hash of the value (its canonical form has one), at most
// `limit` ids together, ascending and distinct; not verified.
std::vector<uint64_t> memtable_property_hash_probe(const Memtable& memtable, uint64_t index_id,
                                                   const PropValue& value, uint64_t snapshot,
                                                   uint64_t limit);

// --- Range ---
//
// Range postings are ordered by (key bytes, entity id); a position is such a pair, and a walk
// resuming from a position starts strictly after it.

// The postings present at the snapshot from the later of the lower bound's start and the pair
// after `after`, up to the upper bound. Only postings are read: they follow the records.
uint64_t memtable_range_posting_count(const Memtable& memtable, uint64_t index_id,
                                      const RangeKeyBound& lower, const RangeKeyBound& upper,
                                      const std::optional<RangePostingKey>& after,
                                      uint64_t snapshot);

// One whole walk of the index's postings present at the snapshot between the bounds, under one
// read lock, for candidate collection over several sources: each entity id not yet in `taken` is
// added to it and appended to `ids`, until `ids` holds `limit` ids. True when the limit was
// reached (then nothing further need be read from any source).
bool memtable_collect_range_candidates(const Memtable& memtable, uint64_t index_id,
                                       const RangeKeyBound& lower, const RangeKeyBound& upper,
                                       uint64_t snapshot, uint64_t limit,
                                       absl::flat_hash_set<uint64_t>& taken,
                                       std::vector<uint64_t>& ids);

// What one range walk reads: the index, its bounds and the snapshot (memtable sources only).
struct RangeWalk {
  uint64_t index_id = 0;
  RangeKeyBound lower;
  RangeKeyBound upper;
  uint64_t snapshot = 0;
};

enum class RangeStepKind : uint8_t { Item, End, Unavailable };

struct RangeStep {
  RangeStepKind kind = RangeStepKind::End;
  RangePostingKey item;  // set for Item
};

// A resumable walk over one source's range index, copying at most one batch of items per refill
// so that a long paged walk holds no lock between batches. A memtable source reads its postings;
// any other source (a segment's range sidecar, which this layer cannot read) is read through a
// fetch function handed in.
class RangeSource {
 public:
  // Up to `batch_size` items of the walk's index inside its bounds strictly after `after` (from
  // the lower bound's start when absent), ascending, fewer only when the walk ends with them;
  // nullopt when the source cannot answer for the index (no usable sidecar). A failed read
  // throws its EngineError.
  using Fetch = std::function<std::optional<std::vector<RangePostingKey>>(
      const RangeWalk& walk, const std::optional<RangePostingKey>& after, uint64_t batch_size)>;

  // `after`: resume strictly after this position. A batch size of 0 ends a memtable walk at once.
  RangeSource(std::shared_ptr<const Memtable> memtable, RangeWalk walk, uint64_t batch_size,
              std::optional<RangePostingKey> after = std::nullopt);
  RangeSource(Fetch fetch, RangeWalk walk, uint64_t batch_size,
              std::optional<RangePostingKey> after = std::nullopt);

  // The next item; End once the source has no more; Unavailable when a fetched source cannot
  // answer (asked again on the next call). A fetch's EngineError passes through.
  RangeStep next();

  bool exhausted() const { return exhausted_; }

 private:
  std::shared_ptr<const Memtable> memtable_;
  Fetch fetch_;
  RangeWalk walk_;
  uint64_t batch_size_ = 0;
  // The last item fetched: the next refill starts after it.
  std::optional<RangePostingKey> last_;
  std::vector<RangePostingKey> buffer_;
  size_t next_ = 0;
  bool exhausted_ = false;
};

inline RangeStep range_source_next(RangeSource& source) { return source.next(); }

}  // namespace quarvelle
