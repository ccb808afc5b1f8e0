/*
 * Converts a segment's component manifest between its in-memory form, its wire form and the
 * enveloped file, and checks it at each crossing. Writing validates, serializes, puts the envelope
 * in front and renames a temporary file into place; reading checks the envelope, then the CRC,
 * then converts and validates. Records of unknown optional kinds are kept in wire form beside the
 * decoded ones, so a rewrite carries them along. A decoded manifest agrees only with itself until
 * check_segment_manifest_root holds it against the root's entry for the segment.
 */
#include "segment/component_manifest.h"

#include <cstring>
#include <fstream>
#include <limits>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/sidecar_files.h"
#include "util/coding.h"
#include "util/fs.h"
#include "util/clock.h"
#include "segment/segment_errors.h"

namespace quarvelle {

namespace {

constexpr std::array<uint8_t, 8> kManifestMagic = {'Q', 'V', 'S', 'I', 'D', '0', '1', 0};
constexpr uint32_t kEnvelopeVersion = 1;

// The envelope ahead of the payload: magic, envelope version, segment format version, payload
// length and the payload's CRC-32, at these positions only.
constexpr size_t kEnvelopeVersionAt = 8;
constexpr size_t kFormatVersionAt = 12;
constexpr size_t kPayloadLenAt = 16;
constexpr size_t kPayloadCrcAt = 24;
// The CRC field ends at byte 28, where the payload begins. A field added to the envelope has to
// move these positions and kSegmentManifestEnvelopeSize together.
static_assert(kPayloadCrcAt + 4 == kSegmentManifestEnvelopeSize);
static_assert(kManifestMagic.size() == kEnvelopeVersionAt);

// Kind identity of a wire record as it stands: tag with its index id, present or absent.
struct WireKind {
  // An absent index id differs from an id of 0, so an unknown tag 40 without an id and the same
  // tag with id 0 count as two kinds.
  uint32_t tag = 0;
  std::optional<uint64_t> index_id;
  bool operator==(const WireKind&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const WireKind& k) {
    return H::combine(std::move(h), k.tag, k.index_id);
  }
};

// The length is stored twice, in the record and in its handle, and readers may use either, so the
// two must agree.
void check_payload_len(uint64_t record_len, uint64_t handle_len) {
  if (record_len != handle_len) {
    manifest_error(fmt::format("component payload length mismatch: record={}, handle={}",
                               record_len, handle_len));
  }
}

}  // namespace

// The wire shifts the fallback up by one so that 0 can mean none: value 3 becomes {2, 4}, value 7
// (optional, no fallback) becomes {2, 0}, and required is {1, 0}.
std::pair<uint8_t, uint8_t> requirement_to_tags(ComponentRequirement requirement) {
  if (requirement.is_required()) return {1, 0};
  const auto fallback = requirement.fallback();
  return {2, fallback ? static_cast<uint8_t>(*fallback + 1) : uint8_t{0}};
}

ComponentRequirement requirement_from_tags(uint8_t requirement_tag, uint8_t fallback_tag) {
  if (requirement_tag == 1) {
    if (fallback_tag != 0) manifest_error("required component must use empty fallback tag");
    return ComponentRequirement::required();
  }
  if (requirement_tag == 2) {
    // The bound keeps the decoded value within 0 to 6. Tag 9, for one, would turn into value 8,
    // which means required.
    if (fallback_tag > 7) {
      manifest_error(fmt::format("unknown component fallback tag {}", fallback_tag));
    }
    if (fallback_tag == 0) return ComponentRequirement::optional(std::nullopt);
    return ComponentRequirement::optional(static_cast<uint8_t>(fallback_tag - 1));
  }
  manifest_error(fmt::format("unknown component requirement tag {}", requirement_tag));
}

// Only the fields of the handle's own alternative are filled; the tag tells the reader which ones
// count, and the rest keep the wire struct's defaults.
ComponentHandleWireV1 component_handle_to_wire(const ComponentHandle& handle) {
  ComponentHandleWireV1 w;
  if (const auto* f = std::get_if<ExternalFile>(&handle)) {
    w.handle_tag = 1;
    w.relative_path = f->relative_path;
    w.payload_offset = f->payload_offset;
    w.payload_len = f->payload_len;
  } else {
    const auto& p = std::get<PackedRange>(handle);
    w.handle_tag = 2;
    w.container_component_id = p.container_component_id;
    w.offset = p.offset;
    w.len = p.len;
  }
  return w;
}

// Taken by value so that the path can be moved out. Fields belonging to the other alternative are
// ignored, even when they are set.
ComponentHandle component_handle_from_wire(ComponentHandleWireV1 wire) {
  if (wire.handle_tag == 1) {
    if (!wire.relative_path) manifest_error("external component handle missing relative_path");
    // The path comes from the file, so it is checked before it can become part of a handle.
    validate_component_relative_path(*wire.relative_path);
    return ExternalFile{std::move(*wire.relative_path), wire.payload_offset, wire.payload_len};
  }
  if (wire.handle_tag == 2) {
    if (!wire.container_component_id) {
      manifest_error("packed component handle missing container id");
    }
    return PackedRange{wire.offset, wire.len, *wire.container_component_id};
  }
  manifest_error(fmt::format("unknown component handle tag {}", wire.handle_tag));
}

SegmentComponentRecordWireV1 component_record_to_wire(const ComponentRecord& r) {
  SegmentComponentRecordWireV1 w;
  w.component_id = r.component_id;
  w.kind_tag = kind_tag(r.kind);
  // Going through key() drops an index id left on a kind that takes none; the decoder would refuse
  // such a record.
  w.index_id = r.key().wire_index_id();
  w.logical_format_version = r.logical_format_version;
  w.created_generation = r.created_generation;
  std::tie(w.requirement_tag, w.fallback_tag) = requirement_to_tags(r.requirement);
  // Trust classes travel as position plus one, 1 to 8, so a tag of 0 is invalid on reading.
  w.trust_class_tag = static_cast<uint8_t>(static_cast<uint8_t>(r.trust_class) + 1);
  w.handle = component_handle_to_wire(r.handle);
  w.payload_len = r.payload_len;
  w.payload_digest = r.payload_digest;
  w.dependency_digest = r.dependency_digest;
  w.dependencies.reserve(r.dependencies.size());
  for (const auto& d : r.dependencies) w.dependencies.push_back(dependency_to_wire(d));
  w.build_fingerprint = r.build_fingerprint;
  return w;
}

SegmentComponentManifestWireV1 segment_component_manifest_to_wire(
    const SegmentComponentManifest& m) {
  SegmentComponentManifestWireV1 w;
  w.format_version = m.format_version;
  w.segment_format_version = m.segment_format_version;
  w.segment_id = m.segment_id;
  w.generation = m.generation;
  w.built_at_ms = m.built_at_ms;
  w.build_kind_tag = static_cast<uint8_t>(static_cast<uint8_t>(m.build_kind) + 1);
  w.segment_data_id = m.segment_data_id;
  w.node_count = m.node_count;
  w.edge_count = m.edge_count;
  w.components.reserve(m.components.size() + m.unknown_components.size());
  for (const auto& r : m.components) w.components.push_back(component_record_to_wire(r));
  // Unknown records go back unchanged but after all known ones, so a manifest that had them
  // interleaved is rewritten in a different order.
  w.components.insert(w.components.end(), m.unknown_components.begin(),
                      m.unknown_components.end());
  return w;
}

// Decodes tags and handles but does not compare digests, lengths or duplicates;
// validate_segment_component_manifest does that, and decode_segment_component_manifest calls it
// afterwards.
SegmentComponentManifest segment_component_manifest_from_wire(SegmentComponentManifestWireV1 w) {
  SegmentComponentManifest m;
  for (auto& rec : w.components) {
    const auto key = component_kind_from_tag(rec.kind_tag, rec.index_id);
    // Decoded ahead of the unknown-kind branch because that branch depends on it: an unknown kind
    // can be carried along only when it is optional. A malformed requirement therefore fails the
    // manifest even for a kind nobody here knows.
    const ComponentRequirement requirement =
        requirement_from_tags(rec.requirement_tag, rec.fallback_tag);
    if (!key) {
      if (requirement.is_required()) {
        manifest_error(fmt::format("unknown required component kind tag {}", rec.kind_tag));
      }
      // Kept as it stands: its trust class tag is not checked at all, and its handle only later,
      // by the validation.
      m.unknown_components.push_back(std::move(rec));
      continue;
    }
    // The check has to come before the cast below, which would otherwise produce a value outside
    // the enum; tag 8 gives 7, AuxiliaryBlob.
    if (rec.trust_class_tag < 1 || rec.trust_class_tag > 8) {
      manifest_error(fmt::format("unknown component trust class tag {}", rec.trust_class_tag));
    }
    ComponentRecord r;
    r.component_id = rec.component_id;
    r.kind = key->kind;
    r.index_id = key->index_id;
    r.logical_format_version = rec.logical_format_version;
    r.created_generation = rec.created_generation;
    r.requirement = requirement;
    r.trust_class = static_cast<ComponentTrust>(rec.trust_class_tag - 1);
    r.handle = component_handle_from_wire(std::move(rec.handle));
    r.payload_len = rec.payload_len;
    r.payload_digest = rec.payload_digest;
    r.dependency_digest = rec.dependency_digest;
    r.dependencies.reserve(rec.dependencies.size());
    for (const auto& d : rec.dependencies) r.dependencies.push_back(dependency_from_wire(d));
    r.build_fingerprint = rec.build_fingerprint;
    m.components.push_back(std::move(r));
  }
  if (w.build_kind_tag < 1 || w.build_kind_tag > 4) {
    manifest_error(fmt::format("unknown component manifest build kind tag {}", w.build_kind_tag));
  }
  m.build_kind = static_cast<ComponentManifestBuildKind>(w.build_kind_tag - 1);
  m.segment_id = w.segment_id;
  m.generation = w.generation;
  m.built_at_ms = w.built_at_ms;
  m.segment_data_id = w.segment_data_id;
  m.node_count = w.node_count;
  m.edge_count = w.edge_count;
  m.format_version = w.format_version;
  m.segment_format_version = w.segment_format_version;
  return m;
}

// Runs both before encoding and after decoding, so the same rules hold for what is written and
// what is read. It leaves segment_format_version alone; check_segment_manifest_root judges that
// one.
void validate_segment_component_manifest(const SegmentComponentManifest& m) {
  if (m.format_version != kSegmentManifestPayloadVersion) {
    manifest_error(fmt::format("unsupported segment component manifest payload version {}",
                               m.format_version));
  }
  // Shared by both loops: a component id must be unique across known and unknown records together.
  absl::flat_hash_set<Digest32> ids;
  absl::flat_hash_set<ComponentKey> known;
  for (const auto& r : m.components) {
    if (!ids.insert(r.component_id).second) manifest_error("duplicate component id");
    if (!known.insert(r.key()).second) manifest_error("duplicate known component kind");
    if (const auto* f = std::get_if<ExternalFile>(&r.handle)) {
      validate_component_relative_path(f->relative_path);
    }
    check_payload_len(r.payload_len, handle_payload_len(r.handle));
    // Recomputing the digest ties the stored value to the list, so a caller that edits the
    // dependencies has to update the digest too.
    if (dependency_digest(r.dependencies) != r.dependency_digest) {
      manifest_error("component dependency digest does not match dependency list");
    }
  }
  absl::flat_hash_set<WireKind> unknown;
  for (const auto& w : m.unknown_components) {
    if (!ids.insert(w.component_id).second) manifest_error("duplicate component id");
    // A known tag in this list would slip past the duplicate check on known kinds. If its index id
    // also disagrees with the kind, component_kind_from_tag throws its own error instead.
    if (component_kind_from_tag(w.kind_tag, w.index_id)) {
      manifest_error("unknown optional component record uses a known kind tag");
    }
    if (requirement_from_tags(w.requirement_tag, w.fallback_tag).is_required()) {
      manifest_error("unknown component record must be optional");
    }
    if (!unknown.insert(WireKind{w.kind_tag, w.index_id}).second) {
      manifest_error("duplicate unknown optional component kind");
    }
    // The conversion is made for its checks: it rejects a bad handle tag, a missing field or an
    // invalid path, and gives the length to compare.
    const ComponentHandle handle = component_handle_from_wire(w.handle);
    check_payload_len(w.payload_len, handle_payload_len(handle));
    // Computed over the wire form, since these dependencies were never decoded.
    if (dependencies_digest(w.dependencies) != w.dependency_digest) {
      manifest_error("unknown component dependency digest does not match dependency list");
    }
  }
}

ByteBuffer encode_segment_manifest_file(const SegmentComponentManifest& manifest) {
  validate_segment_component_manifest(manifest);
  ByteBuffer payload;
  // Turns the standard library's length error into the engine's own serialization error, so
  // callers meet one error type.
  try {
    serialize_segment_component_manifest(payload, segment_component_manifest_to_wire(manifest));
  } catch (const std::length_error& e) {
    throw EngineError::serialization(e.what());
  }
  // The same cap is applied on reading, so a larger file could be written but never opened again.
  if (payload.size() > kSegmentManifestPayloadCap) {
    manifest_error("segment component manifest exceeds hard cap");
  }
  ByteBuffer file;
  file.reserve(kSegmentManifestEnvelopeSize + payload.size());
  file.resize(kSegmentManifestEnvelopeSize);
  std::copy(kManifestMagic.begin(), kManifestMagic.end(), file.begin());
  put_le<uint32_t>(file.data() + kEnvelopeVersionAt, kEnvelopeVersion);
  put_le<uint32_t>(file.data() + kFormatVersionAt, manifest.segment_format_version);
  put_le<uint64_t>(file.data() + kPayloadLenAt, payload.size());
  // Covers the payload only, the same range that decode_segment_component_manifest hashes.
  put_le<uint32_t>(file.data() + kPayloadCrcAt, crc32(payload));
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

void write_segment_manifest(const std::filesystem::path& segment_dir,
                            const SegmentComponentManifest& manifest, SegmentDurability durability) {
  const std::filesystem::path tmp = segment_dir / kSegmentManifestTmpFileName;
  const std::filesystem::path dat = segment_dir / kSegmentManifestFileName;
  // Encoded before any file is touched, so an invalid manifest throws and leaves the directory as
  // it was.
  const ByteBuffer file = encode_segment_manifest_file(manifest);
  const std::string_view bytes(reinterpret_cast<const char*>(file.data()), file.size());
  // Still goes through the temporary name, so the final name appears only after the whole file has
  // been written; just the syncs are left out.
  if (durability == SegmentDurability::Unsynced) {
    write_file_unsynced(tmp, bytes);
    rename_file(tmp, dat);
    return;
  }
  // The contents are synced before the rename: in the other order, a crash could leave the final
  // name on a file whose bytes never reached the device.
  write_file_synced(tmp, bytes);
  rename_file(tmp, dat);
  // The rename is durable only once the directory entry is.
  sync_directory(segment_dir);
}

// The file length is passed apart from the bytes so that a caller can check an envelope alone,
// without loading the payload. The CRC and the segment format version are not looked at here.
void check_segment_manifest_envelope(ByteSpan b, uint64_t file_len) {
  if (b.size() < kSegmentManifestEnvelopeSize || file_len < kSegmentManifestEnvelopeSize) {
    manifest_error("segment component manifest is shorter than envelope");
  }
  if (!std::equal(kManifestMagic.begin(), kManifestMagic.end(), b.begin())) {
    manifest_error("segment component manifest has bad magic");
  }
  const auto version = get_le<uint32_t>(b.data() + kEnvelopeVersionAt);
  if (version != kEnvelopeVersion) {
    manifest_error(
        fmt::format("unsupported segment component manifest envelope version {}", version));
  }
  const auto n = get_le<uint64_t>(b.data() + kPayloadLenAt);
  if (n > kSegmentManifestPayloadCap) manifest_error("segment component manifest exceeds hard cap");
  const uint64_t actual = file_len - kSegmentManifestEnvelopeSize;
  // Exact equality refuses a truncated file and one with trailing bytes alike: with a header
  // length of 100, only a file of 128 bytes passes.
  if (n != actual) {
    manifest_error(fmt::format(
        "segment component manifest payload length mismatch: header={}, actual={}", n, actual));
  }
}

SegmentComponentManifest decode_segment_component_manifest(ByteSpan bytes) {
  // Has to come first: it guarantees the 28 bytes that the subspan and the fixed-position reads
  // below rely on.
  check_segment_manifest_envelope(bytes, bytes.size());
  const ByteSpan payload = bytes.subspan(kSegmentManifestEnvelopeSize);
  // Checked before deserializing, so damaged bytes are reported as a CRC mismatch and not as some
  // odd parse error.
  if (crc32(payload) != get_le<uint32_t>(bytes.data() + kPayloadCrcAt)) {
    manifest_error("segment component manifest payload crc mismatch");
  }
  SegmentComponentManifest m =
      segment_component_manifest_from_wire(deserialize_segment_component_manifest(payload));
  // The envelope's copy of the segment format version is the one that counts.
  m.segment_format_version = get_le<uint32_t>(bytes.data() + kFormatVersionAt);
  validate_segment_component_manifest(m);
  return m;
}

// Loads the manifest file of the segment directory, then decodes and validates it; what comes back
// is the manifest itself.
SegmentComponentManifest segment_manifest_path(const std::filesystem::path& segment_dir) {
  const std::filesystem::path path = segment_dir / kSegmentManifestFileName;
  const uint64_t max_len = kSegmentManifestEnvelopeSize + kSegmentManifestPayloadCap;
  const auto meta = file_metadata(path);
  if (meta && meta->is_regular && meta->size > max_len) {
    // Too long to be valid whatever its header says: read only the envelope for its message.
    std::ifstream in(path, std::ios::binary);
    std::array<uint8_t, kSegmentManifestEnvelopeSize> header{};
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    if (in.gcount() == static_cast<std::streamsize>(header.size())) {
      // For a file this long the call always throws: either the header's length is above the cap,
      // or it is within the cap and so differs from the actual length. Only a failed header read
      // goes on to the capped read below.
      check_segment_manifest_envelope(header, meta->size);
    }
  }
  const std::string bytes = read_whole_file(path, max_len);
  return decode_segment_component_manifest(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Compares the manifest with the root's entry, cheap fields first, then derives the data identity
// from the component records and returns it, sparing the caller a second computation. Each
// mismatch throws a corrupt-record error.
SegmentDataIdentity check_segment_manifest_root(const SegmentInfo& info,
                                                const SegmentComponentManifest& m) {
  auto corrupt = [](std::string message) { throw EngineError::corrupt_record(std::move(message)); };
  if (m.segment_id != info.id) {
    corrupt(fmt::format("segment manifest id {} does not match root segment {}", m.segment_id,
                        info.id));
  }
  if (m.node_count != info.node_count) {
    corrupt(fmt::format(
        "segment manifest node_count {} does not match root node_count {} for segment {}",
        m.node_count, info.node_count, info.id));
  }
  if (m.edge_count != info.edge_count) {
    corrupt(fmt::format(
        "segment manifest edge_count {} does not match root edge_count {} for segment {}",
        m.edge_count, info.edge_count, info.id));
  }
  if (m.segment_data_id != info.segment_data_id) {
    corrupt(fmt::format("segment manifest segment_data_id does not match root for segment {}",
                        info.id));
  }
  if (m.segment_format_version != kSegmentFormatVersion) {
    corrupt(fmt::format("unsupported segment manifest version {}; rebuild the database",
                        m.segment_format_version));
  }
  if (info.segment_format_version != kSegmentFormatVersion) {
    corrupt(fmt::format(
        "root manifest segment {} has unsupported segment manifest version {}; rebuild the "
        "database",
        info.id, info.segment_format_version));
  }
  // The two data ids are already known to be equal here, so this catches the case where they agree
  // only because neither was ever set.
  if (info.segment_data_id == Digest32{}) {
    corrupt(fmt::format(
        "root manifest segment {} is missing segment_data_id; rebuild the database", info.id));
  }
  // Equal ids in root and manifest do not show that the components match them, so the id is
  // derived again from the list. Unknown components are not part of that computation.
  SegmentDataIdentity identity =
      segment_data_id(m.segment_id, m.node_count, m.edge_count, m.components);
  if (identity.data_id != m.segment_data_id) {
    corrupt(fmt::format(
        "segment manifest segment_data_id does not match component source groups for segment {}",
        m.segment_id));
  }
  return identity;
}

// The copy keeps the segment id, counts, segment_data_id and unknown components. The new list must
// therefore still yield the same data id, or check_segment_manifest_root will refuse the result.
// Nothing is validated here; encoding does that.
SegmentComponentManifest component_refresh_manifest(const SegmentComponentManifest& current,
                                                    std::vector<ComponentRecord> components) {
  SegmentComponentManifest next = current;
  next.components = std::move(components);
  // Stays at the maximum instead of wrapping to 0, which would make the newest manifest look like
  // the oldest.
  if (next.generation != std::numeric_limits<uint64_t>::max()) ++next.generation;
  next.built_at_ms = current_unix_ms();
  next.build_kind = ComponentManifestBuildKind::ComponentRefresh;
  return next;
}

}  // namespace quarvelle
