#include "txn/txn_overlay.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include <absl/container/inlined_vector.h>

#include <fmt/format.h>

#include "access/source_list.h"
#include "core/engine_error.h"
#include "core/label_set.h"
#include "core/overloaded.h"
#include "manifest/label_registry.h"
#include "read/key_lookups.h"
#include "read/point_reads.h"

namespace quarvelle {

namespace {

SourceList begin_sources(const ReadView& begin) { return source_list_of(begin); }

[[noreturn]] void throw_unknown_node_local(const TxnLocalRef& local) {
  throw EngineError::invalid_operation(
      fmt::format("unknown transaction node local ref {}", txn_local_ref_text(local)));
}

template <typename Locals>
void push_unique(Locals& locals, const TxnLocalRef& local) {
  if (std::find(locals.begin(), locals.end(), local) == locals.end()) locals.push_back(local);
}

// A node a prune policy hides is absent to reads, but it still exists and holds its keys: an
// upsert of one of them updates that node, as a single upsert and the commit do, rather than
// creating a second node with the same key. So what staging resolves a name to finds hidden
// nodes (Present), and what a read answers does not (Absent).
enum class PrunedNodes : bool { Absent, Present };

// The visible node of the begin view holding (label id, key); with `pruned` Absent, none when a
// prune policy hides it.
std::optional<NodeRecord> snapshot_node_by_key(const ReadView& begin, uint32_t label_id,
                                               std::string_view key, PrunedNodes pruned) {
  const NodeKeyLookup lookup{label_id, key};
  auto found = resolve_node_keys(begin_sources(begin), std::span(&lookup, 1));
  if (found.empty() || !found.back()) return std::nullopt;
  if (pruned == PrunedNodes::Absent && is_record_pruned(begin, *found.back())) return std::nullopt;
  return std::move(found.back());
}

TxnNodeView node_view_from_record(const NodeRecord& record, std::vector<std::string> labels) {
  TxnNodeView view;
  view.id = record.id;
  view.created_at = record.created_at;
  view.updated_at = record.updated_at;
  view.labels = std::move(labels);
  view.key = record.key;
  view.dense_vector = record.dense_vector;
  view.sparse_vector = record.sparse_vector;
  view.props = record.props;
  view.weight = record.weight;
  return view;
}

TxnNodeView node_view_from_keyed_record(const ReadView& begin, const NodeRecord& record,
                                        uint32_t label_id, std::string_view label) {
  if (!record.labels.contains(label_id)) {
    throw EngineError::invalid_operation(
        fmt::format("node record {} resolved by label '{}' expected label_id {} but found {}",
                    record.id, label, label_id, label_set_text(record.labels)));
  }
  return node_view_from_record(record,
                               node_labels_for_mutation(record, begin.labels->node_ids_to_names));
}

TxnEdgeView edge_view_from_record(const EdgeRecord& record, std::string label) {
  TxnEdgeView view;
  view.id = record.id;
  view.created_at = record.created_at;
  view.updated_at = record.updated_at;
  view.valid_from = record.valid_from;
  view.valid_to = record.valid_to;
  view.label = std::move(label);
  view.from = TxnNodeRef::of_id(record.from);
  view.to = TxnNodeRef::of_id(record.to);
  view.props = record.props;
  view.weight = record.weight;
  return view;
}

TxnEdgeView edge_view_from_triple_record(const EdgeRecord& record, uint32_t label_id,
                                         std::string_view label) {
  if (record.label_id != label_id) {
    throw EngineError::invalid_operation(fmt::format(
        "edge record {} resolved by edge label '{}' expected label_id {} but found {}", record.id,
        label, label_id, record.label_id));
  }
  return edge_view_from_record(record, std::string(label));
}

class Stager;

// Resolution and reads; every routine takes the overlay read-only.
class Reader {
 public:
  Reader(const TxnOverlay& overlay, const ReadView& begin) : ov_(overlay), begin_(begin) {}

  // A node named by a staged operation (for_read false: a node deleted in the transaction is a
  // refusal) or by a read (for_read true: it is absent).
  std::optional<TxnEndpointKey> resolve_node_ref(const TxnNodeRef& ref, bool for_read) const {
    switch (ref.kind) {
      case TxnNodeRef::Kind::Id: {
        const auto it = ov_.staged_nodes_by_id.find(ref.id);
        if (it != ov_.staged_nodes_by_id.end() && it->second.kind != TxnStateKind::Staged) {
          if (for_read) return std::nullopt;
          throw EngineError::invalid_operation(
              fmt::format("transaction node id {} is deleted", ref.id));
        }
        return TxnEndpointKey::of_id(ref.id);
      }
      case TxnNodeRef::Kind::Key: {
        const std::optional<uint32_t> at = memo_key(ref, for_read);
        if (!at) return std::nullopt;
        return ov_.key_endpoint_list[*at].endpoint;
      }
      case TxnNodeRef::Kind::Local: {
        const TxnNodeState* it = ov_.staged_node_locals.find(ref.local);
        if (it == nullptr) throw_unknown_node_local(ref.local);
        if (it->kind != TxnStateKind::Staged) {
          if (for_read) return std::nullopt;
          throw EngineError::invalid_operation(fmt::format(
              "transaction node local ref {} is deleted", txn_local_ref_text(ref.local)));
        }
        const TxnNodeView& view = *it->view;
        if (view.id) return TxnEndpointKey::of_id(*view.id);
        if (view.labels.empty()) {
          throw EngineError::invalid_operation(
              fmt::format("transaction node view for key '{}' has no labels", view.key));
        }
        return target_for_staged_node(view, view.labels.front(), view.key);
      }
    }
    return std::nullopt;
  }

