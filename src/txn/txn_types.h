// The values a write transaction is made of: the references by which a staged write names its
// target (an id, a key or triple, or a transaction-local reference to an element staged earlier
// in the same transaction), the staged operation kinds, the whole-record replacements that GQL
// mutations hand over, and the commit request that carries all of it to the coordinator.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "core/prop_value.h"
#include "core/records.h"
#include "engine/core_write.h"
#include "util/large_block_alloc.h"

namespace quarvelle {

struct ReadView;

// The local of an element created in the transaction: a slot number handed out in staging
// order, or the alias its upsert was staged under. Node and edge locals are separate spaces.
struct TxnLocalRef {
  enum class Kind : uint8_t { Slot, Alias };
  Kind kind = Kind::Slot;
  uint32_t slot = 0;
  std::string alias;

  static TxnLocalRef of_slot(uint32_t n) { return {Kind::Slot, n, {}}; }
  static TxnLocalRef of_alias(std::string a) { return {Kind::Alias, 0, std::move(a)}; }
  bool is_alias() const { return kind == Kind::Alias; }

  bool operator==(const TxnLocalRef& o) const {
    return kind == o.kind && (kind == Kind::Slot ? slot == o.slot : alias == o.alias);
  }
  // Every slot before every alias; slots by number, aliases by bytes (a proper prefix first).
  std::strong_ordering operator<=>(const TxnLocalRef& o) const {
    if (kind != o.kind) return kind <=> o.kind;
    if (kind == Kind::Slot) return slot <=> o.slot;
    const int c = alias.compare(o.alias);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
  template <typename H>
  friend H AbslHashValue(H h, const TxnLocalRef& r) {
    if (r.kind == Kind::Slot) return H::combine(std::move(h), 0, r.slot);
    return H::combine(std::move(h), 1, r.alias);
  }
};

// The tables and arrays a large transaction fills while it stages and plans, and frees at its
// commit: from an eighth of a large block up they take kept pages of the process's large
// blocks, which the commit before freed, instead of fresh ones that fault one by one.
inline constexpr size_t kTxnTableBytes = kLargeBlockBytes / 8;
template <typename T>
using TxnTableAllocator = LargeBlockAllocator<T, kTxnTableBytes>;
template <typename K, typename V, typename Hash = absl::Hash<K>, typename Eq = std::equal_to<K>>
using TxnTableMap = absl::flat_hash_map<K, V, Hash, Eq, TxnTableAllocator<std::pair<const K, V>>>;
template <typename K, typename Hash = absl::Hash<K>, typename Eq = std::equal_to<K>>
using TxnTableSet = absl::flat_hash_set<K, Hash, Eq, TxnTableAllocator<K>>;

// A table keyed by transaction local. Slots are handed out one after another from 0, so a slot
// is an index into a vector: staging and the commit look a slot up without hashing it, and the
// slots come out in their number order. Aliases, and a slot beyond the vector's reach (never
// handed out by a transaction that stages fewer operations), are kept in hash tables.
template <typename V>
class TxnLocalTable {
 public:
  V* find(const TxnLocalRef& local) {
    return const_cast<V*>(std::as_const(*this).find(local));
  }
  const V* find(const TxnLocalRef& local) const {
    if (local.is_alias()) {
      const auto it = aliases_.find(local.alias);
      return it == aliases_.end() ? nullptr : &it->second;
    }
    if (local.slot < dense_.size()) {
      const std::optional<V>& held = dense_[local.slot];
      return held ? &*held : nullptr;
    }
    const auto it = far_slots_.find(local.slot);
    return it == far_slots_.end() ? nullptr : &it->second;
  }
  bool contains(const TxnLocalRef& local) const { return find(local) != nullptr; }

  // The value under `local`, default-constructed when the table had none.
  V& operator[](const TxnLocalRef& local) {
    if (local.is_alias()) return aliases_[local.alias];
    const uint32_t slot = local.slot;
    if (slot >= dense_.size() && slot < kDenseReach) grow_dense(slot);
    if (slot < dense_.size()) {
      std::optional<V>& held = dense_[slot];
      if (!held) {
        held.emplace();
        ++size_;
      }
      return *held;
    }
    return far_slots_[slot];
  }

  size_t size() const { return size_ + aliases_.size() + far_slots_.size(); }
  // Room for the slots below `slots` (a hint).
  void reserve_slots(size_t slots) { dense_.reserve(std::min<size_t>(slots, kDenseReach)); }

