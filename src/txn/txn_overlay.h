// The private memory of a write transaction: the latest staged state of every node and edge it
// touched, under every name a later operation or read may use for it (id, node key, edge triple,
// local). Staging writes it; reads through the transaction consult it before the view the
// transaction began on. It never leaves the transaction: a commit re-resolves the staged
// operations against the state at commit time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "access/read_snapshot.h"
#include "txn/txn_types.h"

namespace quarvelle {

// A node as the transaction sees it. Created in the transaction: no id and no times until the
// commit. Read from the begin view: id and both times present, no local.
struct TxnNodeView {
  std::optional<uint64_t> id;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  std::vector<std::string> labels;
  std::string key;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
  std::optional<TxnLocalRef> local;
  PropertyMap props;
  float weight = 1.0f;
};

struct TxnEdgeView {
  std::optional<uint64_t> id;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
  std::string label;
  std::optional<TxnLocalRef> local;
  TxnNodeRef from;
  TxnNodeRef to;
  PropertyMap props;
  float weight = 1.0f;
};

// Staged: exists as the view. Removed: deleted in the transaction (the last view when known).
// KeyReleased (node keys only): the staged node gave the key up, which hides the begin view's
// owner of the key as well.
//
// A staged element is kept under several names (its keys, its locals, its id, its triple); every
// entry holds the same immutable view, so that staging builds each view once and a rehash moves
// a pointer instead of a record. A view is never changed in place: a later write stores a new one.
enum class TxnStateKind : uint8_t { Staged, Removed, KeyReleased };

using SharedTxnNodeView = std::shared_ptr<const TxnNodeView>;
using SharedTxnEdgeView = std::shared_ptr<const TxnEdgeView>;

struct TxnNodeState {
  TxnStateKind kind = TxnStateKind::Staged;
  SharedTxnNodeView view;
};
struct TxnEdgeState {
  TxnStateKind kind = TxnStateKind::Staged;
  SharedTxnEdgeView view;
};

// (label name, key). The maps keyed by it are also probed with a pair of views, so that a lookup
// copies no text.
using TxnNodeKey = std::pair<std::string, std::string>;
using TxnNodeKeyView = std::pair<std::string_view, std::string_view>;
inline TxnNodeKeyView node_key_view(std::string_view label, std::string_view key) {
  return {label, key};
}
// The text as absl's own view type, which is not std::string_view here: absl::Hash hands a
// std::string_view to std::hash, a slower string hash than absl's own.
inline absl::string_view absl_text(std::string_view text) { return {text.data(), text.size()}; }
struct TxnNodeKeyHash {
  using is_transparent = void;
  size_t operator()(const TxnNodeKeyView& k) const {
    return absl::HashOf(absl_text(k.first), absl_text(k.second));
  }
  size_t operator()(const TxnNodeKey& k) const {
    return absl::HashOf(absl_text(k.first), absl_text(k.second));
  }
};
struct TxnNodeKeyEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};
template <typename V>
using TxnNodeKeyMap = absl::flat_hash_map<TxnNodeKey, V, TxnNodeKeyHash, TxnNodeKeyEq>;

// The identity of an edge endpoint inside a transaction.
struct TxnEndpointKey {
  enum class Kind : uint8_t { Id, Local, Key };
  Kind kind = Kind::Id;
  uint64_t id = 0;
  TxnLocalRef local;
  std::string label;
  std::string key;

  static TxnEndpointKey of_id(uint64_t n) { return {Kind::Id, n, {}, {}, {}}; }
  static TxnEndpointKey of_local(TxnLocalRef l) { return {Kind::Local, 0, std::move(l), {}, {}}; }
  static TxnEndpointKey of_key(std::string l, std::string k) {
    return {Kind::Key, 0, {}, std::move(l), std::move(k)};
  }
  bool operator==(const TxnEndpointKey& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
      case Kind::Id: return id == o.id;
      case Kind::Local: return local == o.local;
      case Kind::Key: return label == o.label && key == o.key;
    }
    return false;
  }
  template <typename H>
  friend H AbslHashValue(H h, const TxnEndpointKey& k) {
    switch (k.kind) {
      case Kind::Id: return H::combine(std::move(h), 0, k.id);
      case Kind::Local: return H::combine(std::move(h), 1, k.local);
      case Kind::Key: return H::combine(std::move(h), 2, k.label, k.key);
    }
    return h;
  }
};

