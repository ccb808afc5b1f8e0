// The MessagePack records of "segment_manifest.dat". Writers emit positional arrays with the
// shortest integer forms and digests as arrays of 32 integers; readers also accept each record as
// a map keyed by field names. Decoding throws MsgpackError with the decoder's text; the caller
// turns it into a SerializationError. No tag value is checked here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/msgpack.h"
#include "segment/component_kind.h"

namespace quarvelle {

struct ComponentHandleWireV1 {
  uint8_t handle_tag = 0;
  std::optional<std::string> relative_path;
  uint64_t payload_offset = 0;
  uint64_t payload_len = 0;
  std::optional<Digest32> container_component_id;
  uint64_t offset = 0;
  uint64_t len = 0;

  bool operator==(const ComponentHandleWireV1&) const = default;
};

struct ComponentDependencyWireV1 {
  uint8_t dependency_tag = 0;
  std::optional<uint32_t> component_kind_tag;
  std::optional<uint64_t> component_index_id;
  std::optional<Digest32> component_id;
  std::optional<uint8_t> group_tag;
  std::optional<Digest32> group_id;
  std::optional<uint64_t> index_id;
  std::optional<uint8_t> target_kind_tag;
  std::optional<uint8_t> secondary_index_kind_tag;
  std::optional<uint64_t> fingerprint;

  bool operator==(const ComponentDependencyWireV1&) const = default;
};

struct SegmentComponentRecordWireV1 {
  Digest32 component_id{};
  uint32_t kind_tag = 0;
  std::optional<uint64_t> index_id;
  uint32_t logical_format_version = 0;
  uint64_t created_generation = 0;
  uint8_t requirement_tag = 0;
  uint8_t fallback_tag = 0;
  uint8_t trust_class_tag = 0;
  ComponentHandleWireV1 handle;
  uint64_t payload_len = 0;
  std::optional<Digest32> payload_digest;
  Digest32 dependency_digest{};
  std::vector<ComponentDependencyWireV1> dependencies;
  uint64_t build_fingerprint = 0;

  bool operator==(const SegmentComponentRecordWireV1&) const = default;
};

struct SegmentComponentManifestWireV1 {
  uint32_t format_version = 0;
  uint32_t segment_format_version = 0;
  uint64_t segment_id = 0;
  uint64_t generation = 0;
  int64_t built_at_ms = 0;
  uint8_t build_kind_tag = 0;
  Digest32 segment_data_id{};
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  std::vector<SegmentComponentRecordWireV1> components;

  bool operator==(const SegmentComponentManifestWireV1&) const = default;
};

// --- writing ---

void write_digest(ByteBuffer& out, const Digest32& digest);
void write_component_handle(ByteBuffer& out, const ComponentHandleWireV1& handle);
void write_component_dependency(ByteBuffer& out, const ComponentDependencyWireV1& dependency);
void write_component_dependencies(ByteBuffer& out,
                                  const std::vector<ComponentDependencyWireV1>& dependencies);
void write_component_record(ByteBuffer& out, const SegmentComponentRecordWireV1& record);
void write_component_records(ByteBuffer& out,
                             const std::vector<SegmentComponentRecordWireV1>& records);
// The whole payload of "segment_manifest.dat".
void serialize_segment_component_manifest(ByteBuffer& out,
                                          const SegmentComponentManifestWireV1& manifest);

// --- reading (MsgpackError on failure) ---

Digest32 deserialize_digest(MsgpackReader& reader);
ComponentHandleWireV1 deserialize_component_handle(MsgpackReader& reader);
ComponentDependencyWireV1 deserialize_component_dependency(MsgpackReader& reader);
std::vector<ComponentDependencyWireV1> deserialize_component_dependencies(MsgpackReader& reader);
SegmentComponentRecordWireV1 deserialize_component_record(MsgpackReader& reader);
// Reads the root value of the payload; bytes after it are not examined. Decoder failures are
// thrown as SerializationError carrying the decoder's text.
SegmentComponentManifestWireV1 deserialize_segment_component_manifest(ByteSpan payload);

}  // namespace quarvelle
