// Helpers shared by the read-path files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <optional>
#include <variant>
#include <vector>

#include "memtable/memtable.h"
#include "memtable/memtable_read.h"
#include "access/memtable_probe.h"
#include "access/segment_steps.h"
#include "read/point_reads.h"

namespace quarvelle::read_internal {

// The per-source probes and segment steps are the access layer's; the read files name them
// here as they always have.
using Known = SourceVerdict;
using quarvelle::probe_edge;
using quarvelle::probe_edge_record;
using quarvelle::probe_node;
using quarvelle::segment_edge_cores;
using quarvelle::segment_edge_records;
using quarvelle::segment_hydrated_edges;
using quarvelle::segment_hydrated_nodes;
using quarvelle::segment_node_metas;
using quarvelle::sort_pending;
using quarvelle::sort_pending_by_id;

// Sorts ascending and drops repeats.
void sort_unique_ids(std::vector<uint64_t>& ids);

}  // namespace quarvelle::read_internal
