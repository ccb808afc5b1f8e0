// Property values between Python objects and the engine's PropValue / PropertyMap.
#pragma once

#include <string>
#include <vector>

#include "binding.h"
#include "core/prop_value.h"

namespace quarvelle::py {

// Nesting levels are counted as the stored form counts them: the property map is level 1, and
// every nested map, array and byte string adds one. A single property value sits at level 2.
inline constexpr unsigned kPropValueLevel = 2;

PropValue py_to_prop_value(PyObject* obj, unsigned level = kPropValueLevel);
PropArray collect_py_list_prop_values(PyObject* list, unsigned level = kPropValueLevel);
// The value lists of `in` filters: each item converted as a property value of its own.
std::vector<PropValue> collect_py_sequence_prop_values(PyObject* list);
// `dict` may be null (an absent props argument); it is otherwise known to be a dict.
PropertyMap py_dict_to_props(PyObject* dict);

PyRef prop_value_to_py(const PropValue& value);
PyRef props_to_py_dict(const PropertyMap& map);
std::string prop_value_repr_text(const PropValue& value);

}  // namespace quarvelle::py