  // The position in the memo list of what a key reference resolves to, resolved and memoised
  // when the memo does not hold it; absent when it reads as absent (a staged write is refused
  // instead). A key the overlay holds is memoised in its own entry.
  std::optional<uint32_t> memo_key(const TxnNodeRef& ref, bool for_read) const {
    const TxnNodeKeyView name = node_key_view(ref.label, ref.key);
    const auto it = ov_.staged_node_keys.find(name);
    if (it == ov_.staged_node_keys.end()) {
      if (const auto memo = ov_.key_endpoints.find(name); memo != ov_.key_endpoints.end()) {
        return memo->second;
      }
      validate_label_token_name(ref.label);
      const auto at = static_cast<uint32_t>(ov_.key_endpoint_list.size());
      ov_.key_endpoint_list.push_back({resolve_key_endpoint(ref, nullptr), std::nullopt});
      ov_.key_endpoints.emplace(TxnNodeKey(ref.label, ref.key), at);
      return at;
    }
    // The table's keys carry valid label names.
    const TxnOverlay::NodeKeyEntry& entry = it->second;
    if (entry.memo_version == ov_.node_tables_version) return entry.memo_at;
    if (entry.has_state && entry.state.kind == TxnStateKind::Removed) {
      if (for_read) return std::nullopt;
      throw EngineError::invalid_operation(
          fmt::format("transaction node key ({}, {}) is deleted", ref.label, ref.key));
    }
    const auto at = static_cast<uint32_t>(ov_.key_endpoint_list.size());
    ov_.key_endpoint_list.push_back({resolve_key_endpoint(ref, &entry), std::nullopt});
    entry.memo_version = ov_.node_tables_version;
    entry.memo_at = at;
    return at;
  }

  // The endpoint a key names when the overlay does not hold it as deleted (`entry` is its entry
  // in staged_node_keys, or null).
  TxnEndpointKey resolve_key_endpoint(const TxnNodeRef& ref,
                                      const TxnOverlay::NodeKeyEntry* entry) const {
    if (entry != nullptr && entry->has_state) {
      const TxnNodeState& state = entry->state;
      if (state.kind == TxnStateKind::KeyReleased) return TxnEndpointKey::of_key(ref.label, ref.key);
      if (state.view->id) return TxnEndpointKey::of_id(*state.view->id);
      return target_for_staged_node(*state.view, ref.label, ref.key, entry);
    }
    const auto label_id = resolve_node_label_id(*begin_.labels, ref.label);
    if (!label_id) return TxnEndpointKey::of_key(ref.label, ref.key);
    if (auto record = snapshot_node_by_key(begin_, *label_id, ref.key, PrunedNodes::Present)) {
      return TxnEndpointKey::of_id(record->id);
    }
    return TxnEndpointKey::of_key(ref.label, ref.key);
  }

  // `entry`, when given, is the entry of (label, key), so that its locals need no probe.
  TxnEndpointKey target_for_staged_node(const TxnNodeView& view, const std::string& label,
                                        const std::string& key,
                                        const TxnOverlay::NodeKeyEntry* entry = nullptr) const {
    if (auto local = local_for_staged_node(view, entry, label, key)) {
      return TxnEndpointKey::of_local(std::move(*local));
    }
    return TxnEndpointKey::of_key(label, key);
  }

  // The local that created a node existing only in the transaction, so that an endpoint given by
  // key and one given by that local name the same endpoint.
  // `known`, when given, is the entry of (known_label, known_key), which then needs no probe.
  std::optional<TxnLocalRef> local_for_staged_node(
      const TxnNodeView& view, const TxnOverlay::NodeKeyEntry* known = nullptr,
      std::string_view known_label = {}, std::string_view known_key = {}) const {
    for (const std::string& label : view.labels) {
      const absl::InlinedVector<TxnLocalRef, 1>* bound = nullptr;
      if (known != nullptr && label == known_label && view.key == known_key) {
        bound = &known->locals;
      } else {
        bound = ov_.node_key_locals(node_key_view(label, view.key));
      }
      if (bound == nullptr) continue;
      for (const TxnLocalRef& local : *bound) {
        const TxnNodeState* it = ov_.staged_node_locals.find(local);
        if (it == nullptr || it->kind != TxnStateKind::Staged) continue;
        const TxnNodeView& other = *it->view;
        if (other.id || other.key != view.key || other.labels.size() != view.labels.size()) continue;
        const bool all = std::all_of(other.labels.begin(), other.labels.end(), [&](const auto& l) {
          return std::find(view.labels.begin(), view.labels.end(), l) != view.labels.end();
        });
        if (all) return local;
      }
    }
    return view.local;
  }

  // The id of the node a staged write names by `ref`, hidden or not.
  std::optional<uint64_t> node_id_of_ref(const TxnNodeRef& ref) const {
    std::optional<TxnNodeView> scratch;
    const TxnNodeView* view = find_node(ref, false, scratch, PrunedNodes::Present);
    if (!view) return std::nullopt;
    return view->id;
  }

  // With `unknown_local_absent`, a local the overlay never saw reads as absent instead of
  // failing (the endpoint test of a staged edge). A staged view is answered in place; one read
  // from the begin view is built in `scratch`. Null is absent.
  const TxnNodeView* find_node(const TxnNodeRef& ref, bool unknown_local_absent,
                               std::optional<TxnNodeView>& scratch,
                               PrunedNodes pruned = PrunedNodes::Absent) const {
    auto staged = [](const TxnNodeState& state) -> const TxnNodeView* {
      return state.kind == TxnStateKind::Staged ? &*state.view : nullptr;
    };
    switch (ref.kind) {
      case TxnNodeRef::Kind::Id: {
        if (const auto it = ov_.staged_nodes_by_id.find(ref.id); it != ov_.staged_nodes_by_id.end()) {
          return staged(it->second);
        }
        auto record = get_node_record_at(begin_sources(begin_), ref.id);
        if (!record) return nullptr;
        if (pruned == PrunedNodes::Absent && is_record_pruned(begin_, *record)) return nullptr;
        scratch = node_view_from_record(
            *record, node_labels_for_mutation(*record, begin_.labels->node_ids_to_names));
        return &*scratch;
      }
      case TxnNodeRef::Kind::Key: {
        validate_label_token_name(ref.label);
        if (const TxnNodeState* state = ov_.node_key_state(node_key_view(ref.label, ref.key))) {
          return staged(*state);
        }
        const auto label_id = resolve_node_label_id(*begin_.labels, ref.label);
        if (!label_id) return nullptr;
        auto record = snapshot_node_by_key(begin_, *label_id, ref.key, pruned);
        if (!record) return nullptr;
        scratch = node_view_from_keyed_record(begin_, *record, *label_id, ref.label);
        return &*scratch;
      }
      case TxnNodeRef::Kind::Local: {
        const TxnNodeState* it = ov_.staged_node_locals.find(ref.local);
        if (it == nullptr) {
          if (unknown_local_absent) return nullptr;
          throw_unknown_node_local(ref.local);
        }
        return staged(*it);
      }
    }
    return nullptr;
  }