  // Every slot in number order, then every alias in no set order.
  template <typename F>
  void for_each_slot(F&& visit) const {
    for (size_t i = 0; i < dense_.size(); ++i) {
      if (dense_[i]) visit(static_cast<uint32_t>(i), *dense_[i]);
    }
    std::vector<uint32_t> far;
    far.reserve(far_slots_.size());
    for (const auto& [slot, value] : far_slots_) far.push_back(slot);
    std::sort(far.begin(), far.end());
    for (const uint32_t slot : far) visit(slot, far_slots_.at(slot));
  }
  template <typename F>
  void for_each_alias(F&& visit) const {
    for (const auto& [alias, value] : aliases_) visit(alias, value);
  }

 private:
  static constexpr uint32_t kDenseReach = uint32_t{1} << 22;

  // The vector grows to hold `slot`. A slot at or beyond kDenseReach is always far, one below it
  // always dense, so a slot lives in one place only.
  void grow_dense(uint32_t slot) {
    size_t to = std::max<size_t>({size_t{slot} + 1, dense_.size() * 2, 16});
    // Within reserved room the vector grows in place.
    if (slot < dense_.capacity()) to = std::min(to, dense_.capacity());
    dense_.resize(std::min<size_t>(to, kDenseReach));
  }

  // A small transaction's locals sit in the table itself: the table is torn down on the commit
  // thread, and heap blocks freed there that the staging thread allocated cost both threads.
  absl::InlinedVector<std::optional<V>, 4, TxnTableAllocator<std::optional<V>>> dense_;
  size_t size_ = 0;  // the dense entries present
  absl::flat_hash_map<uint32_t, V> far_slots_;
  absl::flat_hash_map<std::string, V> aliases_;
};

// A node named by id, by one of its labels with its key, or by its local.
struct TxnNodeRef {
  enum class Kind : uint8_t { Id, Key, Local };
  Kind kind = Kind::Id;
  uint64_t id = 0;
  std::string label;
  std::string key;
  TxnLocalRef local;

  static TxnNodeRef of_id(uint64_t n) { return {Kind::Id, n, {}, {}, {}}; }
  static TxnNodeRef of_key(std::string l, std::string k) {
    return {Kind::Key, 0, std::move(l), std::move(k), {}};
  }
  static TxnNodeRef of_local(TxnLocalRef r) { return {Kind::Local, 0, {}, {}, std::move(r)}; }

  bool operator==(const TxnNodeRef& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
      case Kind::Id: return id == o.id;
      case Kind::Key: return label == o.label && key == o.key;
      case Kind::Local: return local == o.local;
    }
    return false;
  }
};

// An edge named by id, by its (from, to, label) triple, or by its local.
struct TxnEdgeRef {
  enum class Kind : uint8_t { Id, Triple, Local };
  Kind kind = Kind::Id;
  uint64_t id = 0;
  TxnNodeRef from;
  TxnNodeRef to;
  std::string label;
  TxnLocalRef local;

