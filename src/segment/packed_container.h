// "segment.core": the packed container that holds most components of a segment as 8-byte
// aligned ranges of one payload behind the container's identity header. The writer appends
// components in sequence, hashing each one and the whole payload as it goes; the rules below
// make the container and its ranges trustworthy before a segment is published or opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "segment/component_file.h"
#include "segment/component_kind.h"

namespace quarvelle {

inline constexpr std::string_view kPackedCoreTmpFileName = "segment.core.tmp";

// Open mode checks only the required ranges for overlap (optional ones are left to the open's
// own checks); publication mode checks every non-empty range.
enum class PackedValidationMode : uint8_t { Open, Publication };

// ManifestError on the first rule broken.
void validate_packed_core_container(std::span<const ComponentRecord> records,
                                    PackedValidationMode mode);

// One per open segment: the mapping of "segment.core" and what the opening learned of it.
struct PackedCoreContext {
  std::shared_ptr<const MappedFile> mapping;  // none without a container record
  Digest32 container_component_id{};
  uint64_t payload_offset = 0;
  uint64_t payload_len = 0;
  // Packed components refused at open, with the reason every later opening fails with.
  absl::flat_hash_map<ComponentKey, std::string> rejected;
};

// Opens a component of either handle: packed ranges through `context`, external files through
// open_external_component.
std::optional<OpenedComponent> open_core_component(const std::filesystem::path& segment_dir,
                                                   uint64_t segment_id,
                                                   const ComponentRecord& record,
                                                   const PackedCoreContext* context);

class SegmentCoreWriter;

// The writer of one packed component's payload into the container, where its bytes also go into
// the container's digest and into the component's own.
class ComponentPayloadWriter {
 public:
  void write_component_bytes(ByteSpan bytes);
  // The same for bytes that stay valid and unchanged until the container writer is finished or
  // destroyed (a mapped input's section carried over whole): they reach the file without a copy.
  void write_borrowed_component_bytes(ByteSpan bytes);
  uint64_t len() const { return len_; }

  // A writer whose bytes gather in `into` rather than in a container: for a payload produced on
  // a worker ahead of its turn and appended whole once its turn comes. Nothing is hashed.
  static ComponentPayloadWriter staging(ByteBuffer& into) {
    ComponentPayloadWriter w(nullptr);
    w.staged_ = &into;
    return w;
  }

 private:
  friend class SegmentCoreWriter;
  explicit ComponentPayloadWriter(SegmentCoreWriter* core) : core_(core) {}

  SegmentCoreWriter* core_ = nullptr;
  ByteBuffer* staged_ = nullptr;
  // When set, the container's stream hands the bytes to the component's digest, on a thread of
  // its own, instead of their going into hash_.
  bool digest_tapped_ = false;
  Sha256 hash_;
  uint64_t len_ = 0;
};

class SegmentCoreWriter {
 public:
  // Creates the directory if needed and "segment.core.tmp" in it.
  static SegmentCoreWriter open(const std::filesystem::path& segment_dir, uint64_t segment_id,
                                SegmentDurability durability = SegmentDurability::Synced);

  SegmentCoreWriter(SegmentCoreWriter&&) noexcept;
  SegmentCoreWriter& operator=(SegmentCoreWriter&&) noexcept;
  ~SegmentCoreWriter();

  // Pads the container payload to a multiple of 8, writes the component through `produce` and
  // returns its record (the container id is filled in by finish). The requirement and trust
  // class are the kind's contract.
  ComponentRecord append_packed_component(
      ComponentKey key, std::vector<ComponentDependency> dependencies,
      std::string_view writer_name, const std::function<void(ComponentPayloadWriter&)>& produce);


  // The same, but the component's digest is worked out on a thread of its own, from the bytes
  // where the container's stream holds them, while this thread goes on with the next
  // component: its record is completed by the next records() or finish(). For the large
  // components, whose digest would otherwise keep the producing thread from feeding the
  // container. Returns the record's index in records().
  size_t append_packed_component_deferred(ComponentKey key,
                                        std::vector<ComponentDependency> dependencies,
                                        std::string_view writer_name,
                                        const std::function<void(ComponentPayloadWriter&)>& produce);

  // Writes the header, syncs, renames "segment.core.tmp" to "segment.core" and syncs the
  // directory (no syncs when opened Unsynced); returns the packed records in append order with their container id, then the
  // container's own record.
  std::vector<ComponentRecord> finish() &&;

  // Waits for the digests still being worked out.
  const std::vector<ComponentRecord>& records() const;
  // Hands the bytes appended so far to the file and the container's digest now, rather than
  // once a whole chunk has gathered: for a writer that appends its last component and then waits
  // for other work before finish(), so that the digest does not wait with it.
  void hand_over_appended();
  uint64_t payload_len() const { return payload_len_; }

 private:
  friend class ComponentPayloadWriter;
  SegmentCoreWriter() = default;

  uint64_t pad_to_component();
  void write_container_bytes(ByteSpan bytes);
  void write_borrowed_container_bytes(ByteSpan bytes);
  ComponentRecord push_packed_record(ComponentKey key, std::vector<ComponentDependency> dependencies,
                                     std::string_view writer_name, uint64_t offset, uint64_t len,
                                     const Digest32& payload_digest);
  void complete_deferred() const;

  std::filesystem::path dir_;
  std::filesystem::path tmp_path_;
  std::filesystem::path final_path_;
  // The file and the container's digest, written and fed beside the producing thread.
  struct Stream;
  std::unique_ptr<Stream> stream_;
  // The digests of deferred components still being worked out, each with the index of its
  // record; mutable because reading the records completes them.
  struct DeferredDigest;
  mutable std::vector<std::unique_ptr<DeferredDigest>> deferred_;
  mutable std::vector<ComponentRecord> records_;
  uint64_t segment_id_ = 0;
  uint64_t created_generation_ = 1;
  uint64_t payload_len_ = 0;
  SegmentDurability durability_ = SegmentDurability::Synced;
};

SegmentCoreWriter open_segment_core_writer(const std::filesystem::path& segment_dir,
                                           uint64_t segment_id,
                                           SegmentDurability durability = SegmentDurability::Synced);
std::vector<ComponentRecord> write_packed_segment_container(SegmentCoreWriter writer);

}  // namespace quarvelle