  std::optional<TxnNodeView> get_node(const TxnNodeRef& ref, bool unknown_local_absent,
                                      PrunedNodes pruned = PrunedNodes::Absent) const {
    std::optional<TxnNodeView> scratch;
    const TxnNodeView* view = find_node(ref, unknown_local_absent, scratch, pruned);
    if (view == nullptr) return std::nullopt;
    if (view == &*scratch) return scratch;
    return *view;
  }

  // A staged edge is visible while both its endpoints read as present through the transaction.
  // Only an endpoint that names nothing the transaction knows counts as absent; every other
  // failure of an endpoint read is the caller's error.
  std::optional<TxnEdgeView> check_staged_edge_visible(const TxnEdgeView& view) const {
    std::optional<TxnNodeView> scratch;
    if (find_node(view.from, true, scratch) == nullptr) return std::nullopt;
    if (find_node(view.to, true, scratch) == nullptr) return std::nullopt;
    return view;
  }

  std::optional<TxnEdgeView> snapshot_edge_checks(const EdgeRecord& record) const {
    for (const uint64_t end : {record.from, record.to}) {
      if (ov_.staged_deleted_node_ids.contains(end)) return std::nullopt;
      const auto it = ov_.staged_nodes_by_id.find(end);
      if (it != ov_.staged_nodes_by_id.end() && it->second.kind == TxnStateKind::Removed) {
        return std::nullopt;
      }
    }
    const SharedLabelName name = label_name_for_id(begin_.labels->edge_ids_to_names, record.label_id);
    if (!name) {
      throw EngineError::invalid_operation(fmt::format(
          "edge record {} references missing edge-label label_id {}", record.id, record.label_id));
    }
    return edge_view_from_record(record, *name);
  }

  // The begin view's edge on a triple; a state the overlay keeps under its id decides over it.
  std::optional<TxnEdgeView> snapshot_edge_by_triple(const TxnEdgeRef& ref) const {
    std::optional<TxnNodeView> scratch;
    const TxnNodeView* from_view = find_node(ref.from, false, scratch);
    if (from_view == nullptr || !from_view->id) return std::nullopt;
    const uint64_t from_id = *from_view->id;
    const TxnNodeView* to_view = find_node(ref.to, false, scratch);
    if (to_view == nullptr || !to_view->id) return std::nullopt;
    const uint64_t to_id = *to_view->id;
    const auto label_id = resolve_edge_label_id(*begin_.labels, ref.label);
    if (!label_id) return std::nullopt;
    const auto record = find_edge_by_triple(begin_sources(begin_), from_id, to_id, *label_id);
    if (!record) return std::nullopt;
    if (const auto it = ov_.staged_edges_by_id.find(record->id); it != ov_.staged_edges_by_id.end()) {
      if (it->second.kind == TxnStateKind::Staged) return check_staged_edge_visible(*it->second.view);
      return std::nullopt;
    }
    return snapshot_edge_checks(*record);
  }

  struct ResolvedTriple {
    TxnEndpointKey from;
    TxnEndpointKey to;
  };

  // The endpoints of a triple reference; absent when one of them reads as absent.
  std::optional<ResolvedTriple> triple_for_read(const TxnEdgeRef& ref) const {
    validate_label_token_name(ref.label);
    auto from = resolve_node_ref(ref.from, true);
    if (!from) return std::nullopt;
    auto to = resolve_node_ref(ref.to, true);
    if (!to) return std::nullopt;
    return ResolvedTriple{std::move(*from), std::move(*to)};
  }

  // The triple's key when the overlay has numbered all three parts; an unnumbered part was never
  // staged in a triple, so no triple entry can hold it.
  std::optional<TxnTripleKey> find_triple_key(const TxnEndpointKey& from, const TxnEndpointKey& to,
                                              const std::string& label) const {
    const auto f = ov_.endpoint_numbers.find(from);
    if (!f) return std::nullopt;
    const auto t = ov_.endpoint_numbers.find(to);
    if (!t) return std::nullopt;
    const auto l = ov_.edge_label_numbers.find(label);
    if (l == ov_.edge_label_numbers.end()) return std::nullopt;
    return TxnTripleKey{*f, *t, l->second};
  }

  std::optional<TxnEdgeView> get_edge(const TxnEdgeRef& ref) const {
    switch (ref.kind) {
      case TxnEdgeRef::Kind::Id: {
        if (const auto it = ov_.staged_edges_by_id.find(ref.id); it != ov_.staged_edges_by_id.end()) {
          if (it->second.kind == TxnStateKind::Staged) return check_staged_edge_visible(*it->second.view);
          return std::nullopt;
        }
        const auto record = get_edge_record(begin_sources(begin_), ref.id);
        if (!record) return std::nullopt;
        return snapshot_edge_checks(*record);
      }
      case TxnEdgeRef::Kind::Local: {
        const TxnEdgeState* it = ov_.staged_edge_locals.find(ref.local);
        if (it == nullptr) {
          throw EngineError::invalid_operation(fmt::format("unknown transaction edge local ref {}",
                                                           txn_local_ref_text(ref.local)));
        }
        if (it->kind == TxnStateKind::Staged) return check_staged_edge_visible(*it->view);
        return std::nullopt;
      }
      case TxnEdgeRef::Kind::Triple: {
        const auto triple = triple_for_read(ref);
        if (!triple) return std::nullopt;
        const auto key = find_triple_key(triple->from, triple->to, ref.label);
        if (const auto it = key ? ov_.staged_edges_by_triple.find(*key)
                                : ov_.staged_edges_by_triple.end();
            it != ov_.staged_edges_by_triple.end()) {
          if (it->second.kind == TxnStateKind::Staged) return check_staged_edge_visible(*it->second.view);
          // A deleted edge of the begin view stays deleted. Once the last edge staged on the
          // triple was deleted, the triple names the begin view's edge again, as it does when
          // the commit resolves it.
          if (it->second.view && it->second.view->id) return std::nullopt;
        }
        validate_label_token_name(ref.label);
        return snapshot_edge_by_triple(ref);
      }
    }
    return std::nullopt;
  }

