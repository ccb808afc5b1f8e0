/*
 * Turns a memtable's versioned index postings into counts, id lists and resumable walks as seen at
 * one snapshot. Equality calls go from index id to value hash to entity map, and the counts and
 * scans then look each candidate up in the record table, while the hash lookups stop at the
 * postings. Range calls share one ordered walk that hands present postings to a visitor, whose
 * return value decides whether to go on. The helpers take no lock themselves: the calling function
 * holds the shared lock for as long as pointers or iterators into the contents are in use.
 */
#include "memtable/memtable_index_probe.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/numeric.h"
#include "memtable/memtable_index.h"

namespace quarvelle {

namespace {

// The postings of one value hash of one equality index; null when there are none.
const LargeHashMap<uint64_t, IndexPostingState>* hash_postings(const MemtableContents& contents,
                                                               uint64_t index_id,
                                                               uint64_t value_hash) {
  // Looks up with find at both levels, so a probe for an undeclared index or unseen hash adds no
  // entry. The pointer returned refers into the memtable's own map and must not outlive the
  // caller's lock.
  const auto index_it = contents.equality_postings.find(index_id);
  if (index_it == contents.equality_postings.end()) return nullptr;
  const auto hash_it = index_it->second.find(value_hash);
  return hash_it == index_it->second.end() ? nullptr : &hash_it->second;
}

// The table of a record type: nodes or edges.
template <typename Record>
const auto& records_of(const MemtableContents& contents) {
  // The branch is chosen at compile time, so the two tables may have different types under one
  // deduced return type. Any Record other than NodeRecord selects the edges.
  if constexpr (std::is_same_v<Record, NodeRecord>) {
    return contents.nodes;
  } else {
    return contents.edges;
  }
}

// Visits each entity present under the value's hash whose record visible at the snapshot holds
// an equal value for the key. The caller holds the read lock.
template <typename Record, typename Visit>
void for_each_equal_entity(const MemtableContents& contents, uint64_t index_id,
                           std::string_view prop_key, const PropValue& value, uint64_t value_hash,
                           uint64_t snapshot, Visit&& visit) {
  const auto* entities = hash_postings(contents, index_id, value_hash);
  if (entities == nullptr) return;
  const auto& table = records_of<Record>(contents);
  for (const auto& [id, posting] : *entities) {
    // The posting test comes first because it needs no lookup in the record table; entities absent
    // at the snapshot cost nothing more.
    if (!posting_present_at(posting, snapshot)) continue;
    const auto* slot = table.find(id);
    if (slot == nullptr) continue;
    const auto* version = slot->visible_at(snapshot);
    // get_if yields null when the visible version holds something other than a Record, so such an
    // entity is skipped just like one with no visible version.
    const Record* record = version == nullptr ? nullptr : std::get_if<Record>(version);
    if (record == nullptr) continue;
    // Equal hashes do not prove equal values.
    const PropValue* stored = stored_props(*record).find(prop_key);
    if (stored != nullptr && prop_values_equal(*stored, value)) visit(id);
  }
}

template <typename Record>
uint64_t count_equal_entities(const Memtable& memtable, uint64_t index_id,
                              std::string_view prop_key, const PropValue& value,
                              uint64_t snapshot) {
  // Hashed before the lock: a large value costs writers no wait.
  const uint64_t hash = equality_value_hash(value);
  // Held until the count is returned, since the walk reads postings and records in place.
  std::shared_lock guard(memtable.lock());
  uint64_t count = 0;
  for_each_equal_entity<Record>(memtable.contents(), index_id, prop_key, value, hash, snapshot,
                                [&](uint64_t) { ++count; });
  return count;
}

// Appends the ids present under one hash until `ids` holds `limit`. The caller holds the lock.
void add_hash_ids(const MemtableContents& contents, uint64_t index_id, uint64_t value_hash,
                  uint64_t snapshot, uint64_t limit, std::vector<uint64_t>& ids) {
  // Needed because the loop appends before it tests the size: with a limit of 0, or a list already
  // full, one id too many would be added.
  if (ids.size() >= limit) return;
  const auto* entities = hash_postings(contents, index_id, value_hash);
  if (entities == nullptr) return;
  for (const auto& [id, posting] : *entities) {
    if (!posting_present_at(posting, snapshot)) continue;
    ids.push_back(id);
    if (ids.size() >= limit) return;
  }
}

// The first pair of a walk: the lower end's first pair, or the pair after `after` when that lies
// later. Resuming from a position below the lower end must not walk below it.
RangePostings::const_iterator walk_start(const RangePostings& postings, const RangeKeyBound& lower,
                                         const std::optional<RangePostingKey>& after) {
  auto start = postings.begin();
  switch (lower.kind) {
    case RangeKeyBound::Kind::Included:
      // Entity id 0 is the smallest possible, so the search lands on the first posting of the
      // bound's key, whichever entity holds it.
      start = postings.lower_bound(RangePostingKey{lower.key, 0});
      break;
    case RangeKeyBound::Kind::Excluded:
      // Pairing the key with the largest id puts the search after every posting of that key, so
      // the whole key is left out and not just one entity.
      start = postings.upper_bound(
          RangePostingKey{lower.key, std::numeric_limits<uint64_t>::max()});
      break;
    case RangeKeyBound::Kind::Unbounded: break;
  }
  // With postings (5,1), (5,2), (7,1) and an included lower key 5, start is (5,1). Resuming after
  // (5,2) moves it to (7,1); resuming after (3,9) leaves it, as (3,9) sorts before it. When start
  // is the end, nothing lies at or above the lower bound, and searching from the position could
  // step back below it.
  if (after && start != postings.end() && !(*after < start->first)) {
    start = postings.upper_bound(*after);
  }
  return start;
}

// Visits the present postings of the walk in order while `visit` returns true. The caller holds
// the lock.
template <typename Visit>
void walk_range(const MemtableContents& contents, uint64_t index_id, const RangeKeyBound& lower,
                const RangeKeyBound& upper, const std::optional<RangePostingKey>& after,
                uint64_t snapshot, Visit&& visit) {
  const auto index_it = contents.range_postings.find(index_id);
  if (index_it == contents.range_postings.end()) return;
  const RangePostings& postings = index_it->second;
  for (auto it = walk_start(postings, lower, after); it != postings.end(); ++it) {
    // Keys ascend, so the first one past the upper bound ends the walk. This is tested before
    // presence, so absent postings beyond the bound are not scanned either.
    if (upper.passed_by(it->first.key)) return;
    // Absent postings are passed over without calling the visitor, so they use up no part of a
    // limit or batch.
    if (posting_present_at(it->second, snapshot) && !visit(it->first)) return;
  }
}

}  // namespace

uint64_t memtable_equality_probe_nodes(const Memtable& memtable, uint64_t index_id,
                                       std::string_view prop_key, const PropValue& value,
                                       uint64_t snapshot) {
  return count_equal_entities<NodeRecord>(memtable, index_id, prop_key, value, snapshot);
}

uint64_t memtable_equality_probe_edges(const Memtable& memtable, uint64_t index_id,
                                       std::string_view prop_key, const PropValue& value,
                                       uint64_t snapshot) {
  return count_equal_entities<EdgeRecord>(memtable, index_id, prop_key, value, snapshot);
}

std::vector<uint64_t> memtable_property_equality_scan(const Memtable& memtable, uint64_t index_id,
                                                      std::string_view prop_key,
                                                      const PropValue& value, uint64_t snapshot) {
  return memtable_property_equality_scan(memtable, index_id, prop_key, value,
                                         equality_value_hash(value), snapshot);
}

// The hash must be the one equality_value_hash gives for this value: the record check can only
// drop candidates, so a different hash silently loses matches. Hash and snapshot have the same
// type, and swapping them still compiles.
std::vector<uint64_t> memtable_property_equality_scan(const Memtable& memtable, uint64_t index_id,
                                                      std::string_view prop_key,
                                                      const PropValue& value, uint64_t hash,
                                                      uint64_t snapshot) {
  std::vector<uint64_t> ids;
  {
    // The inner scope releases the lock before the sort, which works only on the local copy.
    std::shared_lock guard(memtable.lock());
    for_each_equal_entity<NodeRecord>(memtable.contents(), index_id, prop_key, value, hash,
                                      snapshot, [&](uint64_t id) { ids.push_back(id); });
  }
  // One posting per entity under a hash: the ids are distinct already.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint64_t> memtable_equality_hash_lookup(const Memtable& memtable, uint64_t index_id,
                                                    uint64_t value_hash, uint64_t snapshot,
                                                    uint64_t limit) {
  std::vector<uint64_t> ids;
  {
    std::shared_lock guard(memtable.lock());
    add_hash_ids(memtable.contents(), index_id, value_hash, snapshot, limit, ids);
  }
  // Sorting follows the cut at the limit, so these need not be the smallest ids. If the map yields
  // 9, 2, 5 and the limit is 2, the result is 2, 9.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint64_t> memtable_property_hash_probe(const Memtable& memtable, uint64_t index_id,
                                                   const PropValue& value, uint64_t snapshot,
                                                   uint64_t limit) {
  // The canonical form gives a value exactly one hash, and ids under one hash are distinct.
  return memtable_equality_hash_lookup(memtable, index_id, equality_value_hash(value), snapshot,
                                       limit);
}

uint64_t memtable_range_posting_count(const Memtable& memtable, uint64_t index_id,
                                      const RangeKeyBound& lower, const RangeKeyBound& upper,
                                      const std::optional<RangePostingKey>& after,
                                      uint64_t snapshot) {
  std::shared_lock guard(memtable.lock());
  uint64_t count = 0;
  walk_range(memtable.contents(), index_id, lower, upper, after, snapshot,
             [&](const RangePostingKey&) {
               ++count;
               return true;
             });
  return count;
}

bool memtable_collect_range_candidates(const Memtable& memtable, uint64_t index_id,
                                       const RangeKeyBound& lower, const RangeKeyBound& upper,
                                       uint64_t snapshot, uint64_t limit,
                                       absl::flat_hash_set<uint64_t>& taken,
                                       std::vector<uint64_t>& ids) {
  // The visitor appends before it compares sizes, so a full list has to be turned away here; this
  // also spares the lock.
  if (ids.size() >= limit) return true;
  std::shared_lock guard(memtable.lock());
  bool reached = false;
  walk_range(memtable.contents(), index_id, lower, upper, std::nullopt, snapshot,
             [&](const RangePostingKey& item) {
               // An id already in the set is not appended again, so a posting for an entity found
               // in an earlier source does not count towards the limit.
               if (taken.insert(item.entity_id).second) ids.push_back(item.entity_id);
               reached = ids.size() >= limit;
               return !reached;
             });
  return reached;
}

// The memtable must not be null, because next() takes a null pointer to mean a fetched source.
// Sharing ownership keeps the memtable alive between calls, and the starting position goes into
// last_, so the first refill works like any later one.
RangeSource::RangeSource(std::shared_ptr<const Memtable> memtable, RangeWalk walk,
                         uint64_t batch_size, std::optional<RangePostingKey> after)
    : memtable_(std::move(memtable)),
      walk_(walk),
      batch_size_(batch_size),
      last_(std::move(after)) {}

RangeSource::RangeSource(Fetch fetch, RangeWalk walk, uint64_t batch_size,
                         std::optional<RangePostingKey> after)
    : fetch_(std::move(fetch)), walk_(walk), batch_size_(batch_size), last_(std::move(after)) {}

// Serves buffered items first and refills only when they run out, so exhausted_ may already be
// true while items remain to be handed out. With five items and a batch size of 3, the first
// refill buffers three; the fourth call fetches the last two, marks the source exhausted and
// returns one, the fifth returns the other, and the sixth gives End. With six items the second
// batch is full, so a third, empty refill is what ends the walk.
RangeStep RangeSource::next() {
  if (next_ < buffer_.size()) return {RangeStepKind::Item, buffer_[next_++]};
  if (exhausted_) return {};
  std::vector<RangePostingKey> batch;
  if (memtable_ != nullptr) {
    // The visitor copies an item before comparing sizes, so without this test a batch size of 0
    // would still yield one item per refill.
    if (batch_size_ == 0) {
      exhausted_ = true;
      return {};
    }
    std::shared_lock guard(memtable_->lock());
    // Each refill searches afresh from last_; no iterator is kept across calls, so writes made
    // between refills cannot invalidate the walk.
    walk_range(memtable_->contents(), walk_.index_id, walk_.lower, walk_.upper, last_,
               walk_.snapshot, [&](const RangePostingKey& item) {
                 batch.push_back(item);
                 return batch.size() < batch_size_;
               });
  } else {
    auto fetched = fetch_(walk_, last_, batch_size_);
    // Returns before any member changes, so the next call repeats the fetch from the same
    // position.
    if (!fetched) return {RangeStepKind::Unavailable, {}};
    batch = std::move(*fetched);
  }
  if (batch.empty()) {
    exhausted_ = true;
    return {};
  }
  // A short batch is the end of the walk: asking again would only search the source once more
  // to find nothing past the last item.
  if (batch.size() < batch_size_) exhausted_ = true;
  // Has to be read before the batch is moved away on the next line; the empty case has already
  // returned, so back() is valid.
  last_ = batch.back();
  buffer_ = std::move(batch);
  // The first item is returned by this very call, so the next call continues at the second.
  next_ = 1;
  return {RangeStepKind::Item, buffer_.front()};
}

}  // namespace quarvelle