  static TxnEdgeRef of_id(uint64_t e) { return {Kind::Id, e, {}, {}, {}, {}}; }
  static TxnEdgeRef of_triple(TxnNodeRef f, TxnNodeRef t, std::string l) {
    return {Kind::Triple, 0, std::move(f), std::move(t), std::move(l), {}};
  }
  static TxnEdgeRef of_local(TxnLocalRef r) { return {Kind::Local, 0, {}, {}, {}, std::move(r)}; }
};

// The one-line forms that messages embed: Slot(3), Alias("a"), Id(7),
// Key { label: "L", key: "k" }, Local(Slot(0)).
std::string txn_local_ref_text(const TxnLocalRef& local);
std::string txn_node_ref_text(const TxnNodeRef& ref);

struct TxnUpsertNode {
  std::vector<std::string> labels;
  std::string key;
  PropertyMap props;
  float weight = 1.0f;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
  std::optional<std::string> alias;
};

struct TxnUpsertEdge {
  TxnNodeRef from;
  TxnNodeRef to;
  std::string label;
  PropertyMap props;
  float weight = 1.0f;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
  std::optional<std::string> alias;
};

// The edges incident to a stored node in one view: ascending, each once, every one live there.
struct TxnIncidentEdges {
  uint64_t visible_seq = 0;  // the view's
  std::vector<uint64_t> ids;
};

struct TxnDeleteNode {
  TxnNodeRef target;
  // What whoever staged the delete already read of the node's edges (a node named by id): the
  // commit takes them for its begin view's instead of reading them again when it begins at the
  // same sequence. Its read of the current edges stays, so an edge added since is still found.
  std::shared_ptr<const TxnIncidentEdges> begin_edges{};
};
struct TxnDeleteEdge {
  TxnEdgeRef target;
};
struct TxnInvalidateEdge {
  TxnEdgeRef target;
  int64_t valid_to = 0;
};

inline constexpr uint8_t kTxnFromEndStaged = 1;
inline constexpr uint8_t kTxnToEndStaged = 2;
inline constexpr uint32_t kTxnNoEndSlot = 4294967295u;

// An edge upsert under a slot, without alias, whose ends are held as numbers: each end is either
// a node created earlier in the transaction and named by key, held as the slot of the upsert
// that created it with the label the reference named (an index into its run's reference
// labels), or a stored node named by id. The key of such a reference is the key of that upsert,
// so the reference can be rebuilt from the pair when the overlay replays it. Ends named by key
// are only held so while every operation staged before was a plain upsert (see
// txn_plain_upsert_ends). A large transaction stages thousands of these, a fraction of the size
// of a TxnUpsertEdge with its two references.
struct TxnPairEdge {
  uint64_t from = 0;  // a slot where `staged` has kTxnFromEndStaged, else a node id
  uint64_t to = 0;    // a slot where `staged` has kTxnToEndStaged, else a node id
  uint32_t slot = 0;        // the edge's own local
  uint32_t label = 0;       // into TxnPairEdgeRun::edge_labels
  uint32_t from_label = 0;  // into TxnPairEdgeRun::ref_labels, for an end held as a slot
  uint32_t to_label = 0;
  uint8_t staged = kTxnFromEndStaged | kTxnToEndStaged;
  float weight = 1.0f;
  PropertyMap props;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

// A large transaction's run holds megabytes of pair edges and the commit frees them: from a
// quarter of a large block up the array reuses kept pages, where fresh ones fault one by one.
using TxnPairEdges = std::vector<TxnPairEdge, LargeBlockAllocator<TxnPairEdge, kLargeBlockBytes / 4>>;

// Pair edges staged one after another, in staging order, with the label names they use in the
// order first seen (edge labels and reference labels apart: only the edge labels can name a
// label the commit allocates, and they must be met in staging order).
struct TxnPairEdgeRun {
  std::vector<std::string> edge_labels;
  std::vector<std::string> ref_labels;
  TxnPairEdges edges;

  // The index of `name` in `names`, appended when new. A run names few labels, mostly the
  // same one in a row.
  static uint32_t name_index(std::vector<std::string>& names, std::string_view name) {
    if (!names.empty() && names.back() == name) return static_cast<uint32_t>(names.size() - 1);
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<uint32_t>(i);
    }
    names.emplace_back(name);
    return static_cast<uint32_t>(names.size() - 1);
  }
};

// Adding or removing one label is staged as an UpsertNode carrying the node's whole new state.
using TxnOp = std::variant<TxnUpsertNode, TxnUpsertEdge, TxnDeleteNode, TxnDeleteEdge,
                           TxnInvalidateEdge, TxnPairEdgeRun>;

// What staging found of an edge upsert's endpoints named by key: which are nodes created earlier
// in the transaction (kTxnFromEndStaged, kTxnToEndStaged), and for each such node created under a
// slot, that slot (else kTxnNoEndSlot). Hints only: the commit reads nothing ahead for such an
// end, since it plans its node before it reaches the edge, and takes the id planned for the slot
// where it can show that the key would resolve to the same node.
struct TxnStagedEnds {
  uint8_t staged = 0;
  uint32_t from_slot = kTxnNoEndSlot;
  uint32_t to_slot = kTxnNoEndSlot;
};

// A staged operation with the local its upsert was staged under (node_local only on node
// upserts, edge_local only on edge upserts).
struct StagedTxnOp {
  TxnOp op;
  std::optional<TxnLocalRef> node_local;
  std::optional<TxnLocalRef> edge_local;
  TxnStagedEnds ends;  // on an edge upsert
};

// Whole-record replacements of stored elements, appended by GQL mutations.
struct TxnReplaceNode {
  uint64_t id = 0;
  std::vector<std::string> labels;
  std::string key;
  PropertyMap props;
  float weight = 1.0f;
  int64_t created_at = 0;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
  // The node's labels in the transaction's begin view, when the replacing statement read its
  // record there; `key` and `created_at` are then that record's too. The commit takes the begin
  // record from here instead of reading it again.
  std::optional<NodeLabelSet> begin_labels;
};
struct TxnReplaceEdge {
  uint64_t id = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  std::string label;
  PropertyMap props;
  float weight = 1.0f;
  int64_t created_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};
// A batch of replaced node records that a statement builds and the commit plans. The records are
// kept as the log ops they become, in an array of the plan's own type (which reuses kept pages
// from a quarter of a large block up, where fresh ones cost a page fault each): a commit whose
// plan is the batch alone takes the array as it stands, where moving ~200 bytes of record into
// another array per node cost as much as the rest of planning it.
class ReplacedNodeRecords {
 public:
  template <bool Const>
  class Iterator {
    using Op = std::conditional_t<Const, const WalOp, WalOp>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const NodeRecord*, NodeRecord*>;
    using reference = std::conditional_t<Const, const NodeRecord&, NodeRecord&>;

