#include "classes.h"

#include <array>

namespace quarvelle::py {

const char* class_name(ClassId id) { return kClassNames[static_cast<size_t>(id)]; }

ClassSpec make_class_spec(ClassId id) {
  switch (id) {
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
    default: return result_class_spec(id);
  }
}

}  // namespace quarvelle::py