// An edge's (from, to, label) inside a transaction. The overlay numbers each endpoint identity
// and each edge label name once (`endpoint_numbers`, `edge_label_numbers`), so that the triple
// tables hash and move three numbers instead of the texts; equal numbers are equal identities.
struct TxnTripleKey {
  uint32_t from = 0;
  uint32_t to = 0;
  uint32_t label = 0;

  bool operator==(const TxnTripleKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const TxnTripleKey& t) {
    return H::combine(std::move(h), t.from, t.to, t.label);
  }
};

// The numbers of the endpoint identities, one counter for every kind. A node created in the
// transaction is numbered through its local's table entry, a stored node through its id; only an
// endpoint named by a key that names no node yet hashes its texts.
class TxnEndpointNumbers {
 public:
  std::optional<uint32_t> find(const TxnEndpointKey& endpoint) const {
    switch (endpoint.kind) {
      case TxnEndpointKey::Kind::Local: {
        const uint32_t* n = locals_.find(endpoint.local);
        return n ? std::optional(*n) : std::nullopt;
      }
      case TxnEndpointKey::Kind::Id: {
        const auto it = ids_.find(endpoint.id);
        return it != ids_.end() ? std::optional(it->second) : std::nullopt;
      }
      case TxnEndpointKey::Kind::Key: {
        const auto it = keys_.find(endpoint);
        return it != keys_.end() ? std::optional(it->second) : std::nullopt;
      }
    }
    return std::nullopt;
  }
  // The endpoint's number, a new one when it has none yet.
  uint32_t number(TxnEndpointKey&& endpoint) {
    switch (endpoint.kind) {
      case TxnEndpointKey::Kind::Local: {
        if (const uint32_t* n = locals_.find(endpoint.local)) return *n;
        return locals_[endpoint.local] = next_++;
      }
      case TxnEndpointKey::Kind::Id: {
        const auto [it, added] = ids_.try_emplace(endpoint.id, next_);
        if (added) ++next_;
        return it->second;
      }
      case TxnEndpointKey::Kind::Key: {
        const auto [it, added] = keys_.try_emplace(std::move(endpoint), next_);
        if (added) ++next_;
        return it->second;
      }
    }
    return 0;
  }

 private:
  uint32_t next_ = 0;
  TxnLocalTable<uint32_t> locals_;
  absl::flat_hash_map<uint64_t, uint32_t> ids_;
  absl::flat_hash_map<TxnEndpointKey, uint32_t> keys_;
};

// Where a staged edge's state is kept: under its local, or (an edge of the begin view changed in
// the transaction) under its id.
struct TxnEdgeHandle {
  std::optional<TxnLocalRef> local;
  uint64_t id = 0;

  bool operator==(const TxnEdgeHandle&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const TxnEdgeHandle& e) {
    if (e.local) return H::combine(std::move(h), true, *e.local);
    return H::combine(std::move(h), false, e.id);
  }
};

struct TxnOverlay {
  explicit TxnOverlay(bool uniqueness = false) : edge_uniqueness(uniqueness) {}

