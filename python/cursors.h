// The bound and cursor classes that Python code may also construct: the bounds of a property
// range find, its resume point, and the resume point of a paged traversal. The paged reads make
// cursors of their own through the constructors below.
#pragma once

#include <cstdint>

#include "binding.h"
#include "core/prop_value.h"

namespace quarvelle::py {

// `value` is always an Int, UInt or finite Float.
struct PropertyRangeBoundData {
  PropValue value;
  bool inclusive = true;
};

struct PropertyRangeCursorData {
  PropValue value;
  uint64_t node_id = 0;
};

struct TraversalCursorData {
  uint32_t depth = 0;
  uint64_t last_node_id = 0;
};

template <>
struct ClassTraits<PropertyRangeBoundData> {
  static constexpr ClassId id = ClassId::PropertyRangeBound;
};
template <>
struct ClassTraits<PropertyRangeCursorData> {
  static constexpr ClassId id = ClassId::PropertyRangeCursor;
};
template <>
struct ClassTraits<TraversalCursorData> {
  static constexpr ClassId id = ClassId::TraversalCursor;
};

PyRef new_property_range_cursor(PropertyRangeCursorData data);
PyRef new_traversal_cursor(TraversalCursorData data);

}  // namespace quarvelle::py
