#include "segment/degree_sidecar.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/engine_error.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "segment/segment_view.h"
#include "util/coding.h"

namespace quarvelle {

namespace {

void check_entries(std::span<const DegreeDeltaEntry> entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].all_zero()) {
      throw EngineError::invalid_operation(
          "sorted degree sidecar entries must not include zero deltas");
    }
    if (i > 0 && entries[i - 1].node_id >= entries[i].node_id) {
      throw EngineError::invalid_operation(
          "sorted degree sidecar entries must be strictly ordered by node id");
    }
  }
}

}  // namespace

ByteBuffer encode_degree_sidecar_payload(std::span<const DegreeDeltaEntry> entries) {
  check_entries(entries);
  const uint64_t n = entries.size();
  const uint64_t blocks = (n + kDegreeSidecarBlockSize - 1) / kDegreeSidecarBlockSize;
  ByteBuffer out(36 + 16 * blocks + 64 * n);
  uint8_t* p = out.data();
  std::memcpy(p, kDegreeSidecarMagic.data(), 8);
  p += 8;
  p = put_le<uint32_t>(p, kDegreeSidecarVersion);
  p = put_le<uint32_t>(p, kDegreeSidecarBlockSize);
  p = put_le<uint64_t>(p, n);
  p = put_le<uint64_t>(p, blocks);
  for (uint64_t b = 0; b < blocks; ++b) {
    p = put_le<uint64_t>(p, entries[b * kDegreeSidecarBlockSize].node_id);
    p = put_le<uint64_t>(p, b * kDegreeSidecarBlockSize);
  }
  for (const auto& e : entries) {
    p = put_le(p, e.node_id);
    p = put_le(p, e.out_count);
    p = put_le(p, e.in_count);
    p = put_le(p, e.out_weight);
    p = put_le(p, e.in_weight);
    p = put_le(p, e.self_loop_count);
    p = put_le(p, e.self_loop_weight);
    p = put_le(p, e.bounded_edge_count);
  }
  const size_t body = static_cast<size_t>(p - out.data());
  put_le<uint32_t>(p, crc32(ByteSpan(out.data(), body)));
  return out;
}

ComponentRecord write_flush_degree_sidecar(const std::filesystem::path& segment_dir,
                                           uint64_t segment_id,
                                           std::span<const DegreeDeltaEntry> entries,
                                           const Digest32& group5_digest) {
  ComponentFileWriter file = create_external_component_file(
      segment_dir, segment_id, std::string(kDegreeSidecarFileName),
      ComponentKey::of(ComponentKind::DegreeDelta), semantic_fingerprint("flush.degree_delta"));
  const ByteBuffer payload = encode_degree_sidecar_payload(entries);
  write_hashed_bytes(file, payload);
  return finish_external_component(
      std::move(file), {ComponentDependency{ComponentDependency::SourceGroup{5, group5_digest}}});
}

// --- reading ---

namespace {

uint64_t sidecar_u64(ByteSpan payload, uint64_t at) { return get_le<uint64_t>(payload.data() + at); }

}  // namespace

DegreeSidecarHeader check_degree_sidecar_header(ByteSpan payload) {
  auto corrupt = [](std::string m) { throw EngineError::corrupt_record(std::move(m)); };
  const uint64_t len = payload.size();
  if (len < 36) corrupt(fmt::format("degree sidecar length {} is smaller than header", len));
  if (std::memcmp(payload.data(), kDegreeSidecarMagic.data(), 8) != 0) {
    corrupt("degree sidecar magic mismatch");
  }
  const uint32_t version = get_le<uint32_t>(payload.data() + 8);
  const uint32_t block_size = get_le<uint32_t>(payload.data() + 12);
  if (version != kDegreeSidecarVersion) {
    corrupt(fmt::format("unsupported degree sidecar version {}", version));
  }
  if (block_size != kDegreeSidecarBlockSize) {
    corrupt(fmt::format("unsupported degree sidecar block size {}", block_size));
  }
  const uint64_t n = sidecar_u64(payload, 16);
  const uint64_t b = sidecar_u64(payload, 24);
  const uint64_t expected_blocks = n / kDegreeSidecarBlockSize + (n % kDegreeSidecarBlockSize != 0);
  if (b != expected_blocks) {
    corrupt(fmt::format("degree sidecar block count {} does not match entry count {}", b, n));
  }
  if (n > (uint64_t{1} << 58) - 1) corrupt("degree sidecar entries length overflow");
  // With n bounded, b is bounded too, so only the final sum can overflow.
  const uint64_t body = 16 * b + 64 * n;
  if (body > std::numeric_limits<uint64_t>::max() - 36) corrupt("degree sidecar length overflow");
  const uint64_t expected = 32 + body + 4;
  if (len != expected) {
    corrupt(fmt::format("degree sidecar length {} does not match expected {}", len, expected));
  }
  return {n, b};
}