    Iterator() = default;
    explicit Iterator(Op* at) : at_(at) {}
    reference operator*() const { return *std::get_if<NodeRecord>(at_); }
    pointer operator->() const { return std::get_if<NodeRecord>(at_); }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(at_++); }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    Op* at_ = nullptr;
  };

  void reserve(size_t n) { ops_.reserve(n); }
  // Slots for a batch whose order is known before its records are, which several threads then
  // fill at once (each slot by one thread): `n` empty slots after the records held, each taking
  // its record by place(), built there from `args` as NodeRecord's own initializer takes them.
  // An empty slot holds a batch marker, a few bytes where a record's default would write all of
  // its own. close_empty_slots() drops the slots no record was placed in, keeping the others in
  // order; until then the batch is neither read nor handed on.
  void add_empty_slots(size_t n) { ops_.resize(ops_.size() + n, WalOp(std::in_place_type<CommitAtomicBatchOp>)); }
  template <typename... Args>
  NodeRecord& place(size_t i, Args&&... args) {
    return ops_[i].emplace<NodeRecord>(std::forward<Args>(args)...);
  }
  void close_empty_slots() {
    std::erase_if(ops_, [](const WalOp& op) { return !std::holds_alternative<NodeRecord>(op); });
  }
  size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }
  // The record built from `args` as NodeRecord's own initializer takes them, in place.
  template <typename... Args>
  NodeRecord& emplace_back(Args&&... args) {
    return std::get<NodeRecord>(ops_.emplace_back(std::in_place_type<NodeRecord>, std::forward<Args>(args)...));
  }
  void push_back(NodeRecord&& record) { emplace_back(std::move(record)); }
  NodeRecord& operator[](size_t i) { return *std::get_if<NodeRecord>(&ops_[i]); }
  NodeRecord& back() { return *std::get_if<NodeRecord>(&ops_.back()); }

  Iterator<false> begin() { return Iterator<false>(ops_.data()); }
  Iterator<false> end() { return Iterator<false>(ops_.data() + ops_.size()); }
  Iterator<true> begin() const { return Iterator<true>(ops_.data()); }
  Iterator<true> end() const { return Iterator<true>(ops_.data() + ops_.size()); }

  // The records as the ops of a plan, which takes them over: the batch is empty afterwards.
  PlannedOps take_ops() { return std::exchange(ops_, {}); }

 private:
  PlannedOps ops_;  // NodeRecord alternatives only
};
// Replacements of stored nodes that keep the label set, key and created_at they have in the
// transaction's begin view (a SET of properties): each record is the begin view's record of its
// node with its new properties, weight or vectors. The commit gives every record its updated_at
// and plans them as the same replacements staged one by one would be planned.
struct TxnReplaceNodeRecords {
  ReplacedNodeRecords records;
};
using TxnReplacement = std::variant<TxnReplaceNode, TxnReplaceEdge, TxnReplaceNodeRecords>;

// A limit on the operations one commit plans ("{subject} {cap_name} exceeded: ...").
struct TxnOpsCap {
  std::string subject;
  std::string cap_name;
  uint64_t limit = 0;
};

using TxnIdSet = absl::btree_set<uint64_t>;

}  // namespace quarvelle

namespace quarvelle {

struct TxnOverlay;

// Values in append order, kept in blocks that double in size up to about 60 KiB: a long list
// appends without moving the values before, and allocates and frees one block per many values
// rather than one per value (a staged operation is larger than a double-ended queue's block),
// while a short one stays small. Those blocks stay below the size at which the C allocator maps
// fresh pages for them. A list that grew past about a megabyte (a large transaction's staged
// list) takes whole large blocks from then on: freeing megabytes of small blocks lets the C
// allocator hand the top of its heap back to the kernel, and the next large transaction then
// faults every page in again, where large blocks are kept resident for the next list.
template <typename T>
class TxnBlockList {
  using Block = std::vector<T, LargeBlockAllocator<T, kLargeBlockBytes / 2, LargeBlockPages::Ordinary>>;

