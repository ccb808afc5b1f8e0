// Evaluation of a normalised edge filter against one edge: the property keys the filter reads,
// a first verdict from the edge's metadata alone (weight, times, validity), and the full verdict
// once the properties the filter mentions are loaded. The query executor runs the metadata stage
// on every candidate and loads properties only for the undecided ones; both stages agree wherever
// the metadata stage decides.
//
// The walks recurse once per level of And, Or and Not. Trees from normalize_edge_filter are at
// most kMaxFilterDepth deep; an entry point that takes a tree built elsewhere checks it first
// with check_edge_filter_depth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/segment_steps.h"
#include "core/partial_verdict.h"
#include "core/prop_value.h"
#include "query/edge_filter.h"

namespace quarvelle {

// The fields of an edge a filter can read: the metadata, and the properties (possibly only those
// edge_filter_needs reports).
struct EdgeFilterInput {
  float weight = 0.0f;
  int64_t updated_at = 0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  const PropertyMap* props = nullptr;  // none reads as an empty map
};

// Appends every property key of the tree not already in `keys`, depth first in child order.
void edge_filter_needs(const NormalizedEdgeFilter& filter, std::vector<std::string>& keys);

PartialVerdict eval_edge_metadata_filter(const NormalizedEdgeFilter& filter, const EdgeCore& meta);

bool eval_edge_filter(const NormalizedEdgeFilter& filter, const EdgeFilterInput& edge);

// Whether the tree is deeper than `cap` levels (a lone leaf is 1 deep), found without recursion.
bool edge_filter_deeper_than(const NormalizedEdgeFilter& filter, size_t cap);

// InvalidOperation "edge filter nesting exceeds the maximum depth of 256" for a deeper tree.
void check_edge_filter_depth(const NormalizedEdgeFilter& filter);

// True for the property predicates, seen through Not and into every child of And and Or.
bool filter_mentions_property(const NormalizedEdgeFilter& filter);
// True for an update-time range anywhere in the tree, the same way.
bool filter_mentions_updated_at(const NormalizedEdgeFilter& filter);

}  // namespace quarvelle