  // What each node key reference resolved to, while the node tables stay as they were: a
  // resolution reads only them and the begin view, so a node upsert or delete clears it. Edge
  // writes and reads of a node named by key again and again then resolve it once. A cache,
  // not state: an empty one answers the same.
  //
  // With each resolution goes the endpoint's triple number once an edge staged with it asked for
  // one (numbers are never withdrawn, so a kept number stays right while the resolution does).
  // The table holds a position in the list, so that its slots stay small for the probes. Keys
  // staged in the transaction keep their position in their staged_node_keys entry instead.
  struct KeyEndpoint {
    TxnEndpointKey endpoint;
    std::optional<uint32_t> number;
  };
  mutable TxnNodeKeyMap<uint32_t> key_endpoints;
  mutable std::vector<KeyEndpoint> key_endpoint_list;
  // Advanced whenever the memo is cleared; no key entry carries the new value yet.
  uint64_t node_tables_version = 1;
  TxnEndpointNumbers endpoint_numbers;
  absl::flat_hash_map<std::string, uint32_t> edge_label_numbers;
  absl::flat_hash_set<std::string> staged_node_aliases;
  absl::flat_hash_set<std::string> staged_edge_aliases;
  TxnLocalTable<TxnNodeState> staged_node_locals;
  // Under each node key: the state staging last wrote for it (`has_state`), and the locals bound
  // to the key. Nearly every key is bound to the one local that created its node: that one is
  // kept inline. Both live in one entry, so that resolving a key probes one table.
  //
  // A key held here keeps the position of its resolution in key_endpoint_list itself, good while
  // its stamp equals node_tables_version, so that resolving a staged key probes this table alone.
  struct NodeKeyEntry {
    bool has_state = false;
    TxnNodeState state;
    absl::InlinedVector<TxnLocalRef, 1> locals;
    mutable uint64_t memo_version = 0;
    mutable uint32_t memo_at = 0;
  };
  TxnNodeKeyMap<NodeKeyEntry> staged_node_keys;
  absl::flat_hash_map<uint64_t, TxnNodeState> staged_nodes_by_id;

  // The state staging wrote under the key, or null.
  const TxnNodeState* node_key_state(TxnNodeKeyView key) const {
    const auto it = staged_node_keys.find(key);
    return it != staged_node_keys.end() && it->second.has_state ? &it->second.state : nullptr;
  }
  // The locals bound to the key, or null.
  const absl::InlinedVector<TxnLocalRef, 1>* node_key_locals(TxnNodeKeyView key) const {
    const auto it = staged_node_keys.find(key);
    return it != staged_node_keys.end() ? &it->second.locals : nullptr;
  }
  void set_node_key_state(TxnNodeKey key, const TxnNodeState& state) {
    NodeKeyEntry& entry = staged_node_keys[std::move(key)];
    entry.has_state = true;
    entry.state = state;
  }
  absl::flat_hash_set<uint64_t> staged_deleted_node_ids;
  TxnLocalTable<TxnEdgeState> staged_edge_locals;
  absl::flat_hash_map<TxnTripleKey, std::vector<TxnLocalRef>> staged_edge_triple_locals;
  absl::flat_hash_map<uint64_t, TxnEdgeState> staged_edges_by_id;
  absl::flat_hash_map<TxnTripleKey, TxnEdgeState> staged_edges_by_triple;
  // Every staged edge under each endpoint identity it was staged with, so that a node delete
  // finds the staged edges it takes along without visiting all of them. Entries are never
  // removed; a stale one is recognised by the edge's current state. Only a node delete reads
  // it, so until the first one the staged edge views are only logged in staging order, and the
  // index is built from the log then: the same lists, since each list depends only on the
  // order of the edges written to it.
  absl::flat_hash_map<TxnEndpointKey, std::vector<TxnEdgeHandle>> staged_edges_by_endpoint;
  std::vector<SharedTxnEdgeView> unindexed_edges;
  bool endpoint_index_built = false;
  bool edge_uniqueness = false;
};

// Applies one operation to the overlay against the begin view; `node_local` goes with a node
// upsert, `edge_local` with an edge upsert. Throws the staging refusal. Upserts and invalidations
// fail before they write anything; a deletion can fail after part of its cascade was written,
// so a caller that must keep the overlay whole rebuilds it after a failed deletion. Answers an
// edge upsert's StagedTxnOp::ends (none for every other operation).
TxnStagedEnds stage_txn_op(TxnOverlay& overlay, const ReadView& begin, const TxnOp& op,
                  const std::optional<TxnLocalRef>& node_local,
                  const std::optional<TxnLocalRef>& edge_local);

// The edge upsert a pair edge stands for, its ends named by key again, against an overlay that
// holds every operation staged before the edge's run.
TxnUpsertEdge txn_pair_edge_upsert(const TxnOverlay& overlay, const TxnPairEdgeRun& run,
                                   const TxnPairEdge& edge);

