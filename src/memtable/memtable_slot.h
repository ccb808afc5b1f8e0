// The versioned slots the memtable tables keep per key, the slab-backed table that holds node
// and edge slots, and the helpers that start loading memory ahead of the lookups that read it.
//
// A slot holds its newest state inline and its older states behind a single pointer, null until
// the key is first rewritten at a new sequence, so the common single-version slot costs no extra
// heap block and no more than one word. The small states of the index tables keep their older
// states in a block of the slot's own, a flag its first one in the pointer's word itself
// (VersionedSlot); the whole records of the node and edge tables chain theirs through their
// table's arena (ChainedSlot).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "util/large_block_alloc.h"

namespace quarvelle {

template <typename State>
struct StateAt {
  State state;
  uint64_t seq = 0;
};

// The older states of one slot: null until the first one is added, then one heap block holding
// a small header and the (state, sequence) pairs in the order they were superseded. A flag
// (a posting's presence, a tombstone) packs its first older state into the pointer's own word
// instead: a posting cleared once, the common history, costs no heap block, and the writer that
// clears a run of postings does not call the allocator once per posting.
template <typename State>
class OlderStates {
 public:
  using Entry = StateAt<State>;

  // Visits the pairs oldest first; a packed pair is decoded, so the entries come as values.
  class Iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const OlderStates* owner, size_t i) : owner_(owner), i_(i) {}
    Entry operator*() const { return (*owner_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const OlderStates* owner_ = nullptr;
    size_t i_ = 0;
  };

  OlderStates() = default;
  OlderStates(OlderStates&& other) noexcept : word_(std::exchange(other.word_, 0)) {}
  OlderStates& operator=(OlderStates&& other) noexcept {
    if (this != &other) {
      release();
      word_ = std::exchange(other.word_, 0);
    }
    return *this;
  }
  OlderStates(const OlderStates&) = delete;
  OlderStates& operator=(const OlderStates&) = delete;
  ~OlderStates() { release(); }

  // Absent (never rewritten at a new sequence) as opposed to present and empty, which cannot
  // happen: the list is created with its first pair.
  bool absent() const { return word_ == 0; }
  size_t size() const { return word_ == 0 ? 0 : packed() ? 1 : block()->size; }
  Entry operator[](size_t i) const {
    if constexpr (kPacks) {
      if (packed()) return unpack();
    }
    return entries()[i];
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  void push_back(State&& state, uint64_t seq) {
    if constexpr (kPacks) {
      if (word_ == 0 && seq < kPackedSeqLimit) {
        word_ = kPackedTag | (state ? kPackedState : 0) | (seq << kPackedSeqShift);
        return;
      }
    }
    if (word_ == 0 || packed() || block()->size == block()->capacity) grow();
    ::new (static_cast<void*>(entries() + block()->size)) Entry{std::move(state), seq};
    ++block()->size;
  }

  // The newest older state written at or below `snapshot`, or null.
  const State* newest_at_or_below(uint64_t snapshot) const {
    if (word_ == 0) return nullptr;
    if constexpr (kPacks) {
      if (packed()) {
        if ((word_ >> kPackedSeqShift) > snapshot) return nullptr;
        return &kFlags[(word_ & kPackedState) != 0];
      }
    }
    const Entry* first = entries();
    for (const Entry* e = first + block()->size; e != first;) {
      --e;
      if (e->seq <= snapshot) return &e->state;
    }
    return nullptr;
  }

 private:
  struct Header {
    uint32_t size;
    uint32_t capacity;
  };
  static constexpr size_t kEntriesOffset =
      (sizeof(Header) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
  static_assert(alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static_assert(alignof(Header) >= 4, "the packed form's tag bits are the block pointer's low bits");

  // The packed word: the tag in bit 0 (a block's address is aligned, so its bit 0 is clear), the
  // flag in bit 1, the sequence above. A sequence too large for the word takes a block.
  static constexpr bool kPacks = std::is_same_v<State, bool> && sizeof(uintptr_t) == 8;
  static constexpr uintptr_t kPackedTag = 1;
  static constexpr uintptr_t kPackedState = 2;
  static constexpr unsigned kPackedSeqShift = 2;
  static constexpr uint64_t kPackedSeqLimit = uint64_t{1} << (64 - kPackedSeqShift);
  // What a packed flag's reader is pointed at.
  static constexpr bool kFlags[2] = {false, true};

  bool packed() const { return kPacks && (word_ & kPackedTag) != 0; }
  Entry unpack() const
    requires kPacks
  {
    return Entry{(word_ & kPackedState) != 0, static_cast<uint64_t>(word_ >> kPackedSeqShift)};
  }

  Header* block() const { return reinterpret_cast<Header*>(word_); }
  Entry* entries() const {
    return std::launder(
        reinterpret_cast<Entry*>(reinterpret_cast<std::byte*>(block()) + kEntriesOffset));
  }

  void grow() {
    const uint32_t size = static_cast<uint32_t>(this->size());
    if (size == std::numeric_limits<uint32_t>::max()) throw std::length_error("slot history full");
    const uint32_t capacity =
        size == 0 ? 1 : (size > std::numeric_limits<uint32_t>::max() / 2
                             ? std::numeric_limits<uint32_t>::max()
                             : size * 2);
    void* raw = ::operator new(kEntriesOffset + sizeof(Entry) * capacity);
    auto* fresh = ::new (raw) Header{size, capacity};
    auto* to = std::launder(
        reinterpret_cast<Entry*>(reinterpret_cast<std::byte*>(fresh) + kEntriesOffset));
    if (packed()) {
      if constexpr (kPacks) ::new (static_cast<void*>(to)) Entry(unpack());
    } else if (word_ != 0) {
      Entry* from = entries();
      for (uint32_t i = 0; i < size; ++i) {
        ::new (static_cast<void*>(to + i)) Entry(std::move(from[i]));
        from[i].~Entry();
      }
      ::operator delete(block());
    }
    word_ = reinterpret_cast<uintptr_t>(fresh);
  }

  void release() noexcept {
    if (word_ == 0 || packed()) {
      word_ = 0;
      return;
    }
    Entry* e = entries();
    for (uint32_t i = 0; i < block()->size; ++i) e[i].~Entry();
    ::operator delete(block());
    word_ = 0;
  }

  // 0 (absent), a block's address, or a packed pair.
  uintptr_t word_ = 0;
};

template <typename State>
class VersionedSlot {
 public:
  VersionedSlot(State state, uint64_t seq) : current_(std::move(state)), seq_(seq) {}

  const State& current() const { return current_; }
  uint64_t seq() const { return seq_; }
  const OlderStates<State>& older() const { return older_; }
  // Number of stored states, the current one included.
  size_t state_count() const { return 1 + older_.size(); }

  // The newest state written at or below `snapshot`; null when every state is newer. At the
  // newest snapshot this is one comparison.
  const State* visible_at(uint64_t snapshot) const {
    if (seq_ <= snapshot) [[likely]]
      return &current_;
    return older_.newest_at_or_below(snapshot);
  }

  // Replaces the current state where it stands, its sequence kept: for a state that every
  // reader takes exactly as the current one, so that a history entry would say nothing new.
  void replace_current(State state) { current_ = std::move(state); }

  // Writes `state` at `seq`: in place when the current state was written at the same sequence
  // (returns false), else the current state moves to the older list (returns true).
  bool write(State state, uint64_t seq) {
    if (seq == seq_) {
      current_ = std::move(state);
      return false;
    }
    older_.push_back(std::move(current_), seq_);
    current_ = std::move(state);
    seq_ = seq;
    return true;
  }

 private:
  State current_;
  uint64_t seq_;
  OlderStates<State> older_;
};

// An older state of a chained slot, with the one before it in the same slot.
template <typename State>
struct ChainedState {
  State state;
  uint64_t seq = 0;
  const ChainedState* before = nullptr;
};

// Where the older states of one table's chained slots live: appended to chunks that never move
// and are freed only with the table. A slot rewritten at a new sequence links its superseded
// state in front of its older ones, so a new version costs a bump of this arena, never the growth
// or copy of a block of its own, and the states of one batch lie side by side. Chunks start
// small, so that a small memtable stays small, and double up to one large block.
template <typename State>
class StateArena {
 public:
  using Entry = ChainedState<State>;

  StateArena() = default;
  StateArena(const StateArena&) = delete;
  StateArena& operator=(const StateArena&) = delete;
  ~StateArena() {
    for (const Chunk& chunk : chunks_) {
      Entry* entries = entries_of(chunk);
      for (size_t i = 0; i < chunk.used; ++i) entries[i].~Entry();
      free_block(chunk);
    }
  }

  // Moves `state` into a new entry that links to `before`.
  const Entry* add(State&& state, uint64_t seq, const Entry* before) {
    if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) add_chunk();
    Chunk& chunk = chunks_.back();
    Entry* entry = ::new (static_cast<void*>(entries_of(chunk) + chunk.used))
        Entry{std::move(state), seq, before};
    ++chunk.used;
    return entry;
  }

  // Room for `n` entries side by side at the end of the arena, so that writers of distinct slots
  // can each construct theirs at the place it was given, beside one another: at most two runs, the
  // rest of the last chunk and a chunk of at least the remainder. The places count as held at
  // once; the caller constructs every one of them (ChainedSlot::write_at) before the arena is
  // used or destroyed again.
  struct Places {
    Entry* first = nullptr;
    size_t first_count = 0;
    Entry* second = nullptr;

    Entry* at(size_t i) const { return i < first_count ? first + i : second + (i - first_count); }
  };
  Places take_places(size_t n) {
    Places places;
    if (!chunks_.empty()) {
      Chunk& last = chunks_.back();
      places.first_count = std::min(n, last.capacity - last.used);
      places.first = entries_of(last) + last.used;
    }
    if (places.first_count < n) {
      add_chunk(n - places.first_count);
      places.second = entries_of(chunks_.back());
      chunks_.back().used = n - places.first_count;
    }
    if (places.first_count > 0) chunks_[chunks_.size() - (places.second != nullptr ? 2 : 1)].used += places.first_count;
    return places;
  }

  // The number of entries held.
  size_t size() const {
    size_t n = 0;
    for (const Chunk& chunk : chunks_) n += chunk.used;
    return n;
  }

 private:
  static constexpr size_t kFirstChunkEntries = 16;
  static constexpr size_t kLargestChunkEntries =
      kLargeBlockBytes / sizeof(Entry) > kFirstChunkEntries ? kLargeBlockBytes / sizeof(Entry)
                                                            : kFirstChunkEntries;

  struct Chunk {
    std::byte* block = nullptr;
    size_t capacity = 0;
    size_t used = 0;
  };

  static Entry* entries_of(const Chunk& chunk) {
    return std::launder(reinterpret_cast<Entry*>(chunk.block));
  }

  static bool large(size_t capacity) { return sizeof(Entry) * capacity >= kLargeBlockBytes; }

  // A chunk of the next size, or of `at_least` entries when that is more. A large chunk holds
  // as many entries as its whole mapping fits: a batch that takes places past one large block
  // leaves the rest of the last huge page it touched for the batches after it, instead of
  // faulting in another block's first page while that one stays unused.
  void add_chunk(size_t at_least = 0) {
    size_t capacity = std::max(
        at_least, chunks_.empty() ? kFirstChunkEntries
                                  : std::min(kLargestChunkEntries, chunks_.back().capacity * 2));
    if (large(capacity)) capacity = large_block_length(sizeof(Entry) * capacity) / sizeof(Entry);
    chunks_.reserve(chunks_.size() + 1);
    const size_t bytes = sizeof(Entry) * capacity;
    // Superseded states are written once and read by old snapshots only.
    void* block = large(capacity) ? allocate_large_block(bytes, LargeBlockPages::Ordinary)
                                  : ::operator new(bytes, std::align_val_t(alignof(Entry)));
    chunks_.push_back({static_cast<std::byte*>(block), capacity, 0});
  }

  static void free_block(const Chunk& chunk) noexcept {
    if (large(chunk.capacity)) {
      free_large_block(chunk.block, sizeof(Entry) * chunk.capacity, LargeBlockPages::Ordinary);
    } else {
      ::operator delete(chunk.block, std::align_val_t(alignof(Entry)));
    }
  }

  std::vector<Chunk> chunks_;
};

// A slot whose older states live in its table's StateArena, newest first: what the node and
// edge tables keep, whose states are whole records. It reads like VersionedSlot; only its write
// takes the arena.
template <typename State>
class ChainedSlot {
 public:
  using Arena = StateArena<State>;

  // The slot's writers take the new state as whatever it is built from (the state itself, or
  // one of its alternatives), which is then constructed or assigned where the slot keeps it:
  // a whole record moves once on its way in, not once per call it passes through.
  template <typename From>
  ChainedSlot(From&& state, uint64_t seq) : current_(std::forward<From>(state)), seq_(seq) {}

  const State& current() const { return current_; }
  uint64_t seq() const { return seq_; }
  // Number of stored states, the current one included.
  size_t state_count() const {
    size_t n = 1;
    for (const ChainedState<State>* e = older_; e != nullptr; e = e->before) ++n;
    return n;
  }

  // The newest state written at or below `snapshot`; null when every state is newer. At the
  // newest snapshot this is one comparison.
  const State* visible_at(uint64_t snapshot) const {
    if (seq_ <= snapshot) [[likely]]
      return &current_;
    for (const ChainedState<State>* e = older_; e != nullptr; e = e->before) {
      if (e->seq <= snapshot) return &e->state;
    }
    return nullptr;
  }

  // As VersionedSlot::write; a superseded state moves into `arena`.
  template <typename From>
  bool write(From&& state, uint64_t seq, Arena& arena) {
    if (seq == seq_) {
      current_ = std::forward<From>(state);
      return false;
    }
    older_ = arena.add(std::move(current_), seq_, older_);
    current_ = std::forward<From>(state);
    seq_ = seq;
    return true;
  }

  // As write at a sequence newer than the slot's, the superseded state moving to `place`, one of
  // the places the arena handed out (StateArena::take_places). Writes no shared state, so that
  // distinct slots can be written beside one another.
  template <typename From>
  void write_at(From&& state, uint64_t seq, ChainedState<State>* place) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<State> && std::is_nothrow_assignable_v<State&, From&&>);
    older_ = ::new (static_cast<void*>(place)) ChainedState<State>{std::move(current_), seq_, older_};
    current_ = std::forward<From>(state);
    seq_ = seq;
  }

 private:
  State current_;
  uint64_t seq_;
  const ChainedState<State>* older_ = nullptr;
};

enum class SlotWrite : uint8_t { Created, NewSequence, SameSequence };

// Writes `state` at `seq` into the slot of `key`, creating the slot when the key has none.
template <typename Map, typename Key, typename State>
SlotWrite write_keyed_slot(Map& map, Key&& key, State state, uint64_t seq) {
  // try_emplace leaves `state` untouched when the key exists.
  auto [it, inserted] = map.try_emplace(std::forward<Key>(key), std::move(state), seq);
  if (inserted) return SlotWrite::Created;
  return it->second.write(std::move(state), seq) ? SlotWrite::NewSequence : SlotWrite::SameSequence;
}

// As write_keyed_slot, for an ordered map whose new keys mostly come last (ids and times grow):
// a key past the last one is appended without a search.
template <typename Map, typename Key, typename State>
SlotWrite write_ordered_slot(Map& map, const Key& key, State state, uint64_t seq) {
  if (map.empty() || map.rbegin()->first < key) {
    map.emplace_hint(map.end(), key, typename Map::mapped_type(std::move(state), seq));
    return SlotWrite::Created;
  }
  return write_keyed_slot(map, key, std::move(state), seq);
}

// Where a slot state keeps memory of its own outside the slot; nothing by default. A reader
// that copies a whole state starts loading that block together with the slot, rather than
// learning its address from the slot first and paying a second round trip to memory.
template <typename State>
struct OutsideBlock {
  static std::span<const std::byte> of(const State&) { return {}; }
};

// GCC takes a function that does nothing but prefetch for one without effects and drops the
// calls to it; an empty volatile statement in such a function keeps them.
inline void keep_prefetches() { asm volatile(""); }

// Starts loading the hash-map bucket (control bytes and first slots) that a lookup of `key`
// reads, so that the caller can overlap the misses of several lookups before it makes them.
// Flattening inlines the map's own prefetch, which would otherwise be dropped as a call
// without effects.
template <typename Map, typename Key>
[[gnu::flatten]] void prefetch_bucket(const Map& map, const Key& key) {
  keep_prefetches();
  map.prefetch(key);
}

// Starts loading the cache lines of a block, at most the first kMaxPrefetchedLines of them:
// enough for the few property entries of a typical record, while a large block is read at its
// own pace.
inline constexpr size_t kMaxPrefetchedLines = 4;
inline constexpr size_t kMaxPrefetchedBytes = 64 * kMaxPrefetchedLines;
inline void prefetch_block(const void* block, size_t bytes) {
  keep_prefetches();
  if (block == nullptr || bytes == 0) return;
  constexpr uintptr_t kLine = 64;
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = address & ~(kLine - 1);
  const size_t lines = std::min(kMaxPrefetchedLines, (address + bytes - 1 - first) / kLine + 1);
  const auto* line = reinterpret_cast<const char*>(first);
  switch (lines) {
    case 4: __builtin_prefetch(line + 3 * kLine); [[fallthrough]];
    case 3: __builtin_prefetch(line + 2 * kLine); [[fallthrough]];
    case 2: __builtin_prefetch(line + kLine); [[fallthrough]];
    default: __builtin_prefetch(line);
  }
}

// A slot's position in its SlotTable, which never changes, with the out-of-slot block of the
// state it held when the reference was taken (only ever prefetched, so a stale block is
// harmless). Position kNoSlot refers to no slot.
struct SlotRef {
  static constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

