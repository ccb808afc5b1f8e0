// The class registry: one spec function per class that has its own value and items. Classes not
// listed here are registered as plain types without attributes.
#pragma once

#include "binding.h"

namespace quarvelle::py {

ClassSpec make_class_spec(ClassId id);

ClassSpec node_view_class_spec();
ClassSpec edge_view_class_spec();
ClassSpec property_range_bound_class_spec();
ClassSpec property_range_cursor_class_spec();
ClassSpec traversal_cursor_class_spec();
ClassSpec id_array_class_spec();
ClassSpec id_array_iter_class_spec();
ClassSpec quarvelle_class_spec();
ClassSpec write_txn_class_spec();
void add_txn_methods(std::vector<ClassItem>& items);
ClassSpec node_label_info_class_spec();
ClassSpec edge_label_info_class_spec();
ClassSpec patch_result_class_spec();
// The page, graph, search, administration and maintenance results.
ClassSpec result_class_spec(ClassId id);

}  // namespace quarvelle::py
