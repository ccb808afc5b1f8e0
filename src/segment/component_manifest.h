// "segment_manifest.dat": the list of a segment's components with their locations and
// identities, in a 28-byte envelope (magic, versions, payload length and CRC) around the
// MessagePack payload. A segment is opened only through this file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "manifest/manifest_state.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "segment/component_kind.h"
#include "segment/component_wire.h"

namespace quarvelle {

inline constexpr std::string_view kSegmentManifestFileName = "segment_manifest.dat";
inline constexpr std::string_view kSegmentManifestTmpFileName = "segment_manifest.tmp";
inline constexpr size_t kSegmentManifestEnvelopeSize = 28;
inline constexpr uint64_t kSegmentManifestPayloadCap = 16 * 1024 * 1024;
inline constexpr uint32_t kSegmentManifestPayloadVersion = 1;

// Files store the value plus one as build_kind_tag.
enum class ComponentManifestBuildKind : uint8_t { Flush, Compaction, ComponentRefresh, Reserved };

struct SegmentComponentManifest {
  std::vector<ComponentRecord> components;
  // Optional records of kinds this build does not know, kept as read so a rewrite carries them.
  std::vector<SegmentComponentRecordWireV1> unknown_components;
  uint64_t segment_id = 0;
  uint64_t generation = 1;
  int64_t built_at_ms = 0;
  Digest32 segment_data_id{};
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint32_t format_version = kSegmentManifestPayloadVersion;
  uint32_t segment_format_version = kSegmentFormatVersion;
  ComponentManifestBuildKind build_kind = ComponentManifestBuildKind::Flush;

  bool operator==(const SegmentComponentManifest&) const = default;
};

// Wire tags (requirement_tag, fallback_tag) of a requirement, and back.
std::pair<uint8_t, uint8_t> requirement_to_tags(ComponentRequirement requirement);
ComponentRequirement requirement_from_tags(uint8_t requirement_tag, uint8_t fallback_tag);

ComponentHandleWireV1 component_handle_to_wire(const ComponentHandle& handle);
ComponentHandle component_handle_from_wire(ComponentHandleWireV1 wire);

SegmentComponentRecordWireV1 component_record_to_wire(const ComponentRecord& record);

SegmentComponentManifestWireV1 segment_component_manifest_to_wire(
    const SegmentComponentManifest& manifest);
SegmentComponentManifest segment_component_manifest_from_wire(SegmentComponentManifestWireV1 wire);

// The rules every manifest satisfies before it is written and after it is read.
void validate_segment_component_manifest(const SegmentComponentManifest& manifest);

// The whole file: envelope and payload. Validates first.
ByteBuffer encode_segment_manifest_file(const SegmentComponentManifest& manifest);

// Writes "segment_manifest.tmp", syncs it, renames it over "segment_manifest.dat" and syncs the
// directory (both syncs left out when Unsynced). A manifest that fails validation touches no file.
void write_segment_manifest(const std::filesystem::path& segment_dir,
                            const SegmentComponentManifest& manifest,
                            SegmentDurability durability = SegmentDurability::Synced);

// The envelope checks alone, over at least the first 28 bytes of a file of `file_len` bytes.
void check_segment_manifest_envelope(ByteSpan header, uint64_t file_len);

SegmentComponentManifest decode_segment_component_manifest(ByteSpan file_bytes);

// Reads and decodes "segment_manifest.dat" of the directory.
SegmentComponentManifest segment_manifest_path(const std::filesystem::path& segment_dir);

// Holds a decoded manifest against the database manifest's entry for the segment and against
// the identity recomputed from its components.
SegmentDataIdentity check_segment_manifest_root(const SegmentInfo& info,
                                                const SegmentComponentManifest& manifest);

// The next version of an existing segment's manifest with a changed component list: generation
// plus one (held at the maximum), the current time and build kind ComponentRefresh; unknown
// records and everything else are kept.
SegmentComponentManifest component_refresh_manifest(const SegmentComponentManifest& current,
                                                    std::vector<ComponentRecord> components);

}  // namespace quarvelle