  const void* outside = nullptr;
  uint32_t position = kNoSlot;
  uint32_t outside_bytes = 0;

  bool refers() const { return position != kNoSlot; }
};

// Id-keyed chained slots (nodes, edges). Slots live in chunks that never move, and the hash map holds
// the id and a SlotRef: big node and edge versions are neither moved by rehashing nor spread
// over a half-empty table, other tables can keep a slot's position to reach it without the id,
// and a lookup that copies a record loads the slot and the record's out-of-slot block at once.
// The first chunks are small so that a small memtable stays small; past them every chunk fills
// one large block.
template <typename Slot>
class SlotTable {
 public:
  using State = std::remove_cvref_t<decltype(std::declval<const Slot&>().current())>;

  SlotTable() = default;
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;
  ~SlotTable() {
    for (size_t i = 0; i < count_; ++i) slot_at(i).~Slot();
    for (size_t c = 0; c < chunks_.size(); ++c) free_chunk(c);
  }

  const Slot* find(uint64_t id) const {
    if (outside_ids(id)) return nullptr;
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &slot_at(it->second.position);
  }
  Slot* find(uint64_t id) {
    if (outside_ids(id)) return nullptr;
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &slot_at(it->second.position);
  }

  // As find, for a caller that reads the whole current state: the state's out-of-slot block
  // starts loading together with the slot.
  const Slot* find_whole(uint64_t id) const {
    if (outside_ids(id)) return nullptr;
    prefetch_bucket(index_, id);
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &at_whole(it->second);
  }

