/*
 * Builds the working copies a GQL mutation edits from the records of a transaction snapshot, and
 * tells afterwards whether a copy still equals the record it came from. Both loaders take
 * ascending, distinct ids, fill a map local to the call and throw on a missing id, so the caller
 * gets a complete map or none. Node entries are filled in place by a visitor, while edges are
 * first fetched into a vector. The change tests compare each copy with the snapshot stored beside
 * it.
 */
#include "gql_mutation/snapshot_load.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include <fmt/format.h>

#include "access/merged_read.h"
#include "access/source_list.h"
#include "core/numeric.h"
#include "manifest/label_registry.h"
#include "memtable/stored_version.h"
#include "read/source_list.h"

namespace quarvelle {

LoadedNodeMap load_snapshot_nodes(const ReadView& snapshot, const std::vector<uint64_t>& request,
                                  size_t spare_props, bool keep_snapshot_props) {
  LoadedNodeMap out;
  if (request.empty()) return out;
  assert(std::is_sorted(request.begin(), request.end()));  // each entry goes in at the map's end
  assert(std::adjacent_find(request.begin(), request.end()) == request.end());
  // Every entry is made first, in id order, and filled from the stored record where the read
  // finds it (in whatever order the sources answer): what a node keeps of its record is copied
  // once, straight from the stored version, into its place.
  out.reserve(request.size());
  for (const uint64_t id : request) out.append_new(id).id = id;
  std::vector<uint8_t> found(request.size(), 0);
  // The nodes of one statement mostly share one label set: its names are looked up once.
  std::optional<NodeLabelSet> last_labels;
  std::shared_ptr<const std::vector<std::string>> last_names;
  // The callback's i is a position in request and, because the entries were appended in request
  // order, also the entry's offset from begin(). Nothing may be added to out from here on, or the
  // iterator could be lost.
  const auto entries = out.begin();
  merged_visit_node_records(source_list_of(snapshot), request, [&](size_t i, const NodeRecord& record) {
    found[i] = 1;
    LoadedNode& n = entries[static_cast<std::ptrdiff_t>(i)].second;
    // Only the previous record's label set is remembered: sets A, A, B, A cost three lookups.
    if (!last_labels || !(*last_labels == record.labels)) {
      last_names = std::make_shared<const std::vector<std::string>>(
          node_labels_for_mutation(record, snapshot.labels->node_ids_to_names));
      last_labels = record.labels;
    }
    n.snapshot_labels = last_names;
    n.weight = record.weight;
    const StoredProps props = stored_props(record);
    n.props.reserve(props.size() + spare_props);
    props.for_each([&](std::string_view key, const PropValue& value) { n.props.insert_or_assign_view(key, PropValue(value)); });
    n.dense_vector = record.dense_vector;
    n.sparse_vector = record.sparse_vector;
    if (keep_snapshot_props) {
      // A copy of its own, since last_names is shared with other nodes.
      n.labels = *last_names;
      n.snapshot = copy_stored_record(record);
    } else {
      // The working copy holds the only copy of the values: the statement keeps what it needs
      // of the snapshot itself.
      n.snapshot = node_record_head(record);
    }
  });
  // A missing id shows only once the whole visit is over. Walking in id order makes the error name
  // the lowest one.
  for (size_t i = 0; i < request.size(); ++i) {
    if (!found[i]) {
      throw EngineError::invalid_operation(
          fmt::format("GQL mutation target node {} was not found in the transaction snapshot", request[i]));
    }
  }
  return out;
}

LoadedEdgeMap load_snapshot_edges(const ReadView& snapshot, const std::vector<uint64_t>& request) {
  LoadedEdgeMap out;
  if (request.empty()) return out;
  assert(std::is_sorted(request.begin(), request.end()));
  std::vector<std::optional<EdgeRecord>> found = source_list_get_many(source_list_of(snapshot), request);
  out.reserve(request.size());
  for (size_t i = 0; i < request.size(); ++i) {
    if (!found[i]) {
      throw EngineError::invalid_operation(
          fmt::format("GQL mutation target edge {} was not found in the transaction snapshot", request[i]));
    }
    EdgeRecord& record = *found[i];
    SharedLabelName name = label_name_for_id(snapshot.labels->edge_ids_to_names, record.label_id);
    if (!name) {
      throw EngineError::invalid_operation(
          fmt::format("edge record {} references missing edge-label label_id {}", request[i], record.label_id));
    }
    LoadedEdge& e = out.append_new(request[i]);
    e.label = *name;
    e.props = record.props;
    e.valid_from = record.valid_from;
    e.valid_to = record.valid_to;
    e.weight = record.weight;
    // Has to stay last: the move takes the contents of record, from which the lines above copy.
    e.snapshot = std::move(record);
  }
  return out;
}

void check_set_validity_window(const std::vector<CreatedEdge>& created, const LoadedEdgeMap& existing) {
  const auto refuse = [] {
    throw EngineError::invalid_operation("GQL SET edge validity window requires valid_from < valid_to");
  };
  for (const CreatedEdge& e : created) {
    // Equal bounds are refused too: 5 to 5 throws, 5 to 6 passes.
    if (e.valid_from >= e.valid_to) refuse();
  }
  for (const auto& [id, e] : existing) {
    if (e.valid_from >= e.valid_to) refuse();
  }
}

// Compares representations, not values: a NaN equals itself when the bits match, and 0.0 differs
// from -0.0, which == would call equal.
bool same_float_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

namespace {

bool same_dense(const std::optional<DenseVector>& a, const std::optional<DenseVector>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // The size test must come first, because std::equal with three iterators reads as many elements
  // from b as a has.
  return a->size() == b->size() && std::equal(a->begin(), a->end(), b->begin(), same_float_bits);
}

bool same_sparse(const std::optional<SparseVector>& a, const std::optional<SparseVector>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->size() == b->size() &&
         std::equal(a->begin(), a->end(), b->begin(), [](const auto& x, const auto& y) {
           // Pairs are matched position by position, so the same pairs in another order count as
           // different.
           return x.first == y.first && same_float_bits(x.second, y.second);
         });
}

}  // namespace

// Needs a node loaded with keep_snapshot_props: otherwise the snapshot holds no properties, and a
// node that has some counts as changed.
bool node_record_changed(const LoadedNode& n) {
  if (!prop_maps_identical(n.props, n.snapshot.props)) return true;
  if (!same_float_bits(n.weight, n.snapshot.weight)) return true;
  if (!same_dense(n.dense_vector, n.snapshot.dense_vector) || !same_sparse(n.sparse_vector, n.snapshot.sparse_vector)) {
    return true;
  }
  const std::vector<std::string>& before = snapshot_label_names(n);
  // With equal sizes, one direction of lookup is enough, provided n.labels has no repeats. Order
  // is ignored: A, B against B, A is unchanged.
  if (n.labels.size() != before.size()) return true;
  for (const std::string& l : n.labels) {
    if (std::find(before.begin(), before.end(), l) == before.end()) return true;
  }
  return false;
}

bool edge_record_changed(const LoadedEdge& e) {
  return !prop_maps_identical(e.props, e.snapshot.props) || !same_float_bits(e.weight, e.snapshot.weight) ||
         e.valid_from != e.snapshot.valid_from || e.valid_to != e.snapshot.valid_to;
}

}  // namespace quarvelle