 public:
  template <bool Const>
  class Iterator {
    using Blocks = std::conditional_t<Const, const std::vector<Block>, std::vector<Block>>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;

    Iterator() = default;
    Iterator(Blocks* blocks, size_t block, size_t at) : blocks_(blocks), block_(block), at_(at) {}
    reference operator*() const { return (*blocks_)[block_][at_]; }
    pointer operator->() const { return &(*blocks_)[block_][at_]; }
    Iterator& operator++() {
      if (++at_ == (*blocks_)[block_].size()) {
        ++block_;
        at_ = 0;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const Iterator& o) const { return block_ == o.block_ && at_ == o.at_; }

   private:
    Blocks* blocks_ = nullptr;
    size_t block_ = 0;
    size_t at_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  TxnBlockList() = default;
  // A copy's blocks may be smaller than the original's; a block is only ever appended to below
  // its capacity, so no copy moves its values either.
  TxnBlockList(const TxnBlockList&) = default;
  TxnBlockList& operator=(const TxnBlockList&) = default;
  TxnBlockList(TxnBlockList&& o) noexcept
      : blocks_(std::exchange(o.blocks_, {})), size_(std::exchange(o.size_, 0)) {}
  TxnBlockList& operator=(TxnBlockList&& o) noexcept {
    blocks_ = std::exchange(o.blocks_, {});
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      Block block;
      block.reserve(next_block_capacity());
      blocks_.push_back(std::move(block));
    }
    try {
      T& added = blocks_.back().emplace_back(std::forward<Args>(args)...);
      ++size_;
      return added;
    } catch (...) {
      // Iteration relies on every block holding at least one operation.
      if (blocks_.back().empty()) blocks_.pop_back();
      throw;
    }
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  T& back() { return blocks_.back().back(); }
  const T& back() const { return blocks_.back().back(); }
  void pop_back() {
    blocks_.back().pop_back();
    --size_;
    if (blocks_.back().empty()) blocks_.pop_back();
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

  iterator begin() { return {&blocks_, 0, 0}; }
  iterator end() { return {&blocks_, blocks_.size(), 0}; }
  const_iterator begin() const { return {&blocks_, 0, 0}; }
  const_iterator end() const { return {&blocks_, blocks_.size(), 0}; }

 private:
  static constexpr size_t kFirstBlock = 4;
  static constexpr size_t kLargestBlock = std::max<size_t>(kFirstBlock, (60 << 10) / sizeof(T));
  // One whole large block each, taken once the list holds kLargeFrom values.
  static constexpr size_t kLargeBlockValues = std::max<size_t>(kLargestBlock, kLargeBlockBytes / sizeof(T));
  static constexpr size_t kLargeFrom = 16 * kLargestBlock;

  size_t next_block_capacity() const {
    if (blocks_.empty()) return kFirstBlock;
    if (size_ >= kLargeFrom) return kLargeBlockValues;
    return std::min(blocks_.back().capacity() * 2, kLargestBlock);
  }

  std::vector<Block> blocks_;
  size_t size_ = 0;
};

// The staged operations of a transaction in staging order.
using StagedTxnOps = TxnBlockList<StagedTxnOp>;

// What a commit hands to the coordinator: everything staged, moved out of the transaction, with
// the view the transaction began on. The coordinator only moves it to the commit planner.
struct StagedTxn {
  StagedTxnOps staged;
  std::vector<TxnReplacement> replacements;
  std::shared_ptr<const ReadView> begin_view;
  uint64_t begin_seq = 0;
  TxnIdSet read_nodes;
  TxnIdSet read_edges;
  std::optional<TxnOpsCap> ops_cap;
  // The transaction's overlay, which the commit never reads: it goes with the request so that
  // the coordinator releases it after its reply, instead of the caller before it submits.
  std::shared_ptr<TxnOverlay> retired_overlay;
  // The caller keeps the request and the planner lets go of it: the caller frees what it built
  // once the reply is in (a small commit, whose staging costs more to free on another thread
  // than on the one whose allocator cache holds it).
  bool freed_by_caller = false;
};

}  // namespace quarvelle