  // The reference of the id's slot; none when the id has no slot.
  SlotRef ref(uint64_t id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? SlotRef{} : it->second;
  }

  // The slot a reference names; the reference must refer to a slot of this table.
  const Slot& at(const SlotRef& ref) const { return slot_at(ref.position); }
  // As at, with the out-of-slot block the reference names loading alongside.
  const Slot& at_whole(const SlotRef& ref) const {
    prefetch_block(ref.outside, ref.outside_bytes);
    return slot_at(ref.position);
  }

  // Starts loading the id's hash bucket, so that the caller can overlap the misses of several
  // lookups (or of several tables) before it makes them.
  void prefetch(uint64_t id) const { prefetch_bucket(index_, id); }

  // Starts loading the id's slot, and its out-of-slot block too when `whole`; worth it once the
  // bucket is cached.
  void prefetch_slot(uint64_t id, bool whole) const {
    keep_prefetches();
    const auto it = index_.find(id);
    if (it == index_.end()) return;
    if (whole) prefetch_block(it->second.outside, it->second.outside_bytes);
    prefetch_block(address(it->second.position), sizeof(Slot));
  }

  // Writes `state` at `seq` into the id's slot by the slot rule, creating the slot when the id
  // has none; returns the slot's reference after the write. The state is built in the slot
  // from `state` (the slot's writers say why).
  template <typename From>
  SlotRef write(uint64_t id, From&& state, uint64_t seq) {
    auto [it, created] = index_.try_emplace(id);
    if (created) {
      try {
        if (count_ == SlotRef::kNoSlot) throw std::length_error("slot table full");
        if (count_ == capacity_) add_chunk();
        ::new (static_cast<void*>(address(count_))) Slot(std::forward<From>(state), seq);
      } catch (...) {
        index_.erase(it);
        throw;
      }
      it->second.position = static_cast<uint32_t>(count_++);
      if (id > max_id_) max_id_ = id;
      if (count_ == 1 || id < min_id_) min_id_ = id;
    } else {
      slot_at(it->second.position).write(std::forward<From>(state), seq, older_);
    }
    SlotRef& ref = it->second;
    const std::span<const std::byte> outside = OutsideBlock<State>::of(slot_at(ref.position).current());
    ref.outside = outside.empty() ? nullptr : outside.data();
    ref.outside_bytes = static_cast<uint32_t>(std::min(outside.size(), kMaxPrefetchedBytes));
    return ref;
  }

