// Node view data for result lists, gathered on the engine side of a read method (the interpreter
// lock released): no Python object is touched here.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "core/engine_error.h"
#include "core/records.h"
#include "manifest/label_registry.h"
#include "views.h"

namespace quarvelle::py {

// The records of a single-label scan, in order, as views with label names. A record that no
// longer carries `label_id`, or names a label id the catalog does not know, ends the walk with
// its InvalidOperation.
std::vector<NodeViewData> collect_label_scan_nodes(std::vector<NodeRecord> records,
                                                   uint32_t label_id, const LabelCatalog& catalog);

// The views of a multi-label read or query, in order; the first error is thrown.
std::vector<NodeViewData> collect_node_records(
    std::vector<std::expected<NodeViewData, EngineError>> results);

}  // namespace quarvelle::py