  const TxnOverlay& ov_;
  const ReadView& begin_;
};

// Held while a staging writes the node tables: what key references resolved to is forgotten
// before (resolutions during the write see the tables change) and after (also when the write
// fails halfway).
class NodeTablesChange {
 public:
  explicit NodeTablesChange(TxnOverlay& overlay) : ov_(overlay) { forget(); }
  ~NodeTablesChange() { forget(); }
  NodeTablesChange(const NodeTablesChange&) = delete;
  NodeTablesChange& operator=(const NodeTablesChange&) = delete;

 private:
  void forget() {
    ov_.key_endpoints.clear();
    ov_.key_endpoint_list.clear();
    ++ov_.node_tables_version;
  }

  TxnOverlay& ov_;
};

class Stager {
 public:
  Stager(TxnOverlay& overlay, const ReadView& begin)
      : ov_(overlay), begin_(begin), rd_(overlay, begin) {}

  void upsert_node(const TxnUpsertNode& op, const std::optional<TxnLocalRef>& node_local) {
    const NodeTablesChange change(ov_);
    const LabelNameList names = check_node_label_names(op.labels);
    if (op.key.size() > kMaxNodeKeyBytes) {
      throw EngineError::invalid_operation(fmt::format(
          "node key must be at most {} UTF-8 bytes, got {}", kMaxNodeKeyBytes, op.key.size()));
    }
    if (op.alias && ov_.staged_node_aliases.contains(*op.alias)) {
      throw EngineError::invalid_operation(
          fmt::format("duplicate transaction node alias '{}'", *op.alias));
    }
    SharedTxnNodeView target;
    for (const std::string_view label : names) {
      SharedTxnNodeView match;
      if (const TxnNodeState* state = ov_.node_key_state(node_key_view(label, op.key))) {
        if (state->kind != TxnStateKind::KeyReleased && state->view) match = state->view;
      } else if (const auto label_id = resolve_node_label_id(*begin_.labels, label)) {
        if (auto record = snapshot_node_by_key(begin_, *label_id, op.key, PrunedNodes::Present)) {
          match = std::make_shared<const TxnNodeView>(
              node_view_from_keyed_record(begin_, *record, *label_id, label));
        }
      }
      if (!match) continue;
      if (!target) {
        target = std::move(match);
        continue;
      }
      const bool same = target->id ? (match->id && *match->id == *target->id)
                                   : (!match->id && target->local && match->local &&
                                      *target->local == *match->local);
      if (!same) {
        throw EngineError::invalid_operation(fmt::format(
            "node key conflict for key '{}': requested label memberships resolve to different "
            "transaction nodes",
            op.key));
      }
    }

    absl::InlinedVector<TxnLocalRef, 2> locals;
    if (target) {
      if (target->local) push_unique(locals, *target->local);
      for (const std::string& label : target->labels) {
        const auto* bound = ov_.node_key_locals(node_key_view(label, target->key));
        if (bound == nullptr) continue;
        for (const TxnLocalRef& l : *bound) push_unique(locals, l);
      }
      for (const std::string& label : target->labels) {
        if (std::find(names.begin(), names.end(), label) != names.end()) continue;
        TxnOverlay::NodeKeyEntry& entry = ov_.staged_node_keys[TxnNodeKey(label, target->key)];
        entry.locals.clear();
        entry.has_state = true;
        entry.state = TxnNodeState{TxnStateKind::KeyReleased, {}};
      }
    }
    if (op.alias) ov_.staged_node_aliases.insert(*op.alias);

    auto built = std::make_shared<TxnNodeView>();
    TxnNodeView& view = *built;
    if (target) {
      view.id = target->id;
      view.created_at = target->created_at;
    }
    view.labels.assign(names.begin(), names.end());
    view.key = op.key;
    view.props = op.props;
    view.weight = op.weight;
    view.dense_vector = op.dense_vector;
    view.sparse_vector = op.sparse_vector;
    view.local = node_local;

    if (node_local) push_unique(locals, *node_local);
    const TxnNodeState state{TxnStateKind::Staged, std::move(built)};
    // Each key binds every local of the node, and writing the key writes the state of every
    // local bound to it, so the locals need no write of their own (a node has a label).
    assert(!view.labels.empty());
    for (const std::string& label : view.labels) {
      TxnOverlay::NodeKeyEntry& entry = ov_.staged_node_keys[TxnNodeKey(label, view.key)];
      for (const TxnLocalRef& l : locals) push_unique(entry.locals, l);
      // The state of every local bound to the key, from the list at hand. Only the map of
      // locals is written, so the entry stays where it is.
      for (const TxnLocalRef& l : entry.locals) ov_.staged_node_locals[l] = state;
      entry.has_state = true;
      entry.state = state;
    }
    if (view.id) ov_.staged_nodes_by_id[*view.id] = state;
  }

