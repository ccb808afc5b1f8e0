// Building one declared index over one existing segment: the collectors read the segment's own
// records and return the index entries, and the publishers write them as a generation-named
// sidecar and switch the segment's component manifest to it, leaving every other component as
// it was. The index build worker calls a collector and then the matching publisher for each
// segment without a usable sidecar, and asks for the ReadyIndexPublication once the index is
// Ready.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/index_decl.h"
#include "segment/component_kind.h"
#include "segment/property_sidecar_write.h"
#include "segment/segment_view.h"

namespace quarvelle {

// --- collecting ---

// One pass over the segment's metadata rows. A node row qualifies when its label set holds
// `label_id`, an edge row when its label is `label_id`; only `prop_key` of a qualifying record
// is decoded, and a record without it is skipped. Every stored record counts: no time, validity
// or prune filter applies. A failed row read or record decode ends the collection with its
// CorruptRecord; no partial entries come back. The entries are finished (see
// property_sidecar_write.h).
EqualityEntries collect_node_equality_entries(const SegmentView& view, uint32_t label_id,
                                              std::string_view prop_key);
EqualityEntries collect_edge_equality_entries(const SegmentView& view, uint32_t label_id,
                                              std::string_view prop_key);
// Only Int, UInt and finite Float values are indexed; any other value skips the row.
RangeEntries collect_node_range_entries(const SegmentView& view, uint32_t label_id,
                                        std::string_view prop_key);
RangeEntries collect_edge_range_entries(const SegmentView& view, uint32_t label_id,
                                        std::string_view prop_key);

// --- publishing ---

// Each writes the entries as the declaration's sidecar of `segment_dir` under the name of the
// manifest's next generation and publishes it by the optional-component protocol:
//  - the segment's data identity is recomputed from its component manifest first; when it no
//    longer matches the stored one: CorruptRecord "segment {} source identity changed before
//    optional publication", and nothing is written;
//  - the file is written under a refresh-temporary name and synced;
//  - the manifest is read again and must still have the same segment id, data identity and
//    generation, else CorruptRecord "segment {} changed before optional component publication"
//    (the temporary file stays, nothing is renamed);
//  - the file is renamed to its generation name and the manifest, at the next generation, names
//    it in place of any earlier record of the same index and kind.
// A segment directory that has gone gives an IoError of kind NotFound. Files left behind by a
// failure are the segment clean-up's business.
void publish_node_equality_sidecar(const std::filesystem::path& segment_dir,
                                   const SecondaryIndexDeclaration& declaration,
                                   EqualityEntries entries);
void publish_edge_equality_sidecar(const std::filesystem::path& segment_dir,
                                   const SecondaryIndexDeclaration& declaration,
                                   EqualityEntries entries);
void publish_node_range_sidecar(const std::filesystem::path& segment_dir,
                                const SecondaryIndexDeclaration& declaration, RangeEntries entries);
void publish_edge_range_sidecar(const std::filesystem::path& segment_dir,
                                const SecondaryIndexDeclaration& declaration, RangeEntries entries);

// The steps the four publishers share, for a sidecar of `target` and `kind` whose payload
// `write_payload` writes. `before_final_check` runs after the file is finished and before the
// manifest is read the last time; the publishers pass none.
void publish_property_sidecar(const std::filesystem::path& segment_dir,
                              const SecondaryIndexDeclaration& declaration,
                              SecondaryIndexTarget::Entity target, SecondaryIndexKind kind,
                              const std::function<void(ComponentFileWriter&)>& write_payload,
                              const std::function<void()>& before_final_check = {});

// --- after the build ---

// What the publication of optional segment components needs to know of an index just built.
struct ReadyIndexPublication {
  std::string prop_key;
  std::vector<uint64_t> segment_ids;  // ascending: the segments the build covered
  SecondaryIndexTarget target;
  uint64_t index_id = 0;
  uint64_t declaration_fingerprint = 0;  // of this one declaration
  uint32_t label_id = 0;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;

  bool operator==(const ReadyIndexPublication&) const = default;
};

// The record for a Ready declaration; nothing (and the ids dropped) for any other state.
std::optional<ReadyIndexPublication> make_ready_index_publication(
    const SecondaryIndexDeclaration& declaration, std::vector<uint64_t> segment_ids);

}  // namespace quarvelle