  // Makes room for `more` slots past those the table holds: the index grows to take their ids and
  // the chunks that will hold them are added, their pages mapped, so that writes creating that
  // many slots do neither on the way. Holds no more than those slots' chunks ahead.
  void reserve(size_t more) {
    index_.reserve(index_.size() + more);
    while (capacity_ < count_ + more && capacity_ < SlotRef::kNoSlot) {
      add_chunk();
      if (chunks_.size() > kSmallChunks) {
        populate_pages(chunks_.back(), sizeof(Slot) * chunk_slots(chunks_.size() - 1));
      }
    }
  }

  // The places of `n` states that writes at new sequences supersede (write_superseding).
  typename Slot::Arena::Places take_superseded_places(size_t n) { return older_.take_places(n); }

  // The id's slot and its entry in the index (both null when the id has none), for a writer
  // that reads the slot and later writes it with write_superseding: one lookup serves both. The
  // entry stays where it is until a slot is created.
  std::pair<Slot*, SlotRef*> find_with_ref(uint64_t id) {
    const auto it = index_.find(id);
    if (it == index_.end()) return {nullptr, nullptr};
    return {&slot_at(it->second.position), &it->second};
  }

  // As write, for the slot of the index entry `ref` (find_with_ref), at a sequence newer than
  // the slot's, the superseded state going to `place`. Changes neither the index's layout nor
  // the arena, so that the slots of distinct ids can be written beside one another.
  template <typename From>
  SlotRef write_superseding(SlotRef& ref, From&& state, uint64_t seq,
                            ChainedState<State>* place) noexcept {
    Slot& slot = slot_at(ref.position);
    assert(seq != slot.seq());
    slot.write_at(std::forward<From>(state), seq, place);
    const std::span<const std::byte> outside = OutsideBlock<State>::of(slot.current());
    ref.outside = outside.empty() ? nullptr : outside.data();
    ref.outside_bytes = static_cast<uint32_t>(std::min(outside.size(), kMaxPrefetchedBytes));
    return ref;
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The largest id holding a slot; 0 when empty.
  uint64_t max_id() const { return max_id_; }
  // Whether the id lies outside the ids holding slots, so that it holds none: reads of a
  // memtable mostly ask about ids of older sources, which the hash lookup would miss anyway.
  // (Slots are never removed, and an empty table's bounds are 0: no id above 0 is inside.)
  bool outside_ids(uint64_t id) const { return id > max_id_ || id < min_id_; }
  // The smallest id holding a slot; 0 when empty.
  uint64_t min_id() const { return min_id_; }

  // Visits (id, slot) in the hash map's order.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [id, ref] : index_) f(id, slot_at(ref.position));
  }

