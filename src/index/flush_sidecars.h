// The property sidecars of a flushed segment, written from the frozen memtable's own index
// postings: only memberships that hold at the newest version of a record are written. The flush
// build reaches this through FlushPropertySidecarWriter, since the segment writer sits below the
// secondary indexes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/index_decl.h"
#include "memtable/memtable.h"
#include "segment/flush_services.h"
#include "segment/property_sidecar_write.h"
#include "stats/planner_stats_model.h"

namespace quarvelle {

// The present postings of each declaration, in the order given, finished. An index the
// memtable does not hold gives empty entries. Each takes the memtable's read lock once and holds
// it only while it copies.
std::vector<EqualityEntries> snapshot_equality_postings(
    const Memtable& memtable, std::span<const SecondaryIndexDeclaration* const> declarations);
std::vector<RangeEntries> snapshot_range_entries(
    const Memtable& memtable, std::span<const SecondaryIndexDeclaration* const> declarations);

// One sidecar per declaration of the request, whatever its state, under its base name in the
// segment's build directory: the equality sidecars in declaration order, then the range ones.
// IoError of a file ends the call; files finished before it stay. No planner statistics come
// back yet: the statistics lists are left empty.
class MemtablePropertySidecarWriter final : public FlushPropertySidecarWriter {
 public:
  PropertySidecarResult write_flush_property_sidecars(
      const PropertySidecarRequest& request) const override;
};

// The one writer flushes share; it holds no state.
const FlushPropertySidecarWriter& memtable_property_sidecar_writer();

// The sidecar of `declaration` in a segment being built (its target and kind from the
// declaration): the base name, created generation 1, the source-group and declaration
// dependencies, the finished entries as payload. Returns its record; IoError from the file.
ComponentRecord write_new_equality_sidecar(const std::filesystem::path& segment_dir,
                                           uint64_t segment_id,
                                           const SecondaryIndexDeclaration& declaration,
                                           const Digest32& source_group_digest,
                                           const EqualityEntries& entries);
ComponentRecord write_new_range_sidecar(const std::filesystem::path& segment_dir,
                                        uint64_t segment_id,
                                        const SecondaryIndexDeclaration& declaration,
                                        const Digest32& source_group_digest,
                                        std::span<const RangeEntry> entries);

// The planner statistics of a Ready index's sidecar as just written from these entries (every
// group counted, an empty one as 0).
EqualityIndexPlannerStats equality_entries_stats(const SecondaryIndexDeclaration& declaration,
                                                 const EqualityEntries& entries);
RangeIndexPlannerStats range_entries_stats(const SecondaryIndexDeclaration& declaration,
                                           std::span<const RangeEntry> entries);

// The planner statistics of a Ready index's sidecar as just written, wrapped for the segment
// writer, which only orders them.
IndexPlannerStatsRef equality_sidecar_stats(const SecondaryIndexDeclaration& declaration,
                                            const EqualityEntries& entries);
IndexPlannerStatsRef range_sidecar_stats(const SecondaryIndexDeclaration& declaration,
                                         const RangeEntries& entries);

// Registers in the memtable every declaration it does not hold yet, so that its postings cover
// every declared index before a flush writes their sidecars. Registering is a no-op for an index
// the memtable already has.
void register_missing_property_indexes(Memtable& memtable,
                                       std::span<const SecondaryIndexDeclaration> declarations);

}  // namespace quarvelle