  // Answers the endpoints named by key that are nodes created in the transaction.
  TxnStagedEnds upsert_edge(const TxnUpsertEdge& op, const std::optional<TxnLocalRef>& edge_local) {
    validate_label_token_name(op.label);
    if (op.alias && ov_.staged_edge_aliases.contains(*op.alias)) {
      throw EngineError::invalid_operation(
          fmt::format("duplicate transaction edge alias '{}'", *op.alias));
    }
    // The stored endpoints: the id of a node that has one, else the local that created it, else
    // the reference as given. That is the endpoint key the reference resolves to, in reference
    // form.
    // Written in place into the view this upsert stages; a refusal drops it.
    auto built = std::make_shared<TxnEdgeView>();
    TxnEdgeView& view = *built;
    EdgeEnd from_end = resolve_edge_end(op.from, view.from);
    EdgeEnd to_end = resolve_edge_end(op.to, view.to);
    const TxnStagedEnds staged_ends{
        static_cast<uint8_t>((from_end.staged_key ? kTxnFromEndStaged : 0) |
                             (to_end.staged_key ? kTxnToEndStaged : 0)),
        from_end.staged_slot, to_end.staged_slot};
    const uint32_t from_number = number_edge_end(from_end);
    const uint32_t to_number = number_edge_end(to_end);
    const TxnTripleKey triple{from_number, to_number, label_number(op.label)};

    SharedTxnEdgeView reused;
    bool reused_from_entry = false;
    if (ov_.edge_uniqueness) {
      const auto it = ov_.staged_edges_by_triple.find(triple);
      // A live staged edge is reused, and so is a deleted edge of the begin view (the commit
      // finds it in the stored state). An edge created in the transaction and deleted again is
      // not: the commit gives the triple a new edge.
      if (it != ov_.staged_edges_by_triple.end() && it->second.view &&
          (it->second.kind == TxnStateKind::Staged || it->second.view->id)) {
        reused = it->second.view;
        reused_from_entry = true;
      } else {
        const auto from_id = rd_.node_id_of_ref(op.from);
        const auto to_id = rd_.node_id_of_ref(op.to);
        if (from_id && to_id) {
          if (const auto label_id = resolve_edge_label_id(*begin_.labels, op.label)) {
            if (const auto record = find_edge_by_triple(begin_sources(begin_), *from_id, *to_id,
                                                        *label_id)) {
              reused = std::make_shared<const TxnEdgeView>(
                  edge_view_from_triple_record(*record, *label_id, op.label));
            }
          }
        }
      }
    }

    if (reused) {
      view.id = reused->id;
      view.created_at = reused->created_at;
    }
    view.valid_from = op.valid_from ? op.valid_from : (reused ? reused->created_at : std::nullopt);
    view.valid_to = op.valid_to ? *op.valid_to : kOpenValidTo;
    view.label = op.label;
    view.props = op.props;
    view.weight = op.weight;
    view.local = edge_local;
    if (op.alias) ov_.staged_edge_aliases.insert(*op.alias);

    if (ov_.edge_uniqueness && !reused_from_entry) {
      // The locals bound to the triple named an edge this one does not continue.
      ov_.staged_edge_triple_locals.erase(triple);
    }
    record_edge_upsert(std::move(built), edge_local, triple);
    return staged_ends;
  }

  void delete_node(const TxnDeleteNode& op) {
    const NodeTablesChange change(ov_);
    if (already_deleted(op.target)) return;
    // The node the commit deletes, also when a prune policy hides it from reads: its keys then
    // name it as deleted, so that an upsert of one brings the same node back, as in the commit.
    std::optional<TxnNodeView> read = rd_.get_node(op.target, false, PrunedNodes::Present);

    std::vector<TxnEdgeView> cascade = staged_edges_of(op.target, read);
    for (const TxnEdgeView& edge : cascade) {
      TxnEdgeRef ref = edge.local ? TxnEdgeRef::of_local(*edge.local)
                       : edge.id  ? TxnEdgeRef::of_id(*edge.id)
                                  : TxnEdgeRef::of_triple(edge.from, edge.to, edge.label);
      record_edge_delete(ref, edge);
    }

    // The node's last view moves into its state, which every name below shares.
    const TxnNodeState state{TxnStateKind::Removed,
                             read ? std::make_shared<const TxnNodeView>(std::move(*read)) : nullptr};
    const TxnNodeView* view = state.view.get();
    switch (op.target.kind) {
      case TxnNodeRef::Kind::Id:
        ov_.staged_nodes_by_id[op.target.id] = state;
        ov_.staged_deleted_node_ids.insert(op.target.id);
        break;
      case TxnNodeRef::Kind::Local: ov_.staged_node_locals[op.target.local] = state; break;
      case TxnNodeRef::Kind::Key:
        ov_.set_node_key_state(TxnNodeKey(op.target.label, op.target.key), state);
        break;
    }
    if (op.target.kind != TxnNodeRef::Kind::Id && view && view->id) {
      ov_.staged_deleted_node_ids.insert(*view->id);
    }
    if (!view) return;
    if (view->id) ov_.staged_nodes_by_id[*view->id] = state;
    // Under each of its keys: the state, the node's own local bound, and the state of every
    // local bound to the key. Each key's entry is written by itself only, so one pass per key
    // leaves what a pass per step leaves.
    for (const std::string& label : view->labels) {
      TxnOverlay::NodeKeyEntry& entry = ov_.staged_node_keys[TxnNodeKey(label, view->key)];
      entry.has_state = true;
      entry.state = state;
      if (view->local) push_unique(entry.locals, *view->local);
      // Only the map of locals is written, so the list it walks stays where it is.
      for (const TxnLocalRef& l : entry.locals) ov_.staged_node_locals[l] = state;
    }
  }

  void delete_edge(const TxnDeleteEdge& op) {
    const auto view = rd_.get_edge(op.target);
    record_edge_delete(op.target, view);
  }

  void invalidate_edge(const TxnInvalidateEdge& op) {
    auto view = rd_.get_edge(op.target);
    if (!view) return;
    view->valid_to = op.valid_to;
    view->updated_at.reset();
    const TxnTripleKey triple = triple_key(*rd_.resolve_node_ref(view->from, false),
                                           *rd_.resolve_node_ref(view->to, false), view->label);
    const TxnEdgeState state{TxnStateKind::Staged, std::make_shared<const TxnEdgeView>(*view)};
    index_edge(state.view);
    record_edge_by_triple(triple, state, view->local, view->id);
    if (view->id) ov_.staged_edges_by_id[*view->id] = state;
    if (!ov_.edge_uniqueness && view->local) ov_.staged_edge_locals[*view->local] = state;
  }

 private:
  template <typename Numbers, typename Key>
  static uint32_t number_of(Numbers& numbers, Key&& key) {
    const auto next = static_cast<uint32_t>(numbers.size());
    return numbers.try_emplace(std::forward<Key>(key), next).first->second;
  }

  uint32_t label_number(const std::string& label) {
    return number_of(ov_.edge_label_numbers, label);
  }

  // An endpoint of an edge being staged: its triple number when the key's resolution already
  // carries one, else the endpoint it resolves to, numbered only once both endpoints resolved
  // (a refused upsert writes nothing).
  // `memo` is the position of a key reference's resolution in the memo list, which is to carry
  // the number.
  // `staged_key`: a key reference that resolved to a node created in the transaction;
  // `staged_slot` the slot that node was created under, when it was.
  struct EdgeEnd {
    std::optional<uint32_t> number;
    TxnEndpointKey endpoint;
    std::optional<uint32_t> memo;
    bool staged_key = false;
    uint32_t staged_slot = kTxnNoEndSlot;
  };