DegreeDeltaEntry read_degree_entry(ByteSpan payload, uint64_t block_count, uint64_t i) {
  const uint64_t base = 32 + 16 * block_count + 64 * i;
  if (block_count > payload.size() || i > payload.size() || base + 64 > payload.size()) {
    throw std::out_of_range("degree sidecar entry read past the payload");
  }
  auto f64 = [&](uint64_t at) { return get_le<double>(payload.data() + at); };
  auto i64 = [&](uint64_t at) { return static_cast<int64_t>(sidecar_u64(payload, at)); };
  DegreeDeltaEntry e;
  e.out_count = i64(base + 8);
  e.in_count = i64(base + 16);
  e.out_weight = f64(base + 24);
  e.in_weight = f64(base + 32);
  e.self_loop_count = i64(base + 40);
  e.self_loop_weight = f64(base + 48);
  e.bounded_edge_count = i64(base + 56);
  return e;
}

std::optional<DegreeSidecarView> open_degree_sidecar(const SegmentComponents& components,
                                                     const std::filesystem::path& segment_dir) {
  using S = ComponentAvailability::State;
  const ComponentKey key = ComponentKey::of(ComponentKind::DegreeDelta);
  const auto it = components.records.find(key);
  if (it == components.records.end()) return std::nullopt;
  const auto* file = std::get_if<ExternalFile>(&it->second.handle);
  if (file == nullptr) {
    set_component_status(components, key,
                         {S::Unsupported, "packed degree sidecar handles are unsupported"});
    return std::nullopt;
  }
  // Gating only: the verdict decides, the sidecar maps the file itself below.
  if (!open_component_view(components, nullptr, segment_dir, key)) return std::nullopt;
  const std::filesystem::path path = segment_dir / file->relative_path;
  const std::string shown = path.string();
  try {
    std::shared_ptr<const MappedFile> mapping = MappedFile::open(path);
    const uint64_t file_len = mapping->length();
    if (file_len == 0) throw EngineError::corrupt_record(fmt::format("{} is empty", shown));
    DegreeSidecarView view;
    view.mapping = mapping;
    view.payload_offset = 0;
    view.payload_len = file_len;
    const ByteSpan bytes = mapping->bytes();
    if (file_len >= kIdentityHeaderSize && std::memcmp(bytes.data(), "QVCID01\0", 8) == 0) {
      const ComponentIdentityHeader h =
          parse_component_identity_header(bytes.first(kIdentityHeaderSize));
      if (h.payload_offset > std::numeric_limits<uint64_t>::max() - h.payload_len) {
        throw EngineError::corrupt_record(
            fmt::format("degree sidecar payload range overflows for {}", shown));
      }
      const uint64_t end = h.payload_offset + h.payload_len;
      if (end > file_len) {
        throw EngineError::corrupt_record(
            fmt::format("degree sidecar payload range [{}, {}) exceeds file length {} for {}",
                        h.payload_offset, end, file_len, shown));
      }
      view.payload_offset = h.payload_offset;
      view.payload_len = h.payload_len;
    }
    const DegreeSidecarHeader header = check_degree_sidecar_header(view.payload());
    view.entry_count = header.entry_count;
    view.block_count = header.block_count;
    return view;
  } catch (const EngineError& e) {
    set_component_status(components, key, {S::CorruptIdentity, e.display()});
    return std::nullopt;
  }
}

}  // namespace quarvelle
