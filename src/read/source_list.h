// The newest-wins lookups by id over a read's sources (access/source_list.h). Sources are asked
// newest first (the active memtable, the frozen memtables, the segments) and the first
// one that knows an id decides it; older sources are asked only about ids still undecided.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "access/label_postings.h"
#include "access/source_list.h"
#include "core/records.h"
#include "memtable/memtable_read.h"

namespace quarvelle {

// One NodeMeta per input position, in input order (live, deleted or missing).
std::vector<NodeMeta> get_node_metas(const SourceList& list, std::span<const uint64_t> ids);

// One record per input position; deleted and unknown ids are both absent.
std::vector<std::optional<EdgeRecord>> source_list_get_many(const SourceList& list,
                                                            std::span<const uint64_t> ids);
std::vector<std::optional<EdgeRecord>> source_list_get_many(const ReadSources& sources,
                                                            uint64_t visible_seq,
                                                            std::span<const uint64_t> ids);
// The same for whole node records.
std::vector<std::optional<NodeRecord>> source_list_get_node_records(const SourceList& list,
                                                                    std::span<const uint64_t> ids);

// Whether a source newer than segment k knows the edge: any memtable (live or deleted), or one
// of the first k segments (a record row or a tombstone). k beyond the segments is a caller fault.
bool edge_known_in_newer_source(const SourceList& list, uint64_t edge_id, size_t k);
// Whether a memtable, or one of the first k segments, has the edge deleted.
bool is_shadowed_by_newer_tombstone(const SourceList& list, uint64_t edge_id, size_t k);

}  // namespace quarvelle
