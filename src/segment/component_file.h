// Component files of their own: the 192-byte identity header that opens every component file
// (and "segment.core"), the writer that streams a payload behind it while hashing it, and the
// opening of such a file with its header held against the component's record.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "segment/component_kind.h"
#include "util/mapped_file.h"

namespace quarvelle {

// Whether a new segment's writers make its files and directory entries durable. Unsynced is for
// a segment that no manifest will ever name, read back from the page cache while still warm and
// then removed: the merge of end_ingest reads the last memtable's segment this way, while the
// log generation that holds the same records stays until the merge's output is durable and
// named in its stead.
enum class SegmentDurability : uint8_t { Synced, Unsynced };

struct ComponentIdentityHeader {
  uint16_t header_version = 1;
  uint16_t reserved = 0;
  uint32_t segment_format_version = kSegmentFormatVersion;
  uint64_t segment_id = 0;
  uint32_t kind_tag = 0;
  uint32_t logical_format_version = kComponentLogicalFormatVersion;
  uint64_t created_generation = 0;
  uint64_t payload_offset = kIdentityHeaderSize;
  uint64_t payload_len = 0;
  Digest32 component_id{};
  Digest32 dependency_digest{};
  uint64_t build_fingerprint = 0;
  uint8_t payload_digest_flag = 0;
  uint8_t index_flag = 0;
  Digest32 payload_digest{};
  uint64_t index_id = 0;
  // Set by the parser from kind tag, index flag and index id.
  ComponentKey key;

  bool operator==(const ComponentIdentityHeader&) const = default;
};

using IdentityHeaderBytes = std::array<uint8_t, kIdentityHeaderSize>;

// Where each field of the identity header sits; the encoder and the parser below are the only
// code that reads or writes these positions.
namespace identity_header {
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kMagicSize = 8;
inline constexpr size_t kHeaderVersionAt = 8;
inline constexpr size_t kReservedAt = 10;
inline constexpr size_t kSegmentFormatVersionAt = 12;
inline constexpr size_t kSegmentIdAt = 16;
inline constexpr size_t kKindTagAt = 24;
inline constexpr size_t kLogicalFormatVersionAt = 28;
inline constexpr size_t kCreatedGenerationAt = 32;
inline constexpr size_t kPayloadOffsetAt = 40;
inline constexpr size_t kPayloadLenAt = 48;
inline constexpr size_t kComponentIdAt = 56;
inline constexpr size_t kDependencyDigestAt = 88;
inline constexpr size_t kBuildFingerprintAt = 120;
inline constexpr size_t kPayloadDigestFlagAt = 128;
inline constexpr size_t kIndexFlagAt = 129;
inline constexpr size_t kReservedBytesAt = 130;
inline constexpr size_t kReservedBytesSize = 6;
inline constexpr size_t kPayloadDigestAt = 136;
inline constexpr size_t kIndexIdAt = 168;
inline constexpr size_t kTailReservedAt = 176;
inline constexpr size_t kTailReservedSize = kIdentityHeaderSize - kTailReservedAt;
static_assert(kTailReservedSize == 16);
}  // namespace identity_header

// The header a component file carries for `record` (kind, ids, digests and lengths from it).
ComponentIdentityHeader identity_header_for(uint64_t segment_id, const ComponentRecord& record);
IdentityHeaderBytes encode_component_identity_header(const ComponentIdentityHeader& header);
// ManifestError for every malformed header, in a fixed order of checks.
ComponentIdentityHeader parse_component_identity_header(ByteSpan bytes);

// A file written front to back through an 8 KiB buffer, created holding 192 zero bytes where the
// identity header goes. IoError on every failure. Every few megabytes written, the kernel is asked
// to start writing them to the device, so that the sync at the end waits only for the tail rather
// than for the whole file, and every few tens of megabytes what was written so far is synced: a
// device with a volatile write cache takes the writes into that cache and writes the cache out on
// a sync, and one sync at the end of a large file would have it write everything then, while the
// writer waits. A thread of the file's own does both, started once the first few megabytes are
// written. An Unsynced file is never synced, and its bytes are left in the page cache for as long
// as the kernel keeps them there.
class BufferedComponentFile {
 public:
  static BufferedComponentFile create(const std::filesystem::path& path,
                                      SegmentDurability durability = SegmentDurability::Synced);
  BufferedComponentFile() = default;
  BufferedComponentFile(BufferedComponentFile&& other) noexcept;
  BufferedComponentFile& operator=(BufferedComponentFile&& other) noexcept;
  ~BufferedComponentFile();

