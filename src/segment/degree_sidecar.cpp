#include "segment/degree_sidecar.h"

#include <cstring>

#include "core/checksum.h"
#include "core/engine_error.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"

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

template <typename T>
uint8_t* put(uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof(T));
  return at + sizeof(T);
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
  p = put<uint32_t>(p, kDegreeSidecarVersion);
  p = put<uint32_t>(p, kDegreeSidecarBlockSize);
  p = put<uint64_t>(p, n);
  p = put<uint64_t>(p, blocks);
  for (uint64_t b = 0; b < blocks; ++b) {
    p = put<uint64_t>(p, entries[b * kDegreeSidecarBlockSize].node_id);
    p = put<uint64_t>(p, b * kDegreeSidecarBlockSize);
  }
  for (const auto& e : entries) {
    p = put(p, e.node_id);
    p = put(p, e.out_count);
    p = put(p, e.in_count);
    p = put(p, e.out_weight);
    p = put(p, e.in_weight);
    p = put(p, e.self_loop_count);
    p = put(p, e.self_loop_weight);
    p = put(p, e.bounded_edge_count);
  }
  const size_t body = static_cast<size_t>(p - out.data());
  put<uint32_t>(p, crc32(ByteSpan(out.data(), body)));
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

}  // namespace quarvelle