// The node keys created by upserts staged without the overlay, under the slot of the upsert that
// created each (see txn_plain_upsert_ends). A large transaction creates thousands of keys under
// a few labels and looks each up again for every edge that names it, so the keys are kept per
// label: a lookup compares the label with those few names and hashes the key text alone, in a
// table whose entries are about half the size of (label, key) pairs.
class TxnCreatedKeys {
 public:
  // The slot that created (label, key), or null.
  const uint32_t* find(TxnNodeKeyView key) const {
    const LabelKeys* keys = of_label(key.first);
    if (keys == nullptr) return nullptr;
    const auto it = keys->keys.find(absl_text(key.second));
    return it == keys->keys.end() ? nullptr : &it->second;
  }
  bool contains(TxnNodeKeyView key) const { return find(key) != nullptr; }
  // (label, key) under `slot`, unless it is held already.
  void add(std::string_view label, std::string_view key, uint32_t slot) {
    LabelKeys* keys = of_label(label);
    if (keys == nullptr) {
      keys = &labels_.emplace_back(LabelKeys{std::string(label), {}});
      keys->keys.reserve(reserve_);
    }
    keys->keys.try_emplace(absl_text(key), slot);
  }
  // Takes (label, key) out when `slot` holds it.
  void forget(std::string_view label, std::string_view key, uint32_t slot) {
    LabelKeys* keys = of_label(label);
    if (keys == nullptr) return;
    const auto it = keys->keys.find(absl_text(key));
    if (it != keys->keys.end() && it->second == slot) keys->keys.erase(it);
  }
  // Takes out every key created from slot `first` on.
  void forget_from(uint32_t first) {
    for (LabelKeys& keys : labels_) {
      absl::erase_if(keys.keys, [&](const auto& entry) { return entry.second >= first; });
    }
  }
  // Room for `count` more keys (a hint): in the one label's table, or in the first one made.
  void reserve_more(size_t count) {
    if (labels_.size() == 1) {
      labels_.front().keys.reserve(labels_.front().keys.size() + count);
    } else if (labels_.empty()) {
      reserve_ = count;
    }
  }

 private:
  struct LabelKeys {
    std::string label;
    absl::flat_hash_map<std::string, uint32_t> keys;
  };
  const LabelKeys* of_label(std::string_view label) const {
    for (const LabelKeys& keys : labels_) {
      if (keys.label == label) return &keys;
    }
    return nullptr;
  }
  LabelKeys* of_label(std::string_view label) {
    return const_cast<LabelKeys*>(std::as_const(*this).of_label(label));
  }

  absl::InlinedVector<LabelKeys, 1> labels_;
  size_t reserve_ = 0;
};

// An upsert under a slot staged without the overlay, while every operation staged before it was
// one as well: node upserts of keys new to the transaction and to the begin view, and edge
// upserts without edge uniqueness between nodes named by id or key. The overlay's answer for
// those follows from `created` alone: a node upsert is refused only for its labels or key, an
// edge upsert only for a label, and an edge's end named by a created key is the node of that
// key's slot. Answers the operation's StagedTxnOp::ends (a node upsert's keys go to `created`
// with txn_add_created_keys once it is staged); nullopt when the operation needs the overlay.
// Throws the refusal stage_txn_op would throw.
std::optional<TxnStagedEnds> txn_plain_upsert_ends(TxnCreatedKeys& created, const ReadView& begin,
                                                   bool edge_uniqueness, const TxnOp& op,
                                                   const std::optional<TxnLocalRef>& node_local,
                                                   const std::optional<TxnLocalRef>& edge_local);
// The keys of a plain node upsert staged under `slot`, and taking them out again.
void txn_add_created_keys(TxnCreatedKeys& created, const TxnUpsertNode& op, uint32_t slot);
void txn_forget_created_keys(TxnCreatedKeys& created, const TxnUpsertNode& op, uint32_t slot);

// Reads through the transaction: the overlay entry decides when there is one, else the begin
// view at its sequence. Absent is nothing; refusals are thrown.
std::optional<TxnNodeView> txn_get_node(const TxnOverlay& overlay, const ReadView& begin,
                                        const TxnNodeRef& ref);
std::optional<TxnEdgeView> txn_get_edge(const TxnOverlay& overlay, const ReadView& begin,
                                        const TxnEdgeRef& ref);

}  // namespace quarvelle
