// Loading the stored nodes and edges a mutation edits or reads from the transaction snapshot
// (the view its transaction began on), in one batch read each, and the statement's final check of
// edge validity windows.
#pragma once

#include <cstdint>
#include <vector>

#include "access/read_snapshot.h"
#include "gql_mutation/mutation_state.h"

namespace quarvelle {

// One entry per id (`ids` ascending and distinct); an id without a visible node fails with "GQL
// mutation target node {} was not found in the transaction snapshot". Nothing is returned on a
// failure. Each working copy of the properties has room for `spare_props` more entries, so
// that the statement's SET items add theirs without growing it again. Without
// `keep_snapshot_props` the working copy takes the record's properties and vectors over, the
// snapshot keeps none and the working labels stay empty (for an execution that records the
// values it replaces itself and keeps every node's labels: the snapshot's names are at hand).
LoadedNodeMap load_snapshot_nodes(const ReadView& snapshot, const std::vector<uint64_t>& ids,
                                  size_t spare_props = 0, bool keep_snapshot_props = true);
// The same for edges ("GQL mutation target edge {} was not found in the transaction snapshot").
LoadedEdgeMap load_snapshot_edges(const ReadView& snapshot, const std::vector<uint64_t>& ids);

// Every created edge and every loaded edge (changed or not) must end with valid_from < valid_to.
void check_set_validity_window(const std::vector<CreatedEdge>& created, const LoadedEdgeMap& existing);

bool same_float_bits(float a, float b);

// Working copy against snapshot (labels as sets, properties, weight, vectors).
bool node_record_changed(const LoadedNode& node);
// Properties, weight and validity window.
bool edge_record_changed(const LoadedEdge& edge);

}  // namespace quarvelle
