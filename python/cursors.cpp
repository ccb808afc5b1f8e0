// The cursor classes that Python code may also construct.
#include <fmt/format.h>

#include "classes.h"

namespace quarvelle::py {
namespace {

struct TraversalCursorData {
  uint32_t depth = 0;
  uint64_t last_node_id = 0;
};

}  // namespace

template <>
struct ClassTraits<TraversalCursorData> {
  static constexpr ClassId id = ClassId::TraversalCursor;
};

namespace {

constexpr Param kTraversalCursorParams[] = {{"depth", true}, {"last_node_id", true}};
constexpr FunctionSignature kTraversalCursorNew{"TraversalCursor", "__new__", kTraversalCursorParams};

PyObject* traversal_cursor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* bound[2];
    bind_tuple_dict(kTraversalCursorNew, args, kwargs, bound);
    TraversalCursorData data;
    data.depth = extract_argument("depth", [&] { return extract_u32(bound[0]); });
    data.last_node_id = extract_argument("last_node_id", [&] { return extract_u64(bound[1]); });
    return new_instance(type, std::move(data)).release();
  });
}

PyObject* traversal_cursor_repr(PyObject* self) {
  return guarded([&] {
    BorrowHolder holder;
    const auto& cursor = borrow_self<TraversalCursorData>(self, holder);
    return to_py_str(fmt::format("TraversalCursor(depth={}, last_node_id={})", cursor.depth,
                                 cursor.last_node_id))
        .release();
  });
}

}  // namespace

ClassSpec traversal_cursor_class_spec() {
  using T = TraversalCursorData;
  ClassSpec spec = value_class<T>(ClassId::TraversalCursor);
  spec.text_signature = "(depth, last_node_id)";
  spec.fields = {
      {"depth", &field_getter<T, &T::depth>},
      {"last_node_id", &field_getter<T, &T::last_node_id>},
  };
  spec.items = {SlotItem{Py_tp_repr, reinterpret_cast<void*>(&traversal_cursor_repr)}};
  spec.constructor = &traversal_cursor_new;
  return spec;
}

}  // namespace quarvelle::py