  // Whether some slot satisfies `pred`: slots are visited in the order they were made, which is
  // the order they lie in memory, and the visit stops at the first that does.
  template <typename F>
  bool any_slot(F&& pred) const {
    for (size_t position = 0; position < count_; ++position) {
      if (pred(slot_at(position))) return true;
    }
    return false;
  }

 private:
  static constexpr size_t kSmallChunkSlots = 256;
  static constexpr size_t kSmallChunks = 32;
  static constexpr size_t kSmallSlots = kSmallChunkSlots * kSmallChunks;
  static constexpr size_t kLargeChunkSlots =
      kLargeBlockBytes / sizeof(Slot) > kSmallChunkSlots ? kLargeBlockBytes / sizeof(Slot)
                                                         : kSmallChunkSlots;

  static size_t chunk_slots(size_t chunk) {
    return chunk < kSmallChunks ? kSmallChunkSlots : kLargeChunkSlots;
  }

  // Slots are appended in order, so a chunk's pages are first written one after another by the
  // batch that reaches them: ordinary pages fault in a few at a time, where a fresh huge page
  // would make that batch wait for a whole free 2 MiB page (and, on a busy machine, for the
  // kernel to compact memory into one).
  void add_chunk() {
    const size_t chunk = chunks_.size();
    const size_t bytes = sizeof(Slot) * chunk_slots(chunk);
    chunks_.reserve(chunk + 1);
    void* block = chunk < kSmallChunks ? ::operator new(bytes, std::align_val_t(alignof(Slot)))
                                       : allocate_large_block(bytes, LargeBlockPages::Ordinary);
    chunks_.push_back(static_cast<std::byte*>(block));
    capacity_ += chunk_slots(chunk);
  }

