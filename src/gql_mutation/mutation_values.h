// The value rules of mutations: what a row value may become when it is written. Only null,
// booleans, numbers, strings, byte strings, lists and maps are stored; floats must be finite; Int,
// UInt and Float stay distinct kinds; graph elements and paths are refused at every depth.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/prop_value.h"
#include "graph_row/row_value.h"

namespace quarvelle {

// A row value as a stored property value ("GQL CREATE property floats must be finite", "GQL
// CREATE properties cannot store graph elements or paths").
PropValue build_create_property_value(const GraphRowValue& value);

// The row-slot form of an evaluated operation value: graph kinds at any depth fail with "GQL
// CREATE operation expression cannot produce graph elements".
GraphRowValue eval_mutation_operation_expr(GraphRowValue value);

// Whether the value holds a node, an edge, a path or an element id at any depth.
bool row_value_holds_graph_kind(const GraphRowValue& value);

// A CREATE weight ("GQL CREATE {} must be a finite number", "... must be finite", "... is out of
// f32 range") and the SET form of the same rules ("GQL SET {} ...").
float coerce_create_weight(const GraphRowValue& value, std::string_view name);
float coerce_set_weight(const GraphRowValue& value, std::string_view name);

// An epoch-millis field: Int, or UInt up to the largest i64 ("GQL {} {} must be an integer epoch
// millis value", "GQL {} {} is out of i64 range" with the clause word CREATE or SET).
int64_t coerce_epoch_millis(const GraphRowValue& value, std::string_view clause, std::string_view name);

}  // namespace quarvelle
