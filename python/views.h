// NodeView and EdgeView: self-contained copies of one node or edge version as a read saw it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "core/prop_value.h"
#include "core/records.h"
#include "read/node_view_data.h"

namespace quarvelle::py {

// The engine's node view data: label ids already resolved to names by the read.
using NodeViewData = quarvelle::NodeViewData;

struct EdgeViewData {
  uint64_t id = 0;
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  std::string label;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  double weight = 1.0;
  int64_t valid_from = 0;
  int64_t valid_to = kOpenValidTo;
  PropertyMap props;
};

template <>
struct ClassTraits<NodeViewData> {
  static constexpr ClassId id = ClassId::NodeView;
};
template <>
struct ClassTraits<EdgeViewData> {
  static constexpr ClassId id = ClassId::EdgeView;
};

PyRef new_node_view(NodeViewData data);
PyRef new_edge_view(EdgeViewData data);
// A new list of new views, in sequence order.
PyRef node_views_to_py_list(std::vector<NodeViewData> views);
PyRef edge_views_to_py_list(std::vector<EdgeViewData> views);

// Shared with the dictionary builders: vectors as Python lists, 32-bit floats widened exactly.
PyRef dense_vector_to_py(const DenseVector& vector);
PyRef sparse_vector_to_py(const SparseVector& vector);

}  // namespace quarvelle::py