  void free_chunk(size_t chunk) noexcept {
    if (chunk < kSmallChunks) {
      ::operator delete(chunks_[chunk], std::align_val_t(alignof(Slot)));
    } else {
      free_large_block(chunks_[chunk], sizeof(Slot) * chunk_slots(chunk), LargeBlockPages::Ordinary);
    }
  }

  std::byte* address(size_t index) const {
    if (index < kSmallSlots) {
      return chunks_[index / kSmallChunkSlots] + sizeof(Slot) * (index % kSmallChunkSlots);
    }
    const size_t large = index - kSmallSlots;
    return chunks_[kSmallChunks + large / kLargeChunkSlots] + sizeof(Slot) * (large % kLargeChunkSlots);
  }

  Slot& slot_at(size_t index) const {
    return *std::launder(reinterpret_cast<Slot*>(address(index)));
  }

  absl::flat_hash_map<uint64_t, SlotRef, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                      LargeBlockAllocator<std::pair<const uint64_t, SlotRef>>>
      index_;
  std::vector<std::byte*> chunks_;
  // The slots' older states; only the slots link to them.
  typename Slot::Arena older_;
  size_t count_ = 0;
  size_t capacity_ = 0;
  uint64_t max_id_ = 0;
  uint64_t min_id_ = 0;
};

}  // namespace quarvelle