  // Resolves (a deleted node is a refusal) and sets `stored`, a fresh reference, to the stored
  // form.
  EdgeEnd resolve_edge_end(const TxnNodeRef& ref, TxnNodeRef& stored) const {
    if (ref.kind != TxnNodeRef::Kind::Key) {
      EdgeEnd end{std::nullopt, *rd_.resolve_node_ref(ref, false), std::nullopt};
      store_endpoint(stored, end.endpoint, ref);
      return end;
    }
    // Staging is refused rather than answered absent.
    const uint32_t at = *rd_.memo_key(ref, false);
    const TxnOverlay::KeyEndpoint& known = ov_.key_endpoint_list[at];
    store_endpoint(stored, known.endpoint, ref);
    const bool staged_key = known.endpoint.kind == TxnEndpointKey::Kind::Local;
    const uint32_t slot =
        staged_key && !known.endpoint.local.is_alias() ? known.endpoint.local.slot : kTxnNoEndSlot;
    if (known.number) return {known.number, {}, std::nullopt, staged_key, slot};
    return {std::nullopt, known.endpoint, at, staged_key, slot};
  }

  uint32_t number_edge_end(EdgeEnd& end) {
    if (end.number) return *end.number;
    const uint32_t number = ov_.endpoint_numbers.number(std::move(end.endpoint));
    if (end.memo) ov_.key_endpoint_list[*end.memo].number = number;
    return number;
  }

  // Numbers the parts of a triple, giving a new number to a part not seen before.
  TxnTripleKey triple_key(TxnEndpointKey from, TxnEndpointKey to, const std::string& label) {
    auto number = [](auto& numbers, auto&& key) {
      const auto next = static_cast<uint32_t>(numbers.size());
      return numbers.try_emplace(std::forward<decltype(key)>(key), next).first->second;
    };
    const uint32_t f = ov_.endpoint_numbers.number(std::move(from));
    const uint32_t t = ov_.endpoint_numbers.number(std::move(to));
    return TxnTripleKey{f, t, number(ov_.edge_label_numbers, label)};
  }

  // A node the transaction already deleted under this name stays deleted as it was: deleting it
  // again changes nothing (the commit, too, finds nothing more to delete), and its last view is
  // kept, so that an upsert of one of its keys brings the same node back.
  bool already_deleted(const TxnNodeRef& target) const {
    switch (target.kind) {
      case TxnNodeRef::Kind::Id: {
        const auto it = ov_.staged_nodes_by_id.find(target.id);
        return it != ov_.staged_nodes_by_id.end() && it->second.kind == TxnStateKind::Removed;
      }
      case TxnNodeRef::Kind::Key: {
        validate_label_token_name(target.label);
        const TxnNodeState* state = ov_.node_key_state(node_key_view(target.label, target.key));
        return state != nullptr && state->kind == TxnStateKind::Removed;
      }
      case TxnNodeRef::Kind::Local: {
        const TxnNodeState* it = ov_.staged_node_locals.find(target.local);
        if (it == nullptr) throw_unknown_node_local(target.local);
        return it->kind == TxnStateKind::Removed;
      }
    }
    return false;
  }

  // `out` is a fresh reference: only the fields of its new kind are written.
  static void store_endpoint(TxnNodeRef& out, const TxnEndpointKey& key, const TxnNodeRef& given) {
    switch (key.kind) {
      case TxnEndpointKey::Kind::Id:
        out.kind = TxnNodeRef::Kind::Id;
        out.id = key.id;
        return;
      case TxnEndpointKey::Kind::Local:
        out.kind = TxnNodeRef::Kind::Local;
        out.local = key.local;
        return;
      case TxnEndpointKey::Kind::Key: out = given; return;
    }
  }

  static std::optional<TxnEndpointKey> endpoint_index_key(const TxnNodeRef& ref) {
    switch (ref.kind) {
      case TxnNodeRef::Kind::Id: return TxnEndpointKey::of_id(ref.id);
      case TxnNodeRef::Kind::Local: return TxnEndpointKey::of_local(ref.local);
      case TxnNodeRef::Kind::Key: return TxnEndpointKey::of_key(ref.label, ref.key);
    }
    return std::nullopt;
  }

  void index_edge(const SharedTxnEdgeView& view) {
    if (!view->local && !view->id) return;
    if (!ov_.endpoint_index_built) {
      ov_.unindexed_edges.push_back(view);
      return;
    }
    write_endpoint_index(*view);
  }

  void write_endpoint_index(const TxnEdgeView& view) {
    const TxnEdgeHandle handle{view.local, view.local ? 0 : *view.id};
    for (const TxnNodeRef* end : {&view.from, &view.to}) {
      auto& list = ov_.staged_edges_by_endpoint[*endpoint_index_key(*end)];
      if (list.empty() || !(list.back() == handle)) list.push_back(handle);
    }
  }

  void build_endpoint_index() {
    if (ov_.endpoint_index_built) return;
    ov_.endpoint_index_built = true;
    for (const SharedTxnEdgeView& view : ov_.unindexed_edges) write_endpoint_index(*view);
    ov_.unindexed_edges.clear();
    ov_.unindexed_edges.shrink_to_fit();
  }

  // Whether the endpoint `candidate` names the node that a delete of `target` (read as `view`)
  // deletes.
  bool node_ref_matches(const TxnNodeRef& candidate, const TxnNodeRef& target,
                        const std::optional<TxnNodeView>& view) const {
    if (candidate == target) return true;
    std::optional<uint64_t> known_id;
    if (view && view->id) {
      known_id = view->id;
    } else if (target.kind == TxnNodeRef::Kind::Id) {
      known_id = target.id;
    }
    std::vector<TxnNodeKey> pairs;
    if (view) {
      for (const std::string& label : view->labels) pairs.emplace_back(label, view->key);
    } else if (target.kind == TxnNodeRef::Kind::Key) {
      pairs.emplace_back(target.label, target.key);
    }
    switch (candidate.kind) {
      case TxnNodeRef::Kind::Id: return known_id && *known_id == candidate.id;
      case TxnNodeRef::Kind::Key: {
        validate_label_token_name(candidate.label);
        if (std::find(pairs.begin(), pairs.end(), TxnNodeKey(candidate.label, candidate.key)) !=
            pairs.end()) {
          return true;
        }
        if (!known_id) return false;
        const auto label_id = resolve_node_label_id(*begin_.labels, candidate.label);
        if (!label_id) return false;
        const auto record =
            snapshot_node_by_key(begin_, *label_id, candidate.key, PrunedNodes::Present);
        return record && record->id == *known_id;
      }
      case TxnNodeRef::Kind::Local: {
        const TxnNodeState* it = ov_.staged_node_locals.find(candidate.local);
        if (it == nullptr) throw_unknown_node_local(candidate.local);
        if (it->kind == TxnStateKind::KeyReleased || !it->view) return false;
        const TxnNodeView& other = *it->view;
        // A node with an id is the same node only by that id; a node created in the transaction
        // (no id on either side) only by a key both carry, so that deleting one new node never
        // takes the edges of another.
        if (known_id || other.id) return known_id && other.id && *known_id == *other.id;
        return std::any_of(pairs.begin(), pairs.end(), [&](const TxnNodeKey& p) {
          return p.second == other.key &&
                 std::find(other.labels.begin(), other.labels.end(), p.first) != other.labels.end();
        });
      }
    }
    return false;
  }

