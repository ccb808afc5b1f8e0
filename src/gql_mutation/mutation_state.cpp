/*
 * Orders the triples of created edges and backs two statement records: the counter list and the
 * operation cap. A triple compares by from, then to, then label, both endpoints going through one
 * three-way comparison.
 */
#include "gql_mutation/mutation_state.h"

#include <fmt/format.h>

namespace quarvelle {

namespace {

// Ids first, then keys, then locals; within a form by content.
int compare_node_refs(const TxnNodeRef& a, const TxnNodeRef& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case TxnNodeRef::Kind::Id: return a.id == b.id ? 0 : (a.id < b.id ? -1 : 1);
    case TxnNodeRef::Kind::Key:
      // Labels decide first, so keys are compared only between references with equal labels.
      if (const int c = a.label.compare(b.label); c != 0) return c;
      return a.key.compare(b.key);
    case TxnNodeRef::Kind::Local: {
      const auto c = a.local <=> b.local;
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
  return 0;
}

}  // namespace

bool CreateEdgeTriple::operator<(const CreateEdgeTriple& o) const {
  if (const int c = compare_node_refs(from, o.from); c != 0) return c < 0;
  if (const int c = compare_node_refs(to, o.to); c != 0) return c < 0;
  return label < o.label;
}

std::vector<uint64_t> gql_mutation_stat_values(const GqlMutationStats& s) {
  // Position alone ties a value to its entry in kGqlMutationStatNames, so a new counter must take
  // the same place in both.
  return {s.mutation_rows,  s.mutation_ops,   s.nodes_created,  s.nodes_updated,      s.nodes_deleted,
          s.edges_created,  s.edges_updated,  s.edges_deleted,  s.labels_added,       s.labels_removed,
          s.properties_set, s.properties_removed, s.skipped_null_targets, s.duplicate_targets};
}

EngineError mutation_cap_exceeded_error(std::string_view cap_name, uint64_t attempted, uint64_t cap) {
  return EngineError::invalid_operation(
      fmt::format("GQL mutation {} exceeded: attempted {}, cap {}", cap_name, attempted, cap));
}

void MutationOpCounter::add(uint64_t n) {
  // Tested by subtraction because the sum itself could wrap: with count two below the maximum and
  // n = 5, attempted becomes the maximum.
  const uint64_t attempted = count > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max()
                                                                             : count + n;
  // Thrown before count changes: at cap 10 and count 8, adding 3 reports 11 and leaves 8, while
  // adding 2 is accepted.
  if (attempted > cap) throw mutation_cap_exceeded_error("max_mutation_ops", attempted, cap);
  count = attempted;
}

}  // namespace quarvelle
