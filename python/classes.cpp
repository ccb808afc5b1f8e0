/*
 * Turns a ClassId into what a class needs to be registered: its name, its docstring and its
 * ClassSpec. Name and docstring are lookups in tables indexed by the numeric value of the id, so
 * the entries of kClassDocs have to stand in the order of the enum. The spec comes from a switch
 * that calls a builder per class, with one shared builder for the ids that have no case of their
 * own. No state is kept here: each call for a spec runs its builder again.
 */
#include "classes.h"

#include <array>

namespace quarvelle::py {

namespace {

// One line or two per class: what an object of it is and where it comes from.
constexpr const char* kClassDocs[] = {
    "An open database. Quarvelle.open(path, **options) makes one; every read and write is a\n"
    "method of it. Use it as a context manager or call close().",
    "A write transaction of a database.",
    "Counters of a database at one moment, from Quarvelle.stats().",
    "One version of a node as it was read: id, labels, key, props, weight, times and vectors.\n"
    "A snapshot: it does not change when the node does.",
    "One version of an edge as it was read: id, endpoints, label, props, weight, times and its\n"
    "validity window [valid_from, valid_to). A snapshot: it does not change when the edge does.",
    "The ids a graph_patch() created, in the order of the patch's lists.",
    "The ids and aliases a committed write transaction created.",
    "One visible edge seen from a node: the node at its other end, the edge and its label,\n"
    "weight and validity window (and a decay score when asked for).",
    "One node a traversal reached: its id, its depth and the edge it was reached by.",
    "One vector search hit: a node id and its score (higher is nearer).",
    "A registered node label and its label id.",
    "A registered edge label and its label id.",
    "A declared node property index: label, property key, kind, state and the last error.",
    "A declared edge property index: label, property key, kind, state and the last error.",
    "One end of a numeric property range for find_nodes_range(): a value, whether it is\n"
    "included, and the numeric domain (\"int\", \"uint\" or \"float\") it is compared in.",
    "Where a page of find_nodes_range_paged() ended: the last value and node id; pass it as\n"
    "after= to read the next page.",
    "Where a page of traverse() ended: the depth and the last node id; pass it as cursor= to\n"
    "read the next page.",
    "One path: its node ids and edge ids in path order, and its total cost (hops, or the sum\n"
    "of the weights when a weight_field was given).",
    "The nodes and the walked edges of extract_subgraph(): not an induced subgraph.",
    "What a prune() deleted: the counts of nodes and edges.",
    "A named prune policy: its name and criteria, applied to every node read.",
    "One segment on disk: its id and the counts of the nodes and edges it holds.",
    "What a compaction did: the segments merged, nodes and edges kept and removed, its\n"
    "duration and the output segment.",
    "One progress report of compact_with_progress(): the phase and the counts so far.",
    "One page of ids: items (an IdArray) and next_cursor (None on the last page).",
    "One page of nodes: items (NodeView objects) and next_cursor (None on the last page).",
    "One page of edges: items (EdgeView objects) and next_cursor (None on the last page).",
    "One page of neighbours: items (NeighborEntry objects) and next_cursor (None on the\n"
    "last page).",
    "One page of a range find: items (an IdArray) and next_cursor, a PropertyRangeCursor\n"
    "(None on the last page).",
    "One page of a traversal: items (TraversalHit objects) and next_cursor, a\n"
    "TraversalCursor (None on the last page).",
    "What the approximate PageRank did: its residual tolerance, push count and the largest\n"
    "residual left.",
    "A personalized PageRank: node ids and scores, best first, the iterations run and whether\n"
    "the scores converged.",
    "One edge of an adjacency export: its endpoints, the position of its label in the\n"
    "export's edge_labels and its weight (None when exported without weights).",
    "The nodes, their labels and the edges of export_adjacency(), with side tables of the\n"
    "label names.",
    "",  // IdArray has its own
    "An iterator over an IdArray.",
    "What scrub() found: totals over every segment and one SegmentScrubResult per segment.",
    "What scrub() found in one segment: the components that verified and the findings.",
    "One scrub finding: the component, the kind of fault and a detail text.",
};
// Compares the number of entries only: two swapped texts still compile, and each then documents
// the other's class. The array is declared without a bound so that this can fail; with a bound of
// kClassCount a short list would be padded with null pointers and pass. A comma lost between two
// entries joins their literals into one, which leaves 38 entries instead of 39 and stops the
// build.
static_assert(std::size(kClassDocs) == kClassCount, "one doc per registered class");

}  // namespace

// The id is the index as it stands, with no range check, so it must be a real enumerator below
// kClassCount.
const char* class_name(ClassId id) { return kClassNames[static_cast<size_t>(id)]; }
// The text is a literal with static lifetime, so a caller may keep the pointer. An id of value 14
// reads the fifteenth entry, the one for a numeric range bound. The entry of IdArray is an empty
// string, not null.
const char* class_doc(ClassId id) { return kClassDocs[static_cast<size_t>(id)]; }

ClassSpec make_class_spec(ClassId id) {
  switch (id) {
    // This builder also collects the methods that the add_*_methods functions contribute by topic.
    // Those of add_txn_methods belong to the database object and so arrive here, not with WriteTxn
    // below.
    case ClassId::Quarvelle: return quarvelle_class_spec();
    case ClassId::NodeLabelInfo: return node_label_info_class_spec();
    case ClassId::EdgeLabelInfo: return edge_label_info_class_spec();
    case ClassId::PatchResult: return patch_result_class_spec();
    case ClassId::NodeView: return node_view_class_spec();
    case ClassId::EdgeView: return edge_view_class_spec();
    case ClassId::PropertyRangeBound: return property_range_bound_class_spec();
    case ClassId::PropertyRangeCursor: return property_range_cursor_class_spec();
    case ClassId::TraversalCursor: return traversal_cursor_class_spec();
    case ClassId::IdArray: return id_array_class_spec();
    case ClassId::IdArrayIter: return id_array_iter_class_spec();
    case ClassId::WriteTxn: return write_txn_class_spec();
    // The shared builder covers several classes, so it is the one that is handed the id. Because
    // of this default, a new enumerator without a case compiles without an unhandled-value warning
    // and ends up here; it needs a case above or support in result_class_spec.
    default: return result_class_spec(id);
  }
}

}  // namespace quarvelle::py