  // The staged edges incident to the node being deleted, found through the endpoint index under
  // every identity the node may have been named by; each edge once, in staging order of its
  // first index entry.
  std::vector<TxnEdgeView> staged_edges_of(const TxnNodeRef& target,
                                           const std::optional<TxnNodeView>& view) {
    build_endpoint_index();
    // No staged edge has an endpoint: none goes with the node, whatever names it has.
    if (ov_.staged_edges_by_endpoint.empty()) return {};
    std::vector<TxnEndpointKey> names;
    if (auto key = endpoint_index_key(target)) names.push_back(std::move(*key));
    if (view) {
      if (view->id) names.push_back(TxnEndpointKey::of_id(*view->id));
      if (view->local) names.push_back(TxnEndpointKey::of_local(*view->local));
      for (const std::string& label : view->labels) {
        TxnNodeKey key(label, view->key);
        names.push_back(TxnEndpointKey::of_key(key.first, key.second));
        if (const auto* bound = ov_.node_key_locals(node_key_view(key.first, key.second))) {
          for (const TxnLocalRef& l : *bound) names.push_back(TxnEndpointKey::of_local(l));
        }
      }
    }
    absl::flat_hash_set<TxnEdgeHandle> seen;
    std::vector<TxnEdgeView> out;
    for (const TxnEndpointKey& name : names) {
      const auto it = ov_.staged_edges_by_endpoint.find(name);
      if (it == ov_.staged_edges_by_endpoint.end()) continue;
      for (const TxnEdgeHandle& handle : it->second) {
        if (!seen.insert(handle).second) continue;
        const TxnEdgeState* state = nullptr;
        if (handle.local) {
          state = ov_.staged_edge_locals.find(*handle.local);
        } else {
          const auto e = ov_.staged_edges_by_id.find(handle.id);
          if (e != ov_.staged_edges_by_id.end()) state = &e->second;
        }
        if (state == nullptr || state->kind != TxnStateKind::Staged) continue;
        const TxnEdgeView& edge = *state->view;
        if (node_ref_matches(edge.from, target, view) || node_ref_matches(edge.to, target, view)) {
          out.push_back(edge);
        }
      }
    }
    return out;
  }

  void sync_edge_locals(const TxnTripleKey& triple, const TxnEdgeState& state) {
    const auto it = ov_.staged_edge_triple_locals.find(triple);
    if (it == ov_.staged_edge_triple_locals.end()) return;
    // Only the map of locals is written, so the list it walks stays where it is.
    for (const TxnLocalRef& l : it->second) ov_.staged_edge_locals[l] = state;
  }

  void record_edge_upsert(SharedTxnEdgeView shared, const std::optional<TxnLocalRef>& local,
                          const TxnTripleKey& triple) {
    const std::optional<uint64_t> id = shared->id;
    index_edge(shared);
    if (ov_.edge_uniqueness && local) push_unique(ov_.staged_edge_triple_locals[triple], *local);
    TxnEdgeState state{TxnStateKind::Staged, std::move(shared)};
    if (id) ov_.staged_edges_by_id[*id] = state;
    if (ov_.edge_uniqueness) {
      ov_.staged_edges_by_triple[triple] = state;
      sync_edge_locals(triple, state);
      return;
    }
    if (local) ov_.staged_edge_locals[*local] = state;
    ov_.staged_edges_by_triple.insert_or_assign(triple, std::move(state));
  }

  void record_edge_by_triple(const TxnTripleKey& triple, const TxnEdgeState& state,
                             const std::optional<TxnLocalRef>& local, std::optional<uint64_t> id) {
    if (ov_.edge_uniqueness) {
      ov_.staged_edges_by_triple[triple] = state;
      sync_edge_locals(triple, state);
      return;
    }
    const auto it = ov_.staged_edges_by_triple.find(triple);
    if (it == ov_.staged_edges_by_triple.end()) {
      ov_.staged_edges_by_triple.emplace(triple, state);
      return;
    }
    bool write = false;
    if (!it->second.view) {
      write = !id && !local;
    } else {
      const TxnEdgeView& held = *it->second.view;
      write = (id && held.id && *id == *held.id) || (local && held.local && *local == *held.local);
    }
    if (write) it->second = state;
  }

  void record_edge_delete(const TxnEdgeRef& target, const std::optional<TxnEdgeView>& last) {
    const TxnEdgeState state{TxnStateKind::Removed,
                             last ? std::make_shared<const TxnEdgeView>(*last) : nullptr};
    switch (target.kind) {
      case TxnEdgeRef::Kind::Id: ov_.staged_edges_by_id[target.id] = state; break;
      case TxnEdgeRef::Kind::Local: ov_.staged_edge_locals[target.local] = state; break;
      case TxnEdgeRef::Kind::Triple:
        if (auto triple = rd_.triple_for_read(target)) {
          record_edge_by_triple(
              triple_key(std::move(triple->from), std::move(triple->to), target.label), state,
              std::nullopt, std::nullopt);
        }
        break;
    }
    if (!last) return;
    if (last->id) ov_.staged_edges_by_id[*last->id] = state;
    const TxnTripleKey triple = triple_key(*rd_.resolve_node_ref(last->from, false),
                                           *rd_.resolve_node_ref(last->to, false), last->label);
    if (last->local) {
      ov_.staged_edge_locals[*last->local] = state;
      if (ov_.edge_uniqueness) push_unique(ov_.staged_edge_triple_locals[triple], *last->local);
    }
    record_edge_by_triple(triple, state, last->local, last->id);
  }

