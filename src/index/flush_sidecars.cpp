/*
 * Turns the index postings a frozen memtable already holds into the property sidecar files of the
 * segment being flushed. For equality and then for range, a snapshot copies the current postings
 * under the memtable's read lock, one sidecar is written per declaration with the lock released,
 * and Ready declarations also get planner statistics computed from the same entries that went to
 * disk. Snapshots and declaration lists are parallel: position i in one belongs to position i in
 * the other. Missing indexes have to be registered in the memtable before the snapshot, or their
 * sidecars come out empty.
 */
#include "index/flush_sidecars.h"

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "memtable/memtable_index.h"
#include "segment/component_file.h"
#include "stats/stats_routines.h"

namespace quarvelle {

// The result has one slot per declaration even when the memtable lacks the index, which keeps
// positions aligned for the caller: with three declarations and the second not held, the middle
// slot is an empty map and the other two are filled.
std::vector<EqualityEntries> snapshot_equality_postings(
    const Memtable& memtable, std::span<const SecondaryIndexDeclaration* const> declarations) {
  std::vector<EqualityEntries> out(declarations.size());
  {
    std::shared_lock guard(memtable.lock());
    const MemtableContents& contents = memtable.contents();
    for (size_t i = 0; i < declarations.size(); ++i) {
      const auto index = contents.equality_postings.find(declarations[i]->index_id);
      if (index == contents.equality_postings.end()) continue;
      for (const auto& [hash, entities] : index->second) {
        std::vector<uint64_t>* ids = nullptr;
        for (const auto& [id, posting] : entities) {
          if (!posting.current()) continue;
          // The group is created at the first current posting, so a hash with no current posting
          // leaves no empty group behind. For hash 5 with ids 1 and 4 current and 2 not, the group
          // is {1, 4}. The pointer stays good because nothing else is inserted into this map until
          // the inner loop ends.
          if (ids == nullptr) ids = &out[i][hash];
          ids->push_back(id);
        }
      }
    }
  }
  // Finishing works on the copies alone, so it runs after the lock's scope has closed and does not
  // lengthen the time the memtable is locked.
  for (EqualityEntries& entries : out) finish_equality_entries(entries);
  return out;
}

// Slots line up with the declarations as in the equality snapshot. The lock can be held until the
// return because there is no finishing step: filtering out postings that are not current keeps the
// remaining ones in order.
std::vector<RangeEntries> snapshot_range_entries(
    const Memtable& memtable, std::span<const SecondaryIndexDeclaration* const> declarations) {
  std::vector<RangeEntries> out(declarations.size());
  std::shared_lock guard(memtable.lock());
  const MemtableContents& contents = memtable.contents();
  for (size_t i = 0; i < declarations.size(); ++i) {
    const auto index = contents.range_postings.find(declarations[i]->index_id);
    if (index == contents.range_postings.end()) continue;
    // The postings are ordered by (key bytes, id), each pair once: already the stored order.
    for (const auto& [key, posting] : index->second) {
      if (posting.current()) out[i].push_back({key.key, key.entity_id});
    }
  }
  return out;
}

namespace {

// Takes entity and kind from the declaration itself, so a file cannot be written under a target or
// kind that differs from what was declared.
ComponentRecord write_base_sidecar(const std::filesystem::path& segment_dir, uint64_t segment_id,
                                   const SecondaryIndexDeclaration& declaration,
                                   const Digest32& source_group_digest,
                                   const std::function<void(ComponentFileWriter&)>& write_payload) {
  return write_property_sidecar_file(segment_dir, segment_id, declaration, declaration.target.entity,
                                     declaration.kind, source_group_digest, write_payload);
}

// Pairs the statistics with their index id, so that they can be ordered by id without looking
// inside. The pointee is const and shared, so copies of the reference see one unchanging object.
template <typename Stats>
IndexPlannerStatsRef stats_ref(uint64_t index_id, Stats stats) {
  return IndexPlannerStatsRef{index_id, std::make_shared<const Stats>(std::move(stats))};
}

}  // namespace

ComponentRecord write_new_equality_sidecar(const std::filesystem::path& segment_dir,
                                           uint64_t segment_id,
                                           const SecondaryIndexDeclaration& declaration,
                                           const Digest32& source_group_digest,
                                           const EqualityEntries& entries) {
  // The callback borrows the entries by reference, so they must outlive this call.
  return write_base_sidecar(segment_dir, segment_id, declaration, source_group_digest,
                            [&](ComponentFileWriter& out) { write_equality_sidecar_payload(out, entries); });
}

ComponentRecord write_new_range_sidecar(const std::filesystem::path& segment_dir,
                                        uint64_t segment_id,
                                        const SecondaryIndexDeclaration& declaration,
                                        const Digest32& source_group_digest,
                                        std::span<const RangeEntry> entries) {
  return write_base_sidecar(segment_dir, segment_id, declaration, source_group_digest,
                            [&](ComponentFileWriter& out) { write_range_sidecar_payload(out, entries); });
}

// Counts are per hash, not per value, because the entries keep only hashes: {7: [3, 9], 12: [4]}
// becomes {7: 2, 12: 1}.
EqualityIndexPlannerStats equality_entries_stats(const SecondaryIndexDeclaration& declaration,
                                                 const EqualityEntries& entries) {
  std::map<uint64_t, uint64_t> group_counts;
  for (const auto& [hash, ids] : entries) group_counts.emplace(hash, ids.size());
  return build_equality_index_stats(declaration, group_counts, true);
}

// One key is passed per entry, in entry order and with repeats kept, so two entities holding the
// same value contribute that key twice.
RangeIndexPlannerStats range_entries_stats(const SecondaryIndexDeclaration& declaration,
                                           std::span<const RangeEntry> entries) {
  std::vector<NumericRangeSortKey> keys;
  keys.reserve(entries.size());
  for (const RangeEntry& e : entries) keys.push_back(e.key);
  return collect_range_index_stats(declaration, keys);
}

IndexPlannerStatsRef equality_sidecar_stats(const SecondaryIndexDeclaration& declaration,
                                            const EqualityEntries& entries) {
  return stats_ref(declaration.index_id, equality_entries_stats(declaration, entries));
}

IndexPlannerStatsRef range_sidecar_stats(const SecondaryIndexDeclaration& declaration,
                                         const RangeEntries& entries) {
  return stats_ref(declaration.index_id, range_entries_stats(declaration, entries));
}

// Equality and range are snapshotted under separate locks, which gives a consistent pair only
// because the memtable is frozen by then. An empty declaration list skips its snapshot, and with
// it the lock. For two equality declarations of which one is Ready and one Ready range
// declaration, the result has three records, one equality statistic and one range statistic.
PropertySidecarResult MemtablePropertySidecarWriter::write_flush_property_sidecars(
    const PropertySidecarRequest& request) const {
  PropertySidecarResult result;
  if (!request.equality.empty()) {
    std::vector<EqualityEntries> entries = snapshot_equality_postings(*request.memtable, request.equality);
    for (size_t i = 0; i < request.equality.size(); ++i) {
      result.records.push_back(write_new_equality_sidecar(request.segment_dir, request.segment_id,
                                                          *request.equality[i],
                                                          request.source_group.digest, entries[i]));
      // The file is written whatever the state, but only Ready indexes report statistics, so the
      // statistics list can be shorter than the records and must be matched by index id rather
      // than position.
      if (request.equality[i]->state == SecondaryIndexState::Ready) {
        result.equality_index_stats.push_back(equality_sidecar_stats(*request.equality[i], entries[i]));
      }
    }
  }
  if (!request.range.empty()) {
    std::vector<RangeEntries> entries = snapshot_range_entries(*request.memtable, request.range);
    for (size_t i = 0; i < request.range.size(); ++i) {
      result.records.push_back(write_new_range_sidecar(request.segment_dir, request.segment_id,
                                                       *request.range[i],
                                                       request.source_group.digest, entries[i]));
      if (request.range[i]->state == SecondaryIndexState::Ready) {
        result.range_index_stats.push_back(range_sidecar_stats(*request.range[i], entries[i]));
      }
    }
  }
  return result;
}

// A function-local static is constructed once even when several threads make the first call, and
// the reference stays valid until the program ends.
const FlushPropertySidecarWriter& memtable_property_sidecar_writer() {
  static const MemtablePropertySidecarWriter writer;
  return writer;
}

void register_missing_property_indexes(Memtable& memtable,
                                       std::span<const SecondaryIndexDeclaration> declarations) {
  // These point into the caller's declarations, which therefore have to stay alive until the
  // registering loop is done. The check and the registration are separate steps; an index
  // registered by someone else in between is harmless, since registering it again does nothing.
  std::vector<const SecondaryIndexDeclaration*> missing;
  {
    std::shared_lock guard(memtable.lock());
    for (const SecondaryIndexDeclaration& d : declarations) {
      if (!memtable.contents().declared_indexes.contains(d.index_id)) missing.push_back(&d);
    }
  }
  // Readers of a frozen memtable are held up only when there is something to register.
  for (const SecondaryIndexDeclaration* d : missing) memtable_register_property_index(memtable, *d);
}

}  // namespace quarvelle