  void write(ByteSpan bytes);
  void flush();
  // Flushes and writes the header at offset 0; with `sync`, also syncs the file to stable storage.
  void finish_with_header(const IdentityHeaderBytes& header, bool sync);
  void close();

 private:
  class SyncAhead;

  void write_all(ByteSpan bytes);
  // The thread of the writebacks and syncs ahead, started on first use; null when it cannot be.
  SyncAhead* sync_ahead();
  void start_writeback();
  void start_sync_ahead();
  // Waits for a sync ahead under way and ends the thread; IoError when a sync ahead failed.
  void finish_sync_ahead();

  int fd_ = -1;
  std::filesystem::path path_;   // the syncs ahead open the file once more
  std::unique_ptr<SyncAhead> sync_ahead_;
  uint64_t sync_ahead_from_ = 0;  // the bytes before it were asked to be synced ahead
  bool sync_ahead_failed_ = false;  // its descriptor or thread could not be had: no more tries
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;         // bytes handed to the file
  uint64_t writeback_from_ = 0;  // the bytes before it were handed to writeback
  bool writeback_ = true;
};

inline constexpr size_t kComponentWriteBufferSize = 8192;

class ComponentFileWriter {
 public:
  ComponentFileWriter(BufferedComponentFile file, std::string relative_path, uint64_t segment_id,
                      ComponentKey key, uint64_t created_generation,
                      ComponentRequirement requirement, ComponentTrust trust,
                      uint64_t build_fingerprint);

  void write_hashed_bytes(ByteSpan bytes);
  // Writes the identity header, syncs (unless left to the segment manifest) and closes the file,
  // and returns its record.
  ComponentRecord finish(std::vector<ComponentDependency> dependencies) &&;
  // The file is synced by build_segment_component_manifest, which syncs every external file a
  // new segment's component manifest lists before it writes the manifest. A new segment's
  // sidecars are written while its container still streams to the device, and a sync of one of
  // them then waits for the container's bytes as well; left to the manifest, the sync comes
  // after the container's own and finds little to wait for, and the build goes on meanwhile.
  void leave_sync_to_segment_manifest() { sync_left_to_segment_manifest_ = true; }

  uint64_t payload_len() const { return payload_len_; }

 private:
  BufferedComponentFile file_;
  std::string relative_path_;
  uint64_t segment_id_;
  ComponentKey key_;
  uint64_t created_generation_;
  ComponentRequirement requirement_;
  ComponentTrust trust_;
  uint64_t build_fingerprint_;
  bool sync_left_to_segment_manifest_ = false;
  Sha256 payload_hash_;
  uint64_t payload_len_ = 0;
};

// Validates the relative path (nothing is created on failure), then creates or truncates the file.
ComponentFileWriter create_component_file_writer(const std::filesystem::path& full_path,
                                                 std::string relative_path, uint64_t segment_id,
                                                 ComponentKey key, uint64_t created_generation,
                                                 ComponentRequirement requirement,
                                                 ComponentTrust trust, uint64_t build_fingerprint);
void write_hashed_bytes(ComponentFileWriter& writer, ByteSpan bytes);
ComponentRecord finish_external_component(ComponentFileWriter writer,
                                          std::vector<ComponentDependency> dependencies);

// The writer of a new segment's external component: created generation 1, the kind's contract,
// the parent directories created, its sync left to the segment manifest's write.
ComponentFileWriter create_external_component_file(const std::filesystem::path& segment_dir,
                                                   uint64_t segment_id,
                                                   std::string relative_path, ComponentKey key,
                                                   uint64_t build_fingerprint);

// The bytes of one opened component: a shared mapping and the payload range inside it.
struct OpenedComponent {
  std::shared_ptr<const MappedFile> mapping;
  uint64_t offset = 0;
  uint64_t len = 0;

  ByteSpan bytes() const {
    return mapping ? mapping->bytes().subspan(static_cast<size_t>(offset), static_cast<size_t>(len))
                   : ByteSpan{};
  }
};

// Maps the component's own file and holds its identity header against the record. Nothing when
// the record says the payload is the whole file and the file is empty.
std::optional<OpenedComponent> open_external_component(const std::filesystem::path& segment_dir,
                                                       uint64_t segment_id,
                                                       const ComponentRecord& record);

}  // namespace quarvelle
