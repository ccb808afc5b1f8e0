/*
 * Both MERGE planners work in two passes. The first derives an identity per row, probes the begin
 * view in one batch for identities the overlays do not hold, and decides row by row while filling
 * the overlays. The second appends new elements, binds aliases and runs the SET items in row
 * order. A create is decided as a slot number only; the slot maps turn it into an index once the
 * element is appended. Overlays and slot maps carry decisions between clauses, so clauses must run
 * in statement order on one MergeStatementState. The absence check then probes the finished
 * execution's target sets.
 */
#include "gql_mutation/mutation_merge.h"

#include <limits>
#include <optional>
#include <set>
#include <span>

#include <fmt/format.h>

#include "access/source_list.h"
#include "gql_mutation/snapshot_load.h"
#include "manifest/label_registry.h"
#include "read/key_lookups.h"

namespace quarvelle {

namespace {

// The test is made before adding, because an unsigned sum would wrap. With a = max - 1 and b = 3
// the limit is max - 3, a lies above it and the result is max instead of 1.
uint64_t merge_add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Takes the counter's value; the counter stays at the largest value once it gets there.
uint64_t merge_take_slot(uint64_t& next) {
  // The value is read before the increment, so a fresh statement hands out 0, 1, 2.
  const uint64_t slot = next;
  if (next != std::numeric_limits<uint64_t>::max()) ++next;
  return slot;
}

// A ref past the row's slots and a slot that was never filled fail with the same error. The
// reference returned points into the row, so it holds only while row.values is left as it is.
const GraphRowValue& merge_row_slot(const MutationRow& row, uint64_t ref) {
  if (ref >= row.values.size() || !row.values[ref]) {
    throw EngineError::invalid_operation(fmt::format("GQL mutation expression ref #{} is missing from execution row", ref));
  }
  return *row.values[ref];
}

// Refuses before a deleted element is bound: the row would commit bound to nothing, and a new
// element under the same identity would collide with the stored one the delete still names.
[[noreturn]] void refuse_deleted_node_merge(const std::string& label, const std::string& key) {
  throw EngineError::invalid_operation(
      fmt::format("GQL node MERGE target ({}, {}) was deleted earlier in this statement", label, key));
}

// An endpoint may be a stored id or a statement local, so both go through txn_node_ref_text
// instead of being printed as numbers.
[[noreturn]] void refuse_deleted_edge_merge(const CreateEdgeTriple& t) {
  throw EngineError::invalid_operation(fmt::format("GQL relationship MERGE target ({}, {}, {}) was deleted earlier in this statement",
                                                   txn_node_ref_text(t.from), txn_node_ref_text(t.to), t.label));
}

// The verdict for one row, kept at the row's index until the apply pass. Read kind before value: 7
// is node 7 under MatchExisting and slot 7 under the other two.
struct NodeMergeDecision {
  enum class Kind : uint8_t { MatchExisting, MatchMerged, CreateNew };
  Kind kind = Kind::CreateNew;
  uint64_t value = 0;  // node id or merge slot
};

// Skip, the default, is the verdict for a row with a null endpoint; value carries nothing then.
struct EdgeMergeDecision {
  enum class Kind : uint8_t { Skip, MatchExisting, MatchMerged, CreateNew };
  Kind kind = Kind::Skip;
  uint64_t value = 0;  // edge id or merge slot
};

bool merge_ref_is_id(const TxnNodeRef& r) { return r.kind == TxnNodeRef::Kind::Id; }

}  // namespace

// Example with empty overlays, row keys a, b, a and only b stored: a and b are probed once each.
// Row 0 takes slot 0 and creates, row 1 matches the stored id, row 2 finds a in the overlay and
// matches slot 0. st.ops grows by 1; row 0 runs on_create, rows 1 and 2 run on_match.
void plan_node_merge(const MergeExecInputs& in, const MutationMerge& op, const MutationMergeNodeTarget& target,
                     std::vector<MutationRow>& rows, MutationExecState& st, MergeStatementState& merge) {
  using Key = std::pair<std::string, std::string>;
  // 1. The row keys, in row order.
  std::vector<Key> row_keys;
  row_keys.reserve(rows.size());
  for (const MutationRow& row : rows) {
    const GraphRowValue& v = merge_row_slot(row, target.key_expr);
    // The kind is tested first because std::get throws std::bad_variant_access when the variant
    // holds another alternative.
    if (v.kind() != RowKind::String || std::get<5>(v.storage).empty()) {
      throw EngineError::invalid_operation("GQL MERGE node key must be a non-empty string");
    }
    row_keys.emplace_back(target.label, std::get<5>(v.storage));
  }
  // Comes after the key loop, so a bad key is reported ahead of a closed transaction. Neither st
  // nor merge has changed up to here.
  if (in.options.txn_closed) throw EngineError::txn_closed();

  // 2-4. The distinct keys no earlier row or clause decided, looked up in one batch; a label the
  // snapshot does not know cannot be matched and is left out.
  std::set<Key> new_keys;
  for (const Key& k : row_keys) {
    // A key in the overlay already has its answer. Probing it again would not help for a node this
    // statement creates, as the view began before it.
    if (!merge.node_key_overlay.contains(k)) new_keys.insert(k);
  }
  // probe_keys[i] belongs to probes[i]. The pointers lead into new_keys, whose elements stay in
  // place because the set is not changed after this.
  std::vector<const Key*> probe_keys;
  std::vector<NodeKeyLookup> probes;
  for (const Key& k : new_keys) {
    const std::optional<uint32_t> label_id = resolve_node_label_id(*in.snapshot.labels, k.first);
    // The key remains in new_keys, so it still counts as a read in step 6, and with no match
    // recorded it ends in the create branch.
    if (!label_id) continue;
    probe_keys.push_back(&k);
    probes.push_back(NodeKeyLookup{*label_id, k.second});
  }
  std::map<Key, uint64_t> snapshot_matches;
  if (!probes.empty()) {
    const std::vector<std::optional<NodeRecord>> found =
        resolve_node_keys(source_list_of(in.snapshot), std::span<const NodeKeyLookup>(probes));
    for (size_t i = 0; i < found.size() && i < probe_keys.size(); ++i) {
      if (found[i]) snapshot_matches.emplace(*probe_keys[i], found[i]->id);
    }
  }

  // 5. Decisions, row by row; the overlay is updated as rows decide.
  std::set<uint64_t> matched;
  // matched starts with this clause's probe hits; the loop below adds stored ids that the overlay
  // remembers from earlier clauses.
  for (const auto& [k, id] : snapshot_matches) matched.insert(id);
  std::vector<NodeMergeDecision> decisions;
  decisions.reserve(rows.size());
  uint64_t creates = 0;
  for (const Key& k : row_keys) {
    // The overlay is asked before the probe results: a key created by an earlier row is in no
    // snapshot match, so without this step its second row would create a second node.
    auto it = merge.node_key_overlay.find(k);
    NodeMergeDecision d;
    if (it != merge.node_key_overlay.end()) {
      if (it->second.kind == MergeOverlayTarget::Kind::ExistingId) {
        d = {NodeMergeDecision::Kind::MatchExisting, it->second.value};
        matched.insert(it->second.value);
      } else {
        d = {NodeMergeDecision::Kind::MatchMerged, it->second.value};
        // A slot taken by an earlier row of this same clause has no entry yet, since the index is
        // recorded in the apply pass. A missing entry therefore passes: that node does not exist
        // yet and no earlier operation can have deleted it.
        auto slot = merge.merged_node_slots.find(it->second.value);
        if (slot != merge.merged_node_slots.end() && st.delete_created_nodes.contains(slot->second)) {
          refuse_deleted_node_merge(k.first, k.second);
        }
      }
    } else if (auto found = snapshot_matches.find(k); found != snapshot_matches.end()) {
      merge.node_key_overlay.emplace(k, MergeOverlayTarget{MergeOverlayTarget::Kind::ExistingId, found->second});
      d = {NodeMergeDecision::Kind::MatchExisting, found->second};
    } else {
      const uint64_t slot = merge_take_slot(merge.next_node_merge_slot);
      merge.node_key_overlay.emplace(k, MergeOverlayTarget{MergeOverlayTarget::Kind::MergeSlot, slot});
      d = {NodeMergeDecision::Kind::CreateNew, slot};
      ++creates;
    }
    // Covers both ways to a stored node, the overlay and a fresh probe. No row has been changed
    // when this throws.
    if (d.kind == NodeMergeDecision::Kind::MatchExisting && st.delete_existing_nodes.contains(d.value)) {
      refuse_deleted_node_merge(k.first, k.second);
    }
    decisions.push_back(d);
  }

  // 6. Load the matched nodes not loaded yet, in one batch.
  std::set<uint64_t> to_load;
  for (uint64_t id : matched) {
    // An id already in existing_nodes is neither loaded nor counted again.
    if (!st.existing_nodes.contains(id)) to_load.insert(id);
  }
  // Reads are the distinct undecided keys plus the records to load. Rows a, a, b, b with only b
  // stored and not yet loaded add 2 + 1 = 3.
  st.merge_snapshot_reads = merge_add_saturating(st.merge_snapshot_reads, new_keys.size());
  st.merge_snapshot_reads = merge_add_saturating(st.merge_snapshot_reads, to_load.size());
  // Done before the apply pass, so the matched records are in st when the on_match items run.
  st.existing_nodes.merge_new(load_snapshot_nodes(in.snapshot, {to_load.begin(), to_load.end()}));

  // 7. The creations count once for the clause, before any row changes.
  if (creates > 0) st.ops.add(creates);

  // 8. Apply, row by row.
  for (uint64_t i = 0; i < rows.size(); ++i) {
    // SET items run as the rows come, so a row that reuses a merged node runs its on_match items
    // after the creating row's on_create items.
    MutationRow& row = rows[i];
    const NodeMergeDecision& d = decisions[i];
    switch (d.kind) {
      case NodeMergeDecision::Kind::CreateNew: {
        CreatedNode n;
        n.labels = {target.label};
        n.key = row_keys[i].second;
        // Row 2 with alias n gives __gql_merge_node_2_n. plan_relationship_merge compares edge
        // endpoints with this local to find out whether the node was deleted.
        n.local = fmt::format("__gql_merge_node_{}_{}", i, target.alias);
        const uint64_t index = st.created_nodes.size();
        st.created_nodes.push_back(std::move(n));
        // Makes the slot resolvable. The creating row always precedes the rows that reuse its
        // slot, so their lookup in the MatchMerged case finds this entry.
        merge.merged_node_slots.insert_or_assign(d.value, index);
        // An alias lives either in node_bindings or in created_node_aliases. Each case clears one
        // map as it fills the other; otherwise an alias bound before could name two nodes.
        row.node_bindings.erase(target.alias);
        row.created_node_aliases.insert_or_assign(target.alias, index);
        // Only the creating row lists the node as created; a MatchMerged row gets just the alias.
        add_row_index(row.created_nodes, index);
        apply_gql_set_items(in.plan, in.params, st, row, op.on_create, in.options.runtime_eval);
        break;
      }
      case NodeMergeDecision::Kind::MatchMerged: {
        auto slot = merge.merged_node_slots.find(d.value);
        if (slot == merge.merged_node_slots.end()) {
          throw EngineError::invalid_operation("GQL node MERGE local overlay target was not materialized");
        }
        row.node_bindings.erase(target.alias);
        row.created_node_aliases.insert_or_assign(target.alias, slot->second);
        apply_gql_set_items(in.plan, in.params, st, row, op.on_match, in.options.runtime_eval);
        break;
      }
      case NodeMergeDecision::Kind::MatchExisting:
        row.created_node_aliases.erase(target.alias);
        row.node_bindings.insert_or_assign(target.alias, d.value);
        apply_gql_set_items(in.plan, in.params, st, row, op.on_match, in.options.runtime_eval);
        break;
    }
  }
}

// A triple is settled by the first source that knows it: the overlay, an edge from this
// statement's CREATE, the view, and last a new edge. Two rows with the same unstored triple give
// one edge: the first creates it in a new slot, the second matches that slot.
void plan_relationship_merge(const MergeExecInputs& in, const MutationMerge& op,
                             const MutationMergeRelationshipTarget& target, std::vector<MutationRow>& rows,
                             MutationExecState& st, MergeStatementState& merge) {
  // 1. Endpoints, row by row; a null from endpoint leaves the to endpoint unresolved.
  std::vector<std::optional<CreateEdgeTriple>> entries;
  // entries stays aligned with rows: a row with a null endpoint still gets an empty entry, which
  // turns into Skip.
  entries.reserve(rows.size());
  for (const MutationRow& row : rows) {
    std::optional<TxnNodeRef> from = resolve_create_endpoint(row, target.from_alias, st.created_nodes);
    std::optional<TxnNodeRef> to;
    if (from) to = resolve_create_endpoint(row, target.to_alias, st.created_nodes);
    if (from && to) {
      entries.emplace_back(CreateEdgeTriple{std::move(*from), std::move(*to), target.rel_type});
    } else {
      entries.emplace_back();
    }
  }
  // 2. The transaction and the option, also with no rows.
  if (in.options.txn_closed) throw EngineError::txn_closed();
  if (!in.options.edge_uniqueness) {
    throw EngineError::invalid_operation("GQL relationship MERGE requires edge_uniqueness=true");
  }
  for (const auto& e : entries) {
    // A Key endpoint would fail merge_ref_is_id, so its triple would miss the view lookup and be
    // created even if the edge is stored.
    if (e && (e->from.kind == TxnNodeRef::Kind::Key || e->to.kind == TxnNodeRef::Kind::Key)) {
      throw EngineError::invalid_operation("transaction relationship MERGE planner requires resolved node IDs or local refs");
    }
  }

  // 3-4. Undecided triples between stored nodes, looked up in one batch in ascending order.
  std::set<EndpointTriple> candidates;
  for (const auto& e : entries) {
    // An edge with an endpoint this statement creates cannot be in the view, so only triples with
    // two ids are probed.
    if (!e || merge.edge_triple_overlay.contains(*e) || !merge_ref_is_id(e->from) || !merge_ref_is_id(e->to)) continue;
    candidates.emplace(e->from.id, e->to.id, e->label);
  }
  std::vector<const EndpointTriple*> probe_triples;
  std::vector<EdgeTriple> probes;
  for (const EndpointTriple& t : candidates) {
    const std::optional<uint32_t> label_id = resolve_edge_label_id(*in.snapshot.labels, std::get<2>(t));
    if (!label_id) continue;
    probe_triples.push_back(&t);
    probes.push_back(EdgeTriple{std::get<0>(t), std::get<1>(t), *label_id});
  }
  std::map<EndpointTriple, uint64_t> found_edges;
  std::set<uint64_t> to_load;
  if (!probes.empty()) {
    const std::vector<std::optional<EdgeRecord>> found =
        find_edges_by_triples(source_list_of(in.snapshot), std::span<const EdgeTriple>(probes));
    for (size_t i = 0; i < found.size() && i < probe_triples.size(); ++i) {
      if (!found[i]) continue;
      found_edges.emplace(*probe_triples[i], found[i]->id);
      to_load.insert(found[i]->id);
    }
  }

  // Edges an earlier CREATE of this statement made, by triple: a MERGE of the same triple binds to
  // that edge instead of making a second one (the overlay already holds MERGE's own decisions).
  std::map<CreateEdgeTriple, uint64_t> created_by_create;
  if (!st.statement_edge_triples.empty()) {
    for (uint64_t j = 0; j < st.created_edges.size(); ++j) {
      const CreatedEdge& c = st.created_edges[j];
      // emplace keeps the first edge of a triple. Edges from earlier MERGE clauses land here too,
      // but their triples hit the overlay first, so these entries are not reached.
      created_by_create.emplace(CreateEdgeTriple{c.from, c.to, c.label}, j);
    }
  }
  std::set<std::string, std::less<>> deleted_locals;
  for (uint64_t i : st.delete_created_nodes) {
    // Endpoints name a created node by its local, not by its index, so the deleted indexes are
    // translated once for the whole clause.
    if (i < st.created_nodes.size()) deleted_locals.insert(st.created_nodes[i].local);
  }
  const auto endpoint_deleted = [&](const TxnNodeRef& r) {
    if (r.kind == TxnNodeRef::Kind::Id) return st.delete_existing_nodes.contains(r.id);
    return r.kind == TxnNodeRef::Kind::Local && r.local.is_alias() && deleted_locals.contains(r.local.alias);
  };

  // 5. Decisions, row by row; the overlay is updated as rows decide.
  std::vector<EdgeMergeDecision> decisions;
  decisions.reserve(rows.size());
  std::vector<EndpointTriple> created_between_stored;
  uint64_t creates = 0;
  for (uint64_t row_index = 0; row_index < entries.size(); ++row_index) {
    const std::optional<CreateEdgeTriple>& e = entries[row_index];
    EdgeMergeDecision d;
    if (!e) {
      decisions.push_back(d);
      continue;
    }
    // Comes before the overlay lookup, so a triple that was matched or merged earlier is refused
    // as well once one of its endpoints is deleted.
    if (endpoint_deleted(e->from) || endpoint_deleted(e->to)) refuse_deleted_edge_merge(*e);
    const bool stored_ends = merge_ref_is_id(e->from) && merge_ref_is_id(e->to);
    if (auto it = merge.edge_triple_overlay.find(*e); it != merge.edge_triple_overlay.end()) {
      if (it->second.kind == MergeOverlayTarget::Kind::MergeSlot) {
        d = {EdgeMergeDecision::Kind::MatchMerged, it->second.value};
      } else {
        d = {EdgeMergeDecision::Kind::MatchExisting, it->second.value};
        if (!st.existing_edges.contains(it->second.value)) to_load.insert(it->second.value);
      }
    } else if (auto c = created_by_create.find(*e); c != created_by_create.end()) {
      // The CREATE edge already has its index, so the slot is filled here instead of in the apply
      // pass. Later rows with this triple take the overlay branch.
      const uint64_t slot = merge_take_slot(merge.next_edge_merge_slot);
      merge.merged_edge_slots.insert_or_assign(slot, c->second);
      // An unaliased CREATE edge has no transaction local; the merged alias needs one, so that a
      // later DELETE and the post-commit RETURN can name the edge.
      CreatedEdge& created = st.created_edges[c->second];
      // An edge that already has a local keeps it. Naming one alters an edge made by an earlier
      // operation, so that change is noted in edited_records.
      if (!created.local) {
        created.local = fmt::format("__gql_merge_edge_{}_{}", row_index, target.alias);
        st.edited_records.push_back({MutationTargetKind::CreatedEdge, c->second});
      }
      merge.edge_triple_overlay.emplace(*e, MergeOverlayTarget{MergeOverlayTarget::Kind::MergeSlot, slot});
      d = {EdgeMergeDecision::Kind::MatchMerged, slot};
    } else if (auto f = stored_ends ? found_edges.find({e->from.id, e->to.id, e->label}) : found_edges.end();
               f != found_edges.end()) {
      merge.edge_triple_overlay.emplace(*e, MergeOverlayTarget{MergeOverlayTarget::Kind::ExistingId, f->second});
      d = {EdgeMergeDecision::Kind::MatchExisting, f->second};
    } else {
      // check_create_targets_absent probes these triples by stored ids, so one with a local
      // endpoint is not listed.
      if (stored_ends) created_between_stored.emplace_back(e->from.id, e->to.id, e->label);
      const uint64_t slot = merge_take_slot(merge.next_edge_merge_slot);
      merge.edge_triple_overlay.emplace(*e, MergeOverlayTarget{MergeOverlayTarget::Kind::MergeSlot, slot});
      d = {EdgeMergeDecision::Kind::CreateNew, slot};
      ++creates;
    }
    if (d.kind == EdgeMergeDecision::Kind::MatchExisting && st.delete_existing_edges.contains(d.value)) {
      refuse_deleted_edge_merge(*e);
    }
    if (d.kind == EdgeMergeDecision::Kind::MatchMerged) {
      // The slot of a CREATE edge is already mapped here and is checked; a slot first taken in
      // this clause for a new edge is not mapped until the apply pass and passes.
      auto slot = merge.merged_edge_slots.find(d.value);
      if (slot != merge.merged_edge_slots.end() && st.delete_created_edges.contains(slot->second)) {
        refuse_deleted_edge_merge(*e);
      }
    }
    // Every triple MERGE decided is taken for the statement: a later CREATE of it is a duplicate.
    st.statement_edge_triples.insert(*e);
    decisions.push_back(d);
  }

  // 6. Count the reads and load the matched edges not loaded yet, in one batch.
  std::set<uint64_t> load;
  for (uint64_t id : to_load) {
    if (!st.existing_edges.contains(id)) load.insert(id);
  }
  // candidates also counts triples whose label the view does not know, although those were not
  // probed.
  st.merge_snapshot_reads = merge_add_saturating(st.merge_snapshot_reads, candidates.size());
  st.merge_snapshot_reads = merge_add_saturating(st.merge_snapshot_reads, load.size());
  st.existing_edges.merge_new(load_snapshot_edges(in.snapshot, {load.begin(), load.end()}));

  // 7-8. Triples between stored nodes go to the pre-commit check; creations count once.
  for (EndpointTriple& t : created_between_stored) st.existing_endpoint_triples.insert(std::move(t));
  if (creates > 0) st.ops.add(creates);

  // 9. Apply, row by row.
  for (uint64_t i = 0; i < rows.size(); ++i) {
    MutationRow& row = rows[i];
    const EdgeMergeDecision& d = decisions[i];
    switch (d.kind) {
      case EdgeMergeDecision::Kind::Skip:
        // A null endpoint is no error: the alias becomes null for this row and neither on_create
        // nor on_match runs.
        ++st.skipped_null_targets;
        row.created_edge_aliases.erase(target.alias);
        row.edge_bindings.insert_or_assign(target.alias, std::nullopt);
        break;
      case EdgeMergeDecision::Kind::MatchExisting:
        row.created_edge_aliases.erase(target.alias);
        row.edge_bindings.insert_or_assign(target.alias, d.value);
        apply_gql_set_items(in.plan, in.params, st, row, op.on_match, in.options.runtime_eval);
        break;
      case EdgeMergeDecision::Kind::MatchMerged: {
        // Mapped either while deciding, for an edge from CREATE, or by the CreateNew case of an
        // earlier row or clause.
        auto slot = merge.merged_edge_slots.find(d.value);
        if (slot == merge.merged_edge_slots.end()) {
          throw EngineError::invalid_operation("GQL relationship MERGE local overlay target was not materialized");
        }
        row.edge_bindings.erase(target.alias);
        row.created_edge_aliases.insert_or_assign(target.alias, slot->second);
        apply_gql_set_items(in.plan, in.params, st, row, op.on_match, in.options.runtime_eval);
        break;
      }
      case EdgeMergeDecision::Kind::CreateNew: {
        // CreateNew is decided only for rows with both endpoints, so the entry is set.
        const CreateEdgeTriple& e = *entries[i];
        CreatedEdge c;
        // The validity interval is set before the on_create items run: from the statement's now to
        // the largest int64, the same for each edge the clause creates.
        c.valid_from = in.options.now;
        c.valid_to = std::numeric_limits<int64_t>::max();
        c.label = target.rel_type;
        c.alias = target.alias;
        // Same pattern as the local given to an unnamed CREATE edge above. Within a clause the two
        // cannot collide, because a row index takes only one of the branches.
        c.local = fmt::format("__gql_merge_edge_{}_{}", i, target.alias);
        c.from = e.from;
        c.to = e.to;
        const uint64_t index = st.created_edges.size();
        st.created_edges.push_back(std::move(c));
        merge.merged_edge_slots.insert_or_assign(d.value, index);
        row.edge_bindings.erase(target.alias);
        row.created_edge_aliases.insert_or_assign(target.alias, index);
        add_row_index(row.created_edges, index);
        apply_gql_set_items(in.plan, in.params, st, row, op.on_create, in.options.runtime_eval);
        break;
      }
    }
  }
}

void check_create_targets_absent(const ReadView& snapshot, bool closed, const MutationExecution& execution,
                                 bool edge_uniqueness) {
  // A closed transaction fails here even when there is nothing to check.
  if (closed) throw EngineError::txn_closed();
  const SourceList sources = source_list_of(snapshot);

  // Parallel to node_probes, so that a hit can be reported by its label and key. The pointers lead
  // into execution, which is const here.
  std::vector<const std::pair<std::string, std::string>*> node_targets;
  std::vector<NodeKeyLookup> node_probes;
  for (const auto& pair : execution.created_node_keys) {
    // A label the snapshot does not know is on no stored node.
    const std::optional<uint32_t> label_id = resolve_node_label_id(*snapshot.labels, pair.first);
    if (!label_id) continue;
    node_targets.push_back(&pair);
    node_probes.push_back(NodeKeyLookup{*label_id, pair.second});
  }
  if (!node_probes.empty()) {
    const std::vector<std::optional<NodeRecord>> found =
        resolve_node_keys(sources, std::span<const NodeKeyLookup>(node_probes));
    for (size_t i = 0; i < found.size() && i < node_targets.size(); ++i) {
      if (found[i]) {
        throw EngineError::invalid_operation(
            fmt::format("GQL CREATE node target ({}, {}) already exists", node_targets[i]->first, node_targets[i]->second));
      }
    }
  }

  // Without edge uniqueness a stored edge with the same triple is no conflict, so the edge lookup
  // is left out.
  if (!edge_uniqueness) return;
  std::vector<const EndpointTriple*> edge_targets;
  std::vector<EdgeTriple> edge_probes;
  // The set also holds the triples plan_relationship_merge decided to create between stored nodes,
  // so they are probed again here.
  for (const EndpointTriple& t : execution.existing_endpoint_triples) {
    const std::optional<uint32_t> label_id = resolve_edge_label_id(*snapshot.labels, std::get<2>(t));
    // No stored edge can carry a label the snapshot does not know, so the triple is absent without
    // a probe.
    if (!label_id) continue;
    edge_targets.push_back(&t);
    edge_probes.push_back(EdgeTriple{std::get<0>(t), std::get<1>(t), *label_id});
  }
  if (edge_probes.empty()) return;
  const std::vector<std::optional<EdgeRecord>> found = find_edges_by_triples(sources, std::span<const EdgeTriple>(edge_probes));
  for (size_t i = 0; i < found.size() && i < edge_targets.size(); ++i) {
    if (found[i]) {
      const EndpointTriple& t = *edge_targets[i];
      throw EngineError::invalid_operation(fmt::format("GQL CREATE edge target ({}, {}, {}) already exists", std::get<0>(t),
                                                       std::get<1>(t), std::get<2>(t)));
    }
  }
}

// begin_view is dereferenced before the closed flag is tested, so it must be set for a closed
// transaction too.
void check_create_targets_absent(const WriteTxnCore& txn, const MutationExecution& execution) {
  check_create_targets_absent(*txn.begin_view, txn.closed, execution, txn.edge_uniqueness);
}

}  // namespace quarvelle