  TxnOverlay& ov_;
  const ReadView& begin_;
  Reader rd_;
};

}  // namespace

TxnStagedEnds stage_txn_op(TxnOverlay& overlay, const ReadView& begin, const TxnOp& op,
                           const std::optional<TxnLocalRef>& node_local,
                           const std::optional<TxnLocalRef>& edge_local) {
  Stager stager(overlay, begin);
  TxnStagedEnds staged_ends;
  std::visit(Overloaded{
                 [&](const TxnUpsertNode& o) { stager.upsert_node(o, node_local); },
                 [&](const TxnUpsertEdge& o) { staged_ends = stager.upsert_edge(o, edge_local); },
                 [&](const TxnDeleteNode& o) { stager.delete_node(o); },
                 [&](const TxnDeleteEdge& o) { stager.delete_edge(o); },
                 [&](const TxnInvalidateEdge& o) { stager.invalidate_edge(o); },
                 [&](const TxnPairEdgeRun& run) {
                   for (const TxnPairEdge& e : run.edges) {
                     stager.upsert_edge(txn_pair_edge_upsert(overlay, run, e),
                                        TxnLocalRef::of_slot(e.slot));
                   }
                 },
             },
             op);
  return staged_ends;
}

TxnUpsertEdge txn_pair_edge_upsert(const TxnOverlay& overlay, const TxnPairEdgeRun& run,
                                   const TxnPairEdge& edge) {
  // The key of the upsert that took the slot: an overlay holding the operations before the run
  // holds that node under it.
  const auto end = [&](uint64_t end, uint32_t label, uint8_t staged) {
    if ((edge.staged & staged) == 0) return TxnNodeRef::of_id(end);
    const TxnNodeState* state =
        overlay.staged_node_locals.find(TxnLocalRef::of_slot(static_cast<uint32_t>(end)));
    if (end > kTxnNoEndSlot || state == nullptr || !state->view) {
      throw std::logic_error("transaction pair edge names a slot no node upsert took");
    }
    return TxnNodeRef::of_key(run.ref_labels.at(label), state->view->key);
  };
  TxnUpsertEdge op;
  op.from = end(edge.from, edge.from_label, kTxnFromEndStaged);
  op.to = end(edge.to, edge.to_label, kTxnToEndStaged);
  op.label = run.edge_labels.at(edge.label);
  op.props = edge.props;
  op.weight = edge.weight;
  op.valid_from = edge.valid_from;
  op.valid_to = edge.valid_to;
  return op;
}

std::optional<TxnStagedEnds> txn_plain_upsert_ends(TxnCreatedKeys& created, const ReadView& begin,
                                                   bool edge_uniqueness, const TxnOp& op,
                                                   const std::optional<TxnLocalRef>& node_local,
                                                   const std::optional<TxnLocalRef>& edge_local) {
  if (const auto* n = std::get_if<TxnUpsertNode>(&op)) {
    if (n->alias || !node_local || node_local->is_alias()) return std::nullopt;
    // The refusals Stager::upsert_node makes first, which read nothing staged.
    const LabelNameList names = check_node_label_names(n->labels);
    if (n->key.size() > kMaxNodeKeyBytes) {
      throw EngineError::invalid_operation(fmt::format(
          "node key must be at most {} UTF-8 bytes, got {}", kMaxNodeKeyBytes, n->key.size()));
    }
    // A key staged before or held in the begin view makes the upsert a change of that node,
    // which the overlay resolves.
    for (const std::string_view label : names) {
      if (created.contains(node_key_view(label, n->key))) return std::nullopt;
      if (const auto label_id = resolve_node_label_id(*begin.labels, label)) {
        if (snapshot_node_by_key(begin, *label_id, n->key, PrunedNodes::Present)) return std::nullopt;
      }
    }
    return TxnStagedEnds{};
  }
  const auto* e = std::get_if<TxnUpsertEdge>(&op);
  if (e == nullptr || e->alias || edge_uniqueness || !edge_local || edge_local->is_alias()) {
    return std::nullopt;
  }
  // A node local is an alias, which only the overlay knows.
  if (e->from.kind == TxnNodeRef::Kind::Local || e->to.kind == TxnNodeRef::Kind::Local) {
    return std::nullopt;
  }
  // In Stager::upsert_edge's order: the label, then each end. A node named by id is refused only
  // once deleted in the transaction, and a key only for its label where no staged node holds it.
  validate_label_token_name(e->label);
  TxnStagedEnds ends;
  const auto end = [&](const TxnNodeRef& ref, uint8_t staged, uint32_t& slot) {
    if (ref.kind != TxnNodeRef::Kind::Key) return;
    const uint32_t* created_slot = created.find(node_key_view(ref.label, ref.key));
    if (created_slot == nullptr) {
      validate_label_token_name(ref.label);
      return;
    }
    ends.staged |= staged;
    slot = *created_slot;
  };
  end(e->from, kTxnFromEndStaged, ends.from_slot);
  end(e->to, kTxnToEndStaged, ends.to_slot);
  return ends;
}

void txn_add_created_keys(TxnCreatedKeys& created, const TxnUpsertNode& op, uint32_t slot) {
  try {
    for (const std::string& label : op.labels) created.add(label, op.key, slot);
  } catch (...) {
    txn_forget_created_keys(created, op, slot);
    throw;
  }
}

void txn_forget_created_keys(TxnCreatedKeys& created, const TxnUpsertNode& op, uint32_t slot) {
  for (const std::string& label : op.labels) created.forget(label, op.key, slot);
}

std::optional<TxnNodeView> txn_get_node(const TxnOverlay& overlay, const ReadView& begin,
                                        const TxnNodeRef& ref) {
  return Reader(overlay, begin).get_node(ref, false);
}

std::optional<TxnEdgeView> txn_get_edge(const TxnOverlay& overlay, const ReadView& begin,
                                        const TxnEdgeRef& ref) {
  return Reader(overlay, begin).get_edge(ref);
}

}  // namespace quarvelle
